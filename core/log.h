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

// Made on first use (thread-safe); an already registered logger of that name is reused.
const std::shared_ptr<spdlog::logger>& getLogger();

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
void log(spdlog::level::level_enum level, const Pieces&... pieces) {
  const std::shared_ptr<spdlog::logger>& logger = getLogger();
  if (!logger->should_log(level)) {
    return;
  }
  std::ostringstream stream;
  (appendPiece(stream, pieces), ...);
  logger->log(level, stream.str());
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
