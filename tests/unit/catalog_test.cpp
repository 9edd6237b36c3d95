// The catalog's rules, order and JSON form, with package launches and installed agents beneath it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/unicode_case.hpp"
#include "registry/catalog.hpp"
#include "registry/installed_agents.hpp"
#include "registry/package_launch.hpp"

namespace teskel::registry {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Creates a unique directory through mkdtemp and removes its whole tree on destruction, giving
// each test its own scratch area.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "catalog-test-XXXXXX").native();
    // mkdtemp replaces the X's in place, which is why it is given the mutable buffer of a local
    // string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets PATH for one test and restores it afterwards.
class PathGuard {
 public:
  explicit PathGuard(const std::string& value) {
    // The old value is kept only if PATH was set, so the destructor can tell an unset PATH from an
    // empty one.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathGuard() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Parents are created first and binary mode writes the text byte for byte; the stream flushes as
  // the temporary dies.
  std::ofstream(path, std::ios::binary) << text;
}

PackageTarget package(std::string name, std::vector<std::string> args = {}, EnvMap env = {}) {
  return PackageTarget{std::move(name), std::move(args), std::move(env)};
}

// The version is fixed at 1.0.0, and the install paths checked throughout this file depend on it.
AgentManifest agent(std::string id, std::string name = "Agent") {
  AgentManifest a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.version = "1.0.0";
  a.description = "d";
  return a;
}

BinaryTarget binary(std::string cmd = "bin/agent") {
  return BinaryTarget{"https://example.test/a.tar.gz", std::move(cmd), {"--acp"}, {{"A", "1"}}, "00"};
}

// An installation as the installer leaves it: the command file and the marker.
void install(const fs::path& storage, const AgentManifest& a, const InstallMarker& marker, bool with_command = true) {
  // The layout the lookups expect is <storage>/agents/<id>/<version>.
  const fs::path root = storage / "agents" / a.id / a.version;
  fs::create_directories(root);
  // Passing false leaves only the marker, for cases where the command must not be there.
  if (with_command) write_file(root / marker.command, "#!/bin/sh\n");
  write_file(root / "install.json", write_install_marker(marker));
}

TEST(FindCommand, SearchesPathEntriesInOrder) {
  TempDir dir;
  const fs::path third = dir.path() / "third";
  write_file(third / "npx", "");
  // first/npx is a directory, so the search has to skip it and reach `third`.
  fs::create_directories(dir.path() / "first" / "npx");  // a directory of that name is passed over
  {
    // The trailing slash on the second entry does not show up in the result, which is third/npx.
    PathGuard path((dir.path() / "first").native() + ":" + (third.native() + "/"));
    EXPECT_EQ(find_command("npx"), (third / "npx").native());
    EXPECT_EQ(find_command("uvx"), std::nullopt);
  }
  // An empty entry means the current directory, returned as the bare name.
  const fs::path cwd = fs::current_path();
  fs::current_path(third);
  {
    // The empty entry between the two colons stands for the current directory, which is `third` at
    // this point.
    PathGuard path("/nonexistent::" + third.native());
    EXPECT_EQ(find_command("npx"), "npx");
  }
  // The working directory is restored before TempDir removes the tree it pointed into.
  fs::current_path(cwd);
  {
    // A file without execute permission still counts; a dangling link does not.
    write_file(dir.path() / "plain" / "uvx", "");
    ::chmod((dir.path() / "plain" / "uvx").c_str(), 0600);
    fs::create_directories(dir.path() / "links");
    // The dangling link comes first in PATH, so the search must pass over it to reach plain/uvx.
    fs::create_symlink(dir.path() / "missing", dir.path() / "links" / "uvx");
    PathGuard path((dir.path() / "links").native() + ":" + (dir.path() / "plain").native());
    EXPECT_EQ(find_command("uvx"), (dir.path() / "plain" / "uvx").native());
  }
}

TEST(PackageLaunch, NpxBeforeUvxWithCacheVariables) {
  TempDir dir;
  write_file(dir.path() / "both" / "npx", "");
  write_file(dir.path() / "both" / "uvx", "");
  write_file(dir.path() / "uv" / "uvx", "");
  Distribution dist;
  dist.npx = package("@scope/pkg@1", {"--a", "--b"});
  // The registry sets UV_CACHE_DIR explicitly to an empty string.
  dist.uvx = package("tool", {"--a", "--b"}, {{"UV_CACHE_DIR", ""}});
  {
    PathGuard path((dir.path() / "both").native());
    // The storage directory ends in "/", yet the cache path below has a single separator.
    const auto launch = package_launch_with_kind(dist, "/store/");
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->kind, "npx");
    EXPECT_EQ(launch->launch.command, (dir.path() / "both" / "npx").native());
    // "--yes" goes before the package name and the registry's own arguments follow.
    EXPECT_THAT(launch->launch.args, ElementsAre("--yes", "@scope/pkg@1", "--a", "--b"));
    EXPECT_EQ(launch->launch.env, (EnvMap{{"npm_config_cache", "/store/package-cache/npm"}}));
  }
  {
    PathGuard path((dir.path() / "uv").native());
    const auto launch = package_launch_with_kind(dist, "/store");
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->kind, "uvx");
    EXPECT_THAT(launch->launch.args, ElementsAre("tool", "--a", "--b"));
    EXPECT_EQ(launch->launch.env, (EnvMap{{"UV_CACHE_DIR", ""}}));  // the registry's own value stays
  }
  {
    PathGuard path((dir.path() / "nothing").native());
    // When neither tool is found on PATH there is no launch at all, not an error value.
    EXPECT_EQ(package_launch_with_kind(dist, "/store"), std::nullopt);
  }
}

