// Merging of the hit points of one query that differ only by rounding.
//
// A crossing of a shared edge or corner is found by each face that shares it, and each face
// computes the point with its own rounding: the copies lie a few units of rounding apart. Such
// hits are one point. Numerical guarantee: hits closer than kHitMergeTolerance times the
// magnitudes the hit computation rounds become one point; hits further apart stay distinct. The
// result depends only on the set of hits, never on the order or the threads that found them.
#pragma once

#include <limits>
#include <set>

#include "core/geometry.h"

namespace kdtree {

// The copies of one crossing differ by a few units of rounding of the origin, the distance
// along the ray and the mesh's coordinates, which the hit computation rounds; two hits closer
// than this multiple of the largest of those magnitudes are one point. Crossings at a grazing
// angle round worst (measured: up to about 440 units on rays through the edges of a torus at
// 2e-4 rad); distinct surfaces a ray meets stay distinct down to gaps of about 1e-13 of the
// scene's size.
inline constexpr double kHitMergeTolerance = 512 * std::numeric_limits<double>::epsilon();

// The distinct points among `hits`, all of which lie on the ray origin + t * ray: hits that are
// within the tolerance of their neighbour along the ray form one group, reported as its
// smallest point in x, then y, then z order, which is inserted into `merged`. `meshMagnitude`
// is the mesh's largest absolute coordinate.
void mergeRoundedHits(const std::set<Point>& hits, const Point& origin, const Point& ray,
                      double meshMagnitude, std::set<Point>& merged);

// The largest absolute coordinate of the box: the magnitude its points are rounded at.
double boxMagnitude(const Box& box);

}  // namespace kdtree
