/*
 * Tests installing an agent from a downloaded file: digest checks, unpacking into
 * `agents/<id>/<version>` under a storage root, the `install.json` record, and cleanup after
 * failures, plus the helpers it relies on (`sha256_hex`, `TempDir`, `make_executable`). The
 * `InstallDownload` fixture gives each test a fresh storage root and a demo manifest. It feeds
 * `install_download` through an `ArchiveReceiver` callback that hands over prepared bytes, so no
 * network is involved. After each install, `leftovers` checks that nothing but the version
 * directory remains beside it.
 */
#include "registry/installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "archive_test_support.hpp"
#include "platform/sha256.hpp"
#include "platform/temp_dir.hpp"
#include "registry/installed_agents.hpp"

namespace teskel::registry {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode so that the bytes compare exactly, with no newline
// translation.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string upper(std::string text) {
  // Casting through `unsigned char` keeps bytes above 0x7F from reaching `toupper` as negative
  // values, which the C library does not accept.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class InstallDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "teskel-install-XXXXXX").string();
    // `mkdtemp` fills in the six X's of `templ` in place, so `templ` itself becomes the new
    // directory's path; a failure here stops the test before any install runs.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    storage_ = templ;
    agent_.id = "demo";
    agent_.name = "Demo Agent";
    agent_.version = "1.2.0";
  }
  void TearDown() override { fs::remove_all(storage_); }

  BinaryTarget target_for(const std::string& url, const std::string& data) {
    // The expected digest is computed from `data` itself, so a target matches its download unless
    // a test changes `sha256` afterwards.
    return BinaryTarget{url, "bin/demo", {"--stdio"}, {{"DEMO", "1"}}, *platform::sha256_hex(data)};
  }
  /// The download as a server would send it: all of `data`.
  static ArchiveReceiver sends(std::string data) {
    // Hands over all the data in a single `append` call and passes on its result, so a failing
    // append fails the install.
    return [data = std::move(data)](ArchiveDownload& download) { return download.append(data); };
  }
  fs::path version_dir() const { return storage_ / "agents" / "demo" / "1.2.0"; }
  /// Names in the agent's directory other than its version directories.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    if (!fs::exists(storage_ / "agents" / "demo")) return names;
    for (const auto& entry : fs::directory_iterator(storage_ / "agents" / "demo")) {
      if (entry.path().filename() != "1.2.0") names.push_back(entry.path().filename());
    }
    return names;
  }

  fs::path storage_;
  AgentManifest agent_;
};

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(*platform::sha256_hex(std::string()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*platform::sha256_hex(std::string("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Case is ignored, but nothing else is forgiven: a trailing space, a `sha256:` prefix or a missing
// first character each fail.
TEST(DigestMatch, CaseInsensitiveAndNothingTrimmed) {
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(digest_matches(digest, digest));
  EXPECT_TRUE(digest_matches(upper(digest), digest));
  EXPECT_FALSE(digest_matches(digest + " ", digest));
  EXPECT_FALSE(digest_matches("sha256:" + digest, digest));
  EXPECT_FALSE(digest_matches(digest.substr(1), digest));
}

TEST(TempDir, RemovedWithItsContentsUnlessReleased) {
  const fs::path parent = fs::temp_directory_path();
  fs::path kept;
  {
    auto dir = platform::TempDir::create(parent, ".install-");
    ASSERT_TRUE(dir);
    const std::string name = dir->path().filename();
    // The name is the 9-character prefix `.install-` followed by 6 generated characters, which
    // makes 15.
    EXPECT_EQ(name.size(), 15u);
    EXPECT_EQ(name.rfind(".install-", 0), 0u);
    fs::create_directories(dir->path() / "a/b");
    std::ofstream(dir->path() / "a/b/f") << "x";
    kept = dir->path();
  }
  // Leaving the scope removed the directory even though it held nested contents.
  EXPECT_FALSE(fs::exists(kept));
  auto dir = platform::TempDir::create(parent, ".install-");
  ASSERT_TRUE(dir);
  kept = dir->path();
  // After `release` the directory outlives its handle, so the test removes it itself; plain
  // `remove` is enough because it is empty.
  dir->release();
  EXPECT_TRUE(fs::is_directory(kept));
  fs::remove(kept);
}

TEST_F(InstallDownload, UnpacksMarksAndLaunches) {
  const std::string zip =
      testing::make_zip({{.name = "bin/demo", .data = "#!/bin/sh\n", .attributes = 0100644u << 16}});
  const auto target = target_for("https://h/demo.zip", zip);
  auto launch = install_download(agent_, target, "bin/demo", storage_, sends(zip));
  ASSERT_TRUE(launch) << launch.error().render();
  EXPECT_EQ(launch->command, (version_dir() / "bin/demo").string());
  EXPECT_EQ(launch->args, std::vector<std::string>{"--stdio"});
  EXPECT_EQ(launch->env, (EnvMap{{"DEMO", "1"}}));
  struct stat info {};
  ASSERT_EQ(::stat(launch->command.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0744u);  // 0644 from the archive with 0700 added
  // The record is compared byte for byte, including its two-space indentation and the absence of a
  // final newline.
  EXPECT_EQ(read(version_dir() / "install.json"),
            "{\n  \"id\": \"demo\",\n  \"version\": \"1.2.0\",\n  \"command\": \"bin/demo\",\n  \"args\": [\n"
            "    \"--stdio\"\n  ],\n  \"env\": {\n    \"DEMO\": \"1\"\n  }\n}");
  // Reading back the installed agent yields exactly the launch that the install returned.
  EXPECT_EQ(installed_binary(agent_, storage_), launch.value());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(InstallDownload, UpperCaseDigestMatchesAndMismatchQuotesBothValues) {
  const std::string data = "raw binary";
  auto target = target_for("https://h/demo", data);
  const std::string actual = *target.sha256;
  target.sha256 = upper(actual);
  ASSERT_TRUE(install_download(agent_, target, "bin/demo", storage_, sends(data)));

  // The agents directory is removed so that the second install starts fresh, not from the first
  // one's result.
  fs::remove_all(storage_ / "agents");
  target.sha256 = "sha256:" + actual;
  auto failed = install_download(agent_, target, "bin/demo", storage_, sends(data));
  ASSERT_FALSE(failed);
  // The message quotes the expected digest exactly as given, prefix included, next to the actual
  // one.
  EXPECT_EQ(failed.error().render(), "agent archive checksum mismatch: expected sha256:" + actual + ", got " + actual);
  // Nothing was unpacked, and nothing was made for it: the download had no name.
  EXPECT_FALSE(fs::exists(storage_ / "agents"));
}

TEST_F(InstallDownload, FailuresLeaveNoTemporaryDirectory) {
  struct Case {
    std::string url;
    std::string data;
    std::string message;
  };
  // These cover a missing command, an entry that climbs out of the target, and bytes that are no
  // archive at all.
  const std::string no_command = testing::make_zip({{.name = "other", .data = "x"}});
  const std::string escaping = testing::make_zip({{.name = "../../escape", .data = "x"}});
  const std::string corrupt = "not an archive";
  const Case cases[] = {
      {"https://h/demo.zip", no_command, "registry command bin/demo was not found in the downloaded archive"},
      {"https://h/demo.zip", escaping, "unsafe path in ZIP entry ../../escape"},
      {"https://h/demo.tar.gz", corrupt, "reading tar entry"},
  };
  // All cases share one storage root, so anything one case left behind would also fail the cases
  // after it.
  for (const auto& c : cases) {
    auto failed = install_download(agent_, target_for(c.url, c.data), "bin/demo", storage_, sends(c.data));
    ASSERT_FALSE(failed) << c.message;
    // Only the outermost context is compared, because the inner OS or archive detail may vary.
    EXPECT_EQ(failed.error().outermost(), c.message);
    EXPECT_TRUE(leftovers().empty()) << c.message;
    EXPECT_FALSE(fs::exists(version_dir()));
  }
  // The escaping entry must not have been written above the version directory.
  EXPECT_FALSE(fs::exists(storage_ / "escape"));
  EXPECT_FALSE(fs::exists(storage_ / "agents" / "escape"));
}

TEST_F(InstallDownload, ReplacesAnIncompleteInstallation) {
  // The version directory exists but has no `install.json`; the install replaces it as a whole
  // rather than merging into it.
  fs::create_directories(version_dir() / "stale");
  std::ofstream(version_dir() / "stale" / "file") << "old";
  const std::string data = "new binary";
  ASSERT_TRUE(install_download(agent_, target_for("https://h/demo", data), "bin/demo", storage_, sends(data)));
  EXPECT_FALSE(fs::exists(version_dir() / "stale"));
  // A URL with no archive ending is installed as the command file itself, with exactly the
  // downloaded bytes.
  EXPECT_EQ(read(version_dir() / "bin/demo"), "new binary");
  EXPECT_TRUE(leftovers().empty());
}

TEST(MakeExecutable, AddsOwnerBitsOnly) {
  // The process id in the name keeps test processes running side by side from sharing one file.
  const fs::path file = fs::temp_directory_path() / ("teskel-exec-" + std::to_string(::getpid()));
  std::ofstream(file) << "x";
  fs::permissions(file, fs::perms(0604));
  ASSERT_TRUE(make_executable(file));
  // Mode 0604 becomes 0704: only the owner's execute bit is added, and the group and other bits
  // stay as they were.
  EXPECT_EQ(static_cast<unsigned>(fs::status(file).permissions()), 0704u);
  fs::remove(file);
  auto missing = make_executable(file);
  ASSERT_FALSE(missing);
  // On a missing file the error is the OS message alone, with no path in it.
  EXPECT_EQ(missing.error().render(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace teskel::registry
