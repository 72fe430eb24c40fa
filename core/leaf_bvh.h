// A bounding volume hierarchy over the objects of one leaf, so that a ray is tested only against
// the objects whose boxes it meets. A leaf builds it when it packs its objects: the objects
// sorted along a space-filling curve through the middles of their boxes and split at the
// curve's cells (spatial middles) down to kLeafItems objects per hierarchy leaf, the nodes in
// one flat array in depth-first order, each node one cache line holding the boxes of its two
// children side by side so that SSE2 tests both at once, and a walk keeping the nodes still to
// visit on a fixed stack.
//
// Numerical guarantee: an object is skipped only where the leaf's ray test provably finds no
// hit on it, so the objects a walk reaches give exactly the hits that all of them give. The
// triangle test accepts a crossing a margin outside the face, and its rounding can put an
// accepted crossing further out, the further the closer the ray grazes the face and the further
// the origin lies; the walk pads each child box by a bound on both for the faces below it,
// taken from bounds on the faces' normals and edges that the node stores, and its slab test
// allows for its own rounding (the derivation is in leaf_bvh.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/geometry.h"
#include "core/small_vector.h"

namespace kdtree {

// What the hierarchy knows of one object.
struct BvhItem {
  // Holds every point at which the object can be hit, up to the rounding the walk adds.
  Box box;
  // For a triangle: bounds of the exact cross product of its two packed edges, component by
  // component, and its longest edge in max norm. Zero for a point, whose test does not grow
  // less exact with the angle of the ray.
  Point normalLow{0.0, 0.0, 0.0};
  Point normalHigh{0.0, 0.0, 0.0};
  double edge = 0.0;
};

// The triangle V0, V1, V2 whose packed edges are edge1 = V1 - V0 and edge2 = V2 - V0.
BvhItem triangleItem(const Point& v0, const Point& v1, const Point& v2, const Point& edge1,
                     const Point& edge2);
// A point object: its box reaches as far as the point test hits.
BvhItem pointItem(const Point& point);

// Hierarchy leaves a walk keeps on the stack; a ray that runs along very many faces spills.
inline constexpr std::size_t kLeavesInPlace = 512;

// The hierarchy leaves that a walk meets, by their first position.
using LeafList = SmallVector<std::uint32_t, kLeavesInPlace>;

class LeafBvh {
 public:
  // Objects per hierarchy leaf: two groups of the packed two-lane triangle test. Every leaf
  // holds exactly this many but the last, which holds the rest.
  static constexpr std::size_t kLeafItems = 4;

  LeafBvh() = default;
  // Builds the hierarchy over `items`. Leaves name positions in hierarchy order; `order`
  // receives, for each position, the index in `items` of the object placed there.
  LeafBvh(const std::vector<BvhItem>& items, std::vector<std::uint32_t>& order);

  std::size_t nodeCount() const { return nodes.size(); }
  // The objects of the leaf that starts at position `first`.
  std::size_t leafSize(std::uint32_t first) const {
    return std::min<std::size_t>(kLeafItems, count - first);
  }

  // Appends to `leaves` every hierarchy leaf whose box the ray origin + t * ray meets, in the
  // sense of the guarantee above. A ray with a component that is not finite meets none: the
  // leaf's tests report only finite points, and such a ray reaches none.
  void collectLeaves(const Point& origin, const Point& ray, LeafList& leaves) const;

 private:
  struct BuildState;
  struct Summary;
  struct WalkRay;

  // An inner node, one cache line: the boxes of its two children lane by lane
  // (lower[axis][child]) relative to `center`, the longest edges of their triangles, all
  // rounded outward to float, and the children: a node's index, or kLeafFlag with a leaf's
  // first position.
  struct alignas(64) Node {
    float lower[3][2];
    float upper[3][2];
    float edge[2];
    std::uint32_t child[2];
  };
  // Bounds of the normals of each child's triangles, rounded outward to float; apart from the
  // nodes, since most walks never read them.
  struct NodeNormals {
    float low[3][2];
    float high[3][2];
  };
  static_assert(sizeof(Node) == 64, "a node is one cache line");
  static constexpr std::uint32_t kLeafFlag = 0x80000000u;

  Summary build(BuildState& state, std::size_t first, std::size_t last, std::size_t depth);
  WalkRay makeWalkRay(const Point& origin, const Point& ray) const;
  // Bit i is set when the walk must visit child i.
  static int childrenMet(const Node& node, const NodeNormals& normals, const WalkRay& walkRay);

  std::vector<Node> nodes;
  std::vector<NodeNormals> nodeNormals;
  // The middle of the items' box, which the nodes' boxes are relative to.
  Point center{0.0, 0.0, 0.0};
  // The union of the items: their box, the bounds of their normals, their longest edge.
  Box bounds;
  Point normalLow{0.0, 0.0, 0.0};
  Point normalHigh{0.0, 0.0, 0.0};
  double edge = 0.0;
  std::size_t count = 0;
};

}  // namespace kdtree
