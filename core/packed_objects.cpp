#include "core/packed_objects.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/parallel.h"
#include "core/ray_tests.h"

namespace kdtree {

namespace {

[[noreturn]] void failOnVertexIndex(const GeometryObject& object, std::size_t index) {
  throw std::out_of_range("LeafNode: object " + std::to_string(object.objectId) + " names vertex " +
                          std::to_string(index) + " of " +
                          std::to_string(object.vertexList->size()));
}

// An object's corners, each index checked against the vertex list, which is read once per
// object. The failure's message is made out of line, so that this inlines into the packing loop.
class Corners {
 public:
  explicit Corners(const GeometryObject& object)
      : object(object),
        indices(object.vertexIndices),
        vertices(object.vertexList->data()),
        vertexCount(object.vertexList->size()) {}

  const Point& operator[](std::size_t corner) const {
    const std::size_t index = indices[corner];
    if (index >= vertexCount) {
      failOnVertexIndex(object, index);
    }
    return resolveVertex(vertices[index]);
  }

 private:
  const GeometryObject& object;
  const VertexIndices& indices;
  const VertexEntry* vertices;
  std::size_t vertexCount;
};

// How many ids ahead of the packing loop an object is asked for: ids come in the order of
// their first plane events, which the caches do not follow, so without it nearly every object
// is a miss the loop waits for.
constexpr std::size_t kObjectLookahead = 8;

// A hit names its object in 32 bits.
static_assert(kMaxFaceCount <= std::numeric_limits<std::uint32_t>::max());

// Hierarchy leaves per chunk of the objects a walk leaves to test.
constexpr std::size_t kChunkLeaves = kChunkObjects / LeafBvh::kLeafItems;
static_assert(kChunkLeaves * LeafBvh::kLeafItems == kChunkObjects);

std::size_t chunksOf(std::size_t count, std::size_t perChunk) {
  return (count + perChunk - 1) / perChunk;
}

}  // namespace

// ---- Packing ----

PackedObjects::PackedObjects(const std::vector<GeometryObject>& objects, const ObjectIdList& ids) {
  // What the tests read of each object, and what the hierarchies know of it, in the order of
  // the ids (which is also the order the corner indices are checked in).
  struct Triangle {
    std::array<Point, 3> corners;
    Point edge1, edge2;
    std::size_t id;
  };
  struct PointObject {
    Point point;
    std::size_t id;
  };
  // Room for every id, filled in as the triangles come: nothing writes it first.
  std::unique_ptr<Triangle[]> triangles(new Triangle[ids.size()]);
  std::vector<Box> items;
  std::vector<PointObject> pointObjects;
  items.reserve(ids.size());
  std::size_t triangleTotal = 0;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (k + kObjectLookahead < ids.size()) {
      const GeometryObject& ahead = objects[ids[k + kObjectLookahead]];
      __builtin_prefetch(&ahead.vertexIndices);
      __builtin_prefetch(&ahead.vertexList);
    }
    const std::size_t id = ids[k];
    const GeometryObject& object = objects[id];
    switch (object.vertexIndices.size()) {
      case 3: {
        const Corners corners(object);
        const Point& v0 = corners[0];
        const Point& v1 = corners[1];
        const Point& v2 = corners[2];
        Triangle& triangle = triangles[triangleTotal++];
        triangle.corners = {v0, v1, v2};
        triangle.edge1 = subtract(v1, v0);
        triangle.edge2 = subtract(v2, v0);
        triangle.id = id;
        items.push_back(triangleBox(v0, v1, v2, triangle.edge1, triangle.edge2));
        break;
      }
      case 1:
        pointObjects.push_back({Corners(object)[0], id});
        break;
      default:
        ++invalidObjects;
    }
  }

  // Each kind in the order of its hierarchy. Resizing zeroes the missing triangle of the last
  // group.
  std::vector<std::uint32_t> order;
  triangleBvh = LeafBvh(items, order);
  triangleCount = triangleTotal;
  groups.resize((triangleCount + kLanes - 1) / kLanes);
  triangleIds.reserve(triangleCount);
  triangleCorners.reserve(triangleCount);
  for (std::size_t position = 0; position < triangleCount; ++position) {
    const Triangle& triangle = triangles[order[position]];
    triangleIds.push_back(static_cast<std::uint32_t>(triangle.id));
    triangleCorners.push_back(triangle.corners);
    TriangleGroup& group = groups[position / kLanes];
    const std::size_t lane = position % kLanes;
    for (std::size_t d = 0; d < 3; ++d) {
      group.v0[d][lane] = triangle.corners[0][d];
      group.edge1[d][lane] = triangle.edge1[d];
      group.edge2[d][lane] = triangle.edge2[d];
    }
  }

