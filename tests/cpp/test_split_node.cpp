/*
 * Tests for SplitNode: which children a ray must visit, how children are built lazily and only
 * once, what split parameters each child receives, and how the node prints itself. SplitFixture
 * builds a SplitParam over the box [0, 2]^3 with an empty registry, and node() wraps it in a
 * SplitNode that cuts at x = at and gives object 0 to the lesser side and object 1 to the greater.
 * Passing a RecordingPlane as the plane algorithm captures each child's parameters instead of
 * splitting. LogCapture collects the node's debug lines, which show which branch decided each
 * case. The expected child ids are 2n + 1 and 2n + 2 for node n: 1 and 2 under node 0, 11 and 12
 * under node 5.
 */
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/leaf_node.h"
#include "core/node_factory.h"
#include "core/plane_selection.h"
#include "core/split_node.h"
#include "log_capture.h"
#include "test_planes.h"

namespace kdtree {
namespace {

using test::LogCapture;

// Records the split input of every node it is asked about and never splits. The records drop
// their share of the algorithm (which is this object) and keep only its address.
class RecordingPlane : public PlaneSelectionAlgorithm {
 public:
  std::tuple<Plane, double, ChildSubsets> findPlane(const SplitParam& param) override {
    seen.push_back(param);
    // The pointer has to be read here, because the next line clears it.
    seenAlgorithms.push_back(seen.back().planeSelectionAlgorithm.get());
    // The stored copy would otherwise hold a shared_ptr to this object, and the recorder would
    // keep itself alive.
    seen.back().planeSelectionAlgorithm.reset();
    return {Plane(), std::numeric_limits<double>::infinity(), ChildSubsets()};
  }
  // One entry per findPlane call, in the order the children were built.
  std::vector<SplitParam> seen;
  // Runs parallel to seen: entry k is the algorithm that seen[k] carried.
  std::vector<const PlaneSelectionAlgorithm*> seenAlgorithms;
};

// The box [0, 2]^3 cut at x = 1; object 0 lies below the plane, object 1 above it.
class SplitFixture {
 public:
  // The param points at this fixture's objects and registry, so the fixture must outlive every
  // node made from it.
  explicit SplitFixture(
      std::shared_ptr<PlaneSelectionAlgorithm> algorithm = std::make_shared<NoTreePlane>()) {
    param.geometryObjects = &objects;
    param.objectSubset = ObjectIdList{0, 1};
    param.box = Box{{0, 0, 0}, {2, 2, 2}};
    // The tests expect children to search X, the axis after Z.
    param.defaultOrientation = Z;
    param.planeSelectionAlgorithm = std::move(algorithm);
    param.nodeRegistry = &registry;
  }

  std::shared_ptr<SplitNode> node(std::uint64_t nodeId = 0, double at = 1.0) {
    std::array<std::unique_ptr<ObjectIdList>, 2> sides{
        std::make_unique<ObjectIdList>(ObjectIdList{0}),
        std::make_unique<ObjectIdList>(ObjectIdList{1})};
    // Variant index 0 carries ObjectIdLists. The plane cuts the box at x = at.
    return std::make_shared<SplitNode>(
        param, Plane(at, X), ChildSubsets(std::in_place_index<0>, std::move(sides)), nodeId);
  }

