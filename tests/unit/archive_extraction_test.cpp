/*
 * Exercises extract_archive and its helpers. The URL suffix picks a ZIP, a gzip- or
 * bzip2-compressed tar, or a bare download written to the command path, and every entry must land
 * inside the destination. Each Extraction test gets a fresh temporary directory holding "dest" and
 * an empty sibling "outside", so a write that escapes through a symbolic link or a climbing path
 * leaves "outside" non-empty. TarExtraction is parameterized by compression name and runs each tar
 * case once per stream format. Failures are judged by the rendered message, its outermost context
 * or the length of its error chain.
 */
#include "registry/archive_extraction.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "archive_test_support.hpp"
#include "registry/archive_formats.hpp"

namespace teskel::registry {
namespace {

namespace fs = std::filesystem;
using namespace teskel::testing;

/// A scratch directory holding "dest" (the extraction target) and "outside" beside it.
class Extraction : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, hence the writable templ.data(). A unique directory per
  // test keeps tests apart, and "outside" sits where a path climbing one level out of dest would
  // land.
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "teskel-extract-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    scratch_ = templ;
    dest_ = scratch_ / "dest";
    outside_ = scratch_ / "outside";
    fs::create_directory(dest_);
    fs::create_directory(outside_);
  }
  // The error_code overload keeps a failed removal from throwing out of teardown; leftovers are
  // ignored.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  // The command path, relative to dest, is where a bare download is written; the default spares
  // archive tests from passing one.
  core::Status extract(std::string_view url, const std::string& data, const fs::path& command = "bin/agent") {
    return extract_archive(url, data, dest_, command);
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // lstat reports a link itself rather than its target. Masking with 07777 keeps the permission,
  // set-id and sticky bits and drops the file type, so 0100755 compares as 0755.
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
  // Empty means nothing escaped, since every link and climbing name in these tests points into
  // outside.
  bool outside_is_empty() const { return fs::is_empty(outside_); }

  fs::path scratch_, dest_, outside_;
};

// ---- kind ---------------------------------------------------------------------------------

TEST(ArchiveKind, ChosenFromTheSuffixBeforeQueryAndFragment) {
  // The suffix is read after cutting off any query and fragment, and compared without case:
  // "a.zip?x=1.tgz" keeps "a.zip" and is a ZIP, while "q?file=a.zip" ends in "q" and is none.
  // Plain .tar, .tar.xz, .gz and a trailing slash all count as bare.
  const std::pair<const char*, ArchiveKind> cases[] = {
      {"https://h/a.zip", ArchiveKind::zip},
      {"https://h/A.ZIP", ArchiveKind::zip},
      {"https://h/a.zip?x=1.tgz", ArchiveKind::zip},
      {"https://h/a.zip#frag", ArchiveKind::zip},
      {"https://h/a.zip/", ArchiveKind::none},
      {"https://h/a.tar.gz", ArchiveKind::tar_gzip},
      {"https://h/a.TGZ", ArchiveKind::tar_gzip},
      {"https://h/a.tar.bz2", ArchiveKind::tar_bzip2},
      {"https://h/a.tbz2?sig=abc", ArchiveKind::tar_bzip2},
      {"https://h/a.tar", ArchiveKind::none},
      {"https://h/a.tar.xz", ArchiveKind::none},
      {"https://h/a.gz", ArchiveKind::none},
      {"zip", ArchiveKind::none},
      {"https://h/q?file=a.zip", ArchiveKind::none},
  };
  for (const auto& [url, kind] : cases) EXPECT_EQ(archive_kind(url), kind) << url;
}

// ---- bare downloads -----------------------------------------------------------------------

TEST_F(Extraction, BareDownloadIsWrittenAsTheCommandWithItsDirectory) {
  // The query is cut before the suffix test, so "agent-linux" has no archive suffix. Its bytes are
  // written unchanged to dest/bin/agent, creating bin on the way.
  ASSERT_TRUE(extract("https://h/agent-linux?token=1", "#!/bin/sh\necho hi\n", "bin/agent"));
  EXPECT_EQ(read(dest_ / "bin/agent"), "#!/bin/sh\necho hi\n");
  // An unrecognised suffix such as .tar.xz is also written as it is.
  ASSERT_TRUE(extract("https://h/agent.tar.xz", "xz bytes", "tool"));
  EXPECT_EQ(read(dest_ / "tool"), "xz bytes");
}

TEST_F(Extraction, BareDownloadDoesNotFollowALinkInTheDestination) {
  // dest/bin leads into outside, so writing bin/agent must fail instead of creating outside/agent.
  fs::create_directory_symlink(outside_, dest_ / "bin");
  auto status = extract("https://h/agent", "payload", "bin/agent");
  ASSERT_FALSE(status);
  EXPECT_TRUE(outside_is_empty());
}

// ---- ZIP ----------------------------------------------------------------------------------

TEST(ZipNames, ConfinedNames) {
  // Names are normalised as follows. Leading slashes and a drive prefix go, backslashes separate,
  // "." and empty components drop, ".." cancels the component before it, and a trailing slash
  // goes. "a/.." cancels to the empty name, which is still confined.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b.txt", "a/b.txt"}, {"/abs/x", "abs/x"},         {"./a//b/./c", "a/b/c"}, {"a/../b", "b"},
      {"a\\b\\c", "a/b/c"},   {"C:\\tools\\x", "tools/x"}, {"dir/", "dir"},         {"a/..", ""},
  };
  for (const auto& [stored, expected] : cases) {
    const auto name = archive::confined_zip_name(stored);
    ASSERT_TRUE(name) << stored;
    EXPECT_EQ(name->string(), expected) << stored;
  }
  // A ".." with nothing left to cancel is refused even when later components lead back, as in
  // "sub/../../dest/x", which reaches dest only by way of its parent.
  for (const char* stored : {"../x", "a/../../x", "..\\x", "/../x", "sub/../../dest/x"}) {
    EXPECT_FALSE(archive::confined_zip_name(stored)) << stored;
  }
  // The explicit length keeps the embedded NUL in the view; a name containing one is refused.
  EXPECT_FALSE(archive::confined_zip_name(std::string_view("a\0b", 3)));
}

