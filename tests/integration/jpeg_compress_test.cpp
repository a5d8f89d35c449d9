// Re-encoding real JPEGs: colour spaces, progressive output, metadata markers, bad input,
// and the temporary-name-then-rename contract. Checked with ImageMagick's identify and
// exiftool, which no one here wrote.
#include <csignal>
#include <fstream>
#include <map>
#include <optional>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/log.hpp"
#include "photos.hpp"
#include "services/compression/jpeg.hpp"
#include "services/exif/digest.hpp"
#include "watchdog.hpp"

namespace fs = std::filesystem;
using namespace services::compression;
using namespace testsupport;

namespace {

class JpegCompress : public ::testing::Test {
 protected:
  ScratchDir dir;

  // A 640x480 photo-like image made by ImageMagick with `extra` options.
  fs::path make(const std::string& name, const std::string& extra) {
    fs::path p = dir / name;
    convert_image("-size 640x480 -seed 7 plasma:fractal -blur 0x1 " + extra, p);
    return p;
  }

  static int count(const std::vector<JpegSegment>& segs, int marker, std::string_view prefix) {
    int n = 0;
    for (auto& s : segs) n += s.marker == marker && s.payload.starts_with(prefix);
    return n;
  }
};

}  // namespace

TEST_F(JpegCompress, ColourSpacesSurviveAtTheRequestedQuality) {
  const auto arith_src = make("arith-src.jpg", "-quality 95");
  auto arith = run_command("djpeg " + shell_quote(arith_src.string()) +
                           " | cjpeg -quality 95 -arithmetic > " + shell_quote((dir / "arith.jpg").string()));
  ASSERT_EQ(arith.exit_code, 0);

  // 4:4:4 and CMYK sources go through scanlines (the encoder's default sampling differs);
  // 4:2:0 and grayscale ones through downsampled planes, odd sizes included.
  struct Case {
    fs::path source;
    std::string expected;  // colour space, size, quality, interlace
  };
  const Case cases[] = {
      {make("rgb444.jpg", "-quality 95 -sampling-factor 1x1"), "sRGB 640x480 80 None"},
      {make("rgb420.jpg", "-quality 95 -sampling-factor 2x2"), "sRGB 640x480 80 None"},
      {make("odd420.jpg", "-resize 637x477! -quality 95 -sampling-factor 2x2"), "sRGB 637x477 80 None"},
      {make("odd422.jpg", "-resize 301x203! -quality 95 -sampling-factor 2x1"), "sRGB 301x203 80 None"},
      {make("gray.jpg", "-resize 333x111! -colorspace Gray -quality 95"), "Gray 333x111 80 None"},
      {make("cmyk.jpg", "-colorspace CMYK -quality 95"), "CMYK 640x480 80 None"},
      {make("progressive.jpg", "-interlace JPEG -quality 95 -sampling-factor 2x2"), "sRGB 640x480 80 None"},
      {dir / "arith.jpg", "sRGB 640x480 80 None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.filename().string());
    const fs::path out = dir / ("out-" + c.source.filename().string());
    auto r = compress_jpeg(c.source, out, {.quality = 80, .progressive = false, .keep_metadata = true});
    ASSERT_TRUE(r) << r.error().diagnostic();
    EXPECT_EQ(identify("%[colorspace] %wx%h %Q %[interlace]", out), c.expected);
    // The picture is the same one: a small mean error against the source.
    auto diff = run_command("compare -metric RMSE " + shell_quote(c.source.string()) + " " +
                            shell_quote(out.string()) + " null: 2>&1");
    auto open = diff.out.find('(');
    ASSERT_NE(open, std::string::npos) << diff.out;
    EXPECT_LT(std::stod(diff.out.substr(open + 1)), 0.03) << diff.out;
    EXPECT_LT(fs::file_size(out), fs::file_size(c.source));
  }
}

TEST_F(JpegCompress, ProgressiveOutputWhenAsked) {
  const auto src = make("src.jpg", "-quality 95");
  ASSERT_TRUE(compress_jpeg(src, dir / "p.jpg", {.quality = 85, .progressive = true}));
  EXPECT_EQ(identify("%[interlace] %Q", dir / "p.jpg"), "JPEG 85");
  ASSERT_TRUE(compress_jpeg(src, dir / "b.jpg", {.quality = 85, .progressive = false}));
  EXPECT_EQ(identify("%[interlace] %Q", dir / "b.jpg"), "None 85");
}

TEST_F(JpegCompress, MetadataMarkersAreCopiedOnceOrDropped) {
  const auto src = make("src.jpg", "-quality 95 -density 300 -units PixelsPerInch");
  ASSERT_EQ(
      run_command("exiftool -q -overwrite_original -Model=TestCam -Orientation=6 -Comment='shot 12' -n " +
                  shell_quote(src.string()))
          .exit_code,
      0);
  ASSERT_EQ(count(jpeg_segments(src), 0xE1, std::string("Exif\0", 5)), 1);
  ASSERT_EQ(count(jpeg_segments(src), 0xFE, "shot 12"), 1);

  ASSERT_TRUE(compress_jpeg(src, dir / "keep.jpg", {.quality = 80, .keep_metadata = true}));
  auto kept = jpeg_segments(dir / "keep.jpg");
  EXPECT_EQ(count(kept, 0xE0, std::string("JFIF\0", 5)), 1) << "the encoder's JFIF only";
  EXPECT_EQ(count(kept, 0xE1, std::string("Exif\0", 5)), 1);
  EXPECT_EQ(count(kept, 0xFE, "shot 12"), 1);
  EXPECT_EQ(exiftool_tag("Model", dir / "keep.jpg"), "TestCam");
  EXPECT_EQ(run_command("exiftool -s3 -n -Orientation " + shell_quote((dir / "keep.jpg").string())).out,
            "6\n");
  EXPECT_EQ(identify("%x %y", dir / "keep.jpg"), identify("%x %y", src)) << "density kept";

  ASSERT_TRUE(compress_jpeg(src, dir / "drop.jpg", {.quality = 80, .keep_metadata = false}));
  auto dropped = jpeg_segments(dir / "drop.jpg");
  EXPECT_EQ(count(dropped, 0xE0, std::string("JFIF\0", 5)), 1);
  EXPECT_EQ(count(dropped, 0xE1, ""), 0);
  EXPECT_EQ(count(dropped, 0xFE, ""), 0);
  EXPECT_EQ(exiftool_tag("Model", dir / "drop.jpg"), "");

  const auto cmyk = make("cmyk.jpg", "-colorspace CMYK -quality 95");
  ASSERT_EQ(count(jpeg_segments(cmyk), 0xEE, "Adobe"), 1);
  ASSERT_TRUE(compress_jpeg(cmyk, dir / "cmyk-out.jpg", {.quality = 80, .keep_metadata = true}));
  EXPECT_EQ(count(jpeg_segments(dir / "cmyk-out.jpg"), 0xEE, "Adobe"), 1) << "one Adobe marker";
}

TEST_F(JpegCompress, BadInputFailsWithoutLeavingAnyFile) {
  const auto good = make("good.jpg", "-quality 95");
  const std::string bytes = read_file_bytes(good);

  fs::create_directories(dir / "in");
  write_file_bytes(dir / "in/empty.jpg", "");
  convert_image("-size 32x32 xc:red", dir / "in/png.png");
  fs::rename(dir / "in/png.png", dir / "in/png.jpg");
  write_file_bytes(dir / "in/truncated.jpg", bytes.substr(0, bytes.size() / 2));
  write_file_bytes(dir / "in/garbage.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x02", 6) + "garbage");
  // 12-bit samples: the precision byte of the frame header raised from 8 to 12.
  std::string twelve = bytes;
  auto sof = twelve.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  twelve[sof + 4] = 12;
  write_file_bytes(dir / "in/12bit.jpg", twelve);
  // A frame header claiming 12000 x 12000 pixels (144 megapixels).
  std::string huge = bytes;
  huge[sof + 5] = '\x2E', huge[sof + 6] = '\xE0', huge[sof + 7] = '\x2E', huge[sof + 8] = '\xE0';
  write_file_bytes(dir / "in/huge.jpg", huge);
  // Named like photos but no regular files: opening the FIFO would wait for a writer for
  // ever, and /dev/zero would be read without end.
  ASSERT_EQ(::mkfifo((dir / "in/fifo.jpg").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir / "in/zero.jpg");

  struct Case {
    std::string file;
    std::string error;
    JpegParams params;
  };
  const Case cases[] = {
      {"empty.jpg", "not JPEG content (empty file)", {}},
      {"png.jpg", "not JPEG content", {}},
      {"truncated.jpg", "Premature end of JPEG file", {}},
      {"truncated.jpg", "Premature end of JPEG file", {.progressive = true}},
      {"garbage.jpg", "", {}},
      {"12bit.jpg", "Unsupported JPEG data precision 12", {}},
      {"huge.jpg", "image of 12000 x 12000 pixels is above the limit", {}},
      {"missing.jpg", "cannot open source: No such file or directory", {}},
      {"fifo.jpg", "cannot open source: not a regular file (a FIFO)", {}},
      {"zero.jpg", "cannot open source: not a regular file (a character device)", {}},
      {"../good.jpg", "quality 101 is above the maximum of 100", {.quality = 101}},
  };
  fs::create_directories(dir / "out");
  write_file_bytes(dir / "out/kept.jpg", "earlier output");
  testing_support::Watchdog guard(std::chrono::seconds(60), "compress_jpeg on bad input");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = compress_jpeg(dir / "in" / c.file, dir / "out/kept.jpg", c.params);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().diagnostic();
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(list_names(dir / "out"), std::vector<std::string>{"kept.jpg"}) << "no temporary left";
    EXPECT_EQ(read_file_bytes(dir / "out/kept.jpg"), "earlier output");
  }
}

