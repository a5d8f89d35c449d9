#include "services/compression/jpeg_chains.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <type_traits>

#include <jerror.h>

#include "services/compression/jpeg_padding.hpp"

namespace services::compression::codec {

namespace {

// Sources smaller than this are not looked at: whatever their size in pixels, they decode in
// less time than setting up more decoders takes.
constexpr std::size_t kMinChainBytes = 64 * 1024;

std::size_t be16(const JOCTET* p) { return static_cast<std::size_t>(p[0]) << 8 | p[1]; }

void add_piece(ChainDecode& cd, std::size_t from, std::size_t to, int owner) {
  if (!cd.pieces.empty() && cd.pieces.back().owner == owner && cd.pieces.back().to == from)
    cd.pieces.back().to = to;
  else
    cd.pieces.push_back({from, to, owner});
}

// The frame and scans of the source, as one decoder reads them, with the checks it makes of
// each scan's place in the progression. False for anything but a progressive Huffman-coded
// frame of 8-bit samples whose scans one decoder reads without a warning and that leave
// every coefficient exact (so that the decoder would do no block smoothing).
bool read_layout(ChainDecode& cd) {
  const JOCTET* p = cd.bytes.get();
  const std::size_t n = cd.size;
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
  add_piece(cd, 0, 2, kEveryStream);
  int ids[MAX_COMPONENTS] = {};
  bool frame = false;
  int scans = 0;
  std::size_t ac_bytes[MAX_COMPONENTS] = {};
  // Per component and coefficient: the point transform of the last scan that coded it; -1
  // before any.
  int coef_bits[MAX_COMPONENTS][DCTSIZE2];
  std::fill(&coef_bits[0][0], &coef_bits[0][0] + MAX_COMPONENTS * DCTSIZE2, -1);
  std::size_t i = 2;
  for (;;) {
    // A marker, after any fill bytes; bytes of anything else between segments are left to
    // the one decoder, which warns about them.
    if (i >= n || p[i] != 0xFF) return false;
    std::size_t j = i;
    while (j < n && p[j] == 0xFF) ++j;
    if (j >= n) return false;
    const JOCTET m = p[j];
    if (m == 0xD9) {  // EOI: what follows is never read
      add_piece(cd, i, j + 1, kEveryStream);
      break;
    }
    if (j + 2 >= n) return false;
    const std::size_t length = be16(p + j + 1);
    const std::size_t end = j + 1 + length;
    if (length < 2 || end > n) return false;
    const JOCTET* s = p + j + 3;  // the segment's parameters
    if (is_frame_marker(m)) {
      if (m != 0xC2 || frame || length < 8 || s[0] != 8) return false;
      const std::size_t height = be16(s + 1), width = be16(s + 3);
      cd.components = s[5];
      if (height == 0 || width == 0 || cd.components < 1 || cd.components > MAX_COMPONENTS ||
          length != 8 + 3 * static_cast<std::size_t>(cd.components))
        return false;
      for (int c = 0; c < cd.components; ++c) {
        ids[c] = s[6 + 3 * c];
        const int h = s[7 + 3 * c] >> 4, v = s[7 + 3 * c] & 15;
        if (h < 1 || h > 4 || v < 1 || v > 4) return false;
        for (int o = 0; o < c; ++o)
          if (ids[o] == ids[c]) return false;
      }
      frame = true;
      if (static_cast<std::uint64_t>(width) * height < kChainPixels) return false;
      add_piece(cd, i, end, kEveryStream);
    } else if (m == 0xDA) {
      if (!frame || length < 3) return false;
      const int in_scan = s[0];
      if (in_scan < 1 || in_scan > MAX_COMPS_IN_SCAN || length != 6 + 2 * static_cast<std::size_t>(in_scan))
        return false;
      int comps[MAX_COMPS_IN_SCAN];
      for (int k = 0; k < in_scan; ++k) {
        comps[k] = -1;
        for (int c = 0; c < cd.components; ++c)
          if (ids[c] == s[1 + 2 * k]) comps[k] = c;
        if (comps[k] < 0) return false;
        for (int o = 0; o < k; ++o)
          if (comps[o] == comps[k]) return false;
      }
      const int Ss = s[1 + 2 * in_scan], Se = s[2 + 2 * in_scan];
      const int Ah = s[3 + 2 * in_scan] >> 4, Al = s[3 + 2 * in_scan] & 15;
      const bool dc = Ss == 0;
      if (dc ? Se != 0 : (Ss > Se || Se > DCTSIZE2 - 1 || in_scan != 1)) return false;
      if ((Ah != 0 && Al != Ah - 1) || Al > 13) return false;
      for (int k = 0; k < in_scan; ++k) {
        int* bits = coef_bits[comps[k]];
        if (!dc && bits[0] < 0) return false;  // an AC scan before the component's DC scan
        for (int coef = Ss; coef <= Se; ++coef) {
          if (Ah != std::max(bits[coef], 0)) return false;
          bits[coef] = Al;
        }
      }
      // The entropy-coded data runs to the first marker that is neither a stuffed 0xFF byte
      // nor a restart marker; the scan ends where that marker's 0xFF bytes start.
      std::size_t k = end;
      for (;;) {
        while (k < n && p[k] != 0xFF) ++k;
        std::size_t q = k;
        while (q < n && p[q] == 0xFF) ++q;
        if (q >= n) return false;  // cut off in the middle of the scan
        if (p[q] != 0x00 && (p[q] < 0xD0 || p[q] > 0xD7)) break;
        k = q + 1;
      }
      const int owner = dc ? kDcStream : comps[0];
      if (!dc) ac_bytes[owner] += k - i;
      add_piece(cd, i, k, owner);
      if (++scans > kMaxChainScans) return false;
      i = k;
      continue;
    } else if (m == 0xC4 || m == 0xDB || m == 0xDD || (m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
      // Huffman and quantisation tables, restart interval, application data, comments.
      add_piece(cd, i, end, kEveryStream);
    } else {
      return false;  // arithmetic conditioning, DNL, hierarchical or reserved markers
    }
    i = end;
  }
  if (!frame) return false;
  // Every coefficient of the block smoothing's window exact: one decoder smooths nothing.
  for (int c = 0; c < cd.components; ++c)
    for (int coef = 0; coef < 10; ++coef)
      if (coef_bits[c][coef] != 0) return false;
  for (int c = 0; c < cd.components; ++c)
    if (ac_bytes[c] > 0) cd.chain[cd.chains++] = Chain{.component = c, .bytes = ac_bytes[c]};
  std::sort(cd.chain, cd.chain + cd.chains, [](const Chain& a, const Chain& b) { return a.bytes > b.bytes; });
  return cd.chains >= 2;
}

// The start of the frame header of the JPEG stream in `in`: its marker, then its length,
// sample precision, height, width and component count. Found by walking the segments before
// it, reading only their markers and lengths and seeking over their contents, so that a large
// metadata block costs no memory. False when the file does not start with SOI and segments up
// to a frame (a scan or EOI first, bytes that are not a marker, the file's end).
bool read_frame_header(std::FILE* in, std::uint64_t size, JOCTET (&frame)[9]) {
  JOCTET soi[2];
  if (std::fread(soi, 1, 2, in) != 2 || soi[0] != 0xFF || soi[1] != 0xD8) return false;
  std::uint64_t at = 2;
  for (;;) {
    int c = std::fgetc(in);
    if (c != 0xFF) return false;
    while ((c = std::fgetc(in)) == 0xFF) ++at;
    if (c == EOF) return false;
    at += 2;
    const auto m = static_cast<JOCTET>(c);
    if (m == 0xDA || m == 0xD9 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) return false;
    JOCTET length[2];
    if (std::fread(length, 1, 2, in) != 2) return false;
    const std::size_t n = be16(length);
    if (n < 2 || at + n > size) return false;
    if (is_frame_marker(m)) {
      frame[0] = m;
      frame[1] = length[0];
      frame[2] = length[1];
      return std::fread(frame + 3, 1, 6, in) == 6;
    }
    if (std::fseek(in, static_cast<long>(n - 2), SEEK_CUR) != 0) return false;
    at += n;
  }
}

// The source manager of one stream: the pieces of the source that the stream has, in order.
extern "C" void stream_init(j_decompress_ptr d) {
  auto* src = reinterpret_cast<StreamSource*>(d->src);
  src->next = 0;
  src->pub.bytes_in_buffer = 0;
}

extern "C" boolean stream_fill(j_decompress_ptr d) {
  auto* src = reinterpret_cast<StreamSource*>(d->src);
  const ChainDecode& cd = *src->decode;
  while (src->next < cd.pieces.size()) {
    const SourcePiece& piece = cd.pieces[src->next++];
    if (piece.owner == kEveryStream || piece.owner == src->owner) {
      src->pub.next_input_byte = cd.bytes.get() + piece.from;
      src->pub.bytes_in_buffer = piece.to - piece.from;
      return TRUE;
    }
  }
  // Past EOI, as the library's own sources do at the end of a file.
  static const JOCTET kEoi[] = {0xFF, JPEG_EOI};
  WARNMS(d, JWRN_JPEG_EOF);
  src->pub.next_input_byte = kEoi;
  src->pub.bytes_in_buffer = 2;
  return TRUE;
}

extern "C" void stream_skip(j_decompress_ptr d, long count) {
  jpeg_source_mgr* src = d->src;
  if (count <= 0) return;
  while (static_cast<std::size_t>(count) > src->bytes_in_buffer) {
    count -= static_cast<long>(src->bytes_in_buffer);
    (void)stream_fill(d);
  }
  src->next_input_byte += count;
  src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

extern "C" void stream_term(j_decompress_ptr) {}

// A chain's decoder, as plain C data like the photo's own codec: `err` first, the jump
// target beside it.
struct ChainCodec {
  jpeg_error_mgr err;
  std::jmp_buf jump;
  jpeg_decompress_struct d;
  bool have_d;
  ArrayMemory arrays;
  StreamSource source;
  Chain* chain;
};
static_assert(std::is_standard_layout_v<ChainCodec>);

extern "C" void chain_error_exit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ChainCodec*>(cinfo->err)->jump, 1);
}

// Called as the decoder warns of bytes left over before a marker: true when those bytes lie
// in one of the stream's own scans and the marker is the one that follows them in the file,
// so that every stream of the file has the same bytes there. The library has taken the
// source's bytes up to the last one left over; past it, only fill bytes and the marker.
bool left_over_in_own_scan(const ChainCodec& h) {
  const ChainDecode& cd = *h.source.decode;
  if (h.source.next == 0 || h.source.next > cd.pieces.size()) return false;
  const std::size_t current = h.source.next - 1;  // the piece the marker was read from
  const SourcePiece& piece = cd.pieces[current];
  // Nothing of the current piece taken yet: the bytes left over end the piece before it, which
  // must then be the stream's own and the file's piece before the marker's.
  const bool marker_starts_piece = h.source.pub.bytes_in_buffer == piece.to - piece.from;
  const std::size_t with_bytes = marker_starts_piece ? current - 1 : current;
  return !(marker_starts_piece && current == 0) && cd.pieces[with_bytes].owner == h.source.owner;
}

// A chain's stream holds AC scans without the DC scans before them, which the photo's own
// decoder reads: the library's warning about that is expected, and so is padding after one of
// its scans, which changes no coefficient. Any other warning fails the chain. Other bytes left
// over in one of its scans, before the marker that follows that scan in the file, are damage
// that one decoder of the file meets at the same bytes, with the same count and marker: the
// chain keeps the library's text of it for the photo.
extern "C" void chain_emit_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  if (cinfo->err->msg_code == JWRN_BOGUS_PROGRESSION && cinfo->err->msg_parm.i[1] == 0) return;
  auto* h = reinterpret_cast<ChainCodec*>(cinfo->err);
  if (cinfo->err->msg_code == JWRN_EXTRANEOUS_DATA) {
    if (skipped_padding(h->source, cinfo->err->msg_parm.i[0])) return;
    if (left_over_in_own_scan(*h)) {
      h->chain->damaged = true;
      h->chain->code = cinfo->err->msg_code;
      (*cinfo->err->format_message)(cinfo, h->chain->message);
    }
  }
  chain_error_exit(cinfo);
}

// Padding before a restart marker is dropped from the decoder's count (jpeg_padding.hpp).
extern "C" boolean chain_read_restart(j_decompress_ptr d) {
  const long long count = restart_skipped(d);
  const auto* h = reinterpret_cast<const ChainCodec*>(d->err);
  return restart_read(d, count > 0 && skipped_padding(h->source, count, 1));
}

bool run_chain(ChainCodec& h, ChainDecode& cd, Chain& chain) {
  if (setjmp(h.jump)) return false;
  const int component = chain.component;
  h.chain = &chain;
  jpeg_decompress_struct& d = h.d;
  d.err = jpeg_std_error(&h.err);
  h.err.error_exit = chain_error_exit;
  h.err.emit_message = chain_emit_message;
  jpeg_create_decompress(&d);
  h.have_d = true;
  use_array_memory(reinterpret_cast<j_common_ptr>(&d), h.arrays, nullptr);
  h.arrays.shared = &cd.buffers;
  h.arrays.zero_from = 1;
  use_stream(d, h.source, cd, component);
  wrap_restart_reading(&d, chain_read_restart);
  if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK) return false;
  // Reads every scan of the stream into the shared buffers.
  if (jpeg_read_coefficients(&d) == nullptr) return false;
  return true;
}

}  // namespace

