/*
 * Exercises KDTree end to end through its public constructors and queries. LogCapture pins the
 * exact log lines each step emits, and the stream dump shows which nodes exist. Construction from
 * vertex and face lists validates the mesh before building anything. The root node is built
 * lazily, on the first query or by prebuildTree, and is kept afterwards. Injected plane searches
 * (a median splitter, a failing wrapper and the EndlessPlane defined here) reach split trees,
 * retried root builds and the depth limit.
 */
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brute_force.h"
#include "core/kd_tree.h"
#include "core/leaf_node.h"
#include "core/split_node.h"
#include "log_capture.h"
#include "test_planes.h"

namespace kdtree {
namespace {

using test::LogCapture;

// One right triangle in the z = 0 plane. A ray straight down at (0.25, 0.25) lies inside it and
// hits exactly once.
const std::vector<Point> kTriangleVertices{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
const std::vector<Face> kTriangleFaces{{0, 1, 2}};

// Renders the tree through its stream operator, which prints the nodes built so far, or a fixed
// message while no root exists.
std::string dump(const KDTree& tree) {
  std::ostringstream out;
  out << tree;
  return out.str();
}

// Each bad mesh must throw from the constructor. The message names the offending face or vertex by
// its position. The two EXPECT_THROW calls at the end pin which exception type the first two cases
// use.
TEST(KDTreeTest, BadMeshesAreRefusedBeforeAnythingIsBuilt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<Point> vertices;
    std::vector<Face> faces;
    const char* mentions;
  };
  const Case cases[] = {
      {"index past the vertices", kTriangleVertices, {{0, 1, 2}, {0, 1, 3}}, "face 1"},
      {"two indices", kTriangleVertices, {{0, 1, 2}, {0, 1}}, "face 1"},
      {"no index", kTriangleVertices, {{}}, "face 0"},
      {"four indices", kTriangleVertices, {{0, 1, 2, 0}}, "face 0"},
      {"NaN coordinate", {{0, 0, 0}, {1, nan, 0}, {0, 1, 0}}, kTriangleFaces, "vertex 1"},
      {"infinite coordinate", {{0, 0, 0}, {1, 0, 0}, {0, 1, -inf}}, kTriangleFaces, "vertex 2"},
  };
  // A case that throws neither caught type escapes and fails the test. One that does not throw at
  // all reaches ADD_FAILURE.
  for (const Case& c : cases) {
    LogCapture log;
    try {
      KDTree tree(c.vertices, c.faces, PlaneSelectionAlgorithm::NOTREE);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::out_of_range& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
    // Whatever the outcome, only the opening info line may be logged, so validation runs after
    // that line and before any split parameters are set up.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"info KDTree: Constructing from vertices and faces"}))
        << c.name;
  }
  EXPECT_THROW(KDTree(kTriangleVertices, {{0, 1, 3}}, PlaneSelectionAlgorithm::NOTREE),
               std::out_of_range);
  EXPECT_THROW(KDTree(kTriangleVertices, {{0, 1}}, PlaneSelectionAlgorithm::NOTREE),
               std::invalid_argument);
}

// An enumerator value outside the known algorithms gets past mesh validation and then fails with
// runtime_error. The log again stops at the first line, so the algorithm is resolved before the
// completion debug line.
TEST(KDTreeTest, UnknownAlgorithmFailsAfterTheMeshIsRead) {
  LogCapture log;
  try {
    KDTree tree(kTriangleVertices, kTriangleFaces,
                static_cast<PlaneSelectionAlgorithm::Algorithm>(7));
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown algorithm");
  }
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"info KDTree: Constructing from vertices and faces"}));
}

