/*
 * Tests WorkspaceIo against a real temporary tree: canonical roots, the rules for existing and
 * writable paths, reads that select lines, writes that create or truncate in place, and how
 * reservation errors are classed. Each fixture test builds the tree in SetUp and removes it in
 * TearDown. Requests are coroutines, so run drives them to completion on the fixture's io_context
 * through run_on_loop. Expected messages write "@" for the base directory, and at expands it so
 * the rows hold for any temporary path.
 */
#include "client_io/workspace_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client_io/workspace_files.hpp"
#include "loop_runner.hpp"

namespace teskel::client_io {
namespace {

namespace fs = std::filesystem;
using boost::asio::any_io_executor;
using boost::asio::awaitable;

// Folds a Result into one string, "ok", "ok <value>" or "error <message>", so a single EXPECT_EQ
// checks success, value and error text; a non-void value must convert to std::string.
template <class T>
std::string describe(const core::Result<T>& result) {
  if (!result) return "error " + result.error().render();
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return "ok " + std::string(*result);
  }
}

// Binary mode keeps "\r\n" and invalid bytes exactly as given; failures are not checked.
void write_file(const fs::path& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// A real tree: <base>/app is the workspace, <base>/apple and <base>/outside.txt lie beside it.
class WorkspaceTest : public ::testing::Test {
 protected:
  // The tree holds four links: link_out to a file outside, link_in relative and inside, dangling
  // to a missing target, and dir_out to the sibling apple. Because apple begins with the same
  // letters as app, its rows catch a containment test that compares raw string prefixes.
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "teskel-ws-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, hence the writable buffer; the ASSERT ends SetUp if no
    // directory was made.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Canonicalising the base resolves any links in the temporary directory's own path, so
    // expected messages match the canonical root WorkspaceIo reports.
    base = fs::canonical(pattern).string();
    fs::create_directories(base + "/app/src");
    fs::create_directories(base + "/apple");
    write_file(base + "/app/src/lib.c", "int x;\n");
    write_file(base + "/app/README", "readme");
    write_file(base + "/apple/x", "beside");
    write_file(base + "/outside.txt", "outside");
    fs::create_symlink(base + "/outside.txt", base + "/app/link_out");
    fs::create_symlink("src/lib.c", base + "/app/link_in");
    fs::create_symlink(base + "/nowhere", base + "/app/dangling");
    fs::create_symlink(base + "/apple", base + "/app/dir_out");
    auto created = WorkspaceIo::create(base + "/app");
    ASSERT_TRUE(created);
    // workspace is optional so it can be filled from the Result that create returns.
    workspace.emplace(std::move(*created));
  }
  void TearDown() override { fs::remove_all(base); }

  /// `text` with every "@" replaced by the base directory.
  [[nodiscard]] std::string at(std::string text) const {
    // The search resumes just past the inserted base, so an "@" inside the base itself is never
    // expanded again; with base /t, "@/app" becomes "/t/app".
    for (std::size_t i = text.find('@'); i != std::string::npos; i = text.find('@', i + base.size())) {
      text.replace(i, 1, base);
    }
    return text;
  }

  // Runs the body's coroutine on io until the loop stops; if the body never stored a result, an
  // error Result is returned instead, so T must be constructible from std::unexpected.
  template <class T>
  T run(std::function<awaitable<T>()> body) {
    std::optional<T> result;
    testing::run_on_loop(io, [&](any_io_executor) -> awaitable<void> { result.emplace(co_await body()); });
    if (!result) return T(std::unexpected(core::Error("the request did not finish")));
    return std::move(*result);
  }

  /// The bytes of the lines that a read of `path` selects.
  core::Result<std::string> read(std::string path, std::optional<std::uint32_t> line = {},
                                 std::optional<std::uint32_t> limit = {}) {
    // Selection returns an open file and a byte range; reading that range with pread at its start
    // checks both together. A short read is flagged but its buffer is still returned.
    auto selected = run<core::Result<SelectedLines>>(
        [&] { return workspace->select_lines_of_file({.path = at(path), .line = line, .limit = limit}); });
    if (!selected) return std::unexpected(std::move(selected.error()));
    std::string text(static_cast<std::size_t>(selected->range.end - selected->range.begin), '\0');
    const ssize_t got =
        ::pread(selected->file->get(), text.data(), text.size(), static_cast<off_t>(selected->range.begin));
    EXPECT_EQ(got, static_cast<ssize_t>(text.size()));
    return text;
  }

  core::Status write(std::string path, std::string content) {
    return run<core::Status>([&] { return workspace->write_text_file({.path = at(path), .content = content}); });
  }

  boost::asio::io_context io;
  std::string base;
  std::optional<WorkspaceIo> workspace;
};

// create resolves ".." and "." to the canonical directory, and a missing root fails with the OS
// message and error number.
TEST_F(WorkspaceTest, RootIsCanonicalAndAMissingRootIsRefused) {
  EXPECT_EQ(workspace->root(), base + "/app");
  auto through_link = WorkspaceIo::create(base + "/app/src/../src/..");
  ASSERT_TRUE(through_link);
  EXPECT_EQ(through_link->root(), base + "/app");
  EXPECT_EQ(WorkspaceIo::create(".")->root(), fs::current_path().string());
  auto missing = WorkspaceIo::create(base + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), at("resolving workspace root @/none: No such file or directory (os error 2)"));
}

