// The records the pipelines keep: file and hash metadata, compression records, HEIC
// conversion records, download images and multipart uploads, against real database files.
#include <gtest/gtest.h>

#include <algorithm>

#include "db_fixture.hpp"
#include "core/log.hpp"

using testing_support::DbFixture;

namespace {

// Only the id, event and digest vary, so rows made here can differ in nothing else and a
// comparison of their JSON shows which of them was kept.
records::FileMetadata file_meta(std::string id, std::string event, std::string md5) {
  return records::FileMetadata{std::move(id),
                               std::move(event),
                               "folder/E/a.jpg",
                               std::move(md5),
                               R"({"Make":"X"})",
                               1234,
                               "a.jpg",
                               "/photos/a.jpg",
                               "2025-06-15 10:00:00 UTC",
                               DbFixture::kNow,
                               true};
}

// Builds a record whose optional fields agree with each other: a ratio only where there is a
// compressed size, and an error message only on failure.
records::CompressionMetadata compressed(std::string id, std::string input, std::string md5,
                                        std::string output, bool success, std::uint64_t original,
                                        std::optional<std::uint64_t> size,
                                        std::int64_t ts = DbFixture::kNow) {
  records::CompressionMetadata m;
  m.id = std::move(id);
  m.input_file_path = std::move(input);
  m.output_file_path = std::move(output);
  m.input_md5_hash = std::move(md5);
  m.compression_config = R"({"quality":80})";
  m.original_size = original;
  m.compressed_size = size;
  // The cast comes before the division, because 400 / 1000 in integers would be 0 instead of 0.4.
  if (size) m.compression_ratio = static_cast<double>(*size) / static_cast<double>(original);
  m.timestamp = ts;
  m.success = success;
  if (!success) m.error_message = "decode failed";
  return m;
}

// The folders are fixed at /in and /out, so the path alone decides whether two records concern the
// same conversion.
records::HeicConversionRecord heic(std::string id, std::string path, bool success) {
  return records::HeicConversionRecord{std::move(id), "/in",       "/out",       std::move(path),
                                       "/out/x.jpg",  10,          std::nullopt, DbFixture::kNow,
                                       success,       std::nullopt};
}

// Takes a copy, for results whose order the test does not want to depend on.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(DbFileMetadata, ReplaceByDigestAndCaseRulesOfTheLookup) {
  DbFixture f;
  auto db = f.open();
  ASSERT_TRUE(db.insert_file_metadata(file_meta("id1", "Event", "abcdef")));
  ASSERT_TRUE(db.insert_file_metadata(file_meta("id2", "Event", "ABCDEF")));  // same digest, new id
  // The digests differ only in case, so the second insert replaces the first row instead of adding
  // one.
  EXPECT_EQ(f.count("file_metadata"), 1);

  auto found = db.find_file_metadata_by_md5("AbCdEf", "EVENT");
  // There are two levels to test: the outer one says the query worked, the inner one says a row
  // was found.
  ASSERT_TRUE(found && *found);
  // Case is ignored for matching only; the digest comes back as it was stored, in capitals.
  EXPECT_EQ(records::to_json(**found), records::to_json(file_meta("id2", "Event", "ABCDEF")));
  EXPECT_FALSE(*db.find_file_metadata_by_md5("abcdef", "Other"));

  ASSERT_TRUE(db.update_file_local_path("id2", "/moved/a.jpg"));
  // An unknown id changes no row and is still a success.
  ASSERT_TRUE(db.update_file_local_path("nobody", "/x"));
  EXPECT_EQ((**db.find_file_metadata_by_md5("abcdef", "Event")).local_path, "/moved/a.jpg");

  // SQLite lets text into an integer column, so a wrong type shows up only on reading. The lookup
  // must report the column and not return a made-up size.
  f.exec("UPDATE file_metadata SET size = 'big'");
  auto bad = db.find_file_metadata_by_md5("abcdef", "Event");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid column type Text at index: 5, name: size");
}

