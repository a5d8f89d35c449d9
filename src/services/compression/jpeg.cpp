#include "services/compression/jpeg.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include <fmt/format.h>

#include "services/compression/jpeg_buffers.hpp"
#include "services/compression/jpeg_chains.hpp"
#include "services/compression/jpeg_padding.hpp"
#include "services/compression/jpeg_scans.hpp"
#include "services/compression/log_target.hpp"
#include "core/log.hpp"
#include "util/posix.hpp"
#include "util/regular_file.hpp"
#include "util/temp_file.hpp"

namespace services::compression {

namespace {

using codec::ArrayMemory;
using codec::MemoryDest;
using codec::ScanPart;
using codec::ScanSplit;
using codec::ScanUnits;

// Real progressive files have about ten scans; a file with thousands is built to burn CPU.
constexpr int kMaxScans = 1000;
// Scanlines moved per read/write call.
constexpr JDIMENSION kRowsPerCall = 16;
// Bytes of the source and output stream buffers.
constexpr std::size_t kStreamBuffer = 256 * 1024;

// The digest comment of one transcode: asked for by the caller, who owns it; filled from the
// source's first EXIF marker.
struct DigestSlot {
  const std::string* output;
  const std::string* md5;
  bool seen = false;  // the first EXIF marker has been met
  std::string payload{};
  JpegOutcome outcome{};
};

// The payload to write for the source's first EXIF marker: the digest's, or the source's own
// when the output cannot take the comment. Never throws: it runs inside transcode's frame.
void put_digest(DigestSlot& slot, std::optional<std::string_view> source_payload) noexcept {
  slot.seen = true;
  try {
    auto payload = services::exif::exif_payload_with_digest(*slot.output, source_payload, *slot.md5);
    if (payload) {
      slot.payload = std::move(*payload);
      slot.outcome.written = true;
      slot.outcome.added_bytes = slot.payload.size() - source_payload->size();
    } else {
      slot.outcome.refused = std::move(payload.error());
    }
  } catch (const std::exception& e) {
    slot.payload.clear();
    slot.outcome = {.refused =
                        services::exif::DigestWriteError{fmt::format("Failed to write EXIF: {}", e.what())}};
  } catch (...) {
    slot.payload.clear();
    slot.outcome = {.refused = services::exif::DigestWriteError{"Failed to write EXIF: unknown failure"}};
  }
}

// Everything libjpeg touches during one transcode, as plain C data. The error handler
// longjmps back into transcode(), which keeps no object with a destructor alive between
// its setjmp and its returns, so the jump never skips a destructor. `err` is the first
// member: the handlers find the Codec from the error manager pointer.
struct Codec {
  jpeg_error_mgr err;
  std::jmp_buf jump;
  jpeg_progress_mgr progress;
  jpeg_decompress_struct d;
  jpeg_compress_struct c;
  bool have_d;
  bool have_c;
  int code;
  char message[JMSG_LENGTH_MAX + 96];
  const char* source_name;
  // Filled when the first EXIF marker is written, if the caller asked for the digest.
  DigestSlot* digest;
  // The offer of help with the decoding, if the caller gave a pool.
  struct Relay* relay;
  const std::shared_ptr<Relay>* relay_owner;
  // Where the coefficient buffers come from.
  CoefficientMemory* memory;
  ArrayMemory d_arrays;
  ArrayMemory c_arrays;
  // The sharing of the encoder's scans with idle pool threads, if the caller gave a pool.
  ScanSplit* split;
  const std::shared_ptr<ScanSplit>* split_owner;
  // With a split: the encoder's output, in memory until the parts are joined.
  MemoryDest* dest;
  // A large progressive source read apart: the decoder reads its DC scans from `stream`,
  // and the AC scans of each component are read by decoders of their own.
  codec::ChainDecode* chains;
  const std::shared_ptr<codec::ChainDecode>* chains_owner;
  codec::StreamSource stream;
  // The source, when the decoder reads it through libjpeg's stdio source.
  std::FILE* in;
  // The encoder has started writing the output.
  bool compress_started;
  // The failure of a source read apart is the one one decoder of the whole file gives.
  bool conclusive;
};
static_assert(std::is_standard_layout_v<Codec>);

Codec* codec_of(j_common_ptr cinfo) { return reinterpret_cast<Codec*>(cinfo->err); }

[[noreturn]] void fail_with_library_message(j_common_ptr cinfo) {
  Codec* k = codec_of(cinfo);
  k->code = cinfo->err->msg_code;
  (*cinfo->err->format_message)(cinfo, k->message);
  std::longjmp(k->jump, 1);
}

// Whether the bytes the decoder has just skipped before a marker are padding: zero bytes or
// 0xFF fill, read again from the source (jpeg_padding.hpp).
// `behind`: the bytes end that many bytes before where the source stands.
bool skipped_padding(j_decompress_ptr d, long long count, long long behind = 0) {
  if (const codec::StreamSource* stream = codec::as_stream(d->src))
    return codec::skipped_padding(*stream, count, static_cast<std::size_t>(behind));
  std::FILE* in = codec_of(reinterpret_cast<j_common_ptr>(d))->in;
  return in != nullptr && d->src != nullptr && codec::skipped_padding(in, *d->src, count, behind);
}

// Padding before a restart marker is dropped from the decoder's count (jpeg_padding.hpp).
extern "C" boolean codec_read_restart(j_decompress_ptr d) {
  const long long count = codec::restart_skipped(d);
  return codec::restart_read(d, count > 0 && skipped_padding(d, count, 1));
}

// Warnings that mean the decoded pixels are not the image the file should hold (truncated
// or damaged entropy-coded data). Re-encoding them would hand the user a damaged copy as
// a success, so they fail the file. Other warnings (unknown JFIF revision) are harmless and
// only logged.
//
// Bytes that are not a marker where one should be are harmless while the decoder reads the
// header's segments. Once it has read a scan's header they follow entropy-coded data: padding
// there (zero bytes, 0xFF fill) is harmless too, but any other byte is the end of data that
// the decoder stopped short of, so the scan's coefficients are not the file's.
bool is_damage_warning(j_common_ptr cinfo) {
  switch (cinfo->err->msg_code) {
    case JWRN_EXTRANEOUS_DATA: {
      if (!cinfo->is_decompressor) return false;
      auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
      return d->comps_in_scan > 0 && !skipped_padding(d, d->err->msg_parm.i[0]);
    }
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE: return true;
    default: return false;
  }
}

extern "C" void codec_error_exit(j_common_ptr cinfo) { fail_with_library_message(cinfo); }

extern "C" void codec_emit_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  if (is_damage_warning(cinfo)) fail_with_library_message(cinfo);
  if (++cinfo->err->num_warnings == 1) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    try {
      core::log::warn(kLog, "JPEG warning for {}: {}", codec_of(cinfo)->source_name, text);
    } catch (...) {
      // Logging must not unwind through libjpeg's frames.
    }
  }
}

