/*
 * Tests TetgenAdapter's loading of meshes: TetGen node and face files, extension dispatch after an
 * existence check, refusal of paths that are not readable regular files, refusal of a second
 * source of nodes or faces, surface formats turned into hull triangles, a silent console, and
 * hostile inputs. The fixture helpers from mesh_file_fixtures do the reading: `read` returns the
 * PolySource, and `outcomeOf` turns a call into text ("N vertices, M faces", an error message, or
 * kFailure / kFailureWithHint) for comparison. Cases that could block or die, such as a FIFO or a
 * malformed file, run inside `runInChild` and hand back only that text.
 */
#include "input/tetgen_adapter.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "mesh_file_fixtures.h"

namespace kdtree {
namespace {

using test::binaryStlBlock;
using test::kChildTimeoutSeconds;
using test::kCubeOff;
using test::kEmptyFaceFile;
using test::kTetrahedronFaces;
using test::kTetrahedronVertices;
using test::octahedron;
using test::outcomeOf;
using test::read;
using test::runInChild;
using test::TempDirectory;
using test::tetrahedronFaceFile;
using test::tetrahedronNodeFile;
using test::textStl;
using test::Triangle;
using test::WorkingDirectory;

using test::kFailure;
using test::kFailureWithHint;

// Takes the points by value and returns them sorted by Point's ordering, so two vertex lists can
// be compared whatever order the hull conversion emits them in.
std::vector<Point> sorted(std::vector<Point> points) {
  std::sort(points.begin(), points.end());
  return points;
}

// Every face is a triangle whose indices lie below the vertex count.
void expectValidTriangles(const PolySource& source) {
  // PolySource is tuple-like (vertices, faces), as std::get<0> and std::get<1> on it elsewhere
  // show. ASSERT_EQ in a void helper returns from this helper only, so the rest of the faces go
  // unchecked after the first one that is not a triangle, while the calling test goes on.
  const auto& [vertices, faces] = source;
  for (const Face& face : faces) {
    ASSERT_EQ(face.size(), 3u);
    for (std::size_t index : face) {
      // Indices are std::size_t, so an index that went negative shows up here as a huge value and
      // fails this check too.
      EXPECT_LT(index, vertices.size());
    }
  }
}

// Half the length of the cross product of the edges a→b and a→c. For (0,0,0), (1,0,0), (0,1,0): u
// = (1,0,0), v = (0,1,0), n = (0,0,1), area 0.5.
double triangleArea(const std::vector<Point>& vertices, const Face& face) {
  const Point& a = vertices[face[0]];
  const Point& b = vertices[face[1]];
  const Point& c = vertices[face[2]];
  const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const double v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                       u[0] * v[1] - u[1] * v[0]};
  return 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
}

// Gives each test a fresh temporary directory. Its `write` returns the path of the written file,
// which tests pass straight to `read`.
class TetgenAdapterTest : public ::testing::Test {
 protected:
  TempDirectory directory;
};

// ---- Node and face files ----

TEST_F(TetgenAdapterTest, NodeAndFaceFilesNumberedFromZeroOrOneGiveTheSameMesh) {
  // `first` is the number of the first node. A distinct stem per pass keeps both file pairs side
  // by side in the directory.
  for (int first : {0, 1}) {
    SCOPED_TRACE(first);
    const std::string stem = "tet" + std::to_string(first);
    // Whichever numbering base the files use, the result must be the same zero-based vertices and
    // faces, so one-based corner indices have to be shifted down.
    const auto [vertices, faces] =
        read({directory.write(stem + ".node", tetrahedronNodeFile(first)),
              directory.write(stem + ".face", tetrahedronFaceFile(first))});
    EXPECT_EQ(vertices, kTetrahedronVertices);
    EXPECT_EQ(faces, kTetrahedronFaces);
  }
}

// An empty path list is not an error: it yields two empty lists.
TEST_F(TetgenAdapterTest, EmptyListGivesEmptyLists) {
  const auto [vertices, faces] = read({});
  EXPECT_TRUE(vertices.empty());
  EXPECT_TRUE(faces.empty());
}

// With four nodes numbered from 0, corner 4 is one past the last node and -1 is one below the
// first. Both must fail with the hint about file order rather than index out of bounds.
TEST_F(TetgenAdapterTest, FaceCornerPastTheNodesFailsWithTheFileOrderHint) {
  const std::string node = directory.write("m.node", tetrahedronNodeFile(0));
  EXPECT_EQ(outcomeOf({node, directory.write("m.face", "1 0\n0 0 1 4\n")}), kFailureWithHint);
  EXPECT_EQ(outcomeOf({node, directory.write("n.face", "1 0\n0 0 1 -1\n")}), kFailureWithHint);
}

TEST_F(TetgenAdapterTest, NumbersThatTheConversionsTakeWholeAreReadAsWritten) {
  // Separators of every kind, signs, exponents, hex floats, comments after a number, and
  // attributes and markers after the required fields.
  const std::string node =
      "# the corners\r\n\t4, 3, 1, 1 # header\r\n"
      "0\t+0.0, -0e0,\t0x0p0 7.5 1\r\n"
      "1 2E0 0.0 0 -1 0\r\n"
      "2,0,2,0,1e-3,0\r\n"
      "  3 0 .0 0x1p1#comment\r\n";
  // Face header "4 1" declares a marker column, so the trailing 5s are markers and not corners.
  // "+3 1 2 +3#c" has signed integers and a comment right after the last corner.
  const std::string face = "4 1\r\n0 0 2 1 5\r\n1, 0, 1, 3, 5\r\n2\t0\t3\t2 5\r\n+3 1 2 +3#c\r\n";
  const auto [vertices, faces] =
      read({directory.write("loose.node", node), directory.write("loose.face", face)});
  EXPECT_EQ(vertices, kTetrahedronVertices);
  EXPECT_EQ(faces, kTetrahedronFaces);
}

// ---- Dispatch by extension and existence ----

TEST_F(TetgenAdapterTest, ExtensionPicksTheLoaderAfterTheExistenceCheck) {
  // "node.node" is what the bare path "node" resolves to. The files named "node" and "face" only
  // make those bare names exist for the existence check.
  directory.write("mesh.node", tetrahedronNodeFile(0));
  directory.write("node.node", tetrahedronNodeFile(1));
  directory.write("node", "not read itself\n");
  directory.write("face", "not read itself\n");
  // Upper-case extension: the lookup is case-sensitive, so this ends in the map's out_of_range,
  // not in the node loader.
  directory.write("upper.NODE", tetrahedronNodeFile(0));
  // The only '.' is in the directory name, so the "extension" is "old/mesh", which is no known
  // key.
  directory.write("data.old/mesh", tetrahedronNodeFile(0));
  // Absolute path of a file never written, so the error message contains the full path.
  const std::string missing = directory.path("missing.node");
  struct Case {
    std::string path;
    std::string outcome;
  };
  // The two "missing" cases show the existence check comes first: a missing file with the unknown
  // extension ".xyz" reports "does not exist", not out_of_range.
  const Case cases[] = {
      {directory.path("mesh.node"), "4 vertices, 0 faces"},
      // No '.' in the whole path: name and extension are both the path, node.node is read.
      {"node", "4 vertices, 0 faces"},
      // ... and a file that the loader is to read must exist as well.
      {"face", "TetgenAdapter::getPolyhedralSource(): File face.face does not exist"},
      {directory.path("upper.NODE"), "out_of_range: invalid map<K, T> key"},
      {directory.path("data.old/mesh"), "out_of_range: invalid map<K, T> key"},
      {missing, "TetgenAdapter::getPolyhedralSource(): File " + missing + " does not exist"},
      {directory.path("missing.xyz"), "TetgenAdapter::getPolyhedralSource(): File " +
                                          directory.path("missing.xyz") + " does not exist"},
  };
  // Makes the bare names "node" and "face" resolve inside the temporary directory for the loop
  // below.
  const WorkingDirectory inside(directory.path(""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcomeOf({c.path}), c.outcome);
  }
}

// A std::string with an embedded NUL. As a C string it would name the existing a.node, so success
// here would mean the path was cut at the NUL.
TEST_F(TetgenAdapterTest, PathWithANulCharacterNamesNoFile) {
  directory.write("a.node", tetrahedronNodeFile(0));
  // The expected message prints the NUL as the two characters "\0", and the full path must be
  // reported as nonexistent.
  const std::string path = directory.path("a.node") + std::string(1, '\0') + "x";
  EXPECT_EQ(outcomeOf({path}), "TetgenAdapter::getPolyhedralSource(): File " +
                                   directory.path("a.node") + "\\0x does not exist");
}

// ---- Paths that are not readable regular files ----

// Kinds of files at a mesh file's path that the adapter must refuse instead of reading as empty.
enum class Unreadable { kDirectory, kFifo, kLinkToDevNull, kLinkToDevZero, kNoReadPermission };

// `label` names the generated test, and `reason` is the tail of the expected message after the
// path.
struct UnreadableCase {
  std::string label;
  Unreadable what;
  std::string reason;
};

// gtest prints the parameter of a failing case through this overload, so only the label appears in
// the log.
void PrintTo(const UnreadableCase& c, std::ostream* out) {
  *out << c.label;
}

// Takes from this process, if it is root, the capabilities that let it read any file.
bool dropReadAnyFile() {
  // A process that is not root already cannot read a mode-0 file, so nothing needs dropping.
  if (::geteuid() != 0) {
    return true;
  }
  // Version 3 header with pid 0, which addresses the caller itself. The data array holds the
  // _LINUX_CAPABILITY_U32S_3 words of each capability set.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // The current sets must be read first, so that capset below writes them back changed only in the
  // cleared bits.
  if (::syscall(SYS_capget, &header, data) != 0) {
    return false;
  }
  // Without clearing these two bits, root reads the chmod-0 file anyway and the "Permission
  // denied" case could not be made. Only the effective set is changed.
  for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    // Capability number / 32 picks the 32-bit word, and number % 32 picks the bit within it.
    data[capability / 32].effective &= ~(1u << (capability % 32));
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Puts the unreadable kind at `path`; false when this process cannot make it.
bool make(Unreadable what, const std::string& path) {
  // Each branch reports failure instead of throwing. The test then sees "cannot make the file" and
  // fails with that text.
  switch (what) {
    case Unreadable::kDirectory:
      // create_directory returns false when the path already exists as well as on error.
      return std::filesystem::create_directory(path);
    case Unreadable::kFifo:
      // Opening a FIFO for reading with no writer blocks, which is why the child arms an alarm
      // before this is read.
      return ::mkfifo(path.c_str(), 0600) == 0;
    case Unreadable::kLinkToDevNull:
      // A symlink to a character device. Checking the link itself would not do, because /dev/null
      // would read as an empty file and /dev/zero as endless zeros.
      return ::symlink("/dev/null", path.c_str()) == 0;
    case Unreadable::kLinkToDevZero:
      return ::symlink("/dev/zero", path.c_str()) == 0;
    case Unreadable::kNoReadPermission:
      // The contents are a valid node file, so the only reason left to fail is the permission. The
      // temporary ofstream is closed at the end of this statement, before chmod.
      std::ofstream(path) << tetrahedronNodeFile(0);
      // Mode 0 removes read permission for everyone. The capability drop is needed only when
      // running as root.
      return ::chmod(path.c_str(), 0) == 0 && dropReadAnyFile();
  }
  // Reached only for a value outside the enum's listed kinds.
  return false;
}

// Parameter: the extension the unreadable file gets ("node", "face" or "off") and the kind of file
// put there.
class UnreadableFileTest
    : public ::testing::TestWithParam<std::tuple<std::string, UnreadableCase>> {};

// As a node file, a face file after a node file, or an OFF file: refused with its path and why,
// and never read as a file without points or faces (a FIFO with no writer must not block).
TEST_P(UnreadableFileTest, IsRefusedWithItsPathAndWhy) {
  // Structured bindings cannot be captured by a C++17 lambda, hence the init-captures of `key` and
  // `c` below.
  const auto& [key, c] = GetParam();
  const std::string outcome = runInChild([&, key = key, c = c] {
    ::alarm(kChildTimeoutSeconds);
    // A directory of the lambda's own, made and removed inside runInChild.
    const TempDirectory directory;
    const std::string path = directory.path("x." + key);
    if (!make(c.what, path)) {
      return std::string("cannot make the file");
    }
    // "node" is followed by an empty face file, and "face" is preceded by a valid node file. That
    // way the unreadable file is reached in its normal place in the sequence, and "off" is read
    // alone.
    std::vector<std::string> paths{path};
    if (key == "node") {
      paths.push_back(directory.write("m.face", kEmptyFaceFile));
    } else if (key == "face") {
      paths.insert(paths.begin(), directory.write("m.node", tetrahedronNodeFile(0)));
    }
    // The message must carry the exact path and the reason, e.g. ".../x.face is not a regular
    // file".
    const std::string expected = "TetgenAdapter::getPolyhedralSource(): File " + path + c.reason;
    const std::string read = outcomeOf(paths);
    // On a mismatch the child returns both texts, so the single EXPECT_EQ below shows what was
    // read and what was expected.
    return read == expected ? std::string("refused") : read + " (expected: " + expected + ")";
  });
  EXPECT_EQ(outcome, "refused");
}

// Three extensions times five kinds give fifteen tests, named like "face_fifo" or
// "off_unreadable".
INSTANTIATE_TEST_SUITE_P(
    Paths, UnreadableFileTest,
    ::testing::Combine(
        ::testing::Values("node", "face", "off"),
        ::testing::Values(
            UnreadableCase{"directory", Unreadable::kDirectory, " is not a regular file"},
            UnreadableCase{"fifo", Unreadable::kFifo, " is not a regular file"},
            UnreadableCase{"devnull", Unreadable::kLinkToDevNull, " is not a regular file"},
            UnreadableCase{"devzero", Unreadable::kLinkToDevZero, " is not a regular file"},
            UnreadableCase{"unreadable", Unreadable::kNoReadPermission,
                           " cannot be opened: Permission denied"})),
    [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).label; });

// ---- Guards ----

TEST_F(TetgenAdapterTest, SecondSourceOfNodesOrFacesIsRefused) {
  // The same node file, face file and OFF file are combined in different orders. An OFF file
  // supplies both nodes and faces.
  const std::string node = directory.write("m.node", tetrahedronNodeFile(0));
  const std::string face = directory.write("m.face", tetrahedronFaceFile(0));
  const std::string off = directory.write("cube.off", kCubeOff);
  const std::string nodes = "The Polyhedron already has well defined nodes! The information of ";
  const std::string faces = "The Polyhedron already has well defined faces! The information of ";
  // The message names the redundant file as stem plus extension, here ".../m" + ".node".
  EXPECT_EQ(outcomeOf({node, node}), nodes + directory.path("m") + ".node is redundant!");
  // An OFF file after a node file is refused as a second source of nodes.
  EXPECT_EQ(outcomeOf({node, off}), nodes + directory.path("cube") + ".off is redundant!");
  // An OFF file already supplies faces, so a face file after it is redundant, even though it comes
  // second.
  EXPECT_EQ(outcomeOf({off, face}), faces + directory.path("m") + ".face is redundant!");
  // The first face file is accepted after the node file, and only the second is refused.
  EXPECT_EQ(outcomeOf({node, face, face}), faces + directory.path("m") + ".face is redundant!");
  // A face file that declares no faces leaves room for an OFF file's hull.
  EXPECT_EQ(outcomeOf({directory.write("none.face", kEmptyFaceFile), off}), "8 vertices, 12 faces");
}

// ---- Surface meshes through the conversion ----

TEST_F(TetgenAdapterTest, CubeOffGivesItsCornersAndTwelveHullTriangles) {
  // The cube's OFF file, read through the conversion that replaces its faces by hull triangles.
  const PolySource source = read({directory.write("cube.off", kCubeOff)});
  const auto& [vertices, faces] = source;
  // Expected in the file's vertex order: the conversion must keep the vertices as written, not
  // reorder them.
  const std::vector<Point> corners{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                   {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
  EXPECT_EQ(vertices, corners);
  // ASSERT, so the loop below never runs on a wrong number of faces.
  ASSERT_EQ(faces.size(), 12u);
  expectValidTriangles(source);
  double area = 0.0;
  for (const Face& face : faces) {
    // Each hull triangle lies in one side of the cube.
    bool onASide = false;
    // For some axis, all three corners share the coordinate 0 or 1 there, which places the
    // triangle in one face of the cube.
    for (int axis = 0; axis < 3; ++axis) {
      for (double side : {0.0, 1.0}) {
        onASide |= vertices[face[0]][axis] == side && vertices[face[1]][axis] == side &&
                   vertices[face[2]][axis] == side;
      }
    }
    EXPECT_TRUE(onASide);
    // Six unit squares split into two triangles each sum to 6. A missing, doubled or overlapping
    // triangle changes the total.
    area += triangleArea(vertices, face);
  }
  EXPECT_DOUBLE_EQ(area, 6.0);
}

TEST_F(TetgenAdapterTest, EverySurfaceFormatGivesTheHullOfItsPoints) {
  // The octahedron's triangles, shared by the text and binary STL writers below.
  const std::vector<Triangle> surface = octahedron();
  // A block of six is the smallest whose byte-swapped count reads above the plain limit.
  const std::string swappedTwoBlocks =
      binaryStlBlock({surface.begin(), surface.begin() + 6}, true) +
      binaryStlBlock({surface.begin() + 6, surface.end()}, false);
  const std::string octahedronOff =
      "OFF\n6 8 0\n1 0 0\n-1 0 0\n0 1 0\n0 -1 0\n0 0 1\n0 0 -1\n"
      "3 0 2 4\n3 0 4 3\n3 0 3 5\n3 0 5 2\n3 1 4 2\n3 1 3 4\n3 1 5 3\n3 1 2 5\n";
  // Declares one face only, yet eight faces are expected: the declared faces are not used, and the
  // result is the hull of the six points.
  const std::string octahedronPly =
      "ply\nformat ascii 1.0\nelement vertex 6\nproperty float x\nproperty float y\n"
      "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
      "1 0 0\n-1 0 0\n0 1 0\n0 -1 0\n0 0 1\n0 0 -1\n3 0 2 4\n";
  // Medit numbers its vertices from 1 and gives each a reference column. Its two triangles are
  // likewise replaced by the eight of the hull.
  const std::string octahedronMedit =
      "MeshVersionFormatted 1\nDimension 3\nVertices\n6\n1 0 0 0\n-1 0 0 0\n0 1 0 0\n"
      "0 -1 0 0\n0 0 1 0\n0 0 -1 0\nTriangles\n2\n1 3 5 0\n2 4 6 0\nEnd\n";
  struct Case {
    std::string name;
    std::string contents;
  };
  // The "loose" variants add CRLF line ends, commas and tabs as separators, signs, exponents, hex
  // floats, extra columns on vertex and face lines, and comments.
  const Case cases[] = {
      {"octahedron.off", octahedronOff},
      {"octahedron.ply", octahedronPly},
      {"octahedron.mesh", octahedronMedit},
      {"text.stl", textStl(surface)},
      {"binary.stl", binaryStlBlock(surface, false)},
      {"swapped.stl", binaryStlBlock(surface, true)},
      {"blocks.stl", swappedTwoBlocks},
      {"loose.off",
       "OFF # six corners\r\n6 8 0\r\n+1 0 0\r\n-1e0,0,0\r\n0 1 0 0.5 0.5 0.5\r\n0 -1 0\r\n"
       "0 0 1\r\n0x0p0 0 -0x1p0\r\n3 0 2 4\r\n3 0 4 3\r\n3 0 3 5\r\n3 0 5 2\r\n3 1 4 2\r\n"
       "3 1 3 4\r\n3 1 5 3\r\n3,1,2,5 255 0 0\r\n"},
      {"loose.ply",
       "ply\r\nformat ascii 1.0\r\nelement vertex 6\r\nproperty float x\r\nproperty float y\r\n"
       "property float z\r\nelement face 1\r\nproperty list uchar int vertex_indices\r\n"
       "end_header\r\n1.0 0 0\r\n-1 0 0\r\n0,1,0\r\n0 -1 0 9\r\n0 0 1E+0\r\n0 0 -1\r\n3 0 2 4\r\n"},
      {"loose.mesh",
       "MeshVersionFormatted 1\r\n# comment\r\nDimension 3\r\nVertices 6\r\n1 0 0 0\r\n"
       "-1 0 0 0\r\n0 +1 0 0\r\n0 -1 0 0\r\n0 0 1e0 0\r\n0 0 -1 0\r\nTriangles\r\n2\r\n"
       "1 3 5 0\r\n2,4,6,0\r\nEnd\r\n"},
      {"loose.stl",
       "solid loose\r\nfacet normal 0 0 0\r\nouter loop\r\nvertex 1e0,0,0\r\n"
       "  vertex\t0 +1 0\r\nvertex 0 0 1.\r\nendloop\r\nendfacet\r\n" +
           textStl(surface).substr(std::string("solid test\n").size())},
      // A short name is read whole, and a doubled extension names the file that was checked.
      {"a.off", octahedronOff},
      {"x.off.off", octahedronOff},
  };
  // In STL every triangle repeats its corners, so comparing against these six points also shows
  // that repeated corners are merged into one vertex.
  const std::vector<Point> corners{{1, 0, 0},  {-1, 0, 0}, {0, 1, 0},
                                   {0, -1, 0}, {0, 0, 1},  {0, 0, -1}};
  // A different four-point file at "x.off". If "x.off.off" were reduced to "x.off" on reading,
  // that case would get four vertices and fail.
  directory.write("x.off", "OFF\n4 0 0\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n");
  // Cases are written and read by bare names, relative to the temporary directory.
  const WorkingDirectory inside(directory.path(""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    directory.write(c.name, c.contents);
    const PolySource source = read({c.name});
    // Sorted on both sides, because formats may list the same points in different orders.
    EXPECT_EQ(sorted(std::get<0>(source)), sorted(corners));
    // Eight hull triangles, the octahedron's, whatever faces the file declared.
    EXPECT_EQ(std::get<1>(source).size(), 8u);
    expectValidTriangles(source);
  }
}

// ---- Console ----

TEST_F(TetgenAdapterTest, TetgenPrintsNothingAndTheConsoleComesBack) {
  // Redirects file descriptor 1 to a file around two adapter calls, one that succeeds and one that
  // fails. It then checks that only this test's own output was written there.
  const std::string capture = directory.path("stdout.txt");
  const std::string off = directory.write("cube.off", kCubeOff);
  const std::string bad = directory.write("bad.face", "1 0\n0 0 1 2\n");
  // Flushes first so that output buffered earlier does not land in the capture file.
  std::fflush(stdout);
  // Keeps a duplicate of the real standard output so that it can be put back afterwards.
  const int saved = ::dup(STDOUT_FILENO);
  const int file = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
  std::printf("before ");
  // The stdout pointer must be the same after each call, whether the call succeeds or throws.
  std::FILE* const console = stdout;
  EXPECT_EQ(outcomeOf({off}), "8 vertices, 12 faces");
  EXPECT_EQ(stdout, console);
  // A face file with no node file before it fails with the hint, which exercises the failing path.
  EXPECT_EQ(outcomeOf({bad}), kFailureWithHint);
  EXPECT_EQ(stdout, console);  // restored on the failing path too
  std::printf("after");
  // Flushes before restoring descriptor 1, or "after" would go to the real console.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::ifstream captured(capture);
  const std::string text((std::istreambuf_iterator<char>(captured)),
                         std::istreambuf_iterator<char>());
  // Any text printed by the adapter, on either path, would appear between "before " and "after".
  EXPECT_EQ(text, "before after");
}

// ---- Hostile files ----

struct HostileCase {
  // Used as the test's name after non-alphanumeric characters are replaced.
  std::string label;
  // Files to write (name, contents) and the paths to read, relative to the directory.
  std::vector<std::pair<std::string, std::string>> files;
  // Read in this order, so order-dependent cases such as "faces before nodes" are written here.
  std::vector<std::string> paths;
  // Expected outcomeOf text: kFailure, kFailureWithHint, or a vertex-and-face count.
  std::string outcome;
};

// A failing case names itself in the test log by its label and the paths it reads.
void PrintTo(const HostileCase& c, std::ostream* out) {
  *out << '"' << c.label << "\" reading";
  // Each path is printed after the label, separated by spaces.
  for (const std::string& path : c.paths) {
    *out << ' ' << path;
  }
}

std::string randomCloudOff(double scale, int count) {
  std::mt19937 generator(7);
  std::uniform_real_distribution<double> coordinate(0.0, scale);
  // OFF header: `count` vertices, no faces, no edges.
  std::string text = "OFF\n" + std::to_string(count) + " 0 0\n";
  // Three %.17g numbers with separators and newline stay well under 128 characters.
  char line[128];
  for (int i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "%.17g %.17g %.17g\n", coordinate(generator),
                  coordinate(generator), coordinate(generator));
    text += line;
  }
  return text;
}

// `text` with its first `number` spelled `spelling` instead.
std::string wrongNumber(std::string text, const std::string& number, const std::string& spelling) {
  // Only the first occurrence is respelled. This runs while the suite is being registered, so a
  // missing number throws there and stops the binary instead of testing an unchanged file.
  const std::size_t at = text.find(number);
  if (at == std::string::npos) {
    throw std::logic_error("no " + number + " in the file to spell wrongly");
  }
  return text.replace(at, number.size(), spelling);
}

// Builds every hostile case. Those whose failure lies in a face file expect kFailureWithHint, and
// all others expect kFailure.
std::vector<HostileCase> hostileCases() {
  const std::string node = tetrahedronNodeFile(0);
  const std::string faces = tetrahedronFaceFile(0);
  const std::string ply =
      "ply\nformat ascii 1.0\nelement vertex 6\nproperty float x\nproperty float y\n"
      "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
      "1 0 0\n-1 0 0\n0 1 0\n0 -1 0\n0 0 1\n0 0 -1\n3 0 2 4\n";
  const std::string medit =
      "MeshVersionFormatted 1\nDimension 3\nVertices\n6\n1 0 0 0\n-1 0 0 0\n0 1 0 0\n"
      "0 -1 0 0\n0 0 1 0\n0 0 -1 0\nTriangles\n2\n1 3 5 0\n2 4 6 0\nEnd\n";
  // Plain and byte-swapped binary STL of the octahedron, cut short or respelled by the cases
  // below.
  const std::string stl = binaryStlBlock(octahedron(), false);
  const std::string swappedStl = binaryStlBlock(octahedron(), true);
  // Nested directories keep every component short while the whole name outgrows TetGen's
  // 1024-character buffer once ".node" is added.
  std::string longName;
  // Each pass adds 99 characters and a '/', so the loop ends at exactly 1000. "long" makes 1004,
  // before the temporary directory's prefix and ".node" are added.
  while (longName.size() < 1000) {
    longName += std::string(99, 'd') + "/";
  }
  longName += "long";
  // The only successful outcome in the table, for the whole byte-swapped binary STL.
  const std::string ok = "6 vertices, 8 faces";
  // Degenerate point sets must fail, not yield a hull: coplanar, collinear, fewer than four
  // points, all equal, NaN, or extreme scales.
  return {
      {"empty node file", {{"m.node", ""}}, {"m.node"}, kFailure},
      {"node file of comments", {{"m.node", "# nothing\n\n"}}, {"m.node"}, kFailure},
      {"truncated node file", {{"m.node", "4 3 0 0\n0 0 0 0\n1 1 0 0\n"}}, {"m.node"}, kFailure},
      {"rbox node file without count", {{"m.node", "3 rbox\n"}}, {"m.node"}, kFailure},
      {"node count past int", {{"m.node", "99999999999 3 0 0\n0 0 0 0\n"}}, {"m.node"}, kFailure},
      {"node count overflowing", {{"m.node", "1431655766 3 0 0\n0 0 0 0\n"}}, {"m.node"}, kFailure},
      {"negative node count", {{"m.node", "-4 3 0 0\n"}}, {"m.node"}, kFailure},
      {"attribute bomb",
       {{"m.node", "4 3 50000000 0\n0 0 0 0\n1 2 0 0\n2 0 2 0\n3 0 0 2\n"}},
       {"m.node"},
       kFailure},
      {"empty face file",
       {{"m.node", node}, {"m.face", ""}},
       {"m.node", "m.face"},
       kFailureWithHint},
      {"truncated face file",
       {{"m.node", node}, {"m.face", "4 0\n0 0 1 2\n"}},
       {"m.node", "m.face"},
       kFailureWithHint},
      {"face count overflowing",
       {{"m.node", node}, {"m.face", "715827883 0\n0 0 1 2\n"}},
       {"m.node", "m.face"},
       kFailureWithHint},
      {"negative face count",
       {{"m.node", node}, {"m.face", "-1 0\n"}},
       {"m.node", "m.face"},
       kFailureWithHint},
      {"face missing a corner",
       {{"m.node", node}, {"m.face", "1 0\n0 0 1\n"}},
       {"m.node", "m.face"},
       kFailureWithHint},
      {"faces before nodes",
       {{"m.node", node}, {"m.face", faces}},
       {"m.face", "m.node"},
       kFailureWithHint},
      {"flat OFF", {{"m.off", "OFF\n4 0 0\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n"}}, {"m.off"}, kFailure},
      {"oblique plane OFF",
       {{"m.off", "OFF\n4 0 0\n0 0 0\n1 0 1\n0 1 1\n1 1 2\n"}},
       {"m.off"},
       kFailure},
      {"collinear OFF",
       {{"m.off", "OFF\n4 0 0\n0 0 0\n1 1 1\n2 2 2\n3 3 3\n"}},
       {"m.off"},
       kFailure},
      {"two points", {{"m.off", "OFF\n2 0 0\n0 0 0\n1 1 1\n"}}, {"m.off"}, kFailure},
      {"three points", {{"m.off", "OFF\n3 0 0\n0 0 0\n1 0 0\n0 1 0\n"}}, {"m.off"}, kFailure},
      {"all points equal",
       {{"m.off", "OFF\n5 0 0\n1 1 1\n1 1 1\n1 1 1\n1 1 1\n1 1 1\n"}},
       {"m.off"},
       kFailure},
      {"thin for TetGen",
       {{"m.off", "OFF\n4 0 0\n0 0 0\n1e10 0 0\n0 1e-10 0\n0 0 1\n"}},
       {"m.off"},
       kFailure},
      {"NaN coordinate",
       {{"m.off", "OFF\n4 0 0\n0 0 0\n1 0 0\n0 1 0\n0 0 nan\n"}},
       {"m.off"},
       kFailure},
      {"tiny cloud", {{"m.off", randomCloudOff(1e-100, 50)}}, {"m.off"}, kFailure},
      {"huge cloud", {{"m.off", randomCloudOff(1e200, 50)}}, {"m.off"}, kFailure},
      {"OFF vertex count overflowing",
       {{"m.off", "OFF\n1431655766 0 0\n0 0 0\n"}},
       {"m.off"},
       kFailure},
      {"truncated OFF vertices", {{"m.off", "OFF\n8 6 0\n0 0 0\n1 0 0\n"}}, {"m.off"}, kFailure},
      {"truncated OFF faces",
       {{"m.off", kCubeOff.substr(0, kCubeOff.rfind("4 2"))}},
       {"m.off"},
       kFailure},
      {"OFF facet of negative size",
       {{"m.off", "OFF\n4 1 0\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n-3 0\n"}},
       {"m.off"},
       kFailure},
      {"binary PLY",
       {{"m.ply", "ply\nformat binary_little_endian 1.0\nelement vertex 4\nend_header\n"}},
       {"m.ply"},
       kFailure},
      {"PLY declaring its format late",
       {{"m.ply", "ply\nelement vertex 4\nelement face 1\nformat binary 1.0\nend_header\n"}},
       {"m.ply"},
       kFailure},
      {"truncated Medit",
       {{"m.mesh", "Dimension 3\nVertices\n6\n1 0 0 0\n"}},
       {"m.mesh"},
       kFailure},
      {"Medit vertices before a dimension",
       {{"m.mesh", "Vertices\n4\n0 0 0 0\n1 0 0 0\n0 1 0 0\n0 0 1 0\nEnd\n"}},
       {"m.mesh"},
       kFailure},
      {"Medit negative triangle count",
       {{"m.mesh", "Dimension 3\nTriangles\n-2\nQuadrilaterals 1\n1 2 3 4 0\n"}},
       {"m.mesh"},
       kFailure},
      {"Medit keyword at the end", {{"m.mesh", "Dimension 3\nVertices\n"}}, {"m.mesh"}, kFailure},
      {"truncated binary STL", {{"m.stl", stl.substr(0, stl.size() - 7)}}, {"m.stl"}, kFailure},
      {"binary STL with a short header", {{"m.stl", std::string(40, 'x')}}, {"m.stl"}, kFailure},
      {"binary STL block count past the file",
       {{"m.stl", binaryStlBlock(octahedron(), false, 1000)}},
       {"m.stl"},
       kFailure},
      {"byte-swapped binary STL", {{"m.stl", swappedStl}}, {"m.stl"}, ok},
      {"truncated byte-swapped binary STL",
       {{"m.stl", swappedStl.substr(0, 200)}},
       {"m.stl"},
       kFailure},
      {"empty STL", {{"m.stl", ""}}, {"m.stl"}, kFailure},
      {"name too long for TetGen", {{longName + ".node", node}}, {longName + ".node"}, kFailure},
      // Numbers that TetGen's readers would take as other numbers.
      {"node coordinates written by numpy",
       {{"m.node",
         "4 3 0 0\n0 np.float64(0.0) np.float64(0.0) np.float64(0.0)\n"
         "1 np.float64(2.0) np.float64(0.0) np.float64(0.0)\n"
         "2 np.float64(0.0) np.float64(2.0) np.float64(0.0)\n"
         "3 np.float64(0.0) np.float64(0.0) np.float64(2.0)\n"}},
       {"m.node"},
       kFailure},
      {"node coordinate after a letter",
       {{"m.node", wrongNumber(node, "2.000000", "x2")}},
       {"m.node"},
       kFailure},
      {"node coordinate before letters",
       {{"m.node", wrongNumber(node, "2.000000", "2.0abc")}},
       {"m.node"},
       kFailure},
      {"node coordinate as a word",
       {{"m.node", wrongNumber(node, "2.000000", "nan")}},
       {"m.node"},
       kFailure},
      {"node coordinate without its exponent",
       {{"m.node", wrongNumber(node, "2.000000", "2e")}},
       {"m.node"},
       kFailure},
      {"node coordinate with a semicolon",
       {{"m.node", wrongNumber(node, " 2.000000", " 1;2")}},
       {"m.node"},
       kFailure},
      {"node count after a word",
       {{"m.node", wrongNumber(node, "4 3", "nodes: 4 3")}},
       {"m.node"},
       kFailure},
      {"node dimension as a float",
       {{"m.node", wrongNumber(node, "4 3", "4 3.0")}},
       {"m.node"},
       kFailure},
      {"node index after a letter",
       {{"m.node", wrongNumber(node, "\n1 ", "\np1 ")}},
       {"m.node"},
       kFailure},
      {"face corner as a float",
       {{"m.node", node}, {"m.face", wrongNumber(faces, " 3\n", " 3.0\n")}},
       {"m.node", "m.face"},
       kFailureWithHint},
      {"face corner before letters",
       {{"m.node", node}, {"m.face", wrongNumber(faces, " 3\n", " 3rd\n")}},
       {"m.node", "m.face"},
       kFailureWithHint},
      {"face count after a letter",
       {{"m.node", node}, {"m.face", "n" + faces}},
       {"m.node", "m.face"},
       kFailureWithHint},
      {"OFF vertex line starting with a word",
       {{"m.off", "OFF\n5 0 0\n0 0 0\n1 0 0\n0 1 0\n0 0 1\nfoo 0 1\n"}},
       {"m.off"},
       kFailure},
      {"OFF coordinate before letters",
       {{"m.off", wrongNumber(kCubeOff, "\n1 1 1\n", "\n1 1 1abc\n")}},
       {"m.off"},
       kFailure},
      {"OFF count before letters",
       {{"m.off", wrongNumber(kCubeOff, "8 6 0", "8 6 0abc")}},
       {"m.off"},
       kFailure},
      {"OFF count after a letter",
       {{"m.off", wrongNumber(kCubeOff, "8 6 0", "x8 6 0")}},
       {"m.off"},
       kFailure},
      {"OFF corner after a letter",
       {{"m.off", wrongNumber(kCubeOff, "4 0 3 2 1", "4 0 3 2 v1")}},
       {"m.off"},
       kFailure},
      {"PLY coordinate without its exponent",
       {{"m.ply", wrongNumber(ply, "\n0 0 1\n", "\n0 0 1e\n")}},
       {"m.ply"},
       kFailure},
      {"PLY count before letters",
       {{"m.ply", wrongNumber(ply, "vertex 6", "vertex 6x")}},
       {"m.ply"},
       kFailure},
      {"PLY corner as a float",
       {{"m.ply", wrongNumber(ply, "3 0 2 4", "3 0 2 4.5")}},
       {"m.ply"},
       kFailure},
      {"Medit coordinate with a letter O",
       {{"m.mesh", wrongNumber(medit, "0 0 1 0", "0 0 1O 0")}},
       {"m.mesh"},
       kFailure},
      {"Medit count before letters",
       {{"m.mesh", wrongNumber(medit, "Vertices\n6", "Vertices\n6a")}},
       {"m.mesh"},
       kFailure},
      {"Medit corner after a letter",
       {{"m.mesh", wrongNumber(medit, "2 4 6 0", "2 4 v6 0")}},
       {"m.mesh"},
       kFailure},
      {"text STL coordinate before letters",
       {{"m.stl", wrongNumber(textStl(octahedron()), "vertex 1.000000", "vertex 1.000000abc")}},
       {"m.stl"},
       kFailure},
      {"text STL coordinates written by numpy",
       {{"m.stl", wrongNumber(textStl(octahedron()), "vertex 1.000000 0.000000 0.000000",
                              "vertex np.float64(1.0) np.float64(0.0) np.float64(0.0)")}},
       {"m.stl"},
       kFailure},
  };
}

// One test per HostileCase from hostileCases().
class HostileFileTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileFileTest, EndsInAnExceptionNeverInASignal) {
  const HostileCase& c = GetParam();
  // The case is run inside runInChild, so that a crash would show in `outcome` instead of ending
  // the test binary.
  const std::string outcome = runInChild([&] {
    // A directory of its own for the run, so cases never see one another's files.
    TempDirectory directory;
    for (const auto& [name, contents] : c.files) {
      directory.write(name, contents);
    }
    std::vector<std::string> paths;
    for (const std::string& path : c.paths) {
      // Relative names become full paths inside that directory, in the case's reading order.
      paths.push_back(directory.path(path));
    }
    return outcomeOf(paths);
  });
  EXPECT_EQ(outcome, c.outcome);
}

// Test names take the label with every character that is not alphanumeric replaced by '_', e.g.
// "empty node file" → "empty_node_file". gtest rejects duplicate names, so labels must stay
// distinct after this mapping.
INSTANTIATE_TEST_SUITE_P(Files, HostileFileTest, ::testing::ValuesIn(hostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           std::string name;
                           for (char character : info.param.label) {
                             // The cast to unsigned char keeps std::isalnum defined for bytes
                             // above 127.
                             name += std::isalnum(static_cast<unsigned char>(character)) ? character
                                                                                         : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace kdtree
