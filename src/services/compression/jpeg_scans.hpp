#pragma once
// Sharing the later scans of one progressive photo's encoding with idle pool threads.
//
// Once the photo's encoder has written every row, every coefficient is in its buffers
// (jpeg_buffers.hpp), and the rest of its work is the scans: passes over those coefficients,
// each scan's bytes depending only on the coefficients and the scan's parameters. So the
// scans can be encoded in runs, by encoders of their own on other threads, and put one after
// the other: byte for byte what one encoder writes.
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "services/compression/jpeg_buffers.hpp"

namespace services::compression::codec {

// The longest scan script shared (a simple progression has up to 18 scans).
constexpr int kMaxScript = 64;

// Where each scan of an encoder's output lies: from the first byte after the frame header
// (or after the scan before it) to the end of its entropy-coded data, so a scan's Huffman
// tables belong to it.
struct ScanUnits {
  std::size_t header_end = 0;
  int count = 0;
  std::size_t begin[kMaxScript] = {};
  std::size_t end[kMaxScript] = {};
};

// Finds the scans of `p`: false unless the stream is SOI, marker segments, one frame, scans,
// and EOI at its end.
bool find_scans(const JOCTET* p, std::size_t n, ScanUnits& u);

// Below this many pixels a photo's scans are not shared: the work of setting up a second
// encoder would take a good part of what it saves.
constexpr std::uint64_t kSplitPixels = 4'000'000;
constexpr int kMaxParts = 3;
// The longest run of scans a part's encoder takes (the point transform of an 8-bit JPEG's
// coefficients goes up to 10).
constexpr int kMaxPartScans = 11;

// A run of consecutive scans of the script, encoded by an encoder of its own.
struct ScanPart {
  int first;
  int last;
  // Under the split's mutex:
  bool claimed;  // an encoder has started on it, or the photo has given up on it
  bool by_pool;  // claimed by a pool thread, not the photo's own
  bool finished;
  bool failed;
  // The part's encoder's output, in which the part's scans lie from `from` to `to`.
  JOCTET* data;
  std::size_t from;
  std::size_t to;
  int code;
  char message[JMSG_LENGTH_MAX + 96];
};

// The encoder's later scans, shared with idle pool threads. The photo's own encoder is given
// the first run of scans alone (a script's first scans are a valid script). Once it has
// written every row, so every coefficient is in its buffers, the other runs are offered to
// the pool; a thread that claims one encodes that run from the same coefficients with an
// encoder of its own. Each scan's bytes depend only on the coefficients and the scan's
// parameters, so the photo's output is its own header and scans followed by the other runs'
// scans: byte for byte what one encoder writes. The runs no pool thread has claimed by the
// time the photo's encoder is done, the photo's thread encodes itself the same way.
struct ScanSplit {
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;  // part encoders at work
  // What a part's encoder is set up from.
  JDIMENSION width = 0;
  JDIMENSION height = 0;
  int components = 0;
  J_COLOR_SPACE in_color_space = JCS_UNKNOWN;
  int quality = 0;
  int num_scans = 0;
  jpeg_scan_info script[kMaxScript] = {};
  jvirt_barray_ptr arrays[MAX_COMPONENTS] = {};
  // part[0] is the photo's own encoder's run.
  int parts = 0;
  ScanPart part[kMaxParts] = {};

  ScanSplit() = default;
  ScanSplit(const ScanSplit&) = delete;
  ScanSplit& operator=(const ScanSplit&) = delete;
  ~ScanSplit() {
    for (ScanPart& p : part) std::free(p.data);
  }
};

// Cuts the script into up to kMaxParts runs of about equal cost, from the encoder's
// components as jpeg_set_defaults set them.
void plan_parts(ScanSplit& s, const jpeg_compress_struct& c);

// Encodes part `index` unless an encoder has claimed it already, and puts its bytes where the
// photo's thread finds them. `by_pool`: called as a pool job.
void encode_part(ScanSplit& s, int index, bool by_pool) noexcept;

// Gives up the parts nobody claimed and waits until no part encoder is at work: after this
// the photo's coefficient buffers may go.
void settle(ScanSplit& s);

}  // namespace services::compression::codec
