// Where the deployment settings are looked for, what a file gives, and the check of its hosts
// against the window's security policy.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "expected_matchers.hpp"
#include "services/backend/deployment.hpp"
#include "shell/deployment_check.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using services::backend::Deployment;
using testing_support::IsErr;

// Stands in for the process environment, so the tests neither read nor change the real one. The
// returned function owns the map, and a name that is not in it gives nullopt, which is distinct
// from a variable set to an empty text.
services::backend::EnvironmentLookup environment(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DeploymentLookup, FirstFoundInOrder) {
  // Paths are relative to a fresh folder; "@" in an environment value stands for that folder.
  // The executable is @/usr/bin/corvane, so the packaged default is @/usr/share/corvane/....
  struct Case {
    // Shown through SCOPED_TRACE, so a failure in the shared loop tells which case it belongs to.
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> files;
    const char* found;  // nullptr: nothing found
  } cases[] = {
      {"the named file comes first",
       {{"CORVANE_DEPLOYMENT", "@/named.json"}, {"XDG_CONFIG_HOME", "@/cfg"}},
       {"named.json", "cfg/corvane/deployment.json", "usr/share/corvane/deployment.json"},
       "named.json"},
      {"a named file that is missing is passed over",
       {{"CORVANE_DEPLOYMENT", "@/gone.json"}, {"XDG_CONFIG_HOME", "@/cfg"}},
       {"cfg/corvane/deployment.json"},
       "cfg/corvane/deployment.json"},
      {"XDG_CONFIG_HOME before the system folders",
       {{"XDG_CONFIG_HOME", "@/cfg"}, {"XDG_CONFIG_DIRS", "@/sys"}},
       {"cfg/corvane/deployment.json", "sys/corvane/deployment.json"},
       "cfg/corvane/deployment.json"},
      {"without XDG_CONFIG_HOME, ~/.config",
       {{"HOME", "@/home"}, {"XDG_CONFIG_DIRS", "@/sys"}},
       {"home/.config/corvane/deployment.json", "sys/corvane/deployment.json"},
       "home/.config/corvane/deployment.json"},
      {"a relative XDG_CONFIG_HOME is ignored",
       {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "@/home"}},
       {"home/.config/corvane/deployment.json"},
       "home/.config/corvane/deployment.json"},
      {"the system folders in their order",
       {{"XDG_CONFIG_HOME", "@/cfg"}, {"XDG_CONFIG_DIRS", "@/one:relative:@/two:@/three"}},
       {"two/corvane/deployment.json", "three/corvane/deployment.json", "usr/share/corvane/deployment.json"},
       "two/corvane/deployment.json"},
      {"the packaged default last",
       {{"XDG_CONFIG_HOME", "@/cfg"}, {"XDG_CONFIG_DIRS", "@/sys"}},
       {"usr/share/corvane/deployment.json", "usr/bin/deployment.json", "share/corvane/deployment.json"},
       "usr/share/corvane/deployment.json"},
      {"a folder is not a file",
       {{"CORVANE_DEPLOYMENT", "@/folder"}, {"XDG_CONFIG_HOME", "@/cfg"}, {"XDG_CONFIG_DIRS", "@/sys"}},
       {"folder/x", "cfg/corvane/deployment.json/x"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir root("corvane-deploy");
    std::map<std::string, std::string> env;
    // The pair is copied, since the value is rewritten below and the case table must keep its "@"
    // signs.
    for (auto [name, value] : c.env) {
      // Replaces each "@", as a list such as "@/one:relative:@/two:@/three" holds several. The
      // search starts from the front again after each replacement, so it ends only because the
      // folder's own path holds no "@".
      for (std::size_t at; (at = value.find('@')) != std::string::npos;)
        value.replace(at, 1, root.path().string());
      env[name] = value;
    }
    // The content does not matter here, as the lookup goes by the presence of a file. An entry
    // such as "folder/x" turns "folder" itself into a directory, which is how the last case puts
    // directories where files are expected.
    for (const auto& f : c.files) testing_support::write_file(root / f, "{}");
    // The executable is never created; the packaged default is worked out from its path alone.
    auto found = services::backend::find_deployment(environment(env), root / "usr/bin/corvane");
    if (c.found) {
      EXPECT_EQ(found, root / c.found);
    } else {
      ASSERT_FALSE(found);
      // The message lists the candidates in the order they were tried. It is spelled out for the
      // one case that finds nothing, so another such case with a different environment would need
      // its own text.
      EXPECT_EQ(found.error(), "cannot find the deployment settings: none of " + (root / "folder").string() +
                                   ", " + (root / "cfg/corvane/deployment.json").string() + ", " +
                                   (root / "sys/corvane/deployment.json").string() + ", " +
                                   (root / "usr/share/corvane/deployment.json").string() + " exists");
    }
  }
}

TEST(DeploymentLookup, DefaultFolders) {
  // With neither XDG variable set, the home folder's .config and then /etc/xdg are used. The
  // packaged default follows the executable: /opt/c/bin/corvane leads to /opt/c/share. Without
  // CORVANE_DEPLOYMENT there is no entry for a named file.
  EXPECT_EQ(
      services::backend::deployment_candidates(environment({{"HOME", "/home/jane"}}), "/opt/c/bin/corvane"),
      (std::vector<fs::path>{"/home/jane/.config/corvane/deployment.json", "/etc/xdg/corvane/deployment.json",
                             "/opt/c/share/corvane/deployment.json"}));
}

TEST(DeploymentFile, KeepsTheTextValuesAndNamesWhatIsMissing) {
  testing_support::TempDir root("corvane-deploy");
  testing_support::write_file(root / "d.json", R"({"backend_base_url": "http://h", "empty": "", "port": 5,
                                                   "download_api_key": "k-secret"})");
  auto d = services::backend::read_deployment(root / "d.json");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->file, root / "d.json");
  // Empty texts and values that are not text are left out while reading, without failing the whole
  // file. That is why `empty` and `port` are reported below as missing, just like a key that was
  // never there.
  EXPECT_EQ(d->values, (std::map<std::string, std::string, std::less<>>{{"backend_base_url", "http://h"},
                                                                        {"download_api_key", "k-secret"}}));
  EXPECT_THAT(d->get("empty"), IsErr("the deployment setting `empty` is missing"));
  EXPECT_THAT(d->get("port"), IsErr("the deployment setting `port` is missing"));

  // A malformed file's error names the file but none of its text.
  testing_support::write_file(root / "bad.json", R"({"download_api_key": "k-secret" "x"})");
  auto bad = services::backend::read_deployment(root / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("cannot read the deployment settings: " + (root / "bad.json").string()))
      << bad.error();
  // The malformed spot is right after the key's value, so a parser message that quotes the text
  // around it would reveal the key.
  EXPECT_EQ(bad.error().find("secret"), std::string::npos) << bad.error();
}

