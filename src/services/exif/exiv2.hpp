#pragma once
// Exiv2 0.27 with its std::auto_ptr typedefs, included without the deprecation noise.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

namespace services::exif {

// Sends Exiv2's own messages to our log (debug level) instead of standard error and
// prepares its XMP parser for use from many threads. Idempotent; the functions of this
// module call it themselves.
void init_exiv2();

}  // namespace services::exif