TEST_F(JpegCompress, CorruptExifInRealFilesIsContained) {
  const fs::path photos = sample_photos();
  if (photos.empty()) GTEST_SKIP() << "sample photos could not be fetched";
  for (auto& e : fs::directory_iterator(photos / "corrupt")) {
    SCOPED_TRACE(e.path().filename().string());
    const fs::path out = dir.path() / e.path().filename();
    auto r = compress_jpeg(e.path(), out, {.quality = 80, .keep_metadata = true});
    if (r) {
      EXPECT_EQ(identify("%m", out), "JPEG");
    } else {
      EXPECT_FALSE(r.error().message.empty());
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

TEST_F(JpegCompress, KilledWriterLeavesNothingUnderTheFinalName) {
  const fs::path src = make("src.jpg", "-quality 95");
  fs::create_directories(dir / "out");
  const fs::path out = dir / "out/photo.jpg";

  // The writer may make files of at most 1 KiB: its write past that, into its temporary
  // file, kills it with SIGXFSZ in the middle of the output.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, SIG_DFL);
    auto r = compress_jpeg(src, out, {.quality = 80, .progressive = true});
    ::_exit(r ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)
      << "the writer was not killed by its write (status " << status << ")";

  EXPECT_FALSE(fs::exists(out));
  auto names = list_names(dir / "out");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with(".~photo.jpg.")) << names[0];
  EXPECT_TRUE(names[0].ends_with(".tmp")) << names[0];
}

// The digest written with the output gives the very file that writing the comment into the
// finished output gives, and refuses the outputs that cannot take it with the same text.
TEST_F(JpegCompress, DigestWrittenWithTheOutputEqualsTheOneWrittenAfterIt) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  const auto plain = make("plain.jpg", "-quality 95");
  const auto tagged = make("tagged.jpg", "-quality 95");
  ASSERT_EQ(
      run_command("exiftool -q -overwrite_original -Model=TestCam " + shell_quote(tagged.string())).exit_code,
      0);
  const auto commented = make("commented.jpg", "-quality 95");
  ASSERT_EQ(
      run_command("exiftool -q -overwrite_original -Model=TestCam -UserComment='an earlier comment that is "
                  "longer than the digest comment' " +
                  shell_quote(commented.string()))
          .exit_code,
      0);
  struct Case {
    fs::path source;
    bool keep_metadata;
  };
  std::vector<Case> cases{{plain, true}, {tagged, true}, {commented, true}, {tagged, false}};
  if (const fs::path photos = sample_photos(); !photos.empty())
    for (const char* kind : {"phone", "camera", "corrupt"})
      for (auto& e : fs::directory_iterator(photos / kind)) cases.push_back({e.path(), true});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.filename().string() + (c.keep_metadata ? "" : " (metadata dropped)"));
    const fs::path out = dir / "out.jpg";
    const JpegParams params{.quality = 80, .progressive = true, .keep_metadata = c.keep_metadata};
    if (!compress_jpeg(c.source, out, params)) continue;  // a corrupt file that fails either way
    const auto before = fs::file_size(out);
    const auto after_write = services::exif::embed_md5_in_exif(out.string(), md5);
    const std::string expected = read_file_bytes(out);

    JpegParams with_digest = params;
    with_digest.digest_md5 = md5;
    auto done = compress_jpeg(c.source, out, with_digest);
    ASSERT_TRUE(done);
    // A refused comment leaves the output as the encoder wrote it, in both ways.
    EXPECT_EQ(read_file_bytes(out), expected);
    EXPECT_EQ(done->written, after_write.has_value());
    if (after_write) {
      EXPECT_EQ(done->added_bytes, expected.size() - before);
      EXPECT_FALSE(done->refused);
    } else {
      ASSERT_TRUE(done->refused);
      EXPECT_EQ(done->refused->message, after_write.error().message);
      EXPECT_FALSE(done->refused->io);
    }
  }
}

