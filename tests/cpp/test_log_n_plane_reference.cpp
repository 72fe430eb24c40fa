// The LOG search against a plain reference: every step written out the simple way, sequential,
// with ordered maps and the standard sort and merge. The LOG search is built for speed (maps by
// id, sort keys, parallel loops); this pins its every answer to the reference, node by node
// and as whole trees: the same plane and cost bits, the same child events bit for bit, the same
// dump, planes, log lines and intersection points.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "brute_force.h"
#include "core/log_n_plane.h"
#include "core/plane_cost.h"
#include "log_capture.h"
#include "search_input.h"

namespace kdtree {
namespace test {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

std::uint64_t bitsOf(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// ---- The reference ----

PlaneEventList referenceRootEvents(const SplitParam& param) {
  PlaneEventList events;
  for (std::size_t id : std::get<ObjectIdList>(param.objectSubset)) {
    const Box extent =
        computeBoundingBox(param.box.clipToVoxel((*param.geometryObjects)[id].getVertices()));
    for (Direction d : DIRECTIONS) {
      if (extent.minPoint[d] == extent.maxPoint[d]) {
        events.emplace_back(PLANAR, Plane(extent.minPoint, d), id);
      } else {
        events.emplace_back(START, Plane(extent.minPoint, d), id);
        events.emplace_back(END, Plane(extent.maxPoint, d), id);
      }
    }
  }
  std::stable_sort(events.begin(), events.end());
  return events;
}

PlaneEventList referenceClippedEvents(const SplitParam& param, const ObjectIdList& ids,
                                      const Box& half) {
  PlaneEventList events;
  for (std::size_t id : ids) {
    const Box bounds =
        computeBoundingBox(half.clipToVoxel((*param.geometryObjects)[id].getVertices()));
    for (Direction d : DIRECTIONS) {
      events.emplace_back(START, Plane(bounds.minPoint, d), id);
    }
    for (Direction d : DIRECTIONS) {
      events.emplace_back(END, Plane(bounds.maxPoint, d), id);
    }
  }
  std::stable_sort(events.begin(), events.end());
  return events;
}

class ReferenceLogSearch : public PlaneSelectionAlgorithm {
 public:
  std::tuple<Plane, double, ChildSubsets> findPlane(const SplitParam& param) override {
    const PlaneEventList events = std::holds_alternative<PlaneEventList>(param.objectSubset)
                                      ? std::get<PlaneEventList>(param.objectSubset)
                                      : referenceRootEvents(param);
    std::set<std::uint32_t> objects;
    for (const PlaneEvent& e : events) {
      objects.insert(e.objectId());
    }

    std::array<std::array<std::uint64_t, 3>, 3> counts{};  // per axis: lesser, greater, planar
    for (auto& axisCounts : counts) {
      axisCounts = {0, objects.size(), 0};
    }
    double bestCost = kInfinity;
    Plane bestPlane(0.0, param.defaultOrientation);
    bool bestPlanarLeft = false;
    for (std::size_t i = 0; i < events.size();) {
      const Plane plane = events[i].plane();
      std::array<std::uint64_t, 3> byType{};
      while (i < events.size() && events[i].plane().orientation == plane.orientation &&
             events[i].plane().axisCoordinate == plane.axisCoordinate) {
        ++byType[events[i].type()];
        ++i;
      }
      auto& [lesser, greater, planar] = counts[plane.orientation];
      planar = byType[PLANAR];
      greater -= byType[PLANAR] + byType[END];
      const auto [cost, planarLeft] = calculatePlaneCost(param.box, plane, lesser, greater, planar);
      if (cost < bestCost ||
          (cost == bestCost && !(plane.axisCoordinate > bestPlane.axisCoordinate))) {
        bestCost = cost;
        bestPlane = plane;
        bestPlanarLeft = planarLeft;
      }
      lesser += byType[PLANAR] + byType[START];
      planar = 0;
    }
    if (bestCost == kInfinity) {
      return {bestPlane, bestCost, ChildSubsets()};
    }

    std::map<std::uint32_t, PlaneSide> sides;
    for (std::uint32_t id : objects) {
      sides[id] = BOTH;
    }
    const double p = bestPlane.axisCoordinate;
    for (const PlaneEvent& e : events) {
      if (e.plane().orientation != bestPlane.orientation) {
        continue;
      }
      const double c = e.plane().axisCoordinate;
      if (e.type() == END && c <= p) {
        sides[e.objectId()] = LESSER;
      } else if (e.type() == START && c >= p) {
        sides[e.objectId()] = GREATER;
      } else if (e.type() == PLANAR) {
        sides[e.objectId()] = c < p || (c == p && bestPlanarLeft) ? LESSER : GREATER;
      }
    }
    std::array<PlaneEventList, 2> oneSided;
    ObjectIdList straddlers;
    std::set<std::size_t> taken;
    for (const PlaneEvent& e : events) {
      const PlaneSide side = sides[e.objectId()];
      if (side != BOTH) {
        oneSided[side].push_back(e);
      } else if (taken.insert(e.objectId()).second) {
        straddlers.push_back(e.objectId());
      }
    }
    const auto [lesserHalf, greaterHalf] = param.box.splitBox(bestPlane);
    const std::array<Box, 2> halves{lesserHalf, greaterHalf};
    std::array<std::unique_ptr<PlaneEventList>, 2> children;
    for (std::size_t side : {0, 1}) {
      const PlaneEventList clipped = referenceClippedEvents(param, straddlers, halves[side]);
      children[side] = std::make_unique<PlaneEventList>();
      std::merge(clipped.begin(), clipped.end(), oneSided[side].begin(), oneSided[side].end(),
                 std::back_inserter(*children[side]));
    }
    return {bestPlane, bestCost, ChildSubsets(std::move(children))};
  }
};

// ---- Comparing ----

using EventBits = std::tuple<std::uint64_t, Direction, PlaneEventType, std::uint32_t>;

// The events with their coordinates' bits, in list order but with the order among equivalent
// events fixed by the id: the order that no answer of the tree depends on.
std::vector<EventBits> canonical(const PlaneEventList& events) {
  std::vector<EventBits> rows;
  for (const PlaneEvent& e : events) {
    rows.emplace_back(bitsOf(e.plane().axisCoordinate), e.plane().orientation, e.type(),
                      e.objectId());
  }
  const auto byId = [](const EventBits& a, const EventBits& b) {
    return std::get<3>(a) < std::get<3>(b);
  };
  for (std::size_t first = 0; first < events.size();) {
    std::size_t last = first + 1;
    while (last < events.size() && !(events[first] < events[last])) {
      ++last;
    }
    std::sort(rows.begin() + static_cast<std::ptrdiff_t>(first),
              rows.begin() + static_cast<std::ptrdiff_t>(last), byId);
    first = last;
  }
  return rows;
}

// Empty when the two lists are equal, else where they first differ.
std::string firstDifference(const std::vector<EventBits>& actual,
                            const std::vector<EventBits>& expected) {
  const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  if (a == actual.end() && e == expected.end()) {
    return "";
  }
  const auto show = [](auto it, auto end) {
    if (it == end) {
      return std::string("the end");
    }
    const auto& [bits, axis, type, id] = *it;
    double coordinate = 0.0;
    std::memcpy(&coordinate, &bits, sizeof coordinate);
    std::ostringstream text;
    text.precision(17);
    text << "(" << coordinate << ", " << axis << ", type " << type << ", object " << id << ")";
    return text.str();
  };
  return "event " + std::to_string(a - actual.begin()) + " of " + std::to_string(actual.size()) +
         " is " + show(a, actual.end()) + ", the reference's of " +
         std::to_string(expected.size()) + " is " + show(e, expected.end());
}

// Runs the LOG search and the reference on every node and notes the first node where they
// differ, then hands on the LOG search's answer, so that the tree is the LOG tree and every
// node below the root gets the events the LOG search made.
class CheckedLogSearch : public PlaneSelectionAlgorithm {
 public:
  std::tuple<Plane, double, ChildSubsets> findPlane(const SplitParam& param) override {
    auto result = log->findPlane(param);
    const auto [expectedPlane, expectedCost, expectedChildren] = reference.findPlane(param);
    const auto& [plane, cost, children] = result;
    std::ostringstream difference;
    difference.precision(17);
    if (bitsOf(plane.axisCoordinate) != bitsOf(expectedPlane.axisCoordinate) ||
        plane.orientation != expectedPlane.orientation || bitsOf(cost) != bitsOf(expectedCost) ||
        children.index() != expectedChildren.index()) {
      difference << "plane " << plane.axisCoordinate << " " << plane.orientation << " cost " << cost
                 << " subsets " << children.index() << ", the reference's "
                 << expectedPlane.axisCoordinate << " " << expectedPlane.orientation << " cost "
                 << expectedCost << " subsets " << expectedChildren.index();
    } else if (std::isfinite(cost)) {
      for (std::size_t side : {0, 1}) {
        const PlaneEventList& events = childEvents(children, side);
        const std::string eventDifference =
            firstDifference(canonical(events), canonical(childEvents(expectedChildren, side)));
        if (!std::is_sorted(events.begin(), events.end()) || !eventDifference.empty()) {
          difference << "side " << side << " of the split at " << plane << " (sorted "
                     << std::is_sorted(events.begin(), events.end()) << "): " << eventDifference;
          break;
        }
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    splits += std::isfinite(cost) ? 1 : 0;
    if (firstMismatch.empty() && !difference.str().empty()) {
      firstMismatch = "node with " + std::to_string(countGeometryObjects(param.objectSubset)) +
                      " objects: " + difference.str();
    }
    return result;
  }

  std::size_t splits = 0;
  std::string firstMismatch;

 private:
  std::shared_ptr<PlaneSelectionAlgorithm> log =
      createPlaneSelectionAlgorithm(PlaneSelectionAlgorithm::LOG);
  ReferenceLogSearch reference;
  std::mutex mutex;
};

// Meshes with shared vertices (many equal events), flat and axis-parallel faces, ties, and ids
// spread thin enough in the deep nodes that the searches' maps leave their dense forms; and two
// whose top nodes' lists are long enough to be swept, classified and divided in many chunks in
// parallel, one of them with groups of thousands of equal events across the chunks' borders.
std::vector<TestMesh> referenceMeshes() {
  return {makeTorus(1.0, 0.35, 96, 48),
          makeRandomSoup(3000, 21),
          makeTriangleCube(8),
          makeStep(4),
          makeIcosphere(3),
          makeTorus(1.0, 0.35, 256, 128),
          makeTriangleCube(64)};
}

TEST(LogReferenceTest, EveryNodeAnswersAsTheReference) {
  const std::size_t allThreads = std::max(2u, std::thread::hardware_concurrency());
  for (const TestMesh& mesh : referenceMeshes()) {
    for (std::size_t threads : {std::size_t{1}, allThreads}) {
      SCOPED_TRACE(mesh.name + ", threads " + std::to_string(threads));
      const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      const QuietLog quiet;
      auto checked = std::make_shared<CheckedLogSearch>();
      KDTree tree(mesh.vertices, mesh.faces, checked);
      tree.prebuildTree();
      EXPECT_GT(checked->splits, 3u);
      EXPECT_EQ(checked->firstMismatch, "");
    }
  }
}

struct TreeRecord {
  std::vector<std::string> dump;
  std::vector<std::string> planes;
  std::vector<std::string> logLines;
  std::vector<std::set<Point>> answers;
};

TreeRecord buildAndQuery(const TestMesh& mesh, std::shared_ptr<PlaneSelectionAlgorithm> search,
                         const std::vector<Ray>& rays) {
  TreeRecord record;
  std::unique_ptr<KDTree> tree;
  {
    const LogCapture capture;
    tree = search ? std::make_unique<KDTree>(mesh.vertices, mesh.faces, std::move(search))
                  : std::make_unique<KDTree>(mesh.vertices, mesh.faces);
    tree->prebuildTree();
    record.logLines = capture.lines();
    // The full build runs the subtrees in parallel: the same lines, in the threads' order.
    std::sort(record.logLines.begin(), record.logLines.end());
  }
  std::ostringstream dump;
  dump << *tree;
  std::istringstream lines(dump.str());
  for (std::string line; std::getline(lines, line);) {
    record.dump.push_back(line);
  }
  const auto [first, last] = tree->getPlanes();
  for (auto it = first; it != last; ++it) {
    const auto [plane, box] = *it;
    std::ostringstream text;
    text << plane.orientation << " " << bitsOf(plane.axisCoordinate);
    for (Direction d : DIRECTIONS) {
      text << " " << bitsOf(box.minPoint[d]) << " " << bitsOf(box.maxPoint[d]);
    }
    record.planes.push_back(text.str());
  }
  const QuietLog quiet;
  for (const Ray& ray : rays) {
    record.answers.emplace_back();
    tree->getIntersections(ray.origin, ray.direction, record.answers.back());
  }
  return record;
}

// Empty when the two are equal, else the first line where they differ.
std::string firstDifference(const std::vector<std::string>& actual,
                            const std::vector<std::string>& expected) {
  const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  if (a == actual.end() && e == expected.end()) {
    return "";
  }
  return "line " + std::to_string(a - actual.begin()) + " is \"" +
         (a == actual.end() ? "the end" : *a) + "\", the reference's \"" +
         (e == expected.end() ? "the end" : *e) + "\"";
}

TEST(LogReferenceTest, LogTreeIsTheReferenceTree) {
  std::uint64_t seed = 40;
  for (const TestMesh& mesh : referenceMeshes()) {
    SCOPED_TRACE(mesh.name);
    const std::vector<Ray> rays = makeRandomRays(mesh, 300, ++seed);
    const TreeRecord log = buildAndQuery(mesh, nullptr, rays);
    const TreeRecord reference = buildAndQuery(mesh, std::make_shared<ReferenceLogSearch>(), rays);
    EXPECT_GT(log.planes.size(), 3u);
    EXPECT_EQ(firstDifference(log.dump, reference.dump), "");
    EXPECT_EQ(firstDifference(log.planes, reference.planes), "");
    EXPECT_EQ(firstDifference(log.logLines, reference.logLines), "");
    for (std::size_t r = 0; r < rays.size(); ++r) {
      EXPECT_TRUE(log.answers[r] == reference.answers[r]) << "ray " << r;
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace kdtree
