/*
 * Checks how an asset request becomes a stored key, a body, a MIME type and, for documents, a
 * policy header, then checks the context built into the program. The lookup tests share a small
 * hand-filled table and call serve_asset, which resolves the path first, so the policy follows the
 * document found and not the path asked for. The context tests read what build_generated_context
 * gives and need no setup. The last test feeds make_context bad texts and expects an exception.
 */
#include <gtest/gtest.h>

#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "core/log.hpp"
#include "photos.hpp"

namespace {

using shell::AssetTable;
using shell::Directives;

// The single quotes belong to the value, since a policy names a hash source in quotes.
const char* kEmptyHash = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";

// Every test makes its own Fixture, so a change to the table or the directives stays within one
// test. The directives have no script-src, which makes the policy code add one.
struct Fixture {
  AssetTable table;
  Directives csp = {{"default-src", {"'self'"}}, {"img-src", {"'self'", "https://*.store.test"}}};
  Fixture() {
    table.add_plain("/index.html", "<html>page</html>");
    table.add_plain("/settings.html", "<html>settings</html>");
    table.add_plain("/help/index.html", "<html>help</html>");
    table.add_plain("/assets/index-1.js", "console.log(1)");
    // The length is given because the bytes contain a NUL; built from the literal alone, the
    // string would stop after 4 of its 7 bytes.
    table.add_plain("/logo.png", std::string("\x89PNG\0\1\2", 7));
    // Global hashes go into the policy of each document, while those set for /index.html follow
    // them in that document's policy only.
    table.set_global_hashes({"'sha256-js'"});
    table.set_document_hashes("/index.html", {kEmptyHash});
  }
};

TEST(Assets, LookupWithTheThreeFallbacks) {
  Fixture f;
  struct Case {
    const char* path;
    const char* key;
    const char* logged;  // the last fallback line, or "" when none
  } cases[] = {
      {"/", "/index.html", ""},
      {"/index.html", "/index.html", ""},
      {"/assets/index-1.js", "/assets/index-1.js", ""},
      {"/settings", "/settings.html", "Asset `/settings` not found; fallback to /settings.html"},
      {"/help", "/help/index.html", "Asset `/help` not found; fallback to /help/index.html"},
      {"/help/", "/help/index.html", "Asset `/help` not found; fallback to /help/index.html"},
      {"/history", "/index.html", "Asset `/history` not found; fallback to index.html"},
      {"/assets/missing.js", "/index.html", "Asset `/assets/missing.js` not found; fallback to index.html"},
      {"/../../etc/passwd", "/index.html", "fallback to index.html"},
  };
  // The rows cover an exact hit, then the .html, /index.html and page fallbacks. /help/ is logged
  // as /help, so the trailing slash is gone before the fallbacks are tried.
  for (const auto& c : cases) {
    // The capture starts before the call and is new for each row, so a line logged for an earlier
    // path can't satisfy a later check.
    core::log::Capture cap;
    auto r = shell::serve_asset(f.table, f.csp, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->key, c.key) << c.path;
    if (*c.logged) {
      EXPECT_TRUE(cap.contains(core::log::Level::Debug, c.logged)) << c.path;
    }
  }
}

TEST(Assets, PolicyHeaderOnDocumentsOnly) {
  Fixture f;
  // /history is not in the table, so this answer is /index.html by fallback, and the policy
  // carries that document's own hash.
  auto doc = shell::serve_asset(f.table, f.csp, "/history");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->mime, "text/html");
  EXPECT_EQ(doc->body, "<html>page</html>");
  EXPECT_EQ(doc->policy, std::string("default-src 'self'; img-src 'self' https://*.store.test; "
                                     "script-src 'self' 'sha256-js' ") +
                             kEmptyHash);
  // Another document gets the global hashes only.
  auto settings = shell::serve_asset(f.table, f.csp, "/settings.html");
  EXPECT_EQ(settings->policy,
            "default-src 'self'; img-src 'self' https://*.store.test; script-src 'self' 'sha256-js'");
  auto script = shell::serve_asset(f.table, f.csp, "/assets/index-1.js");
  EXPECT_EQ(script->mime, "text/javascript");
  EXPECT_FALSE(script->policy);
  auto png = shell::serve_asset(f.table, f.csp, "/logo.png");
  // Compared with its full length, so a body cut at the NUL byte would fail.
  EXPECT_EQ(png->body, std::string("\x89PNG\0\1\2", 7));
  EXPECT_EQ(png->mime, "image/png");
}

TEST(Assets, ExistingScriptSrcKeepsItsSourcesAndOneSelf) {
  Fixture f;
  // Here script-src exists and comes first: it keeps its place and its sources, the hashes are
  // appended, and 'self' is not added a second time.
  Directives csp = {{"script-src", {"'self'", "https://cdn.test"}}, {"default-src", {"'self'"}}};
  EXPECT_EQ(
      shell::policy_header(csp, f.table, "/index.html"),
      std::string("script-src 'self' https://cdn.test 'sha256-js' ") + kEmptyHash + "; default-src 'self'");
  // Without any script hashes no script-src is added, and the directives come out as they were
  // given.
  AssetTable no_scripts;
  no_scripts.add_plain("/index.html", "x");
  EXPECT_EQ(shell::policy_header({{"default-src", {"'self'"}}}, no_scripts, "/index.html"),
            "default-src 'self'");
}