// Relative and empty paths are refused before any lookup; links are resolved before the inside
// check, so link_in reports its target, while dangling links and a file used as a directory fail
// during resolution. A trailing separator is dropped from the result.
TEST_F(WorkspaceTest, ExistingPathRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"@/app/src/lib.c", "ok @/app/src/lib.c"},
      {"@/app/src/../README", "ok @/app/README"},
      {"@/app", "ok @/app"},
      {"@/app/", "ok @/app"},
      {"@/app/link_in", "ok @/app/src/lib.c"},
      {"@/apple/x", "error path @/apple/x is outside workspace @/app"},
      {"@/app/../apple/x", "error path @/app/../apple/x is outside workspace @/app"},
      {"@/app/link_out", "error path @/app/link_out is outside workspace @/app"},
      {"@/app/dir_out/x", "error path @/app/dir_out/x is outside workspace @/app"},
      {"/", "error path / is outside workspace @/app"},
      {"src/lib.c", "error ACP filesystem paths must be absolute"},
      {"", "error ACP filesystem paths must be absolute"},
      {"@/app/dangling", "error resolving @/app/dangling: No such file or directory (os error 2)"},
      {"@/app/src/lib.c/x", "error resolving @/app/src/lib.c/x: Not a directory (os error 20)"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(describe(workspace->existing_path(at(path))), at(expected)) << path;
  }
}

// Writable paths come back as given, not normalised: "." and doubled separators pass, but ".." or
// a relative path gets the traversal message. Missing parents are accepted, and a dangling link is
// refused even as the last component or as a parent.
TEST_F(WorkspaceTest, WritablePathRules) {
  const std::string traversal = "error ACP write path must be an absolute path without traversal components";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"@/app/new.txt", "ok @/app/new.txt"},
      {"@/app/./x", "ok @/app/./x"},
      {"@/app//new//f.txt", "ok @/app//new//f.txt"},
      {"@/app/new/dir/f.txt", "ok @/app/new/dir/f.txt"},
      {"@/app/link_in", "ok @/app/link_in"},
      {"@/app", "ok @/app"},
      {"@/app/src/../x", traversal},
      {"@/app/..", traversal},
      {"src/x", traversal},
      {"", traversal},
      {"@/apple/x", "error path @/apple/x is outside workspace @/app"},
      {"@/apple/new/deep.txt", "error path @/apple/new/deep.txt is outside workspace @/app"},
      {"@/app/link_out", "error path @/app/link_out is outside workspace @/app"},
      {"@/app/dir_out/new.txt", "error path @/app/dir_out/new.txt is outside workspace @/app"},
      {"/", "error path / is outside workspace @/app"},
      {"@/app/dangling", "error resolving @/app/dangling: No such file or directory (os error 2)"},
      {"@/app/dangling/x", "error resolving @/app/dangling: No such file or directory (os error 2)"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(describe(workspace->writable_path(at(path))), at(expected)) << path;
  }
  // Checking a writable path must not create the missing parents it accepted.
  EXPECT_FALSE(fs::exists(base + "/app/new")) << "the rules create nothing";
}

// reservation_unsupported is true for EOPNOTSUPP, ENOSYS, EINVAL and EPERM, and false for ENOSPC,
// EDQUOT, EFBIG and EIO.
TEST(Reservation, OnlyAnswersThatTheSpaceIsMissingFailTheWrite) {
  struct Case {
    int error;
    bool unsupported;
  };
  const Case cases[] = {
      {EOPNOTSUPP, true}, {ENOSYS, true},  {EINVAL, true}, {EPERM, true},
      {ENOSPC, false},    {EDQUOT, false}, {EFBIG, false}, {EIO, false},
  };
  for (const auto& c : cases) EXPECT_EQ(reservation_unsupported(c.error), c.unsupported) << c.error;
}

TEST_F(WorkspaceTest, ReadsTextFiles) {
  write_file(base + "/app/bad.txt", "ok\xff\n");
  EXPECT_EQ(describe(read("@/app/src/lib.c")), "ok int x;\n");
  EXPECT_EQ(describe(read("@/app/src/../README", 1, 1)), "ok readme");
  EXPECT_EQ(describe(read("@/app/link_in")), "ok int x;\n");
  EXPECT_EQ(describe(read("@/app/src/lib.c", 0)), "error line numbers are 1-based");
  EXPECT_EQ(describe(read("@/app/src/lib.c", 0, 1)), "error line numbers are 1-based");
  EXPECT_EQ(describe(read("@/app/bad.txt")), at("error reading @/app/bad.txt: the file is not valid UTF-8"));
  EXPECT_EQ(describe(read("@/app/src", 0)), at("error reading @/app/src: Is a directory (os error 21)"))
      << "the read fails before the line number is looked at";
  EXPECT_EQ(describe(read("@/app/link_out")), at("error path @/app/link_out is outside workspace @/app"));
  EXPECT_EQ(describe(read("app/src/lib.c")), "error ACP filesystem paths must be absolute");
  // A fifo would hold a pool thread until a writer came: refused.
  ASSERT_EQ(::mkfifo((base + "/app/fifo").c_str(), 0600), 0);
  EXPECT_EQ(describe(read("@/app/fifo")), at("error reading @/app/fifo: not a regular file"));
}

