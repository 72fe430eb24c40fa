/*
 * Checks createPlaneSelectionAlgorithm, which makes a new object of the class matching each
 * algorithm value and throws std::runtime_error "Unknown algorithm" for other values. It also
 * checks that the NOTREE search never splits.
 */
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_n_plane.h"
#include "core/log_n_squared_plane.h"
#include "core/plane_selection.h"
#include "core/squared_plane.h"

namespace kdtree {
namespace {

using Algorithm = PlaneSelectionAlgorithm::Algorithm;

// Returns the message of the runtime_error the factory throws, or an empty string when creation
// succeeds, so a test can compare the text directly.
std::string creationError(Algorithm algorithm) {
  try {
    createPlaneSelectionAlgorithm(algorithm);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(PlaneSelectionFactoryTest, MakesANewNoTreePlaneEachTime) {
  const auto first = createPlaneSelectionAlgorithm(PlaneSelectionAlgorithm::NOTREE);
  const auto second = createPlaneSelectionAlgorithm(PlaneSelectionAlgorithm::NOTREE);
  EXPECT_NE(dynamic_cast<NoTreePlane*>(first.get()), nullptr);
  // Distinct pointers show a new object is made for each call.
  EXPECT_NE(first, second);
}

TEST(PlaneSelectionFactoryTest, RefusesValuesOutsideTheEnumeration) {
  for (int value : {4, -1, 1000}) {
    // The streamed value names which input failed.
    EXPECT_EQ(creationError(static_cast<Algorithm>(value)), "Unknown algorithm") << value;
  }
}

TEST(PlaneSelectionFactoryTest, MakesTheSearchOfEachAlgorithm) {
  const auto quadratic = createPlaneSelectionAlgorithm(PlaneSelectionAlgorithm::QUADRATIC);
  const auto logSquared = createPlaneSelectionAlgorithm(PlaneSelectionAlgorithm::LOGSQUARED);
  const auto log = createPlaneSelectionAlgorithm(PlaneSelectionAlgorithm::LOG);
  EXPECT_NE(dynamic_cast<SquaredPlane*>(quadratic.get()), nullptr);
  EXPECT_NE(dynamic_cast<LogNSquaredPlane*>(logSquared.get()), nullptr);
  EXPECT_NE(dynamic_cast<LogNPlane*>(log.get()), nullptr);
  EXPECT_NE(log, createPlaneSelectionAlgorithm(PlaneSelectionAlgorithm::LOG));
}

TEST(NoTreePlaneTest, NeverSplitsAndReturnsTwoEmptyIdLists) {
  const auto algorithm = createPlaneSelectionAlgorithm(PlaneSelectionAlgorithm::NOTREE);
  const std::vector<GeometryObject> objects;
  SplitParam withIds;
  withIds.geometryObjects = &objects;
  withIds.objectSubset = ObjectIdList{0, 1, 2};
  withIds.box = Box{{-1.0, -1.0, -1.0}, {1.0, 1.0, 1.0}};
  withIds.defaultOrientation = Z;
  withIds.planeSelectionAlgorithm = algorithm;
  SplitParam withEvents;
  // Only the subset is set here, so findPlane must give its answer for an event list without using
  // geometry, box or orientation.
  withEvents.objectSubset = PlaneEventList{PlaneEvent(START, Plane(0.5, Y), 0)};

  for (const SplitParam* param : {&withIds, &withEvents}) {
    auto [plane, cost, children] = algorithm->findPlane(*param);
    // Both inputs must give coordinate 0 on X and a positive infinite cost. The children must be
    // in the id-list alternative, with two non-null empty lists.
    EXPECT_EQ(plane.axisCoordinate, 0.0);
    EXPECT_EQ(plane.orientation, X);
    EXPECT_TRUE(std::isinf(cost) && cost > 0);
    ASSERT_EQ(children.index(), 0u);
    for (const auto& side : std::get<0>(children)) {
      ASSERT_NE(side, nullptr);
      EXPECT_TRUE(side->empty());
    }
  }
}

}  // namespace
}  // namespace kdtree
