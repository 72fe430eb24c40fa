#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/geometry.h"

namespace kdtree {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const Box kUnitBox{{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}};

using Points = std::vector<Point>;

TEST(ClipToVoxelTest, WorkedCasesOnTheUnitBox) {
  struct Case {
    const char* name;
    Points input;
    Points expected;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"single point on the corner", {{1, 1, 1}}, {{1, 1, 1}}},
      {"inside triangle",
       {{0.2, 0.2, 0.2}, {0.8, 0.2, 0.2}, {0.2, 0.8, 0.2}},
       {{0.2, 0.2, 0.2}, {0.8, 0.2, 0.2}, {0.2, 0.8, 0.2}}},
      {"inside square starts at its third vertex",
       {{0.2, 0.2, 0.2}, {0.8, 0.2, 0.2}, {0.8, 0.8, 0.2}, {0.2, 0.8, 0.2}},
       {{0.8, 0.8, 0.2}, {0.2, 0.8, 0.2}, {0.2, 0.2, 0.2}, {0.8, 0.2, 0.2}}},
      {"triangle outside", {{2, 2, 2}, {3, 2, 2}, {2, 3, 2}}, {}},
      {"triangle over two faces gives five points",
       {{0.5, 0.5, 0.5}, {1.5, 0.5, 0.5}, {0.5, 1.5, 0.5}},
       {{1, 0.5, 0.5}, {1, 1, 0.5}, {1, 1, 0.5}, {0.5, 1, 0.5}, {0.5, 0.5, 0.5}}},
      {"segment leaving the box gives its crossing twice",
       {{0.5, 0.5, 0.5}, {1.5, 0.5, 0.5}},
       {{0.5, 0.5, 0.5}, {1, 0.5, 0.5}, {1, 0.5, 0.5}}},
      {"segment outside", {{-1, 0.5, 0.5}, {-0.5, 0.5, 0.5}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kUnitBox.clipToVoxel(c.input), c.expected) << c.name;
  }
}

TEST(ClipToVoxelTest, PolygonInsideComesBackRotatedBySixPlaces) {
  for (std::size_t n = 1; n <= 8; ++n) {
    Points polygon;
    for (std::size_t k = 0; k < n; ++k) {
      const double a = 2.0 * M_PI * static_cast<double>(k) / static_cast<double>(n);
      polygon.push_back({0.5 + 0.4 * std::cos(a), 0.5 + 0.4 * std::sin(a), 0.5});
    }
    const Points clipped = kUnitBox.clipToVoxel(polygon);
    ASSERT_EQ(clipped.size(), n);
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_EQ(clipped[k], polygon[(k + 6) % n]) << "n = " << n << ", k = " << k;
    }
  }
}

TEST(ClipToVoxelTest, PolygonTouchingTheBoxGivesRepeatedPointsNotNothing) {
  const Points clipped = kUnitBox.clipToVoxel({{1, 1, 1}, {2, 1, 1}, {1, 2, 1}});
  ASSERT_FALSE(clipped.empty());
  for (const Point& p : clipped) {
    EXPECT_EQ(p, (Point{1, 1, 1}));
  }
}

TEST(ClipToVoxelTest, SinglePointOutsideOrNaNThrows) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // At an infinite face the point's distance is NaN, so even a point on it is outside.
  const Box endless{{-kInf, 0, 0}, {kInf, 1, 1}};
  const std::pair<Box, Point> cases[] = {{kUnitBox, {1.5, 0.5, 0.5}},
                                         {kUnitBox, {0.5, 0.5, -1e-300}},
                                         {kUnitBox, {kNaN, 0.5, 0.5}},
                                         {endless, {kInf, 0.5, 0.5}}};
  for (const auto& [box, p] : cases) {
    try {
      box.clipToVoxel({p});
      ADD_FAILURE() << "no exception for " << p[0] << " " << p[1] << " " << p[2];
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "Algorithmic Error! Single Point outside the voxel passed to Box::clipToVoxel");
    }
  }
}

// The crossing at the X maximum face, computed from `current` towards `next` as the clip does.
double crossingAtOne(double current, double next) {
  const double dc = -(current - 1.0);
  const double dn = -(next - 1.0);
  const double t = dn / (dn - dc);
  return (t * current) + ((1.0 - t) * next);
}

