// The one console logger, "KDTREE_LOGGER", and the four functions every source file logs
// through. A message is a list of pieces joined with nothing between them. Pieces are texts,
// or numbers and truth values that the functions turn into text themselves: unsigned integers
// as plain decimal digits, doubles as "%f" writes them, bools as "true" or "false". The level
// is tested first, so a disabled debug line costs no conversion and no allocation.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include <spdlog/logger.h>

namespace kdtree {

inline constexpr const char* kLoggerName = "KDTREE_LOGGER";

namespace log_detail {

// The logger as first use makes it: an already registered logger of that name is reused.
std::shared_ptr<spdlog::logger> makeLogger();

}  // namespace log_detail

// Made on first use (thread-safe: a function-local static is initialised once even under
// concurrent first calls, and if the initialiser throws, the next call tries again). Inline,
// so that the level test of a disabled debug line, which a query makes at every node, stays a
// few instructions.
inline const std::shared_ptr<spdlog::logger>& getLogger() {
  static const std::shared_ptr<spdlog::logger> logger = log_detail::makeLogger();
  return logger;
}

namespace log_detail {

inline void appendPiece(std::ostringstream& stream, const char* text) {
  stream << text;
}
inline void appendPiece(std::ostringstream& stream, const std::string& text) {
  stream << text;
}
inline void appendPiece(std::ostringstream& stream, bool value) {
  stream << (value ? "true" : "false");
}
inline void appendPiece(std::ostringstream& stream, double value) {
  stream << std::to_string(value);
}
template <typename Integer, typename = std::enable_if_t<std::is_integral_v<Integer>>>
void appendPiece(std::ostringstream& stream, Integer value) {
  stream << std::to_string(value);
}

template <typename... Pieces>
void write(spdlog::logger& logger, spdlog::level::level_enum level, const Pieces&... pieces) {
  std::ostringstream stream;
  (appendPiece(stream, pieces), ...);
  logger.log(level, stream.str());
}

template <typename... Pieces>
void log(spdlog::level::level_enum level, const Pieces&... pieces) {
  spdlog::logger& logger = *getLogger();
  if (logger.should_log(level)) {
    write(logger, level, pieces...);
  }
}

}  // namespace log_detail

template <typename... Pieces>
void logDebug(const Pieces&... pieces) {
  log_detail::log(spdlog::level::debug, pieces...);
}
template <typename... Pieces>
void logInfo(const Pieces&... pieces) {
  log_detail::log(spdlog::level::info, pieces...);
}
template <typename... Pieces>
void logWarning(const Pieces&... pieces) {
  log_detail::log(spdlog::level::warn, pieces...);
}
template <typename... Pieces>
void logError(const Pieces&... pieces) {
  log_detail::log(spdlog::level::err, pieces...);
}

}  // namespace kdtree
