// The digest comment in the EXIF UserComment: its exact bytes, replace-and-keep, reading
// it back as key/value entries, only the EXIF segment changing in real photos that carry
// every kind of metadata, EXIF blocks without tags, files without EXIF, and corrupt EXIF
// from real fixtures.
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "photos.hpp"
#include "services/compression/jpeg.hpp"
#include "services/exif/digest.hpp"
#include "services/exif/exiv2.hpp"
#include "core/log.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace services::exif;
using namespace testsupport;

namespace {

constexpr const char* kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";
// The explicit length is needed because the header ends in two NUL bytes; built from the bare
// literal, the view would stop after the four letters and also match payloads without those NULs.
constexpr std::string_view kExifHeader{"Exif\0\0", 6};

// XMP packets travel under the same 0xE1 marker, so the marker alone does not identify EXIF; the
// payload's first six bytes decide.
bool is_exif(const JpegSegment& s) { return s.marker == 0xE1 && s.payload.starts_with(kExifHeader); }

using Segments = std::vector<std::pair<int, std::string>>;

// The marker segments before the first scan other than the EXIF one; with `metadata_only`
// just APP1-APP15 and COM (what a compression with metadata kept copies from its source).
Segments non_exif_segments(const fs::path& file, bool metadata_only = false) {
  // Every EXIF segment is dropped, not just the first, and the rest keep their file order, so
  // comparing two results also catches segments that were reordered, added or lost.
  Segments out;
  for (auto& s : jpeg_segments(file)) {
    if (is_exif(s)) continue;
    // APP0 and the quantisation, Huffman and frame segments fall outside this filter. A
    // recompression writes its own, so comparing them with the source would fail even when all
    // metadata was copied faithfully.
    if (metadata_only && !((s.marker >= 0xE1 && s.marker <= 0xEF) || s.marker == 0xFE)) continue;
    out.emplace_back(s.marker, std::move(s.payload));
  }
  return out;
}

// The bytes from the first scan to the end.
std::string image_data(const fs::path& file) {
  // Starts behind the two SOI bytes, then adds for each segment two marker bytes, two length bytes
  // and the payload. A single segment with 14 payload bytes puts the result at 2 + 18 = 20. The
  // sum is right as long as the segments lie back to back, without fill bytes between them.
  std::size_t at = 2;
  for (const auto& s : jpeg_segments(file)) at += 4 + s.payload.size();
  return read_file_bytes(file).substr(at);
}

// Returns the first EXIF payload, its six header bytes included. The placeholder lets a file
// without EXIF take part in comparisons instead of failing here.
std::string exif_payload(const fs::path& file) {
  for (auto& s : jpeg_segments(file))
    if (is_exif(s)) return s.payload;
  return "<none>";
}

// Every EXIF tag (maker notes and thumbnail included) as exiftool lists them, but the comment.
std::string exif_tags_but_comment(const fs::path& file) {
  // -a keeps duplicate tags and -G1 names the exact directory, so a tag that moved from one
  // directory to another shows up as a difference as well as a changed value. The comment is
  // excluded because it is the one tag expected to differ.
  return run_command("exiftool -a -G1 -s -EXIF:all -MakerNotes:all -x UserComment " +
                     shell_quote(file.string()) + " 2>/dev/null")
      .out;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own scratch
// directory. The checks on complete directory listings depend on that.
class ExifDigest : public ::testing::Test {
 protected:
  ScratchDir dir;

  // A JPEG with an EXIF block (camera model and orientation set by exiftool).
  fs::path with_exif(const std::string& name) {
    fs::path p = dir / name;
    convert_image("-size 120x80 xc:orange -quality 90", p);
    // -overwrite_original stops exiftool from leaving a backup beside the photo, which would break
    // the directory listings checked later. -n makes it take 6 as the stored number, not as
    // descriptive text. EXPECT is used because ASSERT cannot appear in a function that returns a
    // value.
    EXPECT_EQ(run_command("exiftool -q -overwrite_original -Model=TestCam -Orientation=6 -n " +
                          shell_quote(p.string()))
                  .exit_code,
              0);
    return p;
  }

  // The raw bytes of the UserComment, read with Exiv2 itself ("<none>" without one, "<no exif>"
  // without any EXIF data).
  static std::string raw_comment(const fs::path& file) {
    // Opening or reading throws when Exiv2 refuses the file; a caller that passes damaged or
    // missing files has to catch that.
    auto image = Exiv2::ImageFactory::open(file.string());
    image->readMetadata();
    if (image->exifData().empty()) return "<no exif>";
    auto it = image->exifData().findKey(Exiv2::ExifKey("Exif.Photo.UserComment"));
    if (it == image->exifData().end()) return "<none>";
    // Copies the stored value instead of asking for its text, because text conversion would
    // interpret the eight-byte character code that the tests want to see. The buffer takes the
    // size the tag reports, so padding or a stray terminator stays visible.
    std::string bytes(static_cast<std::size_t>(it->size()), '\0');
    it->copy(reinterpret_cast<Exiv2::byte*>(bytes.data()), image->byteOrder());
    return bytes;
  }

  // Sets the UserComment to exactly `bytes`.
  static void set_raw_comment(const fs::path& file, const std::string& bytes) {
    auto image = Exiv2::ImageFactory::open(file.string());
    image->readMetadata();
    // A plain undefined-type value stores the bytes as given. Exiv2's own comment type would parse
    // a charset prefix and add a character code, making malformed comments impossible to create.
    // Indexing the EXIF data adds the tag if it is absent and replaces it otherwise.
    Exiv2::DataValue v(Exiv2::undefined);
    v.read(reinterpret_cast<const Exiv2::byte*>(bytes.data()), static_cast<long>(bytes.size()));
    image->exifData()["Exif.Photo.UserComment"].setValue(&v);
    image->writeMetadata();
  }

  // GoogleTest allows one standard output capture at a time, so this must not be called while
  // another is open. Standard error is captured separately and may be held around it. Each call
  // overwrites `out`.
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
  // The length of 8 keeps the three NULs that pad the character code; without it the expected text
  // would lose them.
  EXPECT_EQ(raw_comment(f), std::string("ASCII\0\0\0", 8) + "md5_raw=" + kEmptyMd5);
  // Eight bytes of character code, eight of "md5_raw=" and 32 hex digits make 48, so a terminator
  // or padding after the digest would be noticed.
  EXPECT_EQ(raw_comment(f).size(), 48u);
  // exiftool serves as a second reader, so the layout is not judged by Exiv2 alone. It strips the
  // character code and, with -b, adds no newline.
  EXPECT_EQ(run_command("exiftool -b -UserComment " + shell_quote(f.string())).out,
            std::string("md5_raw=") + kEmptyMd5);

  // A different digest of the same length shows that the old comment is replaced rather than
  // appended to or left in place.
  const std::string other = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(embed_md5_in_exif(f.string(), other));
  EXPECT_EQ(raw_comment(f), std::string("ASCII\0\0\0", 8) + "md5_raw=" + other);
  EXPECT_EQ(exiftool_tag("Model", f), "TestCam");
  EXPECT_EQ(run_command("exiftool -s3 -n -Orientation " + shell_quote(f.string())).out, "6\n");
  EXPECT_EQ(identify("%wx%h", f), "120x80");

  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds, leaving the permission, setuid,
  // setgid and sticky bits for the comparison with 0640.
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
  // An all-NUL or unknown character code is skipped like a known one. In "a=b;c" the part without
  // '=' prints but yields no entry, and "hello there" likewise prints without entries. The byte
  // 0xFF is not valid UTF-8, so it becomes the three-byte replacement character, and the four
  // trailing NULs are dropped. A bare character code leaves no text, so nothing is printed at all.
  const Case cases[] = {
      {std::string(8, '\0') + "md5_raw=" + kEmptyMd5,
       {{"md5_raw", kEmptyMd5}},
       std::string("md5_raw=") + kEmptyMd5},
      {std::string("\x01#$%&*()", 8) + "k=v", {{"k", "v"}}, "k=v"},
      {"a=b;c", {{"a", "b"}}, "a=b;c"},  // under 8 bytes: taken whole
      {std::string("ASCII\0\0\0", 8) + "hello there", {}, "hello there"},
      {std::string("ASCII\0\0\0", 8) + "k=caf\xff;x=1" + std::string(4, '\0'),
       {{"k", "caf\xef\xbf\xbd"}, {"x", "1"}},
       "k=caf\xef\xbf\xbd;x=1"},
      {std::string("ASCII\0\0\0", 8), {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    // The photo is made afresh in each round, so no comment from the previous case can carry over.
    const fs::path f = with_exif("c.jpg");
    set_raw_comment(f, c.raw);
    std::string out;
    auto m = read_capturing(f, out);
    EXPECT_EQ(m.entries, c.entries);
    EXPECT_EQ(m.has_entries, !c.entries.empty());
    EXPECT_EQ(
        out, c.printed.empty() ? "" : "Extracted UserComment from " + f.string() + ": '" + c.printed + "'\n");
  }

  // EXIF without a comment is an ordinary state and stays silent, unlike a file without EXIF, for
  // which a failure line is printed.
  const fs::path plain = with_exif("plain.jpg");  // EXIF without a comment
  std::string out;
  EXPECT_FALSE(read_capturing(plain, out).has_entries);
  EXPECT_EQ(out, "");
}

TEST_F(ExifDigest, FilesWithoutExifGetNoCommentAndStayUnchanged) {
  const fs::path bare = dir / "bare.jpg";
  convert_image("-size 40x40 xc:gray -quality 90", bare);
  // Checks the precondition: if the image tool had written an EXIF block, the refusal expected
  // below would not be tested.
  ASSERT_EQ(exiftool_tag("ExifByteOrder", bare), "");
  const std::string before = read_file_bytes(bare);

  auto r = embed_md5_in_exif(bare.string(), kEmptyMd5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Failed to read EXIF: ")) << r.error().message;
  // `io` tells failures that a later run may cure from those that lie in the file's own content. A
  // file without EXIF belongs to the second kind, a missing file to the first.
  EXPECT_FALSE(r.error().io);
  EXPECT_EQ(read_file_bytes(bare), before);

  std::string out;
  EXPECT_FALSE(read_capturing(bare, out).has_entries);
  EXPECT_TRUE(out.starts_with("Failed to read EXIF data from " + bare.string() + ": ")) << out;

  const fs::path missing = dir / "missing.jpg";
  r = embed_md5_in_exif(missing.string(), kEmptyMd5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Failed to write EXIF: ")) << r.error().message;
  EXPECT_TRUE(r.error().io) << "an output that went missing is made again by a later run";
  // The attempt to write must not create the file it failed to find.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(read_capturing(missing, out).has_entries);
  EXPECT_TRUE(out.starts_with("Failed to read EXIF data from " + missing.string() + ": ")) << out;

  write_file_bytes(dir / "text.jpg", "not an image at all");
  r = embed_md5_in_exif((dir / "text.jpg").string(), kEmptyMd5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Failed to read EXIF: ")) << r.error().message;
  EXPECT_FALSE(r.error().io);
  EXPECT_EQ(read_file_bytes(dir / "text.jpg"), "not an image at all");
}

TEST_F(ExifDigest, OnlyTheExifSegmentChangesInRealPhotosWithEveryKindOfMetadata) {
  const fs::path photos = sample_photos();
  if (photos.empty()) GTEST_SKIP() << "sample photos could not be fetched";
  // The colour profile is taken from one photo and later put into each of the test photos, so that
  // all of them carry an ICC segment.
  const fs::path icc = dir / "profile.icc";
  ASSERT_EQ(run_command("exiftool -b -ICC_Profile " + shell_quote((photos / "camera" / "Kite.jpg").string()) +
                        " 2>/dev/null > " + shell_quote(icc.string()))
                .exit_code,
            0);
  // The shell creates the output file even when exiftool extracts nothing, so its existence proves
  // nothing and the size is checked.
  ASSERT_GT(fs::file_size(icc), 0u);

  const char* const kPhotos[] = {
      "camera/ColorfulCups.jpg",        // Intel order, maker notes, a thumbnail and a comment already
      "camera/EveningGlow.jpg",         // Motorola order, a first directory with no tags, a thumbnail
      "phone/IMG_20200124_231153.jpg",  // a phone's Exif directory, its tags out of order
  };
  for (const char* name : kPhotos) {
    SCOPED_TRACE(name);
    // The three names are reused in each round and overwritten, which is why the directory listing
    // at the end of the loop stays the same for every photo.
    const fs::path src = dir / "src.jpg", out = dir / "out.jpg", before = dir / "before.jpg";
    fs::copy_file(photos / name, src, fs::copy_options::overwrite_existing);
    // Adds the kinds of metadata a photo may lack: XMP, IPTC, a JPEG comment and the colour
    // profile. The profile argument is quoted because the shell would otherwise treat its '<' as a
    // redirection.
    ASSERT_EQ(
        run_command("exiftool -q -overwrite_original -XMP-dc:Title='Harbour at dusk' -IPTC:Keywords=regatta "
                    "-IPTC:TimeCreated=21:04:05+02:00 -Comment='shot 12' " +
                    shell_quote("-ICC_Profile<=" + icc.string()) + " " + shell_quote(src.string()) +
                    " 2>/dev/null")
            .exit_code,
        0);
    EXPECT_EQ(exiftool_tag("IPTC:Keywords", src), "regatta");
    EXPECT_EQ(exiftool_tag("File:Comment", src), "shot 12");
    EXPECT_FALSE(exiftool_tag("ICC_Profile:ProfileDescription", src).empty());
    // Proves that the source really holds all five kinds before it is used. Without this, a kind
    // that failed to be written would pass the later comparisons by being absent on both sides.
    std::set<std::string> kinds;
    for (const auto& s : jpeg_segments(src)) {
      if (is_exif(s)) kinds.insert("EXIF");
      if (s.marker == 0xE1 && s.payload.starts_with("http://ns.adobe.com/xap/1.0/")) kinds.insert("XMP");
      if (s.marker == 0xE2 && s.payload.starts_with("ICC_PROFILE")) kinds.insert("ICC");
      if (s.marker == 0xED && s.payload.starts_with("Photoshop 3.0")) kinds.insert("IPTC");
      if (s.marker == 0xFE) kinds.insert("COM");
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"COM", "EXIF", "ICC", "IPTC", "XMP"}));

    ASSERT_TRUE(services::compression::compress_jpeg(src.string(), out.string(), {.quality = 80}));
    // The compressed file is kept as it was before the digest, so changes made by embedding can be
    // told from those made by compressing.
    fs::copy_file(out, before, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(embed_md5_in_exif(out.string(), kEmptyMd5));

    // Only the EXIF segment changed: every other segment and the image data are the bytes
    // the compression wrote, and the metadata segments are still the source's own.
    EXPECT_NE(exif_payload(out), exif_payload(before));
    EXPECT_EQ(non_exif_segments(out), non_exif_segments(before));
    EXPECT_EQ(image_data(out), image_data(before));
    // Compared with the source by metadata segments alone, since the recompression at quality 80
    // brings tables of its own.
    EXPECT_EQ(non_exif_segments(out, true), non_exif_segments(src, true));
    EXPECT_EQ(exif_tags_but_comment(out), exif_tags_but_comment(before));
    EXPECT_EQ(run_command("exiftool -b -UserComment " + shell_quote(out.string())).out,
              std::string("md5_raw=") + kEmptyMd5);
    EXPECT_EQ(raw_comment(out), digest_comment_bytes(kEmptyMd5));
    std::string printed;
    EXPECT_EQ(read_capturing(out, printed).entries,
              (std::map<std::string, std::string>{{"md5_raw", kEmptyMd5}}));

    // A second digest takes the place of the first: the file keeps its size.
    const std::string other(32, 'f');
    ASSERT_TRUE(embed_md5_in_exif(out.string(), other));
    EXPECT_EQ(raw_comment(out), digest_comment_bytes(other));
    // Both files spend the same four bytes on the EXIF marker and length, so those cancel out and
    // the size may differ by just the growth of the payload. A second comment appended elsewhere
    // would break the equation.
    EXPECT_EQ(fs::file_size(out),
              fs::file_size(before) + exif_payload(out).size() - exif_payload(before).size());
    EXPECT_EQ(non_exif_segments(out), non_exif_segments(before));
    EXPECT_EQ(list_names(dir.path()),
              (std::vector<std::string>{"before.jpg", "out.jpg", "profile.icc", "src.jpg"}));
  }
}

namespace {

// Lays the low byte first and swaps for big-endian order: 0x0110 becomes 10 01, or 01 10 when
// `big` is set. Bits above the lower sixteen are dropped.
std::string u16(unsigned v, bool big) {
  char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
  if (big) std::swap(b[0], b[1]);
  return std::string(b, 2);
}
std::string u32(std::uint32_t v, bool big) {
  // The order of the two halves has to follow the byte order too: 26 becomes 1A 00 00 00 in
  // little-endian and 00 00 00 1A in big-endian order.
  return big ? u16(v >> 16, true) + u16(v & 0xFFFF, true) : u16(v & 0xFFFF, false) + u16(v >> 16, false);
}
// The header takes eight bytes and offsets count from its start, so a first directory that follows
// directly has the offset 8. The explicit length of 4 keeps the NUL inside the magic number.
std::string tiff_header(bool big, std::uint32_t first_ifd) {
  return std::string(big ? "MM\0\x2A" : "II\x2A\0", 4) + u32(first_ifd, big);
}

}  // namespace

TEST_F(ExifDigest, ExifBlocksWithoutTagsGetTheCommentAndOversizedOrDamagedOnesStayUntouched) {
  struct Case {
    const char* what;
    std::string tiff;  // the EXIF segment's payload after "Exif\0\0"
    bool written;
    const char* error_start = "";
  };
  // A segment's length field reaches 65535 and counts its own two bytes, leaving 65533 for the
  // payload. Six go to the EXIF header and 26 to the TIFF header and a one-entry directory (8 + 2
  // + 12 + 4), so the text gets 65501 bytes and not one byte is left for a comment.
  const std::string big_text(65533 - 6 - 26, 'd');  // fills the segment to its limit
  // In the empty Exif directory case the pointer entry names offset 26, which is where the first
  // directory ends and the second one, with zero entries, begins. The case with a directory beyond
  // the block names offset 4096 in a block of ten bytes.
  const Case cases[] = {
      {"empty first directory, Intel order", tiff_header(false, 8) + u16(0, false) + u32(0, false), true},
      {"empty first directory, Motorola order", tiff_header(true, 8) + u16(0, true) + u32(0, true), true},
      {"empty Exif directory",
       tiff_header(false, 8) + u16(1, false) + u16(0x8769, false) + u16(4, false) + u32(1, false) +
           u32(26, false) + u32(0, false) + u16(0, false) + u32(0, false),
       true},
      {"no TIFF data at all", "", true},
      {"a block that would outgrow its segment",
       tiff_header(false, 8) + u16(1, false) + u16(0x010E, false) + u16(2, false) +
           u32(static_cast<std::uint32_t>(big_text.size()), false) + u32(26, false) + u32(0, false) +
           big_text,
       false, "Failed to write EXIF: "},
      {"first directory beyond the block", tiff_header(false, 4096) + u16(0, false), false,
       "Failed to read EXIF: "},
      {"no TIFF header", "not a TIFF header", false, "Failed to read EXIF: "},
  };
  const fs::path plain = dir / "plain.jpg";
  convert_image("-size 64x48 xc:teal -quality 90", plain);
  const std::string bytes = read_file_bytes(plain);
  const auto segs = jpeg_segments(plain);
  ASSERT_EQ(segs.front().marker, 0xE0) << "ImageMagick writes JFIF first";
  // The made segment goes behind SOI (2 bytes) and the whole JFIF segment (4 bytes plus payload),
  // so JFIF stays first.
  const std::size_t after_jfif = 2 + 4 + segs.front().payload.size();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string payload = std::string(kExifHeader) + c.tiff;
    // The length counts its own two bytes but not the marker. The case without TIFF data gives 6 +
    // 2 = 8, the oversized one exactly 65535, the largest value the two bytes can hold.
    const std::size_t len = payload.size() + 2;
    const std::string segment =
        std::string("\xFF\xE1", 2) + static_cast<char>(len >> 8) + static_cast<char>(len & 0xFF) + payload;
    const fs::path f = dir / "made.jpg";
    write_file_bytes(f, bytes.substr(0, after_jfif) + segment + bytes.substr(after_jfif));
    const std::string made = read_file_bytes(f);

    auto r = embed_md5_in_exif(f.string(), kEmptyMd5);
    // These three checks stand before the split into success and refusal because they hold for
    // both: no temporary remains, and nothing outside the EXIF segment changes.
    EXPECT_EQ(list_names(dir.path()), (std::vector<std::string>{"made.jpg", "plain.jpg"}));
    EXPECT_EQ(non_exif_segments(f), non_exif_segments(plain));
    EXPECT_EQ(image_data(f), image_data(plain));
    if (!c.written) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with(c.error_start)) << r.error().message;
      EXPECT_FALSE(r.error().io) << "the file cannot take the comment; trying again changes nothing";
      EXPECT_EQ(read_file_bytes(f), made);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(raw_comment(f), digest_comment_bytes(kEmptyMd5));
    EXPECT_EQ(run_command("exiftool -b -UserComment " + shell_quote(f.string())).out,
              std::string("md5_raw=") + kEmptyMd5);
    std::string printed;
    EXPECT_EQ(read_capturing(f, printed).entries,
              (std::map<std::string, std::string>{{"md5_raw", kEmptyMd5}}));
    EXPECT_EQ(identify("%wx%h", f), "64x48");
  }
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
    // The result is ignored, as damaged files may or may not yield a comment. What counts is that
    // neither this read nor the embedding below lets an exception out or writes to standard error.
    read_capturing(copy, out);
    auto r = embed_md5_in_exif(copy.string(), kEmptyMd5);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Either outcome is accepted for a damaged file, but a refusal must leave every byte as it
    // was.
    if (!r) {
      EXPECT_EQ(read_file_bytes(copy), read_file_bytes(e.path())) << r.error().message;
    }
  }
  // One matching record over all files is enough. It shows that Exiv2 did complain and was
  // redirected, so the check for silence on standard error has not passed for want of anything to
  // say.
  bool exiv2_logged = false;
  for (auto& rec : logs.records())
    exiv2_logged |= rec.level == core::log::Level::Debug && rec.target == "lumenpost_lib::services::exif" &&
                    rec.message.starts_with("Exiv2 ");
  EXPECT_TRUE(exiv2_logged) << "Exiv2's complaints reach the log at debug level";
}

TEST_F(ExifDigest, ManyFilesAtOnceEachGetTheirOwnDigest) {
  constexpr int kFiles = 16;
  const fs::path first = with_exif("f0.jpg");
  for (int i = 1; i < kFiles; ++i) fs::copy_file(first, dir / fmt::format("f{}.jpg", i));
  // Each index gets a distinct 32-digit text: 10 gives 0xabc00a with zeros in front. If threads
  // mixed up their files or shared state, the digest read back would not match.
  auto digest = [](int i) { return fmt::format("{:032x}", 0xabc000 + i); };
  std::vector<std::thread> threads;
  // The threads count successes instead of asserting, and the counter is atomic because they all
  // raise it. The capture around them covers the whole process, so it opens before the first
  // thread starts and closes after the last has been joined.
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

namespace {

// A JPEG made of SOI, `segments` (marker byte and payload each) and a tiny scan.
std::string jpeg_of(const std::vector<std::pair<int, std::string>>& segments) {
  // JPEG lengths are big-endian whatever the byte order of the TIFF block inside, and they include
  // their own two bytes.
  std::string out("\xFF\xD8", 2);
  for (const auto& [marker, payload] : segments) {
    out += '\xFF';
    out += static_cast<char>(marker);
    out += u16(static_cast<unsigned>(payload.size() + 2), true);
    out += payload;
  }
  // The tail is exactly eight bytes: a scan header of length 2, two data bytes and EOI. Tests that
  // want a file without a scan cut off those eight bytes, so its size must not change unnoticed.
  return out + std::string("\xFF\xDA\x00\x02\x11\x22\xFF\xD9", 8);
}

// A TIFF block: IFD0 with Model and the EXIF pointer, the EXIF directory with ExifVersion
// and a UserComment entry of `type` holding `comment` (none when `comment` is null).
std::string tiff_with(bool big, const std::string* comment, unsigned type = 7) {
  std::string t = tiff_header(big, 8);
  // Eight header bytes, a two-byte count, two entries of twelve bytes and a four-byte link put the
  // EXIF directory at 38. With a comment it has two entries, so its data starts at 38 + 2 + 24 + 4
  // = 68. Tests that damage single fields compute their positions from this layout.
  const std::uint32_t exif_at = 8 + 2 + 2 * 12 + 4;
  const unsigned n = comment ? 2 : 1;
  const std::uint32_t data_at = exif_at + 2 + n * 12 + 4;
  t += u16(2, big) + u16(0x0110, big) + u16(2, big) + u32(4, big) + std::string("Cam\0", 4);
  t += u16(0x8769, big) + u16(4, big) + u32(1, big) + u32(exif_at, big) + u32(0, big);
  t += u16(n, big) + u16(0x9000, big) + u16(7, big) + u32(4, big) + "0232";
  if (comment) {
    // TIFF keeps values of up to four bytes inside the entry and stores an offset for longer ones.
    // "a=b" is padded with one NUL to fill the field, while its count stays 3; a 48-byte digest
    // comment goes to offset 68.
    std::string value =
        comment->size() <= 4 ? *comment + std::string(4 - comment->size(), '\0') : u32(data_at, big);
    t += u16(0x9286, big) + u16(type, big) + u32(static_cast<std::uint32_t>(comment->size()), big) + value;
  }
  t += u32(0, big);
  if (comment && comment->size() > 4) t += *comment;
  return t;
}

std::string exif_app1(const std::string& tiff) { return std::string(kExifHeader) + tiff; }

}  // namespace

// The direct walk of a JPEG against Exiv2's full decode: each file gives the same entries
// and the same line on standard output both ways, and the walk answers itself only where
// it is sure.
TEST_F(ExifDigest, DirectReadOfTheCommentAgreesWithExiv2) {
  struct Case {
    std::string name;
    fs::path file;
    int quick;  // 1: the walk answers, 0: Exiv2 answers, -1: either
  };
  std::vector<Case> cases;
  // The name becomes the file name, so two cases with the same name would overwrite each other's
  // file.
  auto add_bytes = [&](const std::string& name, const std::string& bytes, int quick) {
    const fs::path p = dir / (name + ".jpg");
    write_file_bytes(p, bytes);
    cases.push_back({name, p, quick});
  };
  const std::string digest = digest_comment_bytes(kEmptyMd5);
  const std::string ascii_md5 = "ASCII\0\0\0md5_raw=abc"s;

  // Real photos, as they are and with the digest comment written in.
  const fs::path photos = sample_photos();
  // Without sample photos the test is not skipped; the made-up files below still run.
  fs::path first_photo;
  if (!photos.empty()) {
    for (const char* group : {"camera", "phone", "corrupt"}) {
      for (auto& e : fs::directory_iterator(photos / group)) {
        // The group is part of the name so that photos with the same stem in two folders do not
        // collide.
        const std::string name = std::string(group) + "-" + e.path().stem().string();
        const fs::path copy = dir / (name + ".jpg");
        fs::copy_file(e.path(), copy);
        cases.push_back({name, copy, -1});
        const fs::path marked = dir / (name + "-md5.jpg");
        fs::copy_file(e.path(), marked);
        // The file joins the cases if the digest could be written. For sound photos the walk must
        // then answer itself; for corrupt ones either way is allowed.
        if (embed_md5_in_exif(marked.string(), kEmptyMd5))
          cases.push_back({name + "-md5", marked, std::string(group) != "corrupt" ? 1 : -1});
        if (first_photo.empty() && std::string(group) == "phone") first_photo = marked;
      }
    }
    // A compressed output carrying the comment.
    const fs::path compressed = dir / "compressed.jpg";
    ASSERT_TRUE(
        services::compression::compress_jpeg(first_photo.string(), compressed.string(), {.quality = 80}));
    if (embed_md5_in_exif(compressed.string(), kEmptyMd5)) cases.push_back({"compressed", compressed, 1});

    // The marked phone photo cut short at several places, or with damage before its scan.
    const std::string whole = read_file_bytes(first_photo);
    // Finds the end of the first APP1 segment and the starts of the first quantisation table and
    // of the scan, so the cuts fit whichever phone photo came first. The length counts its own two
    // bytes: a segment at 2 with length 16 is followed by one at 20. Zero can stand for "not
    // found" because SOI occupies that position.
    std::size_t exif_end = 0, dqt = 0, sos = 0;
    for (std::size_t i = 2; i + 4 <= whole.size();) {
      const unsigned m = static_cast<unsigned char>(whole[i + 1]);
      if (m == 0xDA) {
        sos = i;
        break;
      }
      const std::size_t len =
          (static_cast<unsigned char>(whole[i + 2]) << 8) | static_cast<unsigned char>(whole[i + 3]);
      if (m == 0xE1 && !exif_end) exif_end = i + 2 + len;
      if (m == 0xDB && !dqt) dqt = i;
      i += 2 + len;
    }
    ASSERT_TRUE(exif_end && dqt && sos);
    // A file that ends before the scan marker is complete is left to Exiv2. Once the cut falls
    // behind the scan header, all segments before the scan have been seen and the walk can answer.
    add_bytes("cut-inside-app1", whole.substr(0, exif_end - 100), 0);
    add_bytes("cut-inside-dqt", whole.substr(0, dqt + 30), 0);
    add_bytes("cut-before-sos", whole.substr(0, sos), 0);
    add_bytes("cut-at-sos-marker", whole.substr(0, sos + 1), 0);
    add_bytes("cut-after-sos", whole.substr(0, sos + 40), 1);
    add_bytes("garbage-before-dqt", whole.substr(0, dqt) + "xyz" + whole.substr(dqt), 0);
    std::string bad_len = whole;
    // This is the high byte of the length, so the table now claims at least 0xFF00 = 65280 bytes.
    bad_len[dqt + 2] = '\xFF';  // the table's length runs far past its data
    add_bytes("dqt-length-too-long", bad_len, -1);
  }

  // Made-up files: byte orders, comment shapes, segment sequences, non-JPEGs.
  const std::string le = exif_app1(tiff_with(false, &digest));
  add_bytes("little-endian", jpeg_of({{0xE0, "JFIF\0\x01\x01"s}, {0xE1, le}}), 1);
  add_bytes("small-cut-inside-app1", jpeg_of({{0xE1, le}}).substr(0, 40), 0);
  add_bytes("big-endian", jpeg_of({{0xE1, exif_app1(tiff_with(true, &digest))}}), 1);
  // The UTF-16 text has its low byte first although the TIFF block around it is big-endian; both
  // readers must settle on the same reading.
  const std::string ucs = "UNICODE\0"s + "m\0d\0=\0x\0"s;
  add_bytes("big-endian-unicode", jpeg_of({{0xE1, exif_app1(tiff_with(true, &ucs))}}), 1);
  add_bytes("comment-absent", jpeg_of({{0xE1, exif_app1(tiff_with(false, nullptr))}}), 1);
  const std::string tiny = "a=b";
  add_bytes("comment-inline", jpeg_of({{0xE1, exif_app1(tiff_with(false, &tiny))}}), 1);
  // Type 2 instead of 7: the comment is declared as plain ASCII text, and the walk leaves that to
  // Exiv2.
  add_bytes("comment-ascii-typed", jpeg_of({{0xE1, exif_app1(tiff_with(false, &ascii_md5, 2))}}), 0);
  const std::string other = digest_comment_bytes("0123456789abcdef0123456789abcdef");
  add_bytes("second-exif-segment", jpeg_of({{0xE1, le}, {0xE1, exif_app1(tiff_with(false, &other))}}), 1);
  // The profile's declared size of 8 matches the four size bytes plus "abcd". The later case that
  // declares 900 has the same eight bytes, and there the walk hands over.
  add_bytes("exif-after-xmp-and-icc",
            jpeg_of({{0xE1, "http://ns.adobe.com/xap/1.0/\0<x/>"s},
                     {0xE2, "ICC_PROFILE\0\x01\x01"s + u32(8, true) + "abcd"},
                     {0xFE, "note"},
                     {0xE1, le}}),
            1);
  // The two filler segments put the EXIF segment at 2 + 65004 + 30004 = 95010, so a reader that
  // loads just the first 64 KiB would miss it.
  add_bytes("exif-past-the-first-64-kib",
            jpeg_of({{0xE3, std::string(65000, 'a')}, {0xE4, std::string(30000, 'b')}, {0xE1, le}}), 1);
  add_bytes("icc-declared-larger",
            jpeg_of({{0xE2, "ICC_PROFILE\0\x01\x01"s + u32(900, true) + "abcd"}, {0xE1, le}}), 0);
  add_bytes("many-empty-comments",
            jpeg_of({{0xFE, ""}, {0xFE, ""}, {0xFE, ""}, {0xFE, ""}, {0xFE, ""}, {0xFE, ""}, {0xE1, le}}), 0);
  add_bytes("no-exif", jpeg_of({{0xE0, "JFIF\0\x01\x01"s}, {0xDB, std::string(65, '\x01')}}), 1);
  // With the scan reached, the walk can say for certain that there is no EXIF. With the eight-byte
  // tail removed it cannot, so the same segments go to Exiv2.
  const std::string no_scan = jpeg_of({{0xE0, "JFIF\0\x01\x01"s}, {0xDB, std::string(65, '\x01')}});
  add_bytes("no-exif-no-scan", no_scan.substr(0, no_scan.size() - 8), 0);

  // Photoshop APP13 segments: resource blocks, the IPTC block among them.
  auto irb = [](unsigned id, const std::string& name, const std::string& data) {
    // The name, counted with its length byte, and the data are each padded to an even size, while
    // the stored sizes leave the padding out. An empty name takes two bytes, "thumb" six without
    // padding, and 301 data bytes are followed by one NUL.
    std::string b = "8BIM" + u16(id, true) + static_cast<char>(name.size()) + name;
    if ((name.size() + 1) % 2 != 0) b += '\0';
    b += u32(static_cast<std::uint32_t>(data.size()), true) + data;
    if (data.size() % 2 != 0) b += '\0';
    return b;
  };
  auto dataset = [](int record, int number, const std::string& value) {
    // The header is five bytes: the tag marker, record, number and a big-endian length. Index 3 is
    // therefore the high length byte and index 4 the low one, which the damaged datasets below
    // rely on.
    return "\x1C"s + static_cast<char>(record) + static_cast<char>(number) +
           u16(static_cast<unsigned>(value.size()), true) + value;
  };
  const std::string ps = "Photoshop 3.0\0"s;
  const std::string iptc = dataset(1, 90, "\x1B%G") + dataset(2, 0, "\x00\x04"s) +
                           dataset(2, 55, "20240131") + dataset(2, 80, "A. Photographer") +
                           dataset(2, 25, "keyword");
  const std::string blocks = irb(0x03ED, "", std::string(16, '\x01')) + irb(0x0404, "", iptc) +
                             irb(0x040C, "thumb", std::string(301, '\x02'));
  const std::string xmp = "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta xmlns:x='adobe:ns:meta/'/>"s;
  add_bytes("photoshop-after-exif-and-xmp", jpeg_of({{0xE1, le}, {0xE1, xmp}, {0xED, ps + blocks}}), 1);
  add_bytes("photoshop-before-exif", jpeg_of({{0xED, ps + blocks}, {0xE1, le}}), 1);
  add_bytes("photoshop-without-exif", jpeg_of({{0xE0, "JFIF\0\x01\x01"s}, {0xED, ps + blocks}}), 1);
  // NULs after the last dataset do not stop the walk from answering, whereas the "xy" in a later
  // case does.
  add_bytes("photoshop-iptc-zero-padded",
            jpeg_of({{0xE1, le}, {0xED, ps + irb(0x0404, "", iptc + "\0\0\0"s)}}), 1);
  add_bytes("photoshop-iptc-bad-date",
            jpeg_of({{0xED, ps + irb(0x0404, "", dataset(2, 55, "2024"))}, {0xE1, le}}), 1);
  add_bytes("photoshop-other-signature", jpeg_of({{0xED, "Adobe_CM\0"s + blocks}, {0xE1, le}}), 1);
  add_bytes("photoshop-empty", jpeg_of({{0xED, ps}, {0xE1, le}}), 0);
  // The first block takes 28 bytes and the IPTC block's header 12, so a cut at 40 puts that header
  // in one segment and its data in the next.
  add_bytes("photoshop-split-in-two",
            jpeg_of({{0xED, ps + blocks.substr(0, 40)}, {0xED, ps + blocks.substr(40)}, {0xE1, le}}), 0);
  add_bytes("photoshop-second-segment", jpeg_of({{0xED, ps + blocks}, {0xED, ps + "junk"}, {0xE1, le}}), 0);
  add_bytes("photoshop-block-runs-past-end",
            jpeg_of({{0xED, ps + blocks.substr(0, blocks.size() - 7)}, {0xE1, le}}), 0);
  add_bytes("photoshop-not-a-block", jpeg_of({{0xED, ps + "8BIX" + blocks.substr(4)}, {0xE1, le}}), 0);
  std::string extended = dataset(2, 120, "caption");
  // The top bit marks the length as extended: the stored 7 turns into 0x8007.
  extended[3] = '\x80';  // an extended dataset length
  add_bytes("photoshop-iptc-extended-length", jpeg_of({{0xED, ps + irb(0x0404, "", extended)}, {0xE1, le}}),
            0);
  std::string cut_dataset = dataset(2, 120, "caption");
  // The low length byte now claims 64 bytes where seven follow.
  cut_dataset[4] = '\x40';  // the dataset runs past its block
  add_bytes("photoshop-iptc-dataset-past-end",
            jpeg_of({{0xED, ps + irb(0x0404, "", cut_dataset)}, {0xE1, le}}), 0);
  add_bytes("photoshop-iptc-junk-after", jpeg_of({{0xED, ps + irb(0x0404, "", iptc + "xy")}, {0xE1, le}}), 0);
  // Six kinds of segment found: Exiv2 reads no further, so a segment running past the end
  // of the file after them is never met.
  std::string six = jpeg_of({{0xE1, le},
                             {0xE1, xmp},
                             {0xFE, "note"},
                             {0xE2, "ICC_PROFILE\0\x01\x01"s + u32(8, true) + "abcd"},
                             {0xED, ps + blocks},
                             {0xC0, "\x08\x00\x10\x00\x10\x01\x01\x11\x00"s}});
  // The added segment declares 0xFFF0 = 65520 bytes and the file ends right there, so a reader
  // that went on to it would run into the end.
  six = six.substr(0, six.size() - 8) + "\xFF\xE5\xFF\xF0";  // where the scan was
  add_bytes("photoshop-sixth-kind-ends-the-walk", six, 1);
  add_bytes("tiff-header-bad", jpeg_of({{0xE1, exif_app1("IX*\0\x08\0\0\0"s)}}), 0);
  std::string loop = tiff_with(false, &digest);
  // The pointer is the second entry of the first directory: 8 header bytes, 2 for the count, 12
  // for the first entry and 8 into this one give 30. It now names offset 8, the directory that
  // contains it, and a reader following it blindly would go round forever.
  loop.replace(8 + 2 + 12 + 8, 4, u32(8, false));  // the EXIF pointer back to IFD0
  add_bytes("exif-pointer-loop", jpeg_of({{0xE1, exif_app1(loop)}}), 0);
  std::string huge = tiff_with(false, &digest);
  // The comment's entry starts at 38 + 2 + 12 = 52, with its count four bytes in and its offset
  // eight bytes in. A count this close to the 32-bit limit would wrap if offset and size were
  // added in 32 bits.
  huge.replace(38 + 2 + 12 + 4, 4, u32(0xFFFFFFF0u, false));  // the comment's count
  add_bytes("comment-count-huge", jpeg_of({{0xE1, exif_app1(huge)}}), 0);
  std::string wild = tiff_with(false, &digest);
  wild.replace(38 + 2 + 12 + 8, 4, u32(0x7FFFFFF0u, false));  // the comment's offset
  add_bytes("comment-offset-wild", jpeg_of({{0xE1, exif_app1(wild)}}), 0);
  add_bytes("empty-file", "", 0);
  add_bytes("soi-only", "\xFF\xD8", 0);
  add_bytes("garbage", std::string(3000, '\xA7'), 0);
  add_bytes("soi-then-garbage", "\xFF\xD8" + std::string(500, '\x5C'), 0);
  cases.push_back({"missing", dir / "missing.jpg", 0});
  cases.push_back({"folder", dir.path(), 0});

  // The lines read_exif_metadata writes, without the log's (Exiv2's own complaints at debug).
  auto own_lines = [](const std::string& out) {
    std::string kept;
    for (std::size_t at = 0; at < out.size();) {
      // A last line without a newline makes find return npos, which min turns into the last index,
      // so the line is still taken whole. The loop does not run for empty output, so size() - 1
      // cannot wrap there.
      std::size_t end = std::min(out.find('\n', at), out.size() - 1) + 1;
      if (out[at] != '[') kept += out.substr(at, end - at);
      at = end;
    }
    return kept;
  };
  int answered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out_quick, out_exiv2;
    ::testing::internal::CaptureStdout();
    const auto quick = read_exif_metadata(c.file.string());
    out_quick = own_lines(::testing::internal::GetCapturedStdout());
    ::testing::internal::CaptureStdout();
    const auto full = internal::read_exif_metadata_exiv2(c.file.string());
    out_exiv2 = own_lines(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(quick.entries, full.entries);
    EXPECT_EQ(quick.has_entries, full.has_entries);
    EXPECT_EQ(out_quick, out_exiv2);
    // Asked directly as well, because read_exif_metadata gives the same result whichever path
    // answered and so does not reveal whether the walk did.
    const auto direct = internal::quick_user_comment(c.file.string());
    if (direct) {
      ++answered;
      std::string exiv2_raw;
      // Exiv2 may refuse a file with an exception. Its message is kept as the value, so a walk
      // that answered for such a file fails the comparison below instead of ending the whole test.
      try {
        exiv2_raw = raw_comment(c.file);
      } catch (const std::exception& e) {
        exiv2_raw = fmt::format("<refused: {}>", e.what());
      }
      if (direct->has_exif) {
        // The walk reports EXIF without a comment as empty bytes, so the helper's placeholder is
        // translated before comparing.
        EXPECT_EQ(direct->bytes, exiv2_raw == "<none>" ? "" : exiv2_raw);
      } else {
        EXPECT_EQ(exiv2_raw, "<no exif>");
      }
    }
    if (c.quick >= 0) {
      EXPECT_EQ(direct.has_value(), c.quick == 1);
    }
  }
  // Agreement would mean nothing if the walk gave up on every file. More than ten of the made-up
  // cases expect it to answer, so this bound holds without the sample photos too.
  EXPECT_GE(answered, 10);
}
