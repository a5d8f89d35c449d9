// Operation sessions and file records, the retention purge, the deletion of old sessions
// and the stuck-session repair, against real database files.
#include <gtest/gtest.h>

#include <limits>

#include "db_fixture.hpp"
#include "services/db/live_sessions.hpp"
#include "core/log.hpp"

using records::FileStatus;
using records::OperationFile;
using records::OperationSession;
using records::OperationType;
using records::SessionStatus;
using testing_support::DbFixture;

namespace {

using testing_support::kDay;
using testing_support::kNow;

// Input folder and metadata are the same for every session; type, event and start time vary. The
// session stays unfinished until a test calls complete() or a repair ends it.
OperationSession session(OperationType type, std::optional<std::string> event, std::int64_t start) {
  return OperationSession::create(type, std::move(event), "/in", std::nullopt, R"({"bucket":"b"})", start);
}

// Fills the fields by hand so that one helper serves each status: a reason is set just for
// Skipped, an error text just for Failed. The path follows from the name, so "f.jpg" is stored as
// "/in/f.jpg".
OperationFile file_row(const std::string& sid, FileStatus status, std::int64_t ts,
                       std::string name = "f.jpg") {
  OperationFile f;
  f.session_id = sid;
  f.file_name = name;
  f.file_path = "/in/" + name;
  f.status = status;
  if (status == FileStatus::Skipped) f.reason = "duplicate";
  if (status == FileStatus::Failed) f.error_message = "boom";
  f.original_size = 100;
  f.timestamp = ts;
  return f;
}

// Keeps the order of the input, so one comparison checks both which sessions came back and how
// they were sorted.
std::vector<std::string> ids(const std::vector<OperationSession>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.session_id);
  return out;
}

}  // namespace

TEST(DbSessions, CreateReadUpdateRoundTrip) {
  DbFixture f;
  auto db = f.open();
  auto s = session(OperationType::HeicConversion, std::nullopt, kNow);
  ASSERT_TRUE(db.create_operation_session(s));
  // A second create with the same id must fail and not overwrite the stored row.
  auto again = db.create_operation_session(s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "UNIQUE constraint failed: operation_sessions.session_id");

  auto got = db.get_session(s.session_id);
  ASSERT_TRUE(got && *got);
  // Comparing the JSON forms checks all serialised fields at once, including those left empty.
  EXPECT_EQ(records::to_json(**got), records::to_json(s));

  s.total_files = 3;
  s.successful_files = 2;
  s.failed_files = 1;
  s.metadata = R"({"x":1})";
  s.input_folder = "/changed";  // never rewritten by the update
  s.complete(kNow + 9);
  ASSERT_TRUE(db.update_operation_session(s));
  got = db.get_session(s.session_id);
  EXPECT_EQ((*got)->status, SessionStatus::Completed);
  EXPECT_EQ((*got)->end_timestamp, kNow + 9);
  EXPECT_EQ((*got)->total_files, 3u);
  EXPECT_EQ((*got)->metadata, R"({"x":1})");
  EXPECT_EQ((*got)->input_folder, "/in");

  // This session was never stored. The update matches no row, which counts as success, and it must
  // not insert one, so the count stays 1.
  auto unknown = session(OperationType::Upload, "E", kNow);
  EXPECT_TRUE(db.update_operation_session(unknown));
  EXPECT_EQ(f.count("operation_sessions"), 1);
  // The result has two layers: the outer one tells whether the read worked, the inner one whether
  // a session was found. An unknown id is a successful read with nothing inside.
  EXPECT_FALSE(*db.get_session("nope"));
}