TEST(PackageEnv, AddsTheCacheUnlessTheExactNameIsSet) {
  const auto env =
      package_env(package("p", {}, {{"NPM_CONFIG_CACHE", "x"}}), "rel", "npm_config_cache", "package-cache/npm");
  EXPECT_EQ(env, (EnvMap{{"NPM_CONFIG_CACHE", "x"}, {"npm_config_cache", "rel/package-cache/npm"}}));
  // The path is not valid UTF-8; the conversion is lossy and turns the bad byte into U+FFFD.
  const auto lossy = package_env(package("p"), std::string("/st\xff"), "V", "c");
  EXPECT_EQ(lossy.at("V"), "/st\xEF\xBF\xBD/c");
}

TEST(InstallMarker, WritesThePrettyFormAndReadsItBack) {
  // Empty args and env are still written, as [] and {}.
  const InstallMarker empty{"a", "1.0.0", "bin/agent", {}, {}};
  EXPECT_EQ(write_install_marker(empty),
            "{\n  \"id\": \"a\",\n  \"version\": \"1.0.0\",\n  \"command\": \"bin/agent\",\n  \"args\": [],\n"
            "  \"env\": {}\n}");
  const InstallMarker full{"a", "1.0.0", "bin/agent", {"--acp", "x"}, {{"K", "v"}}};
  EXPECT_EQ(write_install_marker(full),
            "{\n  \"id\": \"a\",\n  \"version\": \"1.0.0\",\n  \"command\": \"bin/agent\",\n  \"args\": [\n"
            "    \"--acp\",\n    \"x\"\n  ],\n  \"env\": {\n    \"K\": \"v\"\n  }\n}");
  EXPECT_EQ(read_install_marker(write_install_marker(full)), full);
  // A five-element array in field order also reads as a marker.
  EXPECT_EQ(read_install_marker(R"(["a","1.0.0","bin/agent",[],{}])"), empty);
  // Rejected are a missing env, a duplicate key, and trailing text after the object.
  EXPECT_FALSE(read_install_marker(R"({"id":"a","version":"1.0.0","command":"c","args":[]})"));
  EXPECT_FALSE(read_install_marker(R"({"id":"a","id":"a","version":"1","command":"c","args":[],"env":{}})"));
  EXPECT_FALSE(read_install_marker(R"({"id":"a","version":"1","command":"c","args":[],"env":{}} x)"));
}

