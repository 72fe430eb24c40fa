// Build benchmark: prebuildTree time and peak heap of each split algorithm on generated meshes,
// and the query rate of a prebuilt LOG tree against a NOTREE tree.
//
// The mesh is a bumpy torus, a closed surface of long thin and small triangles at every
// orientation. Peak heap is the high-water mark of the bytes live in operator new during
// prebuildTree, above what the constructed tree already held, and then again once a ray has
// reached every leaf, which packs the leaf's objects and builds their hierarchy for its ray
// test; the process's peak resident size is printed alongside for the whole run.
//
// With --ready, the cost of getting a tree of a UV sphere ready (the mesh of
// bench/python_queries.py) instead, at 1 worker thread and at all of them: construction,
// the first query of a lazy tree, prebuildTree, a run of one-ray counts, and the heap by stage
// (what the constructed tree holds, the peak of a build and what the built tree holds, and
// what it holds once every leaf has packed its objects), with the sizes the stages are made of.
//
// Usage: see kUsage below.

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include "core/kd_tree.h"
#include "core/log.h"

// ---- Heap accounting ----

namespace {

std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

// Over-aligned types (a leaf's hierarchy nodes) come through the aligned forms.
void* countedAllocate(std::size_t size, std::size_t alignment = 0) {
  void* pointer = nullptr;
  if (alignment == 0) {
    pointer = std::malloc(size == 0 ? 1 : size);
  } else if (posix_memalign(&pointer, alignment, size == 0 ? 1 : size) != 0) {
    pointer = nullptr;
  }
  if (pointer == nullptr) {
    throw std::bad_alloc();
  }
  const long long live = liveBytes.fetch_add(static_cast<long long>(malloc_usable_size(pointer))) +
                         static_cast<long long>(malloc_usable_size(pointer));
  long long peak = peakBytes.load(std::memory_order_relaxed);
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
  return pointer;
}

void countedFree(void* pointer) {
  if (pointer != nullptr) {
    liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(pointer)));
    std::free(pointer);
  }
}

}  // namespace

