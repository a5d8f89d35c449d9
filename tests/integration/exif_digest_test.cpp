// The digest comment in the EXIF UserComment: its exact bytes, replace-and-keep, reading
// it back as key/value entries, files without EXIF, and corrupt EXIF from real fixtures.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "photos.hpp"
#include "services/exif/digest.hpp"
#include "services/exif/exiv2.hpp"
#include "core/log.hpp"

namespace fs = std::filesystem;
using namespace services::exif;
using namespace testsupport;

namespace {

constexpr const char* kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

class ExifDigest : public ::testing::Test {
 protected:
  ScratchDir dir;

  // A JPEG with an EXIF block (camera model and orientation set by exiftool).
  fs::path with_exif(const std::string& name) {
    fs::path p = dir / name;
    convert_image("-size 120x80 xc:orange -quality 90", p);
    EXPECT_EQ(run_command("exiftool -q -overwrite_original -Model=TestCam -Orientation=6 -n " +
                          shell_quote(p.string()))
                  .exit_code,
              0);
    return p;
  }

  // The raw bytes of the UserComment, read with Exiv2 itself.
  static std::string raw_comment(const fs::path& file) {
    auto image = Exiv2::ImageFactory::open(file.string());
    image->readMetadata();
    auto it = image->exifData().findKey(Exiv2::ExifKey("Exif.Photo.UserComment"));
    if (it == image->exifData().end()) return "<none>";
    std::string bytes(static_cast<std::size_t>(it->size()), '\0');
    it->copy(reinterpret_cast<Exiv2::byte*>(bytes.data()), image->byteOrder());
    return bytes;
  }

  // Sets the UserComment to exactly `bytes`.
  static void set_raw_comment(const fs::path& file, const std::string& bytes) {
    auto image = Exiv2::ImageFactory::open(file.string());
    image->readMetadata();
    Exiv2::DataValue v(Exiv2::undefined);
    v.read(reinterpret_cast<const Exiv2::byte*>(bytes.data()), static_cast<long>(bytes.size()));
    image->exifData()["Exif.Photo.UserComment"].setValue(&v);
    image->writeMetadata();
  }

  static ExifMetadata read_capturing(const fs::path& file, std::string& out) {
    ::testing::internal::CaptureStdout();
    auto m = read_exif_metadata(file.string());
    out = ::testing::internal::GetCapturedStdout();
    return m;
  }
};

}  // namespace

TEST_F(ExifDigest, CommentHasTheExactLayoutReplacesAndKeepsOtherTags) {
  const fs::path f = with_exif("a.jpg");
  ::chmod(f.c_str(), 0640);
  ASSERT_TRUE(embed_md5_in_exif(f.string(), kEmptyMd5));
  EXPECT_EQ(raw_comment(f), std::string("ASCII\0\0\0", 8) + "md5_raw=" + kEmptyMd5);
  EXPECT_EQ(raw_comment(f).size(), 48u);
  EXPECT_EQ(run_command("exiftool -b -UserComment " + shell_quote(f.string())).out,
            std::string("md5_raw=") + kEmptyMd5);

  const std::string other = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(embed_md5_in_exif(f.string(), other));
  EXPECT_EQ(raw_comment(f), std::string("ASCII\0\0\0", 8) + "md5_raw=" + other);
  EXPECT_EQ(exiftool_tag("Model", f), "TestCam");
  EXPECT_EQ(run_command("exiftool -s3 -n -Orientation " + shell_quote(f.string())).out, "6\n");
  EXPECT_EQ(identify("%wx%h", f), "120x80");

  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the rewrite keeps the file's permissions";
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"a.jpg"}) << "no temporary left";

  std::string out;
  auto m = read_capturing(f, out);
  EXPECT_TRUE(m.has_entries);
  EXPECT_EQ(m.entries, (std::map<std::string, std::string>{{"md5_raw", other}}));
  EXPECT_EQ(out, "Extracted UserComment from " + f.string() + ": 'md5_raw=" + other + "'\n");
}

