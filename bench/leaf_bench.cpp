// Where the leaf's parallel loop starts to pay: the time per ray of the objects a leaf's
// hierarchy leaves to test, tested chunk by chunk on the calling thread, and as the parallel
// loop over chunks, for a growing number of such objects, with the CPU time each way takes per
// wall time. The leaves are stacks of triangles that each ray runs down inside every box and
// outside every face, so that the hierarchy rules none out and the objects tested are the
// leaf's objects.
//
//   leaf_bench [rays per size]
//
// The leaf switches to the parallel loop at kParallelObjects objects left to test.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "core/leaf_bvh.h"
#include "core/packed_objects.h"

namespace {

using kdtree::Face;
using kdtree::GeometryObject;
using kdtree::ObjectIdList;
using kdtree::PackedObjects;
using kdtree::Point;
using kdtree::RayHits;
using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

struct Timing {
  double microsecondsPerRay;
  double cpuPerWall;
};

template <typename Test>
Timing timeRays(const std::vector<std::pair<Point, Point>>& rays, const Test& test) {
  const double cpuStart = cpuSeconds();
  const Clock::time_point start = Clock::now();
  for (const auto& [origin, ray] : rays) {
    test(origin, ray);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return {1e6 * wall / static_cast<double>(rays.size()), (cpuSeconds() - cpuStart) / wall};
}

}  // namespace

int main(int argc, char** argv) {
  const long rayCount = argc > 1 ? std::atol(argv[1]) : 2000;
  if (rayCount <= 0) {
    std::fprintf(stderr, "usage: %s [rays per size > 0]\n", argv[0]);
    return 2;
  }
  std::mt19937_64 random(17);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // Beyond the faces' long edge (x + y > 1) but within their boxes, nearly along z.
  std::vector<std::pair<Point, Point>> rays;
  for (long r = 0; r < rayCount; ++r) {
    rays.push_back({{0.75 + 0.1 * unit(random), 0.75 + 0.1 * unit(random), -1.0},
                    {1e-6 * unit(random), 1e-6 * unit(random), 1.0}});
  }

  std::printf("threshold kParallelObjects = %zu\n", kdtree::kParallelObjects);
  std::printf("%8s %8s  %14s %8s  %14s %8s\n", "objects", "tested", "calling us/ray", "cpu/wall",
              "parallel us/ray", "cpu/wall");
  for (std::size_t count = 256; count <= 65536; count *= 2) {
    auto vertices = std::make_shared<kdtree::VertexList>();
    std::vector<GeometryObject> objects;
    ObjectIdList ids;
    for (std::size_t i = 0; i < count; ++i) {
      const double z = static_cast<double>(i) / static_cast<double>(count);
      Face face;
      for (const Point& corner : {Point{0, 0, z}, Point{1, 0, z + 0.01}, Point{0, 1, z - 0.01}}) {
        face.push_back(vertices->size());
        vertices->emplace_back(corner);
      }
      objects.emplace_back(face, i, vertices);
      ids.push_back(i);
    }
    const PackedObjects packed(objects, ids);
    kdtree::LeafList leaves;
    packed.triangleHierarchy().collectLeaves(rays[0].first, rays[0].second, leaves);
    std::size_t sink = 0;
    const Timing calling = timeRays(rays, [&](const Point& origin, const Point& ray) {
      RayHits hits;
      packed.testOnCallingThread(origin, ray, hits);
      sink += hits.size();
    });
    const Timing parallel = timeRays(rays, [&](const Point& origin, const Point& ray) {
      RayHits hits;
      packed.testInParallel(origin, ray, hits);
      sink += hits.size();
    });
    std::printf("%8zu %8zu  %14.2f %8.2f  %14.2f %8.2f   (%zu hits)\n", count,
                leaves.size() * kdtree::LeafBvh::kLeafItems, calling.microsecondsPerRay,
                calling.cpuPerWall, parallel.microsecondsPerRay, parallel.cpuPerWall, sink);
  }
  return 0;
}
