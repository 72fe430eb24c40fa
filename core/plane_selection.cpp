#include "core/plane_selection.h"

#include <limits>
#include <stdexcept>

namespace kdtree {

std::shared_ptr<PlaneSelectionAlgorithm> createPlaneSelectionAlgorithm(
    PlaneSelectionAlgorithm::Algorithm algorithm) {
  switch (algorithm) {
    case PlaneSelectionAlgorithm::NOTREE:
      return std::make_shared<NoTreePlane>();
    case PlaneSelectionAlgorithm::QUADRATIC:
      throw std::runtime_error("Plane selection algorithm QUADRATIC is not available yet");
    case PlaneSelectionAlgorithm::LOGSQUARED:
      throw std::runtime_error("Plane selection algorithm LOGSQUARED is not available yet");
    case PlaneSelectionAlgorithm::LOG:
      throw std::runtime_error("Plane selection algorithm LOG is not available yet");
    default:
      throw std::runtime_error("Unknown algorithm");
  }
}

std::tuple<Plane, double, ChildSubsets> NoTreePlane::findPlane(const SplitParam& /*param*/) {
  std::array<std::unique_ptr<ObjectIdList>, 2> children{std::make_unique<ObjectIdList>(),
                                                        std::make_unique<ObjectIdList>()};
  return {Plane(0.0, X), std::numeric_limits<double>::infinity(),
          ChildSubsets(std::in_place_index<0>, std::move(children))};
}

}  // namespace kdtree
