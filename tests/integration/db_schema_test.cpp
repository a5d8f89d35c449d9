// Opening the history database: folder and file creation, the schema and its migration,
// the connection settings, bad files and folders, and the open-handle count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "db_fixture.hpp"
#include "commands/db.hpp"
#include "core/app.hpp"
#include "core/log.hpp"

using services::db::Database;
using testing_support::DbFixture;

TEST(DbSchema, FirstOpenCreatesFolderTablesIndexesAndMigratesOnce) {
  DbFixture f;
  // The fixture has only named the path so far. If the folder were already there, the open below
  // would not prove that opening creates it.
  ASSERT_FALSE(std::filesystem::exists(f.path().parent_path()));
  {
    core::log::Capture logs;
    f.open();
    EXPECT_TRUE(logs.contains(core::log::Level::Info, "✅ Added timestamp column to hash_metadata table"));
    EXPECT_TRUE(logs.contains("Initializing database on Linux platform: " + f.path().string()));
    EXPECT_TRUE(logs.contains("✅ Database schema initialized successfully on Linux"));
  }
  // SQLite lists its internal tables, such as sqlite_sequence for AUTOINCREMENT, in sqlite_master
  // too, so the filter keeps them out of the nine. The idx_ filter likewise leaves out the
  // automatic indexes behind UNIQUE and PRIMARY KEY.
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"),
            9);
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"), 10);
  // The time of the migration is stored in the schema as a constant default. A row inserted later
  // without a timestamp therefore gets the migration time, not the time of its insert.
  EXPECT_EQ(f.scalar("SELECT dflt_value FROM pragma_table_info('hash_metadata') WHERE name='timestamp'"),
            DbFixture::kNow);

  // The hash row leaves out its timestamp and so takes the default kNow. The reopen at kNow + 100
  // must change neither that value nor the rows.
  f.exec(
      "INSERT INTO file_metadata VALUES ('id1','E','k','abc','{}',1,'a','/a','t',5,0);"
      "INSERT INTO hash_metadata (event_id, hash) VALUES ('E','h')");
  {
    core::log::Capture logs;
    f.set_now(DbFixture::kNow + 100);
    f.open();
    EXPECT_FALSE(logs.contains("Added timestamp column"));
  }
  EXPECT_EQ(f.count("file_metadata"), 1);
  EXPECT_EQ(f.scalar("SELECT timestamp FROM hash_metadata"), DbFixture::kNow);
}

TEST(DbSchema, OldHashTableGetsTheColumnWithTheOpenTimeAsDefault) {
  DbFixture f;
  // SQLite creates a missing database file but not a missing folder, so the folder has to exist
  // before exec can write the old table.
  std::filesystem::create_directories(f.path().parent_path());
  f.exec(
      "CREATE TABLE hash_metadata (id INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT NULL, "
      "hash TEXT NOT NULL, UNIQUE(event_id, hash)); INSERT INTO hash_metadata (event_id, hash) VALUES "
      "('E','h')");
  // The row was stored before the column existed. Adding a column with a constant default makes
  // older rows read that default, so 'h' shows 1234, the clock at the open.
  f.set_now(1234);
  f.open();
  EXPECT_EQ(f.scalar("SELECT timestamp FROM hash_metadata WHERE hash='h'"), 1234);
}

TEST(DbSchema, ConnectionEnforcesForeignKeysAndCaseRulesOfTheConstraints) {
  DbFixture f;
  auto db = f.open();
  // No session row has the id "nobody", so the insert breaks the foreign key. SQLite checks
  // foreign keys per connection and normally leaves them off, hence the test through the opened
  // handle.
  auto file = records::OperationFile::success("nobody", "a", "/a", 1, 1, 1);
  auto r = db.insert_operation_file(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "FOREIGN KEY constraint failed");
  EXPECT_EQ(r.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);  // extended result codes are on
  EXPECT_EQ(f.count("operation_files"), 0);

  // md5_hash ignores case in the UNIQUE rule, event_id does not.
  f.exec("INSERT INTO file_metadata VALUES ('1','E','k','ABC','{}',1,'a','/a','t',5,0)");
  // A plain connection returns the result code of the failing insert. Extended codes are not
  // switched on here, so it is the general SQLITE_CONSTRAINT, not a specific one as above. Row '2'
  // has a new id, which leaves the pair of event and hash as the conflict.
  sqlite3* raw = nullptr;
  sqlite3_open(f.path().c_str(), &raw);
  EXPECT_EQ(sqlite3_exec(raw, "INSERT INTO file_metadata VALUES ('2','E','k','abc','{}',1,'a','/a','t',5,0)",
                         nullptr, nullptr, nullptr),
            SQLITE_CONSTRAINT);
  sqlite3_close(raw);
  // Against row '1' the hash again differs only in case, but so does the event, 'e' against 'E'.
  // That makes it a new pair, and rows '1' and '3' are the two counted.
  f.exec("INSERT INTO file_metadata VALUES ('3','e','k','abc','{}',1,'a','/a','t',5,0)");
  EXPECT_EQ(f.count("file_metadata"), 2);
}

