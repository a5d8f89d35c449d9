// Stage 1 (duplicate filter) and stage 3 (metadata writer) on a real history file, stage 3
// also on a small file system that fills up.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "db_fixture.hpp"
#include "photos.hpp"
#include "services/compression/dedup.hpp"
#include "services/compression/metadata_writer.hpp"
#include "services/exif/digest.hpp"
#include "core/log.hpp"

using namespace services::compression;

namespace {

FileInfoV2 file(const std::string& path) {
  return {path, "in/" + path.substr(path.rfind('/') + 1), path.substr(path.rfind('/') + 1), 10};
}

CompressedFileResult result(int i, const std::string& dir) {
  return {"/in/" + std::to_string(i) + ".jpg",
          dir + "/" + std::to_string(i) + ".jpg",
          std::string(31, 'a') + std::to_string(i % 10),
          1000,
          400,
          std::to_string(i) + ".jpg"};
}

struct Stage1 {
  std::vector<FileInfoV2> sent;
  std::uint32_t completed = 0, failed = 0;
};

Stage1 run_stage1(services::db::Database db, std::vector<FileInfoV2> files, bool cancelled) {
  auto [tx, rx] = util::make_channel<FileInfoV2>(5000);
  auto cancel = state::new_shared_flag();
  cancel->store(cancelled);
  auto completed = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto failed = std::make_shared<std::atomic<std::uint32_t>>(0);
  discover_and_dedup_files(std::move(files), std::move(tx), db, cancel, completed, failed);
  Stage1 out;
  while (auto f = rx.recv()) out.sent.push_back(*f);  // ends: stage 1 dropped the only sender
  out.completed = completed->load();
  out.failed = failed->load();
  return out;
}

}  // namespace

TEST(CompressionStage1, DropsOnlyFilesCompressedSuccessfullyUnderTheSamePath) {
  core::log::set_console(core::log::Console::Off);
  testing_support::DbFixture fx;
  auto db = fx.open();
  auto rows = build_metadata_entries({result(1, "/out"), result(2, "/out")}, fx.kNow);
  rows[1].success = false;  // only a failed attempt: not a duplicate
  rows[0].input_file_path = "/in/done.jpg";
  rows[1].input_file_path = "/in/failed.jpg";
  ASSERT_TRUE(db.insert_compression_metadata_batch(rows));

  core::log::Capture cap;
  auto s = run_stage1(
      db, {file("/in/done.jpg"), file("/in/failed.jpg"), file("/in/DONE.jpg"), file("/in/new.jpg")}, false);
  ASSERT_EQ(s.sent.size(), 3u);
  EXPECT_EQ(s.sent[0].absolute_path, "/in/failed.jpg");
  EXPECT_EQ(s.sent[1].absolute_path, "/in/DONE.jpg") << "the path comparison is exact";
  EXPECT_EQ(s.completed, 1u);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_TRUE(cap.contains("📊 STAGE 1 STATS: 1 duplicates skipped, 0 DB errors, 3 sent to compression"));

  core::log::Capture cancelled;
  auto c = run_stage1(db, {file("/in/new.jpg")}, true);
  EXPECT_TRUE(c.sent.empty());
  EXPECT_TRUE(cancelled.contains(core::log::Level::Warn, "❌ STAGE 1: Cancelled after processing 0 files"));
  EXPECT_FALSE(cancelled.contains("STAGE 1 COMPLETED"));

  // A database that cannot answer: each file is counted failed and completed, none is sent.
  fx.exec("DROP TABLE compression_metadata");
  core::log::Capture broken;
  auto e = run_stage1(db, {file("/in/a.jpg"), file("/in/b.jpg")}, false);
  EXPECT_TRUE(e.sent.empty());
  EXPECT_EQ(e.failed, 2u);
  EXPECT_EQ(e.completed, 2u);
  EXPECT_TRUE(broken.contains(core::log::Level::Error, "🔍 STAGE 1: Database error checking file a.jpg: "));
}

