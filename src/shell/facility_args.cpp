/*
 * Finds arguments by key and falls into two manners: the required text reports what is wrong with
 * it, while the optional readers take a value of the wrong type as not given.
 */
#include "shell/facility_args.hpp"

#include "commands/dispatcher.hpp"

namespace shell {

std::expected<std::string, std::string> text_arg(const Json& args, std::string_view cmd, const char* key,
                                                 TextReader read) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::unexpected(commands::missing_arg_error(cmd, key));
  // The reader runs just on a value that is present and not null, so its error speaks of a wrong
  // value, not a missing one.
  auto s = read(*it);
  if (!s) return std::unexpected(commands::arg_error(cmd, key, s.error()));
  return *s;
}

std::optional<std::string> optional_text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool flag_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::vector<core::FileFilter> filters_arg(const Json& options) {
  std::vector<core::FileFilter> out;
  if (auto f = options.find("filters"); f != options.end() && f->is_array()) {
    for (const auto& e : *f) {
      if (!e.is_object()) continue;
      core::FileFilter ff;
      ff.name = e.value("name", std::string());
      if (auto x = e.find("extensions"); x != e.end() && x->is_array())
        for (const auto& ext : *x)
          if (ext.is_string()) ff.extensions.push_back(ext.get<std::string>());
      // A filter without an extensions array is still added, with an empty list; extensions
      // ["png", 3] give just png.
      out.push_back(std::move(ff));
    }
  }
  return out;
}

}  // namespace shell
