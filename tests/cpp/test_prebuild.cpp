// The full build, whose subtrees are built in parallel, against the breadth-first build that
// requests the nodes level by level: the same tree to the bit (dump, node ids, planes with
// their boxes, answers), with any number of threads and inside a caller's parallel loop; and
// a failure deep in the tree that ends the build, keeps what was built, and lets the next call
// finish the tree.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "brute_force.h"
#include "core/kd_tree.h"
#include "core/split_node.h"
#include "log_capture.h"

namespace kdtree {
namespace test {
namespace {

using Algorithm = PlaneSelectionAlgorithm::Algorithm;

constexpr std::size_t kRays = 200;

// What a built tree shows: its dump (every node id), its planes with their boxes to the bit,
// and the points of each ray.
struct TreeRecord {
  std::string dump;
  std::vector<std::string> planes;
  std::vector<std::set<Point>> answers;

  bool operator==(const TreeRecord& other) const {
    return dump == other.dump && planes == other.planes && answers == other.answers;
  }
};

std::string bitsOf(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return std::to_string(bits);
}

TreeRecord recordOf(KDTree& tree, const std::vector<Ray>& rays) {
  TreeRecord record;
  std::ostringstream dump;
  dump << tree;
  record.dump = dump.str();
  const auto [first, last] = tree.getPlanes();
  for (auto it = first; it != last; ++it) {
    const auto [plane, box] = *it;
    std::string text = std::to_string(plane.orientation) + " " + bitsOf(plane.axisCoordinate);
    for (Direction d : DIRECTIONS) {
      text += " " + bitsOf(box.minPoint[d]) + " " + bitsOf(box.maxPoint[d]);
    }
    record.planes.push_back(text);
  }
  for (const Ray& ray : rays) {
    record.answers.emplace_back();
    tree.getIntersections(ray.origin, ray.direction, record.answers.back());
  }
  return record;
}

// Requests every node level by level, lesser child first, as one thread walking the tree.
void buildBreadthFirst(KDTree& tree) {
  std::deque<std::shared_ptr<TreeNode>> pending{tree.getRootNode()};
  for (; !pending.empty(); pending.pop_front()) {
    if (pending.front()->kind == NodeKind::SPLIT) {
      auto& split = static_cast<SplitNode&>(*pending.front());
      pending.push_back(split.getChildNode(0));
      pending.push_back(split.getChildNode(1));
    }
  }
}

struct BuildCase {
  Algorithm algorithm;
  TestMesh mesh;
};

// Up to 200,000 faces for LOG, whose top nodes are split in many parallel chunks; fewer for
// the searches that cost more per node.
std::vector<BuildCase> buildCases() {
  return {{PlaneSelectionAlgorithm::LOG, makeUvSphere(401, 250)},
          {PlaneSelectionAlgorithm::LOG, makeTriangleCube(32)},
          {PlaneSelectionAlgorithm::LOG, makeRandomSoup(5000, 8)},
          {PlaneSelectionAlgorithm::LOGSQUARED, makeTorus(1.0, 0.35, 160, 80)},
          {PlaneSelectionAlgorithm::LOGSQUARED, makeTriangleCube(16)},
          {PlaneSelectionAlgorithm::QUADRATIC, makeTorus(1.0, 0.35, 32, 16)},
          {PlaneSelectionAlgorithm::NOTREE, makeRandomSoup(500, 9)}};
}

TEST(PrebuildTest, ParallelBuildIsTheBreadthFirstBuildWithAnyThreads) {
  const std::size_t allThreads = std::max(3u, std::thread::hardware_concurrency());
  std::uint64_t seed = 70;
  for (const BuildCase& c : buildCases()) {
    SCOPED_TRACE(c.mesh.name + ", algorithm " + std::to_string(c.algorithm));
    const std::vector<Ray> rays = makeRandomRays(c.mesh, kRays, ++seed);
    const QuietLog quiet;
    KDTree breadthFirst(c.mesh.vertices, c.mesh.faces, c.algorithm);
    buildBreadthFirst(breadthFirst);
    const TreeRecord expected = recordOf(breadthFirst, rays);
    if (c.algorithm != PlaneSelectionAlgorithm::NOTREE) {
      EXPECT_GT(expected.planes.size(), 10u);
    }
    for (std::size_t threads : {std::size_t{1}, std::size_t{2}, allThreads}) {
      const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      KDTree tree(c.mesh.vertices, c.mesh.faces, c.algorithm);
      tree.prebuildTree();
      EXPECT_TRUE(recordOf(tree, rays) == expected) << threads << " threads";
    }
  }
}

// Full builds as the bodies of a caller's parallel loop: of trees of their own, and of one
// tree at once, each of whose nodes is then requested by several builds.
TEST(PrebuildTest, BuildsInsideACallersParallelLoop) {
  const TestMesh mesh = makeTorus(1.0, 0.35, 128, 64);
  const std::vector<Ray> rays = makeRandomRays(mesh, kRays, 81);
  const QuietLog quiet;
  KDTree breadthFirst(mesh.vertices, mesh.faces);
  buildBreadthFirst(breadthFirst);
  const TreeRecord expected = recordOf(breadthFirst, rays);

  constexpr std::size_t kTrees = 6;
  std::vector<std::unique_ptr<KDTree>> trees;
  for (std::size_t t = 0; t < kTrees; ++t) {
    trees.push_back(std::make_unique<KDTree>(mesh.vertices, mesh.faces));
  }
  KDTree shared(mesh.vertices, mesh.faces);
  tbb::parallel_for(std::size_t{0}, 2 * kTrees,
                    [&](std::size_t i) { (i % 2 == 0 ? *trees[i / 2] : shared).prebuildTree(); });
  for (const auto& tree : trees) {
    EXPECT_TRUE(recordOf(*tree, rays) == expected);
  }
  EXPECT_TRUE(recordOf(shared, rays) == expected);
}

// Forwards to LOG, except that while armed every search of a node of fewer than `objects`
// events runs out of memory: the deep nodes, many of them at once in different subtrees.
class ExhaustedDeepPlane : public PlaneSelectionAlgorithm {
 public:
  explicit ExhaustedDeepPlane(std::size_t events) : events(events) {}

