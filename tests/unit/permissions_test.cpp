#include <gtest/gtest.h>

#include "shell/permissions.hpp"

namespace {

TEST(Permissions, PatternMatching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"*", "anything", true},
      {"ma*", "main", true},
      {"*in", "main", true},
      {"m*n", "mn", true},
      {"https://*", "https://a.b/c", true},
      {"https://*", "http://a.b", false},
      {"mailto:*", "mailto:a@b.c", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::pattern_matches(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(Permissions, GrantsDenialsAndScopes) {
  shell::PermissionSet set;
  shell::add_capability(set, Json::parse(R"({
    "windows": ["main"], "local": true,
    "commands": ["plugin:fs|read_file", "plugin:fs|exists"],
    "deny": ["plugin:fs|exists"],
    "scopes": {"opener": {"allow": [{"url": "mailto:*"}, {"url": "https://*"}],
                          "deny": [{"url": "https://blocked.test/*"}]}}})"));
  shell::add_capability(
      set, Json::parse(R"({"windows": ["tool*"], "local": false, "commands": ["plugin:fs|read_file"]})"));

  EXPECT_EQ(shell::matching_grants(set, "plugin:fs|read_file", {"main", true}).size(), 1u);
  EXPECT_TRUE(shell::matching_grants(set, "plugin:fs|read_file", {"main", false}).empty());
  // Grants add up: the second capability admits remote pages in windows named tool*.
  EXPECT_EQ(shell::matching_grants(set, "plugin:fs|read_file", {"toolbox", false}).size(), 1u);
  EXPECT_TRUE(shell::matching_grants(set, "plugin:fs|exists", {"main", true}).empty());
  EXPECT_TRUE(shell::matching_grants(set, "plugin:fs|remove", {"main", true}).empty());

  const auto& opener = set.global_scopes.at("opener");
  EXPECT_TRUE(shell::url_in_scope(opener, "mailto:someone@example.test"));
  EXPECT_TRUE(shell::url_in_scope(opener, "https://example.test/help"));
  EXPECT_FALSE(shell::url_in_scope(opener, "https://blocked.test/x"));
  EXPECT_FALSE(shell::url_in_scope(opener, "file:///etc/passwd"));
  EXPECT_FALSE(shell::url_in_scope(opener, "javascript:alert(1)"));
}

}  // namespace
