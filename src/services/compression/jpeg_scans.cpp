#include "services/compression/jpeg_scans.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include <jerror.h>

#include "services/compression/jpeg.hpp"

namespace services::compression::codec {

namespace {

// Roughly what a scan costs to encode: its blocks, times a weight for the kind of scan.
double scan_cost(const jpeg_compress_struct& c, const jpeg_scan_info& scan) {
  int max_h = 1, max_v = 1;
  for (int ci = 0; ci < c.num_components; ++ci) {
    max_h = std::max(max_h, c.comp_info[ci].h_samp_factor);
    max_v = std::max(max_v, c.comp_info[ci].v_samp_factor);
  }
  // The component's size in blocks, as the library works it out when compression starts.
  auto blocks = [](JDIMENSION size, int samp, int max) {
    const std::uint64_t unit = static_cast<std::uint64_t>(max) * DCTSIZE;
    const std::uint64_t n = (static_cast<std::uint64_t>(size) * samp + unit - 1) / unit;  // rounded up
    return static_cast<double>(n);
  };
  double n = 0;
  for (int i = 0; i < scan.comps_in_scan; ++i) {
    const jpeg_component_info& comp = c.comp_info[scan.component_index[i]];
    n += blocks(c.image_width, comp.h_samp_factor, max_h) * blocks(c.image_height, comp.v_samp_factor, max_v);
  }
  double weight = 0;
  if (scan.Ss == 0)
    weight = scan.Ah == 0 ? 0.5 : 0.3;
  else if (scan.Ah == 0)
    weight = 0.3 + 0.7 * (scan.Se - scan.Ss + 1) / 63.0;
  else
    weight = scan.Al == 0 ? 1.5 : 1.0;
  return n * weight;
}

// A part's encoder, as plain C data like the photo's own codec: `err` first, the jump
// target beside it.
struct PartCodec {
  jpeg_error_mgr err;
  std::jmp_buf jump;
  jpeg_compress_struct c;
  bool have_c;
  ArrayMemory arrays;  // reads the photo's buffers; owns none
  MemoryDest dest;
  jpeg_scan_info script[kMaxScript];
  jvirt_barray_ptr coefficients[MAX_COMPONENTS];
  int code;
  char message[JMSG_LENGTH_MAX + 96];
};
static_assert(std::is_standard_layout_v<PartCodec>);

extern "C" void part_error_exit(j_common_ptr cinfo) {
  auto* h = reinterpret_cast<PartCodec*>(cinfo->err);
  h->code = cinfo->err->msg_code;
  (*cinfo->err->format_message)(cinfo, h->message);
  std::longjmp(h->jump, 1);
}

// The encoder only reads coefficients that are known good: it has nothing to warn about.
extern "C" void part_emit_message(j_common_ptr, int) {}

// Encodes scans first..last of the script from the photo's coefficients. The library checks
// a script as a whole when it is given the coefficients (the part's own scans, refinements of
// scans it does not hold, would not pass), and reads each scan's parameters only as the scan
// starts: it is checked with a script of as many scans that passes (the DC of every
// component, sent bit by bit), and then given the part's scans.
bool run_part_encoder(PartCodec& h, const ScanSplit& s, const ScanPart& part) {
  if (setjmp(h.jump)) return false;
  jpeg_compress_struct& c = h.c;
  c.err = jpeg_std_error(&h.err);
  h.err.error_exit = part_error_exit;
  h.err.emit_message = part_emit_message;
  jpeg_create_compress(&c);
  h.have_c = true;
  use_array_memory(reinterpret_cast<j_common_ptr>(&c), h.arrays, nullptr);
  use_memory_dest(c, h.dest);
  c.image_width = s.width;
  c.image_height = s.height;
  c.input_components = s.components;
  c.in_color_space = s.in_color_space;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, s.quality, TRUE);
  c.optimize_coding = TRUE;
  const int n = part.last - part.first + 1;
  for (int i = 0; i < n; ++i) {
    jpeg_scan_info& scan = h.script[i];
    scan = jpeg_scan_info{};
    scan.comps_in_scan = c.num_components;
    for (int ci = 0; ci < c.num_components; ++ci) scan.component_index[ci] = ci;
    scan.Ah = i == 0 ? 0 : n - i;
    scan.Al = n - 1 - i;
  }
  c.scan_info = h.script;
  c.num_scans = n;
  std::memcpy(h.coefficients, s.arrays, sizeof h.coefficients);
  jpeg_write_coefficients(&c, h.coefficients);
  c.scan_info = s.script + part.first;
  jpeg_finish_compress(&c);
  return true;
}

}  // namespace