void* operator new(std::size_t size) {
  return countedAllocate(size);
}
void* operator new[](std::size_t size) {
  return countedAllocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return countedAllocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* pointer) noexcept {
  countedFree(pointer);
}
void operator delete[](void* pointer) noexcept {
  countedFree(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
  countedFree(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
  countedFree(pointer);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return countedAllocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return countedAllocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* pointer, std::align_val_t) noexcept {
  countedFree(pointer);
}
void operator delete[](void* pointer, std::align_val_t) noexcept {
  countedFree(pointer);
}
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept {
  countedFree(pointer);
}
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept {
  countedFree(pointer);
}

namespace {

constexpr const char* kUsage =
    "usage: build_bench [--quick] [--log-only] [--threads N] [--quadratic-limit SECONDS]\n"
    "       build_bench --ready [FACES]\n"
    "  --ready            a UV sphere of FACES (1000000) faces made ready, step by step\n"
    "  --quick            meshes up to 100k faces only, and a short query run\n"
    "  --log-only         only the LOG builds (for repeated timing of its growth)\n"
    "  --threads          worker threads of the parallel loops (default: all)\n"
    "  --quadratic-limit  QUADRATIC grows its mesh until a build takes about this long (60)\n";

using kdtree::Face;
using kdtree::KDTree;
using kdtree::Point;
using Algorithm = kdtree::PlaneSelectionAlgorithm::Algorithm;
using Clock = std::chrono::steady_clock;

constexpr double kMajorRadius = 1.0;
constexpr double kMinorRadius = 0.4;
// Height of the bumps on the tube, relative to its radius.
constexpr double kBumpAmplitude = 0.05;
constexpr double kPi = 3.14159265358979323846;
constexpr double kBytesPerKiB = 1024.0;
// Builds timed per mesh, the fastest counting: fewer for the largest meshes.
constexpr int kSmallMeshRepeats = 3;
constexpr int kLargeMeshRepeats = 2;
constexpr std::size_t kLargeMeshFaces = 1'000'000;
// QUADRATIC stops growing once a build takes this share of its time limit.
constexpr double kQuadraticStopFraction = 0.8;
// Rays start on a sphere this many torus radii from the centre.
constexpr double kRayOriginRadius = 3.0;

struct Mesh {
  std::vector<Point> vertices;
  std::vector<Face> faces;
};

// A torus of 2 * ringCount * tubeCount triangles, its tube rippled so that no two rings are
// exactly alike.
Mesh makeTorus(std::size_t ringCount, std::size_t tubeCount) {
  Mesh mesh;
  mesh.vertices.reserve(ringCount * tubeCount);
  for (std::size_t i = 0; i < ringCount; ++i) {
    const double u = 2.0 * kPi * static_cast<double>(i) / static_cast<double>(ringCount);
    for (std::size_t j = 0; j < tubeCount; ++j) {
      const double v = 2.0 * kPi * static_cast<double>(j) / static_cast<double>(tubeCount);
      const double r =
          kMinorRadius * (1.0 + kBumpAmplitude * std::sin(7.0 * u) * std::cos(5.0 * v));
      mesh.vertices.push_back({(kMajorRadius + r * std::cos(v)) * std::cos(u),
                               (kMajorRadius + r * std::cos(v)) * std::sin(u), r * std::sin(v)});
    }
  }
  mesh.faces.reserve(2 * ringCount * tubeCount);
  const auto index = [&](std::size_t i, std::size_t j) {
    return (i % ringCount) * tubeCount + (j % tubeCount);
  };
  for (std::size_t i = 0; i < ringCount; ++i) {
    for (std::size_t j = 0; j < tubeCount; ++j) {
      mesh.faces.push_back({index(i, j), index(i + 1, j), index(i + 1, j + 1)});
      mesh.faces.push_back({index(i, j), index(i + 1, j + 1), index(i, j + 1)});
    }
  }
  return mesh;
}

// About `faceCount` triangles, with rings twice as many as tube segments.
Mesh makeTorusWithFaces(std::size_t faceCount) {
  const auto tubeCount =
      static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(faceCount) / 4.0)));
  const std::size_t ringCount = faceCount / (2 * tubeCount);
  return makeTorus(ringCount, tubeCount);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

const char* algorithmName(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::NOTREE:
      return "NOTREE";
    case Algorithm::QUADRATIC:
      return "QUADRATIC";
    case Algorithm::LOGSQUARED:
      return "LOGSQUARED";
    case Algorithm::LOG:
      return "LOG";
  }
  return "?";
}

struct BuildResult {
  std::size_t faces = 0;
  double seconds = 0.0;
  long long peakHeapBytes = 0;
  // With every leaf's objects packed as well, and how much the heap grew by the leaves' first
  // queries (packed objects in, event lists out).
  long long peakPackedBytes = 0;
  long long packedBytes = 0;
};

// Sends one ray through the middle of every leaf's box, so that every leaf packs its objects.
// A leaf's box is a half of a split node's box that is no split node's box itself.
void reachEveryLeaf(KDTree& tree) {
  std::set<std::pair<Point, Point>> splitBoxes;
  std::vector<kdtree::Box> halves;
  const auto [begin, end] = tree.getPlanes();
  for (auto plane = begin; plane != end; ++plane) {
    const auto [split, box] = *plane;
    splitBoxes.insert({box.minPoint, box.maxPoint});
    const auto [lesser, greater] = box.splitBox(split);
    halves.push_back(lesser);
    halves.push_back(greater);
  }
  if (splitBoxes.empty()) {
    tree.countIntersections({0, 0, 0}, {1, 0, 0});  // the root is the one leaf
  }
  for (const kdtree::Box& half : halves) {
    if (splitBoxes.count({half.minPoint, half.maxPoint}) == 0) {
      const Point middle{(half.minPoint[0] + half.maxPoint[0]) / 2,
                         (half.minPoint[1] + half.maxPoint[1]) / 2,
                         (half.minPoint[2] + half.maxPoint[2]) / 2};
      tree.countIntersections(middle, {1, 0, 0});
    }
  }
}