TEST(DbSessions, ListFiltersOrderAndLimit) {
  DbFixture f;
  auto db = f.open();
  // The Upload sessions are stored in the order 100, 300, 200, so neither insertion order nor its
  // reverse can pass for newest first.
  auto u1 = session(OperationType::Upload, "E1", 100);
  auto u2 = session(OperationType::Upload, "E1", 300);
  auto u3 = session(OperationType::Upload, "E1", 200);
  auto l1 = session(OperationType::LargeUpload, "E1", 400);
  auto h1 = session(OperationType::HeicConversion, std::nullopt, 500);
  for (const auto* s : {&u1, &u2, &u3, &l1, &h1}) ASSERT_TRUE(db.create_operation_session(*s));

  // The limit applies after sorting: of the starts 300, 200 and 100, the two newest stay and u1
  // drops out.
  auto two = db.get_sessions(OperationType::Upload, "E1", 2u);
  ASSERT_TRUE(two);
  EXPECT_EQ(ids(*two), (std::vector<std::string>{u2.session_id, u3.session_id}));
  // Without a type filter the LargeUpload session joins the list. h1 stays out because it has no
  // event.
  EXPECT_EQ(ids(*db.get_sessions(std::nullopt, "E1", std::nullopt)),
            (std::vector<std::string>{l1.session_id, u2.session_id, u3.session_id, u1.session_id}));
  EXPECT_EQ(db.get_sessions(std::nullopt, std::nullopt, std::nullopt)->size(), 5u);
  // A limit of 0 means no rows. It must not be taken for "no limit", which is nullopt.
  EXPECT_TRUE(db.get_sessions(std::nullopt, std::nullopt, 0u)->empty());
  EXPECT_TRUE(db.get_sessions(std::nullopt, "", std::nullopt)->empty());
  EXPECT_EQ(ids(*db.get_sessions(OperationType::HeicConversion, std::nullopt, std::nullopt)),
            std::vector<std::string>{h1.session_id});
}

TEST(DbSessions, StoredTextsOutsideTheEnumerationsReadLeniently) {
  DbFixture f;
  auto db = f.open();
  // Raw SQL is used because the session type can only hold known values. Unknown texts do not fail
  // the read: the type falls back to Compression and the status to Failed.
  f.exec(
      "INSERT INTO operation_sessions (session_id, operation_type, start_timestamp, status) "
      "VALUES ('a', 'heicconversion', 5, 'done')");
  auto s = db.get_session("a");
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->operation_type, OperationType::Compression);
  EXPECT_EQ((*s)->status, SessionStatus::Failed);

  // Times 1, 3 and 2 for x, y and z give the reading order x, z, y, which differs from the
  // insertion order.
  f.exec(
      "INSERT INTO operation_files (session_id, file_name, file_path, status, timestamp) VALUES "
      "('a','x','/x','SUCCESS',1), ('a','y','/y','skipped',3), ('a','z','/z','success',2)");
  auto files = db.get_session_files("a", std::nullopt);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].status, FileStatus::Failed);  // "SUCCESS" is not "success"
  EXPECT_EQ((*files)[1].file_name, "z");              // oldest first
  EXPECT_TRUE((*files)[0].id.has_value());
  auto skipped = db.get_session_files("a", FileStatus::Skipped);
  ASSERT_EQ(skipped->size(), 1u);
  EXPECT_EQ((*skipped)[0].file_name, "y");
  EXPECT_TRUE(db.get_session_files("nobody", std::nullopt)->empty());
  // The count compares the stored text, not the value it is read as. The 'SUCCESS' row reads as
  // Failed above yet is not counted as "success" here, so z is the one match.
  EXPECT_EQ(*db.count_session_files_by_status("a", "success"), 1u);
  EXPECT_EQ(*db.count_session_files_by_status("a", "Success"), 0u);
}