TEST(Assets, MissingDocumentIsAnError) {
  AssetTable empty;
  // Even /index.html is missing here, so the last fallback fails too; the error names the path
  // asked for, not the fallback.
  auto r = shell::serve_asset(empty, {}, "/history");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "asset not found: /history");
  static const unsigned char junk[] = {1, 2, 3, 4};
  empty.add_compressed("/index.html", junk);
  EXPECT_FALSE(empty.get("/index.html"));  // a damaged stream answers nothing
}

TEST(GeneratedContext, HoldsTheConfiguredApplication) {
  auto c = shell::build_generated_context();
  EXPECT_EQ(c.product_name, "Corvane");
  EXPECT_EQ(c.version, "1.0.0");
  EXPECT_EQ(c.identifier, "com.tessalylabs.corvane");
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.windows[0].title, "Corvane");
  EXPECT_EQ(c.windows[0].width, 900);
  EXPECT_EQ(c.windows[0].height, 700);
  EXPECT_TRUE(c.windows[0].center);
  EXPECT_FALSE(c.windows[0].incognito);
  ASSERT_EQ(c.csp.size(), 3u);
  EXPECT_EQ(c.csp[0].first, "default-src");
  EXPECT_EQ(c.csp[1].first, "connect-src");
  EXPECT_EQ(c.csp[1].second.front(), "'self'");
  EXPECT_EQ(c.csp[1].second.size(), 4u);
  EXPECT_EQ(c.csp[2].first, "img-src");

  // The page document and its script hashes: one per script file, then the document's own
  // script element, which loads the script by address and so hashes the empty text.
  ASSERT_TRUE(c.assets->contains("/index.html"));
  auto doc = c.assets->get("/index.html");
  ASSERT_TRUE(doc);
  // The page's own document (the window's title "Corvane" is native configuration, above).
  EXPECT_NE(doc->find("<div id=\"root\"></div>"), std::string::npos);
  // The order matters: the document's own script element comes last, which the check of back()
  // relies on.
  auto hashes = c.assets->script_hashes("/index.html");
  ASSERT_GE(hashes.size(), 2u);
  EXPECT_EQ(hashes.back(), kEmptyHash);
  // A SHA-256 digest has 32 bytes, which is ten groups of three and two bytes over, so its base64
  // text ends in exactly one "=" before the closing quote.
  for (const auto& h : hashes) EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;

  // The eight facility calls of the page are granted to the main window, and nothing else.
  EXPECT_EQ(c.permissions.allowed.size(), 8u);
  // Each key must match for the label "main" with the flag true; changing either the label or the
  // flag must leave no grant. Together with the count of 8 above, this pins the whole list.
  for (const char* key :
       {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|open",
        "plugin:dialog|save", "plugin:dialog|message", "plugin:fs|read_file", "plugin:fs|write_text_file"}) {
    EXPECT_FALSE(shell::matching_grants(c.permissions, key, {"main", true}).empty()) << key;
    EXPECT_TRUE(shell::matching_grants(c.permissions, key, {"other", true}).empty()) << key;
    EXPECT_TRUE(shell::matching_grants(c.permissions, key, {"main", false}).empty()) << key;
  }
}

TEST(GeneratedContext, DefaultWindowIconIsTheMarkAt32Pixels) {
  const auto icon = shell::build_generated_context().default_window_icon;
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  // 32 x 32 pixels at 4 bytes each give 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // The same pixels as the 32 px bundle icon, so the icon file's bitmap was read the right
  // way round (rows top to bottom, red before blue).
  auto png = testsupport::run_command("convert " +
                                      testsupport::shell_quote(CORVANE_SOURCE_DIR "/config/icons/32x32.png") +
                                      " -depth 8 rgba:-");
  // Needs ImageMagick's convert on the machine; it writes raw RGBA bytes with no header, so the
  // output can be compared byte for byte.
  ASSERT_EQ(png.exit_code, 0);
  EXPECT_EQ(std::string(icon.rgba.begin(), icon.rgba.end()), png.out);
  // Pixel indexes of the four corners, row by row: 0, 31, 992 and 1023. Times 4 plus 3 gives the
  // alpha byte, so the last corner reads byte 4095, the end of the buffer.
  for (std::size_t corner : {0u, 31u, 31u * 32u, 32u * 32u - 1u})
    EXPECT_EQ(icon.rgba[corner * 4 + 3], 0) << corner;
  // Row 16, column 16 is pixel 528, whose alpha is byte 2115; the middle is opaque while the
  // corners are clear.
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(GeneratedContext, MalformedConfigurationFailsAsAWhole) {
  auto assets = std::make_shared<AssetTable>();
  // Text that is not JSON at all; only some standard exception is required here, while the two
  // cases below require a runtime_error.
  EXPECT_THROW(shell::make_context("{", {}, assets), std::exception);
  EXPECT_THROW(shell::make_context(R"({"productName":"C","version":"1","identifier":"x","windows":[{}],
                                     "security":{"csp":{"img-src":["{nowhere}"]}}})",
                                   {}, assets),
               std::runtime_error);
  // The csp is empty this time, and an additional text is passed whose "windows" is a string.
  EXPECT_THROW(shell::make_context(R"({"productName":"C","version":"1","identifier":"x","windows":[{}],
                                     "security":{"csp":{}}})",
                                   {R"({"windows":"main"})"}, assets),
               std::runtime_error);
}

}  // namespace
