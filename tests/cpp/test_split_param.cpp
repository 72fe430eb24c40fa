/*
 * Tests PlaneEvent and the helpers that read a GeometrySubset, which is either an ObjectIdList or
 * a PlaneEventList. PlaneEvents order by coordinate, then axis, then type, and their stored id and
 * coordinate are normalised. countGeometryObjects and getGeometryIndices keep an id list as it
 * stands. For an event list, they count distinct object ids and list them in order of first
 * occurrence. insertUniqueObjectId appends to a list and a seen set together.
 */
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <sstream>
#include <unordered_set>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/split_param.h"

namespace kdtree {
namespace {

// The argument order differs from the constructor's, with the type moved after the axis and the id
// defaulting to 0.
PlaneEvent event(double coordinate, Direction axis, PlaneEventType type, std::uint64_t id = 0) {
  return PlaneEvent(type, Plane(coordinate, axis), id);
}

// At equal coordinate and axis, END sorts before PLANAR and PLANAR before START. The object id
// plays no part, and -0.0 equals 0.0, so in those rows neither event comes first.
TEST(PlaneEventTest, OrderIsCoordinateThenAxisThenType) {
  struct Case {
    PlaneEvent a, b;
    bool aFirst, bFirst;
  };
  const Case cases[] = {
      {event(1.0, Y, START), event(2.0, X, END), true, false},
      {event(1.0, X, START), event(1.0, Y, END), true, false},
      {event(1.0, X, END), event(1.0, X, PLANAR), true, false},
      {event(1.0, X, PLANAR), event(1.0, X, START), true, false},
      {event(1.0, X, END), event(1.0, X, START), true, false},
      {event(-0.0, Z, START), event(0.0, Z, START), false, false},
      {event(3.0, X, END, 1), event(3.0, X, END, 2), false, false},
      // Exact comparison: planes that Plane's tolerance calls equal are still ordered.
      {event(0.0, Y, END), event(1e-16, X, START), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a < c.b, c.aFirst) << c.a.plane() << " " << c.a.type() << " / " << c.b.plane();
    EXPECT_EQ(c.b < c.a, c.bFirst) << c.b.plane() << " " << c.b.type() << " / " << c.a.plane();
  }
}

TEST(PlaneEventTest, KeepsLowIdBitsAndStoresZeroAsPositive) {
  // Only the low 32 bits of the id survive: 2^32 + 5 reads back as 5.
  const PlaneEvent e(PLANAR, Plane(-0.0, Y), (std::uint64_t{1} << 32) + 5);
  EXPECT_EQ(e.objectId(), 5u);
  EXPECT_EQ(e.type(), PLANAR);
  EXPECT_EQ(e.plane().orientation, Y);
  // -0.0 is stored as +0.0, so it prints as (0, Y). Negative nonzero coordinates are kept.
  EXPECT_FALSE(std::signbit(e.plane().axisCoordinate));
  std::ostringstream text;
  text << e.plane();
  EXPECT_EQ(text.str(), "(0, Y)");
  EXPECT_EQ(PlaneEvent(START, Plane(-2.5, X), 0).plane().axisCoordinate, -2.5);
}

// Event i sits at coordinate i on X, so only the ids differ in meaning.
std::vector<PlaneEvent> eventsWithIds(const std::vector<std::uint64_t>& ids) {
  std::vector<PlaneEvent> events;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    events.push_back(event(static_cast<double>(i), X, START, ids[i]));
  }
  return events;
}

TEST(GeometrySubsetTest, CountAndListIdsAndEvents) {
  struct Case {
    const char* name;
    GeometrySubset subset;
    std::size_t count;
    ObjectIdList ids;
  };
  std::vector<PlaneEvent> oneObject;
  for (Direction d : DIRECTIONS) {
    oneObject.push_back(event(0.0, d, START, 4));
    oneObject.push_back(event(1.0, d, END, 4));
  }
  // An ObjectIdList is counted with its duplicates. An event list counts each object once, however
  // many events it has: six events of object 4 count as 1.
  const Case cases[] = {
      {"empty ids", ObjectIdList{}, 0, {}},
      {"empty events", PlaneEventList{}, 0, {}},
      {"ids are neither sorted nor made distinct", ObjectIdList{3, 3, 5}, 3, {3, 3, 5}},
      {"distinct event ids in order of first occurrence",
       eventsWithIds({7, 2, 7, 9, 2}),
       3,
       {7, 2, 9}},
      {"six events of one object", oneObject, 1, {4}},
      {"dense ids across bitmap words", eventsWithIds({63, 64, 0, 127, 64}), 4, {63, 64, 0, 127}},
      {"dense ids far from zero",
       eventsWithIds({4000000063u, 4000000064u, 4000000000u, 4000000064u}),
       3,
       {4000000063u, 4000000064u, 4000000000u}},
      {"ids too sparse for a bitmap",
       eventsWithIds({4000000000u, 5, 4000000000u, 63, 64}),
       4,
       {4000000000u, 5, 63, 64}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(countGeometryObjects(c.subset), c.count) << c.name;
    EXPECT_EQ(getGeometryIndices(c.subset), c.ids) << c.name;
  }
}

// Ids that arrive above and below those seen so far, dense enough for a bitmap or not, and
// turning sparse midway.
TEST(GeometrySubsetTest, CountsDistinctIdsWhateverTheirSpread) {
  // A fixed seed keeps the ids the same on every run.
  std::mt19937_64 random(3);
  for (const std::uint32_t spread : {1u, 64u, 1000u, 100000u, 4000000000u}) {
    for (const std::size_t length : {1u, 7u, 300u, 5000u}) {
      std::uniform_int_distribution<std::uint32_t> offset(0, spread - 1);
      const std::uint32_t middle = 2000000000u;
      std::vector<std::uint64_t> ids;
      for (std::size_t k = 0; k < length; ++k) {
        const std::uint32_t o = offset(random);
        // Below the 2e9 threshold, ids alternate above and below middle. With spread 64, for
        // example, they fall in [2e9 - 63, 2e9 + 63]. Larger spreads draw from 0 upward instead.
        ids.push_back(spread > middle ? o : (k % 2 == 0 ? middle + o : middle - o));
      }
      if (length > 10) {
        // Id 7 lies far below the cluster around 2e9 that came before it.
        ids[length / 2] = 7;  // a far id after a dense start
      }
      // The std::set gives the expected count of distinct ids.
      const std::set<std::uint64_t> distinct(ids.begin(), ids.end());
      EXPECT_EQ(countGeometryObjects(eventsWithIds(ids)), distinct.size())
          << "spread " << spread << ", length " << length;
    }
  }
}

TEST(GeometrySubsetTest, InsertUniqueObjectIdAppendsOnlyUnseenIds) {
  ObjectIdList ids;
  std::unordered_set<std::size_t> seen;
  // Only the first 5, 1 and 0 are appended, and later repeats are dropped.
  for (std::size_t id : {5, 1, 5, 5, 0, 1}) {
    insertUniqueObjectId(ids, seen, id);
  }
  EXPECT_EQ(ids, (ObjectIdList{5, 1, 0}));
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace kdtree