TEST(KDTreeTest, OneTriangleEndToEndWithItsLogLinesAndDump) {
  LogCapture log;
  // With NOTREE, construction logs two lines and builds no root, so the dump shows the empty-root
  // message.
  KDTree tree(kTriangleVertices, kTriangleFaces, PlaneSelectionAlgorithm::NOTREE);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "info KDTree: Constructing from vertices and faces",
                             "debug KDTree: Construction complete, split parameters initialized",
                         }));
  EXPECT_EQ(dump(tree), "KDTree rootNode is empty!");

  log.clear();
  // The first query builds the root through TreeNodeFactory. With planeCost inf against
  // costWithoutSplit 1.0 for one object, node 0 becomes a leaf at depth 0.
  EXPECT_EQ(tree.countIntersections({0.25, 0.25, 1}, {0, 0, -1}), 1u);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "debug KDTree: Counting intersections",
                "debug KDTree: getIntersections called",
                "debug KDTree: getRootNode called",
                "debug TreeNodeFactory: createTreeNode called for nodeId 0",
                "debug TreeNodeFactory: Creating LeafNode for nodeId 0, planeCost: inf, "
                "costWithoutSplit: 1.000000, splitFailsToReduceSize: true",
                "debug LeafNode: Constructed with nodeId 0",
                "debug KDTree: LeafNode with nodeId 0 encountered in getIntersections",
                "debug LeafNode: getIntersections called for nodeId 0",
                "debug LeafNode: getIntersections finished for nodeId 0",
                "info KDTree: getIntersections finished",
                "info KDTree: Intersections counted: 1",
            }));
  EXPECT_EQ(dump(tree), "LeafNode ID: 0, Depth: 0\n");

  log.clear();
  // getIntersections only inserts into the caller's set. The unrelated (5, 5, 5) stays, and the
  // hit (0.25, 0.25, 0), already present, is not duplicated.
  std::set<Point> points{{0.25, 0.25, 0}, {5, 5, 5}};
  tree.getIntersections({0.25, 0.25, 1}, {0, 0, -1}, points);
  EXPECT_EQ(points, (std::set<Point>{{0.25, 0.25, 0}, {5, 5, 5}}));
  // The second query reuses the existing root and logs a single info line, without the counting
  // line that countIntersections adds.
  EXPECT_EQ(log.linesStartingWith("debug KDTree: Root node already exists").size(), 1u);
  EXPECT_EQ(log.linesStartingWith("info "),
            (std::vector<std::string>{"info KDTree: getIntersections finished"}));

  // NOTREE produces no split planes, so the plane range is empty.
  const auto [begin, end] = tree.getPlanes();
  EXPECT_TRUE(begin == end);
  log.clear();
  // prebuildTree returns the tree itself. On an already built leaf root it only fetches the root
  // and finishes.
  EXPECT_EQ(&tree.prebuildTree(), &tree);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "info KDTree: prebuildTree called",
                             "debug KDTree: getRootNode called",
                             "debug KDTree: Root node already exists, returning existing node",
                             "info KDTree: prebuildTree finished",
                         }));
}

TEST(KDTreeTest, EmptyMeshAnswersNothing) {
  // An empty mesh passes validation. The query builds a leaf root with nothing to hit, and the
  // geometry range is empty.
  KDTree tree(std::vector<Point>{}, std::vector<Face>{}, PlaneSelectionAlgorithm::NOTREE);
  EXPECT_EQ(tree.countIntersections({0, 0, 0}, {1, 0, 0}), 0u);
  const auto [begin, end] = tree.getPlanes();
  EXPECT_TRUE(begin == end);
  EXPECT_EQ(dump(tree), "LeafNode ID: 0, Depth: 0\n");
  const auto [first, last] = tree.getGeometry();
  EXPECT_EQ(first, last);
}

TEST(KDTreeTest, BoundingBoxOfTheVertices) {
  // The bounding box of no vertices is the zero box. VertexList entries may hold a point by value
  // or a pointer to one, and both kinds count toward the box.
  EXPECT_EQ(computeVertexBoundingBox({}).minPoint, (Point{0, 0, 0}));
  EXPECT_EQ(computeVertexBoundingBox({}).maxPoint, (Point{0, 0, 0}));
  const Point referenced{-4, 9, 0.5};
  const VertexList mixed{Point{1, 2, 3}, &referenced, Point{0, -1, 7}};
  const Box box = computeVertexBoundingBox(mixed);
  EXPECT_EQ(box.minPoint, (Point{-4, -1, 0.5}));
  EXPECT_EQ(box.maxPoint, (Point{1, 9, 7}));
}