std::shared_ptr<ChainDecode> plan_chains(std::FILE* in, SourceBudget& budget) {
  struct stat st {};
  if (::fstat(::fileno(in), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(kMinChainBytes))
    return nullptr;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Only a progressive frame of 8-bit samples and enough pixels is worth holding whole.
  JOCTET f[9];
  const bool candidate = read_frame_header(in, size, f) && f[0] == 0xC2 && f[3] == 8 &&
                         static_cast<std::uint64_t>(be16(f + 4)) * be16(f + 6) >= kChainPixels;
  std::rewind(in);
  if (!candidate || size > SIZE_MAX || !budget.take(static_cast<std::size_t>(size))) return nullptr;
  std::shared_ptr<ChainDecode> cd;
  try {
    cd = std::make_shared<ChainDecode>();
  } catch (const std::bad_alloc&) {
    budget.give_back(static_cast<std::size_t>(size));
    return nullptr;
  }
  cd->size = static_cast<std::size_t>(size);
  // Not zeroed first: every byte is read into.
  cd->bytes.reset(new (std::nothrow) JOCTET[cd->size]);
  if (!cd->bytes) {
    budget.give_back(cd->size);
    return nullptr;
  }
  cd->budget = &budget;  // given back with the bytes
  // A file that changes size meanwhile is read by one decoder, as it stands then.
  const std::size_t got = std::fread(cd->bytes.get(), 1, cd->size, in);
  const bool whole = got == cd->size && std::fgetc(in) == EOF;
  std::rewind(in);
  if (!whole) return nullptr;
  try {
    if (!read_layout(*cd)) return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return cd;
}

void use_stream(jpeg_decompress_struct& d, StreamSource& source, const ChainDecode& cd, int owner) {
  source = StreamSource{};
  source.decode = &cd;
  source.owner = owner;
  source.pub.init_source = stream_init;
  source.pub.fill_input_buffer = stream_fill;
  source.pub.skip_input_data = stream_skip;
  source.pub.resync_to_restart = jpeg_resync_to_restart;
  source.pub.term_source = stream_term;
  d.src = &source.pub;
}

const StreamSource* as_stream(const jpeg_source_mgr* src) {
  return src != nullptr && src->fill_input_buffer == stream_fill ? reinterpret_cast<const StreamSource*>(src)
                                                                 : nullptr;
}

bool skipped_padding(const StreamSource& source, long long count, std::size_t behind) {
  const ChainDecode& cd = *source.decode;
  if (!cd.bytes || source.next == 0 || source.next > cd.pieces.size()) return false;
  const JOCTET* const base = cd.bytes.get();
  std::size_t current = source.next - 1;
  const JOCTET* at = source.pub.next_input_byte;
  // Anywhere else (the end put after the last piece), nothing was skipped from the source.
  if (at < base + cd.pieces[current].from || at > base + cd.pieces[current].to) return false;
  if (behind > 0) {
    if (static_cast<std::size_t>(at - (base + cd.pieces[current].from)) < behind) return false;
    at -= behind;
  } else if (at == base + cd.pieces[current].from) {
    do {
      if (current == 0) return false;
      --current;
    } while (cd.pieces[current].owner != kEveryStream && cd.pieces[current].owner != source.owner);
    at = base + cd.pieces[current].to;
  }
  return skipped_padding(base + cd.pieces[current].from, at, count);
}

bool prepare_buffers(ChainDecode& cd, jpeg_decompress_struct& d, ArrayMemory& d_arrays,
                     CoefficientMemory* memory) {
  if (d.num_components != cd.components || !d.progressive_mode) return false;
  ArrayMemory& b = cd.buffers;
  b = ArrayMemory{};
  b.cache = memory;
  // The buffers the library asks for when decompression starts: per component, its blocks
  // rounded up to whole MCUs.
  auto round_up = [](JDIMENSION x, int unit) { return (x + unit - 1) / unit * unit; };
  b.count = d.num_components;
  for (int ci = 0; ci < d.num_components; ++ci) {
    const jpeg_component_info& comp = d.comp_info[ci];
    b.arrays[ci] = CoefArray{.rows = nullptr,
                             .rows_in_array = round_up(comp.height_in_blocks, comp.v_samp_factor),
                             .blocks_per_row = round_up(comp.width_in_blocks, comp.h_samp_factor),
                             .max_access = 0,
                             .first_undef_row = 0,
                             .pre_zero = TRUE,
                             .zero_from = 0};
  }
  if (!lay_out(b, memory)) return false;
  b.realized = true;
  // The DC scans set coefficient 0 of every block, and a component's AC scans take its
  // coefficients 1-63 as zero: each chain's decoder zeroes those as it first writes a row,
  // and nothing zeroes coefficient 0. (Blocks that pad the last MCU of a row or column may
  // hold anything; no decoder turns them into samples.)
  d_arrays.shared = &b;
  d_arrays.zero_from = DCTSIZE2;
  d.do_block_smoothing = FALSE;
  return true;
}

void decode_chain(ChainDecode& cd, int index, bool by_pool) noexcept {
  Chain& chain = cd.chain[index];
  {
    std::lock_guard lock(cd.mutex);
    if (chain.claimed) return;
    chain.claimed = true;
    chain.by_pool = by_pool;
    ++cd.running;
  }
  auto h = std::unique_ptr<ChainCodec>(new (std::nothrow) ChainCodec{});
  const bool ok = h && run_chain(*h, cd, chain);
  if (h && h->have_d) jpeg_destroy_decompress(&h->d);
  std::lock_guard lock(cd.mutex);
  chain.finished = true;
  chain.failed = !ok;
  --cd.running;
  cd.cv.notify_all();
}

ChainsRead finish_chains(ChainDecode& cd, const Chain** failed_chain) {
  for (int i = 0; i < cd.chains; ++i) decode_chain(cd, i, false);
  std::unique_lock lock(cd.mutex);
  cd.cv.wait(lock, [&] { return cd.running == 0; });
  const Chain* failed = nullptr;
  for (int i = 0; i < cd.chains; ++i) {
    const Chain& chain = cd.chain[i];
    if (!chain.finished) return ChainsRead::Failed;
    if (!chain.failed) continue;
    if (failed != nullptr || !chain.damaged) return ChainsRead::Failed;
    failed = &chain;
  }
  if (failed == nullptr) return ChainsRead::Read;
  *failed_chain = failed;
  return ChainsRead::Damaged;
}

void settle(ChainDecode& cd) {
  std::unique_lock lock(cd.mutex);
  for (int i = 0; i < cd.chains; ++i) cd.chain[i].claimed = true;
  cd.cv.wait(lock, [&] { return cd.running == 0; });
}

}  // namespace services::compression::codec
