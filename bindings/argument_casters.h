// Conversion of the arguments that need memory of their own: points, vertex lists, faces, face
// lists and file paths. They accept what nanobind's casters for the same types accept and show
// the same signature text; they differ in two ways.
//
// Snapshots. nanobind's sequence casters walk an exact list's item array in place, through
// borrowed references; converting an item may run Python code (__float__, __index__, or that of
// an item of a nested list) that shrinks or grows that very list, freeing the array and the
// items under the walk. Every other kind of sequence is walked through a tuple made of it, and a
// tuple cannot change, so an exact list is first copied into a tuple of the same items in the
// same order.
//
// Memory. nanobind's casters must not throw, and nanobind reads every failed conversion as a
// mismatch: a std::bad_alloc inside one ends the process, and a MemoryError that one clears
// becomes the TypeError of a failed overload choice. These casters catch running out of memory,
// in C++ or in a Python call, and carry it past the overload choice: the conversion counts as a
// match whose value throws std::bad_alloc when the call takes it, inside the call, where
// nanobind turns it into MemoryError. The items themselves go through nanobind's number casters,
// which allocate nothing; a MemoryError in an item's own __float__ or __index__ still reads as
// a mismatch there.
//
// Arrays. An exact numpy.ndarray of a float or integer dtype is read from its memory in place,
// with any strides, through nanobind's ndarray view, instead of item by item: a point from one
// of shape (3,), a vertex list from (n, 3), a face list from (m, k), a face from (k,). Its
// items would be numpy scalars, which the double rule takes through __float__ (the element
// cast to double, as C++ casts it) and the size_t rule through __index__ (the element's value:
// a negative one, or any element of a float dtype, is no match). So every value and every
// refusal is the sequence way's; and since no numpy scalar passes without implicit conversion,
// an array with an element passes only with it. Every other array goes the sequence way, with
// its own rules: another shape or dtype (bool, float16, complex, object, a byte order not the
// machine's), numpy's subclasses (a matrix's rows are matrices, a masked array's items carry
// their masks) and other exporters of a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/vector.h>

#include "core/geometry.h"
#include "core/mesh.h"

namespace kdtree {

// A mesh file path as the file constructor takes it: a str, passed on as its UTF-8 encoding.
struct PathArgument {
  std::string text;
};

// A Python call inside a conversion failed: no match, unless memory ran out, which is thrown
// on. The error is cleared either way, since nanobind goes on to the next overload.
inline bool noMatchUnlessOutOfMemory() {
  const bool outOfMemory = PyErr_ExceptionMatches(PyExc_MemoryError) != 0;
  PyErr_Clear();
  if (outOfMemory) {
    throw std::bad_alloc();
  }
  return false;
}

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

// A length that any sequence has.
inline constexpr std::size_t kAnyLength = static_cast<std::size_t>(-1);

// The items of a sequence argument, taken as nanobind's sequence casters take them: a tuple's
// own items; a list's, or a snapshot of them; a tuple made of any other sequence. A list of any
// length refuses an exact str or bytes; a list of fixed length refuses every other length.
class SequenceItems {
 public:
  SequenceItems() = default;
  SequenceItems(const SequenceItems&) = delete;
  SequenceItems& operator=(const SequenceItems&) = delete;
  ~SequenceItems() { Py_XDECREF(snapshot); }

  // False when `sequence` gives no such items; throws std::bad_alloc where memory ran out.
  bool take(PyObject* sequence, std::size_t length) {
    if (length == kAnyLength && (PyUnicode_CheckExact(sequence) || PyBytes_CheckExact(sequence))) {
      return false;
    }
    if (PyList_CheckExact(sequence)) {
      if (length != kAnyLength && static_cast<std::size_t>(PyList_GET_SIZE(sequence)) != length) {
        return false;
      }
      if (!holdsOnlyPlainNumbers(sequence)) {
        snapshot = PyList_AsTuple(sequence);
        if (snapshot == nullptr) {
          return noMatchUnlessOutOfMemory();
        }
        sequence = snapshot;
      }
    } else if (!PyTuple_CheckExact(sequence)) {
      if (!PySequence_Check(sequence)) {
        return false;
      }
      if (length != kAnyLength) {
        const Py_ssize_t size = PySequence_Size(sequence);
        if (size < 0) {
          return noMatchUnlessOutOfMemory();
        }
        if (static_cast<std::size_t>(size) != length) {
          return false;
        }
      }
      snapshot = PySequence_Tuple(sequence);
      if (snapshot == nullptr) {
        return noMatchUnlessOutOfMemory();
      }
      sequence = snapshot;
    }
    items = PySequence_Fast_ITEMS(sequence);
    count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequence));
    // A sequence may report one length and then give another number of items.
    return length == kAnyLength || count == length;
  }

  std::size_t size() const { return count; }
  PyObject* operator[](std::size_t i) const { return items[i]; }

 private:
  // A new reference, when the items are a snapshot's.
  PyObject* snapshot = nullptr;
  PyObject** items = nullptr;
  std::size_t count = 0;
};

