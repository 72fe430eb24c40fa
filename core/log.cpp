/*
 * Makes the console logger, reusing one already registered under the name so that creating it
 * again cannot fail; a new one logs from info upward.
 */
#include "core/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace kdtree {

std::shared_ptr<spdlog::logger> log_detail::makeLogger() {
  if (std::shared_ptr<spdlog::logger> existing = spdlog::get(kLoggerName)) {
    return existing;
  }
  std::shared_ptr<spdlog::logger> created =
      spdlog::stdout_color_mt(kLoggerName, spdlog::color_mode::automatic);
  created->set_level(spdlog::level::info);
  return created;
}

}  // namespace kdtree
