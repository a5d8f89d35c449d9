// The history records: enumeration texts, JSON forms, session ids, and the reader of the
// HEIC conversion record the page sends.
#include <gtest/gtest.h>

#include <set>

#include "commands/dispatcher.hpp"
#include "records/history.hpp"

using namespace records;

// Parsing accepts the exact text only: a capital, a space at either end or a missing underscore
// gives no value instead of a near match.
TEST(HistoryRecords, EnumerationTextsMatchExactly) {
  EXPECT_EQ(operation_type_from_str("heic_conversion"), OperationType::HeicConversion);
  EXPECT_EQ(operation_type_from_str("large_upload"), OperationType::LargeUpload);
  EXPECT_EQ(session_status_from_str("cancelled"), SessionStatus::Cancelled);
  EXPECT_EQ(file_status_from_str("skipped"), FileStatus::Skipped);
  for (const char* bad : {"heicconversion", "Upload", " upload", "upload ", ""})
    EXPECT_FALSE(operation_type_from_str(bad)) << bad;
  for (const char* bad : {"canceled", "Running"}) EXPECT_FALSE(session_status_from_str(bad)) << bad;
  EXPECT_FALSE(file_status_from_str("succeeded"));
  // Every value's text parses back to it.
  for (int i = 0; i < 4; ++i) {
    // The casts rely on both enumerations numbering their values 0 to 3 without gaps. A value
    // added to either one stays untested until the bound is raised, and the loop must be split
    // once their counts differ.
    auto t = static_cast<OperationType>(i);
    EXPECT_EQ(operation_type_from_str(to_string(t)), t);
    auto s = static_cast<SessionStatus>(i);
    EXPECT_EQ(session_status_from_str(to_string(s)), s);
  }
  // The display text is capitalised and separate from the "cancelled" that is parsed above. STREQ
  // compares the characters, where EXPECT_EQ would compare two pointers.
  EXPECT_STREQ(display_name(SessionStatus::Cancelled), "Cancelled");
}

// The expected key order is not alphabetical, so it holds only while Json keeps its keys in the
// order of insertion.
TEST(HistoryRecords, NewSessionJsonListsEveryFieldInOrder) {
  auto s = OperationSession::create(OperationType::LargeUpload, std::nullopt, "/in", std::nullopt,
                                    R"({"a":1})", 1000);
  Json j = to_json(s);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "operation_type", "event_id", "start_timestamp",
                                            "end_timestamp", "status", "total_files", "successful_files",
                                            "failed_files", "skipped_files", "input_folder", "output_folder",
                                            "config", "metadata"}));
  EXPECT_EQ(j["operation_type"], "large_upload");
  // An absent value is written as null and its key stays, so a reader finds the same fields in
  // each session.
  EXPECT_TRUE(j["event_id"].is_null());
  EXPECT_TRUE(j["end_timestamp"].is_null());
  EXPECT_TRUE(j["metadata"].is_null());
  EXPECT_EQ(j["status"], "running");
  EXPECT_EQ(j["start_timestamp"], 1000);
  EXPECT_EQ(j["total_files"], 0);
  // The config stays one string holding JSON text; it is not parsed into a nested object.
  EXPECT_EQ(j["config"], R"({"a":1})");

  // The later call wins: complete() replaces both the Cancelled status and the end time 1005 set
  // by cancel().
  s.cancel(1005);
  s.complete(1010);
  EXPECT_EQ(s.status, SessionStatus::Completed);
  EXPECT_EQ(s.end_timestamp, 1010);
}

