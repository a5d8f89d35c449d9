#include <fmt/format.h>

#include "commands/invocation.hpp"
#include "commands/settings.hpp"
#include "records/discovery.hpp"
#include "records/settings.hpp"
#include "services/file/save_converted.hpp"
#include "services/file/scan.hpp"
#include "shell/log.hpp"

namespace commands::heic_converter {
namespace {

constexpr const char* kHeicKey = "heic_conversion_config";
constexpr std::string_view kLog = "lumenpost_lib::commands::heic_converter";

Answer load_heic_conversion_settings(Invocation& c) {
  auto store = c.app.store(settings::kSettingsFile);
  if (!store) return std::unexpected(fmt::format("Failed to access settings store: {}", store.error()));
  auto value = (*store)->get(kHeicKey);
  if (!value) return records::to_json(records::HeicConversionConfig::defaults());
  auto rec = records::read_heic_conversion_config(*value);
  if (!rec) return std::unexpected(fmt::format("Failed to deserialize config: {}", rec.error()));
  return records::to_json(*rec);
}

Answer save_heic_conversion_settings(Invocation& c) {
  auto store = c.app.store(settings::kSettingsFile);
  if (!store) return std::unexpected(fmt::format("Failed to access settings store: {}", store.error()));
  (*store)->set(kHeicKey, records::to_json(c.args.record<records::HeicConversionConfig>("config")));
  if (auto w = (*store)->save(); !w)
    return std::unexpected(fmt::format("Failed to save settings: {}", w.error()));
  return Json(nullptr);
}

// Walks inside the command's own task.
Answer discover_heic_files(Invocation& c) {
  const auto& directory = c.args.text("directory");
  auto result = services::file::scan_heic_files(directory);
  if (!result) return std::unexpected(fmt::format("Directory does not exist: {}", directory));
  return records::to_json(*result);
}

Answer save_heic_converted_file(Invocation& c) {
  auto data = c.args.take<std::vector<std::uint8_t>>("data");
  auto saved = services::file::save_converted_file(c.args.text("outputFolder"), c.args.text("relativePath"),
                                                   c.args.text("fileName"), data);
  if (!saved) {
    const char* prefix = saved.error().step == services::file::SaveError::Step::CreateDir
                             ? "Failed to create output directory: "
                             : "Failed to write file: ";
    return std::unexpected(prefix + saved.error().text);
  }
  shell::log::info(kLog, "Saved converted file: {}", *saved);
  return Json(*saved);
}

}  // namespace

void bind(Binder& b) {
  b.bind("discover_heic_files", discover_heic_files);
  b.bind("save_heic_converted_file", save_heic_converted_file);
  b.bind("load_heic_conversion_settings", load_heic_conversion_settings);
  b.bind("save_heic_conversion_settings", save_heic_conversion_settings);
}

}  // namespace commands::heic_converter
