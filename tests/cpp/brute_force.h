// The oracle every tree is checked against: the ray test run on every face of the mesh, with
// the same point set a query fills. Also the meshes and rays the checks run on, and the
// harness that compares a tree, built lazily and in full, with the oracle ray by ray.
//
// The oracle has its own ray tests and its own merge of the copies of one crossing, written from
// the rule the library promises (Moeller-Trumbore with the same operations in the same order,
// edges and corners counted within the rounding of the barycentric coordinates, hits at one
// edge or vertex merged, hits at places that share a vertex or meet at a T-junction merged
// within their error bounds). A tree that reaches every face a ray meets yields exactly (bit for
// bit) the oracle's set; any difference is a node the tree failed to visit, an object it lost on
// the way down, or a ray test or merge that drifted from the rule.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/geometry.h"
#include "core/kd_tree.h"
#include "core/leaf_node.h"
#include "core/mesh.h"
#include "core/plane_selection.h"
#include "log_capture.h"
#include "test_planes.h"

namespace kdtree {
namespace test {

struct TestMesh {
  std::string name;
  std::vector<Point> vertices;
  std::vector<Face> faces;
};

struct Ray {
  Point origin;
  Point direction;
};

// A point with every digit, for failure messages.
inline std::string toText(const Point& p) {
  std::ostringstream text;
  text.precision(17);
  text << "(" << p[0] << ", " << p[1] << ", " << p[2] << ")";
  return text.str();
}

// ---- Oracle ----

namespace oracle {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// Barycentric coordinates count within 4 epsilon of the products they come from over |det|, at
// most 1e-6, and a hit that close to an edge lies on it; a crossing whose coordinates round by
// more than 1e-4 that way is no hit; error bounds count 64 epsilon of the magnitudes each step
// rounds, with one edge length beside |S| and |t ray| for the margin.
constexpr double kEdgeSlackUnits = 4 * kEpsilon;
constexpr double kEdgeSlackLimit = 1e-6;
constexpr double kUnplaceable = 1e-4;
constexpr double kBoundUnits = 64 * kEpsilon;
// A vertex within 16 epsilon of the largest coordinate magnitude from an edge lies on it.
constexpr double kOnEdgeUnits = 16 * kEpsilon;

inline Point minus(const Point& a, const Point& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
inline Point crossProduct(const Point& a, const Point& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double dotProduct(const Point& a, const Point& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
inline bool finite(const Point& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}
inline double largestMagnitude(const Point& p) {
  return std::max({std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])});
}

// One object's hit: the point, its error bound, and the mesh vertices (by coordinates) that
// define where on the object it lies: three for a face's interior, two for an edge, one for a
// corner. A point object's hit has `pointObject` set and its point in `vertices`.
struct Hit {
  Point point;
  double bound = 0.0;
  std::vector<Point> vertices;
  bool pointObject = false;
};

inline std::optional<Hit> triangle(const Point& origin, const Point& ray, const Point& a,
                                   const Point& b, const Point& c) {
  const Point e1 = minus(b, a);
  const Point e2 = minus(c, a);
  const Point p = crossProduct(ray, e2);
  const double det = dotProduct(e1, p);
  const double r = largestMagnitude(ray);
  const double n1 = largestMagnitude(e1);
  const double n2 = largestMagnitude(e2);
  if (!(det <= -1e-14 || det >= 1e-14)) {
    return std::nullopt;
  }
  const double inv = 1.0 / det;
  const Point s = minus(origin, a);
  const double u = dotProduct(s, p) * inv;
  const Point q = crossProduct(s, e1);
  const double v = dotProduct(ray, q) * inv;
  const double sn = largestMagnitude(s);
  const double rounding = kEdgeSlackUnits * r * (sn * (n1 + n2) + n1 * n2) * std::fabs(inv);
  if (!(rounding <= kUnplaceable)) {
    return std::nullopt;
  }
  const double slack = std::min(rounding, kEdgeSlackLimit);
  const bool inside = u >= -slack && u <= 1.0 + slack && v >= -slack && u + v <= 1.0 + slack;
  const double t = dotProduct(e2, q) * inv;
  if (!inside || !(t > 1e-14)) {
    return std::nullopt;
  }
  Hit hit;
  hit.point = {origin[0] + t * ray[0], origin[1] + t * ray[1], origin[2] + t * ray[2]};
  if (!finite(hit.point)) {
    return std::nullopt;
  }
  const double along = std::fabs(t) * r;
  hit.bound = kBoundUnits * (largestMagnitude(origin) + along) +
              r * (kBoundUnits * (n1 * n2) * (sn + along + std::max(n1, n2)) / std::fabs(det));
  // Each corner lies opposite its own barycentric coordinate: a hit keeps the corners whose
  // opposite coordinate is not within the slack of 0.
  const bool awayFromB = u <= slack;
  const bool awayFromC = v <= slack;
  const bool awayFromA = u + v >= 1.0 - slack;
  if (!awayFromA) {
    hit.vertices.push_back(a);
  }
  if (!awayFromB) {
    hit.vertices.push_back(b);
  }
  if (!awayFromC) {
    hit.vertices.push_back(c);
  }
  std::sort(hit.vertices.begin(), hit.vertices.end());
  return hit;
}

inline std::optional<Hit> point(const Point& origin, const Point& ray, const Point& target) {
  const double t = -dotProduct(minus(origin, target), ray) / dotProduct(ray, ray);
  if (!(t > 1e-14)) {
    return std::nullopt;
  }
  const Point foot{origin[0] + t * ray[0], origin[1] + t * ray[1], origin[2] + t * ray[2]};
  const Point offset = minus(foot, target);
  if (dotProduct(offset, offset) <= 0.01 && finite(foot)) {
    return Hit{foot, 0.0, {target}, true};
  }
  return std::nullopt;
}

// Hits at one place (the same vertices, or the same point object) are one crossing; a place
// reaches as far from its smallest point as its hits and their bounds do. Places are then taken
// along the ray (by the earliest of their hits on the coordinate the ray advances fastest
// along, ties by their smallest point, then by place); a place joins the crossing before it
// when it touches that crossing's first place (they share a vertex, or a vertex of one lies
// inside an edge of the other: a T-junction) and their smallest points lie within the sum of
// their reaches. Each crossing is its smallest point.
inline std::set<Point> merge(const std::vector<Hit>& hits, const Point& origin, const Point& ray) {
  std::size_t axis = 0;
  for (std::size_t d = 1; d < 3; ++d) {
    if (std::fabs(ray[d]) > std::fabs(ray[axis])) {
      axis = d;
    }
  }
  const double sign = ray[axis] < 0 ? -1.0 : 1.0;
  std::map<std::pair<bool, std::vector<Point>>, std::vector<const Hit*>> places;
  for (const Hit& hit : hits) {
    places[{hit.pointObject, hit.vertices}].push_back(&hit);
  }
  struct Place {
    double start;
    Point smallest;
    bool pointObject;
    const std::vector<Point>* vertices;
    double reach;
  };
  std::vector<Place> ordered;
  for (const auto& [key, members] : places) {
    Place place{std::numeric_limits<double>::infinity(), members.front()->point, key.first,
                &key.second, 0.0};
    for (const Hit* hit : members) {
      place.start = std::min(place.start, sign * (hit->point[axis] - origin[axis]));
      place.smallest = std::min(place.smallest, hit->point);
    }
    for (const Hit* hit : members) {
      place.reach =
          std::max(place.reach, hit->bound + largestMagnitude(minus(hit->point, place.smallest)));
    }
    ordered.push_back(place);
  }
  std::sort(ordered.begin(), ordered.end(), [](const Place& a, const Place& b) {
    return std::make_tuple(a.start, a.smallest, a.pointObject, *a.vertices) <
           std::make_tuple(b.start, b.smallest, b.pointObject, *b.vertices);
  });
  // A vertex of `one` strictly inside an edge of `other` (any two of its vertices), within
  // kOnEdgeUnits of the largest coordinate magnitude of the three points.
  const auto vertexOnEdge = [](const std::vector<Point>& one, const std::vector<Point>& other) {
    for (std::size_t i = 0; i < other.size(); ++i) {
      for (std::size_t j = i + 1; j < other.size(); ++j) {
        const Point& a = other[i];
        const Point along = minus(other[j], a);
        for (const Point& v : one) {
          const double s = dotProduct(minus(v, a), along) / dotProduct(along, along);
          const Point foot{a[0] + s * along[0], a[1] + s * along[1], a[2] + s * along[2]};
          const double size =
              std::max({largestMagnitude(a), largestMagnitude(other[j]), largestMagnitude(v)});
          if (s > 0.0 && s < 1.0 && largestMagnitude(minus(v, foot)) <= kOnEdgeUnits * size) {
            return true;
          }
        }
      }
    }
    return false;
  };
  const auto copies = [&](const Place& first, const Place& later) {
    if (first.pointObject || later.pointObject) {
      return false;
    }
    bool touching = false;
    for (const Point& v : *first.vertices) {
      touching = touching || std::find(later.vertices->begin(), later.vertices->end(), v) !=
                                 later.vertices->end();
    }
    touching = touching || vertexOnEdge(*first.vertices, *later.vertices) ||
               vertexOnEdge(*later.vertices, *first.vertices);
    return touching &&
           largestMagnitude(minus(first.smallest, later.smallest)) <= first.reach + later.reach;
  };
  std::set<Point> merged;
  std::size_t first = 0;
  Point crossing{};
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    if (i > 0 && copies(ordered[first], ordered[i])) {
      crossing = std::min(crossing, ordered[i].smallest);
      continue;
    }
    if (i > 0) {
      merged.insert(crossing);
    }
    first = i;
    crossing = ordered[i].smallest;
  }
  if (!ordered.empty()) {
    merged.insert(crossing);
  }
  return merged;
}

}  // namespace oracle

inline std::set<Point> bruteForceIntersections(const TestMesh& mesh, const Ray& ray) {
  std::vector<oracle::Hit> hits;
  for (const Face& face : mesh.faces) {
    std::optional<oracle::Hit> hit;
    if (face.size() == 3) {
      hit = oracle::triangle(ray.origin, ray.direction, mesh.vertices[face[0]],
                             mesh.vertices[face[1]], mesh.vertices[face[2]]);
    } else if (face.size() == 1) {
      hit = oracle::point(ray.origin, ray.direction, mesh.vertices[face[0]]);
    }
    if (hit) {
      hits.push_back(*hit);
    }
  }
  return oracle::merge(hits, ray.origin, ray.direction);
}

// ---- Meshes ----

// The vertices a subdivision adds on the edges of a mesh, one per edge whichever way round it
// is named.
struct EdgeVertices {
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> made;

