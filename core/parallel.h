// The one place the core's parallel loops are written: thrust's for_each on its TBB back end.
// TBB splits the range into tasks of one element with its automatic partitioner; the calling
// thread takes part and returns when every element is done. An exception thrown by a body
// cancels the pieces not yet started and is rethrown here, in the calling thread.
#pragma once

#include <thrust/execution_policy.h>
#include <thrust/for_each.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/system/tbb/execution_policy.h>

namespace kdtree {

// `body` is copied into the tasks: capture shared state by reference.
template <typename RandomAccessIterator, typename Body>
void parallelForEach(RandomAccessIterator first, RandomAccessIterator last, const Body& body) {
  if (first == last) {
    return;
  }
  thrust::for_each(thrust::tbb::par, first, last, body);
}

}  // namespace kdtree
