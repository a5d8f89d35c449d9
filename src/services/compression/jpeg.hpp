#pragma once
// Re-encoding one JPEG file through libjpeg's jpeglib interface.
//
// Decoded data goes straight into the encoder, in the file's own colour space (YCbCr, YCCK
// and grayscale pass without colour conversion): as downsampled planes when the encoder's
// default sampling equals the source's, otherwise as scanlines. Huffman tables are
// optimised; chroma subsampling is the library's default for the colour space. With keep_metadata the
// source's APP0-APP15 and COM markers are written back after the encoder's own JFIF or Adobe marker, without
// doubling those two.
//
// Idle threads of a pool may help with one photo, and the output is byte for byte the same
// either way: a photo may have its decoding taken over, between two units of rows, the rows
// passing to the encoder in their order through a small ring; and
// the later scans of a large progressive photo are encoded in runs by encoders of their own
// from the same coefficients, each run's bytes put after the scans before it; and the AC
// scans of a large progressive source are decoded per component by decoders of their own,
// into the same coefficient buffers (jpeg_chains.hpp).
//
// The coefficient buffers of progressive and Huffman-optimised coding come from a
// CoefficientMemory, so that a run reuses them from photo to photo.
//
// The output is written under a temporary name in the output's folder and renamed onto
// the output path only when the whole image was encoded.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "services/compression/coefficient_memory.hpp"
#include "services/compression/source_budget.hpp"
#include "services/compression/worker_pool.hpp"
#include "services/exif/digest.hpp"

namespace services::compression {

struct JpegParams {
  std::uint32_t quality = 80;  // 0-100 (0 is encoded as 1, as libjpeg does); above 100 fails
  bool progressive = false;
  bool keep_metadata = true;
  // The source's MD5 (32 hex digits), or empty. When given, the output's first EXIF segment
  // is written with the digest comment already in it, byte for byte as
  // services::exif::embed_md5_in_exif would set it afterwards; an output that cannot take it
  // is written without it.
  std::string digest_md5{};
  // The pool whose idle threads may decode the photo while the calling thread encodes it, and
  // encode its later scans; the output is the same either way. None: the calling thread does
  // all of it.
  WorkerPool* helpers = nullptr;
  // The photo its batch waits for (the batch's largest): the offer of help with its decoding
  // goes ahead of the queued files instead of behind them.
  bool urgent = false;
  // Where the whole-image coefficient buffers come from and go back to; none: blocks of
  // their own, unmapped after the photo.
  CoefficientMemory* memory = nullptr;
  // With helpers: the room for whole sources in memory, shared with the other photos on the
  // pool, which a large progressive source must fit into to have its scans decoded apart;
  // none: no source is held whole.
  SourceBudget* source_budget = nullptr;
};

// What a compression did beside the image: the digest comment, and the help it had.
struct JpegOutcome {
  bool written = false;  // the digest comment
  // Why the output cannot take the comment (embed_md5_in_exif's refusal for it), when not written.
  std::optional<services::exif::DigestWriteError> refused;
  // The bytes the comment added to the output.
  std::uint64_t added_bytes = 0;
  // An idle thread of params.helpers decoded the photo while this one encoded it.
  bool helped = false;
  // Runs of the encoder's scans that idle threads of params.helpers encoded.
  std::uint32_t shared_parts = 0;
  // Components of a large progressive source whose AC scans idle threads of params.helpers
  // decoded.
  std::uint32_t shared_chains = 0;
};

// Images with more pixels than this fail instead of exhausting memory (the coefficient
// buffers of progressive and Huffman-optimised coding grow with the pixel count).
inline constexpr std::uint64_t kMaxJpegPixels = 120'000'000;

// Error codes of the checks made here; library errors carry libjpeg's message code and
// file errors their errno value.
enum JpegErrorCode : int {
  kJpegQualityAboveMax = 1001,
  kJpegNotJpeg = 1002,
  kJpegTooLarge = 1003,
  kJpegUnsupportedColorSpace = 1004,
  kJpegCorruptData = 1005,
  kJpegTooManyScans = 1006,
  kJpegNotRegularFile = 1007,  // the source is a FIFO, a device or a socket
};

struct JpegError {
  std::string message;
  int code = 0;
  // "message (code N)"
  std::string diagnostic() const;
};

// Compresses `source` into `output` (replacing it on success). On failure `output` is left
// as it was and no temporary file remains. The answer tells what became of the digest
// comment (nothing written when params.digest_md5 is empty).
std::expected<JpegOutcome, JpegError> compress_jpeg(const std::string& source, const std::string& output,
                                                    const JpegParams& params);

}  // namespace services::compression