TEST(InstalledBinary, OnlyACompleteInstallationOfThisVersion) {
  TempDir dir;
  const AgentManifest a = agent("a");
  const InstallMarker marker{"a", "1.0.0", "bin/agent", {"--old"}, {{"OLD", "1"}}};
  // An empty storage directory gives no installed launch.
  EXPECT_EQ(installed_binary(a, dir.path()), std::nullopt);

  install(dir.path(), a, marker);
  const auto launch = installed_binary(a, dir.path());
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->command, (dir.path() / "agents/a/1.0.0/bin/agent").native());
  EXPECT_THAT(launch->args, ElementsAre("--old"));  // the marker's, not the registry's
  EXPECT_EQ(launch->env, (EnvMap{{"OLD", "1"}}));

  AgentManifest newer = a;
  newer.version = "2.0.0";
  // Another version looks in a different directory, where nothing is installed.
  EXPECT_EQ(installed_binary(newer, dir.path()), std::nullopt);

  InstallMarker other = marker;
  other.id = "b";
  // A marker whose id differs from the agent's does not count.
  install(dir.path(), a, other);
  EXPECT_EQ(installed_binary(a, dir.path()), std::nullopt);

  install(dir.path(), a, marker);
  // A marker whose command file is gone does not count.
  fs::remove(dir.path() / "agents/a/1.0.0/bin/agent");
  EXPECT_EQ(installed_binary(a, dir.path()), std::nullopt);

  InstallMarker escaping = marker;
  // A command that climbs out of the install root is refused even though the target exists,
  // because it is written just below.
  escaping.command = "../../../outside";
  install(dir.path(), a, escaping, false);
  write_file(dir.path() / "outside", "");
  EXPECT_EQ(installed_binary(a, dir.path()), std::nullopt);
}

TEST(InstalledBinary, AMarkerThatIsNoReadableFileMeansNotInstalled) {
  const AgentManifest a = agent("a");
  const InstallMarker marker{"a", "1.0.0", "bin/agent", {}, {}};
  // Each case puts something other than a readable marker file in the marker's place.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"directory", [](const fs::path& m) { fs::create_directories(m); }},
      {"link to a directory",
       [](const fs::path& m) {
         // The link target is relative, so it resolves beside the marker to the directory just
         // made.
         fs::create_directories(m.parent_path() / "elsewhere");
         fs::create_symlink("elsewhere", m);
       }},
      {"dangling link", [](const fs::path& m) { fs::create_symlink("nowhere", m); }},
      {"fifo nobody writes to", [](const fs::path& m) { ASSERT_EQ(::mkfifo(m.c_str(), 0644), 0); }},
      {"larger than any marker the installer writes",
       [&](const fs::path& m) {
         const std::string text = write_install_marker(marker);
         // Valid JSON padded with spaces to one byte over the size limit.
         write_file(m, text + std::string(install_marker_size_limit + 1 - text.size(), ' '));
       }},
  };
  // Each case gets its own fresh TempDir and installation, so one case's leftovers cannot affect
  // the next.
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    install(dir.path(), a, marker);
    const fs::path marker_file = dir.path() / "agents/a/1.0.0/install.json";
    fs::remove(marker_file);
    make(marker_file);
    EXPECT_EQ(installed_binary(a, dir.path()), std::nullopt);
  }
}

TEST(InstalledBinary, EveryMarkerTheInstallerCanWriteReadsBack) {
  // The densest entry a registry document can give, empty arguments only, takes its marker to
  // no more than 8/3 of the document's size; a document holds at most 16 MiB.
  std::string document = R"({"version":"1","agents":[{"id":"a","name":"A","version":"1.0.0","description":"",)"
                         R"("distribution":{"binary":{"linux-x86_64":{"archive":"https://h/a","cmd":"run","args":[)";
  // 100000 empty-string arguments, the densest entry of the kind the comment above describes.
  for (int i = 0; i < 100000; ++i) document += i == 0 ? "\"\"" : ",\"\"";
  document += "]}}}}]}";
  const auto registry = read_registry(document);
  ASSERT_TRUE(registry) << registry.error().render();
  const BinaryTarget& target = registry->agents[0].distribution.binary.at("linux-x86_64");
  const InstallMarker dense{"a", "1.0.0", "run", target.args, target.env};
  const std::string text = write_install_marker(dense);
  // Cross-multiplied form of text.size() <= 8/3 * document.size().
  EXPECT_LE(text.size() * 3, document.size() * 8);

  // A marker of the largest size that is read, by white space after the object, reads back.
  TempDir dir;
  const AgentManifest a = agent("a");
  install(dir.path(), a, dense);
  // Newlines pad the marker to exactly the limit. The earlier test shows one byte more is refused,
  // so this pins the boundary.
  write_file(dir.path() / "agents/a/1.0.0/install.json",
             text + std::string(install_marker_size_limit - text.size(), '\n'));
  const auto launch = installed_binary(a, dir.path());
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->args.size(), 100000u);
}