// Lists, a PolySource and reference mode (the trailing false) must report identical hit sets for
// the same random rays.
TEST(KDTreeTest, EveryConstructorGivesTheSameTree) {
  const test::TestMesh mesh = test::makeTorus(1.0, 0.3, 12, 8);
  const std::vector<test::Ray> rays = test::makeRandomRays(mesh, 50, 3);
  test::QuietLog quiet;
  KDTree fromLists(mesh.vertices, mesh.faces, PlaneSelectionAlgorithm::NOTREE);
  KDTree fromSource(PolySource(mesh.vertices, mesh.faces), PlaneSelectionAlgorithm::NOTREE);
  std::vector<Point> callersPoints = mesh.vertices;
  KDTree referencing(callersPoints, mesh.faces, PlaneSelectionAlgorithm::NOTREE, false);
  for (const test::Ray& ray : rays) {
    std::set<Point> a, b, c;
    fromLists.getIntersections(ray.origin, ray.direction, a);
    fromSource.getIntersections(ray.origin, ray.direction, b);
    referencing.getIntersections(ray.origin, ray.direction, c);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
  }
  // Reference mode reads the caller's points as they are now.
  for (Point& p : callersPoints) {
    // Shifting every caller vertex up by 100 moves the referencing tree's mesh. fromLists keeps
    // its own points.
    p[2] += 100.0;
  }
  // Both trees see two hits from above. The upward ray from z = 50 finds nothing in fromLists,
  // which shows its surface stayed near z = 0.
  EXPECT_EQ(referencing.countIntersections({0, 1, 150}, {0, 0, -1}), 2u);
  EXPECT_EQ(fromLists.countIntersections({0, 1, 150}, {0, 0, -1}), 2u);
  EXPECT_EQ(fromLists.countIntersections({0, 1, 50}, {0, 0, 1}), 0u);
}

// getGeometry yields one object per face, in input order, with ids 0 and 1. Each object's vertices
// follow its face's index order. A one-index face is accepted as an object with a single vertex,
// and the copies taken out stay valid after the tree is destroyed.
TEST(KDTreeTest, GeometryIsTheFacesInOrderAndOutlivesTheTree) {
  std::vector<GeometryObject> copies;
  {
    KDTree tree(kTriangleVertices, {{2, 1, 0}, {1}}, PlaneSelectionAlgorithm::NOTREE);
    const auto [first, last] = tree.getGeometry();
    copies.assign(first, last);
  }
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].objectId, 0u);
  EXPECT_EQ(copies[1].objectId, 1u);
  EXPECT_EQ(copies[0].getVertices(), (std::vector<Point>{{0, 1, 0}, {1, 0, 0}, {0, 0, 0}}));
  EXPECT_EQ(copies[1].getVertices(), (std::vector<Point>{{1, 0, 0}}));
}

// A query builds only the nodes its ray visits. prebuildTree then builds every remaining child, so
// children built by the query plus by the prebuild equal two per split node. A second prebuild
// builds nothing but walks the same split nodes.
TEST(KDTreeTest, SplitTreeQueryAndFullBuildLogTheirWalks) {
  const test::TestMesh mesh = test::makeIcosphere(1);
  KDTree tree(mesh.vertices, mesh.faces, std::make_shared<test::MedianSplitPlane>(4));
  LogCapture log;
  EXPECT_EQ(tree.countIntersections({0.1, 0.2, 5}, {0, 0, -1}),
            test::bruteForceIntersections(mesh, {{0.1, 0.2, 5}, {0, 0, -1}}).size());
  // The walk starts at split node 0 and ends in at least one leaf. The two hits must match the
  // brute-force count.
  EXPECT_EQ(log.linesStartingWith("debug KDTree: SplitNode with nodeId 0 encountered").size(), 1u);
  EXPECT_FALSE(log.linesStartingWith("debug KDTree: LeafNode with nodeId ").empty());
  EXPECT_EQ(log.linesStartingWith("info "),
            (std::vector<std::string>{"info KDTree: getIntersections finished",
                                      "info KDTree: Intersections counted: 2"}));
  // A query builds only what its ray visits.
  const std::size_t builtByQuery = log.linesStartingWith("debug SplitNode: Building child").size();

  log.clear();
  tree.prebuildTree();
  const std::vector<std::string> first = log.lines();
  const std::size_t splits = log.linesStartingWith("debug KDTree: SplitNode encountered").size();
  EXPECT_GT(splits, 3u);
  EXPECT_EQ(log.linesStartingWith("debug SplitNode: Building child").size() + builtByQuery,
            2 * splits);
  EXPECT_EQ(first.front(), "info KDTree: prebuildTree called");
  EXPECT_EQ(first.back(), "info KDTree: prebuildTree finished");
  // After a full build, the dump begins with the root split node, and no split node shows a
  // missing ("None") child.
  EXPECT_EQ(dump(tree).rfind("SplitNode ID:  0, Depth: 0, Plane: (", 0), 0u);
  EXPECT_EQ(dump(tree).find("None"), std::string::npos);

  log.clear();
  tree.prebuildTree();
  EXPECT_TRUE(log.linesStartingWith("debug SplitNode: Building child").empty());
  EXPECT_EQ(log.linesStartingWith("debug KDTree: SplitNode encountered").size(), splits);
}