TEST(ZipModes, FromExternalAttributesAndMadeBySystem) {
  struct Case {
    std::uint8_t system;
    std::uint32_t attributes;
    std::optional<std::uint32_t> mode;
  };
  // A non-zero high half is taken as the Unix mode whatever the system. Otherwise MS-DOS
  // attributes map to a mode, with 0x10 a directory and 0x01 removing write bits; a Unix entry
  // gives 0 and any other system gives no mode. For example, 0x21 is archive plus read-only, so
  // 0100444.
  const Case cases[] = {
      {3, 0, std::nullopt},          // nothing stored
      {3, 0100755u << 16, 0100755},  // Unix mode in the high half
      {0, 0100644u << 16, 0100644},  // the high half wins whatever the system
      {3, 0x20, 0},                  // Unix without a mode
      {0, 0x20, 0100664},            // MS-DOS archive bit: a plain file
      {0, 0x21, 0100444},            // MS-DOS read-only
      {0, 0x10, 040775},             // MS-DOS directory
      {0, 0x11, 040555},             // read-only directory
      {11, 0x20, std::nullopt},      // another system
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive::zip_unix_mode(c.system, c.attributes), c.mode) << int(c.system) << " " << c.attributes;
  }
}

TEST_F(Extraction, ZipWritesFilesDirectoriesAndModes) {
  // Entries mix stored and deflated data, Unix and MS-DOS attributes, a rooted name and a name
  // whose ".." cancels inside the archive.
  const std::string zip = make_zip({
      {.name = "pkg/", .data = "", .attributes = 040755u << 16},
      {.name = "pkg/bin/agent", .data = "#!/bin/sh\n", .attributes = 0100755u << 16},
      {.name = "pkg/readme.txt", .data = std::string(5000, 'r'), .system = 0, .attributes = 0x21},
      {.name = "pkg/plain.txt", .data = "plain", .system = 0, .attributes = 0x20, .deflate = false},
      {.name = "/rooted.txt", .data = "rooted"},
      {.name = "a/../b.txt", .data = "b"},
      {.name = "empty/", .data = ""},
  });
  // The streamed message runs the extraction a second time only when the assertion fails, to show
  // the error.
  ASSERT_TRUE(extract("https://h/agent.zip", zip)) << extract("https://h/agent.zip", zip).error().render();
  EXPECT_EQ(read(dest_ / "pkg/bin/agent"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(dest_ / "pkg/bin/agent"), 0755u);
  EXPECT_EQ(read(dest_ / "pkg/readme.txt"), std::string(5000, 'r'));
  // The MS-DOS read-only bit gives 0444, and the archive bit alone gives 0664 below.
  EXPECT_EQ(mode_of(dest_ / "pkg/readme.txt"), 0444u);
  EXPECT_EQ(mode_of(dest_ / "pkg/plain.txt"), 0664u);
  EXPECT_EQ(read(dest_ / "rooted.txt"), "rooted");
  // "a/../b.txt" cancels to "b.txt" before anything is created, so no directory "a" appears.
  EXPECT_EQ(read(dest_ / "b.txt"), "b");
  EXPECT_FALSE(fs::exists(dest_ / "a"));
  EXPECT_TRUE(fs::is_directory(dest_ / "empty"));
}

TEST_F(Extraction, ZipEntriesThatClimbOutAreRefusedByStoredName) {
  // dest is not cleared between names; first.txt is rewritten each time and checked after the
  // failure.
  for (const std::string& name :
       std::vector<std::string>{"../evil.txt", "sub/../../outside/evil.txt", "..\\evil.txt"}) {
    const std::string zip = make_zip({{.name = "first.txt", .data = "1"}, {.name = name, .data = "evil"}});
    auto status = extract("https://h/a.zip", zip);
    ASSERT_FALSE(status) << name;
    // The message quotes the name as stored, not its normalised form.
    EXPECT_EQ(status.error().render(), "unsafe path in ZIP entry " + name);
    EXPECT_TRUE(outside_is_empty()) << name;
    EXPECT_FALSE(fs::exists(scratch_ / "evil.txt"));
    EXPECT_EQ(read(dest_ / "first.txt"), "1");  // earlier entries stay written
  }
}

TEST_F(Extraction, ZipNeverWritesThroughALinkInTheDestination) {
  // One link leads to the outside directory itself, the other to a file there that does not exist
  // yet.
  fs::create_directory_symlink(outside_, dest_ / "linkdir");
  fs::create_symlink(outside_ / "target.txt", dest_ / "linkfile");
  for (const std::string& name : std::vector<std::string>{"linkdir/x.txt", "linkdir/sub/x.txt", "linkfile"}) {
    auto status = extract("https://h/a.zip", make_zip({{.name = name, .data = "evil"}}));
    ASSERT_FALSE(status) << name;
    EXPECT_TRUE(outside_is_empty()) << name;
  }
  // At a link in the file's own place, ZIP extraction fails while creating the file rather than
  // replacing the link as tar extraction does below.
  auto status = extract("https://h/a.zip", make_zip({{.name = "linkfile", .data = "evil"}}));
  EXPECT_EQ(status.error().outermost(), "creating " + (dest_ / "linkfile").string());
  // A directory entry that names the link fails as well.
  EXPECT_FALSE(extract("https://h/a.zip", make_zip({{.name = "linkdir/", .data = ""}})));
}

TEST_F(Extraction, ZipExpansionLimitIsInclusiveAndCheckedBeforeTheCrossingEntry) {
  // Directory entries count by their declared size, so the limit is reached without data.
  std::string exact = make_zip({{.name = "big/", .data = ""}, {.name = "last.txt", .data = "x"}});
  // Declared sizes of limit - 1 for big/ and 1 for last.txt add up to exactly the limit, which is
  // still allowed.
  patch_declared_size(exact, "big/", static_cast<std::uint32_t>(expansion_limit - 1));
  ASSERT_TRUE(extract("https://h/a.zip", exact)) << extract("https://h/a.zip", exact).error().render();
  EXPECT_EQ(read(dest_ / "last.txt"), "x");

  // dest is rebuilt so last.txt from the first run cannot satisfy the checks below.
  fs::remove_all(dest_);
  fs::create_directory(dest_);
  std::string over = make_zip({{.name = "big/", .data = ""}, {.name = "last.txt", .data = "x"}});
  // Now big/ alone reaches the limit and last.txt's one byte would cross it. The check refuses
  // last.txt before writing it, while big/ has already been created.
  patch_declared_size(over, "big/", static_cast<std::uint32_t>(expansion_limit));
  auto status = extract("https://h/a.zip", over);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().render(), "agent archive expands beyond the 1 GiB safety limit");
  EXPECT_TRUE(fs::is_directory(dest_ / "big"));
  EXPECT_FALSE(fs::exists(dest_ / "last.txt"));
}

