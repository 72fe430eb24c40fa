// Native callers using one tree from several threads at once: queries, full builds, plane
// walks and dumps overlap on a tree that none of them has built yet.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "brute_force.h"
#include "core/kd_tree.h"
#include "core/leaf_node.h"
#include "core/node_factory.h"
#include "core/split_node.h"
#include "log_capture.h"
#include "test_planes.h"

namespace kdtree {
namespace {

constexpr int kRounds = 4;

// Runs every task on its own thread, all released at the same moment.
void runTogether(const std::vector<std::function<void()>>& tasks) {
  std::atomic<std::size_t> ready{0};
  std::vector<std::thread> threads;
  for (const std::function<void()>& task : tasks) {
    threads.emplace_back([&ready, &tasks, &task] {
      ++ready;
      while (ready.load() < tasks.size()) {
        std::this_thread::yield();
      }
      task();
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}

// Aborts the process with a message when a round has run longer than `limit`, so that a hang
// fails its test (each test runs in a process of its own) instead of stalling the whole run.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit(limit), thread([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
    }
    changed.notify_one();
    thread.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts the clock anew for the round called `label`.
  void startRound(std::string label) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      round = std::move(label);
      ++rounds;
    }
    changed.notify_one();
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished) {
      const std::size_t watched = rounds;
      if (!changed.wait_for(lock, limit, [&] { return finished || rounds != watched; })) {
        std::fprintf(stderr, "hung: %s has not ended after %lld s\n", round.c_str(),
                     static_cast<long long>(limit.count()));
        std::abort();
      }
    }
  }

  const std::chrono::seconds limit;
  std::mutex mutex;
  std::condition_variable changed;
  std::string round = "the set-up";
  std::size_t rounds = 0;
  bool finished = false;
  std::thread thread;
};

// Far beyond a round's few hundred milliseconds, also under the sanitizers.
constexpr std::chrono::seconds kRoundLimit{120};

struct NestedBuildCase {
  const char* label;
  PlaneSelectionAlgorithm::Algorithm algorithm;
  // Whether another thread runs prebuildTree while the loop queries.
  bool prebuildBeside;
  // Each on a fresh tree. Without isolation one LOGSQUARED round in two hangs (with or without
  // prebuildTree beside) and one LOG round in eight, so every run of each case hangs.
  int rounds;
};

void PrintTo(const NestedBuildCase& c, std::ostream* out) {
  *out << c.label;
}

class NestedBuildTest : public ::testing::TestWithParam<NestedBuildCase> {};

