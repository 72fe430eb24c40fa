// The registration steps of the module body, one per binding source, called in the order in
// which the module's names must appear.
#pragma once

#include <nanobind/nanobind.h>

// Every binding source converts points, vertex lists, faces and paths with the same casters.
#include "bindings/argument_casters.h"

namespace kdtree {

// GeometryObject, Direction, Plane, Box.
void bindGeometry(nanobind::module_& m);
// PlaneSelectionAlgorithm, KDTree; the iterator types join the module on first use.
void bindTree(nanobind::module_& m);

}  // namespace kdtree