TEST(DbSessions, BadStoredValuesFailTheWholeReadWithAColumnError) {
  DbFixture f;
  auto db = f.open();
  // A valid session stands beside the bad one. The list must still fail as a whole, not return the
  // valid row and silently leave out the other.
  ASSERT_TRUE(db.create_operation_session(session(OperationType::Upload, "E", 10)));
  // SQLite column types are only preferences: a text that is no number is stored as text even in
  // an integer column, so the mismatch appears when the row is read.
  f.exec(
      "INSERT INTO operation_sessions (session_id, operation_type, start_timestamp, status) "
      "VALUES ('bad', 'upload', 'yesterday', 'running')");
  auto list = db.get_sessions(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "Invalid column type Text at index: 3, name: start_timestamp");

  // Counts beyond 32 bits and negative sizes are refused, not truncated.
  f.exec(
      "UPDATE operation_sessions SET start_timestamp = 1, total_files = 4294967296 WHERE session_id = 'bad'");
  auto big = db.get_session("bad");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "Integer 4294967296 out of range at index: 6, name: total_files");
  // A size of -5 forced into an unsigned type would turn into a huge number, so it has to be
  // reported as out of range.
  f.exec(
      "UPDATE operation_sessions SET total_files = 0 WHERE session_id = 'bad';"
      "INSERT INTO operation_files (session_id, file_name, file_path, status, original_size, timestamp) "
      "VALUES ('bad','x','/x','success',-5,1)");
  auto files = db.get_session_files("bad", std::nullopt);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message, "Integer -5 out of range at index: 7, name: original_size");
}

TEST(DbPurge, DeletesOlderRowsOfAllTablesAndKeepsTheCutoffSecond) {
  DbFixture f;
  auto db = f.open();
  // Rows go when their time is less than the cutoff. The data below sits on both sides of it:
  // cutoff - 1 is deleted, cutoff itself is kept.
  const std::int64_t cutoff = kNow - 30 * kDay;
  auto old_session = session(OperationType::Upload, "E", cutoff - 1);
  auto edge_session = session(OperationType::Upload, "E", cutoff);
  ASSERT_TRUE(db.create_operation_session(old_session));
  ASSERT_TRUE(db.create_operation_session(edge_session));
  // A newer file of the old session goes with it; an old file of a kept session goes by its time.
  ASSERT_TRUE(db.insert_operation_file(file_row(old_session.session_id, FileStatus::Success, kNow)));
  ASSERT_TRUE(db.insert_operation_file(file_row(edge_session.session_id, FileStatus::Success, cutoff - 5)));
  ASSERT_TRUE(db.insert_operation_file(file_row(edge_session.session_id, FileStatus::Success, cutoff)));
  // An active multipart upload older than the cutoff goes with its parts.
  f.set_now(cutoff - 10);
  // Multipart sessions and hashes take no time argument; they are stamped from the database clock.
  // That is why the clock is moved before these calls.
  ASSERT_TRUE(db.create_multipart_session("m-old", "E", "/big", "k", "u", 10, 5, 2, std::nullopt, "big"));
  ASSERT_TRUE(db.record_uploaded_part("m-old", 1, "e1", 5));
  f.set_now(kNow - kDay);
  ASSERT_TRUE(db.insert_hash("E", "yesterday"));
  f.set_now(kNow - 31 * kDay);
  ASSERT_TRUE(db.insert_hash("E", "last-month"));
  // The purge works out its cutoff from the same clock, so the clock has to be back at kNow before
  // the cleanup runs.
  f.set_now(kNow);
  ASSERT_TRUE(db.create_multipart_session("m-new", "E", "/big2", "k", "u", 10, 5, 2, std::nullopt, "big2"));
  ASSERT_TRUE(db.record_uploaded_part("m-new", 1, "e1", 5));
  // These tables are filled with raw SQL so that the times can be set exactly. The rows come in
  // pairs, one due and one kept, except for the single conversion record, whose table ends up
  // empty.
  f.exec(
      "INSERT INTO compression_metadata (id, input_file_path, output_file_path, input_md5_hash, "
      "compression_config, original_size, timestamp) VALUES ('c1','/a','/o/a','h1','{}',1," +
      std::to_string(cutoff - 1) + "), ('c2','/b','/o/b','h2','{}',1," + std::to_string(cutoff) + ")");
  f.exec("INSERT INTO heic_conversion_records VALUES ('h1','/i','/o','/i/a','/o/a',1,NULL," +
         std::to_string(cutoff - 1) + ",1,NULL)");
  f.exec(
      "INSERT INTO download_images (uuid, event_id, processed_image_link, timestamp) VALUES ('d1','E','l'," +
      std::to_string(cutoff - 1) + "), ('d2','E','l'," + std::to_string(kNow) + ")");
  f.exec("INSERT INTO file_metadata VALUES ('f1','E','k','m1','{}',1,'a','/a','t'," +
         std::to_string(cutoff - 1) + ",0), ('f2','E','k','m2','{}',1,'a','/a','t'," +
         std::to_string(cutoff) + ",0)");

  core::log::Capture logs;
  ASSERT_TRUE(db.cleanup_old_data(30));
  EXPECT_TRUE(logs.contains(core::log::Level::Info,
                            "Data cleanup completed: removed records older than 30 days (threshold epoch: " +
                                std::to_string(cutoff) + ")"));
  EXPECT_EQ(f.count("operation_sessions"), 1);
  EXPECT_EQ(
      f.scalar("SELECT COUNT(*) FROM operation_files WHERE session_id = '" + old_session.session_id + "'"),
      0);
  // Of three files one is left: the first went with its session although its own time was kNow,
  // the second went for its time of cutoff - 5.
  EXPECT_EQ(f.count("operation_files"), 1);  // the kept session's file at the cutoff second
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM multipart_upload_sessions WHERE id = 'm-old'"), 0);
  // The part that remains belongs to m-new; the part of m-old must not outlive its session.
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM multipart_upload_parts"), 1);
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM hash_metadata WHERE hash = 'yesterday'"), 1);
  EXPECT_EQ(f.count("hash_metadata"), 1);
  EXPECT_EQ(f.count("compression_metadata"), 1);
  EXPECT_EQ(f.count("heic_conversion_records"), 0);
  EXPECT_EQ(f.count("download_images"), 1);
  EXPECT_EQ(f.count("file_metadata"), 1);
}