  std::tuple<Plane, double, ChildSubsets> findPlane(const SplitParam& param) override {
    const auto* list = std::get_if<PlaneEventList>(&param.objectSubset);
    if (armed.load() && list != nullptr && list->size() < events) {
      ++failures;
      throw std::bad_alloc();
    }
    return log->findPlane(param);
  }

  std::atomic<bool> armed{true};
  std::atomic<std::size_t> failures{0};

 private:
  std::size_t events;
  std::shared_ptr<PlaneSelectionAlgorithm> log =
      createPlaneSelectionAlgorithm(PlaneSelectionAlgorithm::LOG);
};

std::size_t splitNodesIn(const std::string& dump) {
  std::size_t count = 0;
  for (std::size_t at = dump.find("SplitNode ID"); at != std::string::npos;
       at = dump.find("SplitNode ID", at + 1)) {
    ++count;
  }
  return count;
}

TEST(PrebuildTest, FailureDeepInTheTreeKeepsWhatWasBuiltAndTheNextCallFinishes) {
  const TestMesh mesh = makeTorus(1.0, 0.35, 128, 64);
  const std::vector<Ray> rays = makeRandomRays(mesh, kRays, 82);
  const std::size_t allThreads = std::max(3u, std::thread::hardware_concurrency());
  TreeRecord expected;
  {
    const QuietLog quiet;
    KDTree breadthFirst(mesh.vertices, mesh.faces);
    buildBreadthFirst(breadthFirst);
    expected = recordOf(breadthFirst, rays);
  }
  for (std::size_t threads : {std::size_t{1}, allThreads}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    auto search = std::make_shared<ExhaustedDeepPlane>(600);
    KDTree tree(mesh.vertices, mesh.faces, search);
    {
      const LogCapture log;
      EXPECT_THROW(tree.prebuildTree(), std::bad_alloc);
      EXPECT_EQ(log.linesStartingWith("info KDTree: prebuildTree finished").size(), 0u);
    }
    EXPECT_GE(search->failures.load(), 1u);
    std::ostringstream partial;
    partial << tree;
    const std::size_t built = splitNodesIn(partial.str());
    EXPECT_GT(built, 3u);
    EXPECT_LT(built, expected.planes.size());

    search->armed = false;
    const QuietLog quiet;
    tree.prebuildTree();
    EXPECT_TRUE(recordOf(tree, rays) == expected);
  }
}

}  // namespace
}  // namespace test
}  // namespace kdtree