// The fastest of `repeats` builds (the machine may be busy with other work) and the highest
// peak of them.
BuildResult measureBuild(const Mesh& mesh, Algorithm algorithm, int repeats) {
  BuildResult result;
  result.faces = mesh.faces.size();
  result.seconds = std::numeric_limits<double>::infinity();
  for (int run = 0; run < repeats; ++run) {
    KDTree tree(mesh.vertices, mesh.faces, algorithm);
    const long long baseline = liveBytes.load();
    peakBytes.store(baseline);
    const Clock::time_point start = Clock::now();
    tree.prebuildTree();
    result.seconds = std::min(result.seconds, secondsSince(start));
    result.peakHeapBytes = std::max(result.peakHeapBytes, peakBytes.load() - baseline);
    const long long built = liveBytes.load();
    reachEveryLeaf(tree);
    result.peakPackedBytes = std::max(result.peakPackedBytes, peakBytes.load() - baseline);
    result.packedBytes = liveBytes.load() - built;
  }
  std::printf(
      "%-10s %9zu faces  prebuildTree %9.3f s  peak heap %8.1f MiB  %7.1f B/face  "
      "with every leaf packed %7.1f B/face (first queries %+6.1f B/face)\n",
      algorithmName(algorithm), result.faces, result.seconds,
      static_cast<double>(result.peakHeapBytes) / (kBytesPerKiB * kBytesPerKiB),
      static_cast<double>(result.peakHeapBytes) / static_cast<double>(result.faces),
      static_cast<double>(result.peakPackedBytes) / static_cast<double>(result.faces),
      static_cast<double>(result.packedBytes) / static_cast<double>(result.faces));
  std::fflush(stdout);
  return result;
}

struct Ray {
  Point origin;
  Point direction;
};

// Rays from a sphere around the mesh towards random points of its bounding box.
std::vector<Ray> makeRays(std::size_t count) {
  std::mt19937_64 random(20240611);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<Ray> rays;
  rays.reserve(count);
  const double reach = kMajorRadius + kMinorRadius;
  while (rays.size() < count) {
    Point origin{unit(random), unit(random), unit(random)};
    const double length =
        std::sqrt(origin[0] * origin[0] + origin[1] * origin[1] + origin[2] * origin[2]);
    if (length < 1e-3 || length > 1.0) {
      continue;
    }
    for (double& c : origin) {
      c *= kRayOriginRadius * reach / length;
    }
    const Point target{unit(random) * reach, unit(random) * reach, unit(random) * kMinorRadius};
    rays.push_back({origin, {target[0] - origin[0], target[1] - origin[1], target[2] - origin[2]}});
  }
  return rays;
}

void measureQueries(const Mesh& mesh, Algorithm algorithm, std::size_t rayCount) {
  KDTree tree(mesh.vertices, mesh.faces, algorithm);
  tree.prebuildTree();
  const std::vector<Ray> rays = makeRays(rayCount);
  std::uint64_t hits = 0;
  const Clock::time_point start = Clock::now();
  for (const Ray& ray : rays) {
    hits += tree.countIntersections(ray.origin, ray.direction);
  }
  const double seconds = secondsSince(start);
  std::printf("%-10s %9zu faces  %zu rays  %10.0f queries/s  (%llu hits)\n",
              algorithmName(algorithm), mesh.faces.size(), rayCount,
              static_cast<double>(rayCount) / seconds, static_cast<unsigned long long>(hits));
  std::fflush(stdout);
}

// ---- A tree made ready ----