extern "C" void codec_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) {
    Codec* k = codec_of(cinfo);
    k->code = kJpegTooManyScans;
    std::snprintf(k->message, sizeof k->message, "too many scans (more than %d)", kMaxScans);
    std::longjmp(k->jump, 1);
  }
}

bool fail(Codec& k, int code, const char* text) {
  k.code = code;
  std::snprintf(k.message, sizeof k.message, "%s", text);
  return false;
}

bool is_marker(const jpeg_saved_marker_ptr m, int marker, const char* tag, unsigned tag_len) {
  return m->marker == marker && m->data_length >= tag_len && std::memcmp(m->data, tag, tag_len) == 0;
}

// True when the encoder, as set up, takes the source's components with the same sampling
// factors in the same colour space, so downsampled planes can be handed over unchanged.
bool same_sampling(const jpeg_decompress_struct& d, const jpeg_compress_struct& c) {
  if (c.jpeg_color_space != d.jpeg_color_space || c.num_components != d.num_components) return false;
  for (int ci = 0; ci < d.num_components; ++ci) {
    if (c.comp_info[ci].h_samp_factor != d.comp_info[ci].h_samp_factor ||
        c.comp_info[ci].v_samp_factor != d.comp_info[ci].v_samp_factor)
      return false;
  }
  return true;
}

// Units of decoded rows the helper may be ahead of the encoder.
constexpr std::size_t kRelaySlots = 4;

