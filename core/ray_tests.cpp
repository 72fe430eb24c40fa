#include "core/ray_tests.h"

#include <algorithm>
#include <cmath>

namespace kdtree {

namespace {

Point cross(const Point& a, const Point& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double dot(const Point& a, const Point& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

Point pointOnRay(const Point& origin, const Point& ray, double t) {
  return {origin[0] + t * ray[0], origin[1] + t * ray[1], origin[2] + t * ray[2]};
}

// How far outside [0, 1] rounding can have put the barycentric coordinates of a crossing: a
// few units of rounding of the products they are computed from, over the determinant.
double barycentricRounding(double rayNorm, double sNorm, double e1, double e2, double inverseDet) {
  return kBarycentricRounding * rayNorm * (sNorm * (e1 + e2) + e1 * e2) * std::fabs(inverseDet);
}

// Which edge or corner, if any, the crossing with the barycentric coordinates (u, v) lies on:
// a coordinate within the margin of 0 (or u + v within it of 1) puts it on that edge, two of
// them on their common corner. The margin is far below 1/2, so at most two hold at once.
HitLocation locate(double u, double v, double margin) {
  const bool onEdge20 = u <= margin;
  const bool onEdge01 = v <= margin;
  const bool onEdge12 = u + v >= 1.0 - margin;
  if (onEdge20 && onEdge01) {
    return HitLocation::CORNER_0;
  }
  if (onEdge01 && onEdge12) {
    return HitLocation::CORNER_1;
  }
  if (onEdge12 && onEdge20) {
    return HitLocation::CORNER_2;
  }
  if (onEdge01) {
    return HitLocation::EDGE_01;
  }
  if (onEdge12) {
    return HitLocation::EDGE_12;
  }
  if (onEdge20) {
    return HitLocation::EDGE_20;
  }
  return HitLocation::INTERIOR;
}

// How far the point origin + t ray can lie from the exact crossing it stands for. t rounds by
// its numerator's and det's rounding over |det| (|S| + |t| |ray|, growing as the ray grazes the
// face); a crossing within the barycentric margin of an edge may be the neighbour's, displaced
// along the ray by up to the margin's own edge term (one edge length) over |det|; and the
// point's own sum rounds at the magnitude of origin and t ray.
double crossingErrorBound(const Point& origin, double t, double rayNorm, double sNorm, double e1,
                          double e2, double det) {
  const double along = std::fabs(t) * rayNorm;
  const double parameterBound =
      kHitRounding * (e1 * e2) * (sNorm + along + std::max(e1, e2)) / std::fabs(det);
  return kHitRounding * (maxNorm(origin) + along) + rayNorm * parameterBound;
}

// Extreme input can overflow a hit point to infinity or NaN; such a point has no place in the
// query's ordered point set, so it counts as no hit.
std::optional<Point> finiteHit(const Point& point) {
  if (std::isfinite(point[0]) && std::isfinite(point[1]) && std::isfinite(point[2])) {
    return point;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TriangleCrossing> intersectTriangle(const Point& origin, const Point& ray,
                                                  const Point& v0, const Point& edge1,
                                                  const Point& edge2) {
  const Point p = cross(ray, edge2);
  const double det = dot(edge1, p);
  if (det > -kRayEpsilon && det < kRayEpsilon) {
    return std::nullopt;
  }
  const double inverseDet = 1.0 / det;
  const Point s = subtract(origin, v0);
  const double u = dot(s, p) * inverseDet;
  if (u < -kMaxBarycentricMargin || u > 1.0 + kMaxBarycentricMargin) {
    return std::nullopt;
  }
  const Point q = cross(s, edge1);
  const double v = dot(ray, q) * inverseDet;
  if (v < -kMaxBarycentricMargin || u + v > 1.0 + kMaxBarycentricMargin) {
    return std::nullopt;
  }
  const double rayNorm = maxNorm(ray);
  const double e1 = maxNorm(edge1);
  const double e2 = maxNorm(edge2);
  const double sNorm = maxNorm(s);
  const double rounding = barycentricRounding(rayNorm, sNorm, e1, e2, inverseDet);
  // A NaN bound is no hit either.
  if (!(rounding <= kMaxBarycentricRounding)) {
    return std::nullopt;
  }
  const double margin = std::min(rounding, kMaxBarycentricMargin);
  // A hair outside an edge or corner: only as far as rounding can have put it.
  const bool outside = u < 0.0 || u > 1.0 || v < 0.0 || u + v > 1.0;
  if (outside && !(u >= -margin && u <= 1.0 + margin && v >= -margin && u + v <= 1.0 + margin)) {
    return std::nullopt;
  }
  const double t = dot(edge2, q) * inverseDet;
  if (!(t > kRayEpsilon)) {
    return std::nullopt;
  }
  const std::optional<Point> point = finiteHit(pointOnRay(origin, ray, t));
  if (!point) {
    return std::nullopt;
  }
  return TriangleCrossing{*point, crossingErrorBound(origin, t, rayNorm, sNorm, e1, e2, det),
                          locate(u, v, margin)};
}

std::optional<Point> intersectPoint(const Point& origin, const Point& ray, const Point& point) {
  // A zero ray makes t NaN, which the comparison below turns into a miss.
  const double t = -dot(subtract(origin, point), ray) / dot(ray, ray);
  if (!(t > kRayEpsilon)) {
    return std::nullopt;
  }
  const Point foot = pointOnRay(origin, ray, t);
  const Point offset = subtract(foot, point);
  if (dot(offset, offset) <= kPointHitDistanceSquared) {
    return finiteHit(foot);
  }
  return std::nullopt;
}

}  // namespace kdtree
