/*
 * Tests GeometryObject, which reads its points from a shared VertexList through its vertex
 * indices, and the mesh checks validateMesh and checkFaceCount. The object tests cover index order
 * with repeats and empty lists. They also cover index lists of varied lengths and values beyond 32
 * bits through copies, moves and assignments. Further tests cover vertex lists that point at the
 * caller's points, and copies that outlive the block that built their list. The validation tests
 * match each refused input to its exception type and exact message.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/mesh.h"

namespace kdtree {
namespace {

// Adds each point by value, unlike the address form used in the test that reads the caller's
// points.
std::shared_ptr<VertexList> copyOf(const std::vector<Point>& vertices) {
  auto list = std::make_shared<VertexList>();
  for (const Point& vertex : vertices) {
    list->emplace_back(vertex);
  }
  return list;
}

// Five vertices, so index 5 is the first one past the end in the validation cases.
const std::vector<Point> kVertices{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 2, 2}};

TEST(GeometryObjectTest, VerticesFollowIndexOrderWithRepeats) {
  const auto list = copyOf(kVertices);
  struct Case {
    std::vector<std::size_t> indices;
    std::vector<Point> points;
  };
  // {4, 4, 4} shows that a repeated index yields the same point each time; the empty case yields
  // no points.
  const Case cases[] = {
      {{2, 0, 1}, {{0, 1, 0}, {0, 0, 0}, {1, 0, 0}}},
      {{4, 4, 4}, {{2, 2, 2}, {2, 2, 2}, {2, 2, 2}}},
      {{}, {}},
      {{3, 1}, {{0, 0, 1}, {1, 0, 0}}},
  };
  for (const Case& c : cases) {
    const GeometryObject object(c.indices, 7, list);
    EXPECT_EQ(object.getVertices(), c.points);
    EXPECT_EQ(object.getVertexIndices(), c.indices);
    EXPECT_EQ(object.objectId, 7u);
  }
}

// Indices are held in the object up to three of 32 bits, on the heap otherwise; copies,
// moves and assignments between the two kinds keep every list whole (the sanitizer build
// checks that no block is freed twice or lost).
TEST(GeometryObjectTest, IndicesOfEveryLengthAndSizeSurviveCopiesAndMoves) {
  // {1 << 32, 0, 1} has only three entries, but its first value needs more than 32 bits, so it
  // takes the heap form despite its length; the largest size_t does the same with one entry.
  const std::vector<std::vector<std::size_t>> lists = {
      {},
      {7},
      {0, 1, 2},
      {0, 1, 2, 3, 4},
      {std::size_t{1} << 32, 0, 1},
      {std::numeric_limits<std::size_t>::max()},
  };
  const auto list = copyOf(kVertices);
  for (const std::vector<std::size_t>& indices : lists) {
    const GeometryObject original(indices, 3, list);
    GeometryObject copy = original;
    EXPECT_EQ(copy.getVertexIndices(), indices);
    GeometryObject moved = std::move(copy);
    EXPECT_EQ(moved.getVertexIndices().toVector(), indices);
    // Every kind is assigned over every other kind, first by copy from original, then by move from
    // a temporary.
    for (const std::vector<std::size_t>& other : lists) {
      GeometryObject assigned(other, 4, list);
      assigned = original;
      EXPECT_EQ(assigned.getVertexIndices(), indices);
      assigned = GeometryObject(other, 5, list);
      EXPECT_EQ(assigned.getVertexIndices(), other);
    }
    // The original must be unchanged after being copied from on every pass.
    EXPECT_EQ(original.getVertexIndices(), indices);
  }
}

TEST(GeometryObjectTest, ReferenceModeReadsTheCallersPoints) {
  std::vector<Point> vertices = kVertices;
  auto list = std::make_shared<VertexList>();
  for (const Point& vertex : vertices) {
    // The list stores the addresses of the elements of vertices, so the object reads through them
    // and sees the write that follows.
    list->emplace_back(&vertex);
  }
  const GeometryObject object({1}, 0, list);
  vertices[1] = {9, 9, 9};
  EXPECT_EQ(object.getVertices(), (std::vector<Point>{{9, 9, 9}}));
}

TEST(GeometryObjectTest, CopyOutlivesTheOwnerOfTheVertexList) {
  std::unique_ptr<GeometryObject> copy;
  {
    std::vector<Point> vertices = kVertices;
    auto list = copyOf(vertices);
    const GeometryObject original({0, 1, 2}, 0, list);
    copy = std::make_unique<GeometryObject>(original);
    // The list was filled by value, so overwriting vertices must not change what the copy reads
    // once the block ends.
    vertices.assign(3, Point{5, 5, 5});
  }
  EXPECT_EQ(copy->getVertices(), (std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}));
}

TEST(ValidateMeshTest, RefusesWhatTheTreeCannotHold) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Which exception, if any, each case expects.
  enum class Error { kNone, kOutOfRange, kInvalidArgument };
  struct Case {
    const char* name;
    std::vector<Point> vertices;
    std::vector<Face> faces;
    Error error;
    const char* message;
  };
  // Faces of three indices and of one are both accepted; any other count is refused with
  // invalid_argument. A coordinate equal to kMaxCoordinate passes in either sign. The next double
  // above it is refused, and its message prints it in full as 1.0000000000000002e+100.
  const Case cases[] = {
      {"triangles and points", kVertices, {{0, 1, 2}, {4}}, Error::kNone, ""},
      {"empty mesh", {}, {}, Error::kNone, ""},
      {"index past the vertices",
       kVertices,
       {{0, 1, 5}},
       Error::kOutOfRange,
       "KDTree: face 0 refers to vertex 5, but the mesh has 5 vertices"},
      {"two indices",
       kVertices,
       {{0, 1, 2}, {0, 1}},
       Error::kInvalidArgument,
       "KDTree: face 1 has 2 vertex indices; a face is a triangle (3) or a point (1)"},
      {"no indices",
       kVertices,
       {{}},
       Error::kInvalidArgument,
       "KDTree: face 0 has 0 vertex indices; a face is a triangle (3) or a point (1)"},
      {"NaN vertex",
       {{0, 0, 0}, {0, nan, 0}},
       {},
       Error::kInvalidArgument,
       "KDTree: vertex 1 has the non-finite coordinate nan on Y"},
      {"infinite vertex",
       {{0, 0, -inf}},
       {},
       Error::kInvalidArgument,
       "KDTree: vertex 0 has the non-finite coordinate -inf on Z"},
      {"coordinates of the largest magnitude",
       {{kMaxCoordinate, -kMaxCoordinate, 0}},
       {{0}},
       Error::kNone,
       ""},
      {"coordinate just past the largest magnitude",
       {{0, 0, 0}, {0, 0, std::nextafter(kMaxCoordinate, inf)}},
       {},
       Error::kInvalidArgument,
       "KDTree: vertex 1 has the coordinate 1.0000000000000002e+100 on Z, beyond the largest "
       "magnitude 1e+100"},
      {"coordinate far past the largest magnitude",
       {{-1e150, 0, 0}},
       {},
       Error::kInvalidArgument,
       "KDTree: vertex 0 has the coordinate -1e+150 on X, beyond the largest magnitude 1e+100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exception of any other type is not caught here and fails the test.
    try {
      validateMesh(c.vertices, c.faces);
      EXPECT_EQ(c.error, Error::kNone);
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(c.error, Error::kOutOfRange);
      EXPECT_STREQ(e.what(), c.message);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.error, Error::kInvalidArgument);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// The limit is 2147483647, the largest signed 32-bit value. That count passes, and one more throws
// length_error.
TEST(ValidateMeshTest, FaceCountLimitIsTheSigned32BitRange) {
  EXPECT_NO_THROW(checkFaceCount(kMaxFaceCount));
  EXPECT_THROW(checkFaceCount(kMaxFaceCount + 1), std::length_error);
  try {
    checkFaceCount(std::size_t{1} << 32);
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(),
                 "KDTree: a mesh holds at most 2147483647 faces, this one has 4294967296");
  }
}

}  // namespace
}  // namespace kdtree
