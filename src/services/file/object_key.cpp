/*
 * Builds the key from three trimmed views of the caller's text: "/ev1/", "//" and "a/b.jpg/" give
 * "ev1/a/b.jpg", while an empty event id leaves the key starting with "/".
 */
#include "services/file/object_key.hpp"

#include "util/text.hpp"

namespace services::file {
namespace {

std::string_view trim_slashes(std::string_view s) { return util::trim(s, "/"); }

}  // namespace

std::string build_object_key(std::string_view event_id, std::string_view folder,
                             std::string_view relative_path) {
  auto e = trim_slashes(event_id);
  auto f = trim_slashes(folder);
  auto r = trim_slashes(relative_path);
  std::string key(e);
  key.push_back('/');
  if (!f.empty()) {
    key.append(f);
    key.push_back('/');
  }
  key.append(r);
  return key;
}

}  // namespace services::file
