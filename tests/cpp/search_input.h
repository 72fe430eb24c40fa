// The input of one plane search made by hand: a mesh's geometry objects and the SplitParam of
// a root over them, as a tree would make it, plus helpers to read a search's answer.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <set>
#include <tuple>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/geometry.h"
#include "core/kd_tree.h"
#include "core/mesh.h"
#include "core/plane_selection.h"
#include "core/split_param.h"

namespace kdtree {
namespace test {

using Triangle = std::array<Point, 3>;
using SearchResult = std::tuple<Plane, double, ChildSubsets>;

class SearchInput {
 public:
  // The root of the mesh: ids 0 .. n-1, the vertices' bounding box, axis X.
  SearchInput(const std::vector<Point>& vertices, const std::vector<Face>& faces)
      : vertexList(std::make_shared<VertexList>(vertices.begin(), vertices.end())) {
    for (std::size_t i = 0; i < faces.size(); ++i) {
      objects.emplace_back(faces[i], i, vertexList);
    }
    ObjectIdList ids(faces.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ids[i] = i;
    }
    param.geometryObjects = &objects;
    param.objectSubset = std::move(ids);
    param.box = computeVertexBoundingBox(*vertexList);
    param.defaultOrientation = X;
  }

  // Each triangle over three vertices of its own; object i is triangles[i].
  static std::unique_ptr<SearchInput> fromTriangles(const std::vector<Triangle>& triangles) {
    std::vector<Point> vertices;
    std::vector<Face> faces;
    for (const Triangle& triangle : triangles) {
      faces.push_back({vertices.size(), vertices.size() + 1, vertices.size() + 2});
      vertices.insert(vertices.end(), triangle.begin(), triangle.end());
    }
    return std::make_unique<SearchInput>(vertices, faces);
  }

  SearchInput(const SearchInput&) = delete;
  SearchInput& operator=(const SearchInput&) = delete;

  std::shared_ptr<VertexList> vertexList;
  std::vector<GeometryObject> objects;
  SplitParam param;
};

// The search of `algorithm` run on `param`.
inline SearchResult runSearch(PlaneSelectionAlgorithm::Algorithm algorithm,
                              const SplitParam& param) {
  return createPlaneSelectionAlgorithm(algorithm)->findPlane(param);
}

// The ids of child `index` as a set, whichever kind of list the search returned.
inline std::set<std::size_t> childIdSet(const ChildSubsets& children, std::size_t index) {
  return std::visit(
      [index](const auto& sides) {
        EXPECT_NE(sides[index], nullptr);
        const GeometrySubset subset(*sides[index]);
        const ObjectIdList ids = getGeometryIndices(subset);
        return std::set<std::size_t>(ids.begin(), ids.end());
      },
      children);
}

// Child `index` as the event list of a LOG search.
inline const PlaneEventList& childEvents(const ChildSubsets& children, std::size_t index) {
  return *std::get<1>(children)[index];
}

// Child `index` as the id list of a LOGSQUARED or QUADRATIC search.
inline const ObjectIdList& childIds(const ChildSubsets& children, std::size_t index) {
  return *std::get<0>(children)[index];
}

// The worked example of the event searches: A0-A2 left of x = 4, B0-B2 right of x = 6, S
// across the whole box (ids 0 to 6 in this order).
inline std::unique_ptr<SearchInput> sevenTriangles() {
  return SearchInput::fromTriangles({
      {{{2, 0, 0}, {4, 0, 0}, {2, 1, 1}}},
      {{{2, 0, 1}, {4, 1, 1}, {2, 1, 0}}},
      {{{2, 1, 0}, {4, 0, 1}, {2, 0, 1}}},
      {{{6, 0, 0}, {8, 0, 0}, {8, 1, 1}}},
      {{{6, 0, 1}, {8, 1, 1}, {8, 1, 0}}},
      {{{6, 1, 0}, {8, 0, 1}, {8, 0, 0}}},
      {{{0, 0, 0}, {8, 1, 0}, {8, 0, 1}}},
  });
}

// Two triangles whose candidates 1.0 on X and 1.0 on Y tie at the cost 7/3.
inline std::unique_ptr<SearchInput> twoTrianglesTie() {
  return SearchInput::fromTriangles(
      {{{{0, 0, 0}, {1, 0, 1}, {0, 1, 2}}}, {{{2, 2, 0}, {1, 2, 1}, {2, 1, 2}}}});
}

}  // namespace test
}  // namespace kdtree
