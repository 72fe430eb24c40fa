/*
 * Tests the quadratic plane search. Candidate planes come from object vertices. Objects are
 * classified as lesser, greater or planar, and calculatePlaneCost prices each plane. runSearch
 * returns the cheapest plane together with its child id lists. Further tests cover deduplicating
 * coordinates (treating -0.0 as 0.0), where planar objects go, an object no plane can separate,
 * refusal of event subsets, and a full tree whose split axes cycle with depth.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "brute_force.h"
#include "core/plane_cost.h"
#include "core/squared_plane.h"
#include "search_input.h"

namespace kdtree {
namespace test {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The worked example: object 2 reaches past object 0 on X, object 1 lies apart.
std::unique_ptr<SearchInput> threeObjects() {
  auto input = SearchInput::fromTriangles({{{{0, 0, 0}, {1, 0, 0}, {0, 1, 1}}},
                                           {{{1.5, 0, 0}, {4, 0, 0}, {4, 1, 1}}},
                                           {{{0, 0, 0}, {1.2, 0, 0}, {0, 1, 1}}}});
  input->param.box = Box{{0, 0, 0}, {4, 1, 1}};
  return input;
}

TEST(SquaredPlaneTest, ThreeObjectExampleClassifiesEveryCandidate) {
  const auto input = threeObjects();
  const struct {
    double coordinate;
    ObjectIdList lesser, greater, planar;
    double cost;
  } cases[] = {
      {0.0, {}, {0, 1, 2}, {}, kInf},       {1.0, {0, 2}, {1, 2}, {}, 29.0 / 9.0},
      {1.2, {0, 2}, {1}, {}, 112.0 / 45.0}, {1.5, {0, 2}, {1}, {}, 23.0 / 9.0},
      {4.0, {0, 1, 2}, {}, {}, kInf},
  };
  for (const auto& c : cases) {
    const Plane plane(c.coordinate, X);
    const ClassifiedObjects lists = splitGeometryAtPlane(input->param, plane);
    EXPECT_EQ(*lists[0], c.lesser) << c.coordinate;
    EXPECT_EQ(*lists[1], c.greater) << c.coordinate;
    EXPECT_EQ(*lists[2], c.planar) << c.coordinate;
    const double cost = calculatePlaneCost(input->param.box, plane, lists[0]->size(),
                                           lists[1]->size(), lists[2]->size())
                            .first;
    if (std::isinf(c.cost)) {
      EXPECT_EQ(cost, kInf) << c.coordinate;
    } else {
      // Costs are compared to the nearest few units in the last place, since the arithmetic
      // rounds.
      EXPECT_DOUBLE_EQ(cost, c.cost) << c.coordinate;
    }
  }

  // 112/45 (about 2.49) beats 23/9 (about 2.56) and 29/9 (about 3.22), so 1.2 wins.
  const auto [plane, cost, children] = runSearch(PlaneSelectionAlgorithm::QUADRATIC, input->param);
  EXPECT_EQ(plane.axisCoordinate, 1.2);
  EXPECT_EQ(plane.orientation, X);
  EXPECT_DOUBLE_EQ(cost, 112.0 / 45.0);
  // Index 0 means the children are ObjectIdLists.
  ASSERT_EQ(children.index(), 0u);
  EXPECT_EQ(childIds(children, 0), (ObjectIdList{0, 2}));
  EXPECT_EQ(childIds(children, 1), ObjectIdList{1});
}

TEST(SquaredPlaneTest, EachCoordinateIsTriedOnceAndZeroOnlyAsPlusZero) {
  // A triangle in the plane x = 1 proposes 1.0 twice; -0.0 and +0.0 are one candidate.
  const auto input = SearchInput::fromTriangles({{{{1, 0, 0}, {1, 1, 0}, {1, 0, 1}}},
                                                 {{{-0.0, 0, 0}, {2, 1, 0}, {2, 0, 1}}},
                                                 {{{0.0, 0, 0}, {-1, 1, 0}, {-1, 0, 1}}}});
  // buildChildSubsets is the callback the record uses to make the child lists.
  SquaredPlaneRecord record(input->param, buildChildSubsets);
  TriedCoordinates tried;
  for (const GeometryObject& object : input->objects) {
    evaluateCandidatePlanes(input->param, record, tried, object.objectId, object.getVertices());
  }
  // The set compares with ==, so 0.0 here would also match a stored -0.0. The loop below checks
  // the sign separately.
  EXPECT_EQ(tried.coordinates, (std::unordered_set<double>{1.0, 0.0, 2.0, -1.0}));
  for (double c : tried.coordinates) {
    EXPECT_FALSE(c == 0.0 && std::signbit(c)) << "-0.0 was tried";
  }

  // Objects 1 and 2 meet at x = 0 from either side: the winning plane prints as (0, X).
  const auto [plane, cost, children] = runSearch(PlaneSelectionAlgorithm::QUADRATIC, input->param);
  // A finite cost means a split was found.
  ASSERT_TRUE(std::isfinite(cost));
  EXPECT_EQ(plane.axisCoordinate, 0.0);
  EXPECT_FALSE(std::signbit(plane.axisCoordinate));
  std::ostringstream text;
  text << plane;
  EXPECT_EQ(text.str(), "(0, X)");
}

TEST(SquaredPlaneTest, PlanarObjectsFollowTheSideFlagAfterThatSidesOwnIds) {
  const auto input = threeObjects();
  for (bool planarLeft : {true, false}) {
    ClassifiedObjects lists{std::make_unique<ObjectIdList>(ObjectIdList{4, 1}),
                            std::make_unique<ObjectIdList>(ObjectIdList{1, 3}),
                            std::make_unique<ObjectIdList>(ObjectIdList{7, 5})};
    SquaredPlaneRecord record(input->param, buildChildSubsets);
    // The planar ids go after the chosen side's own ids, in their order. Id 1, which appears in
    // both sides, is not merged.
    const auto children = buildChildSubsets(record, std::move(lists), planarLeft);
    EXPECT_EQ(*children[0], planarLeft ? (ObjectIdList{4, 1, 7, 5}) : (ObjectIdList{4, 1}));
    EXPECT_EQ(*children[1], planarLeft ? (ObjectIdList{1, 3}) : (ObjectIdList{1, 3, 7, 5}));
  }

  // Clipped to nothing, or lying in the plane: planar.
  const Box box{{0, 0, 0}, {1, 1, 1}};
  const struct {
    std::vector<Point> corners;
    std::size_t list;
  } objects[] = {
      {{{0.5, 0, 0}, {0.5, 1, 0}, {0.5, 0, 1}}, 2},
      {{{3, 3, 3}, {4, 3, 3}, {3, 4, 3}}, 2},
      {{{0.2, 0, 0}, {0.5, 1, 0}, {0.5, 0, 1}}, 0},
      {{{0.5, 0, 0}, {0.9, 1, 0}, {0.5, 0, 1}}, 1},
  };
  for (const auto& object : objects) {
    ClassifiedObjects lists{std::make_unique<ObjectIdList>(), std::make_unique<ObjectIdList>(),
                            std::make_unique<ObjectIdList>()};
    // The object id 9 does not affect the outcome. Only the corners decide the list: a triangle
    // lying in x = 0.5 or entirely outside the box is planar, one reaching down to 0.2 is lesser,
    // and one reaching up to 0.9 is greater.
    classifyObjectAgainstPlane(box, Plane(0.5, X), 9, object.corners, lists);
    for (std::size_t list = 0; list < 3; ++list) {
      EXPECT_EQ(lists[list]->size(), list == object.list ? 1u : 0u) << object.list;
    }
  }
}

TEST(SquaredPlaneTest, AnObjectSpanningTheBoxGivesNoSplit) {
  const auto input = SearchInput::fromTriangles({{{{0, 0, 0}, {2, 1, 0}, {1, 0, 1}}}});
  // The single triangle spans the whole box, so every candidate leaves all objects on one side,
  // and no split is made.
  const auto [plane, cost, children] = runSearch(PlaneSelectionAlgorithm::QUADRATIC, input->param);
  EXPECT_EQ(cost, kInf);
  ASSERT_EQ(children.index(), 0u);
  // With no split, both child lists are null.
  EXPECT_EQ(std::get<0>(children)[0], nullptr);
  EXPECT_EQ(std::get<0>(children)[1], nullptr);
}

TEST(SquaredPlaneTest, RefusesAnEventSubset) {
  const auto input = threeObjects();
  SplitParam withEvents = input->param;
  withEvents.objectSubset = PlaneEventList{PlaneEvent(PLANAR, Plane(1.0, X), 0)};
  // Both the search and the classification must reject the event subset with this exact message.
  // If either returns instead, ADD_FAILURE marks the test as failed.
  for (const auto& attempt : {
           std::function<void()>(
               [&] { runSearch(PlaneSelectionAlgorithm::QUADRATIC, withEvents); }),
           std::function<void()>([&] { splitGeometryAtPlane(withEvents, Plane(1.0, X)); }),
       }) {
    try {
      attempt();
      ADD_FAILURE() << "an event subset was searched";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(),
                   "SquaredPlane does not support PlaneEventLists in SplitParam argument");
    }
  }
}

TEST(SquaredPlaneTest, ChildrenSearchTheNextAxis) {
  const QuietLog quiet;
  const TestMesh soup = makeRandomSoup(200, 4);
  // prebuildTree builds the whole tree, so every split node appears in the dump.
  KDTree tree(soup.vertices, soup.faces, PlaneSelectionAlgorithm::QUADRATIC);
  tree.prebuildTree();
  std::ostringstream dump;
  dump << tree;
  std::istringstream lines(dump.str());
  std::size_t splitNodes = 0;
  const char* const axisNames[] = {"X", "Y", "Z"};
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("SplitNode", 0) != 0) {
      continue;
    }
    ++splitNodes;
    // The offset 7 is the length of "Depth: ".
    const std::size_t depthAt = line.find("Depth: ") + 7;
    const std::size_t depth = std::stoul(line.substr(depthAt));
    // The axis letter follows the last ", " on the line, as in "Plane: (0.5, X)".
    const std::string axis = line.substr(line.rfind(", ") + 2, 1);
    // The root splits on X, and each level down moves to the next axis, modulo three.
    EXPECT_EQ(axis, axisNames[depth % 3]) << line;
  }
  // More than three split nodes are required, so the axis check covers several depths.
  EXPECT_GT(splitNodes, 3u);
}

}  // namespace
}  // namespace test
}  // namespace kdtree
