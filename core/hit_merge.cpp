#include "core/hit_merge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace kdtree {

namespace {

Point difference(const Point& a, const Point& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

// The axis along which the ray advances fastest: positions along it order the points of the
// ray without the overflow a dot product could reach.
Direction dominantAxis(const Point& ray) {
  Direction axis = X;
  for (Direction d : DIRECTIONS) {
    if (std::fabs(ray[d]) > std::fabs(ray[axis])) {
      axis = d;
    }
  }
  return axis;
}

// More hits than a ray through a closed mesh usually meets: the common query sorts on the stack.
constexpr std::size_t kHitsOnStack = 32;

struct HitAlongRay {
  double position;
  Point point;
  // The magnitude the hit was rounded at.
  double scale;
};

}  // namespace

double boxMagnitude(const Box& box) {
  return std::max(maxNorm(box.minPoint), maxNorm(box.maxPoint));
}

void mergeRoundedHits(const std::set<Point>& hits, const Point& origin, const Point& ray,
                      double meshMagnitude, std::set<Point>& merged) {
  if (hits.size() < 2) {
    merged.insert(hits.begin(), hits.end());
    return;
  }

  std::array<HitAlongRay, kHitsOnStack> onStack;
  std::vector<HitAlongRay> onHeap;
  HitAlongRay* alongRay = onStack.data();
  if (hits.size() > kHitsOnStack) {
    onHeap.resize(hits.size());
    alongRay = onHeap.data();
  }
  const Direction axis = dominantAxis(ray);
  const double direction = ray[axis] < 0 ? -1.0 : 1.0;
  const double baseScale = std::max(maxNorm(origin), meshMagnitude);
  std::size_t count = 0;
  for (const Point& hit : hits) {
    const Point offset = difference(hit, origin);
    alongRay[count++] = {direction * offset[axis], hit, std::max(baseScale, maxNorm(offset))};
  }
  // Ties in position are broken by the point, so the order is total and set by the hits alone.
  std::sort(alongRay, alongRay + count, [](const HitAlongRay& a, const HitAlongRay& b) {
    return a.position < b.position || (a.position == b.position && a.point < b.point);
  });

  Point group = alongRay[0].point;
  for (std::size_t i = 1; i < count; ++i) {
    const HitAlongRay& previous = alongRay[i - 1];
    const HitAlongRay& next = alongRay[i];
    const double tolerance = kHitMergeTolerance * std::max(previous.scale, next.scale);
    if (maxNorm(difference(next.point, previous.point)) <= tolerance) {
      group = std::min(group, next.point);
    } else {
      merged.insert(group);
      group = next.point;
    }
  }
  merged.insert(group);
}

}  // namespace kdtree
