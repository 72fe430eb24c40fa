/*
 * Tests the logging helpers as seen from standard output. capturedStdout runs each body in a newly
 * started copy of the test binary, sends its stdout to a temporary file and returns the text, so
 * every test meets a logger that has not been created yet. isLogLine accepts any timestamp of the
 * right shape and then demands an exact logger name, level and message. The tests cover the
 * default level and argument formatting, the absence of colour codes, concurrent first use, and
 * reuse of a logger that is already registered.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <spdlog/sinks/stdout_color_sinks.h>

#include "core/log.h"

namespace kdtree {
namespace {

// Runs `body` in a freshly started copy of this test binary (so the logger does not exist
// yet) with its standard output sent to a file, and returns what it wrote there.
template <typename Body>
std::string capturedStdout(const char* fileName, Body body) {
  const std::string path = ::testing::TempDir() + fileName;
  // Removing any earlier file means a stale capture can never be read back if the child fails
  // before writing.
  std::remove(path.c_str());
  // The "threadsafe" death-test style re-executes the binary rather than only forking, which is
  // what gives the body a process where no logger exists yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // stdout is flushed before being redirected, so earlier buffered output stays out of the file.
  // It is flushed again before _Exit, which skips normal exit cleanup. The child must exit with
  // code 0; stderr is not checked.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        body();
        std::fflush(stdout);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Whether `line` is spdlog's default layout: "[YYYY-MM-DD HH:MM:SS.mmm] [KDTREE_LOGGER] [level] "
// followed by `message`. A '#' in the stamp shape stands for one digit.
bool isLogLine(const std::string& line, const std::string& level, const std::string& message) {
  // A '#' marks a position that must hold a digit; every other character must match exactly.
  const std::string stamp = "[####-##-## ##:##:##.###] ";
  if (line.size() < stamp.size()) {
    return false;
  }
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (stamp[i] == '#' ? !digit : line[i] != stamp[i]) {
      return false;
    }
  }
  // Everything after the stamp must be exactly the logger name, the bracketed level and the
  // message.
  return line.substr(stamp.size()) == "[KDTREE_LOGGER] [" + level + "] " + message;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST(LogTest, DefaultLayoutLevelInfoAndNoColourOffTerminal) {
  const std::string out = capturedStdout("log_layout.txt", [] {
    // This is below the default level, so it must not appear: only three lines are expected.
    logDebug("not ", "written");
    logInfo("KDTree: Constructing from vertices and faces");
    logWarning(std::string("nodeId"), std::size_t{42});
    // Arguments are joined with no separator. Infinity prints as "inf", 2.5 as "2.500000", and
    // booleans as true and false.
    logError("cost: ", std::numeric_limits<double>::infinity(), ", ", 2.5, " ", true, "/", false);
  });
  const std::vector<std::string> lines = linesOf(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_TRUE(isLogLine(lines[0], "info", "KDTree: Constructing from vertices and faces"))
      << lines[0];
  EXPECT_TRUE(isLogLine(lines[1], "warning", "nodeId42")) << lines[1];
  EXPECT_TRUE(isLogLine(lines[2], "error", "cost: inf, 2.500000 true/false")) << lines[2];
  EXPECT_EQ(out.back(), '\n');
  // No ESC byte appears, meaning no ANSI colour codes are written when stdout is a file.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

// Both threads may make the first call at once. The test expects one logger and 400 lines, none of
// them interleaved.
TEST(LogTest, ConcurrentFirstMessagesMakeOneLoggerAndWholeLines) {
  const std::string out = capturedStdout("log_threads.txt", [] {
    std::thread a([] {
      for (int i = 0; i < 200; ++i)
        logInfo("thread a line ", i);
    });
    std::thread b([] {
      for (int i = 0; i < 200; ++i)
        logInfo("thread b line ", i);
    });
    a.join();
    b.join();
  });
  std::set<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    expected.insert("thread a line " + std::to_string(i));
    expected.insert("thread b line " + std::to_string(i));
  }
  const std::vector<std::string> lines = linesOf(out);
  EXPECT_EQ(lines.size(), 400u);
  for (const std::string& line : lines) {
    const std::size_t start = line.find("thread ");
    ASSERT_NE(start, std::string::npos) << line;
    // Each line must have a whole prefix and a whole message.
    EXPECT_TRUE(isLogLine(line, "info", line.substr(start))) << line;
    // Erasing each message shows it was seen exactly once.
    EXPECT_EQ(expected.erase(line.substr(start)), 1u) << line;
  }
}

TEST(LogTest, ReusesALoggerRegisteredUnderTheSameName) {
  const std::string out = capturedStdout("log_reuse.txt", [] {
    // The logger is registered under the same name with its own pattern before any log call. The
    // output shows that logInfo writes through this logger instead of making a new one.
    auto preexisting = spdlog::stdout_color_mt(kLoggerName);
    preexisting->set_pattern("pre %v");
    logInfo("reused");
  });
  EXPECT_EQ(out, "pre reused\n");
}

}  // namespace
}  // namespace kdtree
