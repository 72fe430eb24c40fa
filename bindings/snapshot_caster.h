// Conversion of the list arguments (points, vertex lists, faces and face lists) from a snapshot
// that the caster owns. nanobind's sequence casters walk an exact list's item array in place,
// through borrowed references; converting an item may run Python code (__float__, __index__, or
// that of an item of a nested list) that shrinks or grows that very list, freeing the array and
// the items under the walk. nanobind walks every other kind of sequence through a tuple of its
// own, and a tuple cannot change, so an exact list is first copied into a tuple of the same items
// in the same order, which the unchanged nanobind caster then walks: acceptance, signature text
// and results stay nanobind's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/vector.h>

#include "core/geometry.h"
#include "core/mesh.h"

namespace kdtree {

// Converting an exact float or int runs no Python code, so a list of nothing else cannot change
// while it is walked; a point or a face usually is such a list, and is then walked in place.
inline bool holdsOnlyPlainNumbers(PyObject* list) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (!PyFloat_CheckExact(item) && !PyLong_CheckExact(item)) {
      return false;
    }
  }
  return true;
}

template <typename Base>
struct SnapshotCaster : Base {
  bool from_python(nanobind::handle src, std::uint8_t flags,
                   nanobind::detail::cleanup_list* cleanup) noexcept {
    if (!PyList_CheckExact(src.ptr()) || holdsOnlyPlainNumbers(src.ptr())) {
      return Base::from_python(src, flags, cleanup);
    }
    nanobind::object snapshot = nanobind::steal(PyList_AsTuple(src.ptr()));
    if (!snapshot.is_valid()) {
      // As in nanobind's own casters: an argument that cannot be taken is no match, not an error.
      PyErr_Clear();
      return false;
    }
    return Base::from_python(snapshot, flags, cleanup);
  }
};

}  // namespace kdtree

// Every binding source sees these before it converts any of the four types, so that the one
// caster of each type is the snapshot one.
namespace nanobind::detail {

template <>
struct type_caster<kdtree::Point> : kdtree::SnapshotCaster<array_caster<kdtree::Point, double, 3>> {
};

template <>
struct type_caster<std::vector<kdtree::Point>>
    : kdtree::SnapshotCaster<list_caster<std::vector<kdtree::Point>, kdtree::Point>> {};

template <>
struct type_caster<kdtree::Face> : kdtree::SnapshotCaster<list_caster<kdtree::Face, std::size_t>> {
};

template <>
struct type_caster<std::vector<kdtree::Face>>
    : kdtree::SnapshotCaster<list_caster<std::vector<kdtree::Face>, kdtree::Face>> {};

}  // namespace nanobind::detail