// A photo whose decoding an idle pool thread takes over, or whose progressive scans it decodes
// apart, is written byte for byte as one thread writes it, and a damaged one fails the same
// way, leaving no file.
TEST_F(JpegCompress, HelpFromIdleThreadsChangesNothing) {
  const fs::path photos = sample_photos();
  if (photos.empty()) GTEST_SKIP() << "sample photos could not be fetched";
  std::vector<fs::path> sources;
  for (auto& e : fs::directory_iterator(photos / "phone")) sources.push_back(e.path());
  // Large enough for the later scans to be shared, in every colour space and sampling the
  // encoder takes, odd sizes and a progressive source among them.
  fs::path camera;
  for (auto& e : fs::directory_iterator(photos / "camera")) camera = std::max(camera, e.path());
  for (const auto& [name, options] : {
           std::pair{"wide444.jpg", "-resize 2501x1701! -sampling-factor 1x1"},
           {"odd422.jpg", "-resize 2401x1799! -sampling-factor 2x1 -interlace JPEG"},
           {"gray.jpg", "-resize 2501x1703! -colorspace Gray"},
           {"cmyk.jpg", "-resize 2100x2001! -colorspace CMYK"},
           {"prog444.jpg", "-resize 2501x1701! -sampling-factor 1x1 -interlace JPEG"},
           {"odd420.jpg", "-resize 2601x1703! -sampling-factor 2x2"},
       }) {
    sources.push_back(dir / name);
    convert_image(shell_quote(camera.string()) + " " + options + " -quality 92", sources.back());
  }
  // Progressive with restart markers and a script of its own: DC scans of one component
  // each (so the odd row of luma blocks that pads the last MCU row is never written), AC
  // bands split, the components' scans interleaved.
  const fs::path script = dir / "scans.txt";
  write_file_bytes(script,
                   "0: 0-0, 0, 0;\n1: 0-0, 0, 0;\n2: 0-0, 0, 0;\n0: 1-9, 0, 1;\n2: 1-63, 0, 0;\n"
                   "0: 10-63, 0, 1;\n1: 1-63, 0, 0;\n0: 1-63, 1, 0;\n");
  sources.push_back(dir / "restarts.jpg");
  ASSERT_EQ(
      run_command("jpegtran -restart 2 -scans " + shell_quote(script.string()) + " -outfile " +
                  shell_quote(sources.back().string()) + " " + shell_quote((dir / "odd420.jpg").string()))
          .exit_code,
      0);
  const fs::path truncated = dir / "truncated.jpg";
  const std::string whole = read_file_bytes(sources.front());
  write_file_bytes(truncated, std::string_view(whole).substr(0, whole.size() * 3 / 5));
  sources.push_back(truncated);
  // A restart marker in the middle of the last scan of a file without restarts: the decoder
  // of that component's scans fails, and the photo is read again by one decoder.
  const fs::path damaged = dir / "damaged-progressive.jpg";
  std::string bytes = read_file_bytes(dir / "prog444.jpg");
  std::size_t at = bytes.rfind("\xFF\xDA") + (bytes.size() - bytes.rfind("\xFF\xDA")) / 2;
  while (bytes[at - 1] == '\xFF' || bytes[at] == '\xFF') ++at;
  bytes.insert(at, "\xFF\xD5");
  write_file_bytes(damaged, bytes);
  sources.push_back(damaged);

  WorkerPool pool(2, [](std::size_t i) { return "jpeg-test-" + std::to_string(i); });
  SourceBudget budget(kSourceBudgetBytes);
  int helped = 0;
  std::uint32_t shared = 0;
  std::uint32_t chains = 0;
  for (const auto& src : sources) {
    SCOPED_TRACE(src.filename().string());
    const JpegParams alone{.quality = 76, .progressive = true, .keep_metadata = true, .digest_md5 = "abc"};
    JpegParams with_help = alone;
    with_help.helpers = &pool;
    with_help.source_budget = &budget;
    const fs::path out_alone = dir / ("alone-" + src.filename().string());
    const fs::path out_helped = dir / ("helped-" + src.filename().string());
    const auto one = compress_jpeg(src, out_alone, alone);
    // Run as stage 2 runs it, on a pool thread, with the pool's other thread idle.
    std::optional<std::expected<JpegOutcome, JpegError>> two;
    pool.run_all(1, [&](std::size_t) { two = compress_jpeg(src, out_helped, with_help); });
    ASSERT_EQ(one.has_value(), two->has_value()) << (two->has_value() ? "" : two->error().diagnostic());
    if (one) {
      EXPECT_EQ(read_file_bytes(out_helped), read_file_bytes(out_alone));
      EXPECT_FALSE(one->helped);
      EXPECT_EQ(one->shared_parts, 0u);
      EXPECT_EQ(one->shared_chains, 0u);
      helped += (*two)->helped;
      shared += (*two)->shared_parts;
      chains += (*two)->shared_chains;
    } else {
      EXPECT_EQ(two->error().diagnostic(), one.error().diagnostic());
      EXPECT_FALSE(fs::exists(out_helped));
    }
  }
  EXPECT_GT(helped, 0) << "the idle thread never took a decoding over";
  EXPECT_GT(shared, 0u) << "the idle thread never encoded scans";
  EXPECT_GT(chains, 0u) << "the idle thread never decoded a component's scans";
}

