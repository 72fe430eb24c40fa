/*
 * Builds KDTree from mesh files on disk and compares the result with building from lists. The
 * fixture writes a temporary directory holding tetrahedron node and face files numbered from 0 and
 * from 1, an empty face file, an OFF cube, a binary STL octahedron and some awkwardly named files.
 * outcomeOf turns each pair of paths into either an object count or the exception text. Node and
 * face files generated for an icosphere and a torus must match the list constructor hit for hit,
 * and brute force.
 */
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brute_force.h"
#include "core/kd_tree.h"
#include "input/tetgen_adapter.h"
#include "log_capture.h"
#include "mesh_file_fixtures.h"

namespace kdtree {
namespace {

using test::binaryStlBlock;
using test::expectMatchesBruteForce;
using test::kCubeOff;
using test::kEmptyFaceFile;
using test::LogCapture;
using test::makeIcosphere;
using test::makeRandomRays;
using test::makeTorus;
using test::octahedron;
using test::QuietLog;
using test::Ray;
using test::TempDirectory;
using test::TestMesh;
using test::tetrahedronFaceFile;
using test::tetrahedronNodeFile;
using test::TreeAlgorithm;
using test::WorkingDirectory;

using test::kFailure;
using test::kFailureWithHint;

// The mesh as a node file and a face file, every coordinate with all its digits.
std::string nodeFileOf(const std::vector<Point>& vertices, int first) {
  // The header gives the vertex count, dimension 3 and two zero fields. %.17g prints each
  // coordinate with enough digits to read back as the same double.
  std::string text = std::to_string(vertices.size()) + " 3 0 0\n";
  // 128 bytes fit an index and three 17-digit numbers with exponents. snprintf truncates rather
  // than overrunning.
  char line[128];
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    std::snprintf(line, sizeof line, "%zu %.17g %.17g %.17g\n", i + first, vertices[i][0],
                  vertices[i][1], vertices[i][2]);
    text += line;
  }
  return text;
}

// Each face line starts with its own index, then its corners, all shifted by `first`. Files
// numbered from 1 therefore describe the same mesh as files numbered from 0.
std::string faceFileOf(const std::vector<Face>& faces, int first) {
  std::string text = std::to_string(faces.size()) + " 0\n";
  for (std::size_t i = 0; i < faces.size(); ++i) {
    text += std::to_string(i + first);
    for (std::size_t corner : faces[i]) {
      text += " " + std::to_string(corner + first);
    }
    text += "\n";
  }
  return text;
}

// ---- What two paths give ----

struct PairCase {
  std::string label;
  std::string first;
  std::string second;
  // "objects: N" for a tree, else the text of the exception.
  std::string outcome;
};

class TreeFromFilesTest : public ::testing::Test {
 protected:
  // Each test gets a fresh directory. none.face and empty.face hold the same empty face list under
  // two names, and "node" is an empty file beside node.node.
  TreeFromFilesTest() {
    directory.write("tet.node", tetrahedronNodeFile(0));
    directory.write("tet.face", tetrahedronFaceFile(0));
    directory.write("one.node", tetrahedronNodeFile(1));
    directory.write("one.face", tetrahedronFaceFile(1));
    directory.write("none.face", kEmptyFaceFile);
    directory.write("empty.face", kEmptyFaceFile);
    directory.write("cube.off", kCubeOff);
    directory.write("octahedron.stl", binaryStlBlock(octahedron(), false));
    directory.write("upper.NODE", tetrahedronNodeFile(0));
    directory.write("data.old/mesh", tetrahedronNodeFile(0));
    directory.write("node.node", tetrahedronNodeFile(0));
    directory.write("node", "");
  }

