/*
 * Checks the iterator that KDTree::getPlanes returns, which yields the plane and box of each split
 * node. The iterator is compared with a separate queue walk over the built nodes. Children are
 * built by the first walk and reused by later walks. Two iterators are equal when they stand on
 * the same node, and default ones equal the end. A search that fails while advancing throws,
 * leaves the iterator where it was, and lets a retry carry on.
 */
#include <memory>
#include <queue>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "brute_force.h"
#include "core/kd_tree.h"
#include "core/plane_iterator.h"
#include "core/split_node.h"
#include "log_capture.h"
#include "test_planes.h"

namespace kdtree {
namespace {

using test::LogCapture;
using PlaneAndBox = std::pair<Plane, Box>;

// Collects the pairs in the order the iterator yields them. Because advancing builds the children
// it reaches, one call fully builds the tree.
std::vector<PlaneAndBox> walk(KDTree& tree) {
  std::vector<PlaneAndBox> planes;
  auto [it, end] = tree.getPlanes();
  for (; it != end; ++it) {
    planes.push_back(*it);
  }
  return planes;
}

// The split nodes of a fully built tree in level order, found without the iterator.
std::vector<PlaneAndBox> levelOrder(KDTree& tree) {
  std::vector<PlaneAndBox> planes;
  std::queue<std::shared_ptr<TreeNode>> pending;
  pending.push(tree.getRootNode());
  while (!pending.empty()) {
    // Leaves fail the cast and are dropped without queueing children. The pop comes after the
    // front has been used.
    if (auto split = std::dynamic_pointer_cast<SplitNode>(pending.front())) {
      planes.emplace_back(split->plane, split->box);
      pending.push(split->getChildNode(0));
      pending.push(split->getChildNode(1));
    }
    pending.pop();
  }
  return planes;
}

// Plane equality plus both box corners, compared position by position, so a change of order counts
// as a difference.
bool samePairs(const std::vector<PlaneAndBox>& a, const std::vector<PlaneAndBox>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i].first == b[i].first) || a[i].second.minPoint != b[i].second.minPoint ||
        a[i].second.maxPoint != b[i].second.maxPoint) {
      return false;
    }
  }
  return true;
}

// The default empty set lets every search succeed. With `leafSize`, nodes of at most that many
// objects stay leaves.
std::unique_ptr<KDTree> medianTree(const test::TestMesh& mesh, std::size_t leafSize,
                                   std::set<std::size_t> failingCalls = {}) {
  return std::make_unique<KDTree>(
      mesh.vertices, mesh.faces,
      std::make_shared<test::FailingPlane>(std::make_shared<test::MedianSplitPlane>(leafSize),
                                           std::move(failingCalls)));
}

// NOTREE makes the root a leaf, so the walk yields nothing, yet the dump shows node 0 exists.
TEST(PlaneIteratorTest, LeafRootYieldsNothingButIsBuilt) {
  test::QuietLog quiet;
  const test::TestMesh mesh = test::makeIcosphere(0);
  KDTree tree(mesh.vertices, mesh.faces, PlaneSelectionAlgorithm::NOTREE);
  EXPECT_TRUE(walk(tree).empty());
  std::ostringstream text;
  text << tree;
  EXPECT_EQ(text.str(), "LeafNode ID: 0, Depth: 0\n");
}