  items.clear();
  for (const PointObject& point : pointObjects) {
    items.push_back(pointBox(point.point));
  }
  pointBvh = LeafBvh(items, order);
  points.reserve(pointObjects.size());
  pointIds.reserve(pointObjects.size());
  for (std::uint32_t index : order) {
    points.push_back(pointObjects[index].point);
    pointIds.push_back(static_cast<std::uint32_t>(pointObjects[index].id));
  }
}

std::size_t PackedObjects::triangleChunkCount() const {
  return chunksOf(triangleCount, kChunkObjects);
}

std::size_t PackedObjects::chunkCount() const {
  return triangleChunkCount() + chunksOf(points.size(), kChunkObjects);
}

// ---- Ray test ----

void PackedObjects::testChunk(std::size_t chunk, const Point& origin, const Point& ray,
                              ChunkHits& hits) const {
  hits.count = 0;
  if (chunk < triangleChunkCount()) {
    const std::size_t first = chunk * kChunkObjects;
    testTriangles(first, std::min(first + kChunkObjects, triangleCount), origin, ray, hits);
  } else {
    const std::size_t first = (chunk - triangleChunkCount()) * kChunkObjects;
    testPoints(first, std::min(first + kChunkObjects, points.size()), origin, ray, hits);
  }
}

void PackedObjects::walk(const Point& origin, const Point& ray, Walk& found) const {
  triangleBvh.collectLeaves(origin, ray, found.leaves);
  found.triangleLeaves = found.leaves.size();
  // The tests that follow read these groups in turn; asking for all of them now lets their
  // fetches overlap instead of each test waiting for its own.
  for (std::size_t i = 0; i < found.triangleLeaves; ++i) {
    const std::size_t first = found.leaves[i] / kLanes;
    const std::size_t last = (found.leaves[i] + triangleBvh.leafSize(found.leaves[i]) - 1) / kLanes;
    for (std::size_t g = first; g <= last; ++g) {
      __builtin_prefetch(&groups[g]);
      __builtin_prefetch(reinterpret_cast<const char*>(&groups[g]) + sizeof(TriangleGroup) - 1);
    }
  }
  pointBvh.collectLeaves(origin, ray, found.leaves);
  for (std::size_t i = 0; i < found.leaves.size(); ++i) {
    found.objects += i < found.triangleLeaves ? triangleBvh.leafSize(found.leaves[i])
                                              : pointBvh.leafSize(found.leaves[i]);
  }
}

std::size_t PackedObjects::walkChunkCount(const Walk& walk) const {
  return chunksOf(walk.leaves.size(), kChunkLeaves);
}

void PackedObjects::testWalkChunk(const Walk& walk, std::size_t chunk, const Point& origin,
                                  const Point& ray, ChunkHits& hits) const {
  hits.count = 0;
  const std::size_t first = chunk * kChunkLeaves;
  const std::size_t last = std::min(first + kChunkLeaves, walk.leaves.size());
  for (std::size_t i = first; i < last; ++i) {
    const std::uint32_t leaf = walk.leaves[i];
    if (i < walk.triangleLeaves) {
      testTriangles(leaf, leaf + triangleBvh.leafSize(leaf), origin, ray, hits);
    } else {
      testPoints(leaf, leaf + pointBvh.leafSize(leaf), origin, ray, hits);
    }
  }
}

void PackedObjects::testWalkOnCallingThread(const Walk& walk, const Point& origin, const Point& ray,
                                            RayHits& hits) const {
  ChunkHits chunkHits;
  for (std::size_t chunk = 0; chunk < walkChunkCount(walk); ++chunk) {
    testWalkChunk(walk, chunk, origin, ray, chunkHits);
    for (std::size_t i = 0; i < chunkHits.count; ++i) {
      hits.push_back(chunkHits.hits[i]);
    }
  }
}