TEST_F(Extraction, ZipEntryInflatingPastItsDeclaredSizeStopsThereAndFails) {
  std::string zip = make_zip({{.name = "bomb.bin", .data = std::string(200000, 'a')}});
  // The header claims 10 bytes while the data inflates to 200000. Writing stops at the declared
  // size, so a 10-byte partial file is left and the entry fails.
  patch_declared_size(zip, "bomb.bin", 10);
  auto status = extract("https://h/a.zip", zip);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().render(), "extracting " + (dest_ / "bomb.bin").string() +
                                         ": entry data is larger than its declared size of 10 bytes");
  EXPECT_EQ(fs::file_size(dest_ / "bomb.bin"), 10u);
}

TEST_F(Extraction, ZipThatDoesNotReadFailsToOpen) {
  // Garbage and an empty download fail alike, with the opening context over one underlying cause.
  for (const std::string& data : {std::string("not a zip at all"), std::string()}) {
    auto status = extract("https://h/a.zip", data);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().outermost(), "opening downloaded ZIP archive");
    EXPECT_EQ(status.error().chain().size(), 2u);
  }
}

TEST_F(Extraction, ZipWithCorruptEntryDataFailsWhileExtracting) {
  std::string zip = make_zip({{.name = "f.bin", .data = "hello hello hello", .deflate = false}});
  // The entry is stored, not deflated, so its bytes appear verbatim in the archive. Changing the
  // first "hello" breaks only the checksum, which is found while the entry is written.
  zip[zip.find("hello")] = 'j';  // stored data no longer matches its CRC
  auto status = extract("https://h/a.zip", zip);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().outermost(), "extracting " + (dest_ / "f.bin").string());
}

