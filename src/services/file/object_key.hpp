#pragma once
// The key under which the upload pipeline stores one photo: event id, "/", folder, "/",
// relative path, each trimmed of every leading and trailing "/"; the folder and its "/"
// are left out when the trimmed folder is empty. Nothing else is trimmed.
#include <string>
#include <string_view>

namespace services::file {

std::string build_object_key(std::string_view event_id, std::string_view folder,
                             std::string_view relative_path);

}  // namespace services::file
