/*
 * Numbers the nodes like a heap, gives their levels and child ids, and builds and prints the node
 * base.
 */
#include "core/tree_node.h"

namespace kdtree {

std::uint64_t getDepth(std::uint64_t nodeId) {
  if (nodeId == kDeepestLevelNodeId) {
    return kMaxDepth;
  }
  // The level is the position of the highest set bit of nodeId + 1.
  std::uint64_t depth = 0;
  // Counting shifts of nodeId + 1 gives its highest bit. For id 5, rest is 3 and then 1, so the
  // depth is 2; level 2 holds ids 3 to 6.
  for (std::uint64_t rest = (nodeId + 1) >> 1; rest != 0; rest >>= 1) {
    ++depth;
  }
  return depth;
}

std::uint64_t getChildNodeId(std::uint64_t parentId, std::size_t index) {
  // This also catches a kDeepestLevelNodeId parent (depth 64), whose 2i + 1 + index would wrap.
  if (getDepth(parentId) + 1 >= kMaxDepth) {
    return kDeepestLevelNodeId;
  }
  return 2 * parentId + 1 + index;
}

TreeNode::TreeNode(const SplitParam& param, std::uint64_t nodeId, NodeKind kind)
    : nodeId(nodeId), kind(kind), splitParam(std::make_unique<SplitParam>(param)) {}

TreeNode::~TreeNode() = default;

std::ostream& operator<<(std::ostream& os, const TreeNode& node) {
  return os << node.toString();
}

}  // namespace kdtree
