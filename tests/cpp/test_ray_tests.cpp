// The triangle test refuses a crossing it cannot place: a ray that lies in the face's plane
// within rounding, or a crossing seen from so far away that its barycentric coordinates are
// uncertain by more than kMaxBarycentricRounding. Grazing crossings from a few mesh sizes away
// are found. The rule is relative, so every row answers the same at every scale.
#include <cmath>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/geometry.h"
#include "core/ray_tests.h"

namespace kdtree {
namespace {

Point plus(const Point& a, const Point& b) {
  return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
Point times(double s, const Point& a) {
  return {s * a[0], s * a[1], s * a[2]};
}
Point unit(const Point& a) {
  return times(1 / std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]), a);
}

// A face of a mesh ten faces across: the triangle (0, 0, 0), (1, 0, 0), (0, 1, 0) tilted out of
// the axes' planes, scaled and moved by a generic offset, so that no coordinate is round.
struct Face {
  Face(double scale) : scale(scale) {
    const Point offset{0.3, -0.2, 0.1};
    const auto place = [&](const Point& p) { return times(scale, plus(offset, p)); };
    v0 = place({0, 0, 0});
    v1 = place({1, 0, 0.2});
    v2 = place({0, 1, 0.3});
    edge1 = subtract(v1, v0);
    edge2 = subtract(v2, v0);
    normal =
        unit({edge1[1] * edge2[2] - edge1[2] * edge2[1], edge1[2] * edge2[0] - edge1[0] * edge2[2],
              edge1[0] * edge2[1] - edge1[1] * edge2[0]});
    along = unit(edge1);
  }

  // The point with barycentric coordinates (u, v).
  Point at(double u, double v) const { return plus(v0, plus(times(u, edge1), times(v, edge2))); }

  double scale;
  Point v0, v1, v2, edge1, edge2, normal, along;
};

struct Row {
  const char* name;
  // Where the ray crosses the face's plane, and at what angle to it, from how many face sizes.
  double u, v;
  double angle;
  double faceSizes;
  bool found;
};

TEST(RayTriangleTest, RefusesCrossingsItCannotPlaceAtEveryScale) {
  const double kSquareOn = std::acos(0.0);
  const Row rows[] = {
      {"square on, near", 0.3, 0.3, kSquareOn, 2, true},
      {"square on from 1e9 face sizes", 0.3, 0.3, kSquareOn, 1e9, true},
      {"square on from 1e12 face sizes", 0.3, 0.3, kSquareOn, 1e12, false},
      {"grazing at 1e-6 rad from 10 mesh sizes", 0.3, 0.3, 1e-6, 100, true},
      {"grazing at 1e-6 rad through an edge from 10 mesh sizes", 0.5, 0.0, 1e-6, 100, true},
      {"grazing at 1e-6 rad through a corner from 10 mesh sizes", 0.0, 0.0, 1e-6, 100, true},
      {"grazing at 1e-6 rad from 1e6 face sizes", 0.3, 0.3, 1e-6, 1e6, false},
      {"grazing at 1e-12 rad, near", 0.3, 0.3, 1e-12, 2, false},
      {"in the face's plane within rounding", 0.3, 0.3, 0.0, 2, false},
  };
  for (const double scale : {1e-6, 1e-3, 1.0, 1e3, 1e6}) {
    const Face face(scale);
    for (const Row& row : rows) {
      // Directions of length 1 / scale: the absolute thresholds on det and t then never decide.
      const Point direction =
          times(1 / scale, unit(plus(times(std::cos(row.angle), face.along),
                                     times(-std::sin(row.angle), face.normal))));
      const Point target = face.at(row.u, row.v);
      const Point origin = plus(target, times(-row.faceSizes * scale * scale, direction));
      const std::optional<TriangleCrossing> crossing =
          intersectTriangle(origin, direction, face.v0, face.edge1, face.edge2);
      std::ostringstream where;
      where << row.name << ", scale " << scale;
      EXPECT_EQ(crossing.has_value(), row.found) << where.str();
    }
  }
}

}  // namespace
}  // namespace kdtree