// ---- Arrays read in place ----

// Any dtype, shape and strides; the memory is only read.
using ArrayView = nanobind::ndarray<nanobind::ro>;

enum class ArrayRead { kRead, kNoMatch, kNotAnArray };

// The view of `src` when it is an exact numpy.ndarray in the machine's memory.
inline bool viewNumpyArray(PyObject* src, ArrayView& view) {
  if (std::strcmp(Py_TYPE(src)->tp_name, "numpy.ndarray") != 0) {
    return false;
  }
  nanobind::detail::make_caster<ArrayView> caster;
  // No flags: nanobind converts no dtype or order; an array it cannot view as it is (an object
  // array, a byte order not the machine's) goes the sequence way.
  if (!caster.from_python(src, 0, nullptr)) {
    return false;
  }
  view = std::move(caster.value);
  return view.device_type() == nanobind::device::cpu::value;
}

// A width that has no element type the rules read as a cast (float8, float16).
struct NoElement {};

// visit(T{}) with the type of `bits` bits among the four; false for another width or for
// NoElement.
template <typename T8, typename T16, typename T32, typename T64, typename Visit>
bool visitWidth(std::uint8_t bits, Visit& visit) {
  const auto take = [&visit](auto element) {
    if constexpr (std::is_same_v<decltype(element), NoElement>) {
      return false;
    } else {
      return visit(element);
    }
  };
  switch (bits) {
    case 8:
      return take(T8{});
    case 16:
      return take(T16{});
    case 32:
      return take(T32{});
    case 64:
      return take(T64{});
    default:
      return false;
  }
}

// Calls visit(T{}) with the element type of `dtype` when it is one that the rules read as a C++
// cast does (float32, float64 and the integers); false for any other.
template <typename Visit>
bool visitElementType(nanobind::dlpack::dtype dtype, Visit&& visit) {
  using Code = nanobind::dlpack::dtype_code;
  if (dtype.lanes != 1) {
    return false;
  }
  switch (static_cast<Code>(dtype.code)) {
    case Code::Float:
      return visitWidth<NoElement, NoElement, float, double>(dtype.bits, visit);
    case Code::Int:
      return visitWidth<std::int8_t, std::int16_t, std::int32_t, std::int64_t>(dtype.bits, visit);
    case Code::UInt:
      return visitWidth<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>(dtype.bits,
                                                                                   visit);
    default:
      return false;
  }
}

// An element by the double rule: a numpy scalar's __float__ casts it.
template <typename T>
bool fromElement(T element, double& entry) {
  entry = static_cast<double>(element);
  return true;
}

// An element by the size_t rule: __index__ gives an integer's value; a float has none.
template <typename T>
bool fromElement(T element, std::size_t& entry) {
  if constexpr (std::is_floating_point_v<T>) {
    return false;
  } else {
    if constexpr (std::is_signed_v<T>) {
      if (element < 0) {
        return false;
      }
    }
    entry = static_cast<std::size_t>(element);
    return true;
  }
}

// The elements of an array, of type T, by row and column (a one-dimensional array's by row);
// copied out, since numpy may place an element at any byte.
template <typename T>
class ArrayElements {
 public:
  explicit ArrayElements(const ArrayView& view)
      : data(static_cast<const char*>(view.data())),
        rowStride(view.stride(0)),
        columnStride(view.ndim() > 1 ? view.stride(1) : 0) {}

  template <typename Entry>
  bool read(std::size_t row, std::size_t column, Entry& entry) const {
    const std::int64_t position = static_cast<std::int64_t>(row) * rowStride +
                                  static_cast<std::int64_t>(column) * columnStride;
    T element;
    std::memcpy(&element, data + position * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
    return fromElement(element, entry);
  }

 private:
  const char* data;
  std::int64_t rowStride;
  std::int64_t columnStride;
};

// The array form of each value: a point is one row of three numbers, a face one row of
// indices, a list one row per point or face.
template <typename Value>
struct ArrayForm;

template <>
struct ArrayForm<Point> {
  static constexpr std::size_t kDimensions = 1;
  static bool fits(const ArrayView& view) { return view.shape(0) == 3; }
  template <typename T>
  static bool read(const ArrayElements<T>& elements, const ArrayView&, Point& point) {
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (!elements.read(i, 0, point[i])) {
        return false;
      }
    }
    return true;
  }
};

