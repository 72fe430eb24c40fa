// An inner node of the tree: a split plane, the box it cuts, and two children that are built
// on their first request through the node factory.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/geometry.h"
#include "core/rounding.h"
#include "core/split_param.h"
#include "core/tree_node.h"

namespace kdtree {

// A plane crossing this close outside the box's entry or exit parameter still splits the ray
// between both children, and a ray that misses the box by this little still visits it, so
// rounding in the slab test never drops a side the ray touches (a ray through the corner where
// the box and the plane meet, say).
inline constexpr double kPlaneHitTolerance = 1e-9;
// Slab and plane parameters are (coordinate - origin) * inverse, each within two units of
// rounding of its own magnitude; the tolerance grows by this many units of the parameters'
// magnitude, so that it holds at any distance from the origin.
inline constexpr double kParameterRounding = 16 * kUnitRoundoff;

// The children a ray must visit: none, one or both, the lesser first. Held in place, so that
// the query walk allocates nothing per node; the nodes belong to their parent's child slots,
// which keep them for the tree's whole life.
class ChildrenToVisit {
 public:
  void push_back(TreeNode* child) { children[count++] = child; }
  std::size_t size() const { return count; }
  TreeNode* const* begin() const { return children.data(); }
  TreeNode* const* end() const { return children.data() + count; }

 private:
  std::array<TreeNode*, 2> children{};
  std::size_t count = 0;
};

class SplitNode : public TreeNode {
 public:
  SplitNode(const SplitParam& param, const Plane& plane, ChildSubsets&& childSubsets,
            std::uint64_t nodeId);
  ~SplitNode() override;

  // Child 0 (lesser) or 1 (greater), built on the first request; std::out_of_range otherwise.
  // A build that throws is tried again on the next request.
  std::shared_ptr<TreeNode> getChildNode(std::size_t index);

  // The children the ray must visit, none, one or both (lesser first), each built on its first
  // request; `inverseRay` holds one divided by each component of `ray`.
  ChildrenToVisit getChildrenForIntersection(const Point& origin, const Point& ray,
                                             const Point& inverseRay);

  // This node and its built descendants, depth first, lesser before greater; builds nothing.
  std::string toString() const override;

  // Whether the node still holds its split parameters (until both children exist).
  bool holdsSplitParam() const;

  const Plane plane;
  const Box box;

 private:
  // Logs the request and builds child `index` if it does not exist yet.
  void ensureChild(std::size_t index);
  // Builds child `index` under its once-flag, unless another build got there first.
  void buildChildOnce(std::size_t index);
  void buildChild(std::size_t index);
  std::shared_ptr<TreeNode> readChild(std::size_t index) const;
  // Child `index` once ensureChild has returned: the slot no longer changes, so no lock.
  TreeNode* builtChild(std::size_t index) const {
    return (index == 0 ? lesserChild : greaterChild).get();
  }

  // The slots are written once, under childMutex, by the build that runs under the slot's
  // once-flag; readers that have not passed that once-flag take childMutex too.
  std::shared_ptr<TreeNode> lesserChild;
  std::shared_ptr<TreeNode> greaterChild;
  std::array<std::once_flag, 2> childOnceFlags;
  // Set, with release order, once a child's build under its once-flag has stored the child:
  // a query that finds it set skips the once-flag, whose every pass costs a call and
  // thread-local writes, at each node it visits.
  std::array<std::atomic<bool>, 2> childBuilt{};
  ChildSubsets childSubsets;
  // Guards the child slots and the one release of splitParam.
  mutable std::mutex childMutex;
};

}  // namespace kdtree
