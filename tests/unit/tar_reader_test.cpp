#include "registry/tar_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "archive_test_support.hpp"

namespace teskel::registry::archive {
namespace {

using testing::pax_record;
using testing::tar_end;
using testing::tar_entry;
using testing::tar_header;

/// An uncompressed archive held in memory, handed out in pieces of odd sizes.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  core::Result<std::size_t> read(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), bytes_.size() - at_, std::size_t{100}});
    std::copy_n(bytes_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

/// The entries of `tar` as "kind path" lines, ended by "!" and the reader's error when it fails.
std::vector<std::string> read_entries(std::string tar) {
  StringSource source(std::move(tar));
  TarReader reader(source);
  std::vector<std::string> entries;
  while (true) {
    auto next = reader.next();
    if (!next) {
      entries.push_back("!" + next.error().render());
      return entries;
    }
    if (!*next) return entries;
    const TarEntry& entry = **next;
    const char* kind = entry.kind == TarEntryKind::file        ? "file "
                       : entry.kind == TarEntryKind::directory ? "dir "
                                                               : "other ";
    entries.push_back(kind + entry.path);
  }
}

TEST(TarNumber, OctalAndBase256Fields) {
  struct Case {
    std::string field;
    std::optional<std::int64_t> value;  // none: refused
  };
  const std::vector<Case> cases = {
      {std::string("0000644\0", 8), 0644},
      {"  17 ", 017},
      {std::string("\0\0\0\0", 4), 0},
      {"        ", 0},
      {"77777777777", 077777777777},
      {"777777777777", 0777777777777},  // all twelve digits, no terminator
      {std::string("12\0garbage", 10), 012},
      {"12x", std::nullopt},
      {"-1", std::nullopt},
      {"8", std::nullopt},
      {std::string("\x80\0\0\0\0\0\0\0\0\0\x01\x00", 12), 256},
      {std::string("\x80\0\0\0\x7f\xff\xff\xff\xff\xff\xff\xff", 12), std::numeric_limits<std::int64_t>::max()},
      {std::string("\x80\0\0\0\x80\0\0\0\0\0\0\0", 12), std::nullopt},  // past the signed range
      {std::string("\x80\0\0\x01\0\0\0\0\0\0\0\0", 12), std::nullopt},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12), -1},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x00", 12), -256},
      {std::string("\xff\xff\xff\xff\x7f\xff\xff\xff\xff\xff\xff\xff", 12), std::nullopt},
      {std::string("\xff\xfe", 2), -2},
  };
  for (const auto& [text, value] : cases) {
    const auto got = tar_number(text);
    if (value) {
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(*got, *value) << text;
    } else {
      EXPECT_FALSE(got) << text;
    }
  }
}

TEST(PaxRecords, AppliedInOrderAndRemovedByEmptyValues) {
  PaxRecords records;
  ASSERT_TRUE(read_pax_records("12 path=abc\n11 size=42\n15 mtime=-1.25\n8 uid=0\n", records));
  EXPECT_EQ(records.path, "abc");
  EXPECT_EQ(records.size, 42u);
  EXPECT_EQ(records.mtime_seconds, -2);
  EXPECT_EQ(records.mtime_nanoseconds, 750000000u);
  EXPECT_FALSE(records.sparse);

  ASSERT_TRUE(read_pax_records(std::string("8 path=\n22 mtime=1.1234567899\n\0\0\0", 33), records));
  EXPECT_EQ(records.path, "");  // kept, so that its entry is refused rather than named otherwise
  EXPECT_EQ(records.mtime_seconds, 1);
  EXPECT_EQ(records.mtime_nanoseconds, 123456789u);

  ASSERT_TRUE(read_pax_records("25 GNU.sparse.realsize=9\n", records));
  EXPECT_TRUE(records.sparse);

  for (const std::string& bad :
       {std::string("13 path=abc\n"), std::string("12 path=abc "), std::string("x path=a\n"), std::string("7 =abc\n"),
        std::string("8 pathx\n"), std::string("99 path=a\n"), std::string("11 size=1x\n"), std::string("12 mtime=1.\n"),
        std::string("10 path=\0\n", 10)}) {
    PaxRecords ignored;
    EXPECT_FALSE(read_pax_records(bad, ignored)) << bad;
  }
}

TEST(TarEntryKind, OnlyFilesAndDirectoriesAreSupported) {
  for (int value = 0; value < 256; ++value) {
    const char flag = static_cast<char>(value);
    const TarEntryKind expected = flag == '0' || flag == '\0' ? TarEntryKind::file
                                  : flag == '5'               ? TarEntryKind::directory
                                                              : TarEntryKind::unsupported;
    EXPECT_EQ(tar_entry_kind(flag), expected) << value;
  }
}

TEST(TarReader, ReadsArchivesAsOtherToolsWriteThem) {
  const std::string file = tar_entry("a", '0', "data");
  const std::string long_dir = tar_entry("././@LongLink", 'L', std::string("long/\0", 6));
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      // Old writers stored directories as regular files whose names end in "/".
      {tar_entry("d/", '0', "") + tar_entry("d/f", '0', "x") + tar_end(), {"dir d/", "file d/f"}},
      {tar_entry("d/", '\0', "") + tar_entry("d/f", '\0', "x") + tar_end(), {"dir d/", "file d/f"}},
      {tar_entry("PaxHeader", 'x', pax_record("path", "p/")) + tar_entry("p", '0', "") + tar_end(), {"dir p/"}},
      {long_dir + tar_entry("long", '0', "") + tar_end(), {"dir long/"}},
      {tar_entry("d/", '7', "") + tar_end(), {"other d/"}},
      // A partial block after the last entry ends the archive, zeros or not; a first header
      // that breaks off, or one inside a sequence of headers, does not.
      {file + std::string(100, '\0'), {"file a"}},
      {file + std::string(511, '\0'), {"file a"}},
      {file + "garbage", {"file a"}},
      {file + tar_header("b", '0', 0).substr(0, 511), {"file a"}},
      {tar_header("b", '0', 0).substr(0, 300), {"!tar archive ends inside a header"}},
      {file + tar_entry("PaxHeader", 'x', pax_record("path", "b")) + std::string(100, '\0'),
       {"file a", "!tar archive ends inside a header"}},
      // An empty PAX path leaves its entry without a name (the extraction skips it), rather than
      // naming it by the header; the entries after it are read as usual.
      {tar_entry("PaxHeader", 'x', pax_record("path", "")) + tar_entry("named", '0', "x") + tar_end(), {"file "}},
      {tar_entry("PaxHeader", 'x', pax_record("path", "p") + pax_record("path", "")) + tar_entry("n", '0', "") +
           tar_end(),
       {"file "}},
      {file + tar_entry("PaxHeader", 'x', pax_record("path", "")) + tar_entry("n", '0', "x") + file + tar_end(),
       {"file a", "file ", "file a"}},
  };
  for (const auto& [tar, expected] : cases) EXPECT_EQ(read_entries(tar), expected) << expected.back();
}

