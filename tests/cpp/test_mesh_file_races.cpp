// Mesh file loads racing other threads and other processes: a thread printing through C stdio
// while TetGen's output is silenced, and files replaced on disk while they are being loaded.
// Every case runs in a child process, so that a crash or a hang fails the case alone.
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

// ---- Files replaced while they are loaded ----

// A random point cloud in the unit cube as a node file (numbered from 0) or as OFF.
std::string cloud(int count, bool asOff) {
  std::mt19937 generator(3);
  std::uniform_real_distribution<double> coordinate(0.0, 1.0);
  std::string text =
      asOff ? "OFF\n" + std::to_string(count) + " 0 0\n" : std::to_string(count) + " 3 0 0\n";
  char line[128];
  for (int i = 0; i < count; ++i) {
    const int start = asOff ? 0 : std::snprintf(line, sizeof line, "%d ", i);
    std::snprintf(line + start, sizeof line - start, "%.17g %.17g %.17g\n", coordinate(generator),
                  coordinate(generator), coordinate(generator));
    text += line;
  }
  return text;
}

// `count` faces with random corners among `points` points numbered from 0.
std::string randomFaces(int count, int points) {
  std::mt19937 generator(5);
  std::uniform_int_distribution<int> corner(0, points - 1);
  std::string text = std::to_string(count) + " 0\n";
  for (int i = 0; i < count; ++i) {
    text += std::to_string(i);
    for (int c = 0; c < 3; ++c) {
      text += " " + std::to_string(corner(generator));
    }
    text += "\n";
  }
  return text;
}

// The lines of `text` up to its middle, cut at a line's end.
std::string firstHalfOfLines(const std::string& text) {
  return text.substr(0, text.find('\n', text.size() / 2) + 1);
}

struct SwapCase {
  std::string label;
  // The file that is swapped, and the file of `count` items that each version is made from.
  std::string swapped;
  std::function<std::string(int count)> file;
  int count;
  // Other files read beside it, and the paths read, in order.
  std::vector<std::pair<std::string, std::string>> others;
  std::vector<std::string> paths;
};

void PrintTo(const SwapCase& c, std::ostream* out) {
  *out << c.label;
}

std::vector<SwapCase> swapCases() {
  constexpr int kPoints = 2000;
  const auto nodeFile = [](int count) { return cloud(count, false); };
  return {
      {"node", "m.node", nodeFile, kPoints, {{"m.face", "0 0\n"}}, {"m.node", "m.face"}},
      {"face",
       "m.face",
       [](int count) { return randomFaces(count, kPoints); },
       2 * kPoints,
       {{"m.node", nodeFile(kPoints)}},
       {"m.node", "m.face"}},
      {"off", "m.off", [](int count) { return cloud(count, true); }, 500, {}, {"m.off"}},
  };
}

class FileSwapTest : public ::testing::TestWithParam<SwapCase> {};

// Another process keeps renaming one of two versions over the file read: the whole file, and
// the first half of a file twice as long, whose header declares items it does not hold (a list
// it leaves partly filled, which an unchecked reader crashes on or fills from whatever memory
// it is given). Every load gives what one of the two versions gives alone, never a signal.
TEST_P(FileSwapTest, EveryLoadReadsOneVersionWhole) {
  constexpr int kLoads = 200;
  const SwapCase& c = GetParam();
  const TempDirectory directory;
  for (const auto& [name, contents] : c.others) {
    directory.write(name, contents);
  }
  std::vector<std::string> paths;
  for (const std::string& path : c.paths) {
    paths.push_back(directory.path(path));
  }
  const std::string versions[] = {
      directory.write("whole.version", c.file(c.count)),
      directory.write("cut.version", firstHalfOfLines(c.file(2 * c.count)))};
  // What each version gives when nothing changes it.
  std::vector<std::string> expected;
  for (const std::string& version : versions) {
    std::filesystem::copy_file(version, directory.path(c.swapped),
                               std::filesystem::copy_options::overwrite_existing);
    expected.push_back(outcomeOf(paths));
  }
  ASSERT_NE(expected[0], expected[1]);

  std::fflush(nullptr);
  const pid_t swapper = ::fork();
  if (swapper == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test run that died
    const std::string target = directory.path(c.swapped);
    const std::string link = directory.path("swap.link");
    for (unsigned round = 0;; ++round) {
      ::unlink(link.c_str());
      if (::link(versions[round % 2].c_str(), link.c_str()) == 0) {
        ::rename(link.c_str(), target.c_str());
      }
    }
  }
  const std::string outcome = runInChild([&] {
    ::alarm(kChildTimeoutSeconds);
    for (int load = 0; load < kLoads; ++load) {
      const std::string read = outcomeOf(paths);
      if (read != expected[0] && read != expected[1]) {
        return "load " + std::to_string(load) + " gave: " + read;
      }
    }
    return std::string("every load read one version");
  });
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  EXPECT_EQ(outcome, "every load read one version");
}

INSTANTIATE_TEST_SUITE_P(Files, FileSwapTest, ::testing::ValuesIn(swapCases()),
                         [](const ::testing::TestParamInfo<SwapCase>& info) {
                           return info.param.label;
                         });

}  // namespace
}  // namespace kdtree
