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

// Every bit of a hit: of the point (which tells -0.0 from 0.0) and of the bound, the object,
// the place on it and the corners it names (one for a point object).
inline constexpr std::size_t kHitBytes =
    sizeof(Point) + sizeof(double) + sizeof(std::uint32_t) + 1 + 3 * sizeof(Point);

inline std::array<unsigned char, kHitBytes> hitBits(const RayHit& hit) {
  std::array<unsigned char, kHitBytes> bytes{};
  unsigned char* at = bytes.data();
  const auto put = [&at](const void* source, std::size_t size) {
    std::memcpy(at, source, size);
    at += size;
  };
  put(hit.point.data(), sizeof(Point));
  put(&hit.errorBound, sizeof(double));
  put(&hit.objectId, sizeof(std::uint32_t));
  put(&hit.location, 1);
  put(hit.corners, (hit.location == HitLocation::POINT ? 1 : 3) * sizeof(Point));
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
