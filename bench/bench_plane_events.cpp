// Times the root step of an event search: generating the sorted events of N small random
// triangles on all three axes (clip, bound, parallel append, sort) and one sweep over them.
//   bench_plane_events [N ...]   (default 10000 100000 1000000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "core/plane_events.h"

namespace {

using namespace kdtree;
using Clock = std::chrono::steady_clock;

// Brings the inherited generatePlaneEventsFromGeometry into this struct's public access, so run
// can call it through RootEvents.
struct RootEvents : PlaneEventAlgorithm {
  using PlaneEventAlgorithm::generatePlaneEventsFromGeometry;
};

double millisecondsSince(Clock::time_point start) {
  // Elapsed steady-clock time as fractional milliseconds, e.g. 1500 microseconds gives 1.5.
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void run(std::size_t faceCount) {
  // The fixed seed gives the same triangles for a given face count on every run.
  std::mt19937 random(1);
  std::uniform_real_distribution<double> position(0.0, 1.0);
  // Each vertex lies within 0.01 of its centre on every axis, so all vertices fall inside the box
  // set below, [-0.01, 1.01] on each axis.
  std::uniform_real_distribution<double> offset(-0.01, 0.01);
  auto vertices = std::make_shared<VertexList>();
  std::vector<GeometryObject> objects;
  objects.reserve(faceCount);
  ObjectIdList ids(faceCount);
  for (std::size_t f = 0; f < faceCount; ++f) {
    const Point centre{position(random), position(random), position(random)};
    std::vector<std::size_t> indices;
    for (int k = 0; k < 3; ++k) {
      // The indices point at the vertices about to be appended, so face f gets 3f, 3f+1 and 3f+2.
      indices.push_back(vertices->size());
      vertices->push_back(Point{centre[0] + offset(random), centre[1] + offset(random),
                                centre[2] + offset(random)});
    }
    objects.emplace_back(indices, f, vertices);
    ids[f] = f;
  }

  SplitParam param;
  param.geometryObjects = &objects;
  param.objectSubset = ids;
  param.box = Box{{-0.01, -0.01, -0.01}, {1.01, 1.01, 1.01}};

  const Clock::time_point generateStart = Clock::now();
  // One call makes the events of all three axes, and only it is timed as generation.
  auto events = std::make_shared<PlaneEventList>(
      RootEvents::generatePlaneEventsFromGeometry(param, {X, Y, Z}));
  const double generateMs = millisecondsSince(generateStart);

  const Clock::time_point sweepStart = Clock::now();
  PlaneEventRecord record(param, [](const PlaneEventRecord&, const std::shared_ptr<PlaneEventList>&,
                                    bool) { return ChildSubsets(); });
  PlaneCounter counter(3, {0, faceCount, 0});
  sweepPlaneEvents(record, events, counter);
  const double sweepMs = millisecondsSince(sweepStart);

  std::printf("%9zu faces  %9zu events  generate %9.2f ms  sweep %8.2f ms  best cost %.3f\n",
              faceCount, events->size(), generateMs, sweepMs, record.getCost());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    // An argument that is not a number parses as 0.
    sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  if (sizes.empty()) {
    sizes = {10000, 100000, 1000000};
  }
  for (std::size_t size : sizes) {
    run(size);
  }
  return 0;
}
