// The facade of one k-d tree over one mesh: the lazily built root, the ray queries, the full
// build, the walks over split planes and geometry objects, and the text dump.
//
// Construction prepares data only; the root is made on first use under the root mutex, and
// every node below it on its first request. Native callers may run queries, full builds and
// plane walks on one tree from several threads at once; the dump reads the built nodes under
// their own locks and never builds one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/geometry.h"
#include "core/mesh.h"
#include "core/node_factory.h"
#include "core/plane_iterator.h"
#include "core/plane_selection.h"
#include "core/split_param.h"
#include "core/tree_node.h"

namespace kdtree {

class KDTree {
 public:
  using GeometryIterator = std::vector<GeometryObject>::const_iterator;

  // Refuses a mesh the tree cannot hold before anything is built (see validateMesh). With
  // `copyVertices` false the tree refers to the caller's points, which must then outlive the
  // tree and every geometry object copied from it.
  KDTree(const std::vector<Point>& vertices, const std::vector<Face>& faces,
         PlaneSelectionAlgorithm::Algorithm algorithm = PlaneSelectionAlgorithm::LOG,
         bool copyVertices = true);
  // The same, splitting with the caller's own plane search.
  KDTree(const std::vector<Point>& vertices, const std::vector<Face>& faces,
         std::shared_ptr<PlaneSelectionAlgorithm> planeSelectionAlgorithm,
         bool copyVertices = true);
  KDTree(PolySource polySource,
         PlaneSelectionAlgorithm::Algorithm algorithm = PlaneSelectionAlgorithm::LOG);
  // Reads the mesh from a node file and a face file (defined with the mesh file input).
  KDTree(const std::string& nodeFilePath, const std::string& faceFilePath,
         PlaneSelectionAlgorithm::Algorithm algorithm);

  KDTree(const KDTree&) = delete;
  KDTree& operator=(const KDTree&) = delete;
  KDTree(KDTree&&) = delete;
  KDTree& operator=(KDTree&&) = delete;

  // The root (node id 0), made on the first call; never null.
  std::shared_ptr<TreeNode> getRootNode();

  // Adds every point where the ray origin + t * ray meets the mesh to `intersections`; hits
  // of this query that are copies of one crossing are one point (see hit_merge.h).
  void getIntersections(const Point& origin, const Point& ray, std::set<Point>& intersections);
  // The number of distinct points where the ray meets the mesh.
  std::uint64_t countIntersections(const Point& origin, const Point& ray);

  // Builds every node of the tree.
  KDTree& prebuildTree();

  // The split planes with their boxes, breadth first; walking the range builds the tree.
  std::pair<PlaneIterator, PlaneIterator> getPlanes();
  // The geometry objects in object-id order.
  std::pair<GeometryIterator, GeometryIterator> getGeometry() const;

  // The built part of the tree, or "KDTree rootNode is empty!"; builds nothing.
  friend std::ostream& operator<<(std::ostream& os, const KDTree& tree);

 private:
  void initialize(const std::vector<Point>& vertices, const std::vector<Face>& faces,
                  bool copyVertices);
  void finishInitialization(std::shared_ptr<PlaneSelectionAlgorithm> planeSelectionAlgorithm);

  std::shared_ptr<TreeNode> rootNode;
  std::shared_ptr<VertexList> vertexList;
  std::vector<GeometryObject> geometryObjects;
  // The algorithm named at construction; empty for a tree given its own plane search.
  std::optional<PlaneSelectionAlgorithm::Algorithm> algorithm;
  // Guards rootNode; mutable so that the dump can read the root under it.
  mutable std::mutex rootMutex;
  std::unique_ptr<SplitParam> rootSplitParam;
  NodeRegistry nodeRegistry;
};

std::ostream& operator<<(std::ostream& os, const KDTree& tree);

// The axis-aligned bounding box of the vertices; all zeros without a vertex.
Box computeVertexBoundingBox(const VertexList& vertexList);

}  // namespace kdtree