  // The index of the vertex on the edge (a, b), appended to the mesh as `make` of the edge's
  // two ends on the edge's first request.
  template <typename Make>
  std::size_t vertexOf(TestMesh& mesh, std::size_t a, std::size_t b, Make make) {
    const auto [entry, inserted] = made.emplace(std::minmax(a, b), mesh.vertices.size());
    if (inserted) {
      mesh.vertices.push_back(make(mesh.vertices[a], mesh.vertices[b]));
    }
    return entry->second;
  }
};

// The unit sphere from a subdivided icosahedron: 20 * 4^subdivisions faces, closed.
inline TestMesh makeIcosphere(int subdivisions) {
  const double g = (1.0 + std::sqrt(5.0)) / 2.0;
  TestMesh mesh{
      "icosphere",
      {{-1, g, 0},
       {1, g, 0},
       {-1, -g, 0},
       {1, -g, 0},
       {0, -1, g},
       {0, 1, g},
       {0, -1, -g},
       {0, 1, -g},
       {g, 0, -1},
       {g, 0, 1},
       {-g, 0, -1},
       {-g, 0, 1}},
      {{0, 11, 5},  {0, 5, 1},  {0, 1, 7},  {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
       {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
       {3, 8, 9},   {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}}};
  const auto normalise = [](Point p) {
    const double length = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    return Point{p[0] / length, p[1] / length, p[2] / length};
  };
  for (Point& vertex : mesh.vertices) {
    vertex = normalise(vertex);
  }
  for (int level = 0; level < subdivisions; ++level) {
    EdgeVertices midpoints;
    const auto midpoint = [&](std::size_t a, std::size_t b) {
      return midpoints.vertexOf(mesh, a, b, [&](const Point& p, const Point& q) {
        return normalise({p[0] + q[0], p[1] + q[1], p[2] + q[2]});
      });
    };
    std::vector<Face> finer;
    for (const Face& f : mesh.faces) {
      const std::size_t ab = midpoint(f[0], f[1]);
      const std::size_t bc = midpoint(f[1], f[2]);
      const std::size_t ca = midpoint(f[2], f[0]);
      finer.push_back({f[0], ab, ca});
      finer.push_back({f[1], bc, ab});
      finer.push_back({f[2], ca, bc});
      finer.push_back({ab, bc, ca});
    }
    mesh.faces = std::move(finer);
  }
  return mesh;
}

// A closed torus around the Z axis: 2 * rings * sides faces.
inline TestMesh makeTorus(double majorRadius, double minorRadius, std::size_t rings,
                          std::size_t sides) {
  TestMesh mesh{"torus", {}, {}};
  const double pi = std::acos(-1.0);
  for (std::size_t i = 0; i < rings; ++i) {
    const double theta = 2.0 * pi * static_cast<double>(i) / static_cast<double>(rings);
    for (std::size_t j = 0; j < sides; ++j) {
      const double phi = 2.0 * pi * static_cast<double>(j) / static_cast<double>(sides);
      const double radius = majorRadius + minorRadius * std::cos(phi);
      mesh.vertices.push_back(
          {radius * std::cos(theta), radius * std::sin(theta), minorRadius * std::sin(phi)});
    }
  }
  const auto index = [&](std::size_t i, std::size_t j) { return (i % rings) * sides + j % sides; };
  for (std::size_t i = 0; i < rings; ++i) {
    for (std::size_t j = 0; j < sides; ++j) {
      mesh.faces.push_back({index(i, j), index(i + 1, j), index(i + 1, j + 1)});
      mesh.faces.push_back({index(i, j), index(i + 1, j + 1), index(i, j + 1)});
    }
  }
  return mesh;
}

// The unit sphere by rings and segments, with a vertex at each pole where `segments` triangles
// meet: 2 * segments * (rings - 1) faces, closed.
inline TestMesh makeUvSphere(std::size_t rings, std::size_t segments) {
  TestMesh mesh{"UV sphere", {{0, 0, 1}}, {}};
  const double pi = std::acos(-1.0);
  for (std::size_t ring = 1; ring < rings; ++ring) {
    const double theta = pi * static_cast<double>(ring) / static_cast<double>(rings);
    for (std::size_t segment = 0; segment < segments; ++segment) {
      const double phi = 2.0 * pi * static_cast<double>(segment) / static_cast<double>(segments);
      mesh.vertices.push_back(
          {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)});
    }
  }
  mesh.vertices.push_back({0, 0, -1});
  const std::size_t south = mesh.vertices.size() - 1;
  const auto at = [&](std::size_t ring, std::size_t segment) {
    return 1 + (ring - 1) * segments + segment % segments;
  };
  for (std::size_t segment = 0; segment < segments; ++segment) {
    mesh.faces.push_back({0, at(1, segment), at(1, segment + 1)});
    mesh.faces.push_back({at(rings - 1, segment + 1), at(rings - 1, segment), south});
  }
  for (std::size_t ring = 1; ring + 1 < rings; ++ring) {
    for (std::size_t segment = 0; segment < segments; ++segment) {
      mesh.faces.push_back({at(ring, segment), at(ring + 1, segment), at(ring + 1, segment + 1)});
      mesh.faces.push_back({at(ring, segment), at(ring + 1, segment + 1), at(ring, segment + 1)});
    }
  }
  return mesh;
}

// Unconnected triangles of mixed sizes in [-1, 1]^3, each with its own three vertices; each
// triangle's corners lie within a cube of half-width between the two sizes of its centre.
inline TestMesh makeRandomSoup(std::size_t faceCount, std::uint64_t seed,
                               double smallestSize = 0.01, double largestSize = 0.5) {
  TestMesh mesh{"random soup", {}, {}};
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> centre(-1.0, 1.0);
  std::uniform_real_distribution<double> size(smallestSize, largestSize);
  std::uniform_real_distribution<double> offset(-1.0, 1.0);
  for (std::size_t f = 0; f < faceCount; ++f) {
    const Point c{centre(random), centre(random), centre(random)};
    const double s = size(random);
    Face face;
    for (int corner = 0; corner < 3; ++corner) {
      mesh.vertices.push_back(
          {c[0] + s * offset(random), c[1] + s * offset(random), c[2] + s * offset(random)});
      face.push_back(mesh.vertices.size() - 1);
    }
    mesh.faces.push_back(face);
  }
  return mesh;
}

// Cells per side of a box: side 2 * axis + high (high 0 at the lower coordinate) has
// cells[side][0] cells along axis (axis + 1) % 3 and cells[side][1] along (axis + 2) % 3.
using BoxCells = std::array<std::array<std::size_t, 2>, 6>;

// The closed box [low, high], each side a grid of its own whose cells are cut into two
// triangles; vertices at one position are one vertex. Where two sides' grids differ along their
// common edge, the finer side's vertices lie inside the other side's edges (T-junctions).
inline TestMesh makeGriddedBox(const std::string& name, const Point& low, const Point& high,
                               const BoxCells& cells) {
  TestMesh mesh{name, {}, {}};
  std::map<Point, std::size_t> indexOf;
  for (std::size_t side = 0; side < 6; ++side) {
    const std::size_t normal = side / 2;
    const std::size_t a = (normal + 1) % 3;
    const std::size_t b = (normal + 2) % 3;
    const auto [na, nb] = cells[side];
    const auto corner = [&](std::size_t i, std::size_t j) {
      Point p;
      p[normal] = side % 2 == 1 ? high[normal] : low[normal];
      p[a] = low[a] + (high[a] - low[a]) * static_cast<double>(i) / static_cast<double>(na);
      p[b] = low[b] + (high[b] - low[b]) * static_cast<double>(j) / static_cast<double>(nb);
      const auto inserted = indexOf.emplace(p, mesh.vertices.size());
      if (inserted.second) {
        mesh.vertices.push_back(p);
      }
      return inserted.first->second;
    };
    for (std::size_t i = 0; i < na; ++i) {
      for (std::size_t j = 0; j < nb; ++j) {
        mesh.faces.push_back({corner(i, j), corner(i + 1, j), corner(i + 1, j + 1)});
        mesh.faces.push_back({corner(i, j), corner(i + 1, j + 1), corner(i, j + 1)});
      }
    }
  }
  return mesh;
}

// The closed cube [-1, 1]^3, each side a grid of divisions x divisions squares cut into two
// triangles. With a power of two for `divisions` every vertex coordinate is exact.
inline TestMesh makeTriangleCube(std::size_t divisions) {
  BoxCells cells;
  cells.fill({divisions, divisions});
  return makeGriddedBox("triangle cube", {-1, -1, -1}, {1, 1, 1}, cells);
}

// Two sheets of divisions x divisions squares (two triangles each) that meet the plane x = 0
// from either side without touching each other: one in z = 0 over x in [-1, 0], one in
// z = 0.5 over x in [0, 1], both over y in [-1, 1]. Splits at x = 0 then send each sheet to
// one side only, so rays lying in that plane find hits on both sides of it.
inline TestMesh makeStep(std::size_t divisions) {
  TestMesh mesh{"step", {}, {}};
  const double n = static_cast<double>(divisions);
  for (const auto& [xLow, z] : {std::pair<double, double>{-1.0, 0.0}, {0.0, 0.5}}) {
    const std::size_t first = mesh.vertices.size();
    for (std::size_t i = 0; i <= divisions; ++i) {
      for (std::size_t j = 0; j <= divisions; ++j) {
        mesh.vertices.push_back(
            {xLow + static_cast<double>(i) / n, -1.0 + 2.0 * static_cast<double>(j) / n, z});
      }
    }
    const auto index = [&](std::size_t i, std::size_t j) {
      return first + i * (divisions + 1) + j;
    };
    for (std::size_t i = 0; i < divisions; ++i) {
      for (std::size_t j = 0; j < divisions; ++j) {
        mesh.faces.push_back({index(i, j), index(i + 1, j), index(i + 1, j + 1)});
        mesh.faces.push_back({index(i, j), index(i + 1, j + 1), index(i, j + 1)});
      }
    }
  }
  return mesh;
}

// ---- Meshes with T-junctions ----

// A convex closed mesh some of whose vertices lie inside other faces' edges (T-junctions), with
// those vertices, the edges they lie in, and a point inside it.
struct TJunctionMesh {
  TestMesh mesh;
  Point centre;
  std::vector<Point> tVertices;
  std::vector<std::pair<Point, Point>> splitEdges;
  // Whether the T vertices can lie further off the edges they split than the leaf test's
  // margins reach: rays through those edges may then pass through the crack, and their counts
  // are not known.
  bool cracked = false;
};

// Where a mesh made in its own frame is put: every coordinate scaled, then moved.
struct Placement {
  std::string name;
  double scale;
  Point offset;

  Point apply(const Point& p) const {
    return {offset[0] + scale * p[0], offset[1] + scale * p[1], offset[2] + scale * p[2]};
  }
};

// As made, a thousandth and a thousand times as large, and moved 1e4 and 2.5e5 away, along
// no axis, so that no coordinate stays round.
inline std::vector<Placement> tJunctionPlacements() {
  return {{"as made", 1.0, {0, 0, 0}},
          {"scaled by 1e-3", 1e-3, {0, 0, 0}},
          {"scaled by 1e3", 1e3, {0, 0, 0}},
          {"moved 1e4 away", 1.0, {7071.0678118654755, -5000.123456789, 4999.87654321}},
          {"moved 2.5e5 away",
           1.0,
           {-0x1.f16b961c38c05p+17, -0x1.459bd5d10f902p+10, 0x1.e837f866fec3bp+11}}};
}

// Fills in the T vertices (vertices inside another face's edge, exactly, in the mesh's own
// frame) and the edges they lie in, then places the mesh.
inline TJunctionMesh placeTJunctionMesh(TestMesh local, const Point& centre,
                                        const Placement& placement) {
  TJunctionMesh placed{std::move(local), placement.apply(centre), {}, {}};
  TestMesh& mesh = placed.mesh;
  std::set<std::pair<std::size_t, std::size_t>> edges;
  for (const Face& face : mesh.faces) {
    for (std::size_t k = 0; k < 3; ++k) {
      edges.insert(std::minmax(face[k], face[(k + 1) % 3]));
    }
  }
  std::set<std::size_t> tVertices;
  for (const auto& [a, b] : edges) {
    const Point& p = mesh.vertices[a];
    const Point along = oracle::minus(mesh.vertices[b], p);
    bool split = false;
    for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
      const Point offset = oracle::minus(mesh.vertices[v], p);
      const double s = oracle::dotProduct(offset, along);
      if (v != a && v != b && oracle::crossProduct(offset, along) == Point{0, 0, 0} && s > 0 &&
          s < oracle::dotProduct(along, along)) {
        tVertices.insert(v);
        split = true;
      }
    }
    if (split) {
      placed.splitEdges.push_back(
          {placement.apply(mesh.vertices[a]), placement.apply(mesh.vertices[b])});
    }
  }
  for (const std::size_t v : tVertices) {
    placed.tVertices.push_back(placement.apply(mesh.vertices[v]));
  }
  for (Point& vertex : mesh.vertices) {
    vertex = placement.apply(vertex);
  }
  mesh.name += ", " + placement.name;
  return placed;
}

// The box [0, 2] x [0, 1] x [0, 1] with sides gridded by `cells`.
inline TJunctionMesh makeTJunctionBox(const std::string& name, const BoxCells& cells,
                                      const Placement& placement) {
  return placeTJunctionMesh(makeGriddedBox(name, {0, 0, 0}, {2, 1, 1}, cells), {1.0, 0.5, 0.5},
                            placement);
}

// The box families: the top cut in two across (one T in each of two edges); the front cut in
// three across and in two upwards, the top in two both ways and the left side in two (Ts from
// both faces in one edge, at different places); the top cut in four (three Ts in one edge).
inline std::vector<std::pair<std::string, BoxCells>> tJunctionBoxFamilies() {
  using Cells = std::array<std::size_t, 2>;
  const Cells whole{1, 1};
  return {{"one T per edge", BoxCells{whole, whole, whole, whole, whole, Cells{2, 1}}},
          {"Ts on both sides",
           BoxCells{Cells{2, 1}, Cells{1, 2}, Cells{2, 3}, whole, Cells{1, 2}, Cells{1, 2}}},
          {"three Ts in an edge", BoxCells{whole, whole, whole, whole, whole, Cells{4, 1}}}};
}

// The icosphere of two subdivisions with the faces above z = 0.3 cut into four at their edges'
// midpoints, which stay in the flat faces: along the border of the cut faces the midpoints lie
// inside the whole faces' edges (as nearly as rounding of the midpoint lets them).
inline TJunctionMesh makeRefinedIcosphere(const Placement& placement) {
  TestMesh sphere = makeIcosphere(2);
  TestMesh mesh{"icosphere refined on one side", sphere.vertices, {}};
  EdgeVertices midpoints;
  const auto midpoint = [&](std::size_t a, std::size_t b) {
    return midpoints.vertexOf(mesh, a, b, [](const Point& p, const Point& q) {
      return Point{(p[0] + q[0]) / 2, (p[1] + q[1]) / 2, (p[2] + q[2]) / 2};
    });
  };
  for (const Face& f : sphere.faces) {
    const double z = (mesh.vertices[f[0]][2] + mesh.vertices[f[1]][2] + mesh.vertices[f[2]][2]) / 3;
    if (z <= 0.3) {
      mesh.faces.push_back(f);
      continue;
    }
    const std::size_t ab = midpoint(f[0], f[1]);
    const std::size_t bc = midpoint(f[1], f[2]);
    const std::size_t ca = midpoint(f[2], f[0]);
    mesh.faces.insert(mesh.faces.end(),
                      {{f[0], ab, ca}, {f[1], bc, ab}, {f[2], ca, bc}, {ab, bc, ca}});
  }
  // The midpoints are only nearly in the whole faces' edges: found by construction instead.
  std::set<std::pair<std::size_t, std::size_t>> wholeEdges;
  for (const Face& f : mesh.faces) {
    for (std::size_t k = 0; k < 3; ++k) {
      wholeEdges.insert(std::minmax(f[k], f[(k + 1) % 3]));
    }
  }
  TJunctionMesh placed = placeTJunctionMesh(mesh, {0, 0, 0}, placement);
  // Moved away, each midpoint rounds at the offset's magnitude, far beyond the sphere's own.
  placed.cracked = placement.offset != Point{0, 0, 0};
  for (const auto& [ends, middle] : midpoints.made) {
    if (wholeEdges.count(ends) > 0) {
      placed.tVertices.push_back(placed.mesh.vertices[middle]);
      placed.splitEdges.push_back(
          {placed.mesh.vertices[ends.first], placed.mesh.vertices[ends.second]});
    }
  }
  return placed;
}

// ---- Rays ----

inline Box meshBox(const TestMesh& mesh) {
  VertexList list(mesh.vertices.begin(), mesh.vertices.end());
  return computeVertexBoundingBox(list);
}

// Rays from anywhere in three times the mesh's box towards points of the box, with lengths
// between 0.1 and 10; every eighth ray keeps only one or two of its components, so infinite
// inverse components (of both signs of zero) take part.
inline std::vector<Ray> makeRandomRays(const TestMesh& mesh, std::size_t count,
                                       std::uint64_t seed) {
  const Box box = meshBox(mesh);
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_real_distribution<double> scale(0.1, 10.0);
  std::vector<Ray> rays;
  for (std::size_t r = 0; r < count; ++r) {
    Ray ray;
    Point target;
    for (Direction d : DIRECTIONS) {
      const double extent = box.maxPoint[d] - box.minPoint[d];
      ray.origin[d] = box.minPoint[d] - extent + 3.0 * extent * unit(random);
      target[d] = box.minPoint[d] + extent * unit(random);
    }
    const double s = scale(random);
    for (Direction d : DIRECTIONS) {
      ray.direction[d] = s * (target[d] - ray.origin[d]);
    }
    if (r % 8 == 7) {
      const Direction kept = DIRECTIONS[r / 8 % 3];
      for (Direction d : DIRECTIONS) {
        if (d != kept && (r / 24) % 2 == 0) {
          ray.direction[d] = (r / 48) % 2 == 0 ? 0.0 : -0.0;
        }
      }
    }
    rays.push_back(ray);
  }
  return rays;
}

// Rays that meet makeTriangleCube(2) exactly at its vertices and edges or run in the planes
// of its faces and grid lines (all coordinates -1, 0 or 1), from outside and from inside.
inline std::vector<Ray> makeCubeRays() {
  std::vector<Ray> rays;
  const double grid[] = {-1.0, 0.0, 1.0};
  for (Direction axis : DIRECTIONS) {
    const int a = (axis + 1) % 3;
    const int b = (axis + 2) % 3;
    for (double u : grid) {
      for (double v : grid) {
        for (double start : {-3.0, 0.5}) {
          // Along the axis through a grid crossing: through vertices, in grid planes.
          Ray ray;
          ray.origin[axis] = start;
          ray.origin[a] = u;
          ray.origin[b] = v;
          ray.direction = {0.0, 0.0, 0.0};
          ray.direction[axis] = 1.0;
          rays.push_back(ray);
          // Along a grid line of a side, lying in one of the face or grid planes.
          Ray slanted = ray;
          slanted.direction[a] = 0.25;
          rays.push_back(slanted);
        }
        // From outside straight at a vertex of the grid on the side axis = 1.
        Ray atVertex;
        atVertex.origin = {0.0, 0.0, 0.0};
        atVertex.origin[axis] = 3.0;
        atVertex.origin[a] = 0.3;
        atVertex.origin[b] = -0.7;
        Point target;
        target[axis] = 1.0;
        target[a] = u;
        target[b] = v;
        for (Direction d : DIRECTIONS) {
          atVertex.direction[d] = target[d] - atVertex.origin[d];
        }
        rays.push_back(atVertex);
      }
    }
  }
  // Diagonals through opposite corners, and along the triangles' diagonal edges.
  rays.push_back({{-3, -3, -3}, {1, 1, 1}});
  rays.push_back({{3, -3, 3}, {-1, 1, -1}});
  rays.push_back({{-1, -3, -3}, {0, 1, 1}});
  rays.push_back({{1, 0, -3}, {0, 1, 1}});
  return rays;
}

// Rays lying in the plane x = 0 where the sheets of makeStep meet it, entering the mesh's
// box from below, from above and from its side, and starting inside it.
inline std::vector<Ray> makeStepRays() {
  std::vector<Ray> rays;
  for (double y : {-0.75, -0.3, 0.0, 0.2, 0.5}) {
    for (double slope : {-0.1, 0.0, 0.25}) {
      rays.push_back({{0.0, y, -3.0}, {0.0, slope, 1.0}});
      rays.push_back({{0.0, y, 3.0}, {0.0, slope, -1.0}});
      rays.push_back({{0.0, y, 0.25}, {0.0, slope, -1.0}});
    }
    rays.push_back({{0.0, -3.0, 0.0}, {0.0, 1.0, y}});
  }
  return rays;
}

// A ray whose count is known, and what it was made to test.
struct CountedRay {
  Ray ray;
  std::size_t count;
  std::string kind;
};

// Rays through the T vertices of a T-junction mesh, through points of the edges they split and
// into points of its faces away from their edges, `perKind` of each: half from inside (one
// crossing there), half from outside, entering there (two).
inline std::vector<CountedRay> makeTJunctionRays(const TJunctionMesh& t, std::size_t perKind,
                                                 std::uint64_t seed) {
  const TestMesh& mesh = t.mesh;
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto lerp = [](const Point& a, const Point& b, double s) {
    return Point{a[0] + s * (b[0] - a[0]), a[1] + s * (b[1] - a[1]), a[2] + s * (b[2] - a[2])};
  };
  const auto faceTarget = [&] {
    const Face& face = mesh.faces[random() % mesh.faces.size()];
    // Each barycentric coordinate at least 0.01.
    double u = unit(random);
    double v = unit(random);
    if (u + v > 1.0) {
      u = 1.0 - u;
      v = 1.0 - v;
    }
    u = 0.01 + 0.97 * u;
    v = 0.01 + 0.97 * v;
    const Point& a = mesh.vertices[face[0]];
    const Point ab = oracle::minus(mesh.vertices[face[1]], a);
    const Point ac = oracle::minus(mesh.vertices[face[2]], a);
    return Point{a[0] + u * ab[0] + v * ac[0], a[1] + u * ab[1] + v * ac[1],
                 a[2] + u * ab[2] + v * ac[2]};
  };
  std::vector<CountedRay> rays;
  for (const std::string kind : {"through a T vertex", "through a split edge", "into a face"}) {
    for (std::size_t r = 0; r < perKind; ++r) {
      Point target;
      if (kind == "through a T vertex") {
        target = t.tVertices[random() % t.tVertices.size()];
      } else if (kind == "through a split edge") {
        const auto& [a, b] = t.splitEdges[random() % t.splitEdges.size()];
        target = lerp(a, b, 0.02 + 0.96 * unit(random));
      } else {
        target = faceTarget();
      }
      // Strictly between the centre and a vertex: inside the convex mesh.
      const Point inside =
          lerp(t.centre, mesh.vertices[random() % mesh.vertices.size()], 0.7 * unit(random));
      if (r % 2 == 0) {
        rays.push_back({{inside, oracle::minus(target, inside)}, 1, kind + " from inside"});
      } else {
        const Point outside = lerp(target, inside, -0.25 - 1.75 * unit(random));
        rays.push_back({{outside, oracle::minus(target, outside)}, 2, kind + " from outside"});
      }
    }
  }
  return rays;
}

// Rays starting on a vertex of the mesh or inside one of its edges: along the six axis
// directions and towards random points of the mesh's box.
inline std::vector<Ray> makeRaysFromVerticesAndEdges(const TestMesh& mesh, std::size_t count,
                                                     std::uint64_t seed) {
  const Box box = meshBox(mesh);
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Ray> rays;
  for (std::size_t r = 0; r < count; ++r) {
    const Face& face = mesh.faces[random() % mesh.faces.size()];
    Point origin = mesh.vertices[face[r % 3]];
    if (r % 2 == 1) {
      const Point& other = mesh.vertices[face[(r + 1) % 3]];
      const double s = unit(random);
      origin = {origin[0] + s * (other[0] - origin[0]), origin[1] + s * (other[1] - origin[1]),
                origin[2] + s * (other[2] - origin[2])};
    }
    Point direction{0, 0, 0};
    if (r % 4 < 2) {
      direction[r / 4 % 3] = r / 12 % 2 == 0 ? 1.0 : -1.0;
    } else {
      for (Direction d : DIRECTIONS) {
        direction[d] =
            box.minPoint[d] + (box.maxPoint[d] - box.minPoint[d]) * unit(random) - origin[d];
      }
    }
    rays.push_back({origin, direction});
  }
  return rays;
}

// ---- Harness ----

// How a test makes a tree: by one of the named algorithms or with a test-only search.
struct TreeAlgorithm {
  std::string name;
  std::function<std::unique_ptr<KDTree>(const TestMesh&)> makeTree;
};

inline TreeAlgorithm namedAlgorithm(PlaneSelectionAlgorithm::Algorithm algorithm,
                                    const std::string& name) {
  return {name, [algorithm](const TestMesh& mesh) {
            return std::make_unique<KDTree>(mesh.vertices, mesh.faces, algorithm);
          }};
}

inline TreeAlgorithm medianSplitAlgorithm(std::size_t leafSize = 4) {
  return {"median split", [leafSize](const TestMesh& mesh) {
            return std::make_unique<KDTree>(mesh.vertices, mesh.faces,
                                            std::make_shared<MedianSplitPlane>(leafSize));
          }};
}

struct CrossCheckSummary {
  std::size_t rays = 0;
  std::size_t raysWithHits = 0;
  std::size_t mismatches = 0;
};

// Compares the tree with the oracle on every ray: first a fresh tree that the queries
// themselves build, then a second tree after prebuildTree (through countIntersections).
inline CrossCheckSummary expectMatchesBruteForce(const TreeAlgorithm& algorithm,
                                                 const TestMesh& mesh,
                                                 const std::vector<Ray>& rays) {
  constexpr std::size_t kReportedMismatches = 5;
  const QuietLog quiet;
  CrossCheckSummary summary;
  std::vector<std::set<Point>> expected;
  for (const Ray& ray : rays) {
    expected.push_back(bruteForceIntersections(mesh, ray));
    summary.raysWithHits += expected.back().empty() ? 0 : 1;
  }
  summary.rays = rays.size();

  const auto report = [&](const char* stage, std::size_t r, const std::string& detail) {
    if (++summary.mismatches <= kReportedMismatches) {
      ADD_FAILURE() << algorithm.name << " on " << mesh.name << " (" << stage << "), ray " << r
                    << " from " << toText(rays[r].origin) << " along " << toText(rays[r].direction)
                    << ": " << detail;
    }
  };

  const std::unique_ptr<KDTree> lazy = algorithm.makeTree(mesh);
  for (std::size_t r = 0; r < rays.size(); ++r) {
    std::set<Point> found;
    lazy->getIntersections(rays[r].origin, rays[r].direction, found);
    if (found != expected[r]) {
      std::ostringstream detail;
      detail << "tree found " << found.size() << " points, brute force " << expected[r].size();
      for (const Point& p : expected[r]) {
        if (found.count(p) == 0) {
          detail << "; missed " << toText(p);
        }
      }
      report("lazy", r, detail.str());
    }
  }

  const std::unique_ptr<KDTree> prebuilt = algorithm.makeTree(mesh);
  prebuilt->prebuildTree();
  for (std::size_t r = 0; r < rays.size(); ++r) {
    const std::uint64_t count = prebuilt->countIntersections(rays[r].origin, rays[r].direction);
    if (count != expected[r].size()) {
      report("prebuilt", r,
             "tree counted " + std::to_string(count) + ", brute force " +
                 std::to_string(expected[r].size()));
    }
  }
  return summary;
}

// Every algorithm, lazily and after prebuildTree, and the oracle give each ray its count.
// QUADRATIC costs n² per node: it is left out where `withQuadratic` is false.
inline void expectCounts(const TestMesh& mesh, const std::vector<CountedRay>& rays,
                         bool withQuadratic = true) {
  const std::pair<PlaneSelectionAlgorithm::Algorithm, const char*> algorithms[] = {
      {PlaneSelectionAlgorithm::NOTREE, "NOTREE"},
      {PlaneSelectionAlgorithm::QUADRATIC, "QUADRATIC"},
      {PlaneSelectionAlgorithm::LOGSQUARED, "LOGSQUARED"},
      {PlaneSelectionAlgorithm::LOG, "LOG"}};
  const QuietLog quiet;
  std::map<std::string, std::size_t> wrong;
  const auto check = [&](const std::string& who, std::size_t count, const CountedRay& ray) {
    if (count != ray.count && ++wrong[who + ", " + ray.kind] <= 2) {
      ADD_FAILURE() << who << " on " << mesh.name << ", " << ray.kind << " ray from "
                    << toText(ray.ray.origin) << " along " << toText(ray.ray.direction) << ": "
                    << count << " points, " << ray.count << " expected";
    }
  };
  for (const CountedRay& ray : rays) {
    check("oracle", bruteForceIntersections(mesh, ray.ray).size(), ray);
  }
  // One tree per algorithm, first built by the queries themselves, then in full.
  for (const auto& [algorithm, name] : algorithms) {
    if (!withQuadratic && algorithm == PlaneSelectionAlgorithm::QUADRATIC) {
      continue;
    }
    KDTree tree(mesh.vertices, mesh.faces, algorithm);
    for (const bool prebuilt : {false, true}) {
      if (prebuilt) {
        tree.prebuildTree();
      }
      for (const CountedRay& ray : rays) {
        check(std::string(name) + (prebuilt ? " prebuilt" : " lazy"),
              tree.countIntersections(ray.ray.origin, ray.ray.direction), ray);
      }
    }
  }
  for (const auto& [who, count] : wrong) {
    ADD_FAILURE() << who << ": " << count << " of " << rays.size() << " rays wrong on "
                  << mesh.name;
  }
}

}  // namespace test
}  // namespace kdtree
