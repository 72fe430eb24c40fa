#include "core/node_factory.h"

#include <cmath>
#include <mutex>
#include <tuple>
#include <utility>
#include <variant>

#include "core/leaf_node.h"
#include "core/log.h"
#include "core/plane_selection.h"
#include "core/split_node.h"

namespace kdtree {

namespace {

// Counts one side as countGeometryObjects counts a subset of its kind, without copying it.
std::uint64_t countSide(const std::unique_ptr<ObjectIdList>& ids) {
  return ids ? ids->size() : 0;
}

std::uint64_t countSide(const std::unique_ptr<PlaneEventList>& events) {
  return events ? countDistinctObjectIds(*events) : 0;
}

template <typename List>
bool isEmptySide(const std::unique_ptr<List>& side) {
  return !side || side->empty();
}

std::shared_ptr<TreeNode> makeRegisteredLeaf(const SplitParam& param, std::uint64_t nodeId) {
  std::shared_ptr<TreeNode> leaf = std::make_shared<LeafNode>(param, nodeId);
  registerLeafNode(*param.nodeRegistry, leaf);
  return leaf;
}

}  // namespace

bool checkSplitFailsToReduceSize(std::uint64_t objectCount, const ChildSubsets& childSubsets) {
  return std::visit(
      [objectCount](const auto& sides) {
        // A side holds objects exactly when its list is not empty, so a split with both sides
        // holding objects never fails, and only the other side of an empty one is counted.
        if (!isEmptySide(sides[0]) && !isEmptySide(sides[1])) {
          return false;
        }
        return countSide(sides[0]) + countSide(sides[1]) >= objectCount;
      },
      childSubsets);
}

void registerLeafNode(NodeRegistry& registry, const std::shared_ptr<TreeNode>& leaf) {
  std::unique_lock<std::shared_mutex> lock(registry.mutex);
  registry.leafNodes.push_back(leaf);
}

std::shared_ptr<TreeNode> TreeNodeFactory::createTreeNode(const SplitParam& param,
                                                          std::uint64_t nodeId) {
  logDebug("TreeNodeFactory: createTreeNode called for nodeId ", nodeId);
  if (getDepth(nodeId) >= kMaxDepth) {
    logWarning("TreeNodeFactory: Max recursion depth reached, creating LeafNode for nodeId ",
               nodeId);
    return makeRegisteredLeaf(param, nodeId);
  }

  const std::uint64_t objectCount = countGeometryObjects(param.objectSubset);
  auto [plane, cost, childSubsets] = param.planeSelectionAlgorithm->findPlane(param);

  // A cost that is not a finite number (no plane found, or a search gone wrong) never splits,
  // and the subsets that come with it are not read.
  const bool splitFailsToReduceSize =
      !std::isfinite(cost) || checkSplitFailsToReduceSize(objectCount, childSubsets);
  const double costWithoutSplit = static_cast<double>(objectCount);
  if (cost > costWithoutSplit || splitFailsToReduceSize) {
    logDebug("TreeNodeFactory: Creating LeafNode for nodeId ", nodeId, ", planeCost: ", cost,
             ", costWithoutSplit: ", costWithoutSplit,
             ", splitFailsToReduceSize: ", splitFailsToReduceSize);
    return makeRegisteredLeaf(param, nodeId);
  }

  logDebug("TreeNodeFactory: Creating SplitNode for nodeId ", nodeId);
  return std::make_shared<SplitNode>(param, plane, std::move(childSubsets), nodeId);
}

}  // namespace kdtree