TEST(ClipToVoxelTest, CrossingsKeepTheirRoundingAndAreNotSnappedToTheFace) {
  const double inside = 0.12;
  const double outside = 1.67;
  const Points clipped = kUnitBox.clipToVoxel({{inside, 0.5, 0.5}, {outside, 0.5, 0.5}});
  ASSERT_EQ(clipped.size(), 3u);
  EXPECT_EQ(clipped[0], (Point{inside, 0.5, 0.5}));
  EXPECT_EQ(clipped[1][0], crossingAtOne(inside, outside));
  EXPECT_EQ(clipped[2][0], crossingAtOne(outside, inside));
  // One of the two computations lands a last bit beyond the face.
  EXPECT_GT(clipped[2][0], 1.0);
  EXPECT_NEAR(clipped[2][0], 1.0, 1e-15);
}

// A face lying in a face of the box, far from the origin where t * a + (1 - t) * a rounds off
// a: cut on the other axes, it stays in that face and keeps its extent across the box. Before,
// the cut points drifted a unit below the face and the next pass cut them away, leaving
// nothing, or a single corner, of a face that crosses the whole box.
TEST(ClipToVoxelTest, FaceInAFaceOfTheBoxStaysThereFarFromTheOrigin) {
  const Point offset{-0x1.f16b961c38c05p+17, -0x1.459bd5d10f902p+10, 0x1.e837f866fec3bp+11};
  const auto at = [&](double x, double y, double z) {
    return Point{offset[0] + x, offset[1] + y, offset[2] + z};
  };
  // The bottom of a box whose lesser boxes split it at x = 2/3 and 4/3.
  const Points bottom{at(0, 0.5, 0), at(2, 0.5, 0), at(2, 0, 0)};
  const double third = 2.0 * 1 / 3;
  const double twoThirds = 2.0 * 2 / 3;
  const Box boxes[] = {{at(0, 0, 0), at(twoThirds, 0.5, 1)},
                       {at(third, 0, 0), at(twoThirds, 0.5, 1)}};
  for (const Box& box : boxes) {
    const Points clipped = box.clipToVoxel(bottom);
    ASSERT_GE(clipped.size(), 3u);
    const Box extent = computeBoundingBox(clipped);
    EXPECT_EQ(extent.minPoint[2], box.minPoint[2]);
    EXPECT_EQ(extent.maxPoint[2], box.minPoint[2]);
    EXPECT_EQ(extent.minPoint[0], box.minPoint[0]);
    EXPECT_EQ(extent.maxPoint[0], box.maxPoint[0]);
  }
}

// Every clipped point lies within the input's own bounding box: a cut only interpolates between
// two corners, so rounding never carries it past both of them on any axis.
TEST(ClipToVoxelTest, CutsStayWithinTheirEdgesEnds) {
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const double offset : {0.0, 1e4, 2.5e5}) {
    for (int trial = 0; trial < 2000; ++trial) {
      const double z = offset + unit(random);
      const Box box{{offset + 0.25, offset + 0.25, z}, {offset + 0.75, offset + 0.75, z + 1}};
      // Flat in the box's lowest plane, or slanted through the box.
      const bool flat = trial % 2 == 0;
      Points triangle;
      for (int corner = 0; corner < 3; ++corner) {
        triangle.push_back({offset + unit(random), offset + unit(random),
                            flat ? z : z + 1.5 * unit(random) - 0.25});
      }
      const Box inputExtent = computeBoundingBox(triangle);
      for (const Point& p : box.clipToVoxel(triangle)) {
        for (std::size_t k = 0; k < 3; ++k) {
          EXPECT_GE(p[k], inputExtent.minPoint[k]) << offset << ", trial " << trial;
          EXPECT_LE(p[k], inputExtent.maxPoint[k]) << offset << ", trial " << trial;
        }
      }
    }
  }
}

TEST(ComputeBoundingBoxTest, Cases) {
  struct Case {
    const char* name;
    Points points;
    Point min, max;
  };
  const Case cases[] = {
      {"empty", {}, {0, 0, 0}, {0, 0, 0}},
      {"two points", {{1, 5, 3}, {4, 2, 6}}, {1, 2, 3}, {4, 5, 6}},
      {"single point", {{-1, 2, -3}}, {-1, 2, -3}, {-1, 2, -3}},
      {"NaN never replaces a bound", {{1, 1, 1}, {kNaN, 2, 0}, {3, 0, 2}}, {1, 0, 0}, {3, 2, 2}},
  };
  for (const Case& c : cases) {
    const Box box = computeBoundingBox(c.points);
    EXPECT_EQ(box.minPoint, c.min) << c.name;
    EXPECT_EQ(box.maxPoint, c.max) << c.name;
  }
  const Box nanFirst = computeBoundingBox({{kNaN, 1, 1}, {2, 2, 2}});
  EXPECT_TRUE(std::isnan(nanFirst.minPoint[0]) && std::isnan(nanFirst.maxPoint[0]));
  EXPECT_EQ(nanFirst.maxPoint[1], 2.0);
}

}  // namespace
}  // namespace kdtree
