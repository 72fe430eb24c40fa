// The packed two-lane ray test against the scalar test, bit for bit, on random and adversarial
// triangles; the leaf's test on the calling thread against its parallel loop; and a failure
// while a leaf packs its objects, which the next query tries again.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/leaf_node.h"
#include "core/node_factory.h"
#include "core/packed_objects.h"
#include "leaf_objects.h"

namespace kdtree {
namespace {

using Objects = test::LeafObjects;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<RayHit> packedHits(const PackedObjects& packed, const Point& origin, const Point& ray) {
  std::vector<RayHit> hits;
  ChunkHits chunkHits;
  for (std::size_t chunk = 0; chunk < packed.chunkCount(); ++chunk) {
    packed.testChunk(chunk, origin, ray, chunkHits);
    hits.insert(hits.end(), chunkHits.hits.begin(), chunkHits.hits.begin() + chunkHits.count);
  }
  return hits;
}

// The scalar test of every object, triangles first, each kind in the objects' order.
std::vector<RayHit> scalarHits(const std::vector<std::vector<Point>>& shapes, const Point& origin,
                               const Point& ray) {
  std::vector<RayHit> hits;
  for (std::size_t kind : {3, 1}) {
    for (std::size_t id = 0; id < shapes.size(); ++id) {
      const std::vector<Point>& shape = shapes[id];
      if (shape.size() != kind) {
        continue;
      }
      const auto objectId = static_cast<std::uint32_t>(id);
      if (kind == 1) {
        if (const std::optional<Point> hit = rayPointIntersection(origin, ray, shape[0])) {
          hits.push_back({*hit, 0.0, objectId, HitLocation::POINT, shape.data()});
        }
        continue;
      }
      const Point edge1{shape[1][0] - shape[0][0], shape[1][1] - shape[0][1],
                        shape[1][2] - shape[0][2]};
      const Point edge2{shape[2][0] - shape[0][0], shape[2][1] - shape[0][1],
                        shape[2][2] - shape[0][2]};
      if (const std::optional<TriangleCrossing> crossing =
              intersectTriangle(origin, ray, shape[0], edge1, edge2)) {
        hits.push_back(
            {crossing->point, crossing->errorBound, objectId, crossing->location, shape.data()});
      }
    }
  }
  return hits;
}

struct Ray {
  Point origin, direction;
};

// Triangles and rays that meet at edges and corners, graze, run parallel, carry both zeros and
// extreme magnitudes, at the scale given.
void adversarialCase(double scale, std::mt19937_64& random, std::vector<std::vector<Point>>& shapes,
                     std::vector<Ray>& rays) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const auto point = [&] {
    return Point{scale * unit(random), scale * unit(random), scale * unit(random)};
  };
  for (int i = 0; i < 41; ++i) {  // odd: the last group has an empty lane
    shapes.push_back({point(), point(), point()});
  }
  // Zeros of both signs, a collinear triangle and a degenerate one.
  shapes.push_back({{0.0, -0.0, 0.0}, {scale, 0.0, -0.0}, {-0.0, scale, 0.0}});
  shapes.push_back({{0.0, 0.0, 0.0}, {scale, 0.0, 0.0}, {2 * scale, 0.0, 0.0}});
  shapes.push_back({{scale, scale, scale}, {scale, scale, scale}, {scale, scale, scale}});
  shapes.push_back({point()});
  shapes.push_back({point()});