namespace {

// The largest phone photo, made progressive without re-encoding it (the same coefficients):
// large enough for its scans to be decoded apart.
fs::path progressive_phone_photo(const fs::path& photos, const fs::path& out) {
  fs::path phone;
  for (auto& e : fs::directory_iterator(photos / "phone")) phone = std::max(phone, e.path());
  EXPECT_EQ(run_command("jpegtran -progressive -copy all -outfile " + shell_quote(out.string()) + " " +
                        shell_quote(phone.string()))
                .exit_code,
            0);
  return out;
}

// `bytes` with one byte of its last scan flipped such that djpeg's only complaint is the
// data left over before EOI: the decoder stops short of the scan's end and finds nothing
// else amiss. Empty when no byte near the end does that.
std::string flipped_in_last_scan(const std::string& bytes, const fs::path& scratch) {
  const std::size_t eoi = bytes.rfind("\xFF\xD9");
  for (std::size_t back = 8; back < 2000 && back < eoi; back += 7) {
    std::string flipped = bytes;
    char& c = flipped[eoi - back];
    if (c == '\xFF' || flipped[eoi - back - 1] == '\xFF') continue;
    c = static_cast<char>(c ^ 0x55);
    if (c == '\xFF') continue;
    write_file_bytes(scratch, flipped);
    const auto warned = run_command("djpeg -scale 1/8 -outfile /dev/null " + shell_quote(scratch.string()) + " 2>&1");
    if (warned.out.find("extraneous bytes before marker 0xd9") != std::string::npos &&
        warned.out.find('\n') == warned.out.size() - 1)
      return flipped;
  }
  return {};
}

// `bytes` with `padding` put before its `nth` DHT segment (0: the first), found by walking
// the segments and scans (a thumbnail's tables inside the EXIF segment are not the photo's).
std::string padded_before_dht(const std::string& bytes, int nth, std::string_view padding) {
  std::size_t i = 2;
  while (i + 4 <= bytes.size() && bytes[i] == '\xFF') {
    const auto marker = static_cast<unsigned char>(bytes[i + 1]);
    if (marker == 0xD9) break;
    if (marker == 0xC4 && nth-- == 0) return std::string(bytes).insert(i, padding);
    std::size_t end = i + 2 + (static_cast<std::size_t>(static_cast<unsigned char>(bytes[i + 2])) << 8 |
                               static_cast<unsigned char>(bytes[i + 3]));
    if (marker == 0xDA) {  // the scan's data runs to a marker that is no stuffing or restart
      while (end + 1 < bytes.size()) {
        const auto next = static_cast<unsigned char>(bytes[end + 1]);
        if (bytes[end] == '\xFF' && next != 0x00 && (next < 0xD0 || next > 0xD7)) break;
        ++end;
      }
    }
    i = end;
  }
  return {};
}

// `bytes` with `padding` put before its EOI marker.
std::string padded_before_eoi(const std::string& bytes, std::string_view padding) {
  return std::string(bytes).insert(bytes.rfind("\xFF\xD9"), padding);
}

// `photo` with a restart marker after every MCU row, written to `out`.
fs::path with_restarts(const fs::path& photo, const fs::path& out, bool progressive) {
  EXPECT_EQ(run_command(std::string("jpegtran -restart 1 -copy all ") + (progressive ? "-progressive " : "") +
                        "-outfile " + shell_quote(out.string()) + " " + shell_quote(photo.string()))
                .exit_code,
            0);
  return out;
}

// `bytes` with `padding` put before every restart marker of its first scan (the first after
// the restart interval's segment: a thumbnail in the EXIF segment has none).
std::string padded_before_restarts(const std::string& bytes, std::string_view padding) {
  const std::size_t interval = bytes.find(std::string_view("\xFF\xDD\x00\x04", 4));
  const std::size_t scan = interval == std::string::npos ? interval : bytes.find("\xFF\xDA", interval);
  if (scan == std::string::npos) return {};
  std::string out = bytes.substr(0, scan + 2);
  bool padded = false;
  for (std::size_t i = scan + 2; i < bytes.size(); ++i) {
    const auto next = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    if (bytes[i] == '\xFF' && next >= 0xD0 && next <= 0xD7) {
      out.append(padding);
      padded = true;
    } else if (bytes[i] == '\xFF' && next != 0x00 && next != 0xFF) {
      return padded ? out.append(bytes, i) : std::string();
    }
    out.push_back(bytes[i]);
  }
  return {};
}

}  // namespace

