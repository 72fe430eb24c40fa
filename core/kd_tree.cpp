#include "core/kd_tree.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "core/hit_merge.h"
#include "core/leaf_node.h"
#include "core/log.h"
#include "core/small_vector.h"
#include "core/split_node.h"

namespace kdtree {

namespace {

// Nodes a walk visits without allocating: a ray through a tree of a million faces visits a few
// dozen.
constexpr std::size_t kNodesInPlace = 256;

}  // namespace

// ---- Construction ----

KDTree::KDTree(const std::vector<Point>& vertices, const std::vector<Face>& faces,
               PlaneSelectionAlgorithm::Algorithm algorithm, bool copyVertices)
    : algorithm(algorithm) {
  initialize(vertices, faces, copyVertices);
  finishInitialization(createPlaneSelectionAlgorithm(algorithm));
}

KDTree::KDTree(const std::vector<Point>& vertices, const std::vector<Face>& faces,
               std::shared_ptr<PlaneSelectionAlgorithm> planeSelectionAlgorithm,
               bool copyVertices) {
  if (!planeSelectionAlgorithm) {
    throw std::invalid_argument("KDTree: a tree needs a plane selection algorithm");
  }
  initialize(vertices, faces, copyVertices);
  finishInitialization(std::move(planeSelectionAlgorithm));
}

// The mesh lives in `polySource` until the delegated constructor returns, so only copy mode
// can serve here.
KDTree::KDTree(PolySource polySource, PlaneSelectionAlgorithm::Algorithm algorithm)
    : KDTree(std::get<0>(polySource), std::get<1>(polySource), algorithm, true) {}

void KDTree::initialize(const std::vector<Point>& vertices, const std::vector<Face>& faces,
                        bool copyVertices) {
  logInfo("KDTree: Constructing from vertices and faces");
  validateMesh(vertices, faces);

  vertexList = std::make_shared<VertexList>();
  vertexList->reserve(vertices.size());
  for (const Point& vertex : vertices) {
    if (copyVertices) {
      vertexList->emplace_back(vertex);
    } else {
      vertexList->emplace_back(&vertex);
    }
  }

  geometryObjects.reserve(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i) {
    geometryObjects.emplace_back(VertexIndices(faces[i]), i, vertexList);
  }
}

void KDTree::finishInitialization(
    std::shared_ptr<PlaneSelectionAlgorithm> planeSelectionAlgorithm) {
  ObjectIdList rootIds(geometryObjects.size());
  for (std::size_t i = 0; i < rootIds.size(); ++i) {
    rootIds[i] = i;
  }

  rootSplitParam = std::make_unique<SplitParam>();
  rootSplitParam->geometryObjects = &geometryObjects;
  rootSplitParam->objectSubset = std::move(rootIds);
  rootSplitParam->box = computeVertexBoundingBox(*vertexList);
  rootSplitParam->defaultOrientation = X;
  rootSplitParam->planeSelectionAlgorithm = std::move(planeSelectionAlgorithm);
  rootSplitParam->nodeRegistry = &nodeRegistry;
  logDebug("KDTree: Construction complete, split parameters initialized");
}

Box computeVertexBoundingBox(const VertexList& vertexList) {
  Box box;
  if (vertexList.empty()) {
    return box;
  }
  box.minPoint = resolveVertex(vertexList.front());
  box.maxPoint = box.minPoint;
  for (const VertexEntry& entry : vertexList) {
    const Point& vertex = resolveVertex(entry);
    for (Direction d : DIRECTIONS) {
      box.minPoint[d] = std::min(box.minPoint[d], vertex[d]);
      box.maxPoint[d] = std::max(box.maxPoint[d], vertex[d]);
    }
  }
  return box;
}

// ---- Root ----

std::shared_ptr<TreeNode> KDTree::getRootNode() {
  logDebug("KDTree: getRootNode called");
  std::lock_guard<std::mutex> lock(rootMutex);
  if (rootNode) {
    logDebug("KDTree: Root node already exists, returning existing node");
  } else {
    rootNode = TreeNodeFactory::createTreeNode(*rootSplitParam, 0);
  }
  return rootNode;
}

// ---- Queries ----

void KDTree::getIntersections(const Point& origin, const Point& ray,
                              std::set<Point>& intersections) {
  logDebug("KDTree: getIntersections called");
  // Zero components become infinities of their sign; the box and plane tests expect that.
  const Point inverseRay{1.0 / ray[X], 1.0 / ray[Y], 1.0 / ray[Z]};

  // The leaves report every face's own hit; the copies of one crossing become one point only
  // once all of them are in.
  collectThenMerge(origin, ray, intersections, [&](RayHits& hits) {
    // Breadth first through a first-in first-out list of the nodes to visit. Built nodes live
    // as long as the tree, so the list holds plain pointers; it belongs to this call, so
    // queries nested on one thread (a worker of one query's parallel loop picking up another
    // query) never share it.
    SmallVector<TreeNode*, kNodesInPlace> pending;
    pending.push_back(getRootNode().get());
    for (std::size_t next = 0; next < pending.size(); ++next) {
      TreeNode* node = pending[next];
      if (node->kind == NodeKind::SPLIT) {
        auto* split = static_cast<SplitNode*>(node);
        logDebug("KDTree: SplitNode with nodeId ", split->nodeId,
                 " encountered in getIntersections");
        for (TreeNode* child : split->getChildrenForIntersection(origin, ray, inverseRay)) {
          pending.push_back(child);
        }
      } else {
        auto* leaf = static_cast<LeafNode*>(node);
        logDebug("KDTree: LeafNode with nodeId ", leaf->nodeId, " encountered in getIntersections");
        leaf->collectHits(origin, ray, hits);
      }
    }
  });
  logInfo("KDTree: getIntersections finished");
}

std::uint64_t KDTree::countIntersections(const Point& origin, const Point& ray) {
  logDebug("KDTree: Counting intersections");
  std::set<Point> intersections;
  getIntersections(origin, ray, intersections);
  const std::uint64_t count = intersections.size();
  logInfo("KDTree: Intersections counted: ", count);
  return count;
}

// ---- Walks ----

namespace {

// The levels that prebuildTree builds level by level on the calling thread. Their nodes have the
// longest event lists, and the build of each already runs its passes over its list in
// parallel; one at a time, no more than one such node's lists and temporaries are alive at
// once, so that the heap of a build on many cores peaks where a one-core build's does (at the
// root). The subtrees below them are then built all at once.
constexpr std::uint64_t kSequentialLevels = 4;

// Builds every node below the split nodes given to it, their subtrees in parallel and below
// them the two subtrees of each split node in parallel (a task group per split node), each
// child through its own once-flag as any request builds it, so the tree is the one any order of
// building gives. A failure never leaves a task: it is kept, the builds not yet started are
// skipped, and the whole build ends with it. So no task group is ever cancelled, which would
// stop the parallel loops of the node builds still running half done.
class SubtreeBuild {
 public:
  // Rethrows the first failure once every task has ended.
  void buildBelow(const std::vector<SplitNode*>& nodes) {
    // The tasks run in a context of their own, which a caller's cancelled parallel loop does
    // not reach.
    tbb::task_group_context context(tbb::task_group_context::isolated);
    tbb::task_group subtrees(context);
    try {
      for (SplitNode* node : nodes) {
        subtrees.run([this, node] { visit(*node); });
      }
    } catch (...) {
      fail();
    }
    subtrees.wait();
    if (failure) {
      std::rethrow_exception(failure);
    }
  }

