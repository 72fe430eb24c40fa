// Python forms of the tree: PlaneSelectionAlgorithm, KDTree and its two iterator types.
// A KDTree lives in place inside its Python object; the iterators hold a reference to that
// object, since advancing a plane iterator builds nodes out of the tree's own data.
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nanobind/make_iterator.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include "bindings/bindings.h"
#include "core/kd_tree.h"
#include "core/mesh.h"
#include "core/plane_selection.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kdtree {

namespace {

using Algorithm = PlaneSelectionAlgorithm::Algorithm;

// A std::string may hold a NUL that the C-string file APIs under the mesh reader would cut
// the path at, so the existence check and the reader would see different files.
void checkPathHasNoNul(const std::string& path, const char* argumentName) {
  if (path.find('\0') != std::string::npos) {
    throw std::invalid_argument(std::string("embedded null character in ") + argumentName);
  }
}

std::string dumpTree(const KDTree& tree) {
  std::ostringstream text;
  text << tree;
  return text.str();
}

}  // namespace

void bindTree(nb::module_& m) {
  // Registered before KDTree: the constructors' default algorithm is converted to its member.
  nb::enum_<Algorithm>(m, "PlaneSelectionAlgorithm")
      .value("LOG", Algorithm::LOG)
      .value("LOGSQUARED", Algorithm::LOGSQUARED)
      .value("QUADRATIC", Algorithm::QUADRATIC)
      .value("NOTREE", Algorithm::NOTREE);

  nb::class_<KDTree>(m, "KDTree")
      // ---- Construction: from vertices and faces, then from a node and a face file ----
      .def(
          "__init__",
          [](KDTree* tree, const std::vector<Point>& vertices, const std::vector<Face>& faces,
             Algorithm algorithm) {
            // Copy mode: the converted lists are gone once the constructor returns.
            new (tree) KDTree(vertices, faces, algorithm, true);
          },
          "vertices"_a, "faces"_a, "algorithm"_a = Algorithm::LOG)
      .def(
          "__init__",
          [](KDTree* tree, const PathArgument& nodeFilePath, const PathArgument& faceFilePath,
             Algorithm algorithm) {
            checkPathHasNoNul(nodeFilePath.text, "nodeFilePath");
            checkPathHasNoNul(faceFilePath.text, "faceFilePath");
            new (tree) KDTree(nodeFilePath.text, faceFilePath.text, algorithm);
          },
          "nodeFilePath"_a, "faceFilePath"_a, "algorithm"_a = Algorithm::LOG)

      // ---- Queries ----
      .def("countIntersections", &KDTree::countIntersections, "origin"_a, "ray"_a,
           "Count intersections of a ray with the KDTree.")
      .def(
          "getIntersections",
          [](KDTree& tree, const Point& origin, const Point& ray) {
            std::set<Point> intersections;
            tree.getIntersections(origin, ray, intersections);
            return std::vector<Point>(intersections.begin(), intersections.end());
          },
          "origin"_a, "ray"_a, "Get intersection points of a ray with the KDTree.")
      // The reference policy hands back the Python object that already wraps the tree.
      .def("prebuildTree", &KDTree::prebuildTree, nb::rv_policy::reference,
           "Prebuild the KDTree for faster queries.")

      // ---- Text dump ----
      .def(
          "printTree",
          [](const KDTree& tree) {
            const std::string text = dumpTree(tree);
            nb::print(nb::str(text.data(), text.size()));
          },
          "Print the KDTree structure.")
      .def("__str__", &dumpTree, "String representation of the KDTree.")

      // ---- Iterators: their types join the module on first use ----
      .def(
          "planes",
          [m](KDTree& tree) {
            auto [begin, end] = tree.getPlanes();
            return nb::make_iterator<nb::rv_policy::move>(m, "plane_iterator", begin, end);
          },
          nb::keep_alive<0, 1>(), "Iterate over the planes in the KDTree.")
      .def(
          "geometry",
          [m](KDTree& tree) {
            auto [begin, end] = tree.getGeometry();
            return nb::make_iterator<nb::rv_policy::copy>(m, "geometry_iterator", begin, end);
          },
          nb::keep_alive<0, 1>(), "Get the geometry objects of the KDTree.");
}

}  // namespace kdtree
