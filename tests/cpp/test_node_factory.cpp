/*
 * Tests TreeNodeFactory::createTreeNode's choice between a leaf and a split node, and the
 * checkSplitFailsToReduceSize rule behind it. ScriptedPlane stands in for the plane search and
 * returns one fixed cost and pair of id lists. FactoryFixture builds each SplitParam around an
 * object list and a NodeRegistry that it owns. Each case then reads back the node's type, the
 * number of search calls, the leaves the registry gained and the factory's debug lines. The last
 * test builds a whole tree over a real mesh to check that the registry lists each leaf once and
 * keeps none of them alive.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <queue>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "brute_force.h"
#include "core/leaf_node.h"
#include "core/node_factory.h"
#include "core/split_node.h"
#include "log_capture.h"
#include "test_planes.h"

namespace kdtree {
namespace {

using test::LogCapture;

// The table uses infinity as the cost of a search that found no plane, and minus infinity to test
// the other end of the range.
constexpr double kInf = std::numeric_limits<double>::infinity();

using IdSides = std::optional<std::pair<ObjectIdList, ObjectIdList>>;

// Answers every search with one fixed plane, cost and pair of id lists (null lists without
// `sides`), and counts its calls.
class ScriptedPlane : public PlaneSelectionAlgorithm {
 public:
  ScriptedPlane(double cost, IdSides sides) : cost(cost), sides(std::move(sides)) {}

  // Each call hands out fresh copies of the scripted lists, so repeated requests see the same
  // sides. Without `sides` both list pointers stay null.
  std::tuple<Plane, double, ChildSubsets> findPlane(const SplitParam&) override {
    ++calls;
    std::array<std::unique_ptr<ObjectIdList>, 2> lists;
    if (sides) {
      lists = {std::make_unique<ObjectIdList>(sides->first),
               std::make_unique<ObjectIdList>(sides->second)};
    }
    // Index 0 of ChildSubsets selects id lists rather than plane events. The plane itself is
    // fixed, because the factory's decision shown here rests only on the cost and the sides.
    return {Plane(0.5, Y), cost, ChildSubsets(std::in_place_index<0>, std::move(lists))};
  }

  const double cost;
  const IdSides sides;
  // The decision table expects exactly one search per request, and the depth-limit test expects
  // none.
  int calls = 0;
};

// Gives the ids 0 to count-1, for example {0, 1, 2} for 3. The size of this subset is the
// costWithoutSplit that the factory prints: 12 ids print as 12.000000.
ObjectIdList firstIds(std::size_t count) {
  ObjectIdList ids(count);
  for (std::size_t i = 0; i < count; ++i) {
    ids[i] = i;
  }
  return ids;
}

// SplitParam keeps raw pointers to `objects` and `registry`, so a fixture must outlive every param
// it built and every node made from one.
class FactoryFixture {
 public:
  SplitParam param(std::shared_ptr<PlaneSelectionAlgorithm> algorithm, GeometrySubset subset) {
    SplitParam p;
    p.geometryObjects = &objects;
    p.objectSubset = std::move(subset);
    p.box = Box{{0, 0, 0}, {1, 1, 1}};
    p.planeSelectionAlgorithm = std::move(algorithm);
    p.nodeRegistry = &registry;
    return p;
  }

  std::vector<GeometryObject> objects;
  NodeRegistry registry;
};

TEST(NodeFactoryTest, DecisionTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::size_t objectCount;
    double cost;
    IdSides sides;
    bool split;
    const char* line;  // the factory's decision line, empty where the cost prints as NaN
  };
  // The rows show the rule: a split needs a cost no greater than the object count and a side that
  // is actually smaller. A cost of 4.0 with 4 objects splits. A cost of 5.5 with 5 objects gives a
  // leaf with the flag false. A cost of 1.0 gives a leaf when one side is empty and the other
  // holds all 4.
  const Case cases[] = {
      {"no plane found (NOTREE)", 12, kInf, std::nullopt, false,
       "debug TreeNodeFactory: Creating LeafNode for nodeId 2, planeCost: inf, costWithoutSplit: "
       "12.000000, splitFailsToReduceSize: true"},
      {"no objects", 0, kInf, std::nullopt, false,
       "debug TreeNodeFactory: Creating LeafNode for nodeId 2, planeCost: inf, costWithoutSplit: "
       "0.000000, splitFailsToReduceSize: true"},
      {"minus infinity", 3, -kInf, std::nullopt, false,
       "debug TreeNodeFactory: Creating LeafNode for nodeId 2, planeCost: -inf, costWithoutSplit: "
       "3.000000, splitFailsToReduceSize: true"},
      // A NaN cost passes every comparison with the object count; its subsets are not read.
      {"NaN cost", 3, nan, std::nullopt, false, ""},
      {"cost equal to the count", 4, 4.0, IdSides({{0, 1, 2}, {2, 3}}), true,
       "debug TreeNodeFactory: Creating SplitNode for nodeId 2"},
      {"cost above the count", 5, 5.5, IdSides({{0, 1, 2}, {3, 4}}), false,
       "debug TreeNodeFactory: Creating LeafNode for nodeId 2, planeCost: 5.500000, "
       "costWithoutSplit: 5.000000, splitFailsToReduceSize: false"},
      {"lesser side empty, greater holds all", 4, 1.0, IdSides({{}, {0, 1, 2, 3}}), false,
       "debug TreeNodeFactory: Creating LeafNode for nodeId 2, planeCost: 1.000000, "
       "costWithoutSplit: 4.000000, splitFailsToReduceSize: true"},
      {"greater side empty, lesser holds all", 4, 1.0, IdSides({{0, 1, 2, 3}, {}}), false,
       "debug TreeNodeFactory: Creating LeafNode for nodeId 2, planeCost: 1.000000, "
       "costWithoutSplit: 4.000000, splitFailsToReduceSize: true"},
      {"one side empty, the other smaller", 4, 2.0, IdSides({{}, {0, 1, 2}}), true,
       "debug TreeNodeFactory: Creating SplitNode for nodeId 2"},
      {"objects on both sides", 2, 2.0, IdSides({{0, 1}, {0, 1}}), true,
       "debug TreeNodeFactory: Creating SplitNode for nodeId 2"},
  };
  for (const Case& c : cases) {
    FactoryFixture fixture;
    auto search = std::make_shared<ScriptedPlane>(c.cost, c.sides);
    LogCapture log;
    const std::shared_ptr<TreeNode> node =
        TreeNodeFactory::createTreeNode(fixture.param(search, firstIds(c.objectCount)), 2);
    EXPECT_EQ(search->calls, 1) << c.name;
    EXPECT_EQ(std::dynamic_pointer_cast<SplitNode>(node) != nullptr, c.split) << c.name;
    EXPECT_EQ(std::dynamic_pointer_cast<LeafNode>(node) != nullptr, !c.split) << c.name;
    EXPECT_EQ(fixture.registry.leafNodes.size(), c.split ? 0u : 1u) << c.name;
    const std::vector<std::string> lines = log.linesStartingWith("debug TreeNodeFactory: ");
    // Exactly two factory lines are expected: one line announcing the call, then one line with the
    // decision.
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[0], "debug TreeNodeFactory: createTreeNode called for nodeId 2");
    // The NaN row leaves its expected line empty, so for that row only the flag is checked.
    if (*c.line != '\0') {
      EXPECT_EQ(lines[1], c.line) << c.name;
    } else {
      EXPECT_NE(lines[1].find("splitFailsToReduceSize: true"), std::string::npos) << lines[1];
    }
  }
}

TEST(NodeFactoryTest, SplitFailsToReduceSizeCountsDistinctObjectsPerSide) {
  const auto ids = [](ObjectIdList lesser, ObjectIdList greater) {
    return ChildSubsets(std::in_place_index<0>,
                        std::array<std::unique_ptr<ObjectIdList>, 2>{
                            std::make_unique<ObjectIdList>(std::move(lesser)),
                            std::make_unique<ObjectIdList>(std::move(greater))});
  };
  // The rule only fails when one side is empty and the other holds at least the count. With 4
  // objects, 5 ids on one side fail, but all 4 on both sides do not. Two empty sides of an empty
  // node also fail.
  EXPECT_TRUE(checkSplitFailsToReduceSize(4, ids({}, {0, 1, 2, 3})));
  EXPECT_TRUE(checkSplitFailsToReduceSize(4, ids({0, 1, 2, 3, 4}, {})));
  EXPECT_TRUE(checkSplitFailsToReduceSize(0, ids({}, {})));
  EXPECT_FALSE(checkSplitFailsToReduceSize(4, ids({}, {0, 1, 2})));
  EXPECT_FALSE(checkSplitFailsToReduceSize(4, ids({0, 1, 2, 3}, {0, 1, 2, 3})));
  EXPECT_FALSE(checkSplitFailsToReduceSize(4, ids({0}, {1})));

  // Events count each object once: three events of two objects are two objects.
  const PlaneEventList twoObjects{PlaneEvent(START, Plane(0.0, X), 1),
                                  PlaneEvent(START, Plane(0.0, Y), 2),
                                  PlaneEvent(END, Plane(1.0, X), 1)};
  const auto events = [](PlaneEventList lesser, PlaneEventList greater) {
    return ChildSubsets(std::in_place_index<1>,
                        std::array<std::unique_ptr<PlaneEventList>, 2>{
                            std::make_unique<PlaneEventList>(std::move(lesser)),
                            std::make_unique<PlaneEventList>(std::move(greater))});
  };
  // The greater side holds two distinct objects, so it is smaller than 3 but not smaller than 2.
  EXPECT_FALSE(checkSplitFailsToReduceSize(3, events({}, twoObjects)));
  EXPECT_TRUE(checkSplitFailsToReduceSize(2, events({}, twoObjects)));
}

TEST(NodeFactoryTest, DepthLimitMakesALeafWithoutASearch) {
  FactoryFixture fixture;
  auto search = std::make_shared<ScriptedPlane>(0.0, IdSides({{0}, {1}}));
  LogCapture log;
  const std::shared_ptr<TreeNode> node =
      TreeNodeFactory::createTreeNode(fixture.param(search, firstIds(2)), kDeepestLevelNodeId);
  EXPECT_NE(std::dynamic_pointer_cast<LeafNode>(node), nullptr);
  EXPECT_EQ(search->calls, 0);
  EXPECT_EQ(fixture.registry.leafNodes.size(), 1u);
  EXPECT_EQ(log.linesStartingWith("warning "),
            (std::vector<std::string>{"warning TreeNodeFactory: Max recursion depth reached, "
                                      "creating LeafNode for nodeId 18446744073709551615"}));
  EXPECT_TRUE(log.linesStartingWith("debug TreeNodeFactory: Creating").empty());
}

TEST(NodeFactoryTest, FailedSearchMakesNoNodeAndIsRunAgainOnTheNextRequest) {
  FactoryFixture fixture;
  auto search = std::make_shared<test::FailingPlane>(
      std::make_shared<ScriptedPlane>(kInf, std::nullopt), std::set<std::size_t>{1});
  const SplitParam param = fixture.param(search, firstIds(3));
  EXPECT_THROW(TreeNodeFactory::createTreeNode(param, 0), std::runtime_error);
  EXPECT_TRUE(fixture.registry.leafNodes.empty());
  // The capture starts only after the failed request, so the one "called" line it holds belongs to
  // the request that succeeded.
  LogCapture log;
  EXPECT_NE(std::dynamic_pointer_cast<LeafNode>(TreeNodeFactory::createTreeNode(param, 0)),
            nullptr);
  EXPECT_EQ(search->callCount(), 2u);
  EXPECT_EQ(fixture.registry.leafNodes.size(), 1u);
  EXPECT_EQ(log.linesStartingWith("debug TreeNodeFactory: createTreeNode called").size(), 1u);
}

TEST(NodeFactoryTest, RegistryHoldsEveryLeafOnceAndKeepsNoneAlive) {
  const test::TestMesh mesh = test::makeIcosphere(2);
  auto vertices = std::make_shared<VertexList>(mesh.vertices.begin(), mesh.vertices.end());
  FactoryFixture fixture;
  for (std::size_t i = 0; i < mesh.faces.size(); ++i) {
    fixture.objects.emplace_back(mesh.faces[i], i, vertices);
  }
  SplitParam param =
      fixture.param(std::make_shared<test::MedianSplitPlane>(2), firstIds(mesh.faces.size()));
  // The root's box is the vertices' bounding box rather than the fixture's unit cube.
  param.box = computeVertexBoundingBox(*vertices);

  std::size_t leaves = 0;
  std::size_t splits = 0;
  {
    std::queue<std::shared_ptr<TreeNode>> pending;
    std::shared_ptr<TreeNode> root = TreeNodeFactory::createTreeNode(param, 0);
    pending.push(root);
    while (!pending.empty()) {
      // A breadth-first walk from the root reaches each node once, so `leaves` counts every leaf
      // the tree holds. The registry must then list each of them exactly once.
      if (auto split = std::dynamic_pointer_cast<SplitNode>(pending.front())) {
        ++splits;
        pending.push(split->getChildNode(0));
        pending.push(split->getChildNode(1));
      } else {
        ++leaves;
      }
      pending.pop();
    }
    EXPECT_GT(splits, 10u);
    ASSERT_EQ(fixture.registry.leafNodes.size(), leaves);
    std::set<const TreeNode*> distinct;
    for (const std::weak_ptr<TreeNode>& entry : fixture.registry.leafNodes) {
      const std::shared_ptr<TreeNode> leaf = entry.lock();
      ASSERT_NE(std::dynamic_pointer_cast<LeafNode>(leaf), nullptr);
      distinct.insert(leaf.get());
    }
    EXPECT_EQ(distinct.size(), leaves);
  }
  for (const std::weak_ptr<TreeNode>& entry : fixture.registry.leafNodes) {
    EXPECT_TRUE(entry.expired());
  }
}

}  // namespace
}  // namespace kdtree
