// Time per countIntersections on a 100,000-face torus, for one split-plane algorithm.
//
//   query_bench [NOTREE|QUADRATIC|LOGSQUARED|LOG] [rays]
//
// Prints the construction time, the first query (which builds the root and the nodes its ray
// needs), the mean time per query over a lazily growing tree, and, for trees that split, the
// full build and the mean time per query on the finished tree. The logger is raised to
// warning level so that the two info lines of each query do not end up in the figures.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/kd_tree.h"
#include "core/log.h"
#include "core/mesh.h"

namespace {

using kdtree::Face;
using kdtree::KDTree;
using kdtree::PlaneSelectionAlgorithm;
using kdtree::Point;
using Clock = std::chrono::steady_clock;

// rings * sides * 2 faces.
constexpr std::size_t kRings = 250;
constexpr std::size_t kSides = 200;
constexpr std::size_t kDefaultRays = 1000;

struct Ray {
  Point origin;
  Point direction;
};

void makeTorus(std::vector<Point>& vertices, std::vector<Face>& faces) {
  const double pi = std::acos(-1.0);
  for (std::size_t i = 0; i < kRings; ++i) {
    const double theta = 2.0 * pi * static_cast<double>(i) / kRings;
    for (std::size_t j = 0; j < kSides; ++j) {
      const double phi = 2.0 * pi * static_cast<double>(j) / kSides;
      const double radius = 1.0 + 0.35 * std::cos(phi);
      vertices.push_back(
          {radius * std::cos(theta), radius * std::sin(theta), 0.35 * std::sin(phi)});
    }
  }
  const auto index = [](std::size_t i, std::size_t j) {
    return (i % kRings) * kSides + j % kSides;
  };
  for (std::size_t i = 0; i < kRings; ++i) {
    for (std::size_t j = 0; j < kSides; ++j) {
      faces.push_back({index(i, j), index(i + 1, j), index(i + 1, j + 1)});
      faces.push_back({index(i, j), index(i + 1, j + 1), index(i, j + 1)});
    }
  }
}

// Rays from a box around the torus towards points inside its bounding box.
std::vector<Ray> makeRays(std::size_t count) {
  std::mt19937_64 random(2024);
  std::uniform_real_distribution<double> outer(-3.0, 3.0);
  std::uniform_real_distribution<double> inner(-1.35, 1.35);
  std::uniform_real_distribution<double> height(-0.35, 0.35);
  std::vector<Ray> rays;
  for (std::size_t r = 0; r < count; ++r) {
    const Point origin{outer(random), outer(random), outer(random)};
    const Point target{inner(random), inner(random), height(random)};
    rays.push_back({origin, {target[0] - origin[0], target[1] - origin[1], target[2] - origin[2]}});
  }
  return rays;
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Mean microseconds per query over all rays, and the total number of hits as a checksum.
std::pair<double, std::uint64_t> timeQueries(KDTree& tree, const std::vector<Ray>& rays) {
  std::uint64_t hits = 0;
  const Clock::time_point start = Clock::now();
  for (const Ray& ray : rays) {
    hits += tree.countIntersections(ray.origin, ray.direction);
  }
  return {1000.0 * millisecondsSince(start) / static_cast<double>(rays.size()), hits};
}

}  // namespace

int runBench(int argc, char** argv) {
  const std::map<std::string, PlaneSelectionAlgorithm::Algorithm> algorithms{
      {"NOTREE", PlaneSelectionAlgorithm::NOTREE},
      {"QUADRATIC", PlaneSelectionAlgorithm::QUADRATIC},
      {"LOGSQUARED", PlaneSelectionAlgorithm::LOGSQUARED},
      {"LOG", PlaneSelectionAlgorithm::LOG}};
  const std::string name = argc > 1 ? argv[1] : "NOTREE";
  const auto found = algorithms.find(name);
  const long rayArgument = argc > 2 ? std::atol(argv[2]) : static_cast<long>(kDefaultRays);
  if (found == algorithms.end() || rayArgument <= 0) {
    std::fprintf(stderr, "usage: %s [NOTREE|QUADRATIC|LOGSQUARED|LOG] [rays > 0]\n", argv[0]);
    return 2;
  }
  kdtree::getLogger()->set_level(spdlog::level::warn);

  std::vector<Point> vertices;
  std::vector<Face> faces;
  makeTorus(vertices, faces);
  const std::vector<Ray> rays = makeRays(static_cast<std::size_t>(rayArgument));

  Clock::time_point start = Clock::now();
  KDTree tree(vertices, faces, found->second);
  const double constructMs = millisecondsSince(start);

  start = Clock::now();
  tree.countIntersections(rays[0].origin, rays[0].direction);
  const double firstQueryMs = millisecondsSince(start);

  const auto [lazyMicros, lazyHits] = timeQueries(tree, rays);
  std::printf("algorithm %s, %zu faces, %zu rays\n", name.c_str(), faces.size(), rays.size());
  std::printf("construction:                    %10.2f ms\n", constructMs);
  std::printf("first query (builds the root):   %10.2f ms\n", firstQueryMs);
  std::printf("per countIntersections (lazy):   %10.2f us  (%llu hits)\n", lazyMicros,
              static_cast<unsigned long long>(lazyHits));

  if (found->second != PlaneSelectionAlgorithm::NOTREE) {
    KDTree prebuilt(vertices, faces, found->second);
    start = Clock::now();
    prebuilt.prebuildTree();
    const double prebuildMs = millisecondsSince(start);
    const auto [builtMicros, builtHits] = timeQueries(prebuilt, rays);
    std::printf("prebuildTree:                    %10.2f ms\n", prebuildMs);
    std::printf("per countIntersections (built):  %10.2f us  (%llu hits)\n", builtMicros,
                static_cast<unsigned long long>(builtHits));
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return runBench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "query_bench: %s\n", e.what());
    return 1;
  }
}
