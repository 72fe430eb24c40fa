/*
 * Tests the split-plane cost from calculatePlaneCost and PlaneCostModel, both against a fixed
 * table and bit for bit against a cost rebuilt from the halves that Box::splitBox makes. It then
 * tests the OptimalPlane record. Candidates are offered through update, and finish hands the kept
 * payload to a callback that builds the two child lists. Cases cover ties of cost and coordinate,
 * NaN and infinite costs, an empty callback, an event-list payload moved in, and updates from many
 * threads.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <thrust/iterator/counting_iterator.h>

#include "core/parallel.h"
#include "core/plane_cost.h"

namespace kdtree {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CalculatePlaneCostTest, TableOnAFlatBox) {
  // Surface area 4; at 0.5 on X the halves have 1 and 3 of it.
  const Box box{{0, 0, 0}, {2, 1, 0}};
  struct Case {
    Plane plane;
    std::uint64_t lesser, greater, planar;
    double cost;
    bool planarLeft;
  };
  // Worked row {0.5, X, 1/1/2}: pl = 1/4 and pr = 3/4. Planar objects on the left give 0.25*3 +
  // 0.75*1 + 1 = 2.5, and on the right 0.25*1 + 0.75*3 + 1 = 3.5, so the left wins. A plane on or
  // beyond a face, or across the flat Z extent, prices infinity.
  const Case cases[] = {
      {Plane(0.0, X), 1, 1, 2, kInf, false},
      {Plane(2.0, X), 0, 5, 0, kInf, false},
      {Plane(0.5, X), 1, 1, 2, 2.5, true},
      {Plane(0.5, X), 2, 1, 0, 2.25, true},
      {Plane(0.5, X), 0, 3, 1, 0.8 * 3.5, true},
      {Plane(1.5, X), 3, 0, 1, 0.8 * 3.5, false},
      {Plane(0.0, Z), 1, 1, 0, kInf, false},
      // Beyond a face, by much or by the last bit of a clipped crossing.
      {Plane(-0.5, X), 0, 3, 0, kInf, false},
      {Plane(2.5, X), 3, 0, 0, kInf, false},
      {Plane(std::nextafter(2.0, 3.0), X), 3, 0, 0, kInf, false},
      {Plane(std::nextafter(0.0, -1.0), X), 0, 3, 0, kInf, false},
  };
  for (const Case& c : cases) {
    const auto [cost, planarLeft] = calculatePlaneCost(box, c.plane, c.lesser, c.greater, c.planar);
    EXPECT_EQ(cost, c.cost) << c.plane << " " << c.lesser << "/" << c.greater << "/" << c.planar;
    EXPECT_EQ(planarLeft, c.planarLeft) << c.plane;
  }
}

// The cost as the halves made by Box::splitBox and their Box::surfaceArea give it.
std::pair<double, bool> costFromHalves(const Box& box, const Plane& plane, std::uint64_t lesser,
                                       std::uint64_t greater, std::uint64_t planar) {
  // A plane on or outside either face of the box splits nothing, so it prices infinity with
  // planarLeft false; a box of zero width on the axis always takes this branch.
  const Direction axis = plane.orientation;
  if (plane.axisCoordinate <= box.minPoint[axis] || plane.axisCoordinate >= box.maxPoint[axis]) {
    return {kInf, false};
  }
  const auto [lesserBox, greaterBox] = box.splitBox(plane);
  const double area = box.surfaceArea();
  const double pl = lesserBox.surfaceArea() / area;
  const double pr = greaterBox.surfaceArea() / area;
  // left counts the planar objects with the lesser side, right with the greater side; the 1.0 is
  // added to both.
  const double left =
      pl * static_cast<double>(lesser + planar) + pr * static_cast<double>(greater) + 1.0;
  const double right =
      pl * static_cast<double>(lesser) + pr * static_cast<double>(greater + planar) + 1.0;
  // When one side holds no objects, the cost is scaled down by 0.8, as in the table rows with
  // 0/3/1 and 3/0/1, which give 0.8 * 3.5.
  const double factor = (lesser == 0 || greater == 0) ? 0.8 : 1.0;
  // On a tie the planar objects go left, because the comparison is <=.
  return left <= right ? std::pair<double, bool>{factor * left, true}
                       : std::pair<double, bool>{factor * right, false};
}

TEST(CalculatePlaneCostTest, EqualsTheCostOfTheSplitHalvesBitForBit) {
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> coordinate(-3.0, 3.0);
  std::uniform_int_distribution<std::uint64_t> count(0, 50);
  // A little beyond both faces too.
  std::uniform_real_distribution<double> fraction(-0.1, 1.1);
  std::size_t finite = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    Box box;
    for (Direction d : DIRECTIONS) {
      box.minPoint[d] = coordinate(random);
      // Every seventh trial multiplies the extent by 0, giving a box that is a single point, on
      // which every plane lies on a face.
      box.maxPoint[d] = box.minPoint[d] + std::abs(coordinate(random)) * (trial % 7 == 0 ? 0 : 1);
    }
    const Direction axis = DIRECTIONS[trial % 3];
    const double within =
        box.minPoint[axis] + fraction(random) * (box.maxPoint[axis] - box.minPoint[axis]);
    // Every eleventh trial puts the plane exactly on the min face, the boundary of the infinite
    // case.
    const Plane plane(trial % 11 == 0 ? box.minPoint[axis] : within, axis);
    const std::uint64_t lesser = count(random), greater = count(random), planar = count(random);
    const auto [cost, planarLeft] = calculatePlaneCost(box, plane, lesser, greater, planar);
    const auto [expected, expectedLeft] = costFromHalves(box, plane, lesser, greater, planar);
    const PlaneCostModel model(box);
    const auto [modelCost, modelLeft] = model(plane, lesser, greater, planar);
    // memcmp compares the bytes, so a result differing only in the sign of zero or in its last bit
    // fails here, which EXPECT_EQ would not catch.
    ASSERT_EQ(std::memcmp(&cost, &expected, sizeof cost), 0) << trial << ": " << cost;
    ASSERT_EQ(std::memcmp(&modelCost, &expected, sizeof cost), 0) << trial;
    ASSERT_EQ(planarLeft, expectedLeft) << trial;
    ASSERT_EQ(modelLeft, expectedLeft) << trial;
    finite += std::isfinite(cost) ? 1 : 0;
  }
  // At least half the trials must price a real split, so that the bitwise checks are not carried
  // by infinities alone.
  EXPECT_GT(finite, 10000u);
}

TEST(CalculatePlaneCostTest, BoxWithoutAreaPricesNaN) {
  const Box segment{{0, 0, 0}, {2, 0, 0}};
  // The segment's surface area is 0, so in the costFromHalves formula both ratios are 0/0. Since
  // NaN fails the <= comparison, the planar objects are not put left.
  const auto [cost, planarLeft] = calculatePlaneCost(segment, Plane(1.0, X), 1, 1, 0);
  EXPECT_TRUE(std::isnan(cost));
  EXPECT_FALSE(planarLeft);
}

// A record whose payload is a number; its callback hands the payload and the planar flag back
// as the two id lists.
using NumberRecord = PlaneSelectionAlgorithm::OptimalPlane<std::size_t, bool>;

// Packing the payload and the flag into the lists lets a test read back which candidate finish
// kept.
std::array<std::unique_ptr<ObjectIdList>, 2> echoPayload(const NumberRecord&, std::size_t payload,
                                                         bool planarLeft) {
  return {std::make_unique<ObjectIdList>(ObjectIdList{payload}),
          std::make_unique<ObjectIdList>(ObjectIdList{planarLeft ? 1u : 0u})};
}

struct Candidate {
  double cost;
  double coordinate;
  bool planarLeft;
  std::size_t payload;
};

// Rules checked: a lower cost wins. At equal cost the smaller coordinate wins, whatever the order
// of offer. At equal cost and coordinate the later offer wins, and a NaN cost never replaces a
// stored candidate.
TEST(OptimalPlaneTest, CandidateSequences) {
  struct Case {
    const char* name;
    std::vector<Candidate> offered;
    Candidate kept;
  };
  // clang-format off
  const Case cases[] = {
      {"equal cost, smaller coordinate first", {{3, 1, true, 1}, {3, 2, true, 2}}, {3, 1, true, 1}},
      {"equal cost, smaller coordinate last", {{3, 2, true, 1}, {3, 1, true, 2}}, {3, 1, true, 2}},
      {"equal cost and coordinate: later", {{3, 1, false, 1}, {3, 1, true, 2}}, {3, 1, true, 2}},
      {"lower cost at a greater coordinate", {{3, 1, true, 1}, {2, 5, false, 2}}, {2, 5, false, 2}},
      {"higher cost, smaller coordinate", {{2, 5, true, 1}, {3, -1, false, 2}}, {2, 5, true, 1}},
      {"NaN is never stored", {{3, 1, true, 1}, {kNaN, 0, false, 2}}, {3, 1, true, 1}},
  };
  // clang-format on
  const SplitParam param;
  for (const Case& c : cases) {
    // A fresh record per case, so no candidate carries over between sequences.
    NumberRecord record(param, echoPayload);
    for (const Candidate& candidate : c.offered) {
      record.update(candidate.cost, Plane(candidate.coordinate, Y), candidate.planarLeft,
                    candidate.payload);
    }
    // finish returns the plane, its cost and a variant of child lists; alternative 0 holds
    // ObjectIdList pairs.
    auto [plane, cost, children] = record.finish();
    EXPECT_EQ(cost, c.kept.cost) << c.name;
    EXPECT_EQ(plane, Plane(c.kept.coordinate, Y)) << c.name;
    ASSERT_EQ(children.index(), 0u) << c.name;
    const auto& lists = std::get<0>(children);
    EXPECT_EQ(*lists[0], ObjectIdList{c.kept.payload}) << c.name;
    EXPECT_EQ(*lists[1], ObjectIdList{c.kept.planarLeft ? 1u : 0u}) << c.name;
  }
}

// Empty, the record holds Plane(0, defaultOrientation) at infinite cost. An infinite cost at -1
// still replaces it because -1 is the smaller coordinate, while one at 1 does not and a NaN never
// does. In every case both children are null and the callback is never run.
TEST(OptimalPlaneTest, InfiniteCostKeepsTheSmallerCoordinateAndSplitsNothing) {
  SplitParam param;
  param.defaultOrientation = Z;
  bool called = false;
  const auto callback = [&](const NumberRecord& record, std::size_t payload, bool planarLeft) {
    called = true;
    return echoPayload(record, payload, planarLeft);
  };
  struct Case {
    std::vector<Candidate> candidates;
    Plane plane;
  };
  const Case cases[] = {
      {{}, Plane(0.0, Z)},
      {{{kInf, -1.0, true, 7}}, Plane(-1.0, X)},
      {{{kInf, 1.0, true, 7}}, Plane(0.0, Z)},
      {{{kNaN, -1.0, true, 7}}, Plane(0.0, Z)},
  };
  for (const Case& c : cases) {
    NumberRecord record(param, callback);
    for (const Candidate& candidate : c.candidates) {
      record.update(candidate.cost, Plane(candidate.coordinate, X), candidate.planarLeft,
                    candidate.payload);
    }
    auto [plane, cost, children] = record.finish();
    EXPECT_EQ(plane, c.plane);
    EXPECT_EQ(cost, kInf);
    ASSERT_EQ(children.index(), 0u);
    EXPECT_EQ(std::get<0>(children)[0], nullptr);
    EXPECT_EQ(std::get<0>(children)[1], nullptr);
  }
  EXPECT_FALSE(called);
}

TEST(OptimalPlaneTest, EventPairBecomesTheEventAlternativeWithThePayloadMovedIn) {
  using EventRecord =
      PlaneSelectionAlgorithm::OptimalPlane<std::shared_ptr<PlaneEventList>, const bool>;
  const SplitParam param;
  // Records the address passed to the callback, to check that finish passes the record itself.
  const EventRecord* seenRecord = nullptr;
  EventRecord record(param, [&](const EventRecord& r, const std::shared_ptr<PlaneEventList>& events,
                                bool planarLeft) {
    seenRecord = &r;
    EXPECT_TRUE(planarLeft);
    return std::array<std::unique_ptr<PlaneEventList>, 2>{std::make_unique<PlaneEventList>(*events),
                                                          std::make_unique<PlaneEventList>()};
  });
  const auto events =
      std::make_shared<PlaneEventList>(PlaneEventList{PlaneEvent(START, Plane(1.0, X), 3)});
  record.update(1.5, Plane(1.0, X), true, events);
  // Two owners after update: the test and the record's stored payload.
  EXPECT_EQ(events.use_count(), 2);

  auto [plane, cost, children] = record.finish();
  EXPECT_EQ(seenRecord, &record);
  // Back to one owner: finish moved the stored payload out and released it, and the callback only
  // copied the list it pointed to.
  EXPECT_EQ(events.use_count(), 1);
  EXPECT_EQ(cost, 1.5);
  // A PlaneEventList payload yields alternative 1, the pair of event lists.
  ASSERT_EQ(children.index(), 1u);
  const auto& lists = std::get<1>(children);
  ASSERT_EQ(lists[0]->size(), 1u);
  EXPECT_EQ((*lists[0])[0].objectId(), 3u);
  EXPECT_TRUE(lists[1]->empty());
}

TEST(OptimalPlaneTest, EmptyCallbackThrowsAtFinish) {
  const SplitParam param;
  // A default-constructed callback is accepted at construction and by update; it only fails when
  // finish invokes it.
  NumberRecord record(param, NumberRecord::SplitCallback());
  record.update(1.0, Plane(0.5, X), true, 0);
  EXPECT_THROW(record.finish(), std::bad_function_call);
}

// Many threads offer candidates of one cost at distinct coordinates: the smallest coordinate
// must win on every run, whatever order the threads reach the lock in.
TEST(OptimalPlaneTest, ConcurrentEqualCostsAlwaysKeepTheSmallestCoordinate) {
  // Each run offers 4000 candidates of cost 3 at the shuffled coordinates 0 to 3999. Each run also
  // offers 4000 of cost 4 at coordinates 4000 lower.
  constexpr std::size_t kCandidates = 4000;
  constexpr int kRuns = 40;
  std::mt19937 random(12345);
  std::vector<double> coordinates(kCandidates);
  std::iota(coordinates.begin(), coordinates.end(), 0.0);
  const SplitParam param;
  for (int run = 0; run < kRuns; ++run) {
    std::shuffle(coordinates.begin(), coordinates.end(), random);
    NumberRecord record(param, echoPayload);
    parallelForEach(thrust::counting_iterator<std::size_t>(0),
                    thrust::counting_iterator<std::size_t>(kCandidates), [&](std::size_t i) {
                      // Cheaper candidates would win; dearer ones at smaller coordinates
                      // must still lose.
                      record.update(3.0, Plane(coordinates[i], X), i % 2 == 0, i);
                      // These sit at negative coordinates, below every cost-3 candidate, so only
                      // the cost comparison keeps them out.
                      record.update(4.0, Plane(coordinates[i] - kCandidates, X), true, i);
                    });
    // The winning payload is the index whose shuffled coordinate is 0, which differs from run to
    // run.
    const std::size_t winner = static_cast<std::size_t>(
        std::find(coordinates.begin(), coordinates.end(), 0.0) - coordinates.begin());
    auto [plane, cost, children] = record.finish();
    ASSERT_EQ(cost, 3.0) << "run " << run;
    ASSERT_EQ(plane.axisCoordinate, 0.0) << "run " << run;
    ASSERT_EQ(*std::get<0>(children)[0], ObjectIdList{winner}) << "run " << run;
  }
}

}  // namespace
}  // namespace kdtree
