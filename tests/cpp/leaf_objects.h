// A leaf's objects over their own vertex list, as a leaf sees them: one object per shape (three
// corners for a triangle, one for a point), each corner a vertex of its own, the ids in order.
#pragma once

#include <memory>
#include <vector>

#include "core/geometry.h"
#include "core/mesh.h"
#include "core/split_param.h"

namespace kdtree {
namespace test {

struct LeafObjects {
  explicit LeafObjects(const std::vector<std::vector<Point>>& shapes)
      : vertices(std::make_shared<VertexList>()) {
    for (const std::vector<Point>& shape : shapes) {
      Face face;
      for (const Point& corner : shape) {
        face.push_back(vertices->size());
        vertices->emplace_back(corner);
      }
      list.emplace_back(face, list.size(), vertices);
      ids.push_back(ids.size());
    }
  }

  std::shared_ptr<VertexList> vertices;
  std::vector<GeometryObject> list;
  ObjectIdList ids;
};

}  // namespace test
}  // namespace kdtree
