// Prints the throughput of the history database's batch paths on a real file: the
// compression batch (one transaction, cached statement), the hash batch, and the
// converted-file lookup of a full parameter list.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "services/db/database.hpp"
#include "core/log.hpp"
#include "temp_dir.hpp"

namespace {

// Calls f exactly once and returns the wall time in fractional seconds. steady_clock cannot jump
// when the system time is set, so the difference is never negative.
template <class F>
double seconds(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  core::log::set_console(core::log::Console::Off);
  testing_support::TempDir dir;
  auto db = services::db::Database::open(dir / "metadata.db");
  if (!db) return 1;

  constexpr int kBatches = 20, kPerBatch = 500;
  // The timed span covers building the 500 records of each batch as well as inserting them, so the
  // rows/s figure understates the database's own speed.
  double t = seconds([&] {
    for (int b = 0; b < kBatches; ++b) {
      std::vector<records::CompressionMetadata> batch;
      for (int i = 0; i < kPerBatch; ++i) {
        records::CompressionMetadata m;
        // Batch and index together keep ids and paths distinct over all 20 * 500 = 10000 rows: b =
        // 3, i = 7 gives "3-7" and "/in/3-7.jpg". The duplicate test at the end rebuilds paths of
        // this form.
        m.id = std::to_string(b) + "-" + std::to_string(i);
        m.input_file_path = "/in/" + m.id + ".jpg";
        m.output_file_path = "/out/" + m.id + ".jpg";
        m.input_md5_hash = "md5-" + m.id;
        m.compression_config = "{}";
        m.original_size = 1000;
        m.compressed_size = 400;
        m.timestamp = 1;
        m.success = true;
        batch.push_back(std::move(m));
      }
      if (!db->insert_compression_metadata_batch(batch)) std::abort();
    }
  });
  std::printf("compression batch: %d rows in %.3f s (%.0f rows/s)\n", kBatches * kPerBatch, t,
              kBatches * kPerBatch / t);

  // Built before the clock starts, unlike the records above, so this figure holds the insert
  // alone.
  std::vector<std::string> hashes;
  for (int i = 0; i < 10000; ++i) hashes.push_back("hash-" + std::to_string(i));
  t = seconds([&] {
    if (!db->insert_hashes("E", hashes)) std::abort();
  });
  std::printf("hash batch: %zu rows in %.3f s (%.0f rows/s)\n", hashes.size(), t, hashes.size() / t);

  std::vector<std::string> paths;
  for (int i = 0; i < 32764; ++i) paths.push_back("/in/" + std::to_string(i) + ".heic");
  t = seconds([&] {
    if (!db->get_converted_heic_files("/in", "/out", paths)) std::abort();
  });
  std::printf("converted-file lookup: %zu paths in %.3f s\n", paths.size(), t);

  t = seconds([&] {
    // Batch 3 holds 500 paths, so 1000 lookups ask for each one twice: i = 0 and i = 500 both give
    // "/in/3-0.jpg".
    for (int i = 0; i < 1000; ++i)
      if (!db->is_file_compressed("/in/3-" + std::to_string(i % kPerBatch) + ".jpg")) std::abort();
  });
  std::printf("duplicate test: 1000 lookups in %.3f s\n", t);
  return 0;
}
