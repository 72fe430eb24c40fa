/*
 * Tests the LOGSQUARED plane search through runSearch on small hand-built inputs. The tests check
 * the chosen plane, its cost and the object ids sent to each side, including a tie between axes.
 * They also cover an empty node that stays unsplit and the refusal of a precomputed event list. A
 * last test drives addObjectToSide from a parallel loop, feeding it both events of each object,
 * and checks that each id is appended once and nothing stays pending.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <thrust/iterator/counting_iterator.h>

#include "core/log_n_squared_plane.h"
#include "core/parallel.h"
#include "search_input.h"

namespace kdtree {
namespace test {
namespace {

TEST(LogNSquaredPlaneTest, SevenTriangleExampleSplitsAtFour) {
  const auto input = sevenTriangles();
  const auto [plane, cost, children] = runSearch(PlaneSelectionAlgorithm::LOGSQUARED, input->param);
  EXPECT_EQ(plane.axisCoordinate, 4.0);
  EXPECT_EQ(plane.orientation, X);
  EXPECT_DOUBLE_EQ(cost, 89.0 / 17.0);
  ASSERT_EQ(children.index(), 0u);
  // Object 6 is expected on both sides: it crosses x = 4, so each child must hold it.
  const std::set<std::size_t> expected[] = {{0, 1, 2, 6}, {3, 4, 5, 6}};
  for (std::size_t side : {0, 1}) {
    const ObjectIdList& ids = childIds(children, side);
    EXPECT_EQ(std::set<std::size_t>(ids.begin(), ids.end()), expected[side]);
    // The set comparison alone would hide a repeated id; comparing sizes catches it.
    EXPECT_EQ(ids.size(), expected[side].size()) << "no id twice";
  }
}

TEST(LogNSquaredPlaneTest, TwoTrianglesTieGoesToTheLaterAxis) {
  const auto input = twoTrianglesTie();
  // The expected plane is on Y at 1, with object 0 wholly on the lesser side and object 1 wholly
  // on the greater.
  const auto [plane, cost, children] = runSearch(PlaneSelectionAlgorithm::LOGSQUARED, input->param);
  EXPECT_EQ(plane.axisCoordinate, 1.0);
  EXPECT_EQ(plane.orientation, Y);
  EXPECT_DOUBLE_EQ(cost, 7.0 / 3.0);
  EXPECT_EQ(childIds(children, 0), ObjectIdList{0});
  EXPECT_EQ(childIds(children, 1), ObjectIdList{1});
}

TEST(LogNSquaredPlaneTest, ANodeWithoutObjectsIsNotSplit) {
  const auto empty = SearchInput::fromTriangles({});
  // With no objects the cost stays infinite and the id-list form is kept, but both child pointers
  // are null.
  const auto [plane, cost, children] = runSearch(PlaneSelectionAlgorithm::LOGSQUARED, empty->param);
  EXPECT_EQ(cost, std::numeric_limits<double>::infinity());
  ASSERT_EQ(children.index(), 0u);
  EXPECT_EQ(std::get<0>(children)[0], nullptr);
  EXPECT_EQ(std::get<0>(children)[1], nullptr);
}

TEST(LogNSquaredPlaneTest, RefusesAnEventSubset) {
  // The events of three axes against one counter would wrap the greater count below zero.
  const auto input = twoTrianglesTie();
  SplitParam withEvents = input->param;
  withEvents.objectSubset =
      PlaneEventList{PlaneEvent(START, Plane(0.0, X), 0), PlaneEvent(END, Plane(1.0, X), 0)};
  try {
    runSearch(PlaneSelectionAlgorithm::LOGSQUARED, withEvents);
    // Reaching this line means the event list was searched instead of refused.
    ADD_FAILURE() << "an event subset was searched";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "LogNSquaredPlane does not support PlaneEventLists in SplitParam argument");
  }
}

TEST(LogNSquaredPlaneTest, AddObjectToSideAppendsEachObjectOnceFromAnyThread) {
  // Both events of every object arrive, in any order and from any thread.
  constexpr std::size_t kObjects = 5000;
  ObjectSide side;
  side.ids = std::make_unique<ObjectIdList>();
  // Each object gets two calls: event % kObjects maps, for example, events 7 and 5007 both to
  // object 7, in whatever order the threads run them.
  parallelForEach(thrust::counting_iterator<std::size_t>(0),
                  thrust::counting_iterator<std::size_t>(2 * kObjects),
                  [&](std::size_t event) { addObjectToSide(side, event % kObjects); });
  ASSERT_EQ(side.ids->size(), kObjects);
  EXPECT_EQ(std::set<std::size_t>(side.ids->begin(), side.ids->end()).size(), kObjects);
  // Once both events of every object have arrived, nothing may be left waiting in pending.
  EXPECT_TRUE(side.pending.empty());
}

}  // namespace
}  // namespace test
}  // namespace kdtree
