#include "services/exif/exiv2_reader.hpp"

#include <exception>
#include <memory>
#include <vector>

#include "services/exif/exiv2.hpp"

namespace services::exif {
namespace {

constexpr const char* kUserComment = "Exif.Photo.UserComment";

}  // namespace

std::expected<std::string, std::string> exiv2_user_comment(const std::string& path) {
  init_exiv2();
  try {
    // A plain file, never a URL or standard input, whatever the path looks like. Exiv2 0.27
    // takes ownership through std::auto_ptr, which only accepts a raw pointer.
    // NOLINTNEXTLINE(clang-diagnostic-deprecated-declarations): the only form Exiv2 0.27 takes
    Exiv2::BasicIo::AutoPtr io(std::make_unique<Exiv2::FileIo>(path).release());
    auto image = Exiv2::ImageFactory::open(io);
    // This form of open gives no image (rather than an error) for data of no known type.
    if (!image.get()) throw Exiv2::Error(Exiv2::kerFileContainsUnknownImageType, path);
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    if (exif.empty()) return std::unexpected("No Exif data found in the file");
    auto it = exif.findKey(Exiv2::ExifKey(kUserComment));
    if (it == exif.end()) return std::string();
    std::vector<Exiv2::byte> raw(static_cast<std::size_t>(it->size()));
    if (!raw.empty()) it->copy(raw.data(), image->byteOrder());
    return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
}

}  // namespace services::exif
