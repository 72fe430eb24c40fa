// Merging of the hits of one query into the distinct points where the ray meets the mesh.
//
// A crossing of a shared edge or corner is found by each face that shares it, and each face
// computes the point with its own rounding; the copies can lie far apart when the ray grazes
// the faces. They are recognised in two ways:
// - by place: a line meets one edge or one vertex at most once unless it lies along it (a
//   tangent contact), so hits on the same edge, or at the same vertex, are one point however far
//   apart rounding put them. Vertices are the same when their coordinates are equal, so faces
//   that repeat each other's corners instead of sharing indices still share their edges;
// - by distance: hits at different places that touch (one face puts the crossing inside itself,
//   its neighbour on their common edge) are one point when they lie within reach of each other.
//   Two places touch when they share a vertex, or when a vertex of one lies inside an edge of
//   the other (a face's interior has its three edges): at a T-junction, where a vertex of one
//   face splits its neighbour's edge, the corner and the pieces of the split edge touch the
//   whole edge. The hits of one place reach from their smallest point as far as any of them
//   lies from it plus its own error bound; two places are one crossing when their smallest
//   points lie within the sum of their reaches (for single hits: within the sum of their own
//   error bounds).
// Hits of places that do not touch are never merged, however close: they are distinct surfaces.
// Numerical guarantee: along the ray, each place is judged against the first place of the
// crossing before it only, never against the last one to join (no chains), and the result
// depends only on the set of hits, never on the order or the threads that found them.
#pragma once

#include <set>

#include "core/geometry.h"
#include "core/ray_hit.h"

namespace kdtree {

// The distinct points among `hits`, all found on the ray origin + t * ray, each naming its
// object's corners: each group of hits of one crossing is reported as its smallest point in x, then
// y, then z order, which is inserted into `merged`.
void mergeRoundedHits(const RayHits& hits, const Point& origin, const Point& ray,
                      std::set<Point>& merged);

// Runs `collect` on an empty hit list and merges what it found into `merged`, also when it
// throws: a failing query still hands over the points found before the failure.
template <typename Collect>
void collectThenMerge(const Point& origin, const Point& ray, std::set<Point>& merged,
                      Collect&& collect) {
  RayHits hits;
  try {
    collect(hits);
  } catch (...) {
    mergeRoundedHits(hits, origin, ray, merged);
    throw;
  }
  mergeRoundedHits(hits, origin, ray, merged);
}

}  // namespace kdtree