bool find_scans(const JOCTET* p, std::size_t n, ScanUnits& u) {
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
  std::size_t i = 2;
  std::size_t unit_start = 0;
  while (i + 1 < n) {
    if (p[i] != 0xFF) return false;
    const JOCTET m = p[i + 1];
    if (m == 0xD9) return u.header_end != 0 && u.count > 0 && i + 2 == n;
    if (i + 3 >= n) return false;
    const std::size_t seg_end = i + 2 + ((std::size_t{p[i + 2]} << 8) | p[i + 3]);
    if (seg_end < i + 4 || seg_end > n) return false;
    if (is_frame_marker(m)) {
      if (u.header_end != 0) return false;
      u.header_end = unit_start = seg_end;
    } else if (m == 0xDA) {
      if (u.header_end == 0 || u.count == kMaxScript) return false;
      // The data runs to the next marker: a 0xFF that is neither stuffed nor a restart.
      std::size_t j = seg_end;
      for (;;) {
        const void* ff = std::memchr(p + j, 0xFF, n - j);
        if (ff == nullptr) return false;
        j = static_cast<std::size_t>(static_cast<const JOCTET*>(ff) - p);
        if (j + 1 >= n) return false;
        const JOCTET next = p[j + 1];
        if (next != 0x00 && (next < 0xD0 || next > 0xD7)) break;
        j += 2;
      }
      u.begin[u.count] = unit_start;
      u.end[u.count] = j;
      ++u.count;
      unit_start = j;
      i = j;
      continue;
    }
    i = seg_end;
  }
  return false;
}

void plan_parts(ScanSplit& s, const jpeg_compress_struct& c) {
  double cost[kMaxScript];
  double total = 0;
  for (int i = 0; i < s.num_scans; ++i) total += cost[i] = scan_cost(c, s.script[i]);
  s.parts = 0;
  int first = 0;
  double done = 0;
  for (int p = 0; p < kMaxParts && first < s.num_scans; ++p) {
    const double target = total * (p + 1) / kMaxParts;
    int last = first;
    done += cost[first];
    // Each run ends at the scan boundary nearest its share.
    while (last + 1 < s.num_scans && p + 1 < kMaxParts &&
           std::abs(done + cost[last + 1] - target) < std::abs(done - target)) {
      done += cost[++last];
    }
    if (p + 1 == kMaxParts) last = s.num_scans - 1;
    ScanPart& part = s.part[s.parts++];
    part = ScanPart{};
    part.first = first;
    part.last = last;
    first = last + 1;
  }
  // A part's encoder is checked with a script of its length, in which the DC is sent in at
  // most kMaxPartScans bit steps.
  for (int p = 1; p < s.parts; ++p)
    if (s.part[p].last - s.part[p].first + 1 > kMaxPartScans || c.num_components > MAX_COMPS_IN_SCAN)
      s.parts = 1;
}

void encode_part(ScanSplit& s, int index, bool by_pool) noexcept {
  ScanPart& part = s.part[index];
  {
    std::lock_guard lock(s.mutex);
    if (part.claimed) return;
    part.claimed = true;
    part.by_pool = by_pool;
    ++s.running;
  }
  auto h = std::unique_ptr<PartCodec>(new (std::nothrow) PartCodec());
  bool ok = false;
  if (h) {
    ok = run_part_encoder(*h, s, part);
    if (h->have_c) jpeg_destroy_compress(&h->c);
  }
  ScanUnits units;
  if (ok && (!find_scans(h->dest.data, h->dest.size, units) || units.count != part.last - part.first + 1)) {
    ok = false;
    h->code = kJpegCorruptData;
    std::snprintf(h->message, sizeof h->message, "the encoder's output of scans %d-%d could not be read back",
                  part.first + 1, part.last + 1);
  }
  std::lock_guard lock(s.mutex);
  if (ok) {
    part.data = h->dest.data;
    h->dest.data = nullptr;
    part.from = units.begin[0];
    part.to = units.end[units.count - 1];
  } else {
    part.code = h ? h->code : JERR_OUT_OF_MEMORY;
    std::snprintf(part.message, sizeof part.message, "%s", h ? h->message : "out of memory");
  }
  if (h) std::free(h->dest.data);
  part.failed = !ok;
  part.finished = true;
  --s.running;
  s.cv.notify_all();
}

void settle(ScanSplit& s) {
  std::unique_lock lock(s.mutex);
  for (int p = 1; p < s.parts; ++p) s.part[p].claimed = true;
  s.cv.wait(lock, [&] { return s.running == 0; });
}

}  // namespace services::compression::codec