TEST(InstallRoot, JoinsIdAndVersionUnderAgents) {
  EXPECT_EQ(*install_root("/s", agent("a")), fs::path("/s/agents/a/1.0.0"));
  // A space in the id is refused, with this exact message.
  EXPECT_EQ(install_root("/s", agent("a b")).error().render(),
            "unsafe registry agent id `a b`: value contains characters that are unsafe in portable paths");
}

/// An agent distributed as a binary for `binary_key` (when given), through npx and through uvx.
AgentManifest distributed(std::string id, std::optional<std::string> binary_key, bool npx, bool uvx) {
  AgentManifest a = agent(std::move(id));
  if (binary_key) a.distribution.binary.emplace(*binary_key, binary());
  if (npx) a.distribution.npx = package("p");
  if (uvx) a.distribution.uvx = package("q");
  return a;
}

TEST(SummarizeAgent, FirstMatchingRuleDecides) {
  const std::optional<std::string> linux_x86 = "linux-x86_64";
  struct Row {
    const char* what;
    AgentManifest manifest;
    const char* path;                // the one PATH entry, below the temporary directory
    bool on_disk;                    // the installer's files for the binary are in place
    bool relative_storage;           // the storage directory is given as "" from inside it
    std::optional<std::string> key;  // the machine's platform key
    std::optional<std::string> distribution;
    bool available;
    bool installed;
    std::optional<std::string> launch;  // the launch's command; "<dir>/" is the temporary directory
    std::optional<std::string> requirement;
  };
  // Each row names the case and then its inputs and expected results in the Row field order. A
  // binary matching the platform key wins over npx, and uvx is used when npx is not on PATH.
  const Row rows[] = {
      {"a binary before npx, not yet installed", distributed("both", linux_x86, true, false), "tools", false, false,
       linux_x86, "binary", true, false, std::nullopt, std::nullopt},
      {"a binary before npx, installed", distributed("both", linux_x86, true, false), "tools", true, false, linux_x86,
       "binary", true, true, "<dir>/agents/both/1.0.0/bin/agent", std::nullopt},
      // With a relative storage directory the installed command is relative: not "installed".
      {"a binary installed below a relative storage directory", distributed("both", linux_x86, true, false), "tools",
       true, true, linux_x86, "binary", true, false, "agents/both/1.0.0/bin/agent", std::nullopt},
      {"npx found on PATH", distributed("npx-only", std::nullopt, true, false), "tools", false, false, linux_x86, "npx",
       true, true, "<dir>/tools/npx", std::nullopt},
      {"uvx when only it is on PATH", distributed("pair", std::nullopt, true, true), "uvonly", false, false, linux_x86,
       "uvx", true, true, "<dir>/uvonly/uvx", std::nullopt},
      {"npx and uvx, neither on PATH", distributed("pair", std::nullopt, true, true), "none", false, false, linux_x86,
       std::nullopt, false, false, std::nullopt, "Requires npx (Node.js) on PATH"},
      {"uvx alone, not on PATH", distributed("uvx-only", std::nullopt, false, true), "none", false, false, linux_x86,
       std::nullopt, false, false, std::nullopt, "Requires uvx (uv) on PATH"},
      {"a binary for another machine only", distributed("elsewhere", "other-os", false, false), "tools", false, false,
       linux_x86, std::nullopt, false, false, std::nullopt, "No distribution for linux-x86_64"},
      {"a machine without a platform key", distributed("elsewhere", "other-os", false, false), "tools", false, false,
       std::nullopt, std::nullopt, false, false, std::nullopt, "Unsupported operating system or CPU architecture"},
  };
  for (const Row& row : rows) {
    TempDir dir;
    // Every row sees npx under tools and uvx under uvonly; `path` picks which one, if any, is
    // visible.
    write_file(dir.path() / "tools" / "npx", "");
    write_file(dir.path() / "uvonly" / "uvx", "");
    if (row.on_disk) install(dir.path(), row.manifest, InstallMarker{row.manifest.id, "1.0.0", "bin/agent", {}, {}});
    PathGuard path((dir.path() / row.path).native());

    const fs::path cwd = fs::current_path();
    // With relative storage, the test moves into the temporary directory so that the empty storage
    // path refers to it.
    if (row.relative_storage) fs::current_path(dir.path());
    const AgentSummary summary = summarize_agent(row.manifest, row.relative_storage ? "" : dir.path(), row.key);
    // The directory is restored before the checks and before TempDir removes the tree.
    fs::current_path(cwd);

    std::optional<std::string> launch;
    if (summary.launch) {
      launch = summary.launch->command;
      const std::string prefix = dir.path().native() + "/";
      // Only absolute commands under the temporary directory are rewritten; a relative launch is
      // compared as returned.
      if (launch->starts_with(prefix)) launch = "<dir>/" + launch->substr(prefix.size());
    }
    EXPECT_EQ(summary.distribution, row.distribution) << row.what;
    EXPECT_EQ(summary.available, row.available) << row.what;
    EXPECT_EQ(summary.installed, row.installed) << row.what;
    EXPECT_EQ(launch, row.launch) << row.what;
    EXPECT_EQ(summary.requirement, row.requirement) << row.what;
  }
}