// All 200 sessions are created from the same arguments, time included, so the ids can differ only
// if they do not derive from the input.
TEST(HistoryRecords, SessionIdsAreDistinctVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto s =
        OperationSession::create(OperationType::Upload, "e", std::nullopt, std::nullopt, std::nullopt, 5);
    const auto& id = s.session_id;
    // This must stop the test on a wrong length, because the lines below index up to position 23.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    // Position 19 holds the variant, whose top two bits are binary 10; that leaves the hex digits
    // 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-');
    for (char ch : id) EXPECT_TRUE(ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// The text given to failed() goes to error_message, while reason stays null. Comparing the whole
// dump also pins the key names and their order.
TEST(HistoryRecords, FailedFileJsonHasNullSizesAndReason) {
  auto f = OperationFile::failed("s", "a.jpg", "/p/a.jpg", "boom", std::nullopt, 7);
  EXPECT_EQ(
      to_json(f).dump(),
      R"({"id":null,"session_id":"s","file_name":"a.jpg","file_path":"/p/a.jpg","status":"failed",)"
      R"("reason":null,"error_message":"boom","original_size":null,"processed_size":null,"timestamp":7})");
}

// A command's list answer moves the texts out of its records; the JSON is the copying form's.
TEST(HistoryRecords, ConsumedFileListJsonIsTheCopiedOne) {
  // These texts are longer than the inline buffer of the common std::string implementations, so
  // moving them really empties the source. With id, reason and size set here and absent elsewhere,
  // both the null and the filled forms are compared.
  auto failed = OperationFile::failed("3f2b-session", "b.jpg", "/a long folder name/b.jpg", "boom", 12, 8);
  failed.id = 4;
  failed.reason = "Upload failed: HTTP 500 for part 0";
  std::vector<OperationFile> files{OperationFile::success("3f2b-session", "a.jpg", "/p/a.jpg", 10, 5, 7),
                                   failed};
  // The copy has to be dumped first, since the consuming call takes the texts out of the records.
  const std::string copied = to_json(files).dump();
  EXPECT_EQ(describe::to_json_consuming(std::move(files)).dump(), copied);
}

namespace {

// Holds each required key once, leaves out the optional output_size and error_message, and adds an
// unknown key that the reader must ignore. Tests parse it afresh and change single keys.
const char* kRecord =
    R"({"id":"r1","input_folder":"/in","output_folder":"/out","input_file_path":"/in/a.heic",)"
    R"("output_file_path":"/out/a.jpg","input_size":10,"timestamp":-3,"success":true,"extra":[1]})";

}  // namespace

TEST(HeicConversionRecordReader, ReadsRequiredAndOptionalFields) {
  auto r = read_heic_conversion_record(Json::parse(kRecord), nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->input_file_path, "/in/a.heic");
  EXPECT_EQ(r->timestamp, -3);
  EXPECT_FALSE(r->output_size);
  EXPECT_FALSE(r->error_message);

  Json j = Json::parse(kRecord);
  j["output_size"] = 5u;
  // For an optional key, null is accepted just like a missing key.
  j["error_message"] = nullptr;
  r = read_heic_conversion_record(j, nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->output_size, 5u);
  EXPECT_EQ(to_json(*r)["output_size"], 5);
}

// Each row spoils one key of a good record. An integer outside the range is an "invalid value" (-1
// for u64), while another kind of JSON value is an "invalid type" (2.5, or 1 for a boolean). An
// optional key is still checked when it is present. The NUL rows pass an explicit length, because
// a plain literal would end at its first NUL.
TEST(HeicConversionRecordReader, RefusesBadRecords) {
  struct Case {
    const char* key;
    Json value;  // null Json with remove=true drops the key
    bool remove;
    std::string error;
  };
  const Case cases[] = {
      {"id", nullptr, true, "missing field `id`"},
      {"success", nullptr, true, "missing field `success`"},
      {"input_size", -1, false, "invalid value: integer `-1`, expected u64"},
      {"input_size", 2.5, false, "invalid type: floating point `2.5`, expected u64"},
      {"timestamp", "now", false, "invalid type: string \"now\", expected i64"},
      {"success", 1, false, "invalid type: integer `1`, expected a boolean"},
      {"output_size", "5", false, "invalid type: string \"5\", expected u64"},
      // The paths name files: text holding a NUL is refused.
      {"input_folder", std::string("/in\0x", 5), false,
       "invalid value: string \"/in\\u0000x\", expected a path without NUL"},
      {"output_folder", std::string("/o\0", 3), false,
       "invalid value: string \"/o\\u0000\", expected a path without NUL"},
      {"input_file_path", std::string("\0", 1), false,
       "invalid value: string \"\\u0000\", expected a path without NUL"},
      {"output_file_path", std::string("a\0.jpg", 6), false,
       "invalid value: string \"a\\u0000.jpg\", expected a path without NUL"},
  };
  for (const auto& c : cases) {
    // Parsed anew for each row, so that a key dropped or replaced by one row does not affect the
    // next.
    Json j = Json::parse(kRecord);
    if (c.remove)
      j.erase(c.key);
    else
      j[c.key] = c.value;
    auto r = read_heic_conversion_record(j, nullptr);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error(), c.error) << c.key;
  }
  EXPECT_FALSE(read_heic_conversion_record(Json("x"), nullptr));
}

// The repeat has to be caught while the raw text is read: a parsed Json object holds one value per
// key, so the record reader could no longer see it.
TEST(HeicConversionRecordReader, DispatcherRefusesAKeyGivenTwice) {
  const commands::Command* entry = commands::registry().find("record_heic_conversion");
  ASSERT_NE(entry, nullptr);
  std::string twice = std::string(R"({"record":)") + kRecord;
  // Inserts before the last character, which is still the record's own closing brace. If the outer
  // brace were appended first, the second id would land beside "record" instead of inside it.
  twice.insert(twice.size() - 1, R"(,"id":"r2")");
  twice += "}";
  auto args = entry->read(entry->name, twice);
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error(), "invalid args `record` for command `record_heic_conversion`: duplicate field `id`");

  // The same record without the repeat passes, which shows that the second id alone caused the
  // refusal.
  auto once = entry->read(entry->name, std::string(R"({"record":)") + kRecord + "}");
  ASSERT_TRUE(once) << once.error();
  auto record = read_heic_conversion_record((*once)["record"], nullptr);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->id, "r1");
}

