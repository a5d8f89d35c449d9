#pragma once
// Setting the UserComment of a TIFF block.
//
// The comment is set without moving any byte of the block: values are found through
// absolute offsets (maker notes among them, some of which hold offsets of their own), so
// every directory that has to change is written anew at the end of the block and the one
// pointer to it is redirected. The old directory stays behind, unreferenced. A comment of
// the same size or larger is overwritten where it stands.
#include <expected>
#include <string>
#include <string_view>

namespace services::exif {

// The block with its UserComment set to `comment` and everything else as it was. An empty
// block gets a TIFF header and an empty first directory to start from.
std::expected<std::string, std::string> tiff_with_comment(std::string_view block, std::string_view comment);

}  // namespace services::exif