// Bytes that are not a marker where one should be: padding (zero bytes, 0xFF fill) is harmless
// between the header's segments, after a scan and before EOI, and the photo is compressed as
// without it. Any other byte left over after a scan has begun is the end of scan data the
// decoder stopped short of, and the photo fails with the library's text, as a photo cut short
// does; alone and with help from idle threads alike.
TEST_F(JpegCompress, PaddingIsHarmlessLeftOverScanDataFailsThePhoto) {
  const fs::path photos = sample_photos();
  if (photos.empty()) GTEST_SKIP() << "sample photos could not be fetched";
  fs::path baseline;
  for (auto& e : fs::directory_iterator(photos / "phone")) baseline = std::max(baseline, e.path());
  const fs::path progressive = progressive_phone_photo(photos, dir / "progressive.jpg");
  const fs::path phone = photos / "phone" / "IMG_20200608_111614.jpg";
  const std::string baseline_bytes = read_file_bytes(baseline);
  const std::string progressive_bytes = read_file_bytes(progressive);
  ASSERT_EQ(identify("%[interlace]", baseline), "None");
  ASSERT_EQ(identify("%[interlace]", progressive), "JPEG");
  // A bit flipped in the phone photo's only scan: the decoder ends the scan early and skips
  // the rest of its data.
  std::string phone_flipped = read_file_bytes(phone);
  ASSERT_GT(phone_flipped.size(), 509679u);
  phone_flipped[509679] = static_cast<char>(phone_flipped[509679] ^ 0x80);
  const std::string baseline_flipped = flipped_in_last_scan(baseline_bytes, dir / "probe.jpg");
  const std::string zeros(16, '\0'), fill(16, '\xFF');
  // Restart markers: a few bytes of padding before one may be taken into the decoder's bit buffer
  // with the marker, and counted with the next marker the decoder looks for.
  const fs::path baseline_restarts = with_restarts(baseline, dir / "baseline-restarts.jpg", false);
  const fs::path progressive_restarts = with_restarts(baseline, dir / "progressive-restarts.jpg", true);
  const std::string baseline_restarts_bytes = read_file_bytes(baseline_restarts);
  const std::string progressive_restarts_bytes = read_file_bytes(progressive_restarts);

  struct Case {
    std::string name;
    std::string bytes;
    fs::path intact;      // the photo it was made from
    std::string failure;  // a pattern of the message; empty: compressed as the intact photo is
  };
  const std::string left_over = "^Corrupt JPEG data: [0-9]+ extraneous bytes before marker 0xd9$";
  const std::string cut_short = "^Premature end of JPEG file$";
  const Case cases[] = {
      {"baseline-flipped-in-last-scan.jpg", baseline_flipped, baseline, left_over},
      {"progressive-flipped-in-last-scan.jpg", flipped_in_last_scan(progressive_bytes, dir / "probe.jpg"),
       progressive, left_over},
      {"phone-bit-flipped.jpg", phone_flipped, phone, left_over},
      // Data left over, then padding: the skipped bytes are not padding alone.
      {"baseline-flipped-then-padded.jpg", padded_before_eoi(baseline_flipped, zeros), baseline, left_over},
      {"baseline-truncated.jpg", baseline_bytes.substr(0, baseline_bytes.size() * 3 / 5), baseline,
       cut_short},
      {"progressive-truncated.jpg", progressive_bytes.substr(0, progressive_bytes.size() * 3 / 5),
       progressive, cut_short},
      {"baseline-padded-before-dht.jpg", padded_before_dht(baseline_bytes, 0, std::string(5, '\0')), baseline,
       ""},
      {"progressive-padded-before-dht.jpg", padded_before_dht(progressive_bytes, 0, std::string(5, '\0')),
       progressive, ""},
      // The DHT of a later scan: the padding follows the scan before it, the first scan (the DC
      // coefficients of every component) or an AC scan of one component.
      {"progressive-padded-after-first-scan.jpg", padded_before_dht(progressive_bytes, 2, zeros), progressive, ""},
      {"progressive-padded-between-scans.jpg", padded_before_dht(progressive_bytes, 3, std::string(5, '\0')),
       progressive, ""},
      {"progressive-filled-between-scans.jpg", padded_before_dht(progressive_bytes, 3, fill), progressive, ""},
      {"baseline-padded-before-eoi.jpg", padded_before_eoi(baseline_bytes, zeros), baseline, ""},
      {"progressive-padded-before-eoi.jpg", padded_before_eoi(progressive_bytes, zeros), progressive, ""},
      {"baseline-padded-and-filled-before-eoi.jpg", padded_before_eoi(baseline_bytes, zeros + fill), baseline,
       ""},
      {"baseline-padded-before-restart.jpg", padded_before_restarts(baseline_restarts_bytes, "\0\0"),
       baseline_restarts, ""},
      {"baseline-long-padding-before-restart.jpg", padded_before_restarts(baseline_restarts_bytes, zeros),
       baseline_restarts, ""},
      {"progressive-padded-before-restart.jpg", padded_before_restarts(progressive_restarts_bytes, "\0"),
       progressive_restarts, ""},
      {"progressive-filled-before-restart.jpg",
       padded_before_restarts(progressive_restarts_bytes, std::string(3, '\0') + "\xFF\xFF"), progressive_restarts,
       ""},
  };
  WorkerPool pool(2, [](std::size_t i) { return "jpeg-test-" + std::to_string(i); });
  SourceBudget budget(kSourceBudgetBytes);
  const JpegParams alone{.quality = 80, .progressive = true, .keep_metadata = true};
  std::map<fs::path, std::string> intact_outputs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty()) << "no such variant of the photo could be made";
    const fs::path src = dir / c.name;
    write_file_bytes(src, c.bytes);
    JpegParams with_help = alone;
    with_help.helpers = &pool;
    with_help.source_budget = &budget;
    const fs::path out = dir / ("out-" + c.name), helped_out = dir / ("helped-" + c.name);
    const auto one = compress_jpeg(src, out, alone);
    std::optional<std::expected<JpegOutcome, JpegError>> two;
    pool.run_all(1, [&](std::size_t) { two = compress_jpeg(src, helped_out, with_help); });
    if (c.failure.empty()) {
      ASSERT_TRUE(one) << one.error().diagnostic();
      ASSERT_TRUE(*two) << (*two).error().diagnostic();
      if (!intact_outputs.contains(c.intact)) {
        const fs::path intact_out = dir / ("intact-" + c.intact.filename().string());
        ASSERT_TRUE(compress_jpeg(c.intact, intact_out, alone));
        intact_outputs[c.intact] = read_file_bytes(intact_out);
      }
      EXPECT_EQ(read_file_bytes(out), intact_outputs[c.intact]);
      EXPECT_EQ(read_file_bytes(helped_out), intact_outputs[c.intact]);
    } else {
      ASSERT_FALSE(one);
      EXPECT_THAT(one.error().message, ::testing::ContainsRegex(c.failure)) << one.error().diagnostic();
      ASSERT_FALSE(*two);
      EXPECT_EQ((*two).error().diagnostic(), one.error().diagnostic());
      EXPECT_FALSE(fs::exists(out));
      EXPECT_FALSE(fs::exists(helped_out));
    }
  }
}