// ---- tar ----------------------------------------------------------------------------------

class TarExtraction : public Extraction, public ::testing::WithParamInterface<const char*> {
 protected:
  // The URL suffix matches the parameter, so extract_archive picks the same decompressor that
  // compress used.
  std::string url() const { return std::string("https://h/agent") + (filter() == "gzip" ? ".tar.gz" : ".tar.bz2"); }
  std::string filter() const { return GetParam(); }
  core::Status extract_tar(const std::string& tar) { return extract(url(), compress(tar, filter())); }
};

TEST_P(TarExtraction, WritesFilesDirectoriesModesAndTimes) {
  // Types '5', '0' and '\0' make directories and regular files. 04644 carries a set-user-ID bit,
  // "./" names dest itself, and "locked/" with mode 0500 must still receive the file listed after
  // it.
  const std::string tar = tar_entry("pkg/", '5', "", 0755) + tar_entry("pkg/bin/agent", '0', "#!/bin/sh\n", 0755) +
                          tar_entry("pkg/data.txt", '\0', "data", 04644) + tar_entry("/rooted.txt", '0', "rooted") +
                          tar_entry("./dot/./x.txt", '0', "x", 0600) + tar_entry("./", '5', "", 0700) +
                          tar_entry("locked/", '5', "", 0500) + tar_entry("locked/in.txt", '0', "in") + tar_end();
  auto status = extract_tar(tar);
  ASSERT_TRUE(status) << status.error().render();
  EXPECT_EQ(read(dest_ / "pkg/bin/agent"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(dest_ / "pkg/bin/agent"), 0755u);
  EXPECT_EQ(mode_of(dest_ / "pkg/data.txt"), 0644u);  // set-id bits are dropped
  EXPECT_EQ(read(dest_ / "rooted.txt"), "rooted");
  EXPECT_EQ(read(dest_ / "dot/x.txt"), "x");
  EXPECT_EQ(mode_of(dest_ / "dot/x.txt"), 0600u);
  EXPECT_EQ(read(dest_ / "locked/in.txt"), "in");
  // The time must equal 1000000000 seconds after the epoch, the time carried by these headers,
  // converted to the filesystem clock.
  EXPECT_EQ(fs::last_write_time(dest_ / "rooted.txt").time_since_epoch(),
            (fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1000000000))))
                .time_since_epoch());
}

TEST_P(TarExtraction, LinksAndSpecialFilesAreRefused) {
  // These are symbolic link, hard link, character device, block device and FIFO, each given
  // "ok.txt" as its link target.
  for (const char type : {'2', '1', '3', '4', '6'}) {
    const std::string tar = tar_entry("ok.txt", '0', "ok") + tar_entry("special", type, "", 0644, "ok.txt") + tar_end();
    auto status = extract_tar(tar);
    ASSERT_FALSE(status) << type;
    EXPECT_EQ(status.error().render(), "agent tar archive contains an unsupported link or special file") << type;
    EXPECT_FALSE(fs::exists(dest_ / "special"));
  }
}

TEST_P(TarExtraction, ParentComponentsAreRefusedAnywhere) {
  // ZIP names cancel ".." inside the archive, but tar names are refused for any ".." component,
  // even "a/../b.txt", and nothing at all is written.
  for (const std::string& name : std::vector<std::string>{"../evil.txt", "a/../b.txt", "sub/../../outside/evil.txt"}) {
    auto status = extract_tar(tar_entry(name, '0', "evil") + tar_end());
    ASSERT_FALSE(status) << name;
    EXPECT_EQ(status.error().render(), "tar archive contained a path outside the install directory");
    EXPECT_TRUE(outside_is_empty());
    EXPECT_TRUE(fs::is_empty(dest_)) << name;
  }
}

