// The pure rules of the listed-image downloads and the image-list requests: the file name
// taken from a link, the refusal of names that would leave the download folder, one path
// segment of a URL, and status texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "services/backend/client.hpp"
#include "services/backend/image_download.hpp"
#include "services/backend/url.hpp"

namespace backend = services::backend;

TEST(DownloadNames, RawNamesFollowTheEventFolderElseTheLastSegment) {
  struct Case {
    const char* link;
    const char* event;
    std::optional<std::string> relative;
    std::string last;
  };
  const Case cases[] = {
      {"https://h/raw/E1/day1/IMG_0001.JPG", "E1", "day1/IMG_0001.JPG", "IMG_0001.JPG"},
      {"https://h/raw/E12/IMG.JPG", "E1", std::nullopt, "IMG.JPG"},
      {"https://h/E1/a/E1/b.jpg", "E1", "a/E1/b.jpg", "b.jpg"},  // the first occurrence counts
      {"https://h/raw/E1/", "E1", std::nullopt, ""},             // nothing after the event folder
      {"https://h/p/img.jpg?sig=a/b", "E1", std::nullopt, "b"},  // query parts stay in the name
      {"img.jpg", "E1", std::nullopt, "img.jpg"},                // no "/": the whole link
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(backend::relative_path_after_event(c.link, c.event), c.relative);
    EXPECT_EQ(backend::file_name_from_url(c.link), c.last);
  }
}

TEST(DownloadNames, NamesThatWouldLeaveTheFolderAreRefused) {
  const std::filesystem::path sub = "/dl/raw";
  for (const char* name : {"..", "../x", "a/../../x", "a/..", "..\\x", "a\\..\\x", "/etc/passwd",
                           "\\\\srv\\x", "C:x.jpg", "c:\\x.jpg"}) {
    SCOPED_TRACE(name);
    auto p = backend::file_path_in(sub, name, "https://h/link");
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), "The file name of https://h/link would leave the download folder");
  }
  EXPECT_FALSE(backend::file_path_in(sub, std::string("a\0b", 3), "l").has_value());
  for (const char* name : {"a..b.jpg", "...", "day1/./x.jpg", "x.jpg?a=1", "ab:c"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(backend::file_path_in(sub, name, "l"), sub / name);
  }
  EXPECT_EQ(backend::file_path_in(sub, "", "l"), sub / "");
}

TEST(DownloadNames, AnEventIdIsOnePathSegment) {
  EXPECT_EQ(backend::encode_path_segment("E-1_a.b~"), "E-1_a.b~");
  EXPECT_EQ(backend::encode_path_segment("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
  EXPECT_EQ(backend::encode_path_segment(".."), "%2E%2E");
  EXPECT_EQ(backend::encode_path_segment("é"), "%C3%A9");
}

TEST(DownloadNames, StatusTexts) {
  EXPECT_EQ(backend::status_text(404), "404 Not Found");
  EXPECT_EQ(backend::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(backend::status_text(599), "599 <unknown status code>");
}
