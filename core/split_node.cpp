#include "core/split_node.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <variant>

#include "core/log.h"
#include "core/node_factory.h"

namespace kdtree {

namespace {

constexpr std::size_t kChildCount = 2;

void checkChildIndex(std::size_t index) {
  if (index >= kChildCount) {
    throw std::out_of_range("SplitNode: child index " + std::to_string(index) +
                            " is neither 0 (lesser) nor 1 (greater)");
  }
}

// The list of side `index` of the plane search's answer, moved out as a subset of the same
// kind, and moved back where a failed build must leave it for the next attempt.
GeometrySubset takeChildSubset(ChildSubsets& childSubsets, std::size_t index) {
  return std::visit(
      [index](auto& sides) -> GeometrySubset {
        using List = typename std::decay_t<decltype(sides)>::value_type::element_type;
        return sides[index] ? GeometrySubset(std::move(*sides[index])) : GeometrySubset(List{});
      },
      childSubsets);
}

void returnChildSubset(ChildSubsets& childSubsets, std::size_t index, GeometrySubset&& subset) {
  std::visit(
      [&](auto& sides) {
        using List = typename std::decay_t<decltype(sides)>::value_type::element_type;
        if (sides[index]) {
          *sides[index] = std::get<List>(std::move(subset));
        }
      },
      childSubsets);
}

// The node's own parameters without its objects: a split node never reads its subset (each
// child's list comes from the search's answer), so it keeps an empty one of the same kind
// rather than a copy of the whole list.
SplitParam withoutObjects(const SplitParam& param) {
  SplitParam own;
  own.geometryObjects = param.geometryObjects;
  own.objectSubset =
      std::visit([](const auto& list) { return GeometrySubset(std::decay_t<decltype(list)>{}); },
                 param.objectSubset);
  own.box = param.box;
  own.defaultOrientation = param.defaultOrientation;
  own.planeSelectionAlgorithm = param.planeSelectionAlgorithm;
  own.nodeRegistry = param.nodeRegistry;
  return own;
}

// The tolerance on the ray parameters of one box: kPlaneHitTolerance, and the rounding of the
// larger finite one of them.
double parameterTolerance(double entry, double exit) {
  double magnitude = 0.0;
  for (const double parameter : {entry, exit}) {
    if (std::isfinite(parameter)) {
      magnitude = std::max(magnitude, std::fabs(parameter));
    }
  }
  return kPlaneHitTolerance + kParameterRounding * magnitude;
}

}  // namespace

SplitNode::SplitNode(const SplitParam& param, const Plane& plane, ChildSubsets&& childSubsets,
                     std::uint64_t nodeId)
    : TreeNode(withoutObjects(param), nodeId, NodeKind::SPLIT),
      plane(plane),
      box(param.box),
      childSubsets(std::move(childSubsets)) {
  logDebug("SplitNode: Constructed with nodeId ", nodeId);
}

SplitNode::~SplitNode() = default;

// ---- Children ----

std::shared_ptr<TreeNode> SplitNode::readChild(std::size_t index) const {
  std::lock_guard<std::mutex> lock(childMutex);
  return index == 0 ? lesserChild : greaterChild;
}

bool SplitNode::holdsSplitParam() const {
  std::lock_guard<std::mutex> lock(childMutex);
  return splitParam != nullptr;
}

void SplitNode::buildChildOnce(std::size_t index) {
  std::call_once(childOnceFlags[index], [this, index] { buildChild(index); });
}

inline void SplitNode::ensureChild(std::size_t index) {
  logDebug("SplitNode: getChildNode(", index, ") called for nodeId ", nodeId);
  checkChildIndex(index);
  if (!childBuilt[index].load(std::memory_order_acquire)) {
    buildChildOnce(index);
  }
}

std::shared_ptr<TreeNode> SplitNode::getChildNode(std::size_t index) {
  ensureChild(index);
  return readChild(index);
}

void SplitNode::buildChild(std::size_t index) {
  logDebug("SplitNode: Building child ", index == 0 ? "min" : "max", " node for nodeId ", nodeId);
  // splitParam cannot be released while this build runs: the release waits for both slots,
  // and this slot is filled only below. The node's own parameters hold no objects, so copying
  // them is cheap; the child gets its side's list, moved, since nothing reads that side again
  // once the child exists.
  SplitParam childParam = *splitParam;
  childParam.objectSubset = takeChildSubset(childSubsets, index);
  childParam.box = index == 0 ? box.splitBox(plane).first : box.splitBox(plane).second;
  childParam.defaultOrientation = static_cast<Direction>((splitParam->defaultOrientation + 1) % 3);

  std::shared_ptr<TreeNode> child;
  try {
    child = TreeNodeFactory::createTreeNode(childParam, getChildNodeId(nodeId, index));
  } catch (...) {
    // The factory only read the parameters: the next attempt starts from the same list.
    returnChildSubset(childSubsets, index, std::move(childParam.objectSubset));
    throw;
  }

  // Both builds may finish at once on different threads: storing and the release test happen
  // under one lock, so exactly the build that completes the pair releases the parameters.
  std::unique_ptr<SplitParam> released;
  {
    std::lock_guard<std::mutex> lock(childMutex);
    (index == 0 ? lesserChild : greaterChild) = std::move(child);
    // The child holds its own copy; this side's list is empty now.
    std::visit([index](auto& sides) { sides[index].reset(); }, childSubsets);
    if (lesserChild && greaterChild) {
      released = std::move(splitParam);
    }
  }
  childBuilt[index].store(true, std::memory_order_release);
}

// ---- Traversal ----

ChildrenToVisit SplitNode::getChildrenForIntersection(const Point& origin, const Point& ray,
                                                      const Point& inverseRay) {
  logDebug("SplitNode: getChildrenForIntersection called for nodeId ", nodeId);
  ChildrenToVisit children;
  const auto addChild = [&](std::size_t index) {
    ensureChild(index);
    children.push_back(builtChild(index));
  };

  const auto [entry, exit] = box.rayBoxIntersection(origin, inverseRay);
  const double tolerance = parameterTolerance(entry, exit);
  if (entry > exit + tolerance || exit < -tolerance) {
    logDebug("SplitNode: Ray missed bounding box for nodeId ", nodeId);
    return children;
  }

  const Direction axis = plane.orientation;
  const double coordinate = plane.axisCoordinate;
  const double t = plane.rayPlaneIntersection(origin, inverseRay);
  // A ray running inside the plane touches both halves wherever it enters the box.
  const bool liesInPlane = ray[axis] == 0.0 && origin[axis] == coordinate;
  const bool crossesInsideBox =
      std::isfinite(t) && t >= 0 && t >= entry - tolerance && t <= exit + tolerance;
  if (crossesInsideBox || liesInPlane) {
    logDebug("SplitNode: Plane hit inside bounding box for nodeId ", nodeId);
    addChild(0);
    addChild(1);
  } else if (t < 0) {
    logDebug("SplitNode: Split plane behind ray origin for nodeId ", nodeId);
    addChild(coordinate > origin[axis] ? 0 : 1);
  } else {
    const double entryCoordinate = origin[axis] + entry * ray[axis];
    if (coordinate > entryCoordinate) {
      logDebug("SplitNode: Ray hits lesser box for nodeId ", nodeId);
      addChild(0);
    } else {
      logDebug("SplitNode: Ray hits greater box for nodeId ", nodeId);
      addChild(1);
    }
  }
  return children;
}

// ---- Text form ----

std::string SplitNode::toString() const {
  const std::shared_ptr<TreeNode> lesser = readChild(0);
  const std::shared_ptr<TreeNode> greater = readChild(1);
  std::ostringstream text;
  text << "SplitNode ID:  " << nodeId << ", Depth: " << getDepth(nodeId) << ", Plane: " << plane
       << "\n";
  text << "Children; Lesser: ";
  if (lesser) {
    text << lesser->nodeId;
  } else {
    text << "None";
  }
  text << "; Greater: ";
  if (greater) {
    text << greater->nodeId;
  } else {
    text << "None";
  }
  text << "\n";
  if (lesser) {
    text << *lesser;
  }
  if (greater) {
    text << *greater;
  }
  return text.str();
}

}  // namespace kdtree