 private:
  void visit(TreeNode& node) {
    if (node.kind != NodeKind::SPLIT) {
      return;
    }
    auto& split = static_cast<SplitNode&>(node);
    try {
      logDebug("KDTree: SplitNode encountered in prebuildTree");
      tbb::task_group children;
      bool lesserStarted = false;
      try {
        children.run([this, &split] { buildChild(split, 0); });
        lesserStarted = true;
      } catch (...) {
        fail();
      }
      buildChild(split, 1);
      if (lesserStarted) {
        children.wait();
      }
    } catch (...) {
      fail();
    }
  }

  void buildChild(SplitNode& parent, std::size_t index) {
    if (failed.load(std::memory_order_relaxed)) {
      return;
    }
    try {
      visit(*parent.getChildNode(index));
    } catch (...) {
      fail();
    }
  }

  // Keeps the exception being handled, unless another came first.
  void fail() {
    std::lock_guard<std::mutex> lock(failureMutex);
    if (!failure) {
      failure = std::current_exception();
    }
    failed.store(true, std::memory_order_relaxed);
  }

  std::atomic<bool> failed{false};
  std::mutex failureMutex;
  std::exception_ptr failure;
};

}  // namespace

KDTree& KDTree::prebuildTree() {
  logInfo("KDTree: prebuildTree called");
  // The whole build in isolation: a thread waiting inside it, in a node build's parallel loop
  // or for the build's tasks, takes only the build's own tasks, never a task of a caller's
  // parallel loop that might ask for the root or for a node whose once-flag the thread holds.
  tbb::this_task_arena::isolate([this] {
    const std::shared_ptr<TreeNode> root = getRootNode();
    // The top levels level by level, lesser child first: the split nodes of each level build
    // their children, which make up the next level.
    std::vector<SplitNode*> level;
    if (root->kind == NodeKind::SPLIT) {
      level.push_back(static_cast<SplitNode*>(root.get()));
    }
    for (std::uint64_t depth = 0; depth < kSequentialLevels && !level.empty(); ++depth) {
      std::vector<SplitNode*> next;
      for (SplitNode* node : level) {
        logDebug("KDTree: SplitNode encountered in prebuildTree");
        for (std::size_t index : {0, 1}) {
          TreeNode* child = node->getChildNode(index).get();
          if (child->kind == NodeKind::SPLIT) {
            next.push_back(static_cast<SplitNode*>(child));
          }
        }
      }
      level.swap(next);
    }
    SubtreeBuild().buildBelow(level);
  });
  logInfo("KDTree: prebuildTree finished");
  return *this;
}

std::pair<PlaneIterator, PlaneIterator> KDTree::getPlanes() {
  std::shared_ptr<TreeNode> root = getRootNode();
  if (root->kind != NodeKind::SPLIT) {
    return {PlaneIterator(), PlaneIterator()};
  }
  return {PlaneIterator(std::static_pointer_cast<SplitNode>(std::move(root))), PlaneIterator()};
}

std::pair<KDTree::GeometryIterator, KDTree::GeometryIterator> KDTree::getGeometry() const {
  return {geometryObjects.cbegin(), geometryObjects.cend()};
}

// ---- Text dump ----

std::ostream& operator<<(std::ostream& os, const KDTree& tree) {
  std::shared_ptr<TreeNode> root;
  {
    std::lock_guard<std::mutex> lock(tree.rootMutex);
    root = tree.rootNode;
  }
  std::ostringstream text;
  if (root) {
    text << *root;
  } else {
    text << "KDTree rootNode is empty!";
  }
  return os << text.str();
}

}  // namespace kdtree
