// The discovery records' JSON forms and the readers of the two record arguments that come
// back from the page (compress_folder_fast's fileDiscovery, start_large_upload's files).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "records/discovery.hpp"

namespace {

using records::FileDiscoveryResult;
using records::UploadFileEntry;

// The command's arguments as its body receives them, written back as JSON.
commands::Answer read_args(std::string_view name, const std::string& text) {
  // Runs only the command's argument reader and not its body, so these tests need no application
  // state.
  const commands::Command* c = commands::registry().find(name);
  // Without this a mistyped name would dereference null; the exception is reported by gtest as a
  // failure of that test.
  if (!c) throw std::runtime_error("no such command");
  return c->read(name, text);
}

TEST(DiscoveryRecords, EmptyDiscoveryIsTheCompactSixKeyObject) {
  auto text = records::to_json(FileDiscoveryResult{}).dump();
  EXPECT_EQ(
      text,
      R"({"files":[],"total_count":0,"jpeg_count":0,"total_size":0,"skipped_files":[],"total_files_scanned":0})");
  // Counts the bytes of the compact form, so any added space or key shows up here too.
  EXPECT_EQ(text.size(), 101u);
}

TEST(DiscoveryRecords, DiscoveryRoundTripsThroughItsText) {
  FileDiscoveryResult r;
  // Quotes and a backslash have to be escaped and restored, and the largest u64 would lose digits
  // if it passed through a double.
  r.files.push_back({"/p/Ev \"1\"/a\\b.jpg", "Ev \"1\"/a\\b.jpg", "a\\b.jpg", UINT64_MAX});
  r.files.push_back({"/p/Évènement/日本.JPG", "Évènement/日本.JPG", "日本.JPG", 0});
  r.skipped_files.push_back({"x\ny.txt", "Ev/x\ny.txt", "Document file (not an image)"});
  r.total_count = 2;
  r.jpeg_count = 2;
  r.total_size = 7;  // not checked on reading: taken as it comes
  r.total_files_scanned = 3;
  // Goes through text and not straight from one Json value to the reader, so escaping and number
  // parsing are covered as well.
  auto back = records::read_file_discovery_result(Json::parse(records::to_json(r).dump()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
  EXPECT_EQ(
      records::to_json(r.files[0]).dump(),
      R"({"absolute_path":"/p/Ev \"1\"/a\\b.jpg","relative_path":"Ev \"1\"/a\\b.jpg","file_name":"a\\b.jpg","size":18446744073709551615})");
}

TEST(DiscoveryRecords, DiscoveryReaderRules) {
  const char* file = R"({"absolute_path":"/a/x.jpg","relative_path":"a/x.jpg","file_name":"x.jpg","size":5})";
  // The size is pasted in as raw text, so that "1.0" and "1e3" reach the parser exactly as
  // written.
  auto with_size = [&](const std::string& size) {
    return Json::parse(
        R"({"files":[{"absolute_path":"/a","relative_path":"a","file_name":"a","size":)" + size +
        R"(}],"total_count":1,"jpeg_count":1,"total_size":1,"skipped_files":[],"total_files_scanned":1})");
  };
  // An extra key that the page added for its own display is ignored.
  auto extra = Json::parse(
      std::string(R"({"files":[)") + file +
      R"(],"total_count":1,"jpeg_count":1,"total_size":5,"skipped_files":[],"total_files_scanned":1,"ui_selected":true})");
  ASSERT_TRUE(records::read_file_discovery_result(extra));

  // An absent list is an error and is not read as an empty one.
  auto missing =
      Json::parse(R"({"files":[],"total_count":0,"jpeg_count":0,"total_size":0,"total_files_scanned":0})");
  auto m = records::read_file_discovery_result(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "missing field `skipped_files`");

  struct Case {
    std::string size;
    const char* error;  // nullptr: reads
  };
  // A number written with a fraction or an exponent is parsed as floating point and refused even
  // when its value is whole. The message shows the parsed value, so 1e3 appears as 1000.0. The
  // first row is the largest u64 and must survive exactly.
  for (const Case& c : std::vector<Case>{{"18446744073709551615", nullptr},
                                         {"-1", "invalid value: integer `-1`, expected u64"},
                                         {"1.5", "invalid type: floating point `1.5`, expected u64"},
                                         {"1.0", "invalid type: floating point `1.0`, expected u64"},
                                         {"1e3", "invalid type: floating point `1000.0`, expected u64"},
                                         {"\"1\"", "invalid type: string \"1\", expected u64"}}) {
    auto r = records::read_file_discovery_result(with_size(c.size));
    if (!c.error) {
      ASSERT_TRUE(r) << c.size << ": " << r.error();
      EXPECT_EQ(r->files[0].size, UINT64_MAX);
    } else {
      ASSERT_FALSE(r) << c.size;
      EXPECT_EQ(r.error(), c.error) << c.size;
    }
  }

  // The array form: one value per field, in declared order.
  auto arr = Json::parse(
      R"([[["/a/x.jpg","a/x.jpg","x.jpg",5]],1,1,5,[["y.gif","a/y.gif","GIF format not supported"]],2])");
  auto a = records::read_file_discovery_result(arr);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->files[0].file_name, "x.jpg");
  EXPECT_EQ(a->skipped_files[0].reason, "GIF format not supported");
  // Five values for six fields: in the array form the length is reported, since there is no key
  // that could be named as missing.
  auto short_arr = records::read_file_discovery_result(Json::parse("[[],0,0,0,[]]"));
  ASSERT_FALSE(short_arr);
  EXPECT_EQ(short_arr.error(), "invalid length 5, expected struct FileDiscoveryResult with 6 elements");

  // The three names of a file become paths: text holding a NUL is refused, since the system
  // would open only what comes before it ("Grey.jpg\0/../../etc/passwd" names Grey.jpg).
  for (const char* field : {"absolute_path", "relative_path", "file_name"}) {
    // Parsed afresh for each field, so that exactly one name holds the NUL and the error can come
    // only from it.
    Json d = Json::parse(
        std::string(R"({"files":[)") + file +
        R"(],"total_count":1,"jpeg_count":1,"total_size":5,"skipped_files":[],"total_files_scanned":1})");
    // The length is given because a plain C string would end at the NUL: 11 characters before it,
    // the NUL itself and 17 after it make 29.
    d["files"][0][field] = std::string("/a/Grey.jpg\0/../../etc/passwd", 29);
    auto r = records::read_file_discovery_result(d);
    ASSERT_FALSE(r) << field;
    EXPECT_EQ(r.error(),
              R"(invalid value: string "/a/Grey.jpg\u0000/../../etc/passwd", expected a path without NUL)");
  }
}

TEST(DiscoveryRecords, CompressFolderFastTakesTheTypedDiscovery) {
  const std::string s = "compress_folder_fast";
  auto args = read_args(
      s,
      std::string(
          R"({"outputFolder":"/o","fileDiscovery":{"files":[{"absolute_path":"/a/x.jpg","relative_path":"a/x.jpg","file_name":"x.jpg","size":5}],"total_count":1,"jpeg_count":1,"total_size":5,"skipped_files":[],"total_files_scanned":1}})"));
  ASSERT_TRUE(args) << args.error();
  auto d = records::read_file_discovery_result((*args)["fileDiscovery"]);
  ASSERT_TRUE(d) << d.error();
  ASSERT_EQ(d->files.size(), 1u);
  EXPECT_EQ(d->files[0].absolute_path, "/a/x.jpg");

  // A parsed object holds one value per key, so the repeated key can be noticed only while the
  // text is being read. This is why the case goes through the command's reader and not through an
  // already parsed value.
  auto dup = read_args(
      s,
      std::string(
          R"({"outputFolder":"/o","fileDiscovery":{"files":[{"absolute_path":"/a","absolute_path":"/b","relative_path":"a","file_name":"a","size":1}],"total_count":1,"jpeg_count":1,"total_size":1,"skipped_files":[],"total_files_scanned":1}})"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(
      dup.error(),
      "invalid args `fileDiscovery` for command `compress_folder_fast`: duplicate field `absolute_path`");

  // Several fields are absent here; the first one in declared order is the one named.
  auto missing = read_args(s, std::string(R"({"outputFolder":"/o","fileDiscovery":{"files":[]}})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `fileDiscovery` for command `compress_folder_fast`: missing field `total_count`");
}

TEST(DiscoveryRecords, UploadFileEntryForms) {
  // The size is signed in this record, unlike the unsigned one of a discovered file, so a negative
  // number is written and read back unchanged.
  UploadFileEntry e{"/m/day1/clip.mp4", "clip.mp4", -3, "day1/clip.mp4"};
  EXPECT_EQ(records::to_json(e).dump(),
            R"({"path":"/m/day1/clip.mp4","name":"clip.mp4","size":-3,"relative_path":"day1/clip.mp4"})");

  const std::string s = "start_large_upload";
  // One list mixes both forms: an object with its keys in another order and an unknown key x, then
  // an array with its values in declared order. The first size is the largest i64.
  auto args = read_args(
      s,
      std::string(
          R"({"config":"{}","eventId":"E","files":[{"relative_path":"r","size":9223372036854775807,"name":"n","path":"/p","x":1},["/q","m",-1,"s"]]})"));
  ASSERT_TRUE(args) << args.error();
  auto files = records::read_upload_file_entries((*args)["files"]);
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0], (UploadFileEntry{"/p", "n", INT64_MAX, "r"}));
  EXPECT_EQ((*files)[1], (UploadFileEntry{"/q", "m", -1, "s"}));

  struct Case {
    const char* files;
    const char* error;
  };
  // Most rows spoil one thing in an otherwise complete entry. The first row lacks both path and
  // name, and path is reported because it is declared first. 9223372036854775808 is one above the
  // largest i64, so it is refused and does not wrap to a negative size. A single record in place
  // of the list is refused too, not taken as a list of one.
  for (const Case& c : std::vector<Case>{
           {R"([{"size":1,"relative_path":"r"}])", "missing field `path`"},
           {R"([{"path":"/p","size":1}])", "missing field `name`"},
           {R"([{"path":"/p","name":"n","relative_path":"r"}])", "missing field `size`"},
           {R"([{"path":"/p","name":"n","size":9223372036854775808,"relative_path":"r"}])",
            "invalid value: integer `9223372036854775808`, expected i64"},
           {R"([{"path":"/p","name":"n","size":1.0,"relative_path":"r"}])",
            "invalid type: floating point `1.0`, expected i64"},
           {R"([["/p","n",1]])", "invalid length 3, expected struct UploadFileEntry with 4 elements"},
           {R"([{"path":"/p","path":"/q","name":"n","size":1,"relative_path":"r"}])",
            "duplicate field `path`"},
           {R"({"path":"/p"})", "invalid type: map, expected a sequence"},
           {R"([{"path":"/p\u0000/x","name":"n","size":1,"relative_path":"r"}])",
            R"(invalid value: string "/p\u0000/x", expected a path without NUL)"},
           {R"([{"path":"/p","name":"n\u0000","size":1,"relative_path":"r"}])",
            R"(invalid value: string "n\u0000", expected a path without NUL)"},
           {R"([{"path":"/p","name":"n","size":1,"relative_path":"\u0000"}])",
            R"(invalid value: string "\u0000", expected a path without NUL)"},
       }) {
    // The config and event are valid, so the error must be about `files`, and the prefix checked
    // below names that argument.
    auto r = read_args(s, std::string(R"({"config":"{}","eventId":"E","files":)") + c.files + "}");
    ASSERT_FALSE(r) << c.files;
    EXPECT_EQ(r.error(), std::string("invalid args `files` for command `start_large_upload`: ") + c.error)
        << c.files;
  }
}

TEST(DiscoveryRecords, OtherWrittenRecordsKeepDeclaredOrder) {
  // This record has no jpeg_count, unlike FileDiscoveryResult, so the two texts are not
  // interchangeable: the discovery reader would refuse this one.
  records::HeicDiscoveryResult h;
  h.files.push_back({"/i/sub/f.heic", "sub", "f.heic", 2});
  h.total_count = 1;
  h.total_size = 2;
  h.total_files_scanned = 1;
  EXPECT_EQ(
      records::to_json(h).dump(),
      R"({"files":[{"absolute_path":"/i/sub/f.heic","relative_path":"sub","file_name":"f.heic","size":2}],"total_count":1,"total_size":2,"skipped_files":[],"total_files_scanned":1})");
  // The files are bare path texts here, while the skipped ones are full records with a reason.
  records::FileListResult l{{"/a/x.jpg"}, {{"y", "a/y", "Unsupported file type"}}, 2};
  EXPECT_EQ(
      records::to_json(l).dump(),
      R"({"files":["/a/x.jpg"],"skipped_files":[{"file_name":"y","relative_path":"a/y","reason":"Unsupported file type"}],"total_files_scanned":2})");
  // The three counters have different values, so two of them swapped in the output would be
  // noticed.
  records::CollectFilesResult c{1, 2, 3, {"a"}, {"b"}, "/d"};
  EXPECT_EQ(
      records::to_json(c).dump(),
      R"({"copied":1,"not_found":2,"failed":3,"not_found_files":["a"],"failed_files":["b"],"destination_folder":"/d"})");
}

}  // namespace
