// What the ray test reads of a leaf's objects, packed once into contiguous arrays: for each
// triangle its first corner and its two edge vectors (computed as the scalar test computes
// them), two triangles side by side so that SSE2 tests both at once, and the point objects
// apart, and apart again each triangle's three corners, which its hits name for the merge. A
// query then reads no GeometryObject, no vertex variant and no index vector. The
// triangles and the points each lie in the order of a bounding volume hierarchy over them
// (LeafBvh), and a query tests only the objects of the hierarchy leaves its ray meets.
//
// Numerical guarantee: the two-lane filter computes the scalar test's products and sums in the
// same order, but compares before the division, against bounds the division's rounding cannot
// cross; it only rejects a triangle where the scalar test rejects it, and every triangle it
// keeps goes through the scalar test, which gives the answer. So every hit is bit for bit the
// one intersectTriangle gives. The hierarchies skip only objects that give no hit (see
// leaf_bvh.h), so a query finds every hit of the leaf's objects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/geometry.h"
#include "core/leaf_bvh.h"
#include "core/mesh.h"
#include "core/ray_hit.h"
#include "core/split_param.h"

namespace kdtree {

// When a ray leaves fewer objects than this to test in a leaf (those its hierarchy cannot rule
// out), they are tested on the calling thread; more, in the parallel loop, one chunk per task.
// Below it the loop is no faster than the calling thread and burns several times the CPU; above
// it, it saves a growing share of the time (the walk that finds the objects runs on the calling
// thread).
inline constexpr std::size_t kParallelObjects = 4096;

// Objects per chunk: the unit of work of a leaf's test, on the calling thread and as one task
// of the parallel loop. Large enough that a task outweighs its scheduling, small enough that
// its hits fit a buffer on the stack.
inline constexpr std::size_t kChunkObjects = 256;

// The hits of one chunk.
struct ChunkHits {
  std::array<RayHit, kChunkObjects> hits;
  std::size_t count = 0;
};

class PackedObjects {
 public:
  // Triangles SSE2 tests side by side.
  static constexpr std::size_t kLanes = 2;
  // A chunk never splits a group of lanes.
  static_assert(kChunkObjects % kLanes == 0);

  // Packs the objects `ids` names. Throws std::out_of_range for a vertex index past the vertex
  // list; an object with neither three corners nor one is only counted (see invalidCount).
  PackedObjects(const std::vector<GeometryObject>& objects, const ObjectIdList& ids);

  // Triangles and points, each in chunks of kChunkObjects; the triangle chunks come first.
  std::size_t chunkCount() const;
  std::size_t objectCount() const { return triangleCount + points.size(); }
  // Objects that are neither a triangle nor a point.
  std::size_t invalidCount() const { return invalidObjects; }
  const LeafBvh& triangleHierarchy() const { return triangleBvh; }

  // Tests every object of chunk `chunk` against the ray origin + t * ray and stores their hits.
  void testChunk(std::size_t chunk, const Point& origin, const Point& ray, ChunkHits& hits) const;
  // Tests the objects of the hierarchy leaves the ray meets, which give every hit that all
  // objects give; the hits are appended to `hits`. On the calling thread while they are fewer
  // than kParallelObjects, else in the parallel loop (one chunk of leaves per task, each chunk's
  // hits appended under a lock of the call's own); testOnCallingThread and testInParallel
  // take one way whatever their number.
  void test(const Point& origin, const Point& ray, RayHits& hits) const;
  void testOnCallingThread(const Point& origin, const Point& ray, RayHits& hits) const;
  void testInParallel(const Point& origin, const Point& ray, RayHits& hits) const;

 private:
  // One group of kLanes triangles: each coordinate of the corner and of both edges, lane by
  // lane (v0x[0], v0x[1], v0y[0], ...). Missing triangles of the last group are all zero,
  // which the test finds parallel to every ray.
  struct TriangleGroup {
    double v0[3][kLanes];
    double edge1[3][kLanes];
    double edge2[3][kLanes];
  };

  // The hierarchy leaves a ray meets: the triangles' first, then the points'.
  struct Walk {
    LeafList leaves;
    std::size_t triangleLeaves = 0;
    std::size_t objects = 0;
  };
  void walk(const Point& origin, const Point& ray, Walk& found) const;
  std::size_t walkChunkCount(const Walk& walk) const;
  void testWalkChunk(const Walk& walk, std::size_t chunk, const Point& origin, const Point& ray,
                     ChunkHits& hits) const;
  void testWalkOnCallingThread(const Walk& walk, const Point& origin, const Point& ray,
                               RayHits& hits) const;
  void testWalkInParallel(const Walk& walk, const Point& origin, const Point& ray,
                          RayHits& hits) const;

  // The scalar test of triangle `triangle`.
  void testTriangle(std::size_t triangle, const Point& origin, const Point& ray,
                    ChunkHits& hits) const;
  void testTriangles(std::size_t first, std::size_t last, const Point& origin, const Point& ray,
                     ChunkHits& hits) const;
  void testPoints(std::size_t first, std::size_t last, const Point& origin, const Point& ray,
                  ChunkHits& hits) const;
  std::size_t triangleChunkCount() const;

  std::vector<TriangleGroup> groups;
  std::size_t triangleCount = 0;
  std::vector<Point> points;
  // The object id of each triangle and of each point, in packed order.
  std::vector<std::uint32_t> triangleIds;
  std::vector<std::uint32_t> pointIds;
  // The corners of each triangle, in packed order, for the hits' places.
  std::vector<std::array<Point, 3>> triangleCorners;
  std::size_t invalidObjects = 0;
  LeafBvh triangleBvh;
  LeafBvh pointBvh;
};

}  // namespace kdtree
