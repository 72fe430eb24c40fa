// The node base of the tree and the heap numbering that places every node in it.
//
// Node ids number the tree like a heap: the root is 0 and the children of node i are 2i + 1
// (lesser) and 2i + 2 (greater), so level d holds the ids 2^d - 1 to 2^(d+1) - 2 for d up to 63.
// Level 64, the deepest the factory allows, does not fit in 64 bits. Every node there carries
// the one id kDeepestLevelNodeId (2^64 - 1, written 18446744073709551615 in log lines and text
// forms), which no node above level 64 has, so child ids never wrap onto an ancestor's id and
// getDepth stays exact over the whole range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>

#include "core/split_param.h"

namespace kdtree {

// A node this deep becomes a leaf without a plane search.
inline constexpr std::uint64_t kMaxDepth = 64;

// The shared id of every node on level kMaxDepth (see the header comment).
inline constexpr std::uint64_t kDeepestLevelNodeId = std::numeric_limits<std::uint64_t>::max();

// The node's level: 0 for the root, kMaxDepth for kDeepestLevelNodeId.
std::uint64_t getDepth(std::uint64_t nodeId);

// The id of child `index` (0 lesser, 1 greater) of node `parentId`; the children of level 63
// and deeper get kDeepestLevelNodeId.
std::uint64_t getChildNodeId(std::uint64_t parentId, std::size_t index);

// Which of the two node classes a node is, fixed at construction, so that the walks tell them
// apart without a cast that searches the type.
enum class NodeKind { SPLIT, LEAF };

class TreeNode {
 public:
  // The node keeps its own copy of `param`; the algorithm object is shared, the object list
  // and the registry are referred to.
  TreeNode(const SplitParam& param, std::uint64_t nodeId, NodeKind kind);
  virtual ~TreeNode();

  TreeNode(const TreeNode&) = delete;
  TreeNode& operator=(const TreeNode&) = delete;

  virtual std::string toString() const = 0;

  const std::uint64_t nodeId;
  const NodeKind kind;

 protected:
  // A split node releases it once both of its children exist; a leaf keeps it.
  std::unique_ptr<SplitParam> splitParam;
};

// Writes the node's toString() unchanged.
std::ostream& operator<<(std::ostream& os, const TreeNode& node);

}  // namespace kdtree