TEST(Summarize, SortsByLowerCasedNameThenId) {
  TempDir dir;
  // A PATH that finds nothing; these agents have no distribution anyway.
  PathGuard path("/nonexistent");
  Registry registry;
  registry.version = "1";
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"z", "beta"}, {"y", "Alpha"}, {"x", "alpha"}, {"w", "Beta"}, {"v", "Ärger"}, {"u", "zulu"}, {"t", "al"}}) {
    registry.agents.push_back(agent(id, name));
  }
  std::vector<std::string> ids;
  for (const auto& s : summarize(registry, dir.path())) ids.push_back(s.id);
  // "al" sorts before "alpha". The two "alpha" names and the two "beta" names tie once lowercased
  // and fall back to id order (x before y, w before z). "ärger" comes after "zulu", which matches
  // a bytewise comparison of the lowercased UTF-8.
  EXPECT_THAT(ids, ElementsAre("t", "x", "y", "w", "z", "u", "v"));
  // An empty registry yields an empty summary list.
  EXPECT_TRUE(summarize(Registry{"1", {}}, dir.path()).empty());
}

TEST(CatalogJson, TwelveKeysInOrderWithNulls) {
  AgentSummary summary;
  summary.id = "a";
  summary.name = "A";
  summary.version = "1";
  summary.description = "d";
  summary.license = "MIT";
  summary.requirement = "No distribution for linux-x86_64";
  // Every absent optional is written as null, and all twelve keys appear in a fixed order.
  auto json = catalog_to_json({summary});
  ASSERT_TRUE(json);
  EXPECT_EQ(json->dump(), R"([{"id":"a","name":"A","version":"1","description":"d","repository":null,"website":null,)"
                          R"("license":"MIT","distribution":null,"installed":false,"available":false,)"
                          R"("requirement":"No distribution for linux-x86_64","launch":null}])");
  summary.launch = LaunchSpec{"/bin/npx", {}, {}};
  EXPECT_EQ((*summary_to_json(summary))["launch"].dump(), R"({"command":"/bin/npx","args":[],"env":{}})");
  // Invalid UTF-8 anywhere in a summary makes the whole catalog conversion fail.
  summary.launch->command = "/bad\xff/npx";
  EXPECT_FALSE(catalog_to_json({summary}));
}

TEST(UnicodeLower, FullMappingWithFinalSigma) {
  EXPECT_EQ(core::to_lower_full("ABC xyz"), "abc xyz");
  EXPECT_EQ(core::to_lower_full("ÄÖÜ"), "äöü");
  EXPECT_EQ(core::to_lower_full("\xC4\xB0"), "i\xCC\x87");  // U+0130 maps to two code points
  EXPECT_EQ(core::to_lower_full("ΟΔΟΣ"), "οδος");           // final sigma
  // A sigma followed by a letter is not final; a lone sigma with no cased letter before it stays
  // σ.
  EXPECT_EQ(core::to_lower_full("ΣΑ"), "σα");
  EXPECT_EQ(core::to_lower_full("Σ"), "σ");
  EXPECT_EQ(core::to_lower_full("Α'Σ'"), "α'ς'");                          // case-ignorable apostrophes around it
  EXPECT_EQ(core::to_lower_full("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");  // Deseret, outside the BMP
  // The invalid byte passes through unchanged while the letter before it is lowered.
  EXPECT_EQ(core::to_lower_full("A\xFF"), "a\xFF");
  // The table is the pinned Unicode 15.0 one: U+11F00 (a Kawi sign, new in 15.0) is
  // case-ignorable, so the sigma after it still ends the word.
  EXPECT_EQ(core::to_lower_full("A\xF0\x91\xBC\x80\xCE\xA3"), "a\xF0\x91\xBC\x80\xCF\x82");
}

}  // namespace
}  // namespace teskel::registry
