#pragma once
// Setting the UserComment or the Orientation of a TIFF block.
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

// The block with the Orientation of its first directory set to 1 (the pixels as stored are
// the ones to show) and everything else as it was; a block without the tag gets it.
std::expected<std::string, std::string> tiff_with_upright_orientation(std::string_view block);

}  // namespace services::exif