TEST(DbHashes, ExactComparisonsAndAlternatives) {
  DbFixture f;
  auto db = f.open();
  ASSERT_TRUE(db.insert_hash("E", "ABC"));
  ASSERT_TRUE(db.insert_hash("E", "ABC"));
  // The repeated pair adds nothing, but the same hash in lower case is a row of its own, which
  // makes two.
  ASSERT_TRUE(db.insert_hash("E", "abc"));
  EXPECT_EQ(f.count("hash_metadata"), 2);
  ASSERT_TRUE(db.insert_hash("E", "UPPER"));
  EXPECT_FALSE(*db.hash_exists("E", "upper", {}));
  // Event and hash are both compared exactly here, unlike in the file metadata lookup, which
  // ignores case.
  EXPECT_FALSE(*db.hash_exists("e", "UPPER", {}));
  // The main hash is unknown, and one match among the alternatives is enough.
  EXPECT_TRUE(*db.hash_exists("E", "zzz", {"no", "nope", "UPPER"}));
  EXPECT_FALSE(*db.hash_exists("E", "zzz", {"no"}));
  EXPECT_TRUE(*db.hash_exists("E", "abc", {}));
}

// An object listed without an ETag is recorded with the empty text; a photo whose own
// digest or EXIF entry is empty must not match it.
TEST(DbHashes, TheEmptyTextIsNeverKnown) {
  DbFixture f;
  auto db = f.open();
  ASSERT_TRUE(db.insert_hash("E", ""));
  // Puts an empty digest into the second table as well, so that each lookup has an empty row it
  // could wrongly match.
  f.exec(
      "INSERT INTO file_metadata (id, event_id, key, md5_hash, size, local_filename, local_path, "
      "last_modified, timestamp) VALUES ('x', 'E', 'E/a.jpg', '', 1, 'a.jpg', '', '', 0)");
  EXPECT_FALSE(*db.hash_exists("E", "", {}));
  // An empty alternative is passed over too, although a row with the empty hash is stored.
  EXPECT_FALSE(*db.hash_exists("E", "abc", {"", "zzz"}));
  EXPECT_FALSE(*db.find_file_metadata_by_md5("", "E"));
}

