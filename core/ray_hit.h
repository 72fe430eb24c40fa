// One object's hit of one ray, as a leaf reports it to the query: the point, how far rounding
// can have moved it, and where on its object it lies. The query merges the hits of one crossing
// by that place and that bound (see hit_merge.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/geometry.h"
#include "core/small_vector.h"

namespace kdtree {

// Where a hit lies on its object. A triangle's corners are numbered in the object's index
// order; an edge is named by the two corners it joins.
enum class HitLocation : std::uint8_t {
  INTERIOR,
  EDGE_01,
  EDGE_12,
  EDGE_20,
  CORNER_0,
  CORNER_1,
  CORNER_2,
  // The foot of the perpendicular from a point object to the ray's line.
  POINT,
};

struct RayHit {
  Point point;
  // A bound, in the max norm, on the distance between `point` and the exact crossing of the
  // object's exact geometry.
  double errorBound;
  std::uint32_t objectId;
  HitLocation location;
  // The object's corners in its own corner order (three for a triangle, the point itself for a
  // point object), held where the leaf packed them, so that the merge finds the hit's place
  // without walking the mesh; they outlive the query.
  const Point* corners;
};

// More hits than a ray through a closed mesh usually meets: the common query keeps them on
// the stack.
inline constexpr std::size_t kHitsInPlace = 32;

// The hits one query collects from every leaf it reaches.
using RayHits = SmallVector<RayHit, kHitsInPlace>;

}  // namespace kdtree
