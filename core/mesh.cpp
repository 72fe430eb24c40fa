/*
 * Implements the storage and checks behind a mesh's faces. VertexIndices keeps up to three 32-bit
 * indices inside the object, or a heap block of a count followed by the indices, and marks which
 * one it uses through sizeAndPlace; its copy and move members keep every heap block owned by
 * exactly one object. GeometryObject pairs those indices with a shared vertex list, and
 * getVertices resolves each entry by index through resolveVertex, whether the list owns the point
 * or points to the caller's. validateMesh checks face count, coordinates, face sizes and indices,
 * in that order, and throws on the first failure.
 */
#include "core/mesh.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace kdtree {

// ---- Vertex indices ----

VertexIndices::VertexIndices(const std::vector<std::size_t>& indices) {
  assign(indices.data(), indices.size());
}

// A heap list gets a block of its own through assign; an in-place list copies its count and words,
// so the two objects never share a block.
VertexIndices::VertexIndices(const VertexIndices& other) {
  if (other.onHeap()) {
    assign(other.heapBlock() + 1, other.size());
  } else {
    sizeAndPlace = other.sizeAndPlace;
    std::copy(std::begin(other.words), std::end(other.words), words);
  }
}

// The words carry a heap block's address along; zeroing other's sizeAndPlace leaves it an empty
// in-place list, so its destructor frees nothing.
VertexIndices::VertexIndices(VertexIndices&& other) noexcept : sizeAndPlace(other.sizeAndPlace) {
  std::copy(std::begin(other.words), std::end(other.words), words);
  other.sizeAndPlace = 0;
}

// Copying before moving in means a failed allocation leaves *this unchanged.
VertexIndices& VertexIndices::operator=(const VertexIndices& other) {
  if (this != &other) {
    VertexIndices copy(other);
    *this = std::move(copy);
  }
  return *this;
}

VertexIndices& VertexIndices::operator=(VertexIndices&& other) noexcept {
  if (this != &other) {
    release();
    sizeAndPlace = other.sizeAndPlace;
    std::copy(std::begin(other.words), std::end(other.words), words);
    other.sizeAndPlace = 0;
  }
  return *this;
}

VertexIndices::~VertexIndices() {
  release();
}

// Assumes nothing is held, so only the constructors call it. For example, {4, 7, 9} is held in
// place with sizeAndPlace 3, while four indices, or one index of 2^32, go to a block {count,
// indices...}. An empty list stays in place with count 0.
void VertexIndices::assign(const std::size_t* indices, std::size_t indexCount) {
  const bool fitsInPlace = indexCount <= kInlineIndices &&
                           std::all_of(indices, indices + indexCount, [](std::size_t index) {
                             return index <= std::numeric_limits<std::uint32_t>::max();
                           });
  if (fitsInPlace) {
    for (std::size_t i = 0; i < indexCount; ++i) {
      words[i] = static_cast<std::uint32_t>(indices[i]);
    }
    sizeAndPlace = static_cast<std::uint32_t>(indexCount);
    return;
  }
  std::size_t* block = new std::size_t[1 + indexCount];
  block[0] = indexCount;
  std::copy(indices, indices + indexCount, block + 1);
  // The address is copied byte by byte into words[1] and words[2], which need not be aligned for a
  // pointer.
  std::memcpy(words + 1, &block, sizeof block);
  sizeAndPlace = kOnHeap;
}

// Resets the count to 0, so a second call frees nothing.
void VertexIndices::release() {
  if (onHeap()) {
    delete[] heapBlock();
  }
  sizeAndPlace = 0;
}

std::vector<std::size_t> VertexIndices::toVector() const {
  return std::vector<std::size_t>(begin(), end());
}

// The size check comes first, so std::equal never reads past either list.
bool VertexIndices::operator==(const std::vector<std::size_t>& other) const {
  return size() == other.size() && std::equal(other.begin(), other.end(), begin());
}

bool VertexIndices::operator==(const VertexIndices& other) const {
  return size() == other.size() && std::equal(begin(), end(), other.begin());
}

