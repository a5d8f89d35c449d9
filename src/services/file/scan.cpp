#include "services/file/scan.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>

#include <fmt/format.h>

#include "services/file/walk.hpp"
#include "util/utf8.hpp"

namespace services::file {
namespace {

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> suffixes) {
  for (auto x : suffixes)
    if (s.ends_with(x)) return true;
  return false;
}

// The text after the last ".", unless that dot is the name's first character.
std::optional<std::string_view> extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

enum class Classification { Images, JpegOnly };

bool is_image_name(std::string_view lowered) { return ends_with_any(lowered, {".jpg", ".jpeg", ".png"}); }

bool is_jpeg_extension(std::string_view name) {
  auto ext = extension_of(name);
  if (!ext) return false;
  auto lowered = lower_for_match(*ext);
  return lowered == "jpg" || lowered == "jpeg";
}

// The reason of a skipped entry that the walk could not read; none for one that vanished
// since its folder was listed (there is nothing left to report).
std::optional<std::string> unread_reason(const WalkError& e) {
  if (e.error == ENOENT) return std::nullopt;
  if (e.folder) return fmt::format("{}{}", kUnreadableFolderPrefix, os_error_text(e.error));
  return fmt::format("Could not read file metadata: {}", os_error_text(e.error));
}

std::expected<DirectoryScan, FolderError> scan(const std::string& folder, Classification how) {
  DirectoryScan out;
  const std::string root_name = [&] {
    auto n = final_name(folder);
    return util::is_valid_utf8(n) ? n : std::string();
  }();
  auto below_text = [&](const std::string& below) {
    return root_name.empty() ? util::to_utf8_lossy(below) : root_name + "/" + util::to_utf8_lossy(below);
  };
  auto on_error = [&](const WalkError& e) {
    auto reason = unread_reason(e);
    if (!reason) return;
    out.skipped_files.push_back(
        {util::is_valid_utf8(e.name) ? e.name : std::string(), below_text(e.below), std::move(*reason)});
    ++out.total_files_scanned;
  };
  auto failed = walk_tree(folder, [&](const WalkEntry& e) {
    if (e.kind != EntryKind::File) return;
    const bool valid = util::is_valid_utf8(e.path);
    std::string relative;
    if (e.below.empty())  // the start itself is a file
      relative = util::to_utf8_lossy(e.name);
    else
      relative = below_text(e.below);
    std::string file_name = util::is_valid_utf8(e.name) ? e.name : std::string();
    // Whether the file would be taken is judged on the converted name, so that a photo
    // whose name does not convert is reported as such and not as an unsupported type.
    const std::string shown_name = util::to_utf8_lossy(e.name);

    bool take;
    if (how == Classification::Images)
      take = is_image_name(lower_for_match(shown_name));
    else
      take = is_jpeg_extension(shown_name);

    if (take && !valid) {
      out.skipped_files.push_back({std::move(file_name), std::move(relative), std::string(kNotUtf8Reason)});
    } else if (take && e.size) {
      out.files.push_back({e.path, std::move(relative), std::move(file_name), *e.size});
    } else if (take) {
      // Its metadata could not be read (a folder that may be listed but not entered): the
      // file could not be read either, so it is skipped with the reason. One gone since the
      // listing has nothing left to report.
      if (auto reason = unread_reason({e.path, e.below, e.name, false, e.stat_error}))
        out.skipped_files.push_back({std::move(file_name), std::move(relative), std::move(*reason)});
    } else {
      std::string reason;
      if (how == Classification::JpegOnly && is_image_name(lower_for_match(file_name)))
        reason = "Non-JPEG image format (compression only supports JPEG)";
      else
        reason = get_skip_reason(file_name);
      out.skipped_files.push_back({std::move(file_name), std::move(relative), std::move(reason)});
    }
    ++out.total_files_scanned;
  }, on_error);
  if (failed) return std::unexpected(FolderError{folder, failed->error});
  return out;
}

}  // namespace

std::string folder_error_text(const FolderError& e) {
  if (e.error == ENOENT) return fmt::format("Directory does not exist: {}", e.path);
  return fmt::format("Failed to read directory {}: {}", e.path, os_error_text(e.error));
}