TEST(DbPurge, DayArithmeticSaturates) {
  DbFixture f;
  auto db = f.open();
  // Row 'a' at time 0 is the oldest possible row for a cutoff of 0 and must survive it. Rows 'b'
  // and 'c' lie one second apart around kNow for the last check.
  f.exec(
      "INSERT INTO download_images (uuid, event_id, processed_image_link, timestamp) VALUES "
      "('a','E','l',0), ('b','E','l'," +
      std::to_string(kNow - 1) + "), ('c','E','l'," + std::to_string(kNow) + ")");
  // More days than since 1970, up to the largest count: cutoff 0, nothing deleted.
  for (std::uint64_t days :
       {std::uint64_t{30000}, std::numeric_limits<std::uint64_t>::max(), std::uint64_t{106751991167301}}) {
    ASSERT_TRUE(db.cleanup_old_data(days));
    EXPECT_EQ(f.count("download_images"), 3) << days;
  }
  // A clock before 1970 gives cutoff 0 as well.
  f.set_now(-5);
  ASSERT_TRUE(db.cleanup_old_data(0));
  EXPECT_EQ(f.count("download_images"), 3);
  // 0 days: everything before the current second.
  f.set_now(kNow);
  // The cutoff equals kNow, so the rows at 0 and kNow - 1 go and the row at kNow stays.
  ASSERT_TRUE(db.cleanup_old_data(0));
  EXPECT_EQ(f.count("download_images"), 1);
}