// A unit of decoded rows: with downsampled planes, one iMCU row of every component (one
// array per component); else up to kRowsPerCall scanlines (the first array). In the decoder's
// image memory.
JSAMPIMAGE new_unit(jpeg_decompress_struct& d, bool raw) {
  auto pool = reinterpret_cast<j_common_ptr>(&d);
  const int arrays = raw ? d.num_components : 1;
  auto unit = static_cast<JSAMPIMAGE>(
      (*d.mem->alloc_small)(pool, JPOOL_IMAGE, sizeof(JSAMPARRAY) * static_cast<std::size_t>(arrays)));
  if (!raw) {
    unit[0] = (*d.mem->alloc_sarray)(pool, JPOOL_IMAGE, d.output_width * d.output_components, kRowsPerCall);
    return unit;
  }
  for (int ci = 0; ci < d.num_components; ++ci) {
    const jpeg_component_info& comp = d.comp_info[ci];
    unit[ci] = (*d.mem->alloc_sarray)(pool, JPOOL_IMAGE, comp.width_in_blocks * DCTSIZE,
                                      comp.v_samp_factor * DCTSIZE);
  }
  return unit;
}

// The next unit's rows from the decoder: how many, 0 when it gave none.
JDIMENSION read_unit(jpeg_decompress_struct& d, JSAMPIMAGE unit, bool raw) {
  return raw ? jpeg_read_raw_data(&d, unit, static_cast<JDIMENSION>(d.max_v_samp_factor * DCTSIZE))
             : jpeg_read_scanlines(&d, unit[0], kRowsPerCall);
}

void write_unit(jpeg_compress_struct& c, JSAMPIMAGE unit, bool raw, JDIMENSION rows) {
  if (raw)
    jpeg_write_raw_data(&c, unit, rows);
  else
    jpeg_write_scanlines(&c, unit[0], rows);
}

// The decoding of one photo handed to an idle pool thread while the photo's own thread
// encodes. Offered when the photo starts (a source read apart: once its scans are read);
// the pool thread that reaches the offer claims it; the photo's thread then hands its
// decoder over between two units of rows, or declines when it has decoded every row itself.
// The rows pass through the ring in their order, so the encoder gets exactly the data it
// would have decoded itself.
struct Relay {
  enum class State { Offered, Claimed, Handed, Declined };
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<State> state{State::Offered};
  bool stop = false;  // the encoder has failed: the helper decodes no further
  bool helper_done = false;
  bool helper_failed = false;
  std::size_t decoded = 0;  // units put into the ring
  std::size_t encoded = 0;  // units taken out of it
  Codec* codec = nullptr;   // set at the hand-over
  bool raw = false;         // the units are downsampled planes
  JSAMPIMAGE slots[kRelaySlots] = {};
  JDIMENSION rows[kRelaySlots] = {};  // in each unit
  // The decoder's error side on the helper's thread: its own jump target and message.
  Codec helper{};
};

// Offers help with the photo to the pool: behind the queued files, so that only a thread
// that has run out of them helps, unless its batch waits for this photo.
void post_offer(WorkerPool& pool, bool urgent, std::function<void()> job) {
  if (urgent)
    pool.post_first(std::move(job));
  else
    pool.post(std::move(job));
}

// Between two rows, on the photo's thread: hands the decoder over when a helper has
// claimed it. From then on the decoder's errors jump into the helper's frame.
bool hand_over_if_claimed(Codec& k, Relay& r) {
  if (r.state.load(std::memory_order_acquire) != Relay::State::Claimed) return false;
  std::lock_guard lock(r.mutex);
  r.codec = &k;
  r.helper.err = k.err;
  r.helper.source_name = k.source_name;
  r.helper.in = k.in;
  k.d.err = &r.helper.err;
  r.state = Relay::State::Handed;
  r.cv.notify_all();
  return true;
}

// Withdraws an offer not handed over; a helper that claimed it goes back to the pool.
// After a hand-over: stops the helper and waits until it has left the decoder.
void settle(Relay& r) {
  std::unique_lock lock(r.mutex);
  const Relay::State s = r.state.load();
  if (s == Relay::State::Offered || s == Relay::State::Claimed) {
    r.state = Relay::State::Declined;
    r.cv.notify_all();
  } else if (s == Relay::State::Handed) {
    r.stop = true;
    r.cv.notify_all();
    r.cv.wait(lock, [&] { return r.helper_done; });
  }
}