std::string lower_for_match(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out.push_back('k');
      i += 2;
    } else if (s.substr(i, 2) == "\xC4\xB0") {  // U+0130
      out.append("i\xCC\x87");
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string get_skip_reason(std::string_view file_name) {
  const std::string n = lower_for_match(file_name);
  if (n.ends_with(".gif")) return "GIF format not supported";
  if (n.ends_with(".webp")) return "WebP format not supported";
  if (ends_with_any(n, {".heic", ".heif"})) return "HEIC/HEIF format not supported";
  if (n.ends_with(".bmp")) return "BMP format not supported";
  if (ends_with_any(n, {".tiff", ".tif"})) return "TIFF format not supported";
  if (n.ends_with(".svg")) return "SVG format not supported (vector image)";
  if (ends_with_any(n, {".raw", ".cr2", ".nef", ".arw"})) return "RAW camera format not supported";
  // The hidden-file test looks at the name as given, before the metadata-file tests.
  if (!file_name.empty() && file_name.front() == '.') return "Hidden/system file";
  if (n.ends_with(".xmp")) return "XMP metadata file";
  if (n.ends_with(".aae")) return "Apple photo adjustment data";
  if (n.ends_with(".thm")) return "Thumbnail file";
  if (n.find("thumbs.db") != std::string::npos || n.find(".ds_store") != std::string::npos)
    return "System metadata file";
  if (ends_with_any(n, {".mp4", ".mov", ".avi", ".mkv", ".wmv"})) return "Video file (not an image)";
  if (ends_with_any(n, {".pdf", ".doc", ".docx", ".txt"})) return "Document file (not an image)";
  return "Unsupported file type";
}

bool is_supported_image(std::string_view name) {
  return ends_with_any(lower_for_match(name),
                       {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".tiff", ".heic"});
}

std::expected<DirectoryScan, FolderError> scan_directory(const std::string& folder) {
  return scan(folder, Classification::Images);
}

std::expected<DirectoryScan, FolderError> scan_jpeg_files(const std::string& folder) {
  return scan(folder, Classification::JpegOnly);
}

std::expected<std::vector<records::FileInfoV2>, FolderError> list_image_files(const std::string& folder) {
  auto scanned = scan_directory(folder);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return std::move(scanned->files);
}

std::expected<records::HeicDiscoveryResult, FolderError> scan_heic_files(const std::string& directory) {
  records::HeicDiscoveryResult out;
  // The folder holding an entry, relative to the scanned one.
  auto holding_folder = [](const std::string& below) {
    auto slash = below.rfind('/');
    return slash == std::string::npos ? std::string() : util::to_utf8_lossy(below.substr(0, slash));
  };
  auto on_error = [&](const WalkError& e) {
    auto reason = unread_reason(e);
    if (!reason) return;
    out.skipped_files.push_back({util::to_utf8_lossy(e.name), holding_folder(e.below), std::move(*reason)});
    ++out.total_files_scanned;
  };
  auto failed = walk_tree(directory, [&](const WalkEntry& e) {
    // Directories, and links that lead to one, are walked past (links are not entered).
    if (e.kind == EntryKind::Directory) return;
    // The target's metadata (links followed), read when first needed.
    struct stat target;
    std::optional<int> target_errno;
    auto read_target = [&] {
      if (!target_errno) target_errno = ::stat(e.path.c_str(), &target) == 0 ? 0 : errno;
      return *target_errno == 0;
    };
    if (e.kind != EntryKind::File && read_target() && S_ISDIR(target.st_mode)) return;

    ++out.total_files_scanned;
    std::string name = util::to_utf8_lossy(e.name);
    std::string folder = holding_folder(e.below);

    if (!name.empty() && name.front() == '.') {
      out.skipped_files.push_back({std::move(name), std::move(folder), "Hidden file"});
      return;
    }
    auto ext = extension_of(name);
    // Exactly these four spellings; "Heic" and other mixtures are not taken.
    if (!ext || !(*ext == "heic" || *ext == "heif" || *ext == "HEIC" || *ext == "HEIF")) return;
    if (!util::is_valid_utf8(e.path)) {
      out.skipped_files.push_back({std::move(name), std::move(folder), std::string(kNotUtf8Reason)});
      return;
    }
    if (!read_target()) {
      out.skipped_files.push_back(
          {std::move(name), std::move(folder),
           fmt::format("Could not read file metadata: {}", os_error_text(*target_errno))});
      return;
    }
    auto size = static_cast<std::uint64_t>(target.st_size);
    out.total_size += size;
    out.files.push_back({e.path, std::move(folder), std::move(name), size});
  }, on_error);
  if (failed) return std::unexpected(FolderError{directory, failed->error});
  out.total_count = out.files.size();
  return out;
}

}  // namespace services::file
