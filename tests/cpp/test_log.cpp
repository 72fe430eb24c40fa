#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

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
  std::remove(path.c_str());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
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

const std::string kLinePrefix = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[KDTREE_LOGGER\] )";

TEST(LogTest, DefaultLayoutLevelInfoAndNoColourOffTerminal) {
  const std::string out = capturedStdout("log_layout.txt", [] {
    logDebug("not ", "written");
    logInfo("KDTree: Constructing from vertices and faces");
    logWarning(std::string("nodeId"), std::size_t{42});
    logError("cost: ", std::numeric_limits<double>::infinity(), ", ", 2.5, " ", true, "/", false);
  });
  const std::regex expected(
      kLinePrefix + R"(\[info\] KDTree: Constructing from vertices and faces\n)" + kLinePrefix +
      R"(\[warning\] nodeId42\n)" + kLinePrefix + R"(\[error\] cost: inf, 2.500000 true/false\n)");
  EXPECT_TRUE(std::regex_match(out, expected)) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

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
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  const std::regex whole(kLinePrefix + R"(\[info\] thread [ab] line \d+)");
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
    ++count;
  }
  EXPECT_EQ(count, 400);
}

TEST(LogTest, ReusesALoggerRegisteredUnderTheSameName) {
  const std::string out = capturedStdout("log_reuse.txt", [] {
    auto preexisting = spdlog::stdout_color_mt(kLoggerName);
    preexisting->set_pattern("pre %v");
    logInfo("reused");
  });
  EXPECT_EQ(out, "pre reused\n");
}

}  // namespace
}  // namespace kdtree