TEST(DbHashes, BatchIsOneTransactionThatRollsBackAsAWhole) {
  DbFixture f;
  auto db = f.open();
  ASSERT_TRUE(db.insert_hash("E", "before"));
  // An empty list is accepted and writes nothing.
  ASSERT_TRUE(db.insert_hashes("E", {}));
  // Moving the clock makes the stored time tell a new row from one that was already there.
  f.set_now(DbFixture::kNow + 50);
  ASSERT_TRUE(db.insert_hashes("E", {"a", "b", "before", "a"}));
  // Of the four entries only a and b are new: "before" is already stored and the second a repeats
  // the first, so 1 + 2 = 3.
  EXPECT_EQ(f.count("hash_metadata"), 3);
  // A stored pair keeps its first time.
  EXPECT_EQ(f.scalar("SELECT timestamp FROM hash_metadata WHERE hash = 'before'"), DbFixture::kNow);
  EXPECT_EQ(f.scalar("SELECT timestamp FROM hash_metadata WHERE hash = 'b'"), DbFixture::kNow + 50);

  // ABORT undoes only the failing statement and leaves the transaction open. That c and d are gone
  // afterwards therefore shows that insert_hashes rolled back by itself.
  f.exec(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON hash_metadata WHEN NEW.hash = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'bad hash'); END;");
  auto r = db.insert_hashes("E", {"c", "d", "bad", "e"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bad hash");
  EXPECT_EQ(f.count("hash_metadata"), 3);
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM hash_metadata WHERE hash IN ('c','d')"), 0);
  ASSERT_TRUE(db.insert_hashes("E", {"c"}));  // no transaction was left open
  EXPECT_EQ(f.count("hash_metadata"), 4);
}

// The rows of an uploaded file share one commit, yet each write keeps its own outcome: the one
// that fails is undone alone (a failed hash list wholly), and the others stay stored.
TEST(DbUploadedFile, OneCommitWhereEachWriteSucceedsOrFailsAlone) {
  // One refused insert and the row counts expected in the three tables afterwards.
  struct Case {
    const char* refused_table;  // where a trigger refuses the insert, or ""
    const char* when;           // the row it refuses
    std::int64_t metadata, hashes, files;
  };
  for (const Case& c : {Case{"", "", 1, 2, 1}, Case{"file_metadata", "NEW.id = '1'", 0, 2, 1},
                        Case{"hash_metadata", "NEW.hash = 'bbbb'", 1, 0, 1},
                        Case{"operation_files", "NEW.file_name = 'a.jpg'", 1, 2, 0}}) {
    SCOPED_TRACE(c.refused_table);
    DbFixture f;
    auto db = f.open();
    auto session = records::OperationSession::create(records::OperationType::Upload, "E", "/in", std::nullopt,
                                                     std::nullopt, DbFixture::kNow);
    ASSERT_TRUE(db.create_operation_session(session));
    // Tests the first character: an empty name means that no trigger is made and all writes go
    // through.
    if (*c.refused_table)
      f.exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + c.refused_table + " WHEN " + c.when +
             " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto rows =
        db.record_uploaded_file(file_meta("1", "E", "aaaa"), "E", {"aaaa", "bbbb"},
                                records::OperationFile::success(session.session_id, "a.jpg", "/photos/a.jpg",
                                                                1234, 1234, DbFixture::kNow));
    const std::string refused = c.refused_table;
    // Pairs each table with its own outcome, so a refusal must show in exactly the result of the
    // table that has the trigger.
    for (auto [table, result] :
         {std::pair{"file_metadata", &rows.file_metadata}, std::pair{"hash_metadata", &rows.hashes},
          std::pair{"operation_files", &rows.operation_file}}) {
      // refused is a std::string, so this compares the text and not two pointers.
      EXPECT_EQ(result->has_value(), refused != table) << table;
      if (!*result) {
        EXPECT_EQ(result->error().message, "refused");
      }
    }
    EXPECT_EQ(f.count("file_metadata"), c.metadata);
    EXPECT_EQ(f.count("hash_metadata"), c.hashes);
    EXPECT_EQ(f.count("operation_files"), c.files);
    ASSERT_TRUE(db.insert_hash("E", "after"));  // no transaction was left open
  }
}

TEST(DbCompression, BatchReplaceRulesRollbackAndReadBack) {
  DbFixture f;
  auto db = f.open();
  {
    core::log::Capture logs;
    // An empty batch succeeds and stays silent, without a line about 0 records.
    ASSERT_TRUE(db.insert_compression_metadata_batch({}));
    EXPECT_TRUE(logs.records().empty());
  }
  auto a = compressed("1", "/in/a.jpg", "aaaa", "/out/a.jpg", true, 1000, 400);
  auto b = compressed("2", "/in/b.jpg", "bbbb", "/out/b.jpg", false, 500, std::nullopt);
  auto c = compressed("3", "/in/c.jpg", "cccc", "/out/c.jpg", true, 10, 9, DbFixture::kNow + 10);
  {
    core::log::Capture logs;
    ASSERT_TRUE(db.insert_compression_metadata_batch({a, b, c}));
    EXPECT_TRUE(logs.contains(core::log::Level::Info, "Batch inserted 3 compression metadata records"));
  }
  // The lower bound is inclusive: kNow returns all three, kNow + 10 still returns c, and kNow + 11
  // returns none.
  auto since = db.get_compression_records_since(DbFixture::kNow);
  ASSERT_TRUE(since);
  ASSERT_EQ(since->size(), 3u);
  EXPECT_EQ(records::to_json((*since)[1]), records::to_json(b));
  EXPECT_EQ(db.get_compression_records_since(DbFixture::kNow + 10)->size(), 1u);
  EXPECT_TRUE(db.get_compression_records_since(DbFixture::kNow + 11)->empty());

  // Same id twice in one batch, and the same digest in other case into the same output: one row each.
  auto a2 = compressed("1", "/in/a.jpg", "aaaa", "/out/a2.jpg", true, 1000, 300);
  // Record 9 meets row 3 through digest and output path, so row 3 goes and its id with it. a2
  // meets row 1 through the id alone, although its output path is new. The count stays at 3.
  auto c2 = compressed("9", "/in/c.jpg", "CCCC", "/out/c.jpg", true, 10, 8);
  ASSERT_TRUE(db.insert_compression_metadata_batch({a2, c2}));
  EXPECT_EQ(f.count("compression_metadata"), 3);
  EXPECT_EQ(f.scalar("SELECT compressed_size FROM compression_metadata WHERE id = '1'"), 300);
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM compression_metadata WHERE id = '3'"), 0);

  // A failing record rolls back the whole batch, also on the cached statement's next use.
  f.exec(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON compression_metadata WHEN NEW.id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'bad record'); END;");
  // The record with id 4 is accepted before the bad one fails, so an unchanged count of 3 shows
  // that it was undone too.
  auto bad =
      db.insert_compression_metadata_batch({compressed("4", "/in/d.jpg", "dddd", "/out/d.jpg", true, 1, 1),
                                            compressed("bad", "/x", "x", "/o", true, 1, 1)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "bad record");
  EXPECT_EQ(f.count("compression_metadata"), 3);
  ASSERT_TRUE(
      db.insert_compression_metadata_batch({compressed("5", "/in/e.jpg", "eeee", "/out/e.jpg", true, 1, 1)}));
  EXPECT_EQ(f.count("compression_metadata"), 4);
}

TEST(DbCompression, DuplicateTestAndStatistics) {
  DbFixture f;
  auto db = f.open();
  auto stats = db.get_compression_stats();
  ASSERT_TRUE(stats);
  // SQL's SUM over no rows is NULL, so an empty table is a case of its own and must read as 0.
  EXPECT_EQ(stats->total_compressions, 0u);
  EXPECT_EQ(stats->total_compressed_size, 0u);

  ASSERT_TRUE(db.insert_compression_metadata_batch(
      {compressed("1", "/in/A.jpg", "a", "/o/1", false, 500, std::nullopt)}));
  // A failed attempt does not count as compressed, so the file remains due for another try.
  EXPECT_FALSE(*db.is_file_compressed("/in/A.jpg"));
  ASSERT_TRUE(
      db.insert_compression_metadata_batch({compressed("2", "/in/A.jpg", "b", "/o/2", true, 1000, 400)}));
  EXPECT_TRUE(*db.is_file_compressed("/in/A.jpg"));
  // Paths are compared exactly, so a different case is a different file.
  EXPECT_FALSE(*db.is_file_compressed("/in/a.jpg"));

  // One success of 1000 -> 400 and one failure of 500: the failure counts its own size.
  stats = db.get_compression_stats();
  EXPECT_EQ(stats->total_compressions, 2u);
  EXPECT_EQ(stats->successful_compressions, 1u);
  // 1000 + 500 on the input side, and 400 + 500 on the compressed side.
  EXPECT_EQ(stats->total_input_size, 1500u);
  EXPECT_EQ(stats->total_compressed_size, 900u);
  // A successful row without a compressed size adds nothing to that sum.
  ASSERT_TRUE(db.insert_compression_metadata_batch(
      {compressed("3", "/in/c.jpg", "c", "/o/3", true, 50, std::nullopt)}));
  EXPECT_EQ(db.get_compression_stats()->total_compressed_size, 900u);

  // The size is unsigned in the record but signed in SQLite. A negative value has to fail the
  // read, since a plain conversion would turn it into a huge number.
  f.exec("UPDATE compression_metadata SET original_size = -1 WHERE id = '1'");
  auto neg = db.get_compression_records_since(0);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message, "Integer -1 out of range at index: 6, name: original_size");
}

TEST(DbHeic, ReplaceRulesAndLookups) {
  DbFixture f;
  auto db = f.open();
  ASSERT_TRUE(db.insert_heic_conversion_record(heic("1", "/in/a.heic", true)));
  ASSERT_TRUE(db.insert_heic_conversion_record(heic("2", "/in/a.heic", true)));  // same file, new id
  EXPECT_EQ(f.count("heic_conversion_records"), 1);
  ASSERT_TRUE(db.insert_heic_conversion_record(heic("3", "/in/b.heic", true)));
  // Id "2" now names b.heic: both the row of id 2 and the row of b.heic (id 3) go.
  ASSERT_TRUE(db.insert_heic_conversion_record(heic("2", "/in/b.heic", true)));
  // One insert can remove two rows: id 2 held a.heic and id 3 held b.heic, and the new record
  // clashes with both, so only it remains.
  EXPECT_EQ(f.count("heic_conversion_records"), 1);
  EXPECT_EQ(f.scalar("SELECT output_size IS NULL AND error_message IS NULL FROM heic_conversion_records"), 1);

  ASSERT_TRUE(db.insert_heic_conversion_record(heic("4", "/in/c.heic", true)));
  EXPECT_TRUE(*db.is_heic_file_converted("/in", "/out", "/in/c.heic"));
  EXPECT_FALSE(*db.is_heic_file_converted("/in", "/out", "/in/C.heic"));
  EXPECT_FALSE(*db.is_heic_file_converted("/in", "/out2", "/in/c.heic"));
  // The request holds a repeat, an unknown file and a path with a double slash. Paths are matched
  // as text, so "/in//c.heic" finds nothing, and the repeated c.heic is reported once.
  auto list = db.get_converted_heic_files(
      "/in", "/out", {"/in/c.heic", "/in/b.heic", "/in/c.heic", "/in//c.heic", "/in/x.heic"});
  ASSERT_TRUE(list);
  EXPECT_EQ(sorted(*list), (std::vector<std::string>{"/in/b.heic", "/in/c.heic"}));

  // A later failure decides.
  ASSERT_TRUE(db.insert_heic_conversion_record(heic("5", "/in/c.heic", false)));
  EXPECT_FALSE(*db.is_heic_file_converted("/in", "/out", "/in/c.heic"));
  EXPECT_EQ(*db.get_converted_heic_files("/in", "/out", {"/in/c.heic", "/in/b.heic"}),
            std::vector<std::string>{"/in/b.heic"});
  EXPECT_TRUE(db.get_converted_heic_files("/in", "/out", {})->empty());
}

TEST(DbDownloads, ReplaceMarkClearAndExactEvent) {
  DbFixture f;
  auto db = f.open();
  records::DownloadImage img{"u1",         "E", "https://x/p.jpg", std::nullopt, false, false, std::nullopt,
                             std::nullopt, 5};
  ASSERT_TRUE(db.insert_download_image(img));
  ASSERT_TRUE(db.mark_raw_downloaded("u1", "/dl/raw.jpg"));
  // Marking an unknown uuid is a success that changes nothing.
  ASSERT_TRUE(db.mark_processed_downloaded("nobody", "/dl/x.jpg"));
  auto got = db.get_download_images("E");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE((*got)[0].raw_downloaded);
  // The raw and processed flags are independent: marking one leaves the other alone.
  EXPECT_FALSE((*got)[0].processed_downloaded);
  EXPECT_EQ((*got)[0].local_raw_path, "/dl/raw.jpg");
  EXPECT_FALSE((*got)[0].raw_image_path.has_value());
  EXPECT_TRUE(db.get_download_images("e")->empty());

  // The same uuid under another event replaces the row, flags and paths included.
  records::DownloadImage moved{"u1", "F", "l", "raw/p.cr2", false, false, std::nullopt, std::nullopt, 6};
  ASSERT_TRUE(db.insert_download_image(moved));
  EXPECT_TRUE(db.get_download_images("E")->empty());
  // Comparing the whole record shows that the raw flag and local path set under event E did not
  // survive the replacement.
  EXPECT_EQ(records::to_json((*db.get_download_images("F"))[0]), records::to_json(moved));

  records::DownloadImage other{"u2", "G", "l", std::nullopt, false, false, std::nullopt, std::nullopt, 6};
  ASSERT_TRUE(db.insert_download_image(other));
  // The event is matched exactly, so "f" removes nothing and both rows remain until "F" is
  // cleared.
  ASSERT_TRUE(db.clear_download_images("f"));
  EXPECT_EQ(f.count("download_images"), 2);
  ASSERT_TRUE(db.clear_download_images("F"));
  EXPECT_EQ(f.count("download_images"), 1);
}

TEST(DbMultipart, ReplacingASessionDropsItsParts) {
  DbFixture f;
  auto db = f.open();
  ASSERT_TRUE(
      db.create_multipart_session("s1", "E", "/v/big.mov", "k", "up1", 100, 10, 10, "op-1", "big.mov"));
  ASSERT_TRUE(db.record_uploaded_part("s1", 1, "e1", 10));
  ASSERT_TRUE(db.record_uploaded_part("s1", 2, "e2", 10));
  ASSERT_TRUE(db.record_uploaded_part("s1", 2, "e2b", 7));  // same part again: replaced
  auto parts = db.get_uploaded_parts("s1");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[1].etag, "e2b");
  // 10 for part 1 and 7 for the replaced part 2; the earlier 10 of part 2 must not be counted.
  EXPECT_EQ(*db.get_uploaded_bytes("s1"), 17);
  EXPECT_EQ(*db.get_uploaded_part_numbers("s1"), (std::set<std::int32_t>{1, 2}));

  ASSERT_TRUE(db.update_multipart_session_status("s1", "failed", "network"));
  // A new session for the same event and path, in any status, starts afresh.
  ASSERT_TRUE(
      db.create_multipart_session("s2", "E", "/v/big.mov", "k", "up2", 100, 10, 10, std::nullopt, "big.mov"));
  EXPECT_EQ(f.count("multipart_upload_sessions"), 1);
  // The parts of s1 went with their session, so the new upload cannot take over tags that belong
  // to upload id up1.
  EXPECT_EQ(f.count("multipart_upload_parts"), 0);
  auto r = db.find_resumable_multipart_session("E", "/v/big.mov");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->id, "s2");
  EXPECT_EQ((*r)->status, "active");
  // A session without parts sums to 0 rather than to a missing value.
  EXPECT_EQ(*db.get_uploaded_bytes("s2"), 0);
  EXPECT_TRUE(db.get_uploaded_parts("s2")->empty());
  EXPECT_TRUE(db.get_uploaded_part_numbers("s2")->empty());

  // SQLite normally enforces foreign keys only when a connection asks for it, so this error also
  // shows that the opened database has them switched on.
  auto orphan = db.record_uploaded_part("nobody", 1, "e", 1);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");
  EXPECT_EQ(f.count("multipart_upload_parts"), 0);
}

