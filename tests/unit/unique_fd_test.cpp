// Whole reads of a descriptor: the size limit the callers rely on, and the errno they word.
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace teskel::platform {
namespace {

/// A file that holds `bytes`, open for reading from its start.
UniqueFd file_holding(const std::string& bytes) {
  UniqueFd file{::memfd_create("read-to-end", MFD_CLOEXEC)};
  if (!file || !write_all(file.get(), bytes) || ::lseek(file.get(), 0, SEEK_SET) != 0) return {};
  return file;
}

TEST(ReadToEnd, StopsOnceMoreThanTheLimitIsIn) {
  const std::string text(200000, 'x');  // several reads' worth
  struct Case {
    std::size_t limit;
    std::size_t least;  // the result holds at least this many bytes
    std::size_t most;   // and at most this many
  };
  for (const Case& c : {Case{0, 1, 65536}, Case{100000, 100001, 100000 + 65536}, Case{199999, 200000, 200000},
                        Case{200000, 200000, 200000}, Case{1 << 30, 200000, 200000}}) {
    const UniqueFd file = file_holding(text);
    ASSERT_TRUE(file);
    const auto bytes = read_to_end(file.get(), c.limit);
    ASSERT_TRUE(bytes.has_value()) << c.limit;
    EXPECT_GE(bytes->size(), c.least) << c.limit;
    EXPECT_LE(bytes->size(), c.most) << c.limit;
    EXPECT_EQ(*bytes, text.substr(0, bytes->size())) << c.limit;
  }
  EXPECT_EQ(read_to_end(file_holding("").get()), "");
  EXPECT_EQ(read_to_end(file_holding(text).get()), text);
}

TEST(ReadToEnd, GivesTheErrnoOfAFailedRead) {
  const UniqueFd dir{::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_TRUE(dir);
  EXPECT_EQ(read_to_end(dir.get()), std::unexpected(EISDIR));
}

}  // namespace
}  // namespace teskel::platform