// The encoder's next unit and its rows, or null once the helper has delivered every row or
// failed.
JSAMPIMAGE next_unit(Relay& r, JDIMENSION& rows) {
  std::unique_lock lock(r.mutex);
  r.cv.wait(lock, [&] { return r.decoded > r.encoded || r.helper_done; });
  if (r.helper_failed || r.decoded == r.encoded) return nullptr;
  rows = r.rows[r.encoded % kRelaySlots];
  return r.slots[r.encoded % kRelaySlots];
}

void unit_encoded(Relay& r) {
  std::lock_guard lock(r.mutex);
  ++r.encoded;
  r.cv.notify_all();
}

// The slot for the helper's next unit, or null when the encoder has stopped.
JSAMPIMAGE free_slot(Relay& r) {
  std::unique_lock lock(r.mutex);
  r.cv.wait(lock, [&] { return r.decoded - r.encoded < kRelaySlots || r.stop; });
  return r.stop ? nullptr : r.slots[r.decoded % kRelaySlots];
}

void unit_decoded(Relay& r) {
  std::lock_guard lock(r.mutex);
  ++r.decoded;
  r.cv.notify_all();
}

// The rest of the photo into the ring, on the helper's thread. False on a decoder failure,
// with its code and message in r.helper. Like transcode(), no object with a destructor
// lives in this frame.
bool decode_rest(Relay& r) {
  jpeg_decompress_struct& d = r.codec->d;
  if (setjmp(r.helper.jump)) return false;
  while (d.output_scanline < d.output_height) {
    JSAMPIMAGE slot = free_slot(r);
    if (slot == nullptr) return true;  // the encoder's failure is the one reported
    const JDIMENSION rows = read_unit(d, slot, r.raw);
    if (rows == 0)
      return fail(r.helper, kJpegCorruptData,
                  r.raw ? "decoder produced no image data" : "decoder produced no scanlines");
    r.rows[r.decoded % kRelaySlots] = rows;  // the helper's until unit_decoded
    unit_decoded(r);
  }
  // The decompression is finished by the photo's thread once the encoder has taken every
  // unit: finishing frees the ring, which lives in the decoder's image memory.
  return true;
}

// The pool job of an offer: claims it if it is still open and, once handed the decoder,
// decodes the rest of the photo.
void help(Relay& r) noexcept {
  {
    std::unique_lock lock(r.mutex);
    if (r.state.load() != Relay::State::Offered) return;
    r.state = Relay::State::Claimed;
    r.cv.wait(lock, [&] { return r.state.load() != Relay::State::Claimed; });
    if (r.state.load() != Relay::State::Handed) return;
  }
  const bool ok = decode_rest(r);
  std::lock_guard lock(r.mutex);
  r.helper_failed = !ok;
  r.helper_done = true;
  r.cv.notify_all();
}

// After the photo's own encoder has finished: encodes the parts no pool thread has claimed,
// waits for the others, and writes the photo's output with every part's scans after its own.
bool join_parts(Codec& k, std::FILE* out) {
  ScanSplit& s = *k.split;
  // From the last part back: a pool thread that frees up takes the parts in order.
  for (int p = s.parts - 1; p >= 1; --p) codec::encode_part(s, p, false);
  {
    std::unique_lock lock(s.mutex);
    for (int p = 1; p < s.parts; ++p) {
      const ScanPart& part = s.part[p];
      s.cv.wait(lock, [&] { return part.finished; });
      if (part.failed) {
        k.code = part.code;
        std::snprintf(k.message, sizeof k.message, "%s", part.message);
        return false;
      }
    }
  }
  const MemoryDest& own = *k.dest;
  ScanUnits units;
  if (!codec::find_scans(own.data, own.size, units) || units.count != s.part[0].last + 1)
    return fail(k, kJpegCorruptData, "the encoder's output could not be read back");
  errno = 0;
  auto put = [&](const JOCTET* from, std::size_t n) { return std::fwrite(from, 1, n, out) == n; };
  bool ok = put(own.data, units.end[units.count - 1]);
  for (int p = 1; ok && p < s.parts; ++p)
    ok = put(s.part[p].data + s.part[p].from, s.part[p].to - s.part[p].from);
  static constexpr JOCTET kEoi[] = {0xFF, 0xD9};
  if (ok) ok = put(kEoi, sizeof kEoi);
  if (!ok) {
    k.code = errno != 0 ? errno : EIO;
    std::snprintf(k.message, sizeof k.message, "cannot write output file: %s", std::strerror(k.code));
  }
  return ok;
}

