// A growable array that keeps its first N elements in place and spills to the heap only beyond
// them: the query's working lists (nodes to visit, hits found) live on the caller's stack, so a
// query allocates nothing in the common case and two queries never share a list, whichever
// threads run them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace kdtree {

template <typename T, std::size_t N>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T>, "elements are copied by value when spilling");

 public:
  // Room for `capacity` elements: a list known to outgrow the place spills once, up front.
  void reserve(std::size_t capacity) {
    if (capacity > N) {
      spill();
      onHeap.reserve(capacity);
    }
  }

  void push_back(const T& value) {
    if (!spilled && count < N) {
      inPlace[count] = value;
    } else {
      spill();
      onHeap.push_back(value);
    }
    ++count;
  }

  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }

  T* data() { return spilled ? onHeap.data() : inPlace.data(); }
  const T* data() const { return spilled ? onHeap.data() : inPlace.data(); }
  T* begin() { return data(); }
  T* end() { return data() + count; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + count; }
  T& back() { return data()[count - 1]; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }

 private:
  void spill() {
    if (!spilled) {
      onHeap.assign(inPlace.begin(), inPlace.begin() + count);
      spilled = true;
    }
  }

  std::array<T, N> inPlace;
  std::vector<T> onHeap;
  std::size_t count = 0;
  bool spilled = false;
};

}  // namespace kdtree