  for (int i = 0; i < 60; ++i) {
    const Point origin = point();
    rays.push_back({origin, {unit(random), unit(random), unit(random)}});
    // Aimed exactly at a corner, an edge point and the centre of a triangle.
    const std::vector<Point>& t = shapes[static_cast<std::size_t>(i) % 41];
    const double w = 0.5 + 0.5 * unit(random);
    const Point targets[] = {t[0],
                             {t[0][0] + w * (t[1][0] - t[0][0]), t[0][1] + w * (t[1][1] - t[0][1]),
                              t[0][2] + w * (t[1][2] - t[0][2])},
                             {(t[0][0] + t[1][0] + t[2][0]) / 3, (t[0][1] + t[1][1] + t[2][1]) / 3,
                              (t[0][2] + t[1][2] + t[2][2]) / 3}};
    for (const Point& target : targets) {
      rays.push_back(
          {origin, {target[0] - origin[0], target[1] - origin[1], target[2] - origin[2]}});
    }
    // Nearly in the triangle's plane: along an edge with a tiny part off it.
    const Point edge{t[1][0] - t[0][0], t[1][1] - t[0][1], t[1][2] - t[0][2]};
    for (double off : {0.0, 1e-16, 1e-13, 1e-10}) {
      const Point start{t[0][0] - edge[0], t[0][1] - edge[1], t[0][2] - edge[2] + off * scale};
      rays.push_back({start, {edge[0], edge[1], edge[2] - 2 * off * scale}});
    }
  }
  rays.push_back({{0.25 * scale, 0.25 * scale, scale}, {-0.0, 0.0, -1.0}});
  rays.push_back({{0.25 * scale, 0.25 * scale, scale}, {0.0, -0.0, -0.0}});
  rays.push_back({{0.25 * scale, 0.25 * scale, scale}, {kNaN, 0.0, -1.0}});
  rays.push_back({{kInf, 0.25 * scale, scale}, {0.0, 0.0, -1.0}});
}

TEST(PackedObjectsTest, SameHitsBitForBitAsTheScalarTest) {
  std::mt19937_64 random(99);
  std::size_t compared = 0;
  std::size_t withHits = 0;
  for (double scale : {1.0, 1e-150, 1e-300, 1e150, 1e300, 3e-5, 7e4}) {
    std::vector<std::vector<Point>> shapes;
    std::vector<Ray> rays;
    adversarialCase(scale, random, shapes, rays);
    const Objects objects(shapes);
    const PackedObjects packed(objects.list, objects.ids);
    EXPECT_EQ(packed.objectCount(), shapes.size() - packed.invalidCount());
    for (const Ray& ray : rays) {
      const std::vector<RayHit> expected = scalarHits(shapes, ray.origin, ray.direction);
      EXPECT_TRUE(test::sameHits(packedHits(packed, ray.origin, ray.direction), expected))
          << "scale " << scale << ", " << expected.size() << " scalar hits";
      ++compared;
      withHits += expected.empty() ? 0 : 1;
    }
  }
  EXPECT_GT(withHits, compared / 4);
}

TEST(PackedObjectsTest, ChunksCoverEveryObjectOnce) {
  // Layers of triangles and points stacked along z, more than one chunk of each.
  std::vector<std::vector<Point>> shapes;
  const std::size_t layers = 2 * kChunkObjects + 3;
  for (std::size_t k = 0; k < layers; ++k) {
    const double z = static_cast<double>(k);
    shapes.push_back({{0, 0, z}, {1, 0, z}, {0, 1, z}});
    shapes.push_back({{0.25, 0.25, z + 0.5}});
  }
  shapes.push_back({{0, 0, 0}, {1, 1, 1}});  // neither: counted, not tested
  const Objects objects(shapes);
  const PackedObjects packed(objects.list, objects.ids);
  EXPECT_EQ(packed.chunkCount(), 6u);
  EXPECT_EQ(packed.objectCount(), 2 * layers);
  EXPECT_EQ(packed.invalidCount(), 1u);
  EXPECT_TRUE(test::sameHits(packedHits(packed, {0.25, 0.25, -1}, {0, 0, 1}),
                             scalarHits(shapes, {0.25, 0.25, -1}, {0, 0, 1})));
}

// A leaf over its own objects, as the node factory makes it.
std::unique_ptr<LeafNode> makeLeaf(const Objects& objects, ObjectIdList ids,
                                   NodeRegistry& registry) {
  SplitParam param;
  param.geometryObjects = &objects.list;
  param.objectSubset = std::move(ids);
  param.nodeRegistry = &registry;
  return std::make_unique<LeafNode>(param, 1);
}

TEST(PackedObjectsTest, LeafBelowAndAboveTheParallelThresholdFindsTheSamePoints) {
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<std::vector<Point>> shapes;
  const std::size_t count = kParallelObjects - 100;
  for (std::size_t i = 0; i < count; ++i) {
    const Point c{unit(random), unit(random), unit(random)};
    shapes.push_back({c, {c[0] + 0.3, c[1], c[2] + 0.1}, {c[0], c[1] + 0.3, c[2] - 0.1}});
  }
  const Objects objects(shapes);
  NodeRegistry registry;
  // The same objects, once (below the threshold) and three times over (above it): an object
  // listed again is tested again, with the same point.
  ObjectIdList thrice = objects.ids;
  thrice.insert(thrice.end(), objects.ids.begin(), objects.ids.end());
  thrice.insert(thrice.end(), objects.ids.begin(), objects.ids.end());
  const std::unique_ptr<LeafNode> once = makeLeaf(objects, objects.ids, registry);
  const std::unique_ptr<LeafNode> three = makeLeaf(objects, thrice, registry);
  std::size_t hits = 0;
  for (int r = 0; r < 200; ++r) {
    const Point origin{2 * unit(random), 2 * unit(random), 2 * unit(random)};
    const Point ray{unit(random), unit(random), unit(random)};
    std::set<Point> sequential;
    std::set<Point> parallel;
    once->getIntersections(origin, ray, sequential);
    three->getIntersections(origin, ray, parallel);
    EXPECT_EQ(sequential, parallel);
    std::set<Point> scalar;
    for (const RayHit& hit : scalarHits(shapes, origin, ray)) {
      scalar.insert(hit.point);
    }
    EXPECT_EQ(sequential, scalar);
    hits += sequential.size();
  }
  EXPECT_GT(hits, 200u);
}

TEST(PackedObjectsTest, FailedPackingReachesTheCallerAndTheNextQueryPacksAgain) {
  Objects objects({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}});
  // The triangle names a vertex the list does not hold yet.
  objects.list[0] = GeometryObject({0, 1, 3}, 0, objects.vertices);
  NodeRegistry registry;
  const std::unique_ptr<LeafNode> leaf = makeLeaf(objects, objects.ids, registry);
  std::set<Point> hits;
  EXPECT_THROW(leaf->getIntersections({0.25, 0.25, 1}, {0, 0, -1}, hits), std::out_of_range);
  EXPECT_TRUE(hits.empty());
  objects.vertices->emplace_back(Point{0, 1, 0});
  leaf->getIntersections({0.25, 0.25, 1}, {0, 0, -1}, hits);
  EXPECT_EQ(hits, (std::set<Point>{{0.25, 0.25, 0}}));
}

}  // namespace
}  // namespace kdtree