// The wrapped NoTreePlane search throws on the call listed in its set. The first query's build
// throws and leaves the root empty. The retry calls the search again and succeeds, two calls in
// all.
TEST(KDTreeTest, FailedRootBuildIsRetried) {
  auto search = std::make_shared<test::FailingPlane>(std::make_shared<NoTreePlane>(),
                                                     std::set<std::size_t>{1});
  KDTree tree(kTriangleVertices, kTriangleFaces, search);
  test::QuietLog quiet;
  EXPECT_THROW(tree.countIntersections({0.25, 0.25, 1}, {0, 0, -1}), std::runtime_error);
  EXPECT_EQ(dump(tree), "KDTree rootNode is empty!");
  EXPECT_EQ(tree.countIntersections({0.25, 0.25, 1}, {0, 0, -1}), 1u);
  EXPECT_EQ(search->callCount(), 2u);
}

// Splits every node with a plane one unit below its box on the default axis, sending every
// object to both sides at no cost: nothing but the depth limit ends the tree.
class EndlessPlane : public PlaneSelectionAlgorithm {
 public:
  // Both children get a full copy of the ids at cost 0, so no size or cost check can turn a node
  // into a leaf.
  std::tuple<Plane, double, ChildSubsets> findPlane(const SplitParam& param) override {
    const ObjectIdList ids = getGeometryIndices(param.objectSubset);
    const Direction axis = param.defaultOrientation;
    std::array<std::unique_ptr<ObjectIdList>, 2> sides{std::make_unique<ObjectIdList>(ids),
                                                       std::make_unique<ObjectIdList>(ids)};
    return {Plane(param.box.minPoint[axis] - 1.0, axis), 0.0,
            ChildSubsets(std::in_place_index<0>, std::move(sides))};
  }
};

// Every node above depth 64 is split, which gives 64 split nodes on the ray's path. The factory's
// depth check turns the depth-64 node into a leaf with a warning. That leaf's id,
// 18446744073709551615, must differ from its depth-63 parent's 18446744073709551614.
TEST(KDTreeTest, EveryNodeAtDepth64IsALeafWhateverTheSearchSays) {
  // Each plane lies below the ray's box, so the query follows the greater children only: the
  // ids 2^(d+1) - 2, whose next heap number would wrap onto the parent's id at level 63.
  KDTree tree(kTriangleVertices, kTriangleFaces, std::make_shared<EndlessPlane>());
  LogCapture log;
  EXPECT_EQ(tree.countIntersections({0.25, 0.25, 1}, {0, 0, -1}), 1u);
  EXPECT_EQ(log.linesStartingWith("warning "),
            (std::vector<std::string>{"warning TreeNodeFactory: Max recursion depth reached, "
                                      "creating LeafNode for nodeId 18446744073709551615"}));
  EXPECT_EQ(log.linesStartingWith("debug KDTree: SplitNode with nodeId ").size(), 64u);
  EXPECT_EQ(log.linesStartingWith("debug KDTree: LeafNode with nodeId "),
            (std::vector<std::string>{"debug KDTree: LeafNode with nodeId 18446744073709551615 "
                                      "encountered in getIntersections"}));
  const std::string text = dump(tree);
  EXPECT_NE(text.find("SplitNode ID:  18446744073709551614, Depth: 63, Plane: "),
            std::string::npos);
  // The parent at depth 63 has no lesser child, and the depth-64 leaf follows it directly in the
  // dump.
  EXPECT_NE(text.find("Children; Lesser: None; Greater: 18446744073709551615\n"
                      "LeafNode ID: 18446744073709551615, Depth: 64\n"),
            std::string::npos);
}

}  // namespace
}  // namespace kdtree
