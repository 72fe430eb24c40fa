// A window of values for consecutive indices first, first + 1, ..., held in one vector and
// widened toward an index outside it to take that index in. The bitmap that counts a node's
// object ids (a window of 64-bit words) and the LOG split's side map (a window of object ids)
// hold their values this way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kdtree {

// How long a window of `length` indices from `first` must be to take in `index` as well.
inline std::size_t windowLengthWith(std::size_t first, std::size_t length, std::size_t index) {
  return index < first ? first + length - index : index + 1 - first;
}

// Widens the window of `values` from `first` to take in `index`, which lies outside it: to at
// least twice its length, so that indices arriving one beyond the other cost amortised
// constant time, but to no more than `maxLength` where the index needs less. It grows downward
// (as far as index 0 allows) for an index below it and upward otherwise; held values keep their
// indices, and new ones are `fill`.
template <typename T, typename Index>
void widenWindow(std::vector<T>& values, Index& first, std::size_t index, std::size_t maxLength,
                 const T& fill) {
  const std::size_t needed = windowLengthWith(first, values.size(), index);
  const std::size_t length = std::max(needed, std::min(2 * values.size(), maxLength));
  const std::size_t last = first + values.size();  // one past the window
  std::size_t newFirst = first;
  if (index < first) {
    newFirst = last >= length ? last - length : 0;
  }
  std::vector<T> widened(std::max(length, last - newFirst), fill);
  std::copy(values.begin(), values.end(), widened.begin() + (first - newFirst));
  values.swap(widened);
  first = static_cast<Index>(newFirst);
}

}  // namespace kdtree
