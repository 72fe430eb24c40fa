#include "core/hit_merge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/rounding.h"

namespace kdtree {

namespace {

// ---- Places on the mesh ----

// A vertex within this many units of rounding of the largest coordinate magnitude involved
// from an edge lies on it: a T vertex computed from the same exact position as the edge's ends
// (a mesh scaled, turned or moved) is off the edge by a few units, while separate surfaces
// as close as 200 unit squares 1e-13 apart are hundreds of units away from each other.
constexpr double kVertexOnEdgeRounding = 32 * kUnitRoundoff;

// Whether `vertex` lies strictly between the edge's ends `a` and `b`, within
// kVertexOnEdgeRounding of the segment.
bool liesInsideEdge(const Point& vertex, const Point& a, const Point& b) {
  const Point edge = subtract(b, a);
  const Point offset = subtract(vertex, a);
  // An edge of no length has no inside: the quotient is NaN and the test fails.
  const double s = (offset[0] * edge[0] + offset[1] * edge[1] + offset[2] * edge[2]) /
                   (edge[0] * edge[0] + edge[1] * edge[1] + edge[2] * edge[2]);
  if (!(s > 0.0 && s < 1.0)) {
    return false;
  }
  const Point foot{a[0] + s * edge[0], a[1] + s * edge[1], a[2] + s * edge[2]};
  const double magnitude = std::max({maxNorm(a), maxNorm(b), maxNorm(vertex)});
  return maxNorm(subtract(vertex, foot)) <= kVertexOnEdgeRounding * magnitude;
}

// A place by the coordinates of the mesh vertices that define it, sorted: three for a face's
// interior, two for an edge, one for a vertex; a point object is a place of its own at its
// point. Faces naming one vertex by different indices, or in another corner order, name one
// place.
struct Place {
  bool pointObject;
  std::uint8_t cornerCount;
  std::array<Point, 3> corners;

  // Negative, zero or positive as this place orders before, with or after `other`: point
  // objects last, then the corners lexicographically, a place whose corners begin another's
  // first.
  int compare(const Place& other) const {
    if (pointObject != other.pointObject) {
      return pointObject ? 1 : -1;
    }
    const std::size_t common = std::min(cornerCount, other.cornerCount);
    for (std::size_t i = 0; i < common; ++i) {
      for (std::size_t d = 0; d < 3; ++d) {
        if (corners[i][d] != other.corners[i][d]) {
          return corners[i][d] < other.corners[i][d] ? -1 : 1;
        }
      }
    }
    return static_cast<int>(cornerCount) - static_cast<int>(other.cornerCount);
  }

  // Whether both places lie on mesh vertices and have one of them in common.
  bool sharesVertexWith(const Place& other) const {
    if (pointObject || other.pointObject) {
      return false;
    }
    for (std::size_t i = 0; i < cornerCount; ++i) {
      for (std::size_t j = 0; j < other.cornerCount; ++j) {
        if (corners[i] == other.corners[j]) {
          return true;
        }
      }
    }
    return false;
  }

  // Whether a vertex of `other` lies inside one of this place's edges: the edge itself, or the
  // three edges of a face's interior (a corner has none).
  bool edgeHoldsVertexOf(const Place& other) const {
    if (pointObject || other.pointObject || cornerCount < 2) {
      return false;
    }
    for (std::size_t i = 0; i < cornerCount; ++i) {
      for (std::size_t j = i + 1; j < cornerCount; ++j) {
        for (std::size_t k = 0; k < other.cornerCount; ++k) {
          if (liesInsideEdge(other.corners[k], corners[i], corners[j])) {
            return true;
          }
        }
      }
    }
    return false;
  }