TEST(CompressionStage3, BatchesOfThreeHundredAndAFinalFlush) {
  core::log::set_console(core::log::Console::Off);
  testing_support::DbFixture fx;
  auto db = fx.open();
  testing_support::TempDir out;
  for (std::size_t total : {299u, 300u}) {
    fx.exec("DELETE FROM compression_metadata");
    core::log::Capture cap;
    auto [tx, rx] = util::make_channel<CompressedFileResult>(2500);
    auto failed = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::thread worker(metadata_worker,
                       MetadataWorkerContext{std::move(rx), db, state::new_shared_flag(),
                                             std::make_shared<RunHistory>(), nullptr, failed});
    for (std::size_t i = 0; i < total; ++i)
      ASSERT_TRUE(tx.send(result(static_cast<int>(i), out.path().string())));
    tx.reset();
    worker.join();
    EXPECT_EQ(fx.count("compression_metadata"), static_cast<std::int64_t>(total));
    // The outputs do not exist, so every digest write failed and every row says so: a later
    // run makes the outputs again. The run's count of failed files (which its answer is made
    // from) agrees with the rows.
    EXPECT_EQ(failed->load(), total);
    EXPECT_EQ(
        fx.scalar("SELECT COUNT(*) FROM compression_metadata WHERE success = 0 AND output_md5_hash = '' "
                  "AND compression_config = '{}' AND compression_ratio = 40.0 "
                  "AND error_message LIKE 'Failed to write EXIF: %No such file or directory'"),
        static_cast<std::int64_t>(total));
    if (total == 300) {
      EXPECT_TRUE(cap.contains("📝 STAGE 3: Flushing batch of 300 files (full batch)"));
      EXPECT_TRUE(cap.contains("✅ STAGE 3 COMPLETED: 300 files processed, 1 batches"));
    } else {
      EXPECT_TRUE(cap.contains("📝 STAGE 3: Channel disconnected, flushing final batch of 299 files"));
      EXPECT_TRUE(cap.contains("✅ STAGE 3 COMPLETED: 299 files processed, 1 batches"));
    }
    EXPECT_TRUE(cap.contains(core::log::Level::Warn, "📝 STAGE 3: Failed to write EXIF metadata for "));
  }

  // Cancelled with an empty buffer: the worker ends without waiting for the queue.
  auto cancel = state::new_shared_flag();
  cancel->store(true);
  auto [tx, rx] = util::make_channel<CompressedFileResult>(2500);
  core::log::Capture cap;
  metadata_worker(MetadataWorkerContext{std::move(rx), db, cancel});
  EXPECT_TRUE(cap.contains(core::log::Level::Warn, "📝 STAGE 3: Cancelled with no pending data"));
}

// A disk that fills up under the digest write: the output stays as it was, without its
// digest, and its row records the failure, so the next run compresses the file again; once
// there is room, that run's digest write and row succeed.
TEST(CompressionStage3, DigestWriteOnAFullDiskRecordsTheFailure) {
  core::log::set_console(core::log::Console::Off);
  testing_support::DbFixture fx;
  auto db = fx.open();
  testing_support::TempDir disk;
  if (::mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "no small file system to fill: mount: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk.path().string()};

  const std::filesystem::path out = disk.path() / "out.jpg";
  testsupport::convert_image("-size 64x48 xc:olive -quality 90", out);
  ASSERT_EQ(testsupport::run_command("exiftool -q -overwrite_original -Model=TestCam " +
                                     testsupport::shell_quote(out.string()))
                .exit_code,
            0);
  const std::string before = testsupport::read_file_bytes(out);
  {
    std::ofstream filler(disk.path() / "filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    while (filler.write(chunk.data(), chunk.size()) && filler.flush()) {
    }
  }
  const CompressedFileResult r{"/in/out.jpg", out.string(),  std::string(32, 'c'),
                               1000,          before.size(), "out.jpg"};
  auto run_stage3 = [&] {
    auto [tx, rx] = util::make_channel<CompressedFileResult>(2500);
    ASSERT_TRUE(tx.send(r));
    tx.reset();
    metadata_worker(MetadataWorkerContext{std::move(rx), db, state::new_shared_flag()});
  };

  core::log::Capture full;
  run_stage3();
  EXPECT_TRUE(full.contains(core::log::Level::Warn, "📝 STAGE 3: Failed to write EXIF metadata for " +
                                                        out.string() +
                                                        ": Failed to write EXIF: No space left on device"));
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM compression_metadata WHERE success = 0 AND "
                      "error_message = 'Failed to write EXIF: No space left on device'"),
            1);
  EXPECT_EQ(testsupport::read_file_bytes(out), before);
  EXPECT_EQ(testsupport::list_names(disk.path()), (std::vector<std::string>{"filler", "out.jpg"}));
  auto again = run_stage1(db, {file("/in/out.jpg")}, false);
  ASSERT_EQ(again.sent.size(), 1u) << "the next run compresses the file again";

  std::filesystem::remove(disk.path() / "filler");
  run_stage3();
  EXPECT_EQ(fx.count("compression_metadata"), 1);
  EXPECT_EQ(
      fx.scalar("SELECT COUNT(*) FROM compression_metadata WHERE success = 1 AND error_message IS NULL"), 1);
  EXPECT_EQ(services::exif::read_exif_metadata(out.string()).entries["md5_raw"], r.md5_hash);
  EXPECT_TRUE(run_stage1(db, {file("/in/out.jpg")}, false).sent.empty());
}