// Every row is written, so every coefficient is in the encoder's buffers: the parts after the
// photo's own go to the pool, behind the jobs already queued, for a thread that has run out of
// them. False when the buffers are not the ones the parts need.
bool offer_parts(Codec& k, WorkerPool* pool) noexcept {
  ScanSplit& s = *k.split;
  if (k.c_arrays.count != k.c.num_components || !k.c_arrays.realized)
    return fail(k, kJpegCorruptData, "the encoder's coefficients are not where the scans need them");
  for (int ci = 0; ci < k.c_arrays.count; ++ci)
    s.arrays[ci] = reinterpret_cast<jvirt_barray_ptr>(&k.c_arrays.arrays[ci]);
  try {
    for (int p = 1; p < s.parts; ++p)
      pool->post([split = *k.split_owner, p] { codec::encode_part(*split, p, true); });
  } catch (...) {
    // Not offered: the photo's thread encodes those parts itself.
  }
  return true;
}

// Decodes `in` and encodes it into `out`. False with k.code/k.message on failure. The caller
// destroys the codec structures (k.have_d / k.have_c) in either case.
bool transcode(Codec& k, std::FILE* in, std::FILE* out, const JpegParams& p) {
  if (setjmp(k.jump)) return false;

  jpeg_decompress_struct& d = k.d;
  jpeg_compress_struct& c = k.c;

  d.err = jpeg_std_error(&k.err);
  k.err.error_exit = codec_error_exit;
  k.err.emit_message = codec_emit_message;
  jpeg_create_decompress(&d);
  k.have_d = true;
  codec::wrap_restart_reading(&d, codec_read_restart);
  codec::use_array_memory(reinterpret_cast<j_common_ptr>(&d), k.d_arrays, k.memory);
  k.progress.progress_monitor = codec_progress;
  d.progress = &k.progress;
  if (k.chains != nullptr) {
    codec::use_stream(d, k.stream, *k.chains, codec::kDcStream);
  } else {
    k.in = in;
    jpeg_stdio_src(&d, in);
  }
  jpeg_save_markers(&d, JPEG_COM, 0xFFFF);
  for (int m = 0; m < 16; ++m) jpeg_save_markers(&d, JPEG_APP0 + m, 0xFFFF);
  jpeg_read_header(&d, TRUE);

  if (static_cast<std::uint64_t>(d.image_width) * d.image_height > kMaxJpegPixels) {
    k.code = kJpegTooLarge;
    std::snprintf(k.message, sizeof k.message, "image of %u x %u pixels is above the limit of %llu pixels",
                  d.image_width, d.image_height, static_cast<unsigned long long>(kMaxJpegPixels));
    return false;
  }

  // Decode into the file's own colour space where the encoder accepts it as input, so the
  // samples cross without a colour conversion on either side (YCCK and CMYK included).
  switch (d.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB:
    case JCS_CMYK:
    case JCS_YCCK: d.out_color_space = d.jpeg_color_space; break;
    default: return fail(k, kJpegUnsupportedColorSpace, "unsupported JPEG colour space");
  }
  // The encoder is set up from the header, before decoding starts, so that the decoder can
  // be told whether to hand over downsampled planes.
  c.err = &k.err;
  jpeg_create_compress(&c);
  k.have_c = true;
  codec::use_array_memory(reinterpret_cast<j_common_ptr>(&c), k.c_arrays, k.memory);
  jpeg_stdio_dest(&c, out);
  c.image_width = d.image_width;
  c.image_height = d.image_height;
  c.input_components = d.num_components;
  c.in_color_space = d.out_color_space;
  jpeg_set_defaults(&c);  // colour space, sampling factors and markers for this input
  jpeg_set_quality(&c, static_cast<int>(p.quality), TRUE);
  c.optimize_coding = TRUE;
  c.dct_method = JDCT_ISLOW;
  if (d.saw_JFIF_marker) {
    c.density_unit = d.density_unit;
    c.X_density = d.X_density;
    c.Y_density = d.Y_density;
  }
  if (p.progressive) jpeg_simple_progression(&c);
  if (k.split != nullptr) {
    ScanSplit& sp = *k.split;
    if (static_cast<std::uint64_t>(d.image_width) * d.image_height < codec::kSplitPixels ||
        c.num_scans > codec::kMaxScript) {
      k.split = nullptr;
    } else {
      sp.width = c.image_width;
      sp.height = c.image_height;
      sp.components = c.input_components;
      sp.in_color_space = c.in_color_space;
      sp.quality = static_cast<int>(p.quality);
      sp.num_scans = c.num_scans;
      std::memcpy(sp.script, c.scan_info, sizeof(jpeg_scan_info) * static_cast<std::size_t>(c.num_scans));
      codec::plan_parts(sp, c);
      if (sp.parts < 2) {
        k.split = nullptr;
      } else {
        // The photo's own encoder writes the first part's scans alone.
        c.num_scans = sp.part[0].last + 1;
        codec::use_memory_dest(c, *k.dest);
      }
    }
  }

  // When the encoder's default sampling for this colour space is the source's own (4:2:0
  // phone and camera photos, grayscale), the downsampled planes cross as they are: no
  // chroma upsampling on decode and no downsampling on encode. Otherwise full scanlines.
  const bool raw = same_sampling(d, c);
  d.raw_data_out = raw ? TRUE : FALSE;
  c.raw_data_in = raw ? TRUE : FALSE;
  d.dct_method = JDCT_ISLOW;

  if (k.chains != nullptr) {
    if (!codec::prepare_buffers(*k.chains, d, k.d_arrays, k.memory))
      return fail(k, kJpegCorruptData, "no memory for the coefficients of a source read apart");
    // Ahead of the queued files: decoding a large progressive source is the longest stretch
    // of its photo's work, which no other help shortens. The largest chain goes first.
    try {
      for (int i = k.chains->chains - 1; i >= 0; --i)
        p.helpers->post_first([chains = *k.chains_owner, i] { codec::decode_chain(*chains, i, true); });
    } catch (...) {
      // Not offered: this thread reads them itself.
    }
  }
  jpeg_start_decompress(&d);
  if (k.chains != nullptr) {
    const codec::Chain* damaged = nullptr;
    switch (codec::finish_chains(*k.chains, &damaged)) {
      case codec::ChainsRead::Read: break;
      case codec::ChainsRead::Damaged:
        k.conclusive = true;
        k.code = damaged->code;
        std::snprintf(k.message, sizeof k.message, "%s", damaged->message);
        return false;
      case codec::ChainsRead::Failed:
        return fail(k, kJpegCorruptData, "the scans of the source could not be read apart");
    }
    // Every stream is read: the source's bytes go back to the budget before the encoding.
    k.chains->release_bytes();
    // The decoding's offer comes now: before, it would hold a thread that the chains need.
    if (k.relay) {
      try {
        post_offer(*p.helpers, p.urgent, [relay = *k.relay_owner] { help(*relay); });
      } catch (...) {
        // Not offered: this thread decodes every row.
      }
    }
  }
  k.compress_started = true;
  jpeg_start_compress(&c, TRUE);

  if (p.keep_metadata) {
    for (jpeg_saved_marker_ptr m = d.marker_list; m != nullptr; m = m->next) {
      // The encoder has already written its own JFIF (APP0) or Adobe (APP14) marker.
      if (c.write_JFIF_header && is_marker(m, JPEG_APP0, "JFIF\0", 5)) continue;
      if (c.write_Adobe_marker && is_marker(m, JPEG_APP0 + 14, "Adobe", 5)) continue;
      if (k.digest && !k.digest->seen && is_marker(m, JPEG_APP0 + 1, "Exif\0\0", 6)) {
        put_digest(*k.digest, std::string_view(reinterpret_cast<const char*>(m->data), m->data_length));
        if (k.digest->outcome.written) {
          jpeg_write_marker(&c, m->marker, reinterpret_cast<const JOCTET*>(k.digest->payload.data()),
                            static_cast<unsigned>(k.digest->payload.size()));
          continue;
        }
      }
      jpeg_write_marker(&c, m->marker, m->data, m->data_length);
    }
  }

  // Rows cross unit by unit: as downsampled planes (one iMCU row: v_samp_factor block rows
  // of every component), else as scanlines. A helper that has claimed the decoding takes
  // it over between two units.
  JSAMPIMAGE own = new_unit(d, raw);
  Relay* const relay = k.relay;
  if (relay) {
    relay->raw = raw;
    for (auto& slot : relay->slots) slot = new_unit(d, raw);
  }
  while (d.output_scanline < d.output_height) {
    if (relay && hand_over_if_claimed(k, *relay)) break;
    const JDIMENSION rows = read_unit(d, own, raw);
    if (rows == 0)
      return fail(k, kJpegCorruptData,
                  raw ? "decoder produced no image data" : "decoder produced no scanlines");
    write_unit(c, own, raw, rows);
  }
  if (relay && relay->state.load() == Relay::State::Handed) {
    JDIMENSION rows = 0;
    for (JSAMPIMAGE unit = next_unit(*relay, rows); unit != nullptr; unit = next_unit(*relay, rows)) {
      write_unit(c, unit, raw, rows);
      unit_encoded(*relay);
    }
    if (relay->helper_failed) {
      k.code = relay->helper.code;
      std::memcpy(k.message, relay->helper.message, sizeof k.message);
      return false;
    }
    // The helper has left the decoder: its errors come back to this thread.
    k.err.num_warnings = std::max(k.err.num_warnings, relay->helper.err.num_warnings);
    d.err = &k.err;
  } else if (relay) {
    // Every row decoded here: no pool thread waits on the offer while the encoder finishes.
    settle(*relay);
  }
  jpeg_finish_decompress(&d);
  if (k.split != nullptr && !offer_parts(k, p.helpers)) return false;
  jpeg_finish_compress(&c);
  if (k.split != nullptr) return join_parts(k, out);
  return true;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

JpegError errno_error(std::string_view what, int err) {
  return {fmt::format("{}: {}", what, util::errno_text(err)), err};
}

}  // namespace

