#include <fmt/format.h>

#include "commands/invocation.hpp"
#include "commands/settings.hpp"
#include "records/settings.hpp"

namespace commands::heic_converter {
namespace {

constexpr const char* kHeicKey = "heic_conversion_config";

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

}  // namespace

void bind(Binder& b) {
  b.bind("load_heic_conversion_settings", load_heic_conversion_settings);
  b.bind("save_heic_conversion_settings", save_heic_conversion_settings);
}

}  // namespace commands::heic_converter
