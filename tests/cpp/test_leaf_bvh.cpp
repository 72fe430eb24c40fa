// The hierarchy over a leaf's objects against testing every object: every face or point the
// leaf's ray test hits lies in a hierarchy leaf the walk meets, and the packed test through the
// walk finds the hits that all objects give, bit for bit. On soups and grids of faces at
// scales from 1e-6 to 1e6 and moved 1e6 away, with faces of zero area and point objects among
// them, for random rays and rays aimed at corners and edges, grazing faces at 1e-6 to
// 1e-12 rad, parallel to axes, starting inside boxes or on their faces, or not finite.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "core/leaf_bvh.h"
#include "core/leaf_node.h"
#include "core/packed_objects.h"
#include "leaf_objects.h"

namespace kdtree {
namespace {

using Objects = test::LeafObjects;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

Point plus(const Point& a, const Point& b) {
  return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
Point minus(const Point& a, const Point& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Point times(double s, const Point& a) {
  return {s * a[0], s * a[1], s * a[2]};
}
Point cross(const Point& a, const Point& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Point unit(const Point& a) {
  const double length = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  return length > 0 ? times(1 / length, a) : a;
}

std::string text(const Point& p) {
  std::ostringstream out;
  out.precision(17);
  out << "(" << p[0] << ", " << p[1] << ", " << p[2] << ")";
  return out.str();
}

struct Ray {
  Point origin, direction;
};

// A leaf's objects: triangles (three corners) and points (one), as shapes.
using Shapes = std::vector<std::vector<Point>>;

// ---- Meshes, in a unit cube about the origin before scaling ----

// Triangles of sizes 0.001 to 0.3 about random centres: with corners at fixed offsets along two
// axes, or, `facingEveryWay`, equilateral and turned by a random rotation.
Shapes soup(std::size_t count, std::mt19937_64& random, bool facingEveryWay = false) {
  std::uniform_real_distribution<double> unitInterval(-1.0, 1.0);
  std::uniform_real_distribution<double> size(0.001, 0.3);
  const double pi = std::acos(-1.0);
  Shapes shapes;
  for (std::size_t i = 0; i < count; ++i) {
    const Point c{unitInterval(random), unitInterval(random), unitInterval(random)};
    const double s = size(random);
    if (!facingEveryWay) {
      shapes.push_back({c, plus(c, times(s, {unitInterval(random), unitInterval(random), 0.3})),
                        plus(c, times(s, {unitInterval(random), 0.2, unitInterval(random)}))});
      continue;
    }
    Point normal;
    do {
      normal = {unitInterval(random), unitInterval(random), unitInterval(random)};
    } while (normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2] > 1.0);
    normal = unit(normal);
    const Point a =
        unit(cross(normal, std::fabs(normal[0]) < 0.9 ? Point{1, 0, 0} : Point{0, 1, 0}));
    const Point b = cross(normal, a);
    const double phi = pi * unitInterval(random);
    std::vector<Point> shape;
    for (int k = 0; k < 3; ++k) {
      const double angle = phi + 2 * pi * k / 3;
      shape.push_back(
          plus(c, times(s, plus(times(std::cos(angle), a), times(std::sin(angle), b)))));
    }
    shapes.push_back(shape);
  }
  return shapes;
}

// A wavy grid of cells * cells * 2 triangles sharing edges and corners.
Shapes grid(std::size_t cells, double wave) {
  const auto at = [&](std::size_t i, std::size_t j) {
    const double x = -1 + 2.0 * static_cast<double>(i) / static_cast<double>(cells);
    const double y = -1 + 2.0 * static_cast<double>(j) / static_cast<double>(cells);
    return Point{x, y, wave * std::sin(3 * x) * std::cos(2 * y)};
  };
  Shapes shapes;
  for (std::size_t i = 0; i < cells; ++i) {
    for (std::size_t j = 0; j < cells; ++j) {
      shapes.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      shapes.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  }
  return shapes;
}

// Faces of zero area (collinear corners, a repeated corner, one point three times) and point
// objects among the given faces.
Shapes withDegenerateAndPoints(Shapes shapes, std::mt19937_64& random) {
  std::uniform_real_distribution<double> unitInterval(-1.0, 1.0);
  const std::size_t count = shapes.size();
  for (std::size_t i = 0; i < std::max<std::size_t>(1, count / 8); ++i) {
    const Point a{unitInterval(random), unitInterval(random), unitInterval(random)};
    const Point b{unitInterval(random), unitInterval(random), unitInterval(random)};
    shapes.push_back({a, b, plus(a, times(2.0, minus(b, a)))});
    shapes.push_back({a, b, b});
    shapes.push_back({a, a, a});
    shapes.push_back({a});
    shapes.push_back({plus(b, {0.1, 0, 0})});
  }
  return shapes;
}

Shapes placed(const Shapes& shapes, double scale, const Point& offset) {
  Shapes result = shapes;
  for (std::vector<Point>& shape : result) {
    for (Point& corner : shape) {
      corner = plus(offset, times(scale, corner));
    }
  }
  return result;
}

// ---- Rays ----

// A ray from far away that grazes the triangle's plane past its first corner, a hair outside
// the face, where the test's rounding can accept a crossing well beyond its margin: the case
// the pads grow for.
Ray grazingPastCorner(const std::vector<Point>& t, double scale, std::mt19937_64& random) {
  std::uniform_real_distribution<double> unitInterval(-1.0, 1.0);
  const Point normal = unit(cross(minus(t[1], t[0]), minus(t[2], t[0])));
  const Point along = unit(minus(t[1], t[0]));
  const Point across = unit(cross(normal, along));
  const auto inPlane = [&] {
    return unit(plus(times(unitInterval(random), along), times(unitInterval(random), across)));
  };
  const double angle = std::pow(10.0, -9 - 4 * unitInterval(random));
  const double offset = scale * std::pow(10.0, -10 - 4 * unitInterval(random));
  const Point direction =
      unit(plus(times(std::cos(angle), inPlane()), times(std::sin(angle), normal)));
  const Point target = plus(t[0], times(offset, inPlane()));
  return {minus(target, times(1e3 * scale, direction)), direction};
}

// Rays of every kind the guarantee is about, for shapes at `scale` about `offset`. Direction
// vectors are of length about 1 and about 1 / scale, since the test's thresholds are absolute.
std::vector<Ray> adversarialRays(const Shapes& shapes, double scale, const Point& offset,
                                 std::size_t count, std::mt19937_64& random) {
  std::uniform_real_distribution<double> unitInterval(-1.0, 1.0);
  std::uniform_int_distribution<std::size_t> pick(0, shapes.size() - 1);
  const auto randomPoint = [&](double reach) {
    return plus(offset, times(scale * reach,
                              {unitInterval(random), unitInterval(random), unitInterval(random)}));
  };
  const auto randomTriangle = [&]() -> const std::vector<Point>& {
    for (;;) {
      const std::vector<Point>& shape = shapes[pick(random)];
      if (shape.size() == 3) {
        return shape;
      }
    }
  };
  std::vector<Ray> rays;
  const auto add = [&](const Point& origin, const Point& direction) {
    rays.push_back({origin, direction});
    rays.push_back({origin, times(1 / scale, direction)});
  };
  const auto addRay = [&](const Ray& ray) { add(ray.origin, ray.direction); };
  for (std::size_t r = 0; r < count; ++r) {
    const std::vector<Point>& t = randomTriangle();
    const double w = 0.5 + 0.5 * unitInterval(random);
    const Point edgePoint = plus(t[0], times(w, minus(t[1], t[0])));
    const Point centroid = times(1.0 / 3, plus(plus(t[0], t[1]), t[2]));
    // Random, and aimed at a corner, an edge point and the middle, from near and far.
    add(randomPoint(2),
        unit(times(scale, {unitInterval(random), unitInterval(random), unitInterval(random)})));
    for (double reach : {2.0, 1e3}) {
      const Point origin = randomPoint(reach);
      for (const Point& target : {t[0], edgePoint, centroid}) {
        add(origin, unit(minus(target, origin)));
      }
    }
    // Grazing the face's plane at a corner or an edge point, along an edge or across it.
    const Point normal = unit(cross(minus(t[1], t[0]), minus(t[2], t[0])));
    const Point along = unit(minus(t[1], t[0]));
    const Point across = unit(cross(normal, along));
    for (double angle : {1e-6, 1e-9, 1e-12}) {
      for (const Point& inPlane : {along, across, unit(plus(along, across))}) {
        const Point direction =
            unit(plus(times(std::cos(angle), inPlane), times(std::sin(angle), normal)));
        for (const Point& target : {t[0], t[1], edgePoint}) {
          add(minus(target, times(scale * (1 + 100 * (1 + unitInterval(random))), direction)),
              direction);
        }
      }
    }
    for (int k = 0; k < 4; ++k) {
      addRay(grazingPastCorner(t, scale, random));
    }
    // Parallel to an axis, with zeros of both signs, from a corner's coordinates (on the face
    // planes of boxes) and from inside the face's box.
    for (int axis = 0; axis < 3; ++axis) {
      for (double sign : {1.0, -1.0}) {
        Point direction{sign * 0.0, -sign * 0.0, sign * 0.0};
        direction[axis] = sign;
        Point origin = t[1];
        origin[axis] = offset[axis] - sign * 3 * scale;
        add(origin, direction);
        add(centroid, direction);
      }
    }
    // Starting on the face itself, and just off it.
    add(centroid, normal);
    add(plus(centroid, times(1e-9 * scale, normal)), times(-1.0, normal));
  }
  // Not finite.
  const Point somewhere = randomPoint(2);
  for (const Ray& ray :
       {Ray{somewhere, {kNaN, 0.5, 0.5}}, Ray{somewhere, {kInf, 0.0, 0.0}},
        Ray{{kNaN, somewhere[1], somewhere[2]}, {0, 0, 1}},
        Ray{{-kInf, somewhere[1], somewhere[2]}, {1, 0, 0}}, Ray{somewhere, {0.0, -0.0, 0.0}}}) {
    rays.push_back(ray);
  }
  return rays;
}

// ---- The two ways of testing ----

std::optional<Point> scalarHit(const std::vector<Point>& shape, const Point& origin,
                               const Point& ray) {
  if (shape.size() == 1) {
    return rayPointIntersection(origin, ray, shape[0]);
  }
  return rayTriangleIntersection(origin, ray, shape);
}

// The hierarchy over one kind of object of `shapes`, and the shape at each of its positions.
struct Hierarchy {
  Hierarchy(const Shapes& shapes, std::size_t corners) {
    std::vector<Box> items;
    for (const std::vector<Point>& shape : shapes) {
      if (shape.size() != corners) {
        continue;
      }
      kind.push_back(&shape);
      items.push_back(corners == 1
                          ? pointBox(shape[0])
                          : triangleBox(shape[0], shape[1], shape[2], minus(shape[1], shape[0]),
                                        minus(shape[2], shape[0])));
    }
    std::vector<std::uint32_t> order;
    bvh = LeafBvh(items, order);
    for (std::uint32_t index : order) {
      atPosition.push_back(kind[index]);
    }
  }

  std::vector<const std::vector<Point>*> kind;
  std::vector<const std::vector<Point>*> atPosition;
  LeafBvh bvh;
};

struct Tally {
  std::size_t rays = 0;
  std::size_t hits = 0;
  std::size_t reached = 0;
};

// Every object of the hierarchy that the ray hits lies in a leaf the walk meets.
void expectWalkReachesEveryHit(const Hierarchy& hierarchy, const Ray& ray, Tally& tally,
                               const std::string& where) {
  LeafList leaves;
  hierarchy.bvh.collectLeaves(ray.origin, ray.direction, leaves);
  std::vector<bool> reached(hierarchy.atPosition.size(), false);
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    for (std::size_t k = 0; k < hierarchy.bvh.leafSize(leaves[i]); ++k) {
      reached[leaves[i] + k] = true;
      ++tally.reached;
    }
  }
  ++tally.rays;
  for (std::size_t position = 0; position < hierarchy.atPosition.size(); ++position) {
    const std::vector<Point>& shape = *hierarchy.atPosition[position];
    if (const std::optional<Point> hit = scalarHit(shape, ray.origin, ray.direction)) {
      ++tally.hits;
      EXPECT_TRUE(reached[position])
          << where << ": the walk misses the hit " << text(*hit) << " on the object at "
          << text(shape[0]) << " of the ray from " << text(ray.origin) << " along "
          << text(ray.direction);
    }
  }
}

// The hits of every object of the packed leaf, chunk by chunk, without the hierarchy.
std::vector<RayHit> everyObjectsHits(const PackedObjects& packed, const Ray& ray) {
  std::vector<RayHit> hits;
  ChunkHits chunkHits;
  for (std::size_t chunk = 0; chunk < packed.chunkCount(); ++chunk) {
    packed.testChunk(chunk, ray.origin, ray.direction, chunkHits);
    hits.insert(hits.end(), chunkHits.hits.begin(), chunkHits.hits.begin() + chunkHits.count);
  }
  return hits;
}

// ---- Tests ----

struct Placement {
  double scale;
  Point offset;
};

const Placement kPlacements[] = {
    {1.0, {0, 0, 0}},        {1e-6, {0, 0, 0}},      {1e6, {0, 0, 0}},
    {1.0, {1e6, -1e6, 1e6}}, {1e-6, {1e6, 0, -1e6}}, {1e3, {-1e6, 1e6, 0}},
    {1e-4, {0, 0, 0}},       {1e4, {0, 0, 0}},       {1e-4, {3e4, -1e4, 2e4}},
};

std::string placementName(const Placement& placement) {
  std::ostringstream out;
  out << "scale " << placement.scale << " at " << text(placement.offset);
  return out.str();
}

TEST(LeafBvhTest, WalkReachesEveryObjectTheRayTestHits) {
  std::mt19937_64 random(2024);
  std::size_t checked = 0;
  for (const Placement& placement : kPlacements) {
    const struct {
      const char* name;
      Shapes shapes;
    } meshes[] = {
        {"soup", withDegenerateAndPoints(soup(700, random), random)},
        {"grid", withDegenerateAndPoints(grid(24, 0.2), random)},
        {"flat grid", grid(16, 0.0)},
        {"random normals", soup(500, random, true)},
    };
    for (const auto& mesh : meshes) {
      const Shapes shapes = placed(mesh.shapes, placement.scale, placement.offset);
      const Hierarchy triangles(shapes, 3);
      const Hierarchy points(shapes, 1);
      const std::string where = std::string(mesh.name) + ", " + placementName(placement);
      Tally tally;
      for (const Ray& ray :
           adversarialRays(shapes, placement.scale, placement.offset, 12, random)) {
        expectWalkReachesEveryHit(triangles, ray, tally, where);
        expectWalkReachesEveryHit(points, ray, tally, where);
      }
      EXPECT_GT(tally.hits, tally.rays / 8) << where;
      checked += tally.rays;
    }
  }
  EXPECT_GT(checked, 10000u);
}

// Many rays grazing faces past their corners from far away, at every scale: rounding makes the
// test accept some of these faces although the ray passes them further out than the margin.
TEST(LeafBvhTest, WalkReachesFacesThatGrazingRaysHitByRounding) {
  std::mt19937_64 random(31);
  for (const Placement& placement : kPlacements) {
    const Shapes shapes = placed(soup(64, random), placement.scale, placement.offset);
    const Hierarchy triangles(shapes, 3);
    Tally tally;
    for (const std::vector<Point>& face : shapes) {
      for (int r = 0; r < 200; ++r) {
        expectWalkReachesEveryHit(triangles, grazingPastCorner(face, placement.scale, random),
                                  tally, placementName(placement));
      }
    }
    EXPECT_GT(tally.hits, 0u) << placementName(placement);
  }
}

// The walk rules out all but a few faces of a large grid for rays across it, at every scale: the
// pads stay small where the ray is far from parallel to the faces.
TEST(LeafBvhTest, RaysAcrossAGridReachFewFaces) {
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> unitInterval(-1.0, 1.0);
  for (const Placement& placement : kPlacements) {
    const Shapes shapes = placed(grid(100, 0.2), placement.scale, placement.offset);
    const Hierarchy triangles(shapes, 3);
    Tally tally;
    for (int r = 0; r < 100; ++r) {
      const Point target{unitInterval(random), unitInterval(random), 0};
      const Point origin{2 * unitInterval(random), 2 * unitInterval(random), 3};
      for (double length : {1.0, 1 / placement.scale}) {
        expectWalkReachesEveryHit(triangles,
                                  {plus(placement.offset, times(placement.scale, origin)),
                                   times(length, unit(minus(target, origin)))},
                                  tally, placementName(placement));
      }
    }
    EXPECT_GT(tally.hits, tally.rays / 4) << placementName(placement);
    EXPECT_LT(tally.reached, 32 * tally.rays) << placementName(placement);
  }
}

// Points near the ray's line at the hit distance, along axes and across a slanted ray: the
// box of a point reaches exactly as far as its test hits.
TEST(LeafBvhTest, PointsAtTheHitDistanceAreReached) {
  Shapes shapes;
  const double reach = std::sqrt(kPointHitDistanceSquared);
  for (double offset : {reach, std::nextafter(reach, 0.0), std::nextafter(reach, 1.0)}) {
    for (double along : {-2.0, 0.5, 3.0}) {
      shapes.push_back({{offset, 0, along}});
      shapes.push_back({{-offset, 0, along}});
      shapes.push_back({{0, offset, along}});
      shapes.push_back({{0.06, 0.08, along}});
    }
  }
  const Hierarchy points(shapes, 1);
  ASSERT_GT(points.bvh.nodeCount(), 0u);
  Tally tally;
  for (const Ray& ray : {Ray{{0, 0, -5}, {0, 0, 1}}, Ray{{0, 0, 5}, {-0.0, 0.0, -1}},
                         Ray{{0, 0, 0}, {0, 0, 1}}, Ray{{-1, -1, -5}, {0.1, 0.1, 1}}}) {
    expectWalkReachesEveryHit(points, ray, tally, "points");
  }
  EXPECT_GT(tally.hits, 10u);
}

// The packed test through the walk, on the calling thread and in the parallel loop, finds the
// points of every object of `shapes`, bit for bit, for `perTriangle` triangles' worth of rays.
void expectPackedWalkFindsEveryHit(const Shapes& shapes, const Placement& placement,
                                   std::size_t perTriangle, const std::string& where,
                                   std::mt19937_64& random) {
  const Objects objects(shapes);
  const PackedObjects packed(objects.list, objects.ids);
  std::size_t withPoints = 0;
  for (const Ray& ray :
       adversarialRays(shapes, placement.scale, placement.offset, perTriangle, random)) {
    const std::vector<RayHit> expected = everyObjectsHits(packed, ray);
    RayHits walked;
    RayHits parallel;
    RayHits chosen;
    packed.testOnCallingThread(ray.origin, ray.direction, walked);
    packed.testInParallel(ray.origin, ray.direction, parallel);
    packed.test(ray.origin, ray.direction, chosen);
    EXPECT_TRUE(test::sameHits(test::hitList(walked), expected) &&
                test::sameHits(test::hitList(parallel), expected) &&
                test::sameHits(test::hitList(chosen), expected))
        << where << ": the ray from " << text(ray.origin) << " along " << text(ray.direction)
        << " has " << expected.size() << " points";
    withPoints += expected.empty() ? 0 : 1;
  }
  EXPECT_GT(withPoints, 0u) << where;
}

// Leaves of 1, 2, 7 and 100,000 objects, and of faces facing every way at scales 1e-4 to 1e4.
TEST(LeafBvhTest, PackedWalkFindsThePointsOfEveryObject) {
  std::mt19937_64 random(77);
  for (const std::size_t count : {1, 2, 7, 100000}) {
    for (const bool mixed : {false, true}) {
      for (const Placement& placement : {kPlacements[0], kPlacements[3], kPlacements[2]}) {
        if (mixed && count == 100000) {
          continue;
        }
        Shapes shapes = count < 100000 ? soup(count, random) : grid(224, 0.3);
        shapes.resize(count);
        if (mixed) {
          shapes = withDegenerateAndPoints(shapes, random);
        }
        expectPackedWalkFindsEveryHit(
            placed(shapes, placement.scale, placement.offset), placement, count < 100000 ? 20 : 3,
            std::to_string(count) + (mixed ? " faces and more, " : " faces, ") +
                placementName(placement),
            random);
      }
    }
  }
  for (const Placement& placement :
       {kPlacements[6], kPlacements[0], kPlacements[7], kPlacements[8]}) {
    expectPackedWalkFindsEveryHit(
        placed(soup(3000, random, true), placement.scale, placement.offset), placement, 8,
        "random normals, " + placementName(placement), random);
  }
}

// A ray down a stack of faces meets every one of their boxes: more objects than the parallel
// threshold and more leaves than the walk holds on the stack. The points are those of every
// object, with one worker thread and with all.
TEST(LeafBvhTest, RayThatMeetsEveryBoxTakesTheParallelLoop) {
  Shapes shapes;
  const std::size_t layers = kParallelObjects + 904;
  for (std::size_t k = 0; k < layers; ++k) {
    const double z = static_cast<double>(k) / 64;
    shapes.push_back({{0, 0, z}, {1, 0, z + 0.01}, {0, 1, z - 0.01}});
  }
  const Objects objects(shapes);
  const PackedObjects packed(objects.list, objects.ids);
  const Ray down{{0.25, 0.25, -1}, {0, 0, 1}};
  LeafList leaves;
  packed.triangleHierarchy().collectLeaves(down.origin, down.direction, leaves);
  ASSERT_GT(leaves.size(), kLeavesInPlace);
  const std::vector<RayHit> expected = everyObjectsHits(packed, down);
  ASSERT_EQ(expected.size(), layers);
  const std::size_t allThreads = std::max(2u, std::thread::hardware_concurrency());
  for (const std::size_t threads : {std::size_t{1}, allThreads}) {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    RayHits hits;
    packed.test(down.origin, down.direction, hits);
    EXPECT_TRUE(test::sameHits(test::hitList(hits), expected)) << threads << " threads";
  }
}

}  // namespace
}  // namespace kdtree