// 2 * segments * (rings - 1) triangles, as bench/python_queries.py makes them.
Mesh makeUvSphere(std::size_t rings, std::size_t segments) {
  Mesh mesh;
  mesh.vertices.push_back({0.0, 0.0, 1.0});
  for (std::size_t ring = 1; ring < rings; ++ring) {
    const double theta = kPi * static_cast<double>(ring) / static_cast<double>(rings);
    for (std::size_t segment = 0; segment < segments; ++segment) {
      const double phi = 2.0 * kPi * static_cast<double>(segment) / static_cast<double>(segments);
      mesh.vertices.push_back(
          {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)});
    }
  }
  mesh.vertices.push_back({0.0, 0.0, -1.0});
  const std::size_t south = mesh.vertices.size() - 1;
  const auto at = [&](std::size_t ring, std::size_t segment) {
    return 1 + (ring - 1) * segments + segment % segments;
  };
  for (std::size_t s = 0; s < segments; ++s) {
    mesh.faces.push_back({0, at(1, s), at(1, s + 1)});
  }
  for (std::size_t ring = 1; ring + 1 < rings; ++ring) {
    for (std::size_t s = 0; s < segments; ++s) {
      mesh.faces.push_back({at(ring, s), at(ring + 1, s), at(ring + 1, s + 1)});
      mesh.faces.push_back({at(ring, s), at(ring + 1, s + 1), at(ring, s + 1)});
    }
  }
  for (std::size_t s = 0; s < segments; ++s) {
    mesh.faces.push_back({at(rings - 1, s + 1), at(rings - 1, s), south});
  }
  return mesh;
}

// One-ray counts after the build, as many as the Python benchmark's table runs.
constexpr std::size_t kReadyCounts = 4000;

std::size_t countOf(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    ++count;
  }
  return count;
}