TEST_P(TarExtraction, NeverWritesThroughALinkInTheDestination) {
  fs::create_directory_symlink(outside_, dest_ / "linkdir");
  fs::create_symlink(outside_ / "target.txt", dest_ / "linkfile");
  for (const std::string& name : std::vector<std::string>{"linkdir/x.txt", "linkdir/"}) {
    // A trailing slash makes a directory entry with no data; otherwise the entry is a file with
    // data.
    auto status =
        extract_tar(tar_entry(name, name.back() == '/' ? '5' : '0', name.back() == '/' ? "" : "evil") + tar_end());
    ASSERT_FALSE(status) << name;
    // Tar reports a link in the way under "extracting tar entry", where ZIP used "creating".
    EXPECT_EQ(status.error().outermost(), "extracting tar entry");
    EXPECT_TRUE(outside_is_empty()) << name;
  }
  // A link at the file's own name is replaced like any earlier file, never written through.
  auto status = extract_tar(tar_entry("linkfile", '0', "evil") + tar_end());
  // The link is replaced by a regular file, and its target in outside is never created.
  ASSERT_TRUE(status) << status.error().render();
  EXPECT_FALSE(fs::is_symlink(dest_ / "linkfile"));
  EXPECT_EQ(read(dest_ / "linkfile"), "evil");
  EXPECT_TRUE(outside_is_empty());
}

TEST_P(TarExtraction, ExpansionLimitIsInclusive) {
  // The headers declare the sizes; the data is never there, so only the limit's check decides
  // whether the reader gets as far as the (truncated) data. Only the declared sizes count.
  auto over = extract_tar(tar_entry("small.txt", '0', "x") + tar_header("big.bin", '0', expansion_limit));
  // small.txt declares 1 byte, so a declared size of exactly the limit for big.bin brings the
  // total to limit + 1. It is refused before big.bin exists, while small.txt stays written.
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().render(), "agent archive expands beyond the 1 GiB safety limit");
  EXPECT_TRUE(fs::exists(dest_ / "small.txt"));
  EXPECT_FALSE(fs::exists(dest_ / "big.bin"));

  // 1 + (limit - 1) equals the limit and passes the check, so the reader goes on to the missing
  // data and fails there instead.
  auto exact = extract_tar(tar_entry("small.txt", '0', "x") + tar_header("big.bin", '0', expansion_limit - 1));
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().outermost(), "extracting tar entry");
}

TEST_P(TarExtraction, ExtendedHeadersDoNotCountTowardTheLimit) {
  // Headers have a bound of their own in the reader; the 1 GiB are the entries' declared sizes.
  const std::map<char, std::string> extended = {
      {'x', pax_record("path", "big.bin")}, {'L', std::string("big.bin\0", 8)}, {'K', "target"}};
  // 'x' is a PAX header, 'L' a GNU long name and 'K' a GNU long link name. Had their data been
  // counted, the exact case would exceed the limit and give the limit message.
  for (const auto& [flag, data] : extended) {
    SCOPED_TRACE(std::string("type flag ") + flag);
    const std::string head = tar_entry("small.txt", '0', "x") + tar_entry("././@LongLink", flag, data);
    auto over = extract_tar(head + tar_header("big.bin", '0', expansion_limit));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().render(), "agent archive expands beyond the 1 GiB safety limit");
    auto exact = extract_tar(head + tar_header("big.bin", '0', expansion_limit - 1));
    ASSERT_FALSE(exact);
    EXPECT_EQ(exact.error().outermost(), "extracting tar entry");
  }
}

TEST_P(TarExtraction, EntriesWithNoNameLeftAreSkipped) {
  // Their data is written nowhere, and the entries after them are unpacked as usual.
  const std::map<std::string, std::string> nameless = {
      {"empty PAX path", tar_entry("PaxHeader", 'x', pax_record("path", "")) + tar_entry("named", '0', "skipped")},
      {"empty GNU long name",
       tar_entry("././@LongLink", 'L', std::string("\0", 1)) + tar_entry("named", '0', "skipped")},
      {"only dots and slashes", tar_entry(".//./", '0', "skipped")},
  };
  // Each case ends in an entry whose name normalises to nothing. An empty PAX path or GNU long
  // name applies to the following "named", and ".//./" empties itself.
  for (const auto& [name, entry] : nameless) {
    SCOPED_TRACE(name);
    fs::remove_all(dest_);
    fs::create_directory(dest_);
    auto status = extract_tar(entry + tar_entry("after", '0', "after") + tar_end());
    ASSERT_TRUE(status) << status.error().render();
    std::vector<std::string> written;
    // Listing every path below dest proves that no directory or file was made for the skipped
    // entries.
    for (const auto& item : fs::recursive_directory_iterator(dest_)) written.push_back(item.path().filename());
    EXPECT_EQ(written, std::vector<std::string>{"after"});
    EXPECT_EQ(read(dest_ / "after"), "after");
  }
}