TEST_F(WorkspaceTest, WritesCreateOrTruncateInPlace) {
  const mode_t old_mask = ::umask(022);
  // With umask 022 a created file comes out as owner read-write and read for group and others; the
  // old mask is restored after the check.
  EXPECT_EQ(describe(write("@/app/new.txt", "line\r\n")), "ok");
  EXPECT_EQ(read_file(base + "/app/new.txt"), "line\r\n");
  EXPECT_EQ(fs::status(base + "/app/new.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ::umask(old_mask);

  // README is narrowed to owner read-write first, and still has exactly those bits after being
  // truncated to empty, so the existing file is rewritten rather than replaced.
  fs::permissions(base + "/app/README", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(describe(write("@/app/./README", "")), "ok");
  EXPECT_EQ(read_file(base + "/app/README"), "");
  EXPECT_EQ(fs::status(base + "/app/README").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A write through the inside link lands in its target.
  EXPECT_EQ(describe(write("@/app/link_in", "int y;\n")), "ok");
  EXPECT_EQ(read_file(base + "/app/src/lib.c"), "int y;\n");

  // Missing parent directories are not created, and the write fails with the OS error.
  EXPECT_EQ(describe(write("@/app/new/dir/f.txt", "x")),
            at("error writing @/app/new/dir/f.txt: No such file or directory (os error 2)"));
  EXPECT_FALSE(fs::exists(base + "/app/new"));
  EXPECT_EQ(describe(write("@/app", "x")), at("error writing @/app: Is a directory (os error 21)"));
  EXPECT_EQ(describe(write("@/app/link_out", "x")), at("error path @/app/link_out is outside workspace @/app"));
  EXPECT_EQ(describe(write("@/app/dangling", "x")),
            at("error resolving @/app/dangling: No such file or directory (os error 2)"));
  // Neither the dangling link's target nor the outside file may be touched by a refused write.
  EXPECT_FALSE(fs::exists(base + "/nowhere"));
  EXPECT_EQ(read_file(base + "/outside.txt"), "outside");
}

TEST_F(WorkspaceTest, RewritesKeepTheFileItselfAtEveryLength) {
  // The hard link shares README's inode, so it only sees new content if README is written in
  // place.
  fs::create_hard_link(base + "/app/README", base + "/app/README-link");
  struct stat before {};
  ASSERT_EQ(::stat((base + "/app/README").c_str(), &before), 0);
  // Writing 100000 bytes, then five, then none makes each write drop the old tail; the link sees
  // each content and the inode never changes.
  for (const std::string& content : {std::string(100000, 'g'), std::string("short"), std::string()}) {
    EXPECT_EQ(describe(write("@/app/README", content)), "ok") << content.size();
    EXPECT_EQ(read_file(base + "/app/README-link"), content);
    struct stat after {};
    ASSERT_EQ(::stat((base + "/app/README").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  // A trailing separator names a directory, as open(2) takes it.
  EXPECT_EQ(describe(write("@/app/fresh/", "x")), at("error writing @/app/fresh/: Is a directory (os error 21)"));
  EXPECT_EQ(describe(write("@/app/README/", "x")), at("error writing @/app/README/: Not a directory (os error 20)"));
  EXPECT_FALSE(fs::exists(base + "/app/fresh"));
}

// Containment is checked again on each request: once sub is replaced by a link to apple, reads and
// writes through it are refused and nothing appears in apple.
TEST_F(WorkspaceTest, ADirectorySwappedForALinkOutsideIsRefused) {
  fs::create_directories(base + "/app/sub");
  EXPECT_EQ(describe(write("@/app/sub/f.txt", "inside")), "ok");
  EXPECT_EQ(describe(read("@/app/sub/f.txt")), "ok inside");

  fs::remove_all(base + "/app/sub");
  fs::create_symlink(base + "/apple", base + "/app/sub");
  EXPECT_EQ(describe(write("@/app/sub/f.txt", "escaped")), at("error path @/app/sub/f.txt is outside workspace @/app"));
  EXPECT_EQ(describe(write("@/app/sub/x", "escaped")), at("error path @/app/sub/x is outside workspace @/app"));
  EXPECT_EQ(describe(read("@/app/sub/x")), at("error path @/app/sub/x is outside workspace @/app"));
  EXPECT_FALSE(fs::exists(base + "/apple/f.txt"));
  EXPECT_EQ(read_file(base + "/apple/x"), "beside");
}

}  // namespace
}  // namespace teskel::client_io
