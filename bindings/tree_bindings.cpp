// Python forms of the tree: PlaneSelectionAlgorithm, KDTree and its two iterator types.
// A KDTree lives in place inside its Python object; the iterators hold a reference to that
// object, since advancing a plane iterator builds nodes out of the tree's own data.
//
// Every call that builds nodes, reads files or composes the dump runs the core with the
// interpreter lock released, once its arguments are converted, and takes the lock back to make
// its result. The core writes its log lines to descriptor 1, where a write may block until a
// Python thread drains it (a notebook kernel does so), and a build may take seconds: neither may
// hold up the other Python threads. Python threads may therefore use one tree at once, as
// native threads may (see kd_tree.h).
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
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

// The core's work of a call, run with the interpreter lock released once the arguments are
// converted; the result is made into Python objects after the lock is back.
using WithoutInterpreterLock = nb::call_guard<nb::gil_scoped_release>;

template <typename Work>
auto withoutInterpreterLock(const Work& work) {
  const nb::gil_scoped_release released;
  return work();
}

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

using PlaneAndBox = std::pair<Plane, Box>;

// The state of one plane_iterator: the walk, its end, and whether the next step must not
// advance (before the first element, and once the walk has ended), as nanobind's own
// iterators keep it. Each step runs whole under `mutex`, so Python threads that share one
// iterator get every plane once between them. A step builds nodes and logs, so it runs with
// the interpreter lock released, and the mutex is only ever waited for without it: a thread
// that held the interpreter lock while waiting could stall the very thread that drains the
// step's log lines.
class PlaneWalk {
 public:
  PlaneWalk(PlaneIterator begin, PlaneIterator end)
      : current(std::move(begin)), end(std::move(end)) {}

  // The next plane with its box, or nothing at the end. A failed advance (a node build that
  // threw) leaves the walk to try the same advance again.
  std::optional<PlaneAndBox> step() {
    const std::lock_guard<std::mutex> lock(mutex);
    if (firstOrDone) {
      firstOrDone = false;
    } else {
      ++current;
    }
    if (current == end) {
      firstOrDone = true;
      return std::nullopt;
    }
    return *current;
  }

 private:
  PlaneIterator current;
  const PlaneIterator end;
  bool firstOrDone = true;
  std::mutex mutex;
};

// A new plane_iterator over `range`; its type joins the module on first use.
nb::typed<nb::iterator, PlaneAndBox> makePlaneIterator(
    nb::handle scope, std::pair<PlaneIterator, PlaneIterator> range) {
  if (!nb::type<PlaneWalk>().is_valid()) {
    nb::class_<PlaneWalk>(scope, "plane_iterator")
        .def("__iter__", [](nb::handle self) { return self; })
        .def(
            "__next__",
            [](PlaneWalk& walk) -> PlaneAndBox {
              const std::optional<PlaneAndBox> next =
                  withoutInterpreterLock([&walk] { return walk.step(); });
              if (!next) {
                throw nb::stop_iteration();
              }
              return *next;
            },
            nb::rv_policy::move);
  }
  auto walk = std::make_unique<PlaneWalk>(std::move(range.first), std::move(range.second));
  nb::object iterator = nb::cast(walk.get(), nb::rv_policy::take_ownership);
  walk.release();  // owned by the Python object now
  return nb::borrow<nb::typed<nb::iterator, PlaneAndBox>>(iterator);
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
          "vertices"_a, "faces"_a, "algorithm"_a = Algorithm::LOG, WithoutInterpreterLock())
      .def(
          "__init__",
          [](KDTree* tree, const PathArgument& nodeFilePath, const PathArgument& faceFilePath,
             Algorithm algorithm) {
            checkPathHasNoNul(nodeFilePath.text, "nodeFilePath");
            checkPathHasNoNul(faceFilePath.text, "faceFilePath");
            new (tree) KDTree(nodeFilePath.text, faceFilePath.text, algorithm);
          },
          "nodeFilePath"_a, "faceFilePath"_a, "algorithm"_a = Algorithm::LOG,
          WithoutInterpreterLock())

      // ---- Queries ----
      .def("countIntersections", &KDTree::countIntersections, "origin"_a, "ray"_a,
           "Count intersections of a ray with the KDTree.", WithoutInterpreterLock())
      .def(
          "getIntersections",
          [](KDTree& tree, const Point& origin, const Point& ray) {
            std::set<Point> intersections;
            tree.getIntersections(origin, ray, intersections);
            return std::vector<Point>(intersections.begin(), intersections.end());
          },
          "origin"_a, "ray"_a, "Get intersection points of a ray with the KDTree.",
          WithoutInterpreterLock())
      // The reference policy hands back the Python object that already wraps the tree.
      .def("prebuildTree", &KDTree::prebuildTree, nb::rv_policy::reference,
           "Prebuild the KDTree for faster queries.", WithoutInterpreterLock())

      // ---- Text dump ----
      .def(
          "printTree",
          [](const KDTree& tree) {
            // Composed without the lock; written to sys.stdout with it.
            const std::string text = withoutInterpreterLock([&tree] { return dumpTree(tree); });
            nb::print(nb::str(text.data(), text.size()));
          },
          "Print the KDTree structure.")
      .def("__str__", &dumpTree, "String representation of the KDTree.", WithoutInterpreterLock())

      // ---- Iterators: their types join the module on first use ----
      .def(
          "planes",
          [m](KDTree& tree) {
            // getPlanes builds the root.
            return makePlaneIterator(m,
                                     withoutInterpreterLock([&tree] { return tree.getPlanes(); }));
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