TEST_P(TarExtraction, CorruptAndTruncatedStreams) {
  // Plain text is no gzip or bzip2 stream, so the failure comes on reading the first entry, with
  // one cause under that context.
  auto corrupt = extract(url(), "this is not a compressed stream at all");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().outermost(), "reading tar entry");
  EXPECT_EQ(corrupt.error().chain().size(), 2u);

  // A fixed seed makes the noise the same on every run. Random bytes barely compress, so the cut
  // to 19/20 of the compressed size falls inside noise.bin's data.
  std::mt19937 random(7);
  // Beyond one bzip2 block (900 kB), so that the cut falls inside the entry for both streams.
  std::string noise(1000000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const std::string whole = compress(tar_entry("noise.bin", '0', noise) + tar_end(), filter());
  auto cut = extract(url(), whole.substr(0, whole.size() * 19 / 20));
  ASSERT_FALSE(cut);
  // The truncation surfaces while copying the entry's data, not while reading its header.
  EXPECT_EQ(cut.error().outermost(), "extracting tar entry");
  EXPECT_EQ(cut.error().chain().size(), 2u) << cut.error().render();
}

TEST_P(TarExtraction, EachTypeFlagIsJudgedByTheHeaderItself) {
  // Each flag stands on an entry "entry" with 7 bytes of data, followed by a regular "after".
  enum class Outcome { file, directory, renames_next, ignored, refused };
  // 'x' and 'L' rename the following "after" to "renamed", '5' makes a directory whose data is
  // skipped, and 'K' is consumed without a visible entry. Every other byte value from 0 to 255
  // must be refused.
  const std::map<char, std::pair<std::string, Outcome>> known = {
      {'0', {"payload", Outcome::file}},
      {'\0', {"payload", Outcome::file}},
      {'5', {"payload", Outcome::directory}},
      {'x', {pax_record("path", "renamed"), Outcome::renames_next}},
      {'L', {std::string("renamed\0", 8), Outcome::renames_next}},
      {'K', {std::string("target\0", 7), Outcome::ignored}},
  };
  for (int value = 0; value < 256; ++value) {
    const char flag = static_cast<char>(value);
    const auto row = known.find(flag);
    const auto [data, outcome] = row != known.end() ? row->second : std::pair{std::string("payload"), Outcome::refused};
    fs::remove_all(dest_);
    fs::create_directory(dest_);
    auto status = extract_tar(tar_entry("entry", flag, data) + tar_entry("after", '0', "after") + tar_end());
    SCOPED_TRACE("type flag " + std::to_string(value));
    if (outcome == Outcome::refused) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().render(), "agent tar archive contains an unsupported link or special file");
      // Refusal comes before "entry" is written and "after" is never reached, so dest stays empty.
      EXPECT_TRUE(fs::is_empty(dest_));
      continue;
    }
    ASSERT_TRUE(status) << status.error().render();
    switch (outcome) {
      case Outcome::file:
        EXPECT_EQ(read(dest_ / "entry"), "payload");
        EXPECT_EQ(read(dest_ / "after"), "after");
        break;
      case Outcome::directory:
        EXPECT_TRUE(fs::is_directory(dest_ / "entry"));
        EXPECT_EQ(read(dest_ / "after"), "after");
        break;
      case Outcome::renames_next:
        EXPECT_EQ(read(dest_ / "renamed"), "after");
        EXPECT_FALSE(fs::exists(dest_ / "after"));
        EXPECT_FALSE(fs::exists(dest_ / "entry"));
        break;
      default:
        EXPECT_EQ(read(dest_ / "after"), "after");
        EXPECT_FALSE(fs::exists(dest_ / "entry"));
        break;
    }
  }
}

TEST_P(TarExtraction, SparseFilesAreRefusedWhateverTheirFlag) {
  // The first archive is a GNU sparse entry flagged 'S'. The second is a PAX sparse entry marked
  // only by its GNU.sparse records, while its own flag is '0'.
  for (const std::string& tar :
       {tar_entry("gnu", 'S', "") + tar_end(),
        tar_entry("PaxHeader", 'x', pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0")) +
            tar_entry("pax", '0', "1\n0\n0\n") + tar_end()}) {
    auto status = extract_tar(tar);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().render(), "agent tar archive contains an unsupported link or special file");
    EXPECT_TRUE(fs::is_empty(dest_));
  }
}

