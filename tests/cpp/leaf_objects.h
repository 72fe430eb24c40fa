// A leaf's objects over their own vertex list, as a leaf sees them: one object per shape (three
// corners for a triangle, one for a point), each corner a vertex of its own, the ids in order;
// and the comparison of two lists of their hits, bit for bit.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/geometry.h"
#include "core/mesh.h"
#include "core/ray_hit.h"
#include "core/split_param.h"

namespace kdtree {
namespace test {

struct LeafObjects {
  explicit LeafObjects(const std::vector<std::vector<Point>>& shapes)
      : vertices(std::make_shared<VertexList>()) {
    for (const std::vector<Point>& shape : shapes) {
      Face face;
      for (const Point& corner : shape) {
        face.push_back(vertices->size());
        vertices->emplace_back(corner);
      }
      list.emplace_back(face, list.size(), vertices);
      ids.push_back(ids.size());
    }
  }

  std::shared_ptr<VertexList> vertices;
  std::vector<GeometryObject> list;
  ObjectIdList ids;
};

// Every bit of a hit: of the point (which tells -0.0 from 0.0) and of the bound, the object and
// the place on it.
inline std::array<unsigned char, sizeof(Point) + sizeof(double) + sizeof(std::uint32_t) + 1>
hitBits(const RayHit& hit) {
  std::array<unsigned char, sizeof(Point) + sizeof(double) + sizeof(std::uint32_t) + 1> bytes{};
  std::memcpy(bytes.data(), hit.point.data(), sizeof(Point));
  std::memcpy(bytes.data() + sizeof(Point), &hit.errorBound, sizeof(double));
  std::memcpy(bytes.data() + sizeof(Point) + sizeof(double), &hit.objectId, sizeof(std::uint32_t));
  bytes.back() = static_cast<unsigned char>(hit.location);
  return bytes;
}

// The same hits, bit for bit, in any order: the packed arrays hold each kind of object in its
// hierarchy's order, and the parallel loop appends in the order its tasks end.
inline bool sameHits(std::vector<RayHit> a, std::vector<RayHit> b) {
  const auto byBits = [](const RayHit& p, const RayHit& q) { return hitBits(p) < hitBits(q); };
  std::sort(a.begin(), a.end(), byBits);
  std::sort(b.begin(), b.end(), byBits);
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](const RayHit& p, const RayHit& q) { return hitBits(p) == hitBits(q); });
}

template <typename Hits>
std::vector<RayHit> hitList(const Hits& hits) {
  return std::vector<RayHit>(hits.begin(), hits.end());
}

}  // namespace test
}  // namespace kdtree
