// Inside/outside by the parity of countIntersections on closed meshes, against an independent
// inside test: rays along the three axes and a diagonal from a grid of points, and rays from an
// interior point through every vertex and every edge midpoint. Each mesh is checked as made
// and turned by a random rotation and moved 1e3 away, with every algorithm, lazily and after
// prebuildTree. Rays that lie in a tangent plane or pass within 1e-9 of a silhouette are left
// out: a tangent contact is no crossing, and parity means nothing there.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "brute_force.h"

namespace kdtree {
namespace test {
namespace {

using Algorithm = PlaneSelectionAlgorithm::Algorithm;

// How close (relative to the mesh's size) a ray may pass to a silhouette edge and still count.
constexpr double kSilhouetteDistance = 1e-9;
// |n . d| below this (unit vectors) makes a face edge-on to the ray.
constexpr double kEdgeOn = 1e-9;
constexpr double kMoveAway = 1e3;

// A closed mesh in its own frame, with an inside test that answers only where it is sure.
struct ClosedMesh {
  TestMesh mesh;
  std::function<std::optional<bool>(const Point&)> inside;
  Point interiorPoint;
};

double length(const Point& p) {
  return std::sqrt(oracle::dotProduct(p, p));
}

Point scaled(const Point& p, double factor) {
  return {p[0] * factor, p[1] * factor, p[2] * factor};
}

Point sum(const Point& a, const Point& b) {
  return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}

Point faceNormal(const TestMesh& mesh, const Face& face) {
  const Point n =
      oracle::crossProduct(oracle::minus(mesh.vertices[face[1]], mesh.vertices[face[0]]),
                           oracle::minus(mesh.vertices[face[2]], mesh.vertices[face[0]]));
  return scaled(n, 1.0 / length(n));
}

Point centroid(const TestMesh& mesh, const Face& face) {
  const Point s = sum(sum(mesh.vertices[face[0]], mesh.vertices[face[1]]), mesh.vertices[face[2]]);
  return scaled(s, 1.0 / 3.0);
}

// ---- The meshes and their inside tests ----

// Inside the sphere's inscribed ball for sure, outside the unit sphere for sure.
ClosedMesh sphere(TestMesh mesh) {
  double inscribed = 1.0;
  for (const Face& face : mesh.faces) {
    inscribed = std::min(
        inscribed, std::fabs(oracle::dotProduct(faceNormal(mesh, face), mesh.vertices[face[0]])));
  }
  const double margin = 1e-9;
  return {std::move(mesh),
          [=](const Point& p) -> std::optional<bool> {
            const double r = length(p);
            if (r < inscribed - margin) {
              return true;
            }
            if (r > 1.0 + margin) {
              return false;
            }
            return std::nullopt;
          },
          {0, 0, 0}};
}

// The tube's distance from its core circle against the minor radius, with a margin of twice
// the most any face's centroid or edge midpoint strays from the true torus.
ClosedMesh torus(double majorRadius, double minorRadius, std::size_t rings, std::size_t sides) {
  TestMesh mesh = makeTorus(majorRadius, minorRadius, rings, sides);
  const auto tubeDistance = [=](const Point& p) {
    return std::hypot(std::hypot(p[0], p[1]) - majorRadius, p[2]);
  };
  double stray = 0.0;
  for (const Face& face : mesh.faces) {
    stray = std::max(stray, std::fabs(tubeDistance(centroid(mesh, face)) - minorRadius));
    for (std::size_t k = 0; k < 3; ++k) {
      const Point mid = scaled(sum(mesh.vertices[face[k]], mesh.vertices[face[(k + 1) % 3]]), 0.5);
      stray = std::max(stray, std::fabs(tubeDistance(mid) - minorRadius));
    }
  }
  const double margin = 2.0 * stray + 1e-9;
  return {std::move(mesh),
          [=](const Point& p) -> std::optional<bool> {
            const double d = tubeDistance(p);
            if (d < minorRadius - margin) {
              return true;
            }
            if (d > minorRadius + margin) {
              return false;
            }
            return std::nullopt;
          },
          {0.05, majorRadius, 0.1}};
}

// The cube [-1, 1]^3 is its own polyhedron: the test is exact but for points on its sides.
ClosedMesh cube(std::size_t divisions) {
  const double margin = 1e-9;
  return {makeTriangleCube(divisions),
          [=](const Point& p) -> std::optional<bool> {
            const double m = oracle::largestMagnitude(p);
            if (m < 1.0 - margin) {
              return true;
            }
            if (m > 1.0 + margin) {
              return false;
            }
            return std::nullopt;
          },
          {0.13, -0.21, 0.07}};
}

// ---- Frames ----

// A rigid motion: a rotation (from a random unit quaternion) and a translation.
struct Motion {
  std::array<Point, 3> rows{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  Point translation{0, 0, 0};

  Point turn(const Point& p) const {
    return {oracle::dotProduct(rows[0], p), oracle::dotProduct(rows[1], p),
            oracle::dotProduct(rows[2], p)};
  }
  Point apply(const Point& p) const { return sum(turn(p), translation); }
};

Motion randomMotion(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal;
  double w = normal(random), x = normal(random), y = normal(random), z = normal(random);
  const double n = std::sqrt(w * w + x * x + y * y + z * z);
  w /= n, x /= n, y /= n, z /= n;
  Motion motion;
  motion.rows = {{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                  {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                  {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
  motion.translation = {kMoveAway, kMoveAway, kMoveAway};
  return motion;
}

// A ray to check, with what its origin is in the mesh's own frame.
struct ParityRay {
  Ray ray;
  bool inside;
  std::string kind;
};

// ---- Silhouettes ----

// The mesh's edges with the two faces beside each (the meshes here are closed manifolds).
struct EdgeFaces {
  std::size_t a, b;
  std::size_t faces[2];
};

std::vector<EdgeFaces> meshEdges(const TestMesh& mesh) {
  std::map<std::pair<std::size_t, std::size_t>, std::vector<std::size_t>> beside;
  for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
    for (std::size_t k = 0; k < 3; ++k) {
      beside[std::minmax(mesh.faces[f][k], mesh.faces[f][(k + 1) % 3])].push_back(f);
    }
  }
  std::vector<EdgeFaces> edges;
  for (const auto& [ends, faces] : beside) {
    EXPECT_EQ(faces.size(), 2u) << mesh.name << " is not closed";
    if (faces.size() == 2) {
      edges.push_back({ends.first, ends.second, {faces[0], faces[1]}});
    }
  }
  return edges;
}

// The distance between the half-line origin + t * direction (t >= 0) and the segment [a, b].
double rayToSegment(const Point& origin, const Point& direction, const Point& a, const Point& b,
                    double reach) {
  // The half-line as a segment long enough to pass the whole mesh.
  const Point d1 = scaled(direction, reach / length(direction));
  const Point d2 = oracle::minus(b, a);
  const Point r = oracle::minus(origin, a);
  const double a11 = oracle::dotProduct(d1, d1);
  const double a22 = oracle::dotProduct(d2, d2);
  const double b1 = oracle::dotProduct(d1, r);
  const double b2 = oracle::dotProduct(d2, r);
  const double c = oracle::dotProduct(d1, d2);
  const double denominator = a11 * a22 - c * c;
  double s = denominator > 0 ? std::clamp((c * b2 - b1 * a22) / denominator, 0.0, 1.0) : 0.0;
  double t = (c * s + b2) / a22;
  if (t < 0) {
    t = 0;
    s = std::clamp(-b1 / a11, 0.0, 1.0);
  } else if (t > 1) {
    t = 1;
    s = std::clamp((c - b1) / a11, 0.0, 1.0);
  }
  const Point gap = oracle::minus(sum(origin, scaled(d1, s)), sum(a, scaled(d2, t)));
  return length(gap);
}

class SilhouetteFilter {
 public:
  explicit SilhouetteFilter(const TestMesh& mesh) : mesh(mesh), edges(meshEdges(mesh)) {
    for (const Face& face : mesh.faces) {
      normals.push_back(faceNormal(mesh, face));
    }
    const Box box = meshBox(mesh);
    size = length(oracle::minus(box.maxPoint, box.minPoint));
  }

  // Whether the ray touches the mesh tangentially: it passes within kSilhouetteDistance of an
  // edge whose faces turn opposite ways to it or lie edge-on to it.
  bool grazes(const Ray& ray) const {
    const Point unit = scaled(ray.direction, 1.0 / length(ray.direction));
    const Point toCentre = oracle::minus(mesh.vertices.front(), ray.origin);
    const double reach = 4.0 * size + length(toCentre);
    for (const EdgeFaces& edge : edges) {
      const double s0 = oracle::dotProduct(normals[edge.faces[0]], unit);
      const double s1 = oracle::dotProduct(normals[edge.faces[1]], unit);
      const bool silhouette = s0 * s1 <= 0 || std::fabs(s0) < kEdgeOn || std::fabs(s1) < kEdgeOn;
      if (silhouette && rayToSegment(ray.origin, ray.direction, mesh.vertices[edge.a],
                                     mesh.vertices[edge.b], reach) < kSilhouetteDistance * size) {
        return true;
      }
    }
    return false;
  }

 private:
  const TestMesh& mesh;
  std::vector<EdgeFaces> edges;
  std::vector<Point> normals;
  double size = 0.0;
};

// ---- Rays ----

// Rays along the three axes and a diagonal of the mesh's own frame from a grid of points
// around it, and from the interior point through every vertex and every edge midpoint. The
// rays through vertices aim at the moved vertex itself, so that they meet it as exactly as the
// arithmetic allows.
std::vector<ParityRay> parityRays(const ClosedMesh& closed, const TestMesh& moved,
                                  const Motion& motion) {
  std::vector<ParityRay> rays;
  const Box box = meshBox(closed.mesh);
  constexpr std::size_t kGrid = 7;
  const Point directions[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  for (std::size_t i = 0; i < kGrid; ++i) {
    for (std::size_t j = 0; j < kGrid; ++j) {
      for (std::size_t k = 0; k < kGrid; ++k) {
        Point local;
        const std::size_t index[] = {i, j, k};
        for (Direction d : DIRECTIONS) {
          const double extent = box.maxPoint[d] - box.minPoint[d];
          local[d] = box.minPoint[d] - 0.15 * extent +
                     1.3 * extent * static_cast<double>(index[d]) / (kGrid - 1);
        }
        const std::optional<bool> inside = closed.inside(local);
        if (!inside) {
          continue;
        }
        for (const Point& direction : directions) {
          rays.push_back({{motion.apply(local), motion.turn(direction)}, *inside, "grid"});
        }
      }
    }
  }
  const std::optional<bool> interior = closed.inside(closed.interiorPoint);
  EXPECT_TRUE(interior.value_or(false)) << closed.mesh.name;
  const Point origin = motion.apply(closed.interiorPoint);
  for (const Point& vertex : moved.vertices) {
    rays.push_back({{origin, oracle::minus(vertex, origin)}, true, "vertex"});
  }
  std::set<std::pair<std::size_t, std::size_t>> seen;
  for (const Face& face : moved.faces) {
    for (std::size_t k = 0; k < 3; ++k) {
      const auto ends = std::minmax(face[k], face[(k + 1) % 3]);
      if (seen.insert(ends).second) {
        const Point mid = scaled(sum(moved.vertices[ends.first], moved.vertices[ends.second]), 0.5);
        rays.push_back({{origin, oracle::minus(mid, origin)}, true, "edge midpoint"});
      }
    }
  }
  return rays;
}

TestMesh movedMesh(const TestMesh& mesh, const Motion& motion, const std::string& frame) {
  TestMesh moved{mesh.name + " (" + frame + ")", {}, mesh.faces};
  for (const Point& vertex : mesh.vertices) {
    moved.vertices.push_back(motion.apply(vertex));
  }
  return moved;
}

const Algorithm kAlgorithms[] = {PlaneSelectionAlgorithm::NOTREE,
                                 PlaneSelectionAlgorithm::QUADRATIC,
                                 PlaneSelectionAlgorithm::LOGSQUARED, PlaneSelectionAlgorithm::LOG};
const char* const kAlgorithmNames[] = {"NOTREE", "QUADRATIC", "LOGSQUARED", "LOG"};

struct ParityCase {
  std::string name;
  std::function<ClosedMesh()> make;
};

void PrintTo(const ParityCase& c, std::ostream* os) {
  *os << c.name;
}

const ParityCase kParityCases[] = {
    {"icosphere", [] { return sphere(makeIcosphere(3)); }},
    {"UV_sphere", [] { return sphere(makeUvSphere(15, 30)); }},
    {"torus", [] { return torus(1.0, 0.4, 48, 24); }},
    {"unit_cube", [] { return cube(1); }},
    {"cube_with_3x3_sides", [] { return cube(3); }},
};

class InsideOutsideTest : public ::testing::TestWithParam<ParityCase> {};

TEST_P(InsideOutsideTest, ParityOfTheCountTellsInsideFromOutside) {
  const QuietLog quiet;
  const ClosedMesh closed = GetParam().make();
  const std::pair<std::string, Motion> frames[] = {{"as made", Motion{}},
                                                   {"turned and moved", randomMotion(2026)}};
  for (const auto& [frame, motion] : frames) {
    const TestMesh moved = movedMesh(closed.mesh, motion, frame);
    const SilhouetteFilter filter(moved);
    std::vector<ParityRay> rays;
    for (ParityRay& ray : parityRays(closed, moved, motion)) {
      if (!filter.grazes(ray.ray)) {
        rays.push_back(std::move(ray));
      }
    }
    ASSERT_GT(rays.size(), 100u) << moved.name;

    std::size_t oracleWrong = 0;
    for (const ParityRay& ray : rays) {
      const bool odd = bruteForceIntersections(moved, ray.ray).size() % 2 == 1;
      if (odd != ray.inside && ++oracleWrong <= 3) {
        ADD_FAILURE() << "oracle on " << moved.name << ", " << ray.kind << " ray from "
                      << toText(ray.ray.origin) << " along " << toText(ray.ray.direction);
      }
    }
    EXPECT_EQ(oracleWrong, 0u) << moved.name;

    for (std::size_t a = 0; a < std::size(kAlgorithms); ++a) {
      for (const bool prebuilt : {false, true}) {
        KDTree tree(moved.vertices, moved.faces, kAlgorithms[a]);
        if (prebuilt) {
          tree.prebuildTree();
        }
        std::size_t wrong = 0;
        for (const ParityRay& ray : rays) {
          const std::uint64_t count = tree.countIntersections(ray.ray.origin, ray.ray.direction);
          if ((count % 2 == 1) != ray.inside && ++wrong <= 3) {
            ADD_FAILURE() << kAlgorithmNames[a] << (prebuilt ? " prebuilt" : " lazy") << " on "
                          << moved.name << ", " << ray.kind << " ray from "
                          << toText(ray.ray.origin) << " along " << toText(ray.ray.direction)
                          << ": " << count << " points, origin "
                          << (ray.inside ? "inside" : "outside");
          }
        }
        EXPECT_EQ(wrong, 0u) << kAlgorithmNames[a] << (prebuilt ? " prebuilt" : " lazy") << " on "
                             << moved.name << ", " << rays.size() << " rays";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ClosedMeshes, InsideOutsideTest, ::testing::ValuesIn(kParityCases),
                         [](const ::testing::TestParamInfo<ParityCase>& info) {
                           return info.param.name;
                         });

// The points a query reports, merged copies included, do not depend on how many threads
// tested the leaves. The one leaf of NOTREE holds enough faces for the parallel loop.
TEST(InsideOutsideTest, SamePointsWithOneWorkerThreadAndWithAll) {
  const QuietLog quiet;
  const ClosedMesh closed = torus(1.0, 0.4, 96, 48);
  ASSERT_GE(closed.mesh.faces.size(), kParallelObjects);
  const Motion motion = randomMotion(7);
  const TestMesh moved = movedMesh(closed.mesh, motion, "turned and moved");
  const std::vector<ParityRay> rays = parityRays(closed, moved, motion);
  const std::size_t allThreads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::vector<std::set<Point>>> answers;
  for (const std::size_t threads : {std::size_t{1}, allThreads}) {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    KDTree tree(moved.vertices, moved.faces, PlaneSelectionAlgorithm::NOTREE);
    answers.emplace_back();
    for (std::size_t r = 0; r < rays.size(); r += 4) {
      std::set<Point> points;
      tree.getIntersections(rays[r].ray.origin, rays[r].ray.direction, points);
      answers.back().push_back(std::move(points));
    }
  }
  EXPECT_TRUE(answers[0] == answers[1]);
}

// ---- Crossings of shared edges and vertices, with counts known by construction ----

// Strictly inside a convex closed mesh: beyond `margin` on the inner side of every face's plane.
bool insideConvex(const TestMesh& mesh, const Point& centre, const Point& p, double margin) {
  for (const Face& face : mesh.faces) {
    Point n = faceNormal(mesh, face);
    if (oracle::dotProduct(n, oracle::minus(mesh.vertices[face[0]], centre)) < 0) {
      n = scaled(n, -1.0);
    }
    if (oracle::dotProduct(n, oracle::minus(p, mesh.vertices[face[0]])) > -margin) {
      return false;
    }
  }
  return true;
}

// Rays that cross a shared edge of a convex closed mesh at `angle` to one of its faces, nearly
// in that face's plane: from outside (two crossings: there and where the ray leaves) and from a
// point just inside, back out through the edge (one crossing).
std::vector<CountedRay> grazingRays(const TestMesh& mesh, const Point& centre, double angle,
                                    std::size_t count, std::mt19937_64& random) {
  std::map<std::pair<std::size_t, std::size_t>, std::vector<std::size_t>> edgeFaces;
  for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
    for (std::size_t k = 0; k < 3; ++k) {
      edgeFaces[std::minmax(mesh.faces[f][k], mesh.faces[f][(k + 1) % 3])].push_back(f);
    }
  }
  const std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::vector<std::size_t>>> edges(
      edgeFaces.begin(), edgeFaces.end());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Inside origins lie this far or further inside every face's plane, beyond the rounding of
  // the inside test.
  const double depth = 1e-12 * (maxNorm(centre) + 1.0);
  std::vector<CountedRay> rays;
  while (rays.size() < count) {
    const auto& [ends, faces] = edges[random() % edges.size()];
    const Face& face = mesh.faces[faces[random() % faces.size()]];
    const Point& a = mesh.vertices[ends.first];
    const Point& b = mesh.vertices[ends.second];
    const Point& c = mesh.vertices[face[0] + face[1] + face[2] - ends.first - ends.second];
    Point normal = faceNormal(mesh, face);
    if (oracle::dotProduct(normal, oracle::minus(a, centre)) < 0) {
      normal = scaled(normal, -1.0);
    }
    // Into the face, away from the edge, turned by up to 0.6 rad either way along the edge.
    const Point along = scaled(oracle::minus(b, a), 1.0 / length(oracle::minus(b, a)));
    Point into = oracle::minus(oracle::minus(c, a),
                               scaled(along, oracle::dotProduct(oracle::minus(c, a), along)));
    into = scaled(into, 1.0 / length(into));
    const double turn = 1.2 * (unit(random) - 0.5);
    const Point inPlane = sum(scaled(into, std::cos(turn)), scaled(along, std::sin(turn)));
    const Point d = sum(scaled(inPlane, std::cos(angle)), scaled(normal, -std::sin(angle)));
    const Point p = sum(a, scaled(oracle::minus(b, a), 0.05 + 0.9 * unit(random)));
    if (rays.size() % 2 == 0) {
      const double back = rays.size() % 4 == 0 ? 0.5 : 2.0;
      rays.push_back({{oracle::minus(p, scaled(d, back)), d}, 2, "grazing from outside"});
      continue;
    }
    // Just inside, a few times the depth below the face, or ten times further.
    const double ahead = (rays.size() % 4 == 1 ? 4.0 : 40.0) * depth / std::sin(angle);
    const Point origin = sum(p, scaled(d, ahead));
    if (insideConvex(mesh, centre, origin, depth)) {
      rays.push_back({{origin, scaled(d, -1.0)}, 1, "grazing from inside"});
    } else {
      // Past the face's far edge, or the inside test is unsure: an outside ray instead.
      rays.push_back({{oracle::minus(p, scaled(d, 1.0)), d}, 2, "grazing from outside"});
    }
  }
  return rays;
}

// Grazing crossings of shared edges count once, from 1e-1 down to 1e-6 rad, on a sphere as made
// and turned and moved away; the copies of such a crossing can lie far further apart than any
// fixed multiple of rounding.
TEST(SharedCrossingTest, GrazingCrossingsOfSharedEdgesCountOnce) {
  const TestMesh sphere = makeUvSphere(30, 60);
  const Motion motion = randomMotion(11);
  for (const auto& [frame, moved] :
       {std::pair<std::string, TestMesh>{"as made", sphere},
        {"turned and moved", movedMesh(sphere, motion, "turned and moved")}}) {
    const Point centre = frame == "as made" ? Point{0, 0, 0} : motion.apply({0, 0, 0});
    std::mt19937_64 random(5);
    for (const double angle : {1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6}) {
      SCOPED_TRACE(frame + ", angle " + std::to_string(angle));
      expectCounts(moved, grazingRays(moved, centre, angle, 200, random));
    }
  }
}

// A closed cone: `segments` faces meet at the apex (0, 0, 1), written apex first or apex last,
// over a base of radius 0.5 in z = 0 with a fan of its own.
TestMesh makeFanCone(std::size_t segments, bool apexFirst) {
  TestMesh mesh{
      "cone of " + std::to_string(segments) + (apexFirst ? ", apex first" : ", apex last"),
      {{0, 0, 1}, {0, 0, 0}},
      {}};
  const double pi = std::acos(-1.0);
  for (std::size_t i = 0; i < segments; ++i) {
    const double phi = 2.0 * pi * static_cast<double>(i) / static_cast<double>(segments);
    mesh.vertices.push_back({0.5 * std::cos(phi), 0.5 * std::sin(phi), 0});
  }
  for (std::size_t i = 0; i < segments; ++i) {
    const std::size_t a = 2 + i;
    const std::size_t b = 2 + (i + 1) % segments;
    mesh.faces.push_back(apexFirst ? Face{0, a, b} : Face{a, b, 0});
    mesh.faces.push_back({1, b, a});
  }
  return mesh;
}

// Through the apex and through points of the edges that meet there, from inside the cone (one
// crossing) and from outside, entering there (two).
std::vector<CountedRay> coneRays(const TestMesh& cone, std::size_t count, std::mt19937_64& random) {
  const std::size_t segments = cone.vertices.size() - 2;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double pi = std::acos(-1.0);
  const auto interiorPoint = [&] {
    const double z = 0.05 + 0.8 * unit(random);
    const double radius = 0.5 * (1 - z) * 0.9 * std::sqrt(unit(random));
    const double phi = 2.0 * pi * unit(random);
    return Point{radius * std::cos(phi), radius * std::sin(phi), z};
  };
  std::vector<CountedRay> rays;
  for (std::size_t r = 0; r < count; ++r) {
    Point target = cone.vertices[0];
    std::string kind = "apex";
    if (r % 4 >= 2) {
      const Point& base = cone.vertices[2 + random() % segments];
      target = sum(cone.vertices[0],
                   scaled(oracle::minus(base, cone.vertices[0]), 0.05 + 0.9 * unit(random)));
      kind = "edge";
    }
    const Point inside = interiorPoint();
    if (r % 2 == 0) {
      rays.push_back({{inside, oracle::minus(target, inside)}, 1, kind + " from inside"});
    } else {
      const Point outside = sum(target, oracle::minus(target, inside));
      rays.push_back({{outside, oracle::minus(target, outside)}, 2, kind + " from outside"});
    }
  }
  return rays;
}

// However many faces meet at a vertex, and whichever corner comes first, a crossing there or on
// one of its edges counts once, with every algorithm.
class FanConeTest : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(FanConeTest, CrossingsAtAVertexOfManyFacesCountOnce) {
  const auto [segments, apexFirst] = GetParam();
  std::mt19937_64 random(segments + (apexFirst ? 1 : 0));
  const TestMesh cone = makeFanCone(segments, apexFirst);
  std::vector<CountedRay> rays = coneRays(cone, segments == 20000 ? 100 : 200, random);
  if (segments == 2000 && apexFirst) {
    // The ray the four algorithms once counted differently: through the apex from inside.
    rays.push_back({{{-0.3647173021640206, 0.005829559600290798, 0.2627259618814531},
                     {0.3647173021640206, -0.005829559600290798, 0.737274038118547}},
                    1,
                    "apex"});
  }
  // QUADRATIC gets the smaller cones.
  expectCounts(cone, rays, segments < 20000);
}

INSTANTIATE_TEST_SUITE_P(Cones, FanConeTest,
                         ::testing::Combine(::testing::Values(200, 2000, 20000), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<std::size_t, bool>>& info) {
                           return std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_apex_first" : "_apex_last");
                         });

// 2,000 faces meet at each pole: from the centre through each vertex of the rings next to the
// poles, and through both poles.
TEST(SharedCrossingTest, UvSphereWithTwoThousandSegments) {
  const TestMesh sphere = makeUvSphere(3, 2000);
  std::vector<CountedRay> rays{{{{0, 0, -2}, {0, 0, 1}}, 2, "through both poles"},
                               {{{0, 0, 0}, {0, 0, 1}}, 1, "to the pole"}};
  for (std::size_t v = 1; v <= 2000; v += 7) {
    rays.push_back({{{0, 0, 0}, sphere.vertices[v]}, 1, "to a vertex next to the pole"});
  }
  expectCounts(sphere, rays);
}

}  // namespace
}  // namespace test
}  // namespace kdtree
