#pragma once
// Decoding the scans of one large progressive source on several threads.
//
// In a progressive file the DC scans carry coefficient 0 of every block, and each AC scan,
// of one component alone, refines coefficients 1-63 of that component. So the DC scans
// depend only on one another, and each component's AC scans only on one another: the file
// decodes as several streams, each the file's own bytes without the scans of the others. The
// photo's own decoder reads the DC scans; each component's AC scans are read by a decoder of
// their own, which idle pool threads may run; all of them write into the same coefficient
// buffers, each into coefficients that no other touches. Once every stream is read, the
// buffers hold what one decoder of the whole file would have, and the photo's decoder makes
// its rows from them as usual.
//
// Only a file that one decoder reads without a warning (padding after a scan aside), and whose
// scans leave every coefficient exact, is read apart (see plan_chains). Any failure of the
// streams sends the caller back to one decoder of the whole file, which fails or warns as it
// always has.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "services/compression/jpeg_buffers.hpp"
#include "services/compression/source_budget.hpp"

namespace services::compression::codec {

// Below this many pixels a source is read by one decoder: setting up more would take a good
// part of what they save.
constexpr std::uint64_t kChainPixels = 4'000'000;
// Sources with more scans than this are read by one decoder (real files have about ten).
constexpr int kMaxChainScans = 64;

// Who reads a piece of the source.
constexpr int kEveryStream = -2;  // bytes outside scans: every stream has them
constexpr int kDcStream = -1;     // the DC scans: the photo's own decoder
// (0..3: the AC scans of that component)

struct SourcePiece {
  std::size_t from;
  std::size_t to;
  int owner;
};

// The AC scans of one component, read by a decoder of their own.
struct Chain {
  int component = 0;
  std::size_t bytes = 0;  // of its scans, for the order in which they are taken
  // Under the decode's mutex:
  bool claimed = false;  // a decoder has started on it, or the photo has given up on it
  bool by_pool = false;
  bool finished = false;
  bool failed = false;
  // Failed on damage in its own scans that one decoder of the whole file meets at the same
  // bytes, with the library's code and text for it (see finish_chains).
  bool damaged = false;
  int code = 0;
  char message[JMSG_LENGTH_MAX] = {};
};

// One source's streams and their shared coefficient buffers.
struct ChainDecode {
  // The whole source, taken from `budget`, until every stream has been read.
  std::unique_ptr<JOCTET[]> bytes;
  std::size_t size = 0;
  SourceBudget* budget = nullptr;
  std::vector<SourcePiece> pieces;
  int components = 0;
  int chains = 0;
  Chain chain[MAX_COMPONENTS] = {};  // the largest first
  // The coefficient buffers every stream's decoder writes into (laid out by prepare_buffers).
  ArrayMemory buffers{};
  CoefficientMemory* memory = nullptr;

  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;  // chain decoders at work

  ChainDecode() = default;
  ChainDecode(const ChainDecode&) = delete;
  ChainDecode& operator=(const ChainDecode&) = delete;
  ~ChainDecode() {
    release_bytes();
    give_back(buffers);
  }
  // Frees the source's bytes and gives them back to the budget: once the photo's decoder has
  // read its stream and every chain is finished (or none will start), nothing reads them.
  void release_bytes() noexcept {
    if (!bytes) return;
    bytes.reset();
    if (budget) budget->give_back(size);
  }
};

// Plans the streams of `in` (a regular file at its start). Its segments are walked up to the
// frame first, reading only their markers and lengths; only a progressive frame large enough
// to read apart makes the whole file be read into memory, and only when `budget` has room for
// it. Null when the file is not one to read apart, or does not fit; `in` is then back at its
// start.
std::shared_ptr<ChainDecode> plan_chains(std::FILE* in, SourceBudget& budget);

// Makes the photo's decoder read the DC stream: every byte of the source but the AC scans.
// `source` must outlive the decoder's reading.
struct StreamSource {
  jpeg_source_mgr pub;
  const ChainDecode* decode;
  int owner;
  std::size_t next;
};
void use_stream(jpeg_decompress_struct& d, StreamSource& source, const ChainDecode& cd, int owner);
// `src` as a stream's source, or null when it is another kind.
const StreamSource* as_stream(const jpeg_source_mgr* src);

// The decoder reading `source` has skipped `count` bytes before the marker it has just met:
// true when they are padding (jpeg_padding.hpp). They end the piece the source stands in or,
// when nothing of that piece is taken yet, the stream's piece before it; with `behind`, that
// many bytes before where the source stands in its piece.
bool skipped_padding(const StreamSource& source, long long count, std::size_t behind = 0);

// After jpeg_read_header on the photo's decoder: lays out and zeroes the shared buffers as
// the library asks for them (from `memory`), and makes them the decoder's. The decoder does
// no block smoothing (the scans leave none to do). False when no memory is left.
bool prepare_buffers(ChainDecode& cd, jpeg_decompress_struct& d, ArrayMemory& d_arrays,
                     CoefficientMemory* memory);

// Reads chain `index` unless a decoder has claimed it already. `by_pool`: called as a pool job.
void decode_chain(ChainDecode& cd, int index, bool by_pool) noexcept;

enum class ChainsRead {
  Read,     // every chain is read: the buffers hold the file's coefficients
  Damaged,  // the file is damaged, as one decoder of it would find: `failed_chain` tells how
  Failed,   // the file is to be read again by one decoder, whose answer is the one given
};

// After the photo's decoder has read the DC stream: reads the chains nobody has claimed, then
// waits for the others. Damaged when one chain alone failed, on damage that one decoder of the
// whole file would meet first: every other stream read cleanly, so every scan before that
// damage is sound, and one decoder would stop there with the same warning. Reading the file
// again would only come to the same answer after doing all the work once more.
ChainsRead finish_chains(ChainDecode& cd, const Chain** failed_chain);

// Gives up the chains nobody claimed and waits until no chain decoder is at work: after this
// the shared buffers may go.
void settle(ChainDecode& cd);

}  // namespace services::compression::codec