namespace {

// The six numbers all differ, so a reader that mixed up two fields would fail the test.
const char* kBatch = R"({"total_files":7,"successful":4,"failed":1,"skipped":2,"total_input_size":1234,)"
                     R"("total_output_size":567,"extra":"ignored"})";

}  // namespace

TEST(HeicBatchResultReader, ReadsObjectAndArrayForms) {
  auto r = read_heic_conversion_batch_result(Json::parse(kBatch), nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->total_files, 7u);
  EXPECT_EQ(r->successful, 4u);
  EXPECT_EQ(r->failed, 1u);
  EXPECT_EQ(r->skipped, 2u);
  EXPECT_EQ(r->total_input_size, 1234u);
  EXPECT_EQ(r->total_output_size, 567u);

  // The array form goes by position: the fourth element is skipped and the fifth total_input_size.
  // That fifth number is 2^64 - 1, the largest u64, which would not survive a detour through a
  // double.
  auto a = read_heic_conversion_batch_result(Json::parse("[1,2,3,4,18446744073709551615,6]"), nullptr);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->skipped, 4u);
  EXPECT_EQ(a->total_input_size, UINT64_MAX);
  // A short array is refused as a whole; the missing last element does not default to zero.
  EXPECT_EQ(read_heic_conversion_batch_result(Json::parse("[1,2,3,4,5]"), nullptr).error(),
            "invalid length 5, expected struct HeicConversionBatchResult with 6 elements");
}

TEST(HeicBatchResultReader, RefusesBadValues) {
  struct Case {
    const char* key;
    // Kept as text so that the parser decides the kind of number: "3.0" and "1e3" become floating
    // point and are refused although their values are whole.
    const char* value;  // JSON text; nullptr drops the key
    std::string error;  // empty: reads
  };
  // The counts are u32, so 4294967295 (2^32 - 1) still reads and one more is refused; the size
  // totals are u64.
  const Case cases[] = {
      {"skipped", nullptr, "missing field `skipped`"},
      {"total_output_size", nullptr, "missing field `total_output_size`"},
      {"failed", "4294967295", ""},
      {"failed", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"successful", "-1", "invalid value: integer `-1`, expected u32"},
      {"successful", "2.5", "invalid type: floating point `2.5`, expected u32"},
      {"successful", "3.0", "invalid type: floating point `3.0`, expected u32"},
      {"total_input_size", "1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"total_input_size", "\"5\"", "invalid type: string \"5\", expected u64"},
      {"total_files", "null", "invalid type: null, expected u32"},
  };
  for (const auto& c : cases) {
    Json j = Json::parse(kBatch);
    // The text "null" stores a JSON null and gives a type error, while a null pointer drops the
    // key and gives "missing field".
    if (c.value)
      j[c.key] = Json::parse(c.value);
    else
      j.erase(c.key);
    auto r = read_heic_conversion_batch_result(j, nullptr);
    if (c.error.empty()) {
      // The message is put together only when the check fails, so error() is not called on a good
      // result. A row that reads must have a value, as it is streamed here.
      EXPECT_TRUE(r) << c.key << " " << c.value << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.key;
      EXPECT_EQ(r.error(), c.error) << c.key << " " << (c.value ? c.value : "(missing)");
    }
  }
  EXPECT_EQ(read_heic_conversion_batch_result(Json("x"), nullptr).error(),
            "invalid type: string \"x\", expected struct HeicConversionBatchResult");
}

TEST(HeicBatchResultReader, DispatcherRefusesAKeyGivenTwice) {
  const commands::Command* entry = commands::registry().find("complete_heic_conversion_session");
  ASSERT_NE(entry, nullptr);
  std::string batch = kBatch;
  // The batch loses its closing brace, gains a second "failed", and the two braces at the end
  // close first the batch and then the arguments.
  std::string twice =
      R"({"sessionId":"s","result":)" + batch.substr(0, batch.size() - 1) + R"(,"failed":0}})";
  auto args = entry->read(entry->name, twice);
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error(),
            "invalid args `result` for command `complete_heic_conversion_session`: duplicate field `failed`");

  auto once = entry->read(entry->name, R"({"sessionId":"s","result":)" + batch + "}");
  ASSERT_TRUE(once) << once.error();
  auto result = read_heic_conversion_batch_result((*once)["result"], nullptr);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->failed, 1u);
}
