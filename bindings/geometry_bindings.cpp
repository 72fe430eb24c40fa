// Python forms of the geometry: GeometryObject, Direction, Plane and Box. Every member calls
// one core operation; arguments and results go through nanobind's standard casters for the
// declared core types (Point as a sequence of three floats, lists as sequences), the list
// arguments through the casters of bindings/argument_casters.h.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

#include "bindings/bindings.h"
#include "core/geometry.h"
#include "core/mesh.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kdtree {

void bindGeometry(nb::module_& m) {
  // ---- GeometryObject: copies handed out by KDTree.geometry, no Python constructor ----
  nb::class_<GeometryObject>(m, "GeometryObject")
      .def("vertices", &GeometryObject::getVertices,
           "Get the corner vertices of the geometry object.")
      .def(
          "vertex_indices",
          [](const GeometryObject& object) { return object.getVertexIndices().toVector(); },
          "Get the indices of the corner vertices.");

  nb::enum_<Direction>(m, "Direction").value("X", X).value("Y", Y).value("Z", Z);

  // ---- Plane ----
  nb::class_<Plane>(m, "Plane")
      .def(nb::init<>())
      .def_rw("axisCoordinate", &Plane::axisCoordinate)
      .def_rw("orientation", &Plane::orientation)
      .def("normal", &Plane::normal, "returnFlipped"_a = false,
           "Returns the normal vector for this plane.")
      .def("originPoint", &Plane::originPoint, "Returns the origin point of the plane.")
      .def("rayPlaneIntersection", &Plane::rayPlaneIntersection, "origin"_a, "inverseRay"_a,
           "Intersects a ray with the plane.")
      // A plain method, not an operator: comparing with anything but a Plane is a TypeError.
      .def("__eq__", &Plane::operator==);

  // ---- Box ----
  nb::class_<Box>(m, "Box")
      .def(nb::init<>())
      .def_rw("minPoint", &Box::minPoint)
      .def_rw("maxPoint", &Box::maxPoint)
      .def("rayBoxIntersection", &Box::rayBoxIntersection, "origin"_a, "inverseRay"_a,
           "Calculates the intersection points of a ray and a box.")
      .def("surfaceArea", &Box::surfaceArea, "Calculates the surface area of a box.")
      .def("splitBox", &Box::splitBox, "plane"_a, "Splits this box into two new boxes.")
      .def("clipToVoxel", &Box::clipToVoxel, "points"_a, "Clips vertices to this box.");
}

}  // namespace kdtree