  // Whether the places meet on the mesh: they share a vertex, or a vertex of one lies inside an
  // edge of the other (a T-junction, where one face's vertex splits its neighbour's edge).
  bool touches(const Place& other) const {
    return sharesVertexWith(other) || edgeHoldsVertexOf(other) || other.edgeHoldsVertexOf(*this);
  }
};

Place placeOf(const RayHit& hit) {
  Place place{hit.location == HitLocation::POINT, 0, {}};
  const auto add = [&](std::size_t c) { place.corners[place.cornerCount++] = hit.corners[c]; };
  switch (hit.location) {
    case HitLocation::INTERIOR:
      add(0);
      add(1);
      add(2);
      break;
    case HitLocation::EDGE_01:
      add(0);
      add(1);
      break;
    case HitLocation::EDGE_12:
      add(1);
      add(2);
      break;
    case HitLocation::EDGE_20:
      add(2);
      add(0);
      break;
    case HitLocation::CORNER_0:
    case HitLocation::POINT:
      add(0);
      break;
    case HitLocation::CORNER_1:
      add(1);
      break;
    case HitLocation::CORNER_2:
      add(2);
      break;
  }
  // Sorted in place: at most three corners.
  std::array<Point, 3>& p = place.corners;
  for (std::size_t pass = 1; pass < place.cornerCount; ++pass) {
    for (std::size_t i = place.cornerCount - 1; i >= pass; --i) {
      if (p[i] < p[i - 1]) {
        std::swap(p[i], p[i - 1]);
      }
    }
  }
  return place;
}

// A hash of the place's corners (FNV-1a over their bits, -0.0 taken as +0.0): equal places have
// equal keys, so hits are grouped by sorting plain integers.
std::uint64_t placeKey(const Place& place) {
  std::uint64_t key = 14695981039346656037ull ^ (place.pointObject ? 1 : 0);
  for (std::size_t i = 0; i < place.cornerCount; ++i) {
    for (std::size_t d = 0; d < 3; ++d) {
      const double coordinate = normalizeZero(place.corners[i][d]);
      std::uint64_t bits;
      std::memcpy(&bits, &coordinate, sizeof bits);
      key = (key ^ bits) * 1099511628211ull;
    }
  }
  return key;
}

// ---- Hits along the ray ----

struct PlacedHit {
  Place place;
  std::uint64_t key;
  Point point;
  double errorBound;
  // The hit's distance from the origin along the axis the ray advances fastest along: it
  // orders the points of the ray without the overflow a dot product could reach.
  double position;
};

// The hits of one place: the smallest of their positions, their smallest point, and how far
// they reach from it, each hit's own error bound included.
struct PlaceGroup {
  const Place* place;
  double start;
  Point smallest;
  double reach;
};

// The group of the hits [first, last), all of one place.
PlaceGroup groupOf(const PlacedHit* const* first, const PlacedHit* const* last) {
  PlaceGroup group{&(*first)->place, (*first)->position, (*first)->point, 0.0};
  for (const PlacedHit* const* hit = first; hit != last; ++hit) {
    group.start = std::min(group.start, (*hit)->position);
    group.smallest = std::min(group.smallest, (*hit)->point);
  }
  for (const PlacedHit* const* hit = first; hit != last; ++hit) {
    group.reach = std::max(group.reach,
                           (*hit)->errorBound + maxNorm(subtract((*hit)->point, group.smallest)));
  }
  return group;
}

Direction dominantAxis(const Point& ray) {
  Direction axis = X;
  for (Direction d : DIRECTIONS) {
    if (std::fabs(ray[d]) > std::fabs(ray[axis])) {
      axis = d;
    }
  }
  return axis;
}

// Whether the hits of `later` are copies of the crossing of `anchor`: the places' hits lie
// within reach of each other, and the places touch.
bool sameCrossing(const PlaceGroup& anchor, const PlaceGroup& later) {
  return maxNorm(subtract(anchor.smallest, later.smallest)) <= anchor.reach + later.reach &&
         anchor.place->touches(*later.place);
}

}  // namespace

void mergeRoundedHits(const RayHits& hits, const Point& origin, const Point& ray,
                      std::set<Point>& merged) {
  if (hits.size() < 2) {
    for (const RayHit& hit : hits) {
      merged.insert(hit.point);
    }
    return;
  }
  // Two hits at different places, further apart than their bounds, are two crossings whatever
  // else holds: the common case of a ray through a closed mesh, decided without the groups.
  if (hits.size() == 2) {
    const RayHit& first = hits[0];
    const RayHit& second = hits[1];
    if (maxNorm(subtract(first.point, second.point)) > first.errorBound + second.errorBound &&
        placeOf(first).compare(placeOf(second)) != 0) {
      merged.insert(first.point);
      merged.insert(second.point);
      return;
    }
  }

  // Every hit with its place; the result is set by the set of hits alone, never by their order.
  const Direction axis = dominantAxis(ray);
  const double direction = ray[axis] < 0 ? -1.0 : 1.0;
  SmallVector<PlacedHit, kHitsInPlace> placed;
  placed.reserve(hits.size());
  for (const RayHit& hit : hits) {
    const Place place = placeOf(hit);
    placed.push_back({place, placeKey(place), hit.point, hit.errorBound,
                      direction * (hit.point[axis] - origin[axis])});
  }

  // One group per place, the hits sorted by reference (a vertex where many faces meet can give
  // many), by key; where two places share a key, by place. Within a group the order does not
  // matter: a group is the set of its hits.
  SmallVector<const PlacedHit*, kHitsInPlace> byPlace;
  byPlace.reserve(placed.size());
  for (const PlacedHit& hit : placed) {
    byPlace.push_back(&hit);
  }
  std::sort(byPlace.begin(), byPlace.end(),
            [](const PlacedHit* a, const PlacedHit* b) { return a->key < b->key; });
  SmallVector<PlaceGroup, kHitsInPlace> groups;
  for (const PlacedHit** run = byPlace.begin(); run != byPlace.end();) {
    const PlacedHit** runEnd = run;
    bool onePlace = true;
    for (; runEnd != byPlace.end() && (*runEnd)->key == (*run)->key; ++runEnd) {
      onePlace = onePlace && (*runEnd)->place.compare((*run)->place) == 0;
    }
    if (!onePlace) {
      std::sort(run, runEnd, [](const PlacedHit* a, const PlacedHit* b) {
        return a->place.compare(b->place) < 0;
      });
    }
    for (const PlacedHit** first = run; first != runEnd;) {
      const PlacedHit** last = first;
      while (last != runEnd && (*last)->place.compare((*first)->place) == 0) {
        ++last;
      }
      groups.push_back(groupOf(first, last));
      first = last;
    }
    run = runEnd;
  }
  std::sort(groups.begin(), groups.end(), [](const PlaceGroup& a, const PlaceGroup& b) {
    if (a.start != b.start) {
      return a.start < b.start;
    }
    if (a.smallest != b.smallest) {
      return a.smallest < b.smallest;
    }
    return a.place->compare(*b.place) < 0;
  });

  // Along the ray, a place joins the current crossing when it is a copy of the crossing's first
  // place; otherwise it starts the next crossing. Comparing with the first place only, never
  // with the last one to join, keeps a group from creeping along the ray.
  const PlaceGroup* anchor = groups.begin();
  Point crossing = anchor->smallest;
  for (const PlaceGroup* group = groups.begin() + 1; group != groups.end(); ++group) {
    if (sameCrossing(*anchor, *group)) {
      crossing = std::min(crossing, group->smallest);
    } else {
      merged.insert(crossing);
      anchor = group;
      crossing = group->smallest;
    }
  }
  merged.insert(crossing);
}

}  // namespace kdtree
