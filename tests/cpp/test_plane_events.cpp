/*
 * Tests the plane-event stage of split selection. sortPlaneEvents is checked against a comparison
 * sort, and event generation against clipped object extents. It also covers PlaneCounter's records
 * per direction and the sweep that groups events into candidate planes with lesser, greater and
 * planar counts and fills a PlaneEventRecord. It ends with the iterator that pairs ids with
 * vertices. Mesh builds objects over vertices of their own, EventGenerator exposes the generator
 * to the tests, and rows flattens events into tuples so whole lists compare and print.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "core/plane_events.h"

namespace kdtree {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every face over vertices of its own, ids in list order.
struct Mesh {
  // Each face appends its own copies of its points, so no vertex is shared between objects.
  explicit Mesh(const std::vector<std::vector<Point>>& faces)
      : vertices(std::make_shared<VertexList>()) {
    for (const std::vector<Point>& face : faces) {
      std::vector<std::size_t> indices;
      for (const Point& p : face) {
        indices.push_back(vertices->size());
        vertices->push_back(p);
      }
      // The size before the insertion is the new object's id, so ids equal list positions.
      objects.emplace_back(indices, objects.size(), vertices);
    }
  }

  // The subset is every id in order, within the given box; other fields keep their defaults.
  SplitParam param(const Box& box) const {
    SplitParam param;
    param.geometryObjects = &objects;
    ObjectIdList ids(objects.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ids[i] = i;
    }
    param.objectSubset = ids;
    param.box = box;
    return param;
  }

  std::shared_ptr<VertexList> vertices;
  std::vector<GeometryObject> objects;
};

// The using-declaration in a struct makes the inherited member public, so the tests can call it
// through EventGenerator.
struct EventGenerator : PlaneEventAlgorithm {
  using PlaneEventAlgorithm::generatePlaneEventsFromGeometry;
};

using EventRow = std::tuple<double, Direction, PlaneEventType, std::uint32_t>;

std::vector<EventRow> rows(const PlaneEventList& events) {
  std::vector<EventRow> result;
  for (const PlaneEvent& e : events) {
    result.emplace_back(e.plane().axisCoordinate, e.plane().orientation, e.type(), e.objectId());
  }
  return result;
}

const Box kUnitBox{{0, 0, 0}, {1, 1, 1}};
const std::vector<Direction> kAllAxes{X, Y, Z};

// ---- Sorting ----

// Long lists go through buckets of coordinates: whatever their coordinates' spread (none at
// all, all but a few bunched in one bucket, a few distinct values, infinities, a range too
// wide to divide), the result is the one list that a comparison sort by the event order and
// the ids gives.
TEST(SortPlaneEventsTest, LongListsSortAsOneComparisonSort) {
  // Enough events that sortPlaneEvents takes its bucketed path rather than a plain sort.
  constexpr std::size_t kEvents = 200000;
  std::mt19937_64 random(3);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const struct {
    const char* name;
    std::function<double(std::size_t)> coordinate;
  } cases[] = {
      {"uniform", [&](std::size_t) { return unit(random); }},
      {"one coordinate", [&](std::size_t) { return 0.25; }},
      {"bunched", [&](std::size_t i) { return i % 10 == 0 ? unit(random) : 1e-9 * unit(random); }},
      {"few values", [&](std::size_t) { return std::floor(8.0 * unit(random)) / 8.0; }},
      {"infinities",
       [&](std::size_t i) { return i % 7 == 0 ? (i % 2 == 0 ? kInf : -kInf) : unit(random); }},
      {"too wide to divide",
       [&](std::size_t i) { return (i % 2 == 0 ? 1e308 : -1e308) * unit(random); }},
  };
  for (const auto& c : cases) {
    PlaneEventList events;
    for (std::size_t i = 0; i < kEvents; ++i) {
      // The type cycles every event, the axis every three and the id every nine, so each id has
      // one event of each type on each axis.
      events.emplace_back(static_cast<PlaneEventType>(i % 3),
                          Plane(c.coordinate(i), static_cast<Direction>(i / 3 % 3)), i / 9);
    }
    // The shuffle keeps the input order from already matching the sorted one.
    std::shuffle(events.begin(), events.end(), random);
    PlaneEventList expected = events;
    // std::sort is not stable, so ids have to break ties among equal events for the expected list
    // to be unique.
    std::sort(expected.begin(), expected.end(), PlaneEvent::beforeWithIds);
    sortPlaneEvents(events);
    EXPECT_EQ(rows(events), rows(expected)) << c.name;
  }
}

// ---- Event generation ----

TEST(GeneratePlaneEventsTest, OneObjectCases) {
  struct Case {
    const char* name;
    std::vector<Point> object;
    std::vector<Direction> directions;
    std::vector<EventRow> expected;
  };
  // Events are ordered by coordinate and then by axis, as the first two cases show. An object
  // clipped away entirely yields the all-zero box, so it gets a PLANAR event at 0 on every axis.
  const Case cases[] = {
      {"triangle in the plane z = 0",
       {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
       kAllAxes,
       {{0, X, START, 0}, {0, Y, START, 0}, {0, Z, PLANAR, 0}, {1, X, END, 0}, {1, Y, END, 0}}},
      {"flat on X",
       {{0.5, 0, 0}, {0.5, 1, 0}, {0.5, 0, 1}},
       kAllAxes,
       {{0, Y, START, 0}, {0, Z, START, 0}, {0.5, X, PLANAR, 0}, {1, Y, END, 0}, {1, Z, END, 0}}},
      {"point",
       {{0.25, 0.5, 0.75}},
       kAllAxes,
       {{0.25, X, PLANAR, 0}, {0.5, Y, PLANAR, 0}, {0.75, Z, PLANAR, 0}}},
      {"clipped to the box",
       {{0.5, 0.5, 0.5}, {1.5, 0.5, 0.5}, {0.5, 1.5, 0.5}},
       kAllAxes,
       {{0.5, X, START, 0},
        {0.5, Y, START, 0},
        {0.5, Z, PLANAR, 0},
        {1, X, END, 0},
        {1, Y, END, 0}}},
      {"outside: the all-zero box",
       {{2, 2, 2}, {3, 2, 2}, {2, 3, 2}},
       kAllAxes,
       {{0, X, PLANAR, 0}, {0, Y, PLANAR, 0}, {0, Z, PLANAR, 0}}},
      {"only Y", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {Y}, {{0, Y, START, 0}, {1, Y, END, 0}}},
  };
  for (const Case& c : cases) {
    const Mesh mesh({c.object});
    const PlaneEventList events =
        EventGenerator::generatePlaneEventsFromGeometry(mesh.param(kUnitBox), c.directions);
    EXPECT_EQ(rows(events), c.expected) << c.name;
    // The generated list holds no spare capacity.
    EXPECT_EQ(events.capacity(), events.size()) << c.name;
  }
}

TEST(GeneratePlaneEventsTest, ManyObjectsAreSortedAndComplete) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> coordinate(-0.5, 1.5);
  std::vector<std::vector<Point>> faces;
  for (int i = 0; i < 500; ++i) {
    std::vector<Point> face;
    for (int k = 0; k < 3; ++k) {
      face.push_back({coordinate(random), coordinate(random), coordinate(random)});
    }
    faces.push_back(face);
  }
  const Mesh mesh(faces);
  const PlaneEventList events =
      EventGenerator::generatePlaneEventsFromGeometry(mesh.param(kUnitBox), kAllAxes);
  // Uses PlaneEvent's own operator<, not the id-breaking comparison.
  EXPECT_TRUE(std::is_sorted(events.begin(), events.end()));
  // Per object and axis either one PLANAR event or one START and one END.
  std::map<std::pair<std::uint32_t, Direction>, std::map<PlaneEventType, int>> seen;
  for (const PlaneEvent& e : events) {
    ++seen[{e.objectId(), e.plane().orientation}][e.type()];
  }
  // Every object has events on every axis, including those outside the box, which get the all-zero
  // extent.
  ASSERT_EQ(seen.size(), faces.size() * 3);
  for (const auto& [key, types] : seen) {
    const bool planar = types.size() == 1 && types.count(PLANAR) && types.at(PLANAR) == 1;
    const bool span = types.size() == 2 && types.count(START) && types.at(START) == 1 &&
                      types.count(END) && types.at(END) == 1;
    EXPECT_TRUE(planar || span) << "object " << key.first << " on " << key.second;
  }
}

// Objects inside the box, on its faces (with both zeros), cut by it and outside it, of one,
// three and four corners: the events are those of the clipped objects' bounding boxes, in the
// event order and, among equal events, by id.
TEST(GeneratePlaneEventsTest, ExtentsAreThoseOfTheClippedObjects) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> coordinate(-0.5, 1.5);
  std::uniform_int_distribution<int> pick(0, 9);
  // Snapping to 0, -0.0, 1 and 0.5 puts many vertices exactly on faces and on shared coordinates.
  const double snapped[] = {0.0, -0.0, 1.0, 0.5};
  std::vector<std::vector<Point>> faces;
  for (int i = 0; i < 2000; ++i) {
    // Every fifth object is a point, the next a quadrilateral, and the rest are triangles.
    std::vector<Point> face(i % 5 == 0 ? 1 : (i % 5 == 1 ? 4 : 3));
    const bool inside = i % 3 != 0 || face.size() == 1;  // a point outside is refused
    for (Point& p : face) {
      for (double& c : p) {
        const int choice = pick(random);
        c = choice < 4 ? snapped[choice] : coordinate(random);
        if (inside) {
          // Objects marked inside are clamped into the unit box; the rest may straddle it or lie
          // fully outside.
          c = std::clamp(c, 0.0, 1.0);
        }
      }
    }
    faces.push_back(face);
  }
  const Mesh mesh(faces);
  std::vector<std::pair<PlaneEvent, std::uint32_t>> expected;
  for (const GeometryObject& object : mesh.objects) {
    const Box extent = computeBoundingBox(kUnitBox.clipToVoxel(object.getVertices()));
    const auto id = static_cast<std::uint32_t>(object.objectId);
    for (Direction d : kAllAxes) {
      // A zero-width extent on an axis yields one PLANAR event at its coordinate; otherwise it
      // yields START at the min and END at the max.
      if (extent.minPoint[d] == extent.maxPoint[d]) {
        expected.push_back({PlaneEvent(PLANAR, Plane(extent.minPoint, d), id), id});
      } else {
        expected.push_back({PlaneEvent(START, Plane(extent.minPoint, d), id), id});
        expected.push_back({PlaneEvent(END, Plane(extent.maxPoint, d), id), id});
      }
    }
  }
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    // The event order first, then the id, so that equal events have one expected order.
    return a.first < b.first || (!(b.first < a.first) && a.second < b.second);
  });
  PlaneEventList expectedEvents;
  for (const auto& [event, id] : expected) {
    expectedEvents.push_back(event);
  }
  EXPECT_EQ(rows(EventGenerator::generatePlaneEventsFromGeometry(mesh.param(kUnitBox), kAllAxes)),
            rows(expectedEvents));
}

TEST(GeneratePlaneEventsTest, EventSubsetsAndEmptySubsets) {
  SplitParam param;
  const PlaneEventList given{PlaneEvent(START, Plane(0.5, Z), 4),
                             PlaneEvent(END, Plane(0.2, X), 1)};
  param.objectSubset = given;
  for (const std::vector<Direction>& directions : {kAllAxes, std::vector<Direction>{Y}}) {
    // When the subset already holds events they come back unchanged; restricting to Y does not
    // drop the X and Z events.
    EXPECT_EQ(rows(EventGenerator::generatePlaneEventsFromGeometry(param, directions)),
              rows(given));
  }
  param.objectSubset = ObjectIdList{};
  EXPECT_TRUE(EventGenerator::generatePlaneEventsFromGeometry(param, kAllAxes).empty());
}

TEST(GeneratePlaneEventsTest, ClippingErrorInTheLoopReachesTheCaller) {
  std::vector<std::vector<Point>> faces(100, {{0.5, 0.5, 0.5}});
  // One point outside the box among 99 inside, so the failure happens partway through the loop.
  faces[57] = {{1.5, 0.5, 0.5}};
  const Mesh mesh(faces);
  try {
    EventGenerator::generatePlaneEventsFromGeometry(mesh.param(kUnitBox), kAllAxes);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Algorithmic Error! Single Point outside the voxel passed to Box::clipToVoxel");
  }
}

// ---- Counter ----

TEST(PlaneCounterTest, SelectsRecordsByDirectionModuloTheirNumber) {
  // The initial counts are {lesser, greater, planar}. With one record, updates on X, Y and Z all
  // land in it: greater goes 5 - 2 - 1 = 2, lesser goes 0 + 2 + 1 = 3, and planar is set to 4, so
  // every axis reads them back.
  PlaneCounter shared(1, {0, 5, 0});
  shared.decreaseGreaterCount(X, 2, 1);
  shared.increaseLesserCount(Y, 2, 1);
  shared.setPlanarCount(Z, 4);
  for (Direction d : DIRECTIONS) {
    EXPECT_EQ(shared.getGreaterCount(d), 2u);
    EXPECT_EQ(shared.getLesserCount(d), 3u);
    EXPECT_EQ(shared.getPlanarCount(d), 4u);
  }

  // With three records each axis is separate: Y's greater drops from 9 to 5 while X keeps 9, and
  // only Z's planar count becomes 2.
  PlaneCounter perAxis(3, {1, 9, 0});
  perAxis.decreaseGreaterCount(Y, 4, 0);
  perAxis.setPlanarCount(Z, 2);
  EXPECT_EQ(perAxis.getGreaterCount(X), 9u);
  EXPECT_EQ(perAxis.getGreaterCount(Y), 5u);
  EXPECT_EQ(perAxis.getPlanarCount(Y), 0u);
  EXPECT_EQ(perAxis.getPlanarCount(Z), 2u);
  EXPECT_EQ(perAxis.getLesserCount(Z), 1u);
}

TEST(PlaneCounterTest, RefusesZeroRecords) {
  try {
    PlaneCounter counter(0, {});
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Dimension count must be greater than zero");
  }
}

// ---- Sweep ----

struct Group {
  // One candidate visit of the sweep: its plane, counts and the cost those counts price.
  double coordinate;
  Direction axis;
  std::uint64_t lesser, greater, planar;
  double cost;
};

bool sameCoordinate(double a, double b) {
  // NaN coordinates and costs count as equal here, though NaN == NaN is false.
  return a == b || (std::isnan(a) && std::isnan(b));
}

TEST(SweepPlaneEventsTest, GroupsCountsAndTheRecord) {
  struct Case {
    const char* name;
    Box box;
    std::uint64_t objectCount;
    PlaneEventList events;
    std::vector<Group> groups;
    double cost;
    Plane plane;
    bool planarLeft;
  };
  // Worked example, box area 8. At x = 1 the halves give 2/8 and 6/8, so 0.25*1 + 0.75*2 + 1 =
  // 2.75. At x = 2 they give 0.5 each, and both sides cost 0.5*2 + 0.5*1 + 1 = 2.5, so the tie
  // puts planar objects left. In the NaN case the last group has lesser 1, greater 0 and planar 1:
  // 0.5*2 + 1 = 2, then scaled by 0.8.
  const Case cases[] = {
      {"worked example",
       {{0, 0, 0}, {4, 1, 0}},
       3,
       {PlaneEvent(START, Plane(0.0, X), 0), PlaneEvent(END, Plane(1.0, X), 0),
        PlaneEvent(PLANAR, Plane(2.0, X), 2), PlaneEvent(START, Plane(2.0, X), 1),
        PlaneEvent(END, Plane(4.0, X), 1)},
       {{0, X, 0, 3, 0, kInf}, {1, X, 1, 2, 0, 2.75}, {2, X, 1, 1, 1, 2.5}, {4, X, 3, 0, 0, kInf}},
       2.5,
       Plane(2.0, X),
       true},
      {"an object starting and ending at one coordinate is on neither side there",
       {{0, 0, 0}, {2, 1, 0}},
       2,
       {PlaneEvent(START, Plane(0.0, X), 1), PlaneEvent(END, Plane(1.0, X), 0),
        PlaneEvent(START, Plane(1.0, X), 0), PlaneEvent(END, Plane(2.0, X), 1)},
       {{0, X, 0, 2, 0, kInf}, {1, X, 1, 1, 0, 2.0}, {2, X, 2, 0, 0, kInf}},
       2.0,
       Plane(1.0, X),
       true},
      // A NaN coordinate equals nothing, not even itself: each such event is a group of its own,
      // and the sweep still comes to its end.
      {"NaN groups are consumed one event at a time",
       {{0, 0, 0}, {2, 1, 0}},
       2,
       {PlaneEvent(START, Plane(kNaN, X), 0), PlaneEvent(END, Plane(kNaN, X), 0),
        PlaneEvent(PLANAR, Plane(1.0, X), 1)},
       {{kNaN, X, 0, 2, 0, kNaN}, {kNaN, X, 1, 1, 0, kNaN}, {1, X, 1, 0, 1, 0.8 * 2.0}},
       0.8 * 2.0,
       Plane(1.0, X),
       true},
      {"empty list", {{0, 0, 0}, {1, 1, 1}}, 0, {}, {}, kInf, Plane(0.0, Y), false},
  };
  for (const Case& c : cases) {
    SplitParam param;
    param.box = c.box;
    param.defaultOrientation = Y;

    std::vector<Group> groups;
    // A counter of its own, since the visit advances the counts and the sweep below needs them
    // from the start again.
    PlaneCounter visitCounter(1, {0, c.objectCount, 0});
    forEachCandidatePlane(c.events, visitCounter, [&](const Plane& plane, const auto& counts) {
      groups.push_back({plane.axisCoordinate, plane.orientation, counts.lesserCount,
                        counts.greaterCount, counts.planarCount,
                        calculatePlaneCost(c.box, plane, counts.lesserCount, counts.greaterCount,
                                           counts.planarCount)
                            .first});
    });
    ASSERT_EQ(groups.size(), c.groups.size()) << c.name;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      EXPECT_TRUE(sameCoordinate(groups[g].coordinate, c.groups[g].coordinate)) << c.name << g;
      EXPECT_EQ(groups[g].axis, c.groups[g].axis) << c.name << g;
      EXPECT_EQ(groups[g].lesser, c.groups[g].lesser) << c.name << g;
      EXPECT_EQ(groups[g].greater, c.groups[g].greater) << c.name << g;
      EXPECT_EQ(groups[g].planar, c.groups[g].planar) << c.name << g;
      EXPECT_TRUE(sameCoordinate(groups[g].cost, c.groups[g].cost))
          << c.name << g << ": " << groups[g].cost;
    }

    // The callback's lists are never checked; only the record's cost, plane and flag are compared.
    PlaneEventRecord record(
        param, [](const PlaneEventRecord&, const std::shared_ptr<PlaneEventList>&, bool) {
          return std::array<std::unique_ptr<ObjectIdList>, 2>{std::make_unique<ObjectIdList>(),
                                                              std::make_unique<ObjectIdList>()};
        });
    const auto events = std::make_shared<PlaneEventList>(c.events);
    PlaneCounter counter(1, {0, c.objectCount, 0});
    sweepPlaneEvents(record, events, counter);
    EXPECT_EQ(record.getCost(), c.cost) << c.name;
    EXPECT_EQ(record.getPlane(), c.plane) << c.name;
    EXPECT_EQ(record.getPlanarLeft(), c.planarLeft) << c.name;
    // After the sweep the counter is left in its end state, with every object on the lesser side.
    EXPECT_EQ(counter.getLesserCount(X), c.objectCount) << c.name;
    EXPECT_EQ(counter.getGreaterCount(X), 0u) << c.name;
    EXPECT_EQ(counter.getPlanarCount(X), 0u) << c.name;
  }
}

// For random small nodes the sweep's counts at every candidate equal the counts taken directly
// from the objects' clipped extents, and the record holds the best candidate by the record's rule.
TEST(SweepPlaneEventsTest, CountsMatchClippedExtentsOnRandomNodes) {
  std::mt19937 random(2024);
  const auto grid = [&](double low, double high) {
    std::uniform_int_distribution<int> steps(0, static_cast<int>((high - low) * 4));
    // Quarter steps make coordinates of boxes and vertices coincide exactly, so objects often
    // start, end or lie flat right on a candidate plane.
    return low + 0.25 * steps(random);
  };
  for (int node = 0; node < 200; ++node) {
    // The min corner is at most 0 and the max at least 0.5, so the box always has positive extent
    // on every axis.
    const Box box{{grid(-2, 0), grid(-2, 0), grid(-2, 0)},
                  {grid(0.5, 3), grid(0.5, 3), grid(0.5, 3)}};
    std::vector<std::vector<Point>> faces;
    const int objectCount = 1 + node % 12;
    for (int i = 0; i < objectCount; ++i) {
      // Kind 0 is a point; kind 1 is a triangle flat on one axis; kinds 2 and 3 are general
      // triangles that may cross the box or lie outside it.
      const int kind = static_cast<int>(random() % 4);
      if (kind == 0) {
        // A point inside the box (a point outside would be refused by the clip).
        faces.push_back(
            {{grid(box.minPoint[X], box.maxPoint[X]), grid(box.minPoint[Y], box.maxPoint[Y]),
              grid(box.minPoint[Z], box.maxPoint[Z])}});
        continue;
      }
      std::vector<Point> face;
      for (int k = 0; k < 3; ++k) {
        face.push_back({grid(-3, 4), grid(-3, 4), grid(-3, 4)});
      }
      if (kind == 1) {
        // Flat on one axis.
        const int axis = static_cast<int>(random() % 3);
        face[1][axis] = face[0][axis];
        face[2][axis] = face[0][axis];
      }
      faces.push_back(face);
    }
    const Mesh mesh(faces);
    const SplitParam param = mesh.param(box);

    std::vector<Box> extents;
    for (const GeometryObject& object : mesh.objects) {
      extents.push_back(computeBoundingBox(box.clipToVoxel(object.getVertices())));
    }
    const auto direct = [&](const Plane& plane) {
      PlaneCounter::Counts counts;
      const Direction d = plane.orientation;
      const double c = plane.axisCoordinate;
      for (const Box& extent : extents) {
        // Counted straight from the extents: an object spanning the plane is on both sides, and
        // one lying exactly on it is planar only.
        counts.lesserCount += extent.minPoint[d] < c;
        counts.greaterCount += extent.maxPoint[d] > c;
        counts.planarCount += extent.minPoint[d] == c && extent.maxPoint[d] == c;
      }
      return counts;
    };

    const auto events = std::make_shared<PlaneEventList>(
        EventGenerator::generatePlaneEventsFromGeometry(param, kAllAxes));
    // Before any event, every object is counted on the greater side.
    const PlaneCounter::Counts start{0, faces.size(), 0};

    // Every bound of every extent is a candidate, once, in ascending order.
    std::vector<std::pair<double, Direction>> expectedPlanes;
    for (const Box& extent : extents) {
      for (Direction d : DIRECTIONS) {
        expectedPlanes.emplace_back(extent.minPoint[d], d);
        expectedPlanes.emplace_back(extent.maxPoint[d], d);
      }
    }
    // Pairs sort by coordinate and then by axis, the order in which the sweep visits them.
    std::sort(expectedPlanes.begin(), expectedPlanes.end());
    expectedPlanes.erase(std::unique(expectedPlanes.begin(), expectedPlanes.end()),
                         expectedPlanes.end());

    std::vector<std::pair<double, Direction>> visited;
    // Three records, one per axis, as the generator emits events for all three.
    PlaneCounter visitCounter(3, start);
    forEachCandidatePlane(*events, visitCounter, [&](const Plane& plane, const auto& counts) {
      visited.emplace_back(plane.axisCoordinate, plane.orientation);
      const PlaneCounter::Counts expected = direct(plane);
      EXPECT_EQ(counts.lesserCount, expected.lesserCount) << "node " << node << " " << plane;
      EXPECT_EQ(counts.greaterCount, expected.greaterCount) << "node " << node << " " << plane;
      EXPECT_EQ(counts.planarCount, expected.planarCount) << "node " << node << " " << plane;
    });
    EXPECT_EQ(visited, expectedPlanes) << "node " << node;

    // The same choice made by hand over the candidates in ascending order.
    double bestCost = kInf;
    Plane bestPlane(0.0, X);
    bool bestPlanarLeft = false;
    for (const auto& [coordinate, axis] : expectedPlanes) {
      const Plane plane(coordinate, axis);
      const PlaneCounter::Counts counts = direct(plane);
      const auto [cost, planarLeft] = calculatePlaneCost(box, plane, counts.lesserCount,
                                                         counts.greaterCount, counts.planarCount);
      // Ascending candidates with <= let a later candidate of equal cost and coordinate win.
      // Starting from infinity at Plane(0, X), an infinite-cost candidate at or below 0 also
      // replaces the start, as in the record tests. A NaN cost never passes.
      if (cost < bestCost || (cost == bestCost && coordinate <= bestPlane.axisCoordinate)) {
        bestCost = cost;
        bestPlane = plane;
        bestPlanarLeft = planarLeft;
      }
    }
    PlaneEventRecord record(
        param, [](const PlaneEventRecord&, const std::shared_ptr<PlaneEventList>&, bool) {
          return ChildSubsets();
        });
    PlaneCounter counter(3, start);
    sweepPlaneEvents(record, events, counter);
    EXPECT_EQ(record.getCost(), bestCost) << "node " << node;
    EXPECT_EQ(record.getPlane().axisCoordinate, bestPlane.axisCoordinate) << "node " << node;
    EXPECT_EQ(record.getPlane().orientation, bestPlane.orientation) << "node " << node;
    EXPECT_EQ(record.getPlanarLeft(), bestPlanarLeft) << "node " << node;
    for (Direction d : DIRECTIONS) {
      // Each axis's counts end with every object lesser and none greater.
      EXPECT_EQ(counter.getLesserCount(d), faces.size()) << "node " << node;
      EXPECT_EQ(counter.getGreaterCount(d), 0u) << "node " << node;
    }
  }
}

// -0.0 and +0.0 sort as one position; the chosen plane must not carry the sign of whichever
// zero an object happened to have.
TEST(SweepPlaneEventsTest, PlaneAtNegativeZeroIsChosenAsPositiveZero) {
  // One triangle lies flat at x = -0.0 and the two others lie on either side, so the best plane is
  // at that zero.
  const Mesh mesh({{{-0.0, 0, 0}, {-0.0, 1, 0}, {-0.0, 0, 1}},
                   {{-1, 0, 0}, {-0.5, 1, 0}, {-1, 0, 1}},
                   {{1, 0, 0}, {0.5, 1, 0}, {1, 0, 1}}});
  const SplitParam param = mesh.param({{-1, 0, 0}, {1, 1, 1}});
  const auto events = std::make_shared<PlaneEventList>(
      EventGenerator::generatePlaneEventsFromGeometry(param, kAllAxes));
  for (const PlaneEvent& e : *events) {
    // Any event at zero must carry +0, whichever zero the vertices had.
    if (e.plane().axisCoordinate == 0.0) {
      EXPECT_FALSE(std::signbit(e.plane().axisCoordinate)) << e.plane();
    }
  }
  PlaneEventRecord record(param, [](const PlaneEventRecord&, const std::shared_ptr<PlaneEventList>&,
                                    bool) { return ChildSubsets(); });
  PlaneCounter counter(3, {0, 3, 0});
  sweepPlaneEvents(record, events, counter);
  std::ostringstream text;
  text << record.getPlane();
  // Printing shows the sign, so "-0" here would reveal the wrong zero.
  EXPECT_EQ(text.str(), "(0, X)");
  // Box area 10, halves 6/10 each. With lesser 1, greater 1 and planar 1, both sides cost 0.6*2 +
  // 0.6*1 + 1 = 2.8. EXPECT_DOUBLE_EQ is used because 0.6 is not exact in binary.
  EXPECT_DOUBLE_EQ(record.getCost(), 2.8);
}

// ---- Object range ----

TEST(TransformIteratorTest, YieldsIdsWithTheirCornerPoints) {
  static_assert(std::is_default_constructible_v<ObjectRangeIterator>);
  static_assert(std::is_copy_constructible_v<ObjectRangeIterator>);
  const Mesh mesh(
      {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{5, 5, 5}}, {{2, 2, 2}, {3, 2, 2}, {2, 3, 2}}});
  const ObjectIdList ids{2, 1};
  // Iterates the given ids in their given order, 2 then 1, not sorted; each element pairs an id
  // with that object's vertices.
  const auto [first, last] = transformIterator(ids.begin(), ids.end(), &mesh.objects);
  ASSERT_EQ(last - first, 2);
  // Indexing from the first iterator shows it supports random access.
  const ObjectVertices second = first[1];
  EXPECT_EQ(second.first, 1u);
  EXPECT_EQ(second.second, (std::vector<Point>{{5, 5, 5}}));
  ObjectRangeIterator copy = first;
  const ObjectVertices head = *copy;
  EXPECT_EQ(head.first, 2u);
  EXPECT_EQ(head.second, mesh.objects[2].getVertices());
}

}  // namespace
}  // namespace kdtree