template <>
struct ArrayForm<Face> {
  static constexpr std::size_t kDimensions = 1;
  static bool fits(const ArrayView&) { return true; }
  template <typename T>
  static bool read(const ArrayElements<T>& elements, const ArrayView& view, Face& face) {
    face.resize(view.shape(0));
    for (std::size_t i = 0; i < face.size(); ++i) {
      if (!elements.read(i, 0, face[i])) {
        return false;
      }
    }
    return true;
  }
};

template <>
struct ArrayForm<std::vector<Point>> {
  static constexpr std::size_t kDimensions = 2;
  static bool fits(const ArrayView& view) { return view.shape(1) == 3; }
  template <typename T>
  static bool read(const ArrayElements<T>& elements, const ArrayView& view,
                   std::vector<Point>& points) {
    points.resize(view.shape(0));
    for (std::size_t row = 0; row < points.size(); ++row) {
      for (std::size_t i = 0; i < points[row].size(); ++i) {
        if (!elements.read(row, i, points[row][i])) {
          return false;
        }
      }
    }
    return true;
  }
};

template <>
struct ArrayForm<std::vector<Face>> {
  static constexpr std::size_t kDimensions = 2;
  static bool fits(const ArrayView&) { return true; }
  template <typename T>
  static bool read(const ArrayElements<T>& elements, const ArrayView& view,
                   std::vector<Face>& faces) {
    faces.assign(view.shape(0), Face(view.shape(1)));
    for (std::size_t row = 0; row < faces.size(); ++row) {
      for (std::size_t i = 0; i < faces[row].size(); ++i) {
        if (!elements.read(row, i, faces[row][i])) {
          return false;
        }
      }
    }
    return true;
  }
};

template <typename Value, typename = void>
struct HasArrayForm : std::false_type {};
template <typename Value>
struct HasArrayForm<Value, std::void_t<decltype(ArrayForm<Value>::kDimensions)>> : std::true_type {
};

// `value` from `src` when it is a numpy array of the value's form; kNotAnArray leaves `src` to
// the sequence way. Throws std::bad_alloc where memory ran out.
template <typename Value>
ArrayRead readArray(PyObject* src, std::uint8_t flags, Value& value) {
  using Form = ArrayForm<Value>;
  ArrayView view;
  if (!viewNumpyArray(src, view) || view.ndim() != Form::kDimensions || !Form::fits(view)) {
    return ArrayRead::kNotAnArray;
  }
  const bool convert =
      (flags & static_cast<std::uint8_t>(nanobind::detail::cast_flags::convert)) != 0;
  ArrayRead result = ArrayRead::kNotAnArray;
  visitElementType(view.dtype(), [&](auto element) {
    if (view.size() > 0 && !convert) {
      result = ArrayRead::kNoMatch;
    } else {
      const ArrayElements<decltype(element)> elements(view);
      result = Form::read(elements, view, value) ? ArrayRead::kRead : ArrayRead::kNoMatch;
    }
    return true;
  });
  return result;
}

// nanobind's side of a caster over a Converter that provides Value, value and
// convert(src, flags, cleanup), which returns false for no match and throws std::bad_alloc
// where memory ran out.
template <typename Converter>
struct MemorySafeCaster : Converter {
  using Value = typename Converter::Value;

  bool from_python(nanobind::handle src, std::uint8_t flags,
                   nanobind::detail::cleanup_list* cleanup) noexcept {
    try {
      return this->convert(src, flags, cleanup);
    } catch (const std::bad_alloc&) {
      // What was converted so far is given back at once; the call never sees it.
      this->value = Value();
      outOfMemory = true;
      return true;
    }
  }

  explicit operator Value*() { return &takeValue(); }
  explicit operator Value&() { return takeValue(); }
  explicit operator Value&&() { return std::move(takeValue()); }

 private:
  Value& takeValue() {
    if (outOfMemory) {
      throw std::bad_alloc();
    }
    return this->value;
  }

  bool outOfMemory = false;
};