  std::vector<GeometryObject> objects;
  NodeRegistry registry;
  SplitParam param;
};

std::vector<std::uint64_t> visitedIds(SplitNode& node, const Point& origin, const Point& ray) {
  // A zero component gives an infinite inverse, and its sign follows the zero's: -0.0 gives -inf,
  // which the negative-zero case uses.
  const Point inverseRay{1.0 / ray[0], 1.0 / ray[1], 1.0 / ray[2]};
  std::vector<std::uint64_t> ids;
  for (const TreeNode* child : node.getChildrenForIntersection(origin, ray, inverseRay)) {
    ids.push_back(child->nodeId);
  }
  return ids;
}

TEST(SplitNodeTest, ChildrenARayMustVisit) {
  using Ids = std::vector<std::uint64_t>;
  // Worked case: from (0.5 - nearly, 1, 1.5) along (1, 0, 1), the ray leaves through z = 2 at t =
  // 0.5 and x = 1 - nearly, so it meets the plane x = 1 just after the exit. That is within
  // tolerance, so both children are visited. With 1e-6 instead, only the lesser is visited.
  const double nearly = 0.5e-9;  // within the plane-hit tolerance
  struct Case {
    const char* name;
    Point origin, ray;
    Ids visited;
    const char* logLine;
  };
  const Case cases[] = {
      {"box behind the origin", {3, 1, 1}, {1, 0, 0}, {}, "Ray missed bounding box"},
      {"ray beside the box", {-1, 5, 1}, {1, 0, 0}, {}, "Ray missed bounding box"},
      {"crosses the plane inside", {-1, 1, 1}, {1, 0, 0}, {1, 2}, "Plane hit inside"},
      {"crosses it backwards", {3, 1, 1}, {-1, 0.1, 0}, {1, 2}, "Plane hit inside"},
      {"plane behind, origin above", {1.5, 1, 1}, {1, 0, 0}, {2}, "Split plane behind"},
      {"plane behind, origin below", {0.5, 1, 1}, {-1, 0, 0}, {1}, "Split plane behind"},
      {"origin on the plane", {1, 1, 1}, {1, 0, 0}, {1, 2}, "Plane hit inside"},
      {"parallel below the plane", {0.5, 1, -1}, {0, 0, 1}, {1}, "Ray hits lesser box"},
      {"parallel above the plane", {1.5, 1, -1}, {0, 0, 1}, {2}, "Split plane behind"},
      {"parallel above, negative zero", {1.5, 1, -1}, {-0.0, 0, 1}, {2}, "Ray hits greater box"},
      {"in the plane, from outside", {1, 1, -1}, {0, 0, 1}, {1, 2}, "Plane hit inside"},
      {"in the plane, from outside, slanted", {1, -1, -1}, {0, 1, 1}, {1, 2}, "Plane hit inside"},
      {"in the plane, from inside", {1, 1, 1}, {0, 1, 0}, {1, 2}, "Plane hit inside"},
      {"crossing just after the exit", {0.5 - nearly, 1, 1.5}, {1, 0, 1}, {1, 2}, "Plane hit"},
      {"crossing well after the exit", {0.5 - 1e-6, 1, 1.5}, {1, 0, 1}, {1}, "Ray hits lesser"},
      {"crossing just before the entry", {nearly, 1, -1}, {1, 0, 1}, {1, 2}, "Plane hit"},
      {"crossing well before the entry", {1e-3, 1, -1}, {1, 0, 1}, {2}, "Ray hits greater"},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case, so children built in one case cannot show in the next.
    SplitFixture fixture;
    const std::shared_ptr<SplitNode> node = fixture.node();
    // Capture starts after the node is built, so only lines from the intersection query are
    // counted.
    LogCapture log;
    EXPECT_EQ(visitedIds(*node, c.origin, c.ray), c.visited) << c.name;
    // Log lines are matched by prefix, so "Plane hit" also matches "Plane hit inside".
    EXPECT_EQ(log.linesStartingWith(std::string("debug SplitNode: ") + c.logLine).size(), 1u)
        << c.name;
    // Only the visited children are built.
    const std::string text = node->toString();
    // A child prints as None exactly when it was not visited, because visiting is what builds it.
    EXPECT_EQ(text.find("Lesser: None") == std::string::npos,
              std::count(c.visited.begin(), c.visited.end(), 1u) == 1)
        << c.name;
    EXPECT_EQ(text.find("Greater: None") == std::string::npos,
              std::count(c.visited.begin(), c.visited.end(), 2u) == 1)
        << c.name;
  }
}

// The ray from (3, -0.5, 1) along (1, 1, 0) meets the box exactly at its edge x = 3.9, y = 0.4,
// but its slab parameters round to an entry (0.9) one unit above the exit
// (0.8999999999999999): the box still counts as met.
TEST(SplitNodeTest, RoundingAtTheBoxesEdgeNeverDropsIt) {
  struct Case {
    const char* name;
    Box box;
    Point origin, ray;
    std::vector<std::uint64_t> visited;
  };
  // The plane x = 1 lies behind the origin at x = 3, so only the greater child, id 2, can be met.
  // In the second case, moving y by 1e-6 takes the ray clear of the edge.
  const Case cases[] = {
      {"through the box's edge", {{0, 0.4, 0.7}, {3.9, 4, 3.8}}, {3, -0.5, 1}, {1, 1, 0}, {2}},
      {"beside the box by more than rounding",
       {{0, 0.4, 0.7}, {3.9, 4, 3.8}},
       {3, -0.5 - 1e-6, 1},
       {1, 1, 0},
       {}},
  };
  for (const Case& c : cases) {
    SplitFixture fixture;
    // The box is replaced before node() runs, so the node sees it.
    fixture.param.box = c.box;
    EXPECT_EQ(visitedIds(*fixture.node(), c.origin, c.ray), c.visited) << c.name;
  }
}

TEST(SplitNodeTest, EachChildIsBuiltOnceAndTheParametersGoWithTheSecond) {
  SplitFixture fixture;
  const std::shared_ptr<SplitNode> node = fixture.node(5);
  LogCapture log;
  const std::shared_ptr<TreeNode> lesser = node->getChildNode(0);
  // A second request returns the same node. The call is logged twice, but the build only once.
  EXPECT_EQ(node->getChildNode(0), lesser);
  EXPECT_EQ(lesser->nodeId, 11u);
  EXPECT_EQ(log.linesStartingWith("debug SplitNode: getChildNode("),
            (std::vector<std::string>{"debug SplitNode: getChildNode(0) called for nodeId 5",
                                      "debug SplitNode: getChildNode(0) called for nodeId 5"}));
  EXPECT_EQ(log.linesStartingWith("debug SplitNode: Building child "),
            (std::vector<std::string>{"debug SplitNode: Building child min node for nodeId 5"}));
  // The parameters are still needed to build the greater child.
  EXPECT_TRUE(node->holdsSplitParam());

  const std::shared_ptr<TreeNode> greater = node->getChildNode(1);
  EXPECT_EQ(greater->nodeId, 12u);
  EXPECT_EQ(log.linesStartingWith("debug SplitNode: Building child max").size(), 1u);
  // Once both children exist, the node no longer keeps the parameters.
  EXPECT_FALSE(node->holdsSplitParam());
  EXPECT_EQ(node->getChildNode(0), lesser);
  EXPECT_EQ(node->getChildNode(1), greater);
}

TEST(SplitNodeTest, OnlyChildIndicesZeroAndOneExist) {
  SplitFixture fixture;
  const std::shared_ptr<SplitNode> node = fixture.node();
  // The cast of -1 is the largest size_t. Every index other than 0 and 1 throws.
  for (std::size_t index : {std::size_t{2}, std::size_t{7}, static_cast<std::size_t>(-1)}) {
    EXPECT_THROW(node->getChildNode(index), std::out_of_range);
  }
  // The rejected indices built no child.
  EXPECT_NE(node->toString().find("Lesser: None; Greater: None"), std::string::npos);
}

TEST(SplitNodeTest, ChildParametersAreTheNodesWithBoxSubsetAndAxisReplaced) {
  auto recorder = std::make_shared<RecordingPlane>();
  SplitFixture fixture(recorder);
  const std::shared_ptr<SplitNode> node = fixture.node(0, 0.5);
  // The greater child is built first, so seen[0] holds its parameters.
  node->getChildNode(1);
  node->getChildNode(0);
  ASSERT_EQ(recorder->seen.size(), 2u);
  const SplitParam& greater = recorder->seen[0];
  const SplitParam& lesser = recorder->seen[1];
  EXPECT_EQ(lesser.box.minPoint, (Point{0, 0, 0}));
  // The lesser box takes the plane's 0.5 as its maximum x, and the greater box takes it as its
  // minimum.
  EXPECT_EQ(lesser.box.maxPoint, (Point{0.5, 2, 2}));
  EXPECT_EQ(greater.box.minPoint, (Point{0.5, 0, 0}));
  EXPECT_EQ(greater.box.maxPoint, (Point{2, 2, 2}));
  EXPECT_EQ(std::get<ObjectIdList>(lesser.objectSubset), (ObjectIdList{0}));
  EXPECT_EQ(std::get<ObjectIdList>(greater.objectSubset), (ObjectIdList{1}));
  for (std::size_t k = 0; k < recorder->seen.size(); ++k) {
    const SplitParam& child = recorder->seen[k];
    EXPECT_EQ(child.defaultOrientation, X);  // the node's Z plus one, modulo three
    EXPECT_EQ(child.geometryObjects, &fixture.objects);
    EXPECT_EQ(child.nodeRegistry, &fixture.registry);
    EXPECT_EQ(recorder->seenAlgorithms[k], recorder.get());
  }
}

TEST(SplitNodeTest, EventSubsetsReachTheChildrenAsEvents) {
  auto recorder = std::make_shared<RecordingPlane>();
  SplitFixture fixture(recorder);
  const PlaneEventList lesserEvents{PlaneEvent(PLANAR, Plane(0.0, X), 0)};
  std::array<std::unique_ptr<PlaneEventList>, 2> sides{
      std::make_unique<PlaneEventList>(lesserEvents), std::make_unique<PlaneEventList>()};
  // Variant index 1 carries PlaneEventLists. The lesser side gets one event and the greater side
  // gets none.
  SplitNode node(fixture.param, Plane(1.0, X),
                 ChildSubsets(std::in_place_index<1>, std::move(sides)), 0);
  node.getChildNode(0);
  node.getChildNode(1);
  ASSERT_EQ(recorder->seen.size(), 2u);
  // Child 0 was requested first, so seen[0] is the lesser side with its single event.
  EXPECT_EQ(std::get<PlaneEventList>(recorder->seen[0].objectSubset).size(), 1u);
  EXPECT_TRUE(std::get<PlaneEventList>(recorder->seen[1].objectSubset).empty());
}

TEST(SplitNodeTest, TextFormShowsTheBuiltPartDepthFirst) {
  SplitFixture fixture;
  fixture.param.box = Box{{0, 0, 0}, {1, 1, 1}};
  const std::shared_ptr<SplitNode> node = fixture.node(0, 0.5);
  // With NoTreePlane the children are leaves at depth 1. They are listed after their parent,
  // lesser first. The double space after "ID:" is part of the expected text.
  EXPECT_EQ(node->toString(),
            "SplitNode ID:  0, Depth: 0, Plane: (0.5, X)\nChildren; Lesser: None; Greater: None\n");
  node->getChildNode(0);
  EXPECT_EQ(node->toString(),
            "SplitNode ID:  0, Depth: 0, Plane: (0.5, X)\nChildren; Lesser: 1; Greater: None\n"
            "LeafNode ID: 1, Depth: 1\n");
  node->getChildNode(1);
  EXPECT_EQ(node->toString(),
            "SplitNode ID:  0, Depth: 0, Plane: (0.5, X)\nChildren; Lesser: 1; Greater: 2\n"
            "LeafNode ID: 1, Depth: 1\nLeafNode ID: 2, Depth: 1\n");
}

TEST(SplitNodeTest, FailedChildBuildIsRetriedWithTheParametersStillThere) {
  auto recording = std::make_shared<RecordingPlane>();
  auto failing = std::make_shared<test::FailingPlane>(recording, std::set<std::size_t>{2});
  // Set up so that the greater child builds, while the first attempt at the lesser throws
  // std::runtime_error.
  SplitFixture fixture(failing);
  const std::shared_ptr<SplitNode> node = fixture.node();
  node->getChildNode(1);
  LogCapture log;
  EXPECT_THROW(node->getChildNode(0), std::runtime_error);
  // The failed build leaves the parameters in place, so a retry is possible.
  EXPECT_TRUE(node->holdsSplitParam());
  EXPECT_NE(node->toString().find("Lesser: None; Greater: 2"), std::string::npos);
  const std::shared_ptr<TreeNode> lesser = node->getChildNode(0);
  ASSERT_NE(lesser, nullptr);
  // The retried child still gets id 1.
  EXPECT_EQ(lesser->nodeId, 1u);
  EXPECT_FALSE(node->holdsSplitParam());
  // One line comes from the failed attempt and one from the retry.
  EXPECT_EQ(log.linesStartingWith("debug SplitNode: Building child min").size(), 2u);
  // The second attempt searched the lesser side's own objects, as the first would have.
  ASSERT_EQ(recording->seen.size(), 2u);
  EXPECT_EQ(std::get<ObjectIdList>(recording->seen.back().objectSubset), ObjectIdList{0});
}

}  // namespace
}  // namespace kdtree
