// The split-plane search behind every node build: one stateless algorithm object per tree,
// reached only through the virtual findPlane.
#pragma once

#include <cstdint>
#include <memory>
#include <tuple>

#include "core/geometry.h"
#include "core/split_param.h"

namespace kdtree {

class PlaneSelectionAlgorithm {
 public:
  enum Algorithm : std::int32_t { NOTREE = 0, QUADRATIC = 1, LOGSQUARED = 2, LOG = 3 };

  // The best candidate of one search; defined in core/plane_cost.h.
  template <typename Payload, typename PlanarFlag>
  class OptimalPlane;

  virtual ~PlaneSelectionAlgorithm() = default;

  // The cheapest plane of the node, its cost (on the scale where not splitting costs the
  // object count; +infinity when nothing is worth splitting, never NaN) and the children's
  // subsets (present and of one alternative whenever the cost is finite).
  virtual std::tuple<Plane, double, ChildSubsets> findPlane(const SplitParam& param) = 0;
};

// A new algorithm object for `algorithm`; std::runtime_error "Unknown algorithm" otherwise.
std::shared_ptr<PlaneSelectionAlgorithm> createPlaneSelectionAlgorithm(
    PlaneSelectionAlgorithm::Algorithm algorithm);

// Never splits: a NOTREE tree is one leaf holding every object.
class NoTreePlane : public PlaneSelectionAlgorithm {
 public:
  std::tuple<Plane, double, ChildSubsets> findPlane(const SplitParam& param) override;
};

}  // namespace kdtree