TEST_F(ExifDigest, CommentTextIsFoundBehindOtherCharacterCodes) {
  struct Case {
    std::string raw;
    std::map<std::string, std::string> entries;
    std::string printed;  // the text in the "Extracted" line, empty for none
  };
  const Case cases[] = {
      {std::string(8, '\0') + "md5_raw=" + kEmptyMd5, {{"md5_raw", kEmptyMd5}},
       std::string("md5_raw=") + kEmptyMd5},
      {std::string("\x01#$%&*()", 8) + "k=v", {{"k", "v"}}, "k=v"},
      {"a=b;c", {{"a", "b"}}, "a=b;c"},  // under 8 bytes: taken whole
      {std::string("ASCII\0\0\0", 8) + "hello there", {}, "hello there"},
      {std::string("ASCII\0\0\0", 8) + "k=caf\xff;x=1" + std::string(4, '\0'),
       {{"k", "caf\xef\xbf\xbd"}, {"x", "1"}}, "k=caf\xef\xbf\xbd;x=1"},
      {std::string("ASCII\0\0\0", 8), {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    const fs::path f = with_exif("c.jpg");
    set_raw_comment(f, c.raw);
    std::string out;
    auto m = read_capturing(f, out);
    EXPECT_EQ(m.entries, c.entries);
    EXPECT_EQ(m.has_entries, !c.entries.empty());
    EXPECT_EQ(out, c.printed.empty() ? ""
                                     : "Extracted UserComment from " + f.string() + ": '" + c.printed + "'\n");
  }

  const fs::path plain = with_exif("plain.jpg");  // EXIF without a comment
  std::string out;
  EXPECT_FALSE(read_capturing(plain, out).has_entries);
  EXPECT_EQ(out, "");
}

TEST_F(ExifDigest, FilesWithoutExifGetNoCommentAndStayUnchanged) {
  const fs::path bare = dir / "bare.jpg";
  convert_image("-size 40x40 xc:gray -quality 90", bare);
  ASSERT_EQ(exiftool_tag("ExifByteOrder", bare), "");
  const std::string before = read_file_bytes(bare);

  auto r = embed_md5_in_exif(bare.string(), kEmptyMd5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to read EXIF: ")) << r.error();
  EXPECT_EQ(read_file_bytes(bare), before);

  std::string out;
  EXPECT_FALSE(read_capturing(bare, out).has_entries);
  EXPECT_TRUE(out.starts_with("Failed to read EXIF data from " + bare.string() + ": ")) << out;

  const fs::path missing = dir / "missing.jpg";
  r = embed_md5_in_exif(missing.string(), kEmptyMd5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to write EXIF: ")) << r.error();
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(read_capturing(missing, out).has_entries);
  EXPECT_TRUE(out.starts_with("Failed to read EXIF data from " + missing.string() + ": ")) << out;

  write_file_bytes(dir / "text.jpg", "not an image at all");
  r = embed_md5_in_exif((dir / "text.jpg").string(), kEmptyMd5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to read EXIF: ")) << r.error();
  EXPECT_EQ(read_file_bytes(dir / "text.jpg"), "not an image at all");
}

TEST_F(ExifDigest, CorruptExifIsContainedAndExiv2StaysOffStandardError) {
  const fs::path photos = sample_photos();
  if (photos.empty()) GTEST_SKIP() << "sample photos could not be fetched";
  core::log::Capture logs;
  for (auto& e : fs::directory_iterator(photos / "corrupt")) {
    SCOPED_TRACE(e.path().filename().string());
    const fs::path copy = dir.path() / e.path().filename();
    fs::copy_file(e.path(), copy);
    ::testing::internal::CaptureStderr();
    std::string out;
    read_capturing(copy, out);
    auto r = embed_md5_in_exif(copy.string(), kEmptyMd5);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    if (!r) {
      EXPECT_EQ(read_file_bytes(copy), read_file_bytes(e.path())) << r.error();
    }
  }
  bool exiv2_logged = false;
  for (auto& rec : logs.records())
    exiv2_logged |= rec.level == core::log::Level::Debug &&
                    rec.target == "lumenpost_lib::services::exif" && rec.message.starts_with("Exiv2 ");
  EXPECT_TRUE(exiv2_logged) << "Exiv2's complaints reach the log at debug level";
}

TEST_F(ExifDigest, ManyFilesAtOnceEachGetTheirOwnDigest) {
  constexpr int kFiles = 16;
  const fs::path first = with_exif("f0.jpg");
  for (int i = 1; i < kFiles; ++i) fs::copy_file(first, dir / fmt::format("f{}.jpg", i));
  auto digest = [](int i) { return fmt::format("{:032x}", 0xabc000 + i); };
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < kFiles; ++i) {
    threads.emplace_back([&, i] {
      const std::string path = (dir / fmt::format("f{}.jpg", i)).string();
      if (!embed_md5_in_exif(path, digest(i))) return;
      auto m = read_exif_metadata(path);
      if (m.entries == std::map<std::string, std::string>{{"md5_raw", digest(i)}}) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ok.load(), kFiles);
}