TEST_P(TarExtraction, DirectoryDataIsCountedAndSkipped) {
  // The directory's data block looks like a header; a reader honouring the size never sees it.
  const std::string smuggled = tar_entry("smuggled", '0', "");
  // The directory's declared size covers a complete header for "smuggled", so a reader that skips
  // the declared data never treats it as an entry.
  auto status =
      extract_tar(tar_header("dir/", '5', smuggled.size()) + smuggled + tar_entry("after", '0', "a") + tar_end());
  ASSERT_TRUE(status) << status.error().render();
  EXPECT_FALSE(fs::exists(dest_ / "smuggled"));
  EXPECT_EQ(read(dest_ / "after"), "a");

  // Directory sizes count toward the limit too: 1 + limit exceeds it, and "big" is refused before
  // it is created.
  auto over = extract_tar(tar_entry("small.txt", '0', "x") + tar_header("big/", '5', expansion_limit) + tar_end());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().render(), "agent archive expands beyond the 1 GiB safety limit");
  EXPECT_FALSE(fs::exists(dest_ / "big"));
}

TEST_P(TarExtraction, CompressedStreamEdges) {
  // A stream that holds zero bytes is an archive without entries.
  auto empty = extract_tar("");
  ASSERT_TRUE(empty) << empty.error().render();
  EXPECT_TRUE(fs::is_empty(dest_));

  // A download of zero bytes is no stream at all.
  auto nothing = extract(url(), "");
  // The empty download fails under the same context as corrupt data.
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().outermost(), "reading tar entry");

  // Concatenated streams read as one; what follows the last one is ignored.
  const std::string tar = tar_entry("a", '0', "first") + tar_entry("b", '0', "second") + tar_end();
  // Each tar entry here is a 512-byte header plus a 512-byte data block, so the split at 700 falls
  // inside the first entry's data and the first stream ends mid-entry. The 100 zero bytes trail
  // the last stream.
  auto joined = extract(
      url(), compress(tar.substr(0, 700), filter()) + compress(tar.substr(700), filter()) + std::string(100, '\0'));
  ASSERT_TRUE(joined) << joined.error().render();
  EXPECT_EQ(read(dest_ / "a"), "first");
  EXPECT_EQ(read(dest_ / "b"), "second");
}

TEST_P(TarExtraction, LaterEntryReplacesTheFileInsteadOfWritingIntoIt) {
  // The earlier file is read-only and shares its inode with a file outside: truncating it in
  // place would fail for a user other than root and would rewrite the file outside.
  std::ofstream(dest_ / "f") << "old";
  // The hard link shares f's inode, so rewriting f in place would show through outside/f-link.
  fs::create_hard_link(dest_ / "f", outside_ / "f-link");
  fs::permissions(dest_ / "f", fs::perms::owner_read);
  // Each entry must replace f with a new file: the final text is "newer", and the mode 0644 comes
  // from the last entry.
  auto status = extract_tar(tar_entry("f", '0', "new", 0640) + tar_entry("f", '0', "newer", 0644) + tar_end());
  ASSERT_TRUE(status) << status.error().render();
  EXPECT_EQ(read(dest_ / "f"), "newer");
  EXPECT_EQ(mode_of(dest_ / "f"), 0644u);
  // The link outside still holds "old", so the original inode was never truncated.
  EXPECT_EQ(read(outside_ / "f-link"), "old");

  // A directory in the way is not removed.
  auto onto_dir =
      extract_tar(tar_entry("d/", '5', "") + tar_entry("d/in", '0', "in") + tar_entry("d", '0', "x") + tar_end());
  // The file entry "d" meets the directory made by "d/", which is kept with its contents while the
  // entry fails.
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().outermost(), "extracting tar entry");
  EXPECT_EQ(read(dest_ / "d/in"), "in");
}

TEST_P(TarExtraction, DirectoryTimesAreSetAfterTheirEntries) {
  // A directory's time set at its own entry would be changed again when d/sub and d/sub/f are
  // created inside it. All four paths keep the header time only if directory times are applied
  // last.
  std::string tar = tar_entry("d/", '5', "", 0755) + tar_entry("d/sub/", '5', "", 0755) +
                    tar_entry("d/sub/f", '0', "f") + tar_entry("d/g", '0', "g") + tar_end();
  auto status = extract_tar(tar);
  ASSERT_TRUE(status) << status.error().render();
  for (const char* path : {"d", "d/sub", "d/sub/f", "d/g"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dest_ / path).c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 1000000000) << path;
  }
}

