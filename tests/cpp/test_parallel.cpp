/*
 * Tests parallelForEach over thrust iterators. A transform iterator's values must reach bodies
 * running on more than one thread. An exception thrown by one body must reach the caller with its
 * message intact, and an empty range must call no body.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <thrust/iterator/transform_iterator.h>

#include "core/parallel.h"

namespace kdtree {
namespace {

TEST(ParallelTest, ForEachOverTransformIteratorRunsOnSeveralTbbThreads) {
  if (std::thread::hardware_concurrency() < 2) {
    GTEST_SKIP() << "one hardware thread";
  }
  std::vector<int> values(2000);
  const auto squared = [](int v) { return v * v; };
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<long> sum{0};
  const auto first = thrust::make_transform_iterator(thrust::counting_iterator<int>(0), squared);
  parallelForEach(first, first + static_cast<long>(values.size()), [&](int square) {
    // Slowing each body keeps the range from being finished by one thread before others pick up
    // work.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    // The sum is atomic because bodies run concurrently; the set is not, so it is guarded by the
    // mutex.
    sum += square;
    std::lock_guard<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
  });
  long expected = 0;
  // The reference sum of i*i for i in [0, 2000), matching the squares the transform iterator
  // yields.
  for (long i = 0; i < 2000; ++i)
    expected += i * i;
  EXPECT_EQ(sum.load(), expected);
  EXPECT_GT(threads.size(), 1u);
}

TEST(ParallelTest, ExceptionInABodyReachesTheCaller) {
  std::vector<int> values(1000);
  EXPECT_THROW(
      {
        try {
          parallelForEach(thrust::counting_iterator<int>(0), thrust::counting_iterator<int>(1000),
                          [](int i) {
                            if (i == 500)
                              throw std::invalid_argument("element 500");
                          });
        } catch (const std::invalid_argument& e) {
          // The message is checked inside, then rethrown so that EXPECT_THROW still sees the
          // exception's type.
          EXPECT_STREQ(e.what(), "element 500");
          throw;
        }
      },
      std::invalid_argument);
}

TEST(ParallelTest, EmptyRangeRunsNothing) {
  int calls = 0;
  parallelForEach(thrust::counting_iterator<int>(0), thrust::counting_iterator<int>(0),
                  [&](int) { ++calls; });
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kdtree