/// `units` handed out in turn, `count` of them in all, then `tail`: archives larger than a test
/// would hold in memory.
class RepeatingSource final : public ByteSource {
 public:
  RepeatingSource(std::vector<std::string> units, std::size_t count, std::string tail)
      : units_(std::move(units)), count_(count), tail_(std::move(tail)) {}
  core::Result<std::size_t> read(std::span<char> buffer) override {
    const std::string& piece = served_ < count_ ? units_[served_ % units_.size()] : tail_;
    const std::size_t n = std::min(buffer.size(), piece.size() - at_);
    std::copy_n(piece.data() + at_, n, buffer.data());
    at_ += n;
    if (at_ == piece.size() && served_ < count_) {
      ++served_;
      at_ = 0;
    }
    return n;
  }

 private:
  std::vector<std::string> units_;
  std::size_t count_;
  std::string tail_;
  std::size_t served_ = 0;
  std::size_t at_ = 0;
};

/// How many entries the reader hands out of `source`, or its error.
std::string count_entries(ByteSource& source) {
  TarReader reader(source);
  std::size_t entries = 0;
  while (true) {
    auto next = reader.next();
    if (!next) return "!" + next.error().render();
    if (!*next) return std::to_string(entries) + " entries";
    ++entries;
  }
}

TEST(TarReader, HeadersOfTheWholeArchiveHaveABound) {
  // Entries whose headers take exactly 64 KiB each: an extended header of each kind, then the
  // entry's own block. Every header block counts, and the extended data with its padding; an
  // entry's own data does not.
  constexpr std::size_t unit_headers = 64 * 1024;
  constexpr std::size_t extended_data = unit_headers - 2 * 512;
  std::string record;
  for (std::size_t value = extended_data - 20; record.size() < extended_data; ++value) {
    record = pax_record("comment", std::string(value, 'c'));
  }
  ASSERT_EQ(record.size(), extended_data);
  const std::vector<std::string> units = {
      tar_entry("PaxHeader", 'x', record) + tar_entry("f", '0', ""),
      tar_entry("././@LongLink", 'L', "f" + std::string(extended_data - 1, '\0')) + tar_entry("ignored", '0', ""),
      tar_entry("././@LongLink", 'K', std::string(extended_data - 100, 'k')) + tar_entry("f", '0', "x"),
  };
  const std::size_t units_at_limit = tar_headers_limit / unit_headers;

  RepeatingSource exact(units, units_at_limit, tar_end());
  EXPECT_EQ(count_entries(exact), std::to_string(units_at_limit) + " entries");
  RepeatingSource over(units, units_at_limit, tar_entry("f", '0', "") + tar_end());
  EXPECT_EQ(count_entries(over), "!tar headers add up to more than 256 MiB");
  // An extended header that would cross the bound is refused before its data is read (here it
  // breaks off).
  const std::string header = tar_entry("f", '0', "");
  RepeatingSource crossing(units, units_at_limit - 1, header + header + units[0].substr(0, 1024));
  EXPECT_EQ(count_entries(crossing), "!tar headers add up to more than 256 MiB");
}

TEST(TarReader, HeadersOfOneEntryMayTakeUpOneMebibyte) {
  // All the headers of one entry may take up 1 MiB together, however they are split.
  const std::string half = tar_entry("PaxHeader", 'x', pax_record("comment", std::string(512 * 1024 - 2048, 'c')));
  EXPECT_EQ(read_entries(half + half + tar_entry("f", '0', "") + tar_end()), (std::vector<std::string>{"file f"}));
  EXPECT_EQ(read_entries(half + half + half + tar_entry("f", '0', "") + tar_end()),
            (std::vector<std::string>{"!tar extended headers are larger than 1 MiB"}));
  const std::string full = tar_entry("././@LongLink", 'K', std::string(1024 * 1024 - 512, 'k'));
  EXPECT_EQ(read_entries(full + tar_entry("f", '0', "") + tar_end()), (std::vector<std::string>{"file f"}));
  EXPECT_EQ(read_entries(full + tar_entry("././@LongLink", 'K', "") + tar_entry("f", '0', "") + tar_end()),
            (std::vector<std::string>{"!tar extended headers are larger than 1 MiB"}));
}

}  // namespace
}  // namespace teskel::registry::archive
