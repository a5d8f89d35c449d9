#include "services/compression/jpeg_padding.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <sys/types.h>
#include <unistd.h>

// The marker reader's count of skipped bytes and its reading of restart markers.
#include <jpegint.h>

namespace services::compression::codec {

SkippedBytes::SkippedBytes(long long count) : count_(count) {
  if (count_ <= 0) at_ = At::Decided;
}

// One of the decoder's units is complete: a byte of its own (1), or 0xFF bytes and the 0x00
// after them (2).
void SkippedBytes::token_done(long long bytes) {
  counted_ += bytes;
  if (counted_ < count_) {
    at_ = At::Token;
    return;
  }
  padding_ = counted_ == count_;
  at_ = At::Decided;
}

// `b` is the last byte of the unit before those counted so far.
void SkippedBytes::next_token(JOCTET b) {
  if (b == 0x00) {
    at_ = At::Zero;
  } else {
    // Any other byte is data; a 0xFF byte cannot end a unit (the decoder reads past it).
    padding_ = false;
    at_ = At::Decided;
  }
}

bool SkippedBytes::take(const JOCTET* from, std::size_t n) {
  for (std::size_t i = n; i-- > 0 && at_ != At::Decided;) {
    const JOCTET b = from[i];
    switch (at_) {
      case At::Fill:  // the marker's own 0xFF bytes
        if (b != 0xFF) next_token(b);
        break;
      case At::Token: next_token(b); break;
      case At::Zero:
        if (b == 0xFF) {
          at_ = At::Run;
        } else {
          token_done(1);
          if (at_ != At::Decided) next_token(b);
        }
        break;
      case At::Run:
        if (b != 0xFF) {
          token_done(2);
          if (at_ != At::Decided) next_token(b);
        }
        break;
      case At::Decided: break;
    }
  }
  return at_ == At::Decided;
}

bool SkippedBytes::padding() {
  if (at_ == At::Zero) token_done(1);
  if (at_ == At::Run) token_done(2);
  if (at_ != At::Decided) {
    padding_ = false;
    at_ = At::Decided;
  }
  return padding_;
}

bool skipped_padding(const JOCTET* begin, const JOCTET* end, long long count) {
  SkippedBytes skipped(count);
  if (end > begin) skipped.take(begin, static_cast<std::size_t>(end - begin));
  return skipped.padding();
}

bool skipped_padding(std::FILE* in, const jpeg_source_mgr& src, long long count, long long behind) {
  // The source's buffer ends where the stream stands: what it still holds lies before that.
  const off_t read_to = ::ftello(in);
  if (read_to < 0 || behind < 0 ||
      static_cast<unsigned long long>(read_to) < src.bytes_in_buffer + static_cast<unsigned long long>(behind))
    return false;
  off_t at = read_to - static_cast<off_t>(src.bytes_in_buffer) - static_cast<off_t>(behind);
  const int fd = ::fileno(in);
  SkippedBytes skipped(count);
  JOCTET chunk[4096];
  while (at > 0) {
    const auto n = static_cast<std::size_t>(std::min<off_t>(at, sizeof chunk));
    at -= static_cast<off_t>(n);
    ssize_t got;
    do {
      got = ::pread(fd, chunk, n, at);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(n)) return false;
    if (skipped.take(chunk, n)) break;
  }
  return skipped.padding();
}

namespace {
// libjpeg's own reading of restart markers: the same function for every decoder.
std::atomic<jpeg_marker_parser_method> library_read_restart{nullptr};
}  // namespace

void wrap_restart_reading(j_decompress_ptr d, jpeg_marker_parser_method own) {
  if (d->marker->read_restart_marker != own) library_read_restart.store(d->marker->read_restart_marker);
  d->marker->read_restart_marker = own;
}

long long restart_skipped(j_decompress_ptr d) {
  return d->unread_marker != 0 ? static_cast<long long>(d->marker->discarded_bytes) : 0;
}

boolean restart_read(j_decompress_ptr d, bool padding) {
  if (padding) d->marker->discarded_bytes = 0;
  return (*library_read_restart.load())(d);
}

}  // namespace services::compression::codec
