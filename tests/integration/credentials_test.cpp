// The remembered password against a real Secret Service (gnome-keyring in a private D-Bus
// session), and without any store.
#include <gtest/gtest.h>

#include <cstdio>

#include "invoke_tool.hpp"
#include "temp_dir.hpp"

namespace {

std::string run_shell(const std::string& script) {
  std::string out;
  FILE* p = ::popen(script.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

TEST(RememberedPassword, RoundTripsThroughTheCredentialStoreOnly) {
  if (std::system("command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null") !=
      0)
    GTEST_SKIP() << "no Secret Service on this machine";
  testing_support::TempDir home;
  testing_support::TempDir answers;  // beside the data folder, which must hold no password
  const std::string answers_file = (answers.path() / "answers").string();
  std::string tool = std::string(CORVANE_BINARY_DIR) + "/corvane-invoke";
  std::string script =
      "cd '" + home.path().string() + "' && XDG_DATA_HOME='" + home.path().string() +
      "' timeout 60 dbus-run-session -- bash -c \"echo -n unlock | gnome-keyring-daemon --unlock "
      "--components=secrets >/dev/null 2>&1; T='" +
      tool +
      "'; { "
      "\\$T save_remembered_password "
      "'{\\\"eventId\\\":\\\"12-3\\\",\\\"username\\\":\\\"anna\\\",\\\"password\\\":\\\"pa55word\\\"}'; "
      "\\$T load_remembered_password '{\\\"eventId\\\":\\\"12-3\\\",\\\"username\\\":\\\"anna\\\"}'; "
      "\\$T load_remembered_password '{\\\"eventId\\\":\\\"12-4\\\",\\\"username\\\":\\\"anna\\\"}'; "
      "\\$T forget_remembered_password; "
      "\\$T load_remembered_password '{\\\"eventId\\\":\\\"12-3\\\",\\\"username\\\":\\\"anna\\\"}'; "
      "} > '" + answers_file + "'\" >/dev/null 2>&1";
  // The answers go to a file of their own: a keyring daemon that D-Bus starts on demand
  // writes its environment lines to the session's standard output.
  run_shell(script);
  std::string out = run_shell("cat '" + answers_file + "' 2>/dev/null");
  EXPECT_EQ(out,
            "{\"ok\": true, \"value\": null}\n"
            "{\"ok\": true, \"value\": \"pa55word\"}\n"
            "{\"ok\": true, \"value\": null}\n"
            "{\"ok\": true, \"value\": null}\n"
            "{\"ok\": true, \"value\": null}\n");
  // Nothing of the password reached the application's files (settings, logs).
  std::string grep = run_shell("grep -r pa55word '" + home.path().string() + "' 2>/dev/null | head -1");
  EXPECT_EQ(grep, "");
}

TEST(RememberedPassword, WithoutAStoreFailsWithoutQuotingThePassword) {
  testing_support::TempDir home;
  auto r = testing_support::run_invoke(home.path(), "save_remembered_password",
                                       R"({"eventId":"1","username":"u","password":"pa55word"})",
                                       {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "DISPLAY="});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.error().rfind("credential store unavailable: ", 0), 0u) << r.error();
  EXPECT_EQ(r.error().find("pa55word"), std::string::npos);
  EXPECT_EQ(r.stderr_text.find("pa55word"), std::string::npos);
}