TEST(DbPurge, FailureOnTheSixthTableRollsBackAllNineDeletes) {
  DbFixture f;
  auto db = f.open();
  // With the clock at 100, the rows stamped by the database get the same time as those written by
  // raw SQL below.
  f.set_now(100);
  auto s = session(OperationType::Upload, "E", 100);
  ASSERT_TRUE(db.create_operation_session(s));
  ASSERT_TRUE(db.insert_operation_file(file_row(s.session_id, FileStatus::Success, 100)));
  ASSERT_TRUE(db.create_multipart_session("m", "E", "/big", "k", "u", 10, 5, 2, std::nullopt, "big"));
  ASSERT_TRUE(db.record_uploaded_part("m", 1, "e", 5));
  ASSERT_TRUE(db.insert_hash("E", "h"));
  // The trigger fires for each row about to be deleted, so file_metadata needs a row that is due;
  // with an empty table the purge would succeed. RAISE(ABORT) undoes just its own statement, so
  // bringing back the earlier deletes is up to the transaction around them.
  f.exec(
      "INSERT INTO compression_metadata (id, input_file_path, output_file_path, input_md5_hash, "
      "compression_config, original_size, timestamp) VALUES ('c','/a','/o/a','h','{}',1,100);"
      "INSERT INTO heic_conversion_records VALUES ('h','/i','/o','/i/a','/o/a',1,NULL,100,1,NULL);"
      "INSERT INTO download_images (uuid, event_id, processed_image_link, timestamp) VALUES "
      "('d','E','l',100);"
      "INSERT INTO file_metadata VALUES ('f','E','k','m','{}',1,'a','/a','t',100,0);"
      "CREATE TRIGGER refuse_purge BEFORE DELETE ON file_metadata BEGIN SELECT RAISE(ABORT, 'purge "
      "refused'); END;");
  const char* tables[] = {"operation_sessions", "compression_metadata",      "heic_conversion_records",
                          "download_images",    "multipart_upload_sessions", "file_metadata",
                          "hash_metadata",      "operation_files",           "multipart_upload_parts"};
  // Each table starts with exactly one row, so a 0 after the failed purge points straight to the
  // table whose delete was not undone.
  for (const char* t : tables) ASSERT_EQ(f.count(t), 1) << t;

  // Keeping one day puts the cutoff at 100 + 9 * kDay, far past the rows at 100, so all of them
  // are due.
  f.set_now(100 + 10 * kDay);
  core::log::Capture logs;
  auto r = db.cleanup_old_data(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "purge refused");
  // The completion message must not appear when the purge has been rolled back.
  EXPECT_FALSE(logs.contains("Data cleanup completed"));
  for (const char* t : tables) EXPECT_EQ(f.count(t), 1) << t;
  // The connection is usable afterwards: no transaction was left open.
  EXPECT_TRUE(db.insert_hash("E", "h2"));
  EXPECT_EQ(f.count("hash_metadata"), 2);
}

TEST(DbPurge, DeleteOldSessionsCountsSessionsAndSaturates) {
  DbFixture f;
  auto db = f.open();
  // Every session gets two files, so the numbers differ: the calls return sessions, while the
  // table count shows that the files went too.
  auto add = [&](std::int64_t start) {
    auto s = session(OperationType::Upload, "E", start);
    ASSERT_TRUE(db.create_operation_session(s));
    ASSERT_TRUE(db.insert_operation_file(file_row(s.session_id, FileStatus::Success, start)));
    ASSERT_TRUE(db.insert_operation_file(file_row(s.session_id, FileStatus::Failed, start)));
  };
  add(kNow - 40 * kDay);
  add(kNow - 31 * kDay);
  add(kNow - 29 * kDay);
  add(kNow);
  // The largest day count must saturate to a cutoff before all rows. A product that wrapped around
  // could land in the future and delete everything.
  EXPECT_EQ(*db.delete_old_sessions(std::numeric_limits<std::int64_t>::max()), 0u);
  // The sessions 40 and 31 days old go, which makes 2. Their four files go with them and leave
  // four of the eight.
  EXPECT_EQ(*db.delete_old_sessions(30), 2u);
  EXPECT_EQ(f.count("operation_files"), 4);
  // The cutoff is kNow: the session from 29 days ago goes, the one starting at kNow is not older
  // and stays for the next call.
  EXPECT_EQ(*db.delete_old_sessions(0), 1u);
  EXPECT_EQ(*db.delete_old_sessions(-1), 1u);  // the cutoff lies a day ahead
  add(kNow + 365 * kDay);
  // The smallest value has no positive counterpart in 64 bits, so simply negating it would
  // overflow. The cutoff saturates far in the future instead, and even a session starting a year
  // ahead is deleted.
  EXPECT_EQ(*db.delete_old_sessions(std::numeric_limits<std::int64_t>::min()), 1u);
  EXPECT_EQ(f.count("operation_sessions"), 0);
  EXPECT_EQ(f.count("operation_files"), 0);
}

