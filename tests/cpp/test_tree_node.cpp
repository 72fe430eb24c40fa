/*
 * Checks the heap numbering of tree nodes, in which level k holds the ids 2^k - 1 through 2^(k+1)
 * - 2 and a node's children are 2 * id + 1 and 2 * id + 2. It covers getDepth over the whole
 * 64-bit range, getChildNodeId including its saturation below level 63, and that streaming a
 * TreeNode prints its toString text unchanged.
 */
#include <cstdint>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "core/leaf_node.h"
#include "core/node_factory.h"
#include "core/tree_node.h"

namespace kdtree {
namespace {

// 2^64 - 1 is the only id deeper than level 63, whose last id is 2^64 - 2.
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

TEST(GetDepthTest, LevelOfHeapIdsOverTheWholeRange) {
  struct Case {
    std::uint64_t nodeId;
    std::uint64_t depth;
  };
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {2, 1},
      {3, 2},
      {6, 2},
      {7, 3},
      {14, 3},
      {15, 4},
      {(std::uint64_t{1} << 63) - 2, 62},
      {(std::uint64_t{1} << 63) - 1, 63},  // first id of level 63
      {kTop - 1, 63},                      // last id of level 63: 2^64 - 2
      {kTop, 64},                          // every node of level 64
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getDepth(c.nodeId), c.depth) << c.nodeId;
  }
  for (std::uint64_t k = 0; k < 64; ++k) {
    const std::uint64_t first = (std::uint64_t{1} << k) - 1;
    // For k = 63 the shift by 64 would be undefined, so the last id is given directly; for k = 2
    // the range is 3 through 6.
    const std::uint64_t last = k == 63 ? kTop - 1 : (std::uint64_t{1} << (k + 1)) - 2;
    EXPECT_EQ(getDepth(first), k);
    EXPECT_EQ(getDepth(last), k);
  }
}

TEST(GetDepthTest, ChildIdsFollowTheHeapAndSaturateBelowLevel63) {
  EXPECT_EQ(getChildNodeId(0, 0), 1u);
  EXPECT_EQ(getChildNodeId(0, 1), 2u);
  // Id 5 sits at level 2, so its children are 2 * 5 + 1 = 11 and 12.
  EXPECT_EQ(getChildNodeId(5, 0), 11u);
  EXPECT_EQ(getChildNodeId(5, 1), 12u);
  // Level 62 to 63 still fits, up to the last id 2^64 - 2.
  const std::uint64_t lastOf62 = (std::uint64_t{1} << 63) - 2;
  // 2 * (2^63 - 2) + 2 = 2^64 - 2, which still fits.
  EXPECT_EQ(getChildNodeId(lastOf62, 1), kTop - 1);
  // Below level 63 the heap number no longer fits: 2 * (2^64 - 2) + 2 would wrap onto the
  // parent's own id.
  for (const std::uint64_t parent : {(std::uint64_t{1} << 63) - 1, kTop - 1}) {
    for (std::size_t index : {0, 1}) {
      EXPECT_EQ(getChildNodeId(parent, index), kDeepestLevelNodeId);
      EXPECT_EQ(getDepth(getChildNodeId(parent, index)), kMaxDepth);
    }
  }
}

TEST(TreeNodeTest, StreamOutputIsTheNodesTextUnchanged) {
  NodeRegistry registry;
  std::vector<GeometryObject> objects;
  SplitParam param;
  param.geometryObjects = &objects;
  param.nodeRegistry = &registry;
  struct Case {
    std::uint64_t nodeId;
    const char* text;
  };
  const Case cases[] = {
      {0, "LeafNode ID: 0, Depth: 0\n"},
      {5, "LeafNode ID: 5, Depth: 2\n"},
      {kTop - 1, "LeafNode ID: 18446744073709551614, Depth: 63\n"},
      {kDeepestLevelNodeId, "LeafNode ID: 18446744073709551615, Depth: 64\n"},
  };
  for (const Case& c : cases) {
    const LeafNode leaf(param, c.nodeId);
    std::ostringstream out;
    // The cast makes the stream go through the TreeNode overload, and the brackets show that it
    // adds nothing around the text.
    out << "[" << static_cast<const TreeNode&>(leaf) << "]";
    EXPECT_EQ(leaf.toString(), c.text);
    EXPECT_EQ(out.str(), std::string("[") + c.text + "]");
  }
}

}  // namespace
}  // namespace kdtree
