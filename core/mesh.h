// How a tree holds its mesh: one shared vertex list, and one GeometryObject per face naming
// its corners by vertex index. Both are immutable once the tree's constructor returns, so the
// parallel loops read them without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <ostream>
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

// A face's vertex indices, in the face's own order. A mesh holds one per face, so the common
// lists are held in place, without a heap block of their own: up to kInlineIndices indices
// that each fit in 32 bits (every triangle and point of a mesh of fewer than 2^32 vertices).
// Any other list, longer or with a larger index, is held on the heap; the two read alike.
class VertexIndices {
 public:
  static constexpr std::size_t kInlineIndices = 3;

  // Reads the indices by value, in order.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::size_t;

    Iterator(const VertexIndices* indices, std::size_t position)
        : indices(indices), position(position) {}
    std::size_t operator*() const { return (*indices)[position]; }
    Iterator& operator++() {
      ++position;
      return *this;
    }
    bool operator==(const Iterator& other) const { return position == other.position; }
    bool operator!=(const Iterator& other) const { return position != other.position; }

   private:
    const VertexIndices* indices;
    std::size_t position;
  };
  using iterator = Iterator;
  using const_iterator = Iterator;
  using value_type = std::size_t;

  VertexIndices() = default;
  explicit VertexIndices(const std::vector<std::size_t>& indices);
  VertexIndices(const VertexIndices& other);
  VertexIndices(VertexIndices&& other) noexcept;
  VertexIndices& operator=(const VertexIndices& other);
  VertexIndices& operator=(VertexIndices&& other) noexcept;
  ~VertexIndices();

  std::size_t size() const { return onHeap() ? heapBlock()[0] : sizeAndPlace; }
  bool empty() const { return size() == 0; }
  // Inline, as the event generation and the packing read every corner of every object.
  std::size_t operator[](std::size_t i) const { return onHeap() ? heapBlock()[1 + i] : words[i]; }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  std::vector<std::size_t> toVector() const;
  bool operator==(const std::vector<std::size_t>& other) const;
  bool operator==(const VertexIndices& other) const;

 private:
  // sizeAndPlace for indices on the heap; otherwise it is their count.
  static constexpr std::uint32_t kOnHeap = 0xFFFFFFFFu;

  bool onHeap() const { return sizeAndPlace == kOnHeap; }
  // On the heap, the last two words hold the address of a block that holds the count, then
  // the indices.
  std::size_t* heapBlock() const {
    std::size_t* block = nullptr;
    std::memcpy(&block, words + 1, sizeof block);
    return block;
  }
  void assign(const std::size_t* indices, std::size_t indexCount);
  void release();

  std::uint32_t sizeAndPlace = 0;
  std::uint32_t words[kInlineIndices] = {0, 0, 0};
};

std::ostream& operator<<(std::ostream& os, const VertexIndices& indices);

class GeometryObject {
 public:
  GeometryObject(std::vector<std::size_t> vertexIndices, std::size_t objectId,
                 const std::shared_ptr<VertexList>& vertexList);
  // The same from indices already held as an object holds them, without a vector between.
  GeometryObject(VertexIndices vertexIndices, std::size_t objectId,
                 const std::shared_ptr<VertexList>& vertexList);

  // A fresh vector of the corner points, one per index, in index order.
  std::vector<Point> getVertices() const;
  const VertexIndices& getVertexIndices() const { return vertexIndices; }

  std::size_t objectId;
  VertexIndices vertexIndices;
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
