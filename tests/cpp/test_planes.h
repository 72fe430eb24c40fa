// Plane searches for tests only: a median split that makes real split trees until the cost
// model searches are in, and a wrapper that makes chosen calls of a search fail.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "core/geometry.h"
#include "core/mesh.h"
#include "core/plane_selection.h"
#include "core/split_param.h"

namespace kdtree {
namespace test {

inline constexpr double kNoSplitCost = std::numeric_limits<double>::infinity();

// Splits at the median of the objects' bounds on the node's default axis (so the axis turns
// with the depth and the planes lie on vertex coordinates), clamped into the node's box.
// Objects go to sides as the event sweeps send them: an object ending at the plane goes to
// the lesser side only, one starting there to the greater side only, one lying in the plane
// to the lesser side; straddling objects go to both. Nodes of at most `leafSize` objects, and
// splits that keep every object on one side, are not split.
class MedianSplitPlane : public PlaneSelectionAlgorithm {
 public:
  explicit MedianSplitPlane(std::size_t leafSize = 4) : leafSize(leafSize) {}

  std::tuple<Plane, double, ChildSubsets> findPlane(const SplitParam& param) override {
    const ObjectIdList ids = getGeometryIndices(param.objectSubset);
    if (ids.size() <= leafSize) {
      return {Plane(), kNoSplitCost, ChildSubsets()};
    }
    const Direction axis = param.defaultOrientation;
    std::vector<std::pair<double, double>> extents;
    std::vector<double> bounds;
    for (std::size_t id : ids) {
      double low = std::numeric_limits<double>::infinity();
      double high = -low;
      for (const Point& vertex : (*param.geometryObjects)[id].getVertices()) {
        low = std::min(low, vertex[axis]);
        high = std::max(high, vertex[axis]);
      }
      extents.emplace_back(low, high);
      bounds.push_back(low);
      bounds.push_back(high);
    }
    std::nth_element(bounds.begin(), bounds.begin() + bounds.size() / 2, bounds.end());
    const double coordinate =
        std::clamp(bounds[bounds.size() / 2], param.box.minPoint[axis], param.box.maxPoint[axis]);

    auto lesser = std::make_unique<ObjectIdList>();
    auto greater = std::make_unique<ObjectIdList>();
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const auto [low, high] = extents[k];
      const bool planar = low == coordinate && high == coordinate;
      if (low < coordinate || planar) {
        lesser->push_back(ids[k]);
      }
      if (high > coordinate) {
        greater->push_back(ids[k]);
      }
    }
    if (lesser->size() == ids.size() || greater->size() == ids.size()) {
      return {Plane(), kNoSplitCost, ChildSubsets()};
    }
    const double cost = 0.5 * static_cast<double>(lesser->size() + greater->size());
    std::array<std::unique_ptr<ObjectIdList>, 2> sides{std::move(lesser), std::move(greater)};
    return {Plane(coordinate, axis), cost, ChildSubsets(std::in_place_index<0>, std::move(sides))};
  }

 private:
  std::size_t leafSize;
};

// Forwards to `inner`, except that the calls numbered in `failingCalls` (counting from 1)
// throw std::runtime_error "planned failure".
class FailingPlane : public PlaneSelectionAlgorithm {
 public:
  FailingPlane(std::shared_ptr<PlaneSelectionAlgorithm> inner, std::set<std::size_t> failingCalls)
      : inner(std::move(inner)), failingCalls(std::move(failingCalls)) {}

  std::tuple<Plane, double, ChildSubsets> findPlane(const SplitParam& param) override {
    if (failingCalls.count(++calls) != 0) {
      throw std::runtime_error("planned failure");
    }
    return inner->findPlane(param);
  }

  std::size_t callCount() const { return calls; }

 private:
  std::shared_ptr<PlaneSelectionAlgorithm> inner;
  std::set<std::size_t> failingCalls;
  std::atomic<std::size_t> calls{0};
};

}  // namespace test
}  // namespace kdtree