std::string JpegError::diagnostic() const { return fmt::format("{} (code {})", message, code); }

std::expected<JpegOutcome, JpegError> compress_jpeg(const std::string& source, const std::string& output,
                                                    const JpegParams& params) {
  if (params.quality > 100)
    return std::unexpected(JpegError{fmt::format("quality {} is above the maximum of 100", params.quality),
                                     kJpegQualityAboveMax});

  // Only a regular file is decoded (see regular_file.hpp): the source may have been
  // swapped for a FIFO or a device since it was last looked at.
  auto opened = util::open_regular_file(source);
  if (!opened) {
    const auto& e = opened.error();
    return std::unexpected(JpegError{fmt::format("cannot open source: {}", e.message()),
                                     e.error != 0 ? e.error : kJpegNotRegularFile});
  }
  // Stream buffers far above stdio's 4 KiB, so a photo is read and written in a few dozen
  // system calls instead of thousands. Declared before the streams: they outlive them.
  std::vector<char> in_buffer(kStreamBuffer), out_buffer(kStreamBuffer);
  std::unique_ptr<std::FILE, FileCloser> in(::fdopen(opened->fd.get(), "rb"));
  if (!in) return std::unexpected(errno_error("cannot open source", errno));
  opened->fd.release();  // the stream owns it now
  std::setvbuf(in.get(), in_buffer.data(), _IOFBF, in_buffer.size());

  auto tmp = util::TempFile::create_beside(output);
  if (!tmp)
    return std::unexpected(
        JpegError{fmt::format("cannot create output file: {}", tmp.error().message()), tmp.error().value()});
  std::setvbuf(tmp->stream(), out_buffer.data(), _IOFBF, out_buffer.size());

  // A large progressive source is read apart by several decoders, when the pool may help.
  std::shared_ptr<codec::ChainDecode> chains;
  if (params.helpers && params.source_budget) chains = codec::plan_chains(in.get(), *params.source_budget);
  DigestSlot digest{.output = &output, .md5 = &params.digest_md5};
  std::unique_ptr<Codec> k;
  bool ok = false;
  bool helped = false;
  std::uint32_t shared_parts = 0;
  std::uint32_t shared_chains = 0;
  for (;;) {
    // Value-initialised: every flag false, every libjpeg structure zeroed.
    k = std::make_unique<Codec>();
    k->source_name = source.c_str();
    k->memory = params.memory;
    if (!params.digest_md5.empty()) k->digest = &digest;
    k->chains = chains.get();
    k->chains_owner = &chains;
    // Offered behind the jobs already queued: only a thread that has run out of them helps.
    std::shared_ptr<Relay> relay;
    if (params.helpers) {
      relay = std::make_shared<Relay>();
      k->relay = relay.get();
      k->relay_owner = &relay;
      if (!chains) post_offer(*params.helpers, params.urgent, [relay] { help(*relay); });
    }
    // The later scans of a large progressive photo may be encoded by idle pool threads.
    std::shared_ptr<ScanSplit> split;
    MemoryDest joined_dest{};
    if (params.helpers && params.progressive) {
      split = std::make_shared<ScanSplit>();
      k->split = split.get();
      k->split_owner = &split;
      k->dest = &joined_dest;
    }
    ok = transcode(*k, in.get(), tmp->stream(), params);
    if (split) {
      codec::settle(*split);  // no helper reads the coefficient buffers past this point
      for (int p = 1; p < split->parts; ++p)
        shared_parts += split->part[p].by_pool && split->part[p].finished;
    }
    std::free(joined_dest.data);
    if (chains) {
      codec::settle(*chains);  // no chain decoder writes into the buffers past this point
      chains->release_bytes();
      for (int i = 0; i < chains->chains; ++i) {
        const codec::Chain& chain = chains->chain[i];
        shared_chains += chain.by_pool && chain.finished && !chain.failed;
      }
    }
    if (relay) {
      settle(*relay);  // no helper is in the decoder past this point
      helped = relay->state.load() == Relay::State::Handed;
    }
    if (k->have_c) jpeg_destroy_compress(&k->c);
    if (k->have_d) jpeg_destroy_decompress(&k->d);
    codec::give_back(k->c_arrays);
    codec::give_back(k->d_arrays);
    if (chains) codec::give_back(chains->buffers);
    // Read apart, the source failed before the encoder wrote anything: one decoder reads it
    // again from the start, and its answer is the one given (unless the failure is already
    // that answer: damage that one decoder would stop at alike).
    if (!ok && chains && !k->compress_started && !k->conclusive) {
      core::log::debug(kLog, "{} is read again by one decoder ({})", source, k->message);
      chains.reset();
      shared_chains = 0;
      std::rewind(in.get());
      continue;
    }
    break;
  }
  if (!ok) {
    // The content decides, not the name: data that does not start like a JPEG is refused
    // as such (a PNG named .jpg is not re-encoded as something else).
    if (k->code == JERR_INPUT_EMPTY)
      return std::unexpected(JpegError{"not JPEG content (empty file)", kJpegNotJpeg});
    if (k->code == JERR_NO_SOI)
      return std::unexpected(JpegError{fmt::format("not JPEG content ({})", k->message), kJpegNotJpeg});
    return std::unexpected(JpegError{k->message, k->code});
  }
  if (k->err.num_warnings > 1) core::log::debug(kLog, "{} JPEG warnings for {}", k->err.num_warnings, source);

  if (auto done = tmp->commit(); !done)
    return std::unexpected(
        JpegError{fmt::format("cannot write output file: {}", done.error().message()), done.error().value()});
  // No EXIF marker went out (none in the source, or metadata not kept): refused as such.
  if (k->digest && !digest.seen) put_digest(digest, std::nullopt);
  digest.outcome.helped = helped;
  digest.outcome.shared_parts = shared_parts;
  digest.outcome.shared_chains = shared_chains;
  return std::move(digest.outcome);
}

}  // namespace services::compression