TEST(DbRepair, StuckSessionGetsCountsFromItsFilesAndLiveSessionsStay) {
  DbFixture f;
  auto db = f.open();
  auto stuck = session(OperationType::Upload, "E", kNow - 100);
  stuck.metadata = R"({"keep":true})";
  // A wrong total on purpose: the repair has to count the file rows, 5 + 2 + 1 = 8, and replace
  // the 50.
  stuck.total_files = 50;
  ASSERT_TRUE(db.create_operation_session(stuck));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(db.insert_operation_file(file_row(stuck.session_id, FileStatus::Success, i)));
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(db.insert_operation_file(file_row(stuck.session_id, FileStatus::Failed, i)));
  ASSERT_TRUE(db.insert_operation_file(file_row(stuck.session_id, FileStatus::Skipped, 9)));
  auto heic = session(OperationType::HeicConversion, std::nullopt, kNow - 50);
  // This session claims 12 files but has no file rows, so the repair must bring its total down to
  // 0.
  heic.total_files = 12;
  ASSERT_TRUE(db.create_operation_session(heic));
  auto done = session(OperationType::Upload, "E", kNow - 40);
  done.complete(kNow - 30);
  ASSERT_TRUE(db.create_operation_session(done));
  auto live = session(OperationType::LargeUpload, "E", kNow - 10);
  // The mark is set before the row is stored. In the other order a repair running in between would
  // see a running session without a mark and cancel it.
  services::db::LiveSession mark(live.session_id);
  ASSERT_TRUE(db.create_operation_session(live));

  f.set_now(kNow + 7);
  core::log::Capture logs;
  auto n = db.fix_stuck_sessions();
  ASSERT_TRUE(n);
  // The two are stuck and heic. The completed session is no longer running, and the live one is
  // held by its mark.
  EXPECT_EQ(*n, 2u);
  auto s = **db.get_session(stuck.session_id);
  EXPECT_EQ(s.status, SessionStatus::Cancelled);
  // The end time is the clock at the repair, kNow + 7, not the time of the last file.
  EXPECT_EQ(s.end_timestamp, kNow + 7);
  EXPECT_EQ(s.total_files, 8u);
  EXPECT_EQ(s.successful_files, 5u);
  EXPECT_EQ(s.failed_files, 2u);
  EXPECT_EQ(s.skipped_files, 1u);
  EXPECT_EQ(s.metadata, R"({"keep":true})");
  EXPECT_TRUE(logs.contains("Fixed stuck session " + stuck.session_id + ": success=5, failed=2, skipped=1"));
  auto h = **db.get_session(heic.session_id);
  EXPECT_EQ(h.status, SessionStatus::Cancelled);
  EXPECT_EQ(h.total_files, 0u);
  EXPECT_EQ((**db.get_session(done.session_id)).status, SessionStatus::Completed);
  EXPECT_EQ((**db.get_session(live.session_id)).status, SessionStatus::Running);
  // A second run finds nothing: the repaired sessions are now Cancelled, and the live one is still
  // marked.
  EXPECT_EQ(*db.fix_stuck_sessions(), 0u);
}

TEST(DbRepair, LiveMarkEndsWithItsGuard) {
  DbFixture f;
  auto db = f.open();
  auto s = session(OperationType::Upload, "E", kNow);
  {
    services::db::LiveSession mark(s.session_id);
    ASSERT_TRUE(db.create_operation_session(s));
    EXPECT_EQ(*db.fix_stuck_sessions(), 0u);
    // Moving hands the mark to the new guard. Both guards end with this block, and the session
    // must be live until then and not afterwards.
    services::db::LiveSession moved(std::move(mark));
    EXPECT_TRUE(services::db::is_session_live(s.session_id));
  }
  EXPECT_FALSE(services::db::is_session_live(s.session_id));
  // The stored row has not changed since the first repair attempt. Losing the mark is what makes
  // it count as stuck now.
  EXPECT_EQ(*db.fix_stuck_sessions(), 1u);
}
