// The ray tests of a leaf's objects: a triangle by Moeller-Trumbore, a point by its distance from
// the ray's line, with every threshold they use.
//
// Numerical guarantee: one object tested with one ray gives the same hit bit for bit wherever
// it is tested, so a hit found by several leaves is one hit of the query. The thresholds on the
// unnormalised ray are absolute; a NaN anywhere in the input gives no hit, and so does a hit
// point that is not finite, so the query only ever receives ordered points. A crossing the test
// cannot place on its face (kMaxBarycentricRounding) is no hit either, so every hit lies within
// a fixed fraction of its face (kCrossingReach), in any units. Edges and corners
// count with a margin of rounding (kBarycentricRounding): a crossing of a shared edge or corner
// is found by at least one of the faces that share it. Each crossing says whether it lies
// inside its face, on an edge or at a corner (judged within that margin), and carries a bound on
// its own rounding, from which the query tells copies of one crossing from distinct crossings
// (see hit_merge.h).
#pragma once

#include <optional>

#include "core/geometry.h"
#include "core/ray_hit.h"
#include "core/rounding.h"

namespace kdtree {

// |det| below this counts as a ray parallel to the triangle's plane, and a hit parameter at
// or below it as a crossing at or behind the origin (the ray's own start is no hit).
inline constexpr double kRayEpsilon = 1e-14;

// Rounding of the barycentric coordinates can put a crossing of a shared edge or corner a hair
// outside every face that shares it. The tests accept a coordinate that far outside [0, 1]: this
// many units of rounding of the products the coordinates are computed from, over |det| (max
// norms: |ray| (|S| (|E1| + |E2|) + |E1| |E2|) / |det|), so the margin follows how well the
// crossing is conditioned. A hit within it of an edge lies on that edge.
inline constexpr double kBarycentricRounding = 8 * kUnitRoundoff;
// The margin never exceeds this: a crossing further outside than a millionth of the triangle is
// no rounding error, however badly conditioned the triangle is. It is that large so that rays
// grazing a face at a millionth of a radian, whose coordinates round by about that much, still
// find their crossing of a shared edge.
inline constexpr double kMaxBarycentricMargin = 1e-6;

// A crossing whose barycentric coordinates rounding may have moved by more than this, by the
// margin's own bound before its cap (B below), is no hit: the test cannot place it on its face.
// For a face with edges of length h crossed at an angle theta, seen from |S| = sigma h away,
// |det| is about |ray| h^2 sin(theta), so B is about 8u (2 sigma + 1) / sin(theta) (u the unit
// roundoff). At 1e-4, a ray grazing a face at 1e-6 rad keeps its crossing from up to 5.6e4 face
// sizes away (tens of mesh sizes of a mesh a thousand faces across), and a ray square on from up
// to 5.6e10; refused are rays within about 1e-11 rad of the face's plane, tangent contacts that
// no parity rule covers, and crossings seen from beyond that distance, whose coordinates are
// uncertain by more than a ten-thousandth of the face. It is also the bound on |det| beside
// kRayEpsilon: B <= 1e-4 asks |det| >= 8u |ray| |E1| |E2| / 1e-4, which a face of no area, whose
// determinant is at most its own rounding (about 30u |ray| |E1| |E2|), never has.
inline constexpr double kMaxBarycentricRounding = 1e-4;

// Where a crossing the test accepts lies: the exact ray meets the face's box grown by this
// fraction of its longest packed edge h = max(|E1|, |E2|) (max norms). Let B be the crossing's
// rounding bound (at most kMaxBarycentricRounding) and m its margin (at most
// kMaxBarycentricMargin). Each of det and the numerators of u, v and t is a triple product of
// computed vectors, within 6 gamma(5) (30 units) of the product of its factors' max norms,
// which B |det| holds 3.75 times over (B counts 8 units of each). So the exact line through
// V0 + S crosses the face's plane at barycentric coordinates within 3.75 B (1 + |u|) /
// (1 - 3.75 B) of the computed ones, none of them below -(m + 15 B): within 3 (m + 15 B) h of
// the face. The true origin lies within u |S| <= 0.75 B h of that line, which moves the crossing
// by at most 1.5 B h; and where the true crossing lies behind the origin although t > 0, the
// origin itself lies within 6 B h of it. The packed edges are within u h of the true ones. So
// the true ray meets the face's box grown by (3 m + 52.5 B + u) h; this rounds that up.
inline constexpr double kCrossingReach = 4 * kMaxBarycentricMargin + 64 * kMaxBarycentricRounding;

// A hit's error bound counts this many units of rounding of the magnitudes its computation
// rounds: t's numerator E2 . (S x E1) and det are within about 24 units each of the products of
// their magnitudes. The bound is a few times that, so that it also holds with the rounding of
// the neighbouring face it is compared with.
inline constexpr double kHitRounding = 128 * kUnitRoundoff;

// A point object is hit when the ray's line passes within 0.1 of it (squared, absolute).
inline constexpr double kPointHitDistanceSquared = 0.01;

// A triangle's crossing as the leaf test computes it.
struct TriangleCrossing {
  Point point;
  // See RayHit::errorBound.
  double errorBound;
  HitLocation location;
};

// The ray origin + t * ray against the triangle with the first corner `v0` and the edge
// vectors edge1 = V1 - V0 and edge2 = V2 - V0, for t > kRayEpsilon, with edges and corners
// counted within the margin of rounding.
std::optional<TriangleCrossing> intersectTriangle(const Point& origin, const Point& ray,
                                                  const Point& v0, const Point& edge1,
                                                  const Point& edge2);

// The foot of the perpendicular from `point` to the ray's line, when it lies ahead of the
// origin (t > kRayEpsilon, as for triangles) and within the point tolerance.
std::optional<Point> intersectPoint(const Point& origin, const Point& ray, const Point& point);

}  // namespace kdtree
