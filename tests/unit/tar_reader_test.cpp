#include "registry/tar_reader.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace teskel::registry::archive {
namespace {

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
  EXPECT_FALSE(records.path);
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

}  // namespace
}  // namespace teskel::registry::archive