void PackedObjects::testWalkInParallel(const Walk& walk, const Point& origin, const Point& ray,
                                       RayHits& hits) const {
  std::mutex hitsMutex;
  parallelForEach(thrust::counting_iterator<std::size_t>(0),
                  thrust::counting_iterator<std::size_t>(walkChunkCount(walk)),
                  [&](std::size_t chunk) {
                    ChunkHits chunkHits;
                    testWalkChunk(walk, chunk, origin, ray, chunkHits);
                    if (chunkHits.count > 0) {
                      std::lock_guard<std::mutex> lock(hitsMutex);
                      for (std::size_t i = 0; i < chunkHits.count; ++i) {
                        hits.push_back(chunkHits.hits[i]);
                      }
                    }
                  });
}

void PackedObjects::test(const Point& origin, const Point& ray, RayHits& hits) const {
  Walk found;
  walk(origin, ray, found);
  // Most leaves a query reaches leave nothing to test.
  if (found.objects == 0) {
    return;
  }
  if (found.objects < kParallelObjects) {
    testWalkOnCallingThread(found, origin, ray, hits);
  } else {
    testWalkInParallel(found, origin, ray, hits);
  }
}

void PackedObjects::testOnCallingThread(const Point& origin, const Point& ray,
                                        RayHits& hits) const {
  Walk found;
  walk(origin, ray, found);
  testWalkOnCallingThread(found, origin, ray, hits);
}

void PackedObjects::testInParallel(const Point& origin, const Point& ray, RayHits& hits) const {
  Walk found;
  walk(origin, ray, found);
  testWalkInParallel(found, origin, ray, hits);
}

void PackedObjects::testPoints(std::size_t first, std::size_t last, const Point& origin,
                               const Point& ray, ChunkHits& hits) const {
  for (std::size_t i = first; i < last; ++i) {
    if (const std::optional<Point> hit = intersectPoint(origin, ray, points[i])) {
      hits.hits[hits.count++] = {*hit, 0.0, pointIds[i], HitLocation::POINT, &points[i]};
    }
  }
}

void PackedObjects::testTriangle(std::size_t triangle, const Point& origin, const Point& ray,
                                 ChunkHits& hits) const {
  const TriangleGroup& group = groups[triangle / kLanes];
  const std::size_t lane = triangle % kLanes;
  const Point v0{group.v0[0][lane], group.v0[1][lane], group.v0[2][lane]};
  const Point edge1{group.edge1[0][lane], group.edge1[1][lane], group.edge1[2][lane]};
  const Point edge2{group.edge2[0][lane], group.edge2[1][lane], group.edge2[2][lane]};
  if (const std::optional<TriangleCrossing> crossing =
          intersectTriangle(origin, ray, v0, edge1, edge2)) {
    // The merge reads the corners after the walk; fetch them now.
    const Point* corners = triangleCorners[triangle].data();
    __builtin_prefetch(corners);
    __builtin_prefetch(corners + 2);
    hits.hits[hits.count++] = {crossing->point, crossing->errorBound, triangleIds[triangle],
                               crossing->location, corners};
  }
}

#if defined(__SSE2__)

