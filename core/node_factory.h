// Where every node of a tree is made: the split-or-leaf decision, and the registry of leaves.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "core/split_param.h"
#include "core/tree_node.h"

namespace kdtree {

// The tree's record of the leaves made for it, in creation order. The weak references keep
// no leaf alive; entries are only appended.
struct NodeRegistry {
  std::vector<std::weak_ptr<TreeNode>> leafNodes;
  std::shared_mutex mutex;
};

class TreeNodeFactory {
 public:
  // A LeafNode or a SplitNode for the node `nodeId`: a leaf at the depth limit, when the plane
  // search's cost is not finite or above the object count, or when the split keeps every
  // object on one side and leaves the other empty.
  static std::shared_ptr<TreeNode> createTreeNode(const SplitParam& param, std::uint64_t nodeId);
};

// True when one side is empty and the two sides together still hold all `objectCount` objects.
bool checkSplitFailsToReduceSize(std::uint64_t objectCount, const ChildSubsets& childSubsets);

void registerLeafNode(NodeRegistry& registry, const std::shared_ptr<TreeNode>& leaf);

}  // namespace kdtree