TEST(DbSchema, CorruptFileAnswersNotADatabaseAndStaysUnchanged) {
  DbFixture f;
  std::filesystem::create_directories(f.path().parent_path());
  const std::string junk(4096, 'x');
  // The temporary stream closes at the end of the statement, so all 4096 bytes are on disk before
  // the open reads them.
  std::ofstream(f.path()) << junk;
  auto db = Database::open(f.path(), f.clock());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message, "file is not a database");
  std::ifstream in(f.path());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), junk);
  // A failed open must give its handle back as well, or the file would count as in use from then
  // on.
  EXPECT_EQ(services::db::open_handle_count(f.path()), 0);
}

TEST(DbSchema, FolderThatCannotBeCreatedOrOpenedGivesTheOpenError) {
  testing_support::TempDir dir;
  // A regular file stands where a parent folder is needed, so creating "sub" below it fails for
  // every user, root included.
  std::ofstream(dir / "plain") << "x";
  auto below_file = dir / "plain" / "sub" / "metadata.db";
  auto r = Database::open(below_file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, SQLITE_CANTOPEN);
  EXPECT_TRUE(r.error().message.starts_with("Failed to create database directory '" +
                                            (dir / "plain" / "sub").string() + "' on Linux: "))
      << r.error().message;

  // open_db answers the same text unchanged.
  core::App app;
  // The data folder is the parent of below_file, so both calls fail on the same folder and the
  // whole texts can be compared.
  app.set_data_dir(dir / "plain" / "sub");
  auto o = commands::open_db(app);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), r.error().message);

  if (::geteuid() != 0) {  // root ignores folder permissions
    auto ro = dir / "ro";
    std::filesystem::create_directories(ro);
    // Read and execute allow entering the folder but not creating files in it. The folder exists,
    // so the failure now comes from SQLite itself and carries its plain text.
    std::filesystem::permissions(ro, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto d = Database::open(ro / "metadata.db");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, "unable to open database file");
  }
}

TEST(DbSchema, ParameterLimitIs32766OnEveryConnection) {
  DbFixture f;
  auto db = f.open();
  std::vector<std::string> paths;
  // The query binds the two folders plus one parameter for each path: 32764 + 2 = 32766, exactly
  // the limit. The extra path further down makes 32767 and is refused.
  for (int i = 0; i < 32764; ++i) paths.push_back("/in/" + std::to_string(i) + ".heic");
  // One stored record matches the path for i = 7, so a full-size query that really ran can be told
  // from one that found nothing.
  records::HeicConversionRecord rec{"r", "/in", "/out", "/in/7.heic", "/out/7.jpg",
                                    1,   1,     1,      true,         std::nullopt};
  ASSERT_TRUE(db.insert_heic_conversion_record(rec));
  auto ok = db.get_converted_heic_files("/in", "/out", paths);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, std::vector<std::string>{"/in/7.heic"});
  paths.push_back("/in/one-more.heic");
  auto over = db.get_converted_heic_files("/in", "/out", paths);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "too many SQL variables");
}

