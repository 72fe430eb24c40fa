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
// test places every hit within a fixed fraction of its face (kCrossingReach, ray_tests.h), so
// each object's box is grown once, when the hierarchy is built, by how far from it the object
// can be hit and by the rounding at its coordinates; the walk is a plain slab test of the grown
// boxes that allows for its own rounding (the derivation is in leaf_bvh.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/geometry.h"
#include "core/small_vector.h"

namespace kdtree {

// The box of the triangle V0, V1, V2, whose packed edges are edge1 = V1 - V0 and
// edge2 = V2 - V0, grown so that every ray the leaf test finds a hit of the triangle on meets it.
Box triangleBox(const Point& v0, const Point& v1, const Point& v2, const Point& edge1,
                const Point& edge2);
// The same for a point object: its box reaches as far as the point test hits.
Box pointBox(const Point& point);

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
  // Builds the hierarchy over objects with the boxes `items` (triangleBox, pointBox). Leaves
  // name positions in hierarchy order; `order` receives, for each position, the index in
  // `items` of the object placed there.
  LeafBvh(const std::vector<Box>& items, std::vector<std::uint32_t>& order);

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
  // (bounds[lower or upper][axis][child]) relative to `center`, rounded outward to float, and
  // the children: a node's index, or kLeafFlag with a leaf's first position.
  struct alignas(64) Node {
    float bounds[2][3][2];
    std::uint32_t child[2];
  };
  static_assert(sizeof(Node) == 64, "a node is one cache line");
  static constexpr std::uint32_t kLeafFlag = 0x80000000u;

  Summary build(BuildState& state, std::size_t first, std::size_t last, std::size_t depth);
  WalkRay makeWalkRay(const Point& origin, const Point& ray) const;
  // Bit i is set when the walk must visit child i.
  static int childrenMet(const Node& node, const WalkRay& walkRay);

  std::vector<Node> nodes;
  // The middle of the items' box, which the nodes' boxes are relative to.
  Point center{0.0, 0.0, 0.0};
  std::size_t count = 0;
};

}  // namespace kdtree
