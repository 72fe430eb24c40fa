#include "core/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace kdtree {

const std::shared_ptr<spdlog::logger>& getLogger() {
  // A function-local static is initialised once even under concurrent first calls; if the
  // initialiser throws, the next call tries again.
  static const std::shared_ptr<spdlog::logger> logger = [] {
    if (std::shared_ptr<spdlog::logger> existing = spdlog::get(kLoggerName)) {
      return existing;
    }
    std::shared_ptr<spdlog::logger> created =
        spdlog::stdout_color_mt(kLoggerName, spdlog::color_mode::automatic);
    created->set_level(spdlog::level::info);
    return created;
  }();
  return logger;
}

}  // namespace kdtree