TEST(DbSchema, HandlesAreCountedPerFileUntilTheLastCopyCloses) {
  DbFixture f;
  auto other = f.path().parent_path() / "other.db";
  {
    auto a = f.open();
    EXPECT_EQ(services::db::open_handle_count(f.path()), 1);
    {
      auto b = f.open();
      // A copy shares the connection of b, so the count is 2 and not 3. It drops to 1 when both b
      // and its copy have gone.
      auto copy = b;
      EXPECT_EQ(services::db::open_handle_count(f.path()), 2);
      // The same file named another way counts as the same file.
      EXPECT_EQ(services::db::open_handle_count(f.path().parent_path() / "." / "metadata.db"), 2);
    }
    EXPECT_EQ(services::db::open_handle_count(f.path()), 1);
    EXPECT_EQ(services::db::open_handle_count(other), 0);

    auto refused = services::db::delete_database_file(f.path());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("in use"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(f.path()));
  }
  EXPECT_EQ(services::db::open_handle_count(f.path()), 0);
  // Leftover side files are made by hand for two of the three suffixes. No -shm file is made, so
  // the delete also has to accept that one is missing.
  std::ofstream(f.path().string() + "-journal") << "j";
  std::ofstream(f.path().string() + "-wal") << "w";
  ASSERT_TRUE(services::db::delete_database_file(f.path()));
  for (const char* s : {"", "-journal", "-wal", "-shm"})
    EXPECT_FALSE(std::filesystem::exists(f.path().string() + s)) << s;
  EXPECT_TRUE(services::db::delete_database_file(f.path()));  // nothing there: no failure
}

TEST(DbSchema, OneHandleSharedByThreadsSerialisesItsWork) {
  DbFixture f;
  auto db = f.open();
  auto s = records::OperationSession::create(records::OperationType::Upload, "E", std::nullopt, std::nullopt,
                                             std::nullopt, 1);
  ASSERT_TRUE(db.create_operation_session(s));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread holds its own copy of db, but all copies use the one connection. An ASSERT that
    // fails in here leaves just this lambda, and the total after the joins then falls short of 4 *
    // 50 = 200.
    threads.emplace_back([db, t, id = s.session_id] {
      for (int i = 0; i < 50; ++i) {
        auto file = records::OperationFile::success(id, "f", "/f", 1, 1, t * 100 + i);
        ASSERT_TRUE(db.insert_operation_file(file));
        ASSERT_TRUE(db.count_session_files_by_status(id, "success"));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(*db.count_session_files_by_status(s.session_id, "success"), 200u);
}

TEST(DbSchema, HandlesOpenedAtOnceAllSucceedWithOneSchemaAndOneMigration) {
  // Eight first commands at once, each with a connection of its own: on a new file, and on
  // a file from before hash_metadata had its timestamp column (where all of them find the
  // column missing at the same moment). Each round starts again from such a file.
  constexpr int kOpeners = 8;
  for (bool old_file : {false, true}) {
    for (int round = 0; round < 10; ++round) {
      DbFixture f;
      if (old_file) {
        // The returned handle is dropped at once, so nothing holds the file while the column is
        // removed. What remains is the full schema without that column.
        f.open();
        f.exec("ALTER TABLE hash_metadata DROP COLUMN timestamp");
      }
      core::log::Capture logs;
      // A starting gate: each thread lowers the count and then spins until it reaches 0, so the
      // opens overlap instead of running in thread order.
      std::atomic<int> waiting{kOpeners};
      // Sized before the threads start, and thread i writes only slot i, so no lock is needed. The
      // slots are read after the joins.
      std::vector<std::string> errors(kOpeners);
      std::vector<std::thread> threads;
      for (int i = 0; i < kOpeners; ++i) {
        threads.emplace_back([&, i] {
          waiting.fetch_sub(1);
          while (waiting.load() > 0) std::this_thread::yield();
          auto db = Database::open(f.path(), f.clock());
          if (!db) errors[i] = db.error().message;
        });
      }
      for (auto& t : threads) t.join();
      SCOPED_TRACE(fmt::format("{} file, round {}", old_file ? "old" : "new", round));
      for (const auto& e : errors) ASSERT_EQ(e, "");
      ASSERT_EQ(
          f.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"), 9);
      ASSERT_EQ(f.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"), 10);
      ASSERT_EQ(f.scalar("SELECT COUNT(*) FROM pragma_table_info('hash_metadata') WHERE name='timestamp'"),
                1);
      // One opener adds the column; the other seven must get through without an error and without
      // logging it again. New files log the message once too, because their column also comes from
      // the migration.
      auto added = std::ranges::count_if(logs.records(), [](const core::log::Record& r) {
        return r.message == "✅ Added timestamp column to hash_metadata table";
      });
      ASSERT_EQ(added, 1);
    }
  }
}
