/*
 * Tests the log-n plane search and its parts: root event generation, the split that runSearch
 * picks with PlaneSelectionAlgorithm::LOG, side classification, PlaneSideMap storage, clipped
 * events for straddling objects, and child event lists checked recursively down a tree. Events are
 * flattened into EventRow tuples so lists can be compared as sequences, or as multisets where
 * thread timing may reorder equal events. The last test limits TBB to one thread and then to all
 * threads, and requires identical results.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "brute_force.h"
#include "core/log_n_plane.h"
#include "search_input.h"

namespace kdtree {
namespace test {
namespace {

using EventRow = std::tuple<double, Direction, PlaneEventType, std::uint32_t>;

// The subclass exists only to expose generatePlaneEventsFromGeometry through a using-declaration.
// Its findPlane is a stub that is never called here.
struct RootEvents : PlaneEventAlgorithm {
  using PlaneEventAlgorithm::generatePlaneEventsFromGeometry;
  std::tuple<Plane, double, ChildSubsets> findPlane(const SplitParam&) override { return {}; }
};

PlaneEventList rootEvents(const SplitParam& param) {
  // Events are generated on all three axes.
  return RootEvents::generatePlaneEventsFromGeometry(param, {X, Y, Z});
}

// The tuple order is coordinate, axis, type, object id, and tuples compare in that order.
EventRow row(const PlaneEvent& e) {
  return {e.plane().axisCoordinate, e.plane().orientation, e.type(), e.objectId()};
}

// Keeps the list's order, unlike rowSetOf.
std::vector<EventRow> rowsOf(const PlaneEventList& events, const std::set<std::uint32_t>& ids) {
  std::vector<EventRow> rows;
  for (const PlaneEvent& e : events) {
    if (ids.count(e.objectId()) != 0) {
      rows.push_back(row(e));
    }
  }
  return rows;
}

// The same, ignoring the order among equivalent events of different objects, which follows
// the thread timing of the root's event generation.
std::multiset<EventRow> rowSetOf(const PlaneEventList& events, const std::set<std::uint32_t>& ids) {
  const std::vector<EventRow> rows = rowsOf(events, ids);
  return {rows.begin(), rows.end()};
}

// Two events are equivalent when neither sorts before the other, even if they belong to different
// objects.
bool equivalent(const PlaneEvent& a, const PlaneEvent& b) {
  return !(a < b) && !(b < a);
}

// The one object in the seven-triangle input that lies on both sides of the chosen plane;
// expectedSides marks it BOTH.
constexpr std::uint32_t kStraddler = 6;

TEST(LogNPlaneTest, SevenTriangleExampleSplitsAtFourWithClippedStraddler) {
  const auto input = sevenTriangles();
  const PlaneEventList root = rootEvents(input->param);
  // 42 is 7 objects times 6 events each: a START and an END on each of the three axes.
  ASSERT_EQ(root.size(), 42u);

  const auto [plane, cost, children] = runSearch(PlaneSelectionAlgorithm::LOG, input->param);
  EXPECT_EQ(plane.axisCoordinate, 4.0);
  EXPECT_EQ(plane.orientation, X);
  EXPECT_DOUBLE_EQ(cost, 89.0 / 17.0);
  // Alternative 1 of ChildSubsets holds the child event lists that childEvents reads. Alternative
  // 0 is the pair of null pointers seen when a node is not split.
  ASSERT_EQ(children.index(), 1u);

  // true files objects lying flat in the plane on the lesser side.
  const PlaneSideMap sides = classifyObjectSides(root, plane, true);
  const PlaneSide expectedSides[] = {LESSER, LESSER, LESSER, GREATER, GREATER, GREATER, BOTH};
  ASSERT_EQ(sides.size(), 7u);
  for (std::uint32_t id = 0; id < 7; ++id) {
    EXPECT_EQ(sides.at(id), expectedSides[id]) << id;
  }

  // For each side, this lists the ids that keep their root events unchanged and the exact, sorted
  // clipped events of the straddler. Its X extent ends at 4 on the lesser side and starts at 4 on
  // the greater side.
  const struct {
    std::set<std::uint32_t> oneSided;
    std::vector<EventRow> straddler;
  } expected[] = {
      {{0, 1, 2},
       {{0.0, X, START, kStraddler},
        {0.0, Y, START, kStraddler},
        {0.0, Z, START, kStraddler},
        {0.5, Y, END, kStraddler},
        {0.5, Z, END, kStraddler},
        {4.0, X, END, kStraddler}}},
      {{3, 4, 5},
       {{0.0, Y, START, kStraddler},
        {0.0, Z, START, kStraddler},
        {1.0, Y, END, kStraddler},
        {1.0, Z, END, kStraddler},
        {4.0, X, START, kStraddler},
        {8.0, X, END, kStraddler}}},
  };
  for (std::size_t side : {0, 1}) {
    const PlaneEventList& events = childEvents(children, side);
    // 24 is 3 one-sided objects times 6 events, plus the straddler's 6 clipped ones.
    ASSERT_EQ(events.size(), 24u) << side;
    EXPECT_TRUE(std::is_sorted(events.begin(), events.end())) << side;
    // The one-sided objects keep their events.
    EXPECT_EQ(rowSetOf(events, expected[side].oneSided), rowSetOf(root, expected[side].oneSided));
    EXPECT_EQ(rowsOf(events, {kStraddler}), expected[side].straddler) << side;
    // Of equal events the clipped one comes first.
    for (std::size_t i = 0; i < events.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (events[i].objectId() == kStraddler && equivalent(events[i], events[j])) {
          ADD_FAILURE() << "side " << side << ": event " << i << " after an equal event " << j;
        }
      }
    }
  }
}

TEST(LogNPlaneTest, TwoTrianglesTieGoesToTheLaterAxisAtOneCoordinate) {
  const auto input = twoTrianglesTie();
  const PlaneEventList root = rootEvents(input->param);
  const auto [plane, cost, children] = runSearch(PlaneSelectionAlgorithm::LOG, input->param);
  EXPECT_EQ(plane.axisCoordinate, 1.0);
  EXPECT_EQ(plane.orientation, Y);
  EXPECT_DOUBLE_EQ(cost, 7.0 / 3.0);
  // Each child holds exactly one triangle's root events, with nothing from the other.
  EXPECT_EQ(rowSetOf(childEvents(children, 0), {0, 1}), rowSetOf(root, {0}));
  EXPECT_EQ(rowSetOf(childEvents(children, 1), {0, 1}), rowSetOf(root, {1}));
}

TEST(LogNPlaneTest, NodesWithoutAPlaneWorthPricingAreNotSplit) {
  const auto single = SearchInput::fromTriangles({{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}});
  const auto empty = SearchInput::fromTriangles({});
  SplitParam emptyEvents = single->param;
  emptyEvents.objectSubset = PlaneEventList{};
  // Three inputs: one triangle, no triangles at all, and one triangle given an empty event list.
  // Each must give an infinite cost and no children.
  for (const SplitParam* param : {&single->param, &empty->param, &emptyEvents}) {
    const auto [plane, cost, children] = runSearch(PlaneSelectionAlgorithm::LOG, *param);
    EXPECT_EQ(cost, std::numeric_limits<double>::infinity());
    ASSERT_EQ(children.index(), 0u);
    EXPECT_EQ(std::get<0>(children)[0], nullptr);
    EXPECT_EQ(std::get<0>(children)[1], nullptr);
  }
}

TEST(LogNPlaneTest, ClassifiesEachObjectByItsLastEventOnThePlanesAxis) {
  const Plane plane(1.0, X);
  const struct {
    const char* name;
    // At most one entry for object 0 per axis matters: the last event on the plane's axis decides
    // its side.
    PlaneEventList events;  // sorted
    bool planarLeft;
    PlaneSide side;
  } cases[] = {
      {"ends at the plane",
       {PlaneEvent(START, Plane(0.0, X), 0), PlaneEvent(END, Plane(1.0, X), 0)},
       false,
       LESSER},
      {"starts at the plane",
       {PlaneEvent(START, Plane(1.0, X), 0), PlaneEvent(END, Plane(2.0, X), 0)},
       true,
       GREATER},
      {"crosses the plane",
       {PlaneEvent(START, Plane(0.5, X), 0), PlaneEvent(END, Plane(1.5, X), 0)},
       true,
       BOTH},
      {"flat in the plane, planarLeft", {PlaneEvent(PLANAR, Plane(1.0, X), 0)}, true, LESSER},
      {"flat in the plane, planar right", {PlaneEvent(PLANAR, Plane(1.0, X), 0)}, false, GREATER},
      {"flat below", {PlaneEvent(PLANAR, Plane(0.5, X), 0)}, false, LESSER},
      {"flat above", {PlaneEvent(PLANAR, Plane(1.5, X), 0)}, true, GREATER},
      // A clipped part flat on the axis: its END sorts before its START.
      {"clipped flat at the plane",
       {PlaneEvent(END, Plane(1.0, X), 0), PlaneEvent(START, Plane(1.0, X), 0)},
       true,
       GREATER},
      {"other axes never decide",
       {PlaneEvent(START, Plane(0.0, Y), 0), PlaneEvent(START, Plane(0.5, X), 0),
        PlaneEvent(END, Plane(0.5, Y), 0), PlaneEvent(END, Plane(1.5, X), 0),
        PlaneEvent(PLANAR, Plane(3.0, Z), 0)},
       true,
       BOTH},
  };
  for (const auto& c : cases) {
    const PlaneSideMap sides = classifyObjectSides(c.events, plane, c.planarLeft);
    ASSERT_EQ(sides.size(), 1u) << c.name;
    EXPECT_EQ(sides.at(0), c.side) << c.name;
  }
}

TEST(LogNPlaneTest, SideMapHoldsEveryObjectWhateverItsSizingGuess) {
  // Ids close together are held by id, scattered ones in the hash table; both grow when the
  // guess was short (ids held by id move to the table when they turn out scattered), keep the
  // first side entered and refuse objects they never saw.
  const struct {
    const char* name;
    // Fields: expectedObjects, idLimit and firstId size the map; ids are k * idStep for k from 0
    // to 4999.
    std::size_t expectedObjects, idLimit, firstId;
    std::uint32_t idStep;
  } cases[] = {{"by id", 5000, 5000, 0, 1},
               {"by id, limit too low", 5000, 10, 0, 1},
               {"by id, first id too high", 5000, 5000, 100, 1},
               {"by id, span guessed above every id", 5000, 20000, 10000, 1},
               {"by id, then too sparse for it", 5000, 5000, 0, 7919},
               {"hash table", 5000, 5000 * 7919u, 0, 7919},
               {"hash table, too small", 1, 5000 * 7919u, 0, 7919}};
  for (const auto& c : cases) {
    PlaneSideMap sides(c.expectedObjects, c.idLimit, c.firstId);
    for (std::uint32_t k = 0; k < 5000; ++k) {
      // insert returns true for an id not yet held, on even k as LESSER and on odd k as GREATER.
      EXPECT_TRUE(sides.insert(k * c.idStep, k % 2 == 0 ? LESSER : GREATER)) << c.name;
    }
    // A second insert of an id that is already held returns false and keeps the first side;
    // at(idStep) below stays GREATER.
    EXPECT_FALSE(sides.insert(c.idStep, BOTH)) << c.name;
    // assign, unlike insert, overwrites: id 2 * idStep changes from LESSER to BOTH.
    sides.assign(2 * c.idStep, BOTH);
    ASSERT_EQ(sides.size(), 5000u) << c.name;
    EXPECT_EQ(sides.at(0), LESSER) << c.name;
    EXPECT_EQ(sides.at(c.idStep), GREATER) << c.name;
    EXPECT_EQ(sides.at(2 * c.idStep), BOTH) << c.name;
    EXPECT_EQ(sides.at(4999 * c.idStep), GREATER) << c.name;
    // An id never inserted must throw. With step 1, 5000 is one past the last id; with the stride,
    // 1 is never a multiple of it.
    EXPECT_THROW(sides.at(c.idStep == 1 ? 5000 : 1), std::out_of_range) << c.name;
  }
}

TEST(LogNPlaneTest, ClippedShapeEventsFillSixSlotsWithoutPlanarEvents) {
  // Flat on Z: the clipped part gets a START and an END at z = 0.5.
  const std::vector<Point> corners{{0.0, 0.0, 0.5}, {2.0, 0.0, 0.5}, {0.0, 1.0, 0.5}};
  const Box lesserHalf{{0, 0, 0}, {1, 1, 1}};
  // The slots are prefilled with placeholder PLANAR events, so a slot the call leaves unfilled
  // would show up in the rows.
  std::vector<PlaneEvent> slots(kClippedEventsPerObject, PlaneEvent(PLANAR, Plane(), 0));
  generateClippedShapeEvents(corners, lesserHalf, 7, slots.data());
  // The triangle spans x from 0 to 2, and the box cuts its X extent at 1. Its flat Z side becomes
  // a START and an END at 0.5. The slots hold three STARTs, then three ENDs, in X, Y, Z order.
  const std::vector<EventRow> expected{{0.0, X, START, 7}, {0.0, Y, START, 7}, {0.5, Z, START, 7},
                                       {1.0, X, END, 7},   {1.0, Y, END, 7},   {0.5, Z, END, 7}};
  std::vector<EventRow> rows;
  for (const PlaneEvent& e : slots) {
    rows.push_back(row(e));
  }
  EXPECT_EQ(rows, expected);
}

TEST(LogNPlaneTest, ClippedSlotsAreNumberedBeyondThirtyTwoBits) {
  // The first straddler whose slot a signed 32-bit product could no longer hold.
  constexpr std::size_t position = 357'913'942;
  // 357,913,942 times 6 is 2,147,483,652, which is 5 above INT32_MAX, so the slot arithmetic must
  // be done in std::size_t.
  static_assert(clippedEventSlot(position) == std::size_t{2'147'483'652});
  EXPECT_GT(clippedEventSlot(position),
            static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()));
}

// Every child list is sorted and, per object and axis, holds one PLANAR event or a START and
// an END; an object keeps all its parent's events or gets six clipped ones, never both.
void expectWellFormedChildren(const PlaneEventList& parent, const ChildSubsets& children,
                              int depth) {
  for (std::size_t side : {0, 1}) {
    const PlaneEventList& events = childEvents(children, side);
    EXPECT_TRUE(std::is_sorted(events.begin(), events.end())) << depth;
    std::map<std::uint32_t, std::vector<EventRow>> byObject;
    for (const PlaneEvent& e : events) {
      byObject[e.objectId()].push_back(row(e));
    }
    for (const auto& [id, rows] : byObject) {
      std::map<Direction, std::multiset<PlaneEventType>> types;
      for (const auto& r : rows) {
        types[std::get<1>(r)].insert(std::get<2>(r));
      }
      // Every object in a child must have events on all three axes.
      ASSERT_EQ(types.size(), 3u) << "object " << id;
      for (const auto& [axis, kinds] : types) {
        const bool planar = kinds == std::multiset<PlaneEventType>{PLANAR};
        const bool extent = kinds == std::multiset<PlaneEventType>{START, END};
        EXPECT_TRUE(planar || extent) << "object " << id << ", axis " << axis;
      }
      const std::vector<EventRow> inherited = rowsOf(parent, {id});
      // Clipped objects get exactly six events, with no PLANAR among them.
      const bool clipped = rows.size() == kClippedEventsPerObject &&
                           std::none_of(rows.begin(), rows.end(),
                                        [](const EventRow& r) { return std::get<2>(r) == PLANAR; });
      // An object may not mix inherited and clipped events: its rows must equal the parent's rows
      // for it in order, or be a clean clipped six.
      EXPECT_TRUE(rows == inherited || clipped) << "object " << id << ", depth " << depth;
    }
  }
}

// param is taken by value, so each branch narrows its own copy of the box. The recursion stops at
// depth 0, or when an infinite cost means no split was found.
void descend(SplitParam param, const PlaneEventList& events, int depth) {
  if (depth == 0) {
    return;
  }
  param.objectSubset = events;
  const auto [plane, cost, children] = runSearch(PlaneSelectionAlgorithm::LOG, param);
  if (!std::isfinite(cost)) {
    return;
  }
  expectWellFormedChildren(events, children, depth);
  // The children are searched inside their own halves of the box, matching how the clipped events
  // were cut.
  const auto [lesserBox, greaterBox] = param.box.splitBox(plane);
  param.box = lesserBox;
  descend(param, childEvents(children, 0), depth - 1);
  param.box = greaterBox;
  descend(param, childEvents(children, 1), depth - 1);
}

TEST(LogNPlaneTest, ChildListsStayWellFormedDownTheTree) {
  for (const TestMesh& mesh : {makeRandomSoup(300, 5), makeTriangleCube(2), makeStep(2)}) {
    SCOPED_TRACE(mesh.name);
    const SearchInput input(mesh.vertices, mesh.faces);
    // Checks a random soup, a cube and a step, to six levels each.
    descend(input.param, rootEvents(input.param), 6);
  }
}

TEST(LogNPlaneTest, EventsAndSplitAreTheSameWithOneThreadAndWithAll) {
  // Hundreds of straddlers, each clipped on some worker thread; root events large enough to be
  // sorted in parallel, with many equal ones of different objects (a torus shares its vertices).
  const TestMesh soup = makeRandomSoup(3000, 9);
  const SearchInput input(soup.vertices, soup.faces);
  const TestMesh torus = makeTorus(1.0, 0.35, 128, 64);
  const SearchInput torusInput(torus.vertices, torus.faces);
  const Plane middle(0.0, Z);
  std::vector<std::vector<EventRow>> runs;
  // The first round limits TBB to one thread. The second allows at least two, or every hardware
  // thread, so a parallel run happens even on a one-core machine.
  for (std::size_t threads : {1u, std::max(2u, std::thread::hardware_concurrency())}) {
    // This caps TBB parallelism for as long as `limit` stays alive, which is all three runs of
    // this round.
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    for (int run = 0; run < 3; ++run) {
      const PlaneEventList events = rootEvents(input.param);
      // Splitting at z = 0 with planarLeft true clips every soup triangle that straddles that
      // plane.
      const ChildEventLists children = splitPlaneEventsAtPlane(input.param, events, middle, true);
      std::vector<EventRow> rows;
      // The torus's events go first in each run's rows, so its many equal events must also sort
      // the same way every time.
      for (const PlaneEvent& e : rootEvents(torusInput.param)) {
        rows.push_back(row(e));
      }
      for (const auto& side : children) {
        for (const PlaneEvent& e : *side) {
          rows.push_back(row(e));
        }
      }
      runs.push_back(rows);
    }
  }
  const PlaneSideMap sides = classifyObjectSides(rootEvents(input.param), middle, true);
  std::size_t straddlers = 0;
  for (std::uint32_t id = 0; id < soup.faces.size(); ++id) {
    straddlers += sides.at(id) == BOTH ? 1 : 0;
  }
  // Over 100 straddlers are required, so the parallel clipping path is really exercised.
  EXPECT_GT(straddlers, 100u);
  for (std::size_t r = 1; r < runs.size(); ++r) {
    // Every run, at either thread count, must match the first run row for row.
    EXPECT_EQ(runs[r], runs.front()) << "run " << r;
  }
}

}  // namespace
}  // namespace test
}  // namespace kdtree
