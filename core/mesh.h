// How a tree holds its mesh: one shared vertex list, and one GeometryObject per face naming
// its corners by vertex index. Both are immutable once the tree's constructor returns, so the
// parallel loops read them without locks.
#pragma once

#include <cstddef>
#include <memory>
#include <tuple>
#include <variant>
#include <vector>

#include "core/geometry.h"

namespace kdtree {

// A vertex owned by the list (copy mode), or one that lives in the caller's vector
// (reference mode; the caller keeps it alive and unchanged).
using VertexEntry = std::variant<Point, const Point*>;
using VertexList = std::vector<VertexEntry>;

// A face's corners, by vertex index: three for a triangle, one for a point.
using Face = std::vector<std::size_t>;

// A mesh as the mesh file input hands it over: vertices, and faces indexing them from 0.
using PolySource = std::tuple<std::vector<Point>, std::vector<Face>>;

// The most faces a tree holds: root object ids are numbered in a signed 32-bit integer.
inline constexpr std::size_t kMaxFaceCount = 2147483647;

// The largest magnitude of a vertex coordinate. The triangle test multiplies up to three
// coordinate differences (the hit parameter's numerator E2 . (S x E1), and the rounding bounds
// of the same degree beside it). With the vertices, and a ray's origin, inside a box of
// coordinates up to L, each difference is at most 2L, and such a product is a sum of six terms
// of at most (2L)^3: 48 L^3. At L = 1e100 that is 5e301, a factor of over 1e6 below the largest
// double (1.8e308), which leaves room for the sums of a handful of such products with a ray of
// about unit length; at 1e103 the products themselves overflow and a crossing is lost.
inline constexpr double kMaxCoordinate = 1e100;

class GeometryObject {
 public:
  GeometryObject(std::vector<std::size_t> vertexIndices, std::size_t objectId,
                 const std::shared_ptr<VertexList>& vertexList);

  // A fresh vector of the corner points, one per index, in index order.
  std::vector<Point> getVertices() const;
  const std::vector<std::size_t>& getVertexIndices() const { return vertexIndices; }

  std::size_t objectId;
  std::vector<std::size_t> vertexIndices;
  std::shared_ptr<VertexList> vertexList;
};

const Point& resolveVertex(const VertexEntry& entry);

// Refuses a mesh that the tree cannot hold, in one pass and before anything is built:
// too many faces (std::length_error), a face of neither three indices nor one
// (std::invalid_argument), an index past the vertices (std::out_of_range), a NaN or
// infinite coordinate or one beyond kMaxCoordinate in magnitude (std::invalid_argument). Each
// message names the face or vertex.
void validateMesh(const std::vector<Point>& vertices, const std::vector<Face>& faces);
void checkFaceCount(std::size_t faceCount);

}  // namespace kdtree