TEST(DbMultipart, StatusChangesAndResumableLookup) {
  DbFixture f;
  auto db = f.open();
  ASSERT_TRUE(
      db.create_multipart_session("s", "E", "/v/A.mov", "k", "u", 100, 10, 10, std::nullopt, "A.mov"));
  // The path lookup is case-sensitive.
  EXPECT_FALSE(*db.find_resumable_multipart_session("E", "/v/a.mov"));
  ASSERT_TRUE(db.update_multipart_session_status("s", "paused", "waiting"));
  // A paused session can be resumed just like an active one.
  EXPECT_TRUE(*db.find_resumable_multipart_session("E", "/v/A.mov"));
  EXPECT_EQ(f.scalar("SELECT error_message = 'waiting' FROM multipart_upload_sessions"), 1);
  f.set_now(DbFixture::kNow + 5);
  // The status is matched exactly: "Completed" with a capital sets no completion time. Passing no
  // message also clears the earlier "waiting".
  ASSERT_TRUE(db.update_multipart_session_status("s", "Completed", std::nullopt));
  EXPECT_EQ(f.scalar("SELECT completed_at IS NULL AND error_message IS NULL FROM multipart_upload_sessions"),
            1);
  ASSERT_TRUE(db.update_multipart_session_status("s", "completed", std::nullopt));
  // The lower-case status is the one that stamps completed_at, with the fixture's current time.
  EXPECT_EQ(f.scalar("SELECT completed_at FROM multipart_upload_sessions"), DbFixture::kNow + 5);
  EXPECT_EQ(f.scalar("SELECT updated_at FROM multipart_upload_sessions"), DbFixture::kNow + 5);
  EXPECT_FALSE(*db.find_resumable_multipart_session("E", "/v/A.mov"));
  // Failed and aborted sessions are not offered for resuming, the same as completed ones.
  for (const char* st : {"failed", "aborted"}) {
    ASSERT_TRUE(db.update_multipart_session_status("s", st, std::nullopt));
    EXPECT_FALSE(*db.find_resumable_multipart_session("E", "/v/A.mov")) << st;
  }
  // An unknown session id is no error for a status change, unlike for recording a part.
  ASSERT_TRUE(db.update_multipart_session_status("nobody", "active", std::nullopt));
}