// A lazy tree queried from the bodies of a native parallel loop, with more TBB threads than
// cores: a thread that builds a node (inside the node's once-flag, or the root under the root
// mutex) waits in that build's own parallel loops, and there it must never pick up another
// query of the outer loop, which would need the node it is building. Many rounds, each on a
// fresh tree, under a watchdog; every count is the one of the same tree queried on one thread.
TEST_P(NestedBuildTest, QueriesFromAParallelLoopNeverWaitOnTheirOwnBuild) {
  constexpr std::size_t kFaces = 10000;
  constexpr std::size_t kRays = 512;
  const NestedBuildCase& c = GetParam();
  // Triangles small enough that the tree is deep and large enough that many straddle the split
  // planes: the builds of its upper levels run parallel loops of many pieces.
  const test::TestMesh mesh = test::makeRandomSoup(kFaces, 29, 0.005, 0.2);
  // Bundles of nearly equal rays, neighbours in the loop: the query a waiting thread would pick
  // up from its own share of the loop then needs the very nodes that thread is building.
  constexpr std::size_t kBundle = 32;
  std::vector<test::Ray> rays;
  for (const test::Ray& base : test::makeRandomRays(mesh, kRays / kBundle, 31)) {
    for (std::size_t k = 0; k < kBundle; ++k) {
      test::Ray ray = base;
      for (double& component : ray.direction) {
        component *= 1.0 + 1e-3 * static_cast<double>(k);
      }
      rays.push_back(ray);
    }
  }
  const test::QuietLog quiet;
  std::vector<std::uint64_t> expected;
  {
    KDTree reference(mesh.vertices, mesh.faces, c.algorithm);
    for (const test::Ray& ray : rays) {
      expected.push_back(reference.countIntersections(ray.origin, ray.direction));
    }
  }

  const int threads = 2 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  const tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, threads);
  tbb::task_arena arena(threads);
  Watchdog watchdog(kRoundLimit);
  for (int round = 0; round < c.rounds; ++round) {
    watchdog.startRound(std::string(c.label) + " round " + std::to_string(round));
    KDTree tree(mesh.vertices, mesh.faces, c.algorithm);
    std::vector<std::uint64_t> counts(rays.size());
    std::thread prebuild;
    if (c.prebuildBeside) {
      prebuild = std::thread([&tree] { tree.prebuildTree(); });
    }
    arena.execute([&] {
      tbb::parallel_for(std::size_t{0}, rays.size(), [&](std::size_t r) {
        counts[r] = tree.countIntersections(rays[r].origin, rays[r].direction);
      });
    });
    if (prebuild.joinable()) {
      prebuild.join();
    }
    ASSERT_EQ(counts, expected) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(
    LazyTrees, NestedBuildTest,
    ::testing::Values(NestedBuildCase{"LOGSQUARED", PlaneSelectionAlgorithm::LOGSQUARED, false, 30},
                      NestedBuildCase{"LOG", PlaneSelectionAlgorithm::LOG, false, 30},
                      NestedBuildCase{"LOGSQUARED with prebuildTree beside",
                                      PlaneSelectionAlgorithm::LOGSQUARED, true, 8}),
    [](const ::testing::TestParamInfo<NestedBuildCase>& info) {
      std::string name;
      for (const char* p = info.param.label; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) {
          name += *p;
        }
      }
      return name;
    });

// The built tree as text: its dump and every split plane with its box.
std::string builtTreeText(KDTree& tree) {
  std::ostringstream text;
  text << tree << "\n";
  for (auto [it, end] = tree.getPlanes(); it != end; ++it) {
    const auto [plane, box] = *it;
    text << plane << " " << test::toText(box.minPoint) << " " << test::toText(box.maxPoint) << "\n";
  }
  return text.str();
}

class CancelledLoopTest : public ::testing::TestWithParam<PlaneSelectionAlgorithm::Algorithm> {};

