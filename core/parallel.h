// The one place the core's parallel constructs are written: the loops, thrust's for_each on its
// TBB back end, and the one parallel sort.
// TBB splits the range into tasks of one element with its automatic partitioner; the calling
// thread takes part and returns when every element is done. An exception thrown by a body
// cancels the pieces not yet started and is rethrown here, in the calling thread.
//
// Every loop and sort runs isolated (tbb::this_task_arena::isolate): while the calling thread
// waits for the pieces of its own loop, it runs only those, never a task of a loop further out.
// Nodes are built inside their once-flags and the root under the tree's root mutex, and those
// builds run loops; a native caller may query the tree from the bodies of its own parallel
// loop. Without isolation a thread waiting in a build's loop could pick up one of the caller's
// queries, which would then wait on the very once-flag or mutex that thread holds: a deadlock.
//
// Every loop and sort also runs in a cancellation context of its own. A caller's parallel loop
// whose body throws cancels every loop run in its context, and a node build's loop cut short
// would return as if done, leaving the node made from part of its objects (or from slots
// never filled), for good. Only an exception of the loop's own bodies ends it early.
#pragma once

#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <thrust/execution_policy.h>
#include <thrust/for_each.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/system/tbb/execution_policy.h>

namespace kdtree {

// Runs `work`, which runs parallel loops, isolated and in a cancellation context of its own
// (see above); an exception of `work` is rethrown here.
template <typename Work>
void runOnItsOwn(const Work& work) {
  tbb::this_task_arena::isolate([&] {
    tbb::task_group_context context(tbb::task_group_context::isolated);
    tbb::task_group group(context);
    group.run_and_wait(work);
  });
}

// `body` is copied into the tasks: capture shared state by reference.
template <typename RandomAccessIterator, typename Body>
void parallelForEach(RandomAccessIterator first, RandomAccessIterator last, const Body& body) {
  if (first == last) {
    return;
  }
  runOnItsOwn([&] { thrust::for_each(thrust::tbb::par, first, last, body); });
}

// Sorts by `before` with TBB's parallel sort. The order must be total: equal elements are then
// indistinguishable, so the result never depends on thread timing.
template <typename RandomAccessIterator, typename Compare>
void parallelSort(RandomAccessIterator first, RandomAccessIterator last, const Compare& before) {
  runOnItsOwn([&] { tbb::parallel_sort(first, last, before); });
}

}  // namespace kdtree