TEST(PlaneIteratorTest, RootWithTwoLeavesYieldsTheRootPlaneAndTheTreeBox) {
  // Two triangles side by side along X: the median split parts them and stops.
  const std::vector<Point> vertices{{0, 0, 0}, {1, 0, 0}, {0, 1, 1},
                                    {2, 0, 0}, {3, 0, 0}, {3, 1, 1}};
  // On X the extents are [0,1] and [2,3], so the bounds are {0,1,2,3} and index 2 gives 2. The
  // first triangle only reaches below 2, so it goes lesser. The second only reaches above, so it
  // goes greater. Each side holds one object, which with leafSize 1 makes both children leaves.
  KDTree tree(vertices, {{0, 1, 2}, {3, 4, 5}}, std::make_shared<test::MedianSplitPlane>(1));
  test::QuietLog quiet;
  const std::vector<PlaneAndBox> planes = walk(tree);
  ASSERT_EQ(planes.size(), 1u);
  EXPECT_TRUE(planes[0].first == Plane(2.0, X));
  EXPECT_EQ(planes[0].second.minPoint, (Point{0, 0, 0}));
  EXPECT_EQ(planes[0].second.maxPoint, (Point{3, 1, 1}));
  std::ostringstream text;
  text << tree;
  EXPECT_EQ(text.str(),
            "SplitNode ID:  0, Depth: 0, Plane: (2, X)\nChildren; Lesser: 1; Greater: 2\n"
            "LeafNode ID: 1, Depth: 1\nLeafNode ID: 2, Depth: 1\n");
}

TEST(PlaneIteratorTest, WalkIsLevelOrderAndASecondWalkBuildsNothing) {
  const test::TestMesh mesh = test::makeIcosphere(2);
  const std::unique_ptr<KDTree> tree = medianTree(mesh, 4);
  LogCapture log;
  const std::vector<PlaneAndBox> first = walk(*tree);
  EXPECT_GT(first.size(), 20u);
  // The first walk builds two children for each split node it yields.
  EXPECT_EQ(log.linesStartingWith("debug SplitNode: Building child").size(), 2 * first.size());
  log.clear();
  // The cleared log must stay free of builds, which shows the second walk reused the first walk's
  // nodes.
  EXPECT_TRUE(samePairs(walk(*tree), first));
  EXPECT_TRUE(samePairs(levelOrder(*tree), first));
  EXPECT_TRUE(log.linesStartingWith("debug SplitNode: Building child").empty());
  std::ostringstream text;
  text << *tree;
  EXPECT_EQ(text.str().find("None"), std::string::npos);
}

TEST(PlaneIteratorTest, EqualityComparesTheCurrentNodes) {
  const test::TestMesh mesh = test::makeIcosphere(1);
  const std::unique_ptr<KDTree> tree = medianTree(mesh, 4);
  test::QuietLog quiet;
  EXPECT_TRUE(PlaneIterator() == PlaneIterator());
  auto [a, end] = tree->getPlanes();
  auto [b, otherEnd] = tree->getPlanes();
  EXPECT_TRUE(end == otherEnd);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == end);
  EXPECT_FALSE(end == a);
  PlaneIterator copy = a;
  ++a;
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(copy == b);
  ++copy;
  EXPECT_TRUE(copy == a);
  // Advancing a default iterator leaves it at the end rather than failing.
  PlaneIterator stopped;
  ++stopped;
  EXPECT_TRUE(stopped == end);
}

TEST(PlaneIteratorTest, AdvanceFailingOnTheGreaterChildYieldsEverySubtreeOnceWhenRetried) {
  const test::TestMesh mesh = test::makeIcosphere(1);
  // Built with no failing calls, so its walk is the expected result.
  const std::unique_ptr<KDTree> reference = medianTree(mesh, 4);
  test::QuietLog quiet;
  const std::vector<PlaneAndBox> expected = walk(*reference);
  ASSERT_GT(expected.size(), 3u);

  // Searches run for the root (1), its lesser child (2), then its greater child (3).
  const std::unique_ptr<KDTree> tree = medianTree(mesh, 4, {3});
  auto [it, end] = tree->getPlanes();
  const PlaneAndBox root = *it;
  // Advancing from the root builds both of its children. The second child's search is call 3,
  // which throws.
  EXPECT_THROW(++it, std::runtime_error);
  // After the throw the iterator still stands on the root.
  EXPECT_TRUE(samePairs({*it}, {root}));
  std::vector<PlaneAndBox> planes{*it};
  // The retry repeats the failed search, and the rest of the walk must match the reference with no
  // subtree missing or repeated.
  for (++it; it != end; ++it) {
    planes.push_back(*it);
  }
  EXPECT_TRUE(samePairs(planes, expected));
}

}  // namespace
}  // namespace kdtree
