/*
 * Hooks the process into Exiv2 once, whichever thread calls first: messages go to the debug log,
 * and the XMP parser locks through one shared mutex.
 */
#include "services/exif/exiv2.hpp"

#include <mutex>
#include <string_view>

#include "core/log.hpp"

namespace services::exif {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::services::exif";

void exiv2_log(int level, const char* message) {
  // A null message becomes empty text, since a string_view cannot be built from null.
  std::string_view text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const char* name = level == Exiv2::LogMsg::error  ? "error"
                     : level == Exiv2::LogMsg::warn ? "warning"
                                                    : "info";
  core::log::debug(kLog, "Exiv2 {}: {}", name, text);
}

std::mutex xmp_mutex;

void xmp_lock(void* data, bool lock) {
  auto* m = static_cast<std::mutex*>(data);
  if (lock)
    m->lock();
  else
    m->unlock();
}

}  // namespace

void init_exiv2() {
  static std::once_flag once;
  // Threads arriving during the first run wait until it has finished.
  std::call_once(once, [] {
    Exiv2::LogMsg::setHandler(exiv2_log);
    Exiv2::XmpParser::initialize(xmp_lock, &xmp_mutex);
  });
}

}  // namespace services::exif