// A path in the address plays no part, and host names match in any letter case. A source without a
// port means the scheme's default, so :443 matches for https and :8443 does not. An http source
// also admits https, but not the other way round. "*." needs at least one label in front of the
// dot, which rules out example.com itself. A bracketed IPv6 host contains colons that must not be
// taken for the start of a port.
TEST(DeploymentPolicy, SourceMatching) {
  struct Case {
    const char* source;
    const char* url;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:18470", "http://127.0.0.1:18470", true},
      {"http://127.0.0.1:18470", "http://127.0.0.1:18470/api/", true},
      {"http://127.0.0.1:18470", "http://127.0.0.1:18471", false},
      {"http://127.0.0.1:*", "http://127.0.0.1:9", true},
      {"http://127.0.0.1:*", "http://localhost:9", false},
      {"https://api.example.com", "https://api.example.com/v1", true},
      {"https://api.example.com", "https://api.example.com:443", true},
      {"https://api.example.com", "https://API.Example.com", true},
      {"https://api.example.com", "https://api.example.com:8443", false},
      {"https://api.example.com", "http://api.example.com", false},
      {"http://api.example.com", "https://api.example.com", true},
      {"https://*.example.com", "https://store.example.com", true},
      {"https://*.example.com", "https://example.com", false},
      {"https://*.example.com", "https://evil-example.com", false},
      {"api.example.com", "https://api.example.com", true},
      {"https:", "https://anything.example.org", true},
      {"https:", "http://anything.example.org", false},
      {"*", "https://anything.example.org", true},
      {"'self'", "http://127.0.0.1:18470", false},
      {"http://[::1]:18470", "http://[::1]:18470/", true},
      {"http://[::1]:18470", "http://[::1]:18471", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::source_allows(c.source, c.url), c.allowed) << c.source << " ~ " << c.url;
}

TEST(DeploymentPolicy, HostsThePolicyDoesNotAllowAreRefused) {
  const shell::Directives csp = {
      {"default-src", {"'self'"}},
      {"connect-src", {"'self'", "https://store.example.com", "https://api.example.com"}},
      {"img-src", {"'self'", "https://store.example.com"}}};
  // One address ends in a slash, and the page's backendBaseUrl below comes without it. There is no
  // website address, which gives an empty text and not an error. The host elsewhere.example.net
  // stands in none of the directives, yet nothing is refused, and neither it nor the key reaches
  // the page.
  Deployment d{"/etc/xdg/corvane/deployment.json",
               {{"backend_base_url", "https://api.example.com/"},
                {"admin_api_base_url", "https://api.example.com"},
                {"object_store_endpoint", "https://store.example.com"},
                {"object_store_origin", "https://store.example.com"},
                {"download_account_endpoint", "https://elsewhere.example.net"},
                {"download_api_key", "k-secret"}}};
  // The page's addresses; the native-only endpoint is not the page's concern.
  EXPECT_EQ(shell::page_deployment(d, csp), (Json{{"backendBaseUrl", "https://api.example.com"},
                                                  {"objectStoreEndpoint", "https://store.example.com"},
                                                  {"websiteUrl", ""}}));

  // The refusal has to name the file, the setting, its address and the directive with its sources,
  // so that whoever installs the program can tell which side to change.
  d.values["object_store_origin"] = "https://cdn.example.org";
  EXPECT_THAT(
      shell::page_deployment(d, csp),
      IsErr("the deployment settings of /etc/xdg/corvane/deployment.json name object_store_origin "
            "https://cdn.example.org, which this build's security policy does not allow (connect-src: "
            "'self' https://store.example.com https://api.example.com); use a deployment file with the "
            "hosts this program was built for, or build it with CORVANE_DEPLOYMENT naming this file"));
  // Put back to an allowed host, so that the next refusal can come only from backend_base_url.
  d.values["object_store_origin"] = "https://store.example.com";
  // The host is in the policy but with https, and an https source does not admit plain http.
  d.values["backend_base_url"] = "http://api.example.com";
  auto refused = shell::page_deployment(d, csp);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().contains("name backend_base_url http://api.example.com,")) << refused.error();
}

}  // namespace
