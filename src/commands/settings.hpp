#pragma once
// The settings commands' load routines, also awaited directly by the pipelines: each
// answers exactly what the command answers the page, after the same log lines.
#include <expected>
#include <string>

#include "records/settings.hpp"
#include "core/app.hpp"

namespace commands::settings {

inline constexpr const char* kSettingsFile = "settings.json";

std::expected<records::AppSettings, std::string> load_app_settings(const core::App& app);
std::expected<records::UploadConfig, std::string> load_upload_settings(const core::App& app);
std::expected<records::DownloadConfig, std::string> load_download_settings(const core::App& app);
std::expected<records::EnhancedCompressionConfig, std::string> load_compression_settings(
    const core::App& app);

// The threading preset rows of each area for `processors` logical processors.
Json compression_presets(unsigned processors);
Json upload_presets();
Json download_presets();

}  // namespace commands::settings