std::ostream& operator<<(std::ostream& os, const VertexIndices& indices) {
  os << "[";
  for (std::size_t i = 0; i < indices.size(); ++i) {
    os << (i == 0 ? "" : ", ") << indices[i];
  }
  return os << "]";
}

// ---- Geometry objects ----

GeometryObject::GeometryObject(std::vector<std::size_t> vertexIndices, std::size_t objectId,
                               const std::shared_ptr<VertexList>& vertexList)
    : GeometryObject(VertexIndices(vertexIndices), objectId, vertexList) {}

GeometryObject::GeometryObject(VertexIndices vertexIndices, std::size_t objectId,
                               const std::shared_ptr<VertexList>& vertexList)
    : objectId(objectId), vertexIndices(std::move(vertexIndices)), vertexList(vertexList) {}

// A copy-mode entry returns the point the list owns; a reference-mode entry returns the caller's
// point, which must outlive the returned reference.
const Point& resolveVertex(const VertexEntry& entry) {
  return std::visit(
      [](const auto& vertex) -> const Point& {
        if constexpr (std::is_same_v<std::decay_t<decltype(vertex)>, Point>) {
          return vertex;
        } else {
          return *vertex;
        }
      },
      entry);
}

std::vector<Point> GeometryObject::getVertices() const {
  std::vector<Point> points;
  if (!vertexIndices.empty()) {
    points.reserve(vertexIndices.size());
  }
  for (std::size_t index : vertexIndices) {
    points.push_back(resolveVertex((*vertexList)[index]));
  }
  return points;
}

namespace {

// The shortest text that reads back as the same double: a coordinate just past the limit
// must not print as the limit.
std::string shortestText(double value) {
  std::array<char, 32> text;
  // On success end.ptr marks the end of the digits; the text is not null-terminated, so the string
  // is built from the range.
  const std::to_chars_result end = std::to_chars(text.data(), text.data() + text.size(), value);
  return std::string(text.data(), end.ptr);
}

}  // namespace

void checkFaceCount(std::size_t faceCount) {
  if (faceCount > kMaxFaceCount) {
    throw std::length_error("KDTree: a mesh holds at most " + std::to_string(kMaxFaceCount) +
                            " faces, this one has " + std::to_string(faceCount));
  }
}

void validateMesh(const std::vector<Point>& vertices, const std::vector<Face>& faces) {
  checkFaceCount(faces.size());
  for (std::size_t v = 0; v < vertices.size(); ++v) {
    for (Direction d : DIRECTIONS) {
      // One comparison refuses NaN, infinity and overlarge coordinates alike.
      const double coordinate = vertices[v][d];
      if (!(std::fabs(coordinate) <= kMaxCoordinate)) {
        std::ostringstream message;
        message << "KDTree: vertex " << v;
        // A finite value can only fail by magnitude, so only it is printed against the limit.
        if (std::isfinite(coordinate)) {
          message << " has the coordinate " << shortestText(coordinate) << " on " << d
                  << ", beyond the largest magnitude " << shortestText(kMaxCoordinate);
        } else {
          message << " has the non-finite coordinate " << coordinate << " on " << d;
        }
        throw std::invalid_argument(message.str());
      }
    }
  }
  for (std::size_t f = 0; f < faces.size(); ++f) {
    const Face& face = faces[f];
    // A face of two indices, or of none, is refused here, before any index is checked.
    if (face.size() != 3 && face.size() != 1) {
      throw std::invalid_argument("KDTree: face " + std::to_string(f) + " has " +
                                  std::to_string(face.size()) +
                                  " vertex indices; a face is a triangle (3) or a point (1)");
    }
    // This runs only after every vertex passed, so a bad coordinate is reported before a bad
    // index.
    for (std::size_t index : face) {
      if (index >= vertices.size()) {
        throw std::out_of_range("KDTree: face " + std::to_string(f) + " refers to vertex " +
                                std::to_string(index) + ", but the mesh has " +
                                std::to_string(vertices.size()) + " vertices");
      }
    }
  }
}

}  // namespace kdtree
