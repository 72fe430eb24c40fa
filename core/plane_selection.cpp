/*
 * Builds the plane-search object a tree asks for, and defines the search that never splits, whose
 * infinite cost keeps every node a leaf.
 */
#include "core/plane_selection.h"

#include <limits>
#include <stdexcept>

#include "core/log_n_plane.h"
#include "core/log_n_squared_plane.h"
#include "core/squared_plane.h"

namespace kdtree {

std::shared_ptr<PlaneSelectionAlgorithm> createPlaneSelectionAlgorithm(
    PlaneSelectionAlgorithm::Algorithm algorithm) {
  switch (algorithm) {
    case PlaneSelectionAlgorithm::NOTREE:
      return std::make_shared<NoTreePlane>();
    case PlaneSelectionAlgorithm::QUADRATIC:
      return std::make_shared<SquaredPlane>();
    case PlaneSelectionAlgorithm::LOGSQUARED:
      return std::make_shared<LogNSquaredPlane>();
    case PlaneSelectionAlgorithm::LOG:
      return std::make_shared<LogNPlane>();
    // Reached by any value outside the four enumerators, such as an int cast to Algorithm.
    default:
      throw std::runtime_error("Unknown algorithm");
  }
}

// The parameters go unread: the answer is the same for any node.
std::tuple<Plane, double, ChildSubsets> NoTreePlane::findPlane(const SplitParam& /*param*/) {
  // Two empty lists, held in ChildSubsets' first alternative.
  std::array<std::unique_ptr<ObjectIdList>, 2> children{std::make_unique<ObjectIdList>(),
                                                        std::make_unique<ObjectIdList>()};
  return {Plane(0.0, X), std::numeric_limits<double>::infinity(),
          ChildSubsets(std::in_place_index<0>, std::move(children))};
}

}  // namespace kdtree
