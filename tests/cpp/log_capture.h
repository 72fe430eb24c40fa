// Collects the logger's lines, at level debug, for the lifetime of one object. The console
// sink is set aside meanwhile, so captured debug traffic does not flood the test output.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "core/log.h"

namespace kdtree {
namespace test {

class LogCapture {
 public:
  LogCapture() : logger(getLogger()), savedSinks(logger->sinks()), savedLevel(logger->level()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream);
    sink->set_pattern("%l %v");
    logger->sinks() = {sink};
    logger->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    logger->sinks() = savedSinks;
    logger->set_level(savedLevel);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far as "<level> <message>", e.g. "info KDTree: prebuildTree called".
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream text(stream.str());
    for (std::string line; std::getline(text, line);) {
      result.push_back(line);
    }
    return result;
  }

  // The lines that start with `prefix` (level included).
  std::vector<std::string> linesStartingWith(const std::string& prefix) const {
    std::vector<std::string> result;
    for (const std::string& line : lines()) {
      if (line.compare(0, prefix.size(), prefix) == 0) {
        result.push_back(line);
      }
    }
    return result;
  }

  void clear() { stream.str(""); }

 private:
  std::ostringstream stream;
  const std::shared_ptr<spdlog::logger>& logger;
  std::vector<spdlog::sink_ptr> savedSinks;
  spdlog::level::level_enum savedLevel;
};

// Raises the logger's level for the lifetime of one object, so that loops of queries do not
// write two info lines each; warnings and errors still show.
class QuietLog {
 public:
  QuietLog() : savedLevel(getLogger()->level()) { getLogger()->set_level(spdlog::level::warn); }
  ~QuietLog() { getLogger()->set_level(savedLevel); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  spdlog::level::level_enum savedLevel;
};

}  // namespace test
}  // namespace kdtree