// A native caller's parallel loop that ends in an exception while its queries build nodes:
// TBB then cancels the loop's tasks not yet run, and with them every loop run in its context.
// The node builds' own loops must not be among those: cut short, they would leave a node made
// from part of its objects, for good. Afterwards the tree is the one a single thread builds.
TEST_P(CancelledLoopTest, NodeBuildsOfACancelledCallerStayWhole) {
  constexpr int kCancelledRounds = 6;
  const test::TestMesh mesh = test::makeRandomSoup(10000, 29, 0.005, 0.2);
  const std::vector<test::Ray> rays = test::makeRandomRays(mesh, 256, 37);
  const test::QuietLog quiet;
  KDTree reference(mesh.vertices, mesh.faces, GetParam());
  reference.prebuildTree();
  const std::string expected = builtTreeText(reference);
  std::vector<std::uint64_t> counts;
  for (const test::Ray& ray : rays) {
    counts.push_back(reference.countIntersections(ray.origin, ray.direction));
  }

  for (int round = 0; round < kCancelledRounds; ++round) {
    KDTree tree(mesh.vertices, mesh.faces, GetParam());
    std::atomic<bool> building{false};
    EXPECT_THROW(tbb::parallel_for(std::size_t{0}, rays.size(),
                                   [&](std::size_t r) {
                                     if (r == rays.size() / 2) {
                                       // Fail while other bodies are inside node builds.
                                       while (!building.load()) {
                                         std::this_thread::yield();
                                       }
                                       std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                       throw std::runtime_error("the caller's own failure");
                                     }
                                     building = true;
                                     tree.countIntersections(rays[r].origin, rays[r].direction);
                                   }),
                 std::runtime_error);
    tree.prebuildTree();
    ASSERT_EQ(builtTreeText(tree), expected) << "round " << round;
    for (std::size_t r = 0; r < rays.size(); ++r) {
      ASSERT_EQ(tree.countIntersections(rays[r].origin, rays[r].direction), counts[r])
          << "round " << round << ", ray " << r;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    LazyTrees, CancelledLoopTest,
    ::testing::Values(PlaneSelectionAlgorithm::LOG, PlaneSelectionAlgorithm::LOGSQUARED),
    [](const ::testing::TestParamInfo<PlaneSelectionAlgorithm::Algorithm>& info) {
      return info.param == PlaneSelectionAlgorithm::LOG ? "LOG" : "LOGSQUARED";
    });

// Queries run as the bodies of a parallel loop over leaves large enough for the leaf's own
// parallel loop: a thread waiting there picks up other queries of the outer loop, which run
// nested on its stack. Every answer stays its own.
TEST(TreeConcurrencyTest, QueriesNestedInAParallelLoopKeepTheirOwnWalks) {
  const test::TestMesh mesh = test::makeTorus(1.0, 0.35, 96, 48);
  const std::vector<test::Ray> rays = test::makeRandomRays(mesh, 1000, 13);
  std::vector<std::set<Point>> expected;
  for (const test::Ray& ray : rays) {
    expected.push_back(test::bruteForceIntersections(mesh, ray));
  }
  const test::QuietLog quiet;
  // Two leaves of 4,608 faces each, and one leaf of all 9,216.
  KDTree split(mesh.vertices, mesh.faces, std::make_shared<test::MedianSplitPlane>(5000));
  KDTree single(mesh.vertices, mesh.faces, PlaneSelectionAlgorithm::NOTREE);
  ASSERT_GE(mesh.faces.size() / 2, kParallelObjects);
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<std::size_t> wrong{0};
    tbb::parallel_for(std::size_t{0}, rays.size(), [&](std::size_t r) {
      for (KDTree* tree : {&split, &single}) {
        std::set<Point> points;
        tree->getIntersections(rays[r].origin, rays[r].direction, points);
        if (points != expected[r]) {
          ++wrong;
        }
      }
    });
    EXPECT_EQ(wrong.load(), 0u) << "round " << round;
  }
}

TEST(TreeConcurrencyTest, QueriesBuildsPlaneWalksAndDumpsOverlapOnOneTree) {
  const test::TestMesh mesh = test::makeTorus(1.0, 0.35, 32, 16);
  const std::vector<test::Ray> rays = test::makeRandomRays(mesh, 200, 11);
  std::vector<std::size_t> expected;
  for (const test::Ray& ray : rays) {
    expected.push_back(test::bruteForceIntersections(mesh, ray).size());
  }
  const test::QuietLog quiet;
  for (int round = 0; round < kRounds; ++round) {
    KDTree tree(mesh.vertices, mesh.faces, std::make_shared<test::MedianSplitPlane>(2));
    std::atomic<std::size_t> wrongCounts{0};
    std::atomic<std::size_t> planeWalkLengths{0};
    const auto query = [&](std::size_t offset) {
      for (std::size_t k = 0; k < rays.size(); ++k) {
        const std::size_t r = (k + offset) % rays.size();
        if (tree.countIntersections(rays[r].origin, rays[r].direction) != expected[r]) {
          ++wrongCounts;
        }
      }
    };
    const auto walkPlanes = [&] {
      std::size_t count = 0;
      for (auto [it, end] = tree.getPlanes(); it != end; ++it) {
        ++count;
      }
      planeWalkLengths += count;
    };
    const auto dumpRepeatedly = [&] {
      for (int k = 0; k < 20; ++k) {
        std::ostringstream text;
        text << tree;
      }
    };
    runTogether({[&] { query(0); }, [&] { query(70); }, [&] { query(140); },
                 [&] { tree.prebuildTree(); }, walkPlanes, walkPlanes, dumpRepeatedly});
    EXPECT_EQ(wrongCounts.load(), 0u);

    // Whatever order the threads built it in, the tree is the one a single thread builds.
    std::size_t planes = 0;
    for (auto [it, end] = tree.getPlanes(); it != end; ++it) {
      ++planes;
    }
    EXPECT_EQ(planeWalkLengths.load(), 2 * planes);
    std::ostringstream text;
    text << tree;
    EXPECT_EQ(text.str().find("None"), std::string::npos);
  }
}

TEST(TreeConcurrencyTest, BothChildrenBuiltAtOnceReleaseTheParametersOnce) {
  std::vector<GeometryObject> objects;
  NodeRegistry registry;
  SplitParam param;
  param.geometryObjects = &objects;
  param.objectSubset = ObjectIdList{};
  param.box = Box{{0, 0, 0}, {1, 1, 1}};
  param.planeSelectionAlgorithm = std::make_shared<NoTreePlane>();
  param.nodeRegistry = &registry;
  const test::QuietLog quiet;
  for (int round = 0; round < 200; ++round) {
    std::array<std::unique_ptr<ObjectIdList>, 2> sides{std::make_unique<ObjectIdList>(),
                                                       std::make_unique<ObjectIdList>()};
    auto node = std::make_shared<SplitNode>(
        param, Plane(0.5, X), ChildSubsets(std::in_place_index<0>, std::move(sides)), 0);
    std::array<std::shared_ptr<TreeNode>, 4> seen;
    runTogether({[&] { seen[0] = node->getChildNode(0); }, [&] { seen[1] = node->getChildNode(1); },
                 [&] { seen[2] = node->getChildNode(1); },
                 [&] {
                   seen[3] = node->getChildNode(0);
                   (void)node->toString();
                   (void)node->holdsSplitParam();
                 }});
    EXPECT_FALSE(node->holdsSplitParam());
    EXPECT_EQ(seen[0], seen[3]);
    EXPECT_EQ(seen[1], seen[2]);
    EXPECT_NE(seen[0], seen[1]);
  }
}

TEST(TreeConcurrencyTest, ConcurrentFirstQueriesOfALeafConvertItsEventsOnce) {
  auto vertices = std::make_shared<VertexList>();
  std::vector<GeometryObject> objects;
  PlaneEventList events;
  for (std::size_t k = 0; k < 50; ++k) {
    const double z = static_cast<double>(k);
    vertices->insert(vertices->end(), {Point{0, 0, z}, Point{1, 0, z}, Point{0, 1, z}});
    objects.emplace_back(Face{3 * k, 3 * k + 1, 3 * k + 2}, k, vertices);
    events.emplace_back(PLANAR, Plane(z, Z), k);
  }
  NodeRegistry registry;
  SplitParam param;
  param.geometryObjects = &objects;
  param.nodeRegistry = &registry;
  test::LogCapture log;
  for (int round = 0; round < 20; ++round) {
    param.objectSubset = events;
    LeafNode leaf(param, 1);
    std::array<std::size_t, 4> counts{};
    std::vector<std::function<void()>> tasks;
    for (std::size_t t = 0; t < counts.size(); ++t) {
      tasks.emplace_back([&, t] {
        std::set<Point> hits;
        leaf.getIntersections({0.25, 0.25, -1}, {0, 0, 1}, hits);
        counts[t] = hits.size();
      });
    }
    runTogether(tasks);
    for (std::size_t count : counts) {
      EXPECT_EQ(count, 50u);
    }
  }
  EXPECT_EQ(log.linesStartingWith("debug LeafNode: Converting").size(), 20u);
}

}  // namespace
}  // namespace kdtree