// Bytes around the scans of a large progressive source read apart: after EOI they are never
// read; padding before EOI or between scans is read past by the decoder of the stream that
// holds it; and the photo is compressed as without them. Other bytes left over before EOI fail
// the photo, which one decoder would find alike, so the file is not decoded a second time to
// say so.
TEST_F(JpegCompress, BytesAroundTheScansOfASourceReadApartAreReadOnce) {
  const fs::path photos = sample_photos();
  if (photos.empty()) GTEST_SKIP() << "sample photos could not be fetched";
  const fs::path intact = progressive_phone_photo(photos, dir / "progressive.jpg");
  const std::string bytes = read_file_bytes(intact);
  const std::string zeros(64, '\0');
  struct Case {
    std::string name;
    std::string bytes;
    std::string failure;  // empty: compressed as the intact photo is
  };
  const Case cases[] = {
      {"after-eoi.jpg", bytes + zeros, ""},
      {"padded-before-eoi.jpg", padded_before_eoi(bytes, zeros), ""},
      // After the DC scans (the photo's own decoder) and after an AC scan (a component's).
      {"padded-after-first-scan.jpg", padded_before_dht(bytes, 2, zeros), ""},
      {"padded-between-scans.jpg", padded_before_dht(bytes, 3, zeros), ""},
      {"left-over-before-eoi.jpg", flipped_in_last_scan(bytes, dir / "probe.jpg"),
       "extraneous bytes before marker 0xd9"},
  };
  const JpegParams alone{.quality = 80, .progressive = true, .keep_metadata = true};
  const fs::path intact_out = dir / "intact-out.jpg";
  ASSERT_TRUE(compress_jpeg(intact, intact_out, alone));
  WorkerPool pool(2, [](std::size_t i) { return "jpeg-test-" + std::to_string(i); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty()) << "no such variant of the photo could be made";
    const fs::path src = dir / c.name;
    write_file_bytes(src, c.bytes);
    SourceBudget budget(kSourceBudgetBytes);
    JpegParams with_help = alone;
    with_help.helpers = &pool;
    with_help.source_budget = &budget;
    const fs::path out = dir / ("out-" + c.name);
    core::log::Capture log;
    std::optional<std::expected<JpegOutcome, JpegError>> got;
    pool.run_all(1, [&](std::size_t) { got = compress_jpeg(src, out, with_help); });
    EXPECT_EQ(budget.peak(), c.bytes.size()) << "the source was not read to be decoded apart";
    EXPECT_FALSE(log.contains("read again by one decoder"));
    if (c.failure.empty()) {
      ASSERT_TRUE(*got) << (*got).error().diagnostic();
      EXPECT_EQ(read_file_bytes(out), read_file_bytes(intact_out));
    } else {
      ASSERT_FALSE(*got);
      const auto one = compress_jpeg(src, dir / "alone.jpg", alone);
      ASSERT_FALSE(one);
      EXPECT_NE((*got).error().message.find(c.failure), std::string::npos) << (*got).error().diagnostic();
      EXPECT_EQ((*got).error().diagnostic(), one.error().diagnostic());
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

namespace {

// Bytes this process has read from files so far (the kernel's count).
std::uint64_t bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

}  // namespace

// A source is held in memory whole only when it is a progressive frame to be decoded apart
// and fits what is left of the budget; anything else is read from the file by one decoder,
// however large: a file that is no JPEG, a baseline photo, or a progressive one too large.
TEST_F(JpegCompress, OnlyProgressiveSourcesWithinTheBudgetAreHeldWhole) {
  const fs::path photos = sample_photos();
  if (photos.empty()) GTEST_SKIP() << "sample photos could not be fetched";
  fs::path baseline;
  for (auto& e : fs::directory_iterator(photos / "phone")) baseline = std::max(baseline, e.path());
  const fs::path progressive = progressive_phone_photo(photos, dir / "progressive.jpg");
  const std::string progressive_bytes = read_file_bytes(progressive);
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  // Files of a GiB and more, with holes in place of their data, so they cost no disk.
  auto with_hole_after = [&](const std::string& name, const std::string& head, std::uint64_t size) {
    const fs::path p = dir / name;
    write_file_bytes(p, head);
    fs::resize_file(p, size);
    return p;
  };
  // Comments ahead of the frame, more than the first 256 KiB of the file.
  std::string comments;
  for (int i = 0; i < 5; ++i) comments += std::string("\xFF\xFE\xFF\xFF", 4) + std::string(65533, 'c');
  const std::string late_frame = std::string(progressive_bytes).insert(2, comments);

  struct Case {
    std::string name;
    fs::path source;
    std::size_t budget;
    bool held;             // read whole, to be decoded apart
    std::string failure;   // empty: compressed as without help
  };
  const Case cases[] = {
      {"not a JPEG", with_hole_after("video.jpg", std::string("\0\0\0\x18" "ftypmp42", 12), 3 * kGiB), kSourceBudgetBytes, false,
       "not JPEG content"},
      {"baseline, a GiB of zeros after EOI", with_hole_after("baseline.jpg", read_file_bytes(baseline), kGiB),
       kSourceBudgetBytes, false, ""},
      {"progressive, a GiB of zeros after EOI",
       with_hole_after("progressive-long.jpg", progressive_bytes, kGiB), kSourceBudgetBytes, false, ""},
      {"progressive, more than the budget left", progressive, progressive_bytes.size() - 1, false, ""},
      {"progressive", progressive, progressive_bytes.size(), true, ""},
      {"progressive, its frame after 320 KiB of comments", [&] {
         write_file_bytes(dir / "late-frame.jpg", late_frame);
         return dir / "late-frame.jpg";
       }(), kSourceBudgetBytes, true, ""},
  };
  WorkerPool pool(2, [](std::size_t i) { return "jpeg-test-" + std::to_string(i); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceBudget budget(c.budget);
    const JpegParams alone{.quality = 80, .progressive = true, .keep_metadata = true};
    JpegParams with_help = alone;
    with_help.helpers = &pool;
    with_help.source_budget = &budget;
    const fs::path out = dir / "out.jpg", helped_out = dir / "helped-out.jpg";
    const std::uint64_t read_before = bytes_read_by_process();
    std::optional<std::expected<JpegOutcome, JpegError>> got;
    pool.run_all(1, [&](std::size_t) { got = compress_jpeg(c.source, helped_out, with_help); });
    const std::uint64_t read = bytes_read_by_process() - read_before;
    EXPECT_EQ(budget.peak(), c.held ? fs::file_size(c.source) : 0);
    EXPECT_TRUE(budget.take(c.budget)) << "the budget was not given back whole";
    // What the decoding reads: the photo up to its EOI, and once more when held whole.
    EXPECT_LT(read, 2 * progressive_bytes.size() + comments.size() + (1 << 20));
    if (!c.failure.empty()) {
      ASSERT_FALSE(*got);
      EXPECT_NE((*got).error().message.find(c.failure), std::string::npos) << (*got).error().diagnostic();
      continue;
    }
    ASSERT_TRUE(*got) << (*got).error().diagnostic();
    ASSERT_TRUE(compress_jpeg(c.source, out, alone));
    EXPECT_EQ(read_file_bytes(helped_out), read_file_bytes(out));
  }
}
