/*
 * Tests the plane and box primitives of core/geometry.h: plane equality, normals, ray-plane
 * parameters, slab ray-box intersection, splitting, surface area and text output. Tables of cases
 * are compared with EXPECT_EQ, which pins results exactly, down to infinities and the sign of
 * zero.
 */
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/geometry.h"

namespace kdtree {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Planes 1e-16 apart are equal and 1e-15 apart are not, yet 1e20 and 1e20 + 1e5 differ, so the
// tolerance is absolute and does not scale with magnitude; a NaN coordinate never compares equal.
TEST(PlaneTest, EqualityUsesAbsoluteToleranceAndAxis) {
  struct Case {
    Plane a, b;
    bool equal;
  };
  const Case cases[] = {
      {Plane(0.0, X), Plane(1e-16, X), true},
      {Plane(0.0, X), Plane(1e-15, X), false},
      {Plane(1.0, X), Plane(1.0, Y), false},
      {Plane(1e20, Z), Plane(1e20 + 1e5, Z), false},
      {Plane(std::nan(""), X), Plane(std::nan(""), X), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a << " vs " << c.b;
  }
}

TEST(PlaneTest, NormalHasPositiveZerosAndExactAxisComponent) {
  const Point up = Plane(3.5, Y).normal(false);
  const Point down = Plane(3.5, Y).normal(true);
  EXPECT_EQ(up, (Point{0.0, 1.0, 0.0}));
  EXPECT_EQ(down, (Point{0.0, -1.0, 0.0}));
  // Only the axis component is negated, and the others must stay +0.0 rather than -0.0, which
  // EXPECT_EQ alone would not catch because -0.0 == 0.0.
  for (int k : {0, 2}) {
    EXPECT_FALSE(std::signbit(down[k]));
  }
  EXPECT_EQ(Plane(1.0, Z).normal(true), (Point{0.0, 0.0, -1.0}));
  Plane bad(1.0, X);
  // 3 lies outside X, Y and Z. The inner catch checks the message and then rethrows, so
  // EXPECT_THROW still sees the exception's type.
  bad.orientation = static_cast<Direction>(3);
  EXPECT_THROW(
      {
        try {
          bad.normal(false);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Unknown Direction enum value used during normal fetching.");
          throw;
        }
      },
      std::invalid_argument);
}

TEST(PlaneTest, OriginPointAndConstructors) {
  EXPECT_EQ(Plane(3.5, Z).originPoint(), (Point{0.0, 0.0, 3.5}));
  EXPECT_EQ(Plane(Point{1.0, 2.0, 3.0}, Y).axisCoordinate, 2.0);
  const Plane defaulted;
  EXPECT_EQ(defaulted.axisCoordinate, 0.0);
  EXPECT_EQ(defaulted.orientation, X);
}

TEST(PlaneTest, RayPlaneIntersectionTurnsNaNIntoZero) {
  struct Case {
    Plane plane;
    Point origin, inverse;
    double expected;
  };
  // The cases follow t = (coordinate - origin) * inverse: 2 * 0.5 = 1 and 2 * inf = inf. With the
  // origin on the plane, 0 * inf is NaN, which must come back as +0.0.
  const Case cases[] = {
      {Plane(2.0, X), {0, 0, 0}, {0.5, kInf, kInf}, 1.0},
      {Plane(2.0, Y), {0, 0, 0}, {0.5, kInf, kInf}, kInf},
      {Plane(0.0, Y), {0, 0, 0}, {0.5, kInf, kInf}, 0.0},
      {Plane(-2.0, Y), {0, 0, 0}, {0.5, kInf, kInf}, -kInf},
      {Plane(2.0, Y), {0, 0, 0}, {0.5, -kInf, kInf}, -kInf},
  };
  for (const Case& c : cases) {
    const double t = c.plane.rayPlaneIntersection(c.origin, c.inverse);
    EXPECT_EQ(t, c.expected) << c.plane;
    EXPECT_FALSE(std::signbit(t) && t == 0.0) << "the NaN case gives +0.0";
  }
}

TEST(BoxTest, RayBoxIntersectionSlabs) {
  const Box unit{{0, 0, 0}, {1, 1, 1}};
  struct Case {
    const char* name;
    Point origin, inverse;
    double entry, exit;
  };
  // In "through", x gives t = 1 and 2, and the axes with infinite inverses span the whole line, so
  // entry is 1 and exit is 2. On a face plane, 0 * inf must not spoil that result, and a box
  // behind the ray gives negative t instead of a miss.
  const Case cases[] = {
      {"through", {-1, 0.5, 0.5}, {1, kInf, kInf}, 1.0, 2.0},
      {"lower face plane", {-1, 0, 0.5}, {1, kInf, kInf}, 1.0, 2.0},
      {"upper face plane", {-1, 1, 0.5}, {1, kInf, kInf}, 1.0, 2.0},
      {"lower face, negative zero", {-1, 0, 0.5}, {1, -kInf, kInf}, 1.0, 2.0},
      {"upper face, negative zero", {-1, 1, 0.5}, {1, -kInf, kInf}, 1.0, 2.0},
      {"edge line", {-1, 1, 1}, {1, kInf, -kInf}, 1.0, 2.0},
      {"pointing away", {2, 0.5, 0.5}, {1, kInf, kInf}, -2.0, -1.0},
      {"backwards", {2, 0.5, 0.5}, {-1, kInf, kInf}, 1.0, 2.0},
  };
  for (const Case& c : cases) {
    const auto [entry, exit] = unit.rayBoxIntersection(c.origin, c.inverse);
    EXPECT_EQ(entry, c.entry) << c.name;
    EXPECT_EQ(exit, c.exit) << c.name;
  }
}

TEST(BoxTest, ParallelRayOutsideSlabMisses) {
  const Box unit{{0, 0, 0}, {1, 1, 1}};
  for (double y : {-0.5, 1.5}) {
    for (double inverseY : {kInf, -kInf}) {
      const auto [entry, exit] = unit.rayBoxIntersection({-1, y, 0.5}, {1, inverseY, kInf});
      // A miss may show either as an inverted interval or as one lying behind the origin, and the
      // test accepts both.
      EXPECT_TRUE(entry > exit || exit < 0) << y << " " << inverseY;
    }
  }
}

TEST(BoxTest, SplitBoxAndSurfaceArea) {
  const Box cube{{0, 0, 0}, {2, 2, 2}};
  const auto [lesser, greater] = cube.splitBox(Plane(0.5, Y));
  EXPECT_EQ(lesser.minPoint, (Point{0, 0, 0}));
  EXPECT_EQ(lesser.maxPoint, (Point{2, 0.5, 2}));
  EXPECT_EQ(greater.minPoint, (Point{0, 0.5, 0}));
  EXPECT_EQ(greater.maxPoint, (Point{2, 2, 2}));
  // A plane beyond the box is not clamped: the greater box gets a minimum of 3 above its maximum
  // of 2.
  const Box outside = cube.splitBox(Plane(3.0, Y)).second;
  EXPECT_EQ(outside.minPoint, (Point{0, 3, 0}));
  EXPECT_EQ(outside.maxPoint, (Point{2, 2, 2}));

  struct Case {
    Box box;
    double area;
  };
  // 1 x 2 x 3 gives 2 * (2 + 6 + 3) = 22, and reversed corners give the same; the flat box gives 2
  // * (2 * 1) = 4.
  const Case cases[] = {
      {{{0, 0, 0}, {1, 2, 3}}, 22.0},
      {{{1, 2, 3}, {0, 0, 0}}, 22.0},
      {Box{}, 0.0},
      {{{0, 0, 0}, {2, 1, 0}}, 4.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.box.surfaceArea(), c.area);
  }
}

TEST(GeometryTextTest, StreamForms) {
  struct Case {
    Plane plane;
    const char* text;
  };
  const Case cases[] = {
      {Plane(0.5, X), "(0.5, X)"},
      {Plane(2.0, Z), "(2, Z)"},
      {Plane(1e-7, Y), "(1e-07, Y)"},
      {Plane(-0.0, X), "(-0, X)"},
  };
  for (const Case& c : cases) {
    std::ostringstream stream;
    stream << c.plane;
    EXPECT_EQ(stream.str(), c.text);
  }
  // A Direction outside the enum prints nothing and does not throw.
  std::ostringstream unknown;
  unknown << static_cast<Direction>(7);
  EXPECT_EQ(unknown.str(), "");
  EXPECT_EQ(DIRECTIONS[0], X);
  EXPECT_EQ(DIRECTIONS[1], Y);
  EXPECT_EQ(DIRECTIONS[2], Z);
}

}  // namespace
}  // namespace kdtree
