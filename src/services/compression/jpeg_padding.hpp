#pragma once
// Telling padding from data in the bytes a decoder skipped before a marker.
//
// Where the decoder looks for a marker and finds other bytes first, it skips them up to the
// next marker and warns "N extraneous bytes before marker 0xNN". Some writers pad a file like
// that: zero bytes, or 0xFF fill, after a scan's entropy-coded data or before EOI. Those
// bytes change no pixel. When the decoder stopped short of a scan's end instead (its data
// damaged), the bytes skipped are the rest of that scan's entropy-coded data.
//
// The skipped bytes stand in the source just before the marker's own 0xFF bytes, which the
// decoder does not count. It counts every other byte once, but a 0xFF byte or run of them
// followed by 0x00 as two. So the bytes are read backwards from where the decoder's source
// stands, past that marker's 0xFF bytes, and counted as the decoder counted them until N are
// reached: they are padding when every one of them is 0x00 or 0xFF and the count comes out at
// N exactly.
#include <cstddef>
#include <cstdio>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace services::compression::codec {

class SkippedBytes {
 public:
  // `count`: the decoder's N.
  explicit SkippedBytes(long long count);
  // Takes the `n` bytes at `from`, which end where the bytes taken before start (the first
  // call: the bytes that end where the decoder's source stands). True once the verdict is in.
  bool take(const JOCTET* from, std::size_t n);
  // The verdict, also when nothing lies before the bytes taken.
  bool padding();

 private:
  enum class At { Fill, Token, Zero, Run, Decided };
  void token_done(long long bytes);
  void next_token(JOCTET b);
  long long count_;
  long long counted_ = 0;
  At at_ = At::Fill;
  bool padding_ = false;
};

// The skipped bytes end at `end`; nothing before `begin` belongs to them.
bool skipped_padding(const JOCTET* begin, const JOCTET* end, long long count);

// The decoder reads `in` through libjpeg's stdio source `src`: the skipped bytes end `behind`
// bytes before where `src` stands in the file, and are read from the file again.
bool skipped_padding(std::FILE* in, const jpeg_source_mgr& src, long long count, long long behind = 0);

// Before a restart marker the decoder met while filling its bit buffer, the whole bytes left in
// that buffer are added to its count of skipped bytes but not reported then: the library warns of
// them only at the next marker it looks for, naming that marker, where the bytes before it are
// other ones. The decoder's reading of restart markers is wrapped to look at them where they
// stand, just before the marker just read (its code byte is the source's last byte taken), and
// to drop them from the count when they are padding.
//
// Makes `own` the decoder's reading of restart markers; it ends in restart_read.
void wrap_restart_reading(j_decompress_ptr d, jpeg_marker_parser_method own);
// The bytes counted before the restart marker just read, or 0 when nothing waits to be reported.
long long restart_skipped(j_decompress_ptr d);
// Drops those bytes from the count when `padding`, then reads the marker as the library does.
boolean restart_read(j_decompress_ptr d, bool padding);

}  // namespace services::compression::codec