TEST_P(TarExtraction, ExtendedHeadersNameSizeAndTime) {
  // A PAX header overrides the path, size and time of the entry after it; a GNU long name and a
  // ustar prefix give long paths; base-256 sizes are read.
  const std::string long_name(150, 'n');
  // The ustar prefix field starts at byte 345, so the path becomes "pre/fix/file". The reseal
  // recomputes the checksum after the edit so the header stays valid.
  std::string prefixed = tar_header("file", '0', 2);
  std::memcpy(prefixed.data() + 345, "pre/fix", 7);
  reseal_tar_header(prefixed);
  std::string base256 = tar_header("big", '0', 0);
  // The 12-byte size field at offset 124 is cleared. A set high bit in its first byte selects
  // base-256, and the last byte 3 gives a size of 3.
  std::memset(base256.data() + 124, 0, 12);
  base256[124] = static_cast<char>(0x80);
  base256[135] = 3;
  reseal_tar_header(base256);
  // The PAX header gives "short" the path "pax/named", a size of 5 instead of 999 and a fractional
  // mtime, and the GNU long name replaces "ignored". The padding counts 507, 510 and 509 bring the
  // 5-, 2- and 3-byte data up to a 512-byte block.
  const std::string tar =
      tar_entry("PaxHeader", 'x',
                pax_record("path", "pax/named") + pax_record("size", "5") + pax_record("mtime", "1234567890.5")) +
      tar_header("short", '0', 999) + "12345" + std::string(507, '\0') + tar_entry("././@LongLink", 'L', long_name) +
      tar_entry("ignored", '0', "long") + prefixed + "pf" + std::string(510, '\0') + base256 + "abc" +
      std::string(509, '\0') + tar_end();
  auto status = extract_tar(tar);
  ASSERT_TRUE(status) << status.error().render();
  EXPECT_EQ(read(dest_ / "pax/named"), "12345");
  struct stat info {};
  ASSERT_EQ(::stat((dest_ / "pax/named").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1234567890);
  // The ".5" fraction of the PAX mtime becomes 500000000 nanoseconds.
  EXPECT_EQ(info.st_mtim.tv_nsec, 500000000);
  EXPECT_EQ(read(dest_ / long_name), "long");
  EXPECT_EQ(read(dest_ / "pre/fix/file"), "pf");
  EXPECT_EQ(read(dest_ / "big"), "abc");
  EXPECT_FALSE(fs::exists(dest_ / "short"));
  EXPECT_FALSE(fs::exists(dest_ / "ignored"));
}

TEST_P(TarExtraction, MalformedHeadersFailAsTheEntrysRead) {
  std::string bad_sum = tar_entry("f", '0', "x");
  // Changing a name byte after the checksum was computed leaves the checksum stale.
  bad_sum[0] = 'g';
  std::string bad_size = tar_header("f", '0', 0);
  // A non-octal character goes into the size field, and the reseal keeps the checksum correct, so
  // only the size is at fault.
  std::memcpy(bad_size.data() + 124, "12x45", 5);
  reseal_tar_header(bad_size);
  // "5 a=b\n" claims 5 bytes but is 6, and a PAX size must be a non-negative decimal. A PAX header
  // with no entry after it ends the archive among headers. Cutting at 300 bytes ends inside the
  // first 512-byte header.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bad_sum + tar_end(), "reading tar entry: tar header checksum does not match"},
      {bad_size + tar_end(), "reading tar entry: invalid size field in tar header"},
      {tar_entry("PaxHeader", 'x', "5 a=b\n") + tar_entry("f", '0', "x") + tar_end(),
       "reading tar entry: malformed PAX extended header record"},
      {tar_entry("PaxHeader", 'x', pax_record("size", "-1")) + tar_entry("f", '0', "x") + tar_end(),
       "reading tar entry: invalid PAX record `size`: not a decimal number"},
      {tar_entry("PaxHeader", 'x', pax_record("path", "a")) + tar_end(),
       "reading tar entry: tar archive ends inside a sequence of headers"},
      {tar_entry("f", '0', "x").substr(0, 300), "reading tar entry: tar archive ends inside a header"},
  };
  for (const auto& [tar, message] : cases) {
    auto status = extract_tar(tar);
    ASSERT_FALSE(status) << message;
    EXPECT_EQ(status.error().render(), message);
  }
  // A stream that ends between entries, without the closing zero blocks, is a whole archive.
  auto unterminated = extract_tar(tar_entry("f", '0', "x"));
  ASSERT_TRUE(unterminated) << unterminated.error().render();
  EXPECT_EQ(read(dest_ / "f"), "x");
}

// Every TarExtraction case runs once with gzip and once with bzip2.
INSTANTIATE_TEST_SUITE_P(Compressions, TarExtraction, ::testing::Values("gzip", "bzip2"));

}  // namespace
}  // namespace teskel::registry
