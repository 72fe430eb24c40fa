// Mesh file loads racing other threads: a thread printing through C stdio while TetGen's output
// is silenced. Every case runs in a child process, so that a crash or a hang fails the case alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mesh_file_fixtures.h"

namespace kdtree {
namespace {

using test::kChildTimeoutSeconds;
using test::outcomeOf;
using test::runInChild;
using test::TempDirectory;
using test::tetrahedronFaceFile;
using test::tetrahedronNodeFile;

// Sends the process's descriptor 1 to /dev/null, so that a case's printing stays off the log.
void discardStandardOutput() {
  const int sink = ::open("/dev/null", O_WRONLY);
  if (sink >= 0) {
    ::dup2(sink, STDOUT_FILENO);
    ::close(sink);
  }
}

// ---- TetGen's output sink ----

TEST(MeshFileRaces, AThreadPrintingThroughStdoutDuringLoadsEndsWithoutAHang) {
  constexpr int kLoads = 1000;
  const std::string outcome = runInChild([] {
    ::alarm(kChildTimeoutSeconds);
    discardStandardOutput();
    const TempDirectory directory;
    const std::vector<std::string> paths{directory.write("m.node", tetrahedronNodeFile(0)),
                                         directory.write("m.face", tetrahedronFaceFile(0))};
    std::atomic<bool> loading{true};
    // The printer holds on to the stream it read from `stdout` for up to a tenth of a
    // millisecond before it writes, as any thread may when it is preempted inside a call: a
    // load ends within that time now and then, and the stream must stay usable.
    constexpr unsigned kLongestHoldMicroseconds = 100;
    std::thread printer([&loading] {
      for (unsigned round = 0; loading.load(); ++round) {
        std::FILE* const out = stdout;
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::microseconds(round % kLongestHoldMicroseconds);
        while (std::chrono::steady_clock::now() < until) {
        }
        std::fputs("printed beside a load\n", out);
      }
    });
    std::string result = "every load read the mesh";
    for (int load = 0; load < kLoads; ++load) {
      const std::string read = outcomeOf(paths);
      if (read != "4 vertices, 4 faces") {
        result = read;
        break;
      }
    }
    loading = false;
    printer.join();
    return result;
  });
  EXPECT_EQ(outcome, "every load read the mesh");
}

}  // namespace
}  // namespace kdtree
