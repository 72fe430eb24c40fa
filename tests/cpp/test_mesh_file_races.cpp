// Mesh file loads racing other threads and other processes: a thread printing through C stdio
// while TetGen's output is silenced, loads on several threads at once, loads killed half way,
// and files replaced on disk while they are being loaded.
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
#include <fstream>
#include <functional>
#include <iterator>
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

// Loads on several threads at once, node and face files beside OFF files (whose conversion
// prints page after page): every load puts back the `stdout` it found, so afterwards `stdout` is
// the stream it was, a printf reaches it, and none of TetGen's words ever did.
TEST(MeshFileRaces, LoadsOnManyThreadsLeaveStdoutAsItWas) {
  constexpr int kThreads = 4;
  constexpr int kLoadsPerThread = 100;
  const TempDirectory directory;
  const std::vector<std::vector<std::string>> meshes{
      {directory.write("m.node", tetrahedronNodeFile(0)),
       directory.write("m.face", tetrahedronFaceFile(0))},
      {directory.write("e.face", test::kEmptyFaceFile), directory.write("c.off", test::kCubeOff)}};
  const std::string expected[] = {"4 vertices, 4 faces", "8 vertices, 12 faces"};
  const std::string captured = directory.path("stdout.txt");
  const std::string outcome = runInChild([&] {
    ::alarm(kChildTimeoutSeconds);
    // Descriptor 1 into a file, to read afterwards what reached it.
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
    std::FILE* const original = stdout;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int load = 0; load < kLoadsPerThread; ++load) {
          const std::size_t mesh = static_cast<std::size_t>(t + load) % meshes.size();
          if (outcomeOf(meshes[mesh]) != expected[mesh]) {
            ++wrong;
          }
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    if (stdout != original) {
      return std::string("stdout is another stream after the loads");
    }
    std::printf("printed after the loads\n");
    std::fflush(stdout);
    std::ifstream reached(captured);
    const std::string text((std::istreambuf_iterator<char>(reached)),
                           std::istreambuf_iterator<char>());
    return std::to_string(wrong.load()) + " loads went wrong; on stdout: " + text;
  });
  EXPECT_EQ(outcome, "0 loads went wrong; on stdout: printed after the loads\n");
}

// ---- Loads killed half way ----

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

// What a process left in the directories for private files: the entries it named after itself,
// and how many of them hold a byte of a file (a regular file anywhere inside).
struct Leftovers {
  int entries = 0;
  int holdingBytes = 0;
};

Leftovers leftoversOf(pid_t process) {
  const std::string prefix = "quorvex-mesh-" + std::to_string(process) + "-";
  Leftovers leftovers;
  for (const char* parent : {"/dev/shm", P_tmpdir}) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
      if (entry.path().filename().string().rfind(prefix, 0) != 0) {
        continue;
      }
      ++leftovers.entries;
      bool bytes = entry.is_regular_file(error);
      for (const auto& inside : std::filesystem::recursive_directory_iterator(entry, error)) {
        bytes = bytes || inside.is_regular_file(error);
      }
      leftovers.holdingBytes += bytes ? 1 : 0;
      std::filesystem::remove_all(entry, error);
    }
  }
  return leftovers;
}

// Loads of one OFF file killed by SIGKILL at random moments spread over every part of a load
// (the copy, the checks, TetGen's reader, the conversion). The copy is an anonymous in-memory
// file, so no kill leaves a byte of the mesh behind. The one name a load makes is a reader's
// link to that copy, removed as soon as the reader has opened it: a kill leaves that link (and
// its directory) only when it falls in the few microseconds between, about one kill in ten
// thousand here, so at most one of these kills may.
TEST(MeshFileRaces, LoadsKilledHalfWayLeaveNoCopyBehind) {
  constexpr int kKills = 20;
  const TempDirectory directory;
  const std::vector<std::string> paths{directory.write("e.face", test::kEmptyFaceFile),
                                       directory.write("cloud.off", cloud(20000, true))};
  const auto started = std::chrono::steady_clock::now();
  const std::string whole = outcomeOf(paths);
  const auto loadTime = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(whole.rfind("20000 vertices, ", 0), 0u) << whole;
  std::mt19937 random(7);
  std::uniform_int_distribution<long long> moment(
      0, 2 * std::chrono::duration_cast<std::chrono::microseconds>(loadTime).count());
  Leftovers total;
  for (int kill = 0; kill < kKills; ++kill) {
    std::fflush(nullptr);
    const pid_t loader = ::fork();
    if (loader == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      discardStandardOutput();
      for (;;) {
        (void)outcomeOf(paths);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    ::kill(loader, SIGKILL);
    ::waitpid(loader, nullptr, 0);
    const Leftovers left = leftoversOf(loader);
    total.entries += left.entries;
    total.holdingBytes += left.holdingBytes;
  }
  EXPECT_EQ(total.holdingBytes, 0);
  EXPECT_LE(total.entries, 1);
}

// ---- Files replaced while they are loaded ----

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