void measureReady(std::size_t faceCount, std::size_t threads) {
  const tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, threads);
  // Segments about half the rings, as the Python benchmark's million-face sphere has them.
  const auto segments =
      static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(faceCount) / 4.0)));
  const Mesh mesh = makeUvSphere(faceCount / (2 * segments) + 1, segments);
  const double faces = static_cast<double>(mesh.faces.size());
  const std::vector<Ray> rays = makeRays(kReadyCounts);
  const auto perFace = [&](long long bytes) { return static_cast<double>(bytes) / faces; };

  // A lazy tree: its first query builds the root and the nodes on the ray's way.
  double firstQuery = 0.0;
  {
    KDTree lazy(mesh.vertices, mesh.faces);
    const Clock::time_point start = Clock::now();
    lazy.countIntersections(rays[0].origin, rays[0].direction);
    firstQuery = secondsSince(start);
  }

  const long long empty = liveBytes.load();
  peakBytes.store(empty);
  Clock::time_point start = Clock::now();
  KDTree tree(mesh.vertices, mesh.faces);
  const double construction = secondsSince(start);
  const long long constructed = liveBytes.load();
  const long long constructionPeak = peakBytes.load();
  start = Clock::now();
  tree.prebuildTree();
  const double build = secondsSince(start);
  const long long built = liveBytes.load();
  const long long buildPeak = peakBytes.load();
  start = Clock::now();
  for (const Ray& ray : rays) {
    tree.countIntersections(ray.origin, ray.direction);
  }
  const double counts = secondsSince(start);
  std::ostringstream dump;
  dump << tree;
  const std::size_t splitNodes = countOf(dump.str(), "SplitNode ID");
  const std::size_t leafNodes = countOf(dump.str(), "LeafNode ID");
  reachEveryLeaf(tree);
  const long long packed = liveBytes.load();

  std::printf(
      "%zu faces, %zu vertices, %zu worker threads: construction %.3f s, first lazy query "
      "%.3f s, prebuildTree %.3f s, %zu counts %.3f s; %zu split nodes, %zu leaves\n",
      mesh.faces.size(), mesh.vertices.size(), threads, construction, firstQuery, build,
      rays.size(), counts, splitNodes, leafNodes);
  std::printf(
      "  heap in B/face: constructed %.1f (peak %.1f), built %.1f (peak of the build %.1f), "
      "every leaf packed %.1f\n",
      perFace(constructed - empty), perFace(constructionPeak - empty), perFace(built - empty),
      perFace(buildPeak - empty), perFace(packed - empty));
  std::printf(
      "  sizes: GeometryObject %zu B, VertexEntry %zu B (%.2f vertices per face), object id 8 B, "
      "PlaneEvent %zu B\n",
      sizeof(kdtree::GeometryObject), sizeof(kdtree::VertexEntry),
      static_cast<double>(mesh.vertices.size()) / faces, sizeof(kdtree::PlaneEvent));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  bool logOnly = false;
  double quadraticLimitSeconds = 60.0;
  std::size_t threads = tbb::info::default_concurrency();
  if (argc >= 2 && std::strcmp(argv[1], "--ready") == 0) {
    const std::size_t faces = argc >= 3 ? static_cast<std::size_t>(std::atol(argv[2])) : 1'000'000;
    kdtree::getLogger()->set_level(spdlog::level::warn);
    for (std::size_t threads :
         {std::size_t{1}, static_cast<std::size_t>(tbb::info::default_concurrency())}) {
      measureReady(faces, threads);
    }
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--log-only") == 0) {
      logOnly = true;
    } else if (std::strcmp(argv[i], "--quadratic-limit") == 0 && i + 1 < argc) {
      quadraticLimitSeconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = static_cast<std::size_t>(std::atol(argv[++i]));
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  const tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, threads);
  std::printf("worker threads: %zu\n", threads);
  // Every query logs at info level; the figures are all this program should print.
  kdtree::getLogger()->set_level(spdlog::level::warn);

  const std::vector<std::size_t> sizes = quick
                                             ? std::vector<std::size_t>{10'000, 100'000}
                                             : std::vector<std::size_t>{10'000, 100'000, 1'000'000};

  std::printf("== prebuildTree\n");
  std::vector<BuildResult> logResults;
  for (Algorithm algorithm : {Algorithm::LOG, Algorithm::LOGSQUARED}) {
    if (logOnly && algorithm != Algorithm::LOG) {
      continue;
    }
    for (std::size_t size : sizes) {
      const int repeats = size >= kLargeMeshFaces ? kLargeMeshRepeats : kSmallMeshRepeats;
      const BuildResult result = measureBuild(makeTorusWithFaces(size), algorithm, repeats);
      if (algorithm == Algorithm::LOG) {
        logResults.push_back(result);
      }
    }
  }
  for (std::size_t i = 1; i < logResults.size(); ++i) {
    const double n0 = static_cast<double>(logResults[i - 1].faces);
    const double n1 = static_cast<double>(logResults[i].faces);
    std::printf("LOG time ratio %zu/%zu faces: %.2f (N log N predicts %.2f)\n", logResults[i].faces,
                logResults[i - 1].faces, logResults[i].seconds / logResults[i - 1].seconds,
                (n1 * std::log(n1)) / (n0 * std::log(n0)));
  }
  const BuildResult& largest = logResults.back();
  std::printf(
      "LOG peak heap at %zu faces: %.1f B/face (%.3f KiB/face), with every leaf packed %.1f "
      "B/face (%.3f KiB/face)\n",
      largest.faces,
      static_cast<double>(largest.peakHeapBytes) / static_cast<double>(largest.faces),
      static_cast<double>(largest.peakHeapBytes) /
          (kBytesPerKiB * static_cast<double>(largest.faces)),
      static_cast<double>(largest.peakPackedBytes) / static_cast<double>(largest.faces),
      static_cast<double>(largest.peakPackedBytes) /
          (kBytesPerKiB * static_cast<double>(largest.faces)));

  if (logOnly) {
    return 0;
  }

  // QUADRATIC grows about quadratically: aim each next size at the time limit, at most doubling.
  for (std::size_t size = 1'000;;) {
    const BuildResult result = measureBuild(makeTorusWithFaces(size), Algorithm::QUADRATIC, 1);
    if (result.seconds >= kQuadraticStopFraction * quadraticLimitSeconds) {
      break;
    }
    const double growth = std::min(2.0, std::sqrt(quadraticLimitSeconds / result.seconds));
    size = static_cast<std::size_t>(static_cast<double>(size) * growth);
  }

  std::printf("== queries after prebuildTree\n");
  measureQueries(makeTorusWithFaces(quick ? 100'000 : 1'000'000), Algorithm::LOG,
                 quick ? 20'000 : 200'000);
  measureQueries(makeTorusWithFaces(10'000), Algorithm::NOTREE, quick ? 500 : 2'000);

  std::printf("peak resident size of the run: %.1f MiB\n",
              static_cast<double>(peakResidentKiB()) / kBytesPerKiB);
  return 0;
}