template <typename Caster, typename = void>
struct ConvertsItself : std::false_type {};
template <typename Caster>
struct ConvertsItself<Caster, std::void_t<decltype(&Caster::convert)>> : std::true_type {};

// One item through `caster`, which the items of a sequence share: a point or a face by its own
// converter (which throws where memory ran out), a number by nanobind's caster.
template <typename Entry, typename Caster>
bool convertItem(Caster& caster, PyObject* item, std::uint8_t flags,
                 nanobind::detail::cleanup_list* cleanup) {
  if constexpr (ConvertsItself<Caster>::value) {
    return caster.convert(item, flags, cleanup);
  } else {
    return caster.from_python(item, flags, cleanup) && caster.template can_cast<Entry>();
  }
}

// The converted item, to be moved from.
template <typename Entry, typename Caster>
decltype(auto) takeItem(Caster& caster) {
  if constexpr (ConvertsItself<Caster>::value) {
    return static_cast<Entry&&>(caster.value);
  } else {
    return caster.operator nanobind::detail::cast_t<Entry>();
  }
}

// A std::array or std::vector from a sequence, item by item; `Base` is nanobind's caster for
// the same type, which gives the signature text and the conversion back to Python.
template <typename Base, std::size_t Length>
struct SequenceConverter : Base {
  using Entry = typename Base::Value::value_type;

  // Out of line: inlined into nanobind's call wrapper, which is compiled for size, the walk
  // keeps its state in memory and runs slower.
  NB_NOINLINE bool convert(nanobind::handle src, std::uint8_t flags,
                           nanobind::detail::cleanup_list* cleanup) {
    if constexpr (HasArrayForm<typename Base::Value>::value) {
      const ArrayRead read = readArray(src.ptr(), flags, this->value);
      if (read != ArrayRead::kNotAnArray) {
        return read == ArrayRead::kRead;
      }
    }
    SequenceItems items;
    if (!items.take(src.ptr(), Length)) {
      return false;
    }
    if constexpr (Length == kAnyLength) {
      this->value.clear();
      this->value.reserve(items.size());
    }
    nanobind::detail::make_caster<Entry> caster;
    flags = nanobind::detail::flags_for_local_caster<Entry>(flags);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!convertItem<Entry>(caster, items[i], flags, cleanup)) {
        return false;
      }
      if constexpr (Length == kAnyLength) {
        this->value.push_back(takeItem<Entry>(caster));
      } else {
        this->value[i] = takeItem<Entry>(caster);
      }
    }
    return true;
  }
};

// A str as its UTF-8 encoding, like nanobind's std::string caster.
struct PathConverter {
  using Value = PathArgument;
  static constexpr auto Name = nanobind::detail::const_name("str");
  template <typename T>
  using Cast = nanobind::detail::movable_cast_t<T>;
  template <typename T>
  static constexpr bool can_cast() {
    return true;
  }

  bool convert(nanobind::handle src, std::uint8_t, nanobind::detail::cleanup_list*) {
    if (!PyUnicode_Check(src.ptr())) {
      return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(src.ptr(), &size);
    if (text == nullptr) {
      return noMatchUnlessOutOfMemory();
    }
    value.text.assign(text, static_cast<std::size_t>(size));
    return true;
  }

  Value value;
};

}  // namespace kdtree

// Every binding source sees these before it converts any of these types, so that the one
// caster of each type is this one.
namespace nanobind::detail {

template <>
struct type_caster<kdtree::Point>
    : kdtree::MemorySafeCaster<
          kdtree::SequenceConverter<array_caster<kdtree::Point, double, 3>, 3>> {};

template <>
struct type_caster<std::vector<kdtree::Point>>
    : kdtree::MemorySafeCaster<kdtree::SequenceConverter<
          list_caster<std::vector<kdtree::Point>, kdtree::Point>, kdtree::kAnyLength>> {};

template <>
struct type_caster<kdtree::Face>
    : kdtree::MemorySafeCaster<
          kdtree::SequenceConverter<list_caster<kdtree::Face, std::size_t>, kdtree::kAnyLength>> {};

template <>
struct type_caster<std::vector<kdtree::Face>>
    : kdtree::MemorySafeCaster<kdtree::SequenceConverter<
          list_caster<std::vector<kdtree::Face>, kdtree::Face>, kdtree::kAnyLength>> {};

template <>
struct type_caster<kdtree::PathArgument> : kdtree::MemorySafeCaster<kdtree::PathConverter> {};

}  // namespace nanobind::detail