// Both lanes of a group at once, as a filter ahead of the scalar test: the products and sums
// are the scalar test's own, in its order, but the barycentric coordinates and t are compared
// before the division by det, against bounds that the division's rounding cannot cross (twice
// the margin's limit; half the origin threshold). So a lane is dropped only where the scalar
// test drops it, and the few that pass are decided by the scalar test itself.
void PackedObjects::testTriangles(std::size_t first, std::size_t last, const Point& origin,
                                  const Point& ray, ChunkHits& hits) const {
  const __m128d ox = _mm_set1_pd(origin[0]);
  const __m128d oy = _mm_set1_pd(origin[1]);
  const __m128d oz = _mm_set1_pd(origin[2]);
  const __m128d rx = _mm_set1_pd(ray[0]);
  const __m128d ry = _mm_set1_pd(ray[1]);
  const __m128d rz = _mm_set1_pd(ray[2]);
  const __m128d signBit = _mm_set1_pd(-0.0);
  const __m128d epsilon = _mm_set1_pd(kRayEpsilon);
  const __m128d lowScale = _mm_set1_pd(-2.0 * kMaxBarycentricMargin);
  const __m128d highScale = _mm_set1_pd(1.0 + 2.0 * kMaxBarycentricMargin);
  const __m128d aheadScale = _mm_set1_pd(0.5 * kRayEpsilon);
  constexpr int kAllLanes = (1 << kLanes) - 1;

  for (std::size_t g = first / kLanes; g * kLanes < last; ++g) {
    const TriangleGroup& group = groups[g];
    const __m128d e2x = _mm_loadu_pd(group.edge2[0]);
    const __m128d e2y = _mm_loadu_pd(group.edge2[1]);
    const __m128d e2z = _mm_loadu_pd(group.edge2[2]);
    const __m128d e1x = _mm_loadu_pd(group.edge1[0]);
    const __m128d e1y = _mm_loadu_pd(group.edge1[1]);
    const __m128d e1z = _mm_loadu_pd(group.edge1[2]);

    const __m128d px = _mm_sub_pd(_mm_mul_pd(ry, e2z), _mm_mul_pd(rz, e2y));
    const __m128d py = _mm_sub_pd(_mm_mul_pd(rz, e2x), _mm_mul_pd(rx, e2z));
    const __m128d pz = _mm_sub_pd(_mm_mul_pd(rx, e2y), _mm_mul_pd(ry, e2x));
    const __m128d det =
        _mm_add_pd(_mm_add_pd(_mm_mul_pd(e1x, px), _mm_mul_pd(e1y, py)), _mm_mul_pd(e1z, pz));
    // Numerators times the sign of det compare with |det| as the quotients with 1; both the
    // sign flip and |det| are exact. Ordered comparisons keep NaN lanes, as the scalar test does.
    const __m128d detSign = _mm_and_pd(det, signBit);
    const __m128d absDet = _mm_andnot_pd(signBit, det);
    const __m128d low = _mm_mul_pd(absDet, lowScale);
    const __m128d high = _mm_mul_pd(absDet, highScale);

    const __m128d sx = _mm_sub_pd(ox, _mm_loadu_pd(group.v0[0]));
    const __m128d sy = _mm_sub_pd(oy, _mm_loadu_pd(group.v0[1]));
    const __m128d sz = _mm_sub_pd(oz, _mm_loadu_pd(group.v0[2]));
    const __m128d u = _mm_xor_pd(
        _mm_add_pd(_mm_add_pd(_mm_mul_pd(sx, px), _mm_mul_pd(sy, py)), _mm_mul_pd(sz, pz)),
        detSign);
    __m128d miss = _mm_or_pd(_mm_cmplt_pd(absDet, epsilon),
                             _mm_or_pd(_mm_cmplt_pd(u, low), _mm_cmpgt_pd(u, high)));
    if (_mm_movemask_pd(miss) == kAllLanes) {
      continue;
    }
    const __m128d qx = _mm_sub_pd(_mm_mul_pd(sy, e1z), _mm_mul_pd(sz, e1y));
    const __m128d qy = _mm_sub_pd(_mm_mul_pd(sz, e1x), _mm_mul_pd(sx, e1z));
    const __m128d qz = _mm_sub_pd(_mm_mul_pd(sx, e1y), _mm_mul_pd(sy, e1x));
    const __m128d v = _mm_xor_pd(
        _mm_add_pd(_mm_add_pd(_mm_mul_pd(rx, qx), _mm_mul_pd(ry, qy)), _mm_mul_pd(rz, qz)),
        detSign);
    const __m128d t = _mm_xor_pd(
        _mm_add_pd(_mm_add_pd(_mm_mul_pd(e2x, qx), _mm_mul_pd(e2y, qy)), _mm_mul_pd(e2z, qz)),
        detSign);
    miss = _mm_or_pd(miss, _mm_or_pd(_mm_cmplt_pd(v, low), _mm_cmpgt_pd(_mm_add_pd(u, v), high)));
    const __m128d ahead = _mm_cmpgt_pd(t, _mm_mul_pd(absDet, aheadScale));
    const int kept = _mm_movemask_pd(_mm_andnot_pd(miss, ahead));
    if (kept == 0) {
      continue;
    }
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      if ((kept & (1 << lane)) != 0 && g * kLanes + lane < last) {
        testTriangle(g * kLanes + lane, origin, ray, hits);
      }
    }
  }
}

#else

void PackedObjects::testTriangles(std::size_t first, std::size_t last, const Point& origin,
                                  const Point& ray, ChunkHits& hits) const {
  for (std::size_t i = first; i < last; ++i) {
    testTriangle(i, origin, ray, hits);
  }
}

#endif

}  // namespace kdtree
