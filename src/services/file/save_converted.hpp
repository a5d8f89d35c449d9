#pragma once
// Saving one file converted by the page below the chosen output folder, mirroring its
// folder below the input folder. Writes stay inside the output folder: a relative folder
// that is absolute or climbs with "..", and a file name that is empty, ".", "..", or holds
// "/" or NUL, are refused before anything is created. The bytes go to a temporary file in
// the target folder, which is then renamed over the target, so a failed save never leaves
// a half-written file under the target's name.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace services::file {

struct SaveError {
  enum class Step { CreateDir, WriteFile };
  Step step;
  std::string text;  // the system's (or the refusal's) description
};

// Answers the written file's path.
std::expected<std::string, SaveError> save_converted_file(const std::string& output_folder,
                                                          const std::string& relative_path,
                                                          const std::string& file_name,
                                                          std::span<const std::uint8_t> data);

}  // namespace services::file
