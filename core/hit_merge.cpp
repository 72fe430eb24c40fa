#include "core/hit_merge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kdtree {

namespace {

// ---- Places on the mesh ----

// A place by the coordinates of the mesh vertices that define it, sorted: three for a face's
// interior, two for an edge, one for a vertex; a point object is a place of its own at its
// point. Faces naming one vertex by different indices, or in another corner order, name one
// place.
struct Place {
  bool pointObject;
  std::uint8_t cornerCount;
  std::array<Point, 3> corners;

  bool operator<(const Place& other) const {
    if (pointObject != other.pointObject) {
      return other.pointObject;
    }
    return std::lexicographical_compare(corners.begin(), corners.begin() + cornerCount,
                                        other.corners.begin(),
                                        other.corners.begin() + other.cornerCount);
  }
  bool operator==(const Place& other) const { return !(*this < other) && !(other < *this); }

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
};

Place placeOf(const RayHit& hit, const std::vector<GeometryObject>& objects) {
  const GeometryObject& object = objects[hit.objectId];
  Place place{hit.location == HitLocation::POINT, 0, {}};
  const auto add = [&](std::size_t c) {
    place.corners[place.cornerCount++] =
        resolveVertex((*object.vertexList)[object.vertexIndices[c]]);
  };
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

// ---- Hits along the ray ----

struct PlacedHit {
  Place place;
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

Direction dominantAxis(const Point& ray) {
  Direction axis = X;
  for (Direction d : DIRECTIONS) {
    if (std::fabs(ray[d]) > std::fabs(ray[axis])) {
      axis = d;
    }
  }
  return axis;
}

Point gap(const Point& a, const Point& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

// Whether the hits of `later` are copies of the crossing of `anchor`: their places share a
// vertex, and the places' hits lie within reach of each other.
bool sameCrossing(const PlaceGroup& anchor, const PlaceGroup& later) {
  return anchor.place->sharesVertexWith(*later.place) &&
         maxNorm(gap(anchor.smallest, later.smallest)) <= anchor.reach + later.reach;
}

}  // namespace

void mergeRoundedHits(const RayHits& hits, const Point& origin, const Point& ray,
                      const std::vector<GeometryObject>& objects, std::set<Point>& merged) {
  if (hits.size() < 2) {
    for (const RayHit& hit : hits) {
      merged.insert(hit.point);
    }
    return;
  }

  // Every hit with its place, ordered by place and then by point: the order, and so the
  // result, is set by the hits alone.
  const Direction axis = dominantAxis(ray);
  const double direction = ray[axis] < 0 ? -1.0 : 1.0;
  SmallVector<PlacedHit, kHitsInPlace> placed;
  for (const RayHit& hit : hits) {
    placed.push_back({placeOf(hit, objects), hit.point, hit.errorBound,
                      direction * (hit.point[axis] - origin[axis])});
  }
  std::sort(placed.begin(), placed.end(), [](const PlacedHit& a, const PlacedHit& b) {
    if (a.place == b.place) {
      return a.point < b.point;
    }
    return a.place < b.place;
  });

  // One group per place, then the groups in the order of the ray.
  SmallVector<PlaceGroup, kHitsInPlace> groups;
  for (const PlacedHit& hit : placed) {
    if (groups.empty() || !(*groups.back().place == hit.place)) {
      // Hits of one place come in the order of their points: the first is the smallest.
      groups.push_back({&hit.place, hit.position, hit.point, 0.0});
    }
    PlaceGroup& group = groups.back();
    group.start = std::min(group.start, hit.position);
    group.reach = std::max(group.reach, hit.errorBound + maxNorm(gap(hit.point, group.smallest)));
  }
  std::sort(groups.begin(), groups.end(), [](const PlaceGroup& a, const PlaceGroup& b) {
    if (a.start != b.start) {
      return a.start < b.start;
    }
    if (a.smallest != b.smallest) {
      return a.smallest < b.smallest;
    }
    return *a.place < *b.place;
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