TEST(DbMultipart, RecoverableSessionsAreActiveOrPausedNewestUpdateFirst) {
  DbFixture f;
  auto db = f.open();
  // Sets the fixture's clock to a distinct second for each step, so the order by update time has
  // no ties among the sessions that are returned.
  auto at = [&](std::int64_t t) { f.set_now(DbFixture::kNow + t); };
  at(1);
  ASSERT_TRUE(db.create_multipart_session("a", "E", "/a", "k", "u", 1, 1, 1, "op", "a"));
  at(2);
  ASSERT_TRUE(db.create_multipart_session("b", "E", "/b", "k", "u", 1, 1, 1, std::nullopt, "b"));
  at(3);
  ASSERT_TRUE(db.create_multipart_session("c", "E", "/c", "k", "u", 1, 1, 1, std::nullopt, "c"));
  at(4);
  ASSERT_TRUE(db.create_multipart_session("x", "F", "/x", "k", "u", 1, 1, 1, std::nullopt, "x"));
  at(5);
  ASSERT_TRUE(db.create_multipart_session("d", "E", "/d", "k", "u", 1, 1, 1, std::nullopt, "d"));
  ASSERT_TRUE(db.update_multipart_session_status("d", "completed", std::nullopt));
  at(6);
  ASSERT_TRUE(db.update_multipart_session_status("a", "paused", std::nullopt));  // a is now the newest
  at(7);
  ASSERT_TRUE(db.record_uploaded_part("b", 1, "e", 1));  // a part also renews updated_at

  auto names = [](const std::vector<records::MultipartSession>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.id);
    return out;
  };
  auto e = db.get_recoverable_multipart_sessions("E");
  ASSERT_TRUE(e);
  // Last updates are b at 7, a at 6 and c at 3. Session d, at 5, is left out because it is
  // completed.
  EXPECT_EQ(names(*e), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ((*e)[1].operation_session_id, "op");
  EXPECT_FALSE((*e)[0].operation_session_id.has_value());
  // Without an event the sessions of all events are merged: x, updated at 4, falls between a and
  // c.
  EXPECT_EQ(names(*db.get_recoverable_multipart_sessions(std::nullopt)),
            (std::vector<std::string>{"b", "a", "x", "c"}));
  EXPECT_TRUE(db.get_recoverable_multipart_sessions("e")->empty());

  // This is 2 to the power of 32, one more than an unsigned 32-bit number can hold. SQLite stores
  // it without complaint, and a silent narrowing on reading would give 0.
  f.exec("UPDATE multipart_upload_sessions SET total_parts = 4294967296 WHERE id = 'c'");
  auto bad = db.get_recoverable_multipart_sessions("E");
  // One unreadable row fails the whole call; the good rows a and b are not returned without it.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Integer 4294967296 out of range at index: 7, name: total_parts");
}