  // Builds the tree from two paths relative to the directory, and describes the outcome.
  std::string outcomeOf(const std::string& first, const std::string& second) const {
    const QuietLog quiet;
    try {
      // Only the object count is reported, and NOTREE builds no nodes here.
      const KDTree tree(first, second, PlaneSelectionAlgorithm::NOTREE);
      const auto [begin, end] = tree.getGeometry();
      return "objects: " + std::to_string(end - begin);
    } catch (const std::out_of_range& error) {
      // out_of_range is tagged, so a failed map lookup can be told apart from the plain messages
      // of the other exceptions.
      return std::string("out_of_range: ") + error.what();
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  TempDirectory directory;
};

TEST_F(TreeFromFilesTest, EveryPairOfPathsGivesItsOutcome) {
  const std::string nodes = "The Polyhedron already has well defined nodes! The information of ";
  const std::string faces = "The Polyhedron already has well defined faces! The information of ";
  const std::string missing = "TetgenAdapter::getPolyhedralSource(): File ";
  // A node file followed by a face file gives the tetrahedron's 4 objects. A second source of
  // nodes after nodes or after an OFF, or of faces after an OFF, is named as redundant. A face
  // file given first fails with the hint, unless it lists no faces, in which case the second file
  // alone decides the count. An upper-case extension, or a dot found only in a directory name,
  // fails the extension lookup.
  const PairCase cases[] = {
      {"node and face from 0", "tet.node", "tet.face", "objects: 4"},
      {"node and face from 1", "one.node", "one.face", "objects: 4"},
      {"node twice", "tet.node", "tet.node", nodes + "tet.node is redundant!"},
      {"node then OFF", "tet.node", "cube.off", nodes + "cube.off is redundant!"},
      {"node then STL", "tet.node", "octahedron.stl", nodes + "octahedron.stl is redundant!"},
      {"wrong order", "tet.face", "tet.node", kFailureWithHint},
      {"wrong order, second path missing", "tet.face", "gone.node", kFailureWithHint},
      {"no faces then node", "none.face", "tet.node", "objects: 0"},
      {"no faces then faces", "none.face", "tet.face", kFailureWithHint},
      {"no faces twice", "none.face", "empty.face", "objects: 0"},
      {"no faces then OFF", "none.face", "cube.off", "objects: 12"},
      {"no faces then STL", "none.face", "octahedron.stl", "objects: 8"},
      {"OFF then face", "cube.off", "tet.face", faces + "tet.face is redundant!"},
      {"OFF then node", "cube.off", "tet.node", nodes + "tet.node is redundant!"},
      {"OFF twice", "cube.off", "cube.off", nodes + "cube.off is redundant!"},
      {"first path missing", "gone.node", "tet.face", missing + "gone.node does not exist"},
      {"second path missing", "tet.node", "gone.face", missing + "gone.face does not exist"},
      {"upper-case extension", "upper.NODE", "tet.face", "out_of_range: invalid map<K, T> key"},
      {"dot in a directory only", "data.old/mesh", "tet.face",
       "out_of_range: invalid map<K, T> key"},
      {"file named node reads node.node", "node", "tet.face", "objects: 4"},
  };
  // The table's paths are relative, so the loop runs with the temporary directory as the working
  // directory.
  const WorkingDirectory inside(directory.path(""));
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcomeOf(c.first, c.second), c.outcome);
  }
}

// Both the 1-based pair and the 0-based pair must give the same four faces, with the same vertex
// indices and points, in the same order.
TEST_F(TreeFromFilesTest, NumberingFromOneGivesTheSameTreeAsFromZero) {
  const QuietLog quiet;
  const KDTree zero(directory.path("tet.node"), directory.path("tet.face"),
                    PlaneSelectionAlgorithm::NOTREE);
  const KDTree one(directory.path("one.node"), directory.path("one.face"),
                   PlaneSelectionAlgorithm::NOTREE);
  const auto [zeroBegin, zeroEnd] = zero.getGeometry();
  const auto [oneBegin, oneEnd] = one.getGeometry();
  ASSERT_EQ(zeroEnd - zeroBegin, 4);
  ASSERT_EQ(oneEnd - oneBegin, 4);
  for (std::size_t id = 0; id < 4; ++id) {
    EXPECT_EQ(zeroBegin[id].objectId, id);
    EXPECT_EQ(zeroBegin[id].getVertexIndices(), test::kTetrahedronFaces[id]);
    EXPECT_EQ(oneBegin[id].getVertexIndices(), zeroBegin[id].getVertexIndices());
    EXPECT_EQ(oneBegin[id].getVertices(), zeroBegin[id].getVertices());
  }
}

TEST_F(TreeFromFilesTest, RayThroughTheSolidMeetsTwoFaces) {
  const QuietLog quiet;
  KDTree tree(directory.path("tet.node"), directory.path("tet.face"),
              PlaneSelectionAlgorithm::NOTREE);
  const Point origin{0.3, 0.4, -1.0};
  // A vertical ray from below crosses the tetrahedron twice. The set holds the base point at z = 0
  // first and the exit at z = 1.3, up to rounding, last.
  EXPECT_EQ(tree.countIntersections(origin, {0.0, 0.0, 1.0}), 2u);
  std::set<Point> points;
  tree.getIntersections(origin, {0.0, 0.0, 1.0}, points);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(*points.begin(), (Point{0.3, 0.4, 0.0}));
  EXPECT_NEAR((*points.rbegin())[Z], 1.3, 1e-12);
}

// The "Data fetched" line comes only after a build from files succeeds. The failing build logs no
// info line at all, not even the opening one, so the files are read before list construction
// begins.
TEST_F(TreeFromFilesTest, DataFetchedIsLoggedAfterConstructionAndOnlyOnSuccess) {
  const LogCapture capture;
  {
    const KDTree tree(directory.path("tet.node"), directory.path("tet.face"),
                      PlaneSelectionAlgorithm::NOTREE);
  }
  EXPECT_EQ(capture.linesStartingWith("info"),
            (std::vector<std::string>{"info KDTree: Constructing from vertices and faces",
                                      "info KDTree: Data fetched from node and face file paths"}));
  const LogCapture failing;
  EXPECT_THROW(KDTree(directory.path("tet.node"), directory.path("gone.face"),
                      PlaneSelectionAlgorithm::NOTREE),
               std::runtime_error);
  EXPECT_TRUE(failing.linesStartingWith("info").empty());
}

// ---- Files against lists ----

TEST_F(TreeFromFilesTest, MeshThroughFilesMatchesTheSameMeshThroughLists) {
  const TestMesh meshes[] = {makeIcosphere(2), makeTorus(1.0, 0.35, 24, 12)};
  // The constructor hands the algorithm on unchanged; the searches have their own checks.
  const PlaneSelectionAlgorithm::Algorithm algorithms[] = {PlaneSelectionAlgorithm::NOTREE};
  // Each mesh is written twice, numbered from 0 and from 1, under its own stem so that no pair
  // overwrites another.
  for (std::size_t m = 0; m < std::size(meshes); ++m) {
    const TestMesh& mesh = meshes[m];
    for (int first : {0, 1}) {
      const std::string stem = "mesh" + std::to_string(m) + "from" + std::to_string(first);
      const std::string node = directory.write(stem + ".node", nodeFileOf(mesh.vertices, first));
      const std::string face = directory.write(stem + ".face", faceFileOf(mesh.faces, first));
      const std::vector<Ray> rays = makeRandomRays(mesh, 150, 11);
      for (PlaneSelectionAlgorithm::Algorithm algorithm : algorithms) {
        SCOPED_TRACE(stem + " algorithm " + std::to_string(algorithm));
        const QuietLog quiet;
        KDTree fromFiles(node, face, algorithm);
        KDTree fromLists(mesh.vertices, mesh.faces, algorithm);
        const auto [filesBegin, filesEnd] = fromFiles.getGeometry();
        const auto [listsBegin, listsEnd] = fromLists.getGeometry();
        // Files and lists must agree on object count, ids, vertex indices and points, in order,
        // before their hit sets are compared ray by ray.
        ASSERT_EQ(filesEnd - filesBegin, listsEnd - listsBegin);
        for (auto f = filesBegin, l = listsBegin; f != filesEnd; ++f, ++l) {
          EXPECT_EQ(f->objectId, l->objectId);
          EXPECT_EQ(f->getVertexIndices(), l->getVertexIndices());
          EXPECT_EQ(f->getVertices(), l->getVertices());
        }
        for (const Ray& ray : rays) {
          std::set<Point> filesPoints;
          std::set<Point> listsPoints;
          fromFiles.getIntersections(ray.origin, ray.direction, filesPoints);
          fromLists.getIntersections(ray.origin, ray.direction, listsPoints);
          EXPECT_EQ(filesPoints, listsPoints);
        }
      }
      // The file-built tree is also checked against brute force. The factory ignores its mesh
      // argument and reads back the files just written.
      expectMatchesBruteForce(TreeAlgorithm{"NOTREE from files",
                                            [&](const TestMesh&) {
                                              return std::make_unique<KDTree>(
                                                  node, face, PlaneSelectionAlgorithm::NOTREE);
                                            }},
                              mesh, rays);
    }
  }
}

}  // namespace
}  // namespace kdtree
