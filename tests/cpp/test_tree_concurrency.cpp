// Native callers using one tree from several threads at once: queries, full builds, plane
// walks and dumps overlap on a tree that none of them has built yet.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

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
