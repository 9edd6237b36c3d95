// The tar block walker: headers, extended headers, and data skipped by its declared size.
#include "registry/tar_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

namespace teskel::registry::archive {

namespace {

constexpr std::size_t block_size = 512;
/// Extended headers are held in memory whole; real ones are a few hundred bytes. All the headers
/// of one entry (blocks, extended data and its padding) may add up to this much.
constexpr std::uint64_t header_limit = std::uint64_t{1} << 20;
constexpr std::int64_t max_signed = std::numeric_limits<std::int64_t>::max();

using Block = std::array<char, block_size>;

struct Field {
  std::size_t offset;
  std::size_t length;
  const char* name;
};
constexpr Field name_field{0, 100, "name"};
constexpr Field mode_field{100, 8, "mode"};
constexpr Field size_field{124, 12, "size"};
constexpr Field mtime_field{136, 12, "mtime"};
constexpr Field checksum_field{148, 8, "checksum"};
constexpr std::size_t type_flag_field = 156;
constexpr Field magic_field{257, 6, "magic"};
constexpr Field prefix_field{345, 155, "prefix"};

std::uint64_t padding(std::uint64_t size) { return (block_size - size % block_size) % block_size; }

std::span<const char> field(const Block& block, Field f) { return {block.data() + f.offset, f.length}; }

/// A text field: its bytes up to the first zero byte.
std::string text_field(const Block& block, Field f) {
  const auto bytes = field(block, f);
  return {bytes.begin(), std::find(bytes.begin(), bytes.end(), '\0')};
}

core::Result<std::int64_t> number_field(const Block& block, Field f) {
  auto value = tar_number(field(block, f));
  if (!value || *value < 0) return core::fail(std::string("invalid ") + f.name + " field in tar header");
  return value;
}

bool all_zero(const Block& block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

/// The stored checksum must equal the sum of the header's bytes with the checksum field counted
/// as spaces, as unsigned bytes or (as some old writers did) as signed ones.
bool checksum_matches(const Block& block) {
  const auto stored = tar_number(field(block, checksum_field));
  if (!stored) return false;
  std::int64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < block_size; ++i) {
    const bool in_field = i >= checksum_field.offset && i < checksum_field.offset + checksum_field.length;
    const char c = in_field ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || *stored == signed_sum;
}

/// The header's own path: a POSIX ustar header may split it into a prefix and a name.
std::string header_path(const Block& block) {
  std::string name = text_field(block, name_field);
  const auto magic = field(block, magic_field);
  if (std::string_view(magic.data(), magic.size()) != std::string_view("ustar\0", 6)) return name;
  const std::string prefix = text_field(block, prefix_field);
  return prefix.empty() ? name : prefix + "/" + name;
}

core::Result<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return core::fail("empty number");
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return core::fail("not a decimal number");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (static_cast<std::uint64_t>(max_signed) - digit) / 10) return core::fail("number out of range");
    value = value * 10 + digit;
  }
  return value;
}

/// A PAX time: optional "-", seconds, optional "." and a fraction (digits past nanoseconds are
/// dropped).
core::Status read_pax_time(std::string_view text, PaxRecords& records) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const auto dot = text.find('.');
  auto seconds = decimal(text.substr(0, dot));
  if (!seconds) return std::unexpected(std::move(seconds.error()));
  std::uint32_t nanoseconds = 0;
  if (dot != std::string_view::npos) {
    const std::string_view fraction = text.substr(dot + 1);
    if (fraction.empty() || !decimal(fraction)) return core::fail("not a decimal fraction");
    std::uint32_t scale = 100'000'000;
    for (std::size_t i = 0; i < fraction.size() && scale > 0; ++i, scale /= 10) {
      nanoseconds += static_cast<std::uint32_t>(fraction[i] - '0') * scale;
    }
  }
  auto value = static_cast<std::int64_t>(*seconds);
  if (negative) {
    value = -value;
    if (nanoseconds > 0) {
      value -= 1;
      nanoseconds = 1'000'000'000 - nanoseconds;
    }
  }
  records.mtime_seconds = value;
  records.mtime_nanoseconds = nanoseconds;
  return {};
}

core::Status apply_pax_record(std::string_view key, std::string_view value, PaxRecords& records) {
  if (key.starts_with("GNU.sparse.")) {
    records.sparse = true;
  } else if (key == "path") {
    if (value.find('\0') != std::string_view::npos) return core::fail("path holds a zero byte");
    records.path = std::string(value);  // even empty: the entry then has no name, not the header's
  } else if (key == "size") {
    records.size.reset();
    if (value.empty()) return {};
    auto size = decimal(value);
    if (!size) return std::unexpected(std::move(size.error()));
    records.size = *size;
  } else if (key == "mtime") {
    records.mtime_seconds.reset();
    records.mtime_nanoseconds = 0;
    if (!value.empty()) return read_pax_time(value, records);
  }
  return {};
}

}  // namespace

TarEntryKind tar_entry_kind(char type_flag) {
  switch (type_flag) {
    case '0':
    case '\0': return TarEntryKind::file;
    case '5': return TarEntryKind::directory;
    default: return TarEntryKind::unsupported;
  }
}

core::Result<std::int64_t> tar_number(std::span<const char> field) {
  const std::size_t n = field.size();
  if (n == 0) return 0;
  const auto first = static_cast<unsigned char>(field[0]);
  if ((first & 0x80) != 0) {
    // Base-256: the marker bit stands for the sign bit below it, and the rest is big-endian.
    const bool negative = (first & 0x40) != 0;
    const unsigned char extension = negative ? 0xff : 0x00;
    auto byte = [&](std::size_t i) {
      const auto b = static_cast<unsigned char>(field[i]);
      return i == 0 ? static_cast<unsigned char>(negative ? (b | 0x80) : (b & 0x7f)) : b;
    };
    const std::size_t start = n > 8 ? n - 8 : 0;
    for (std::size_t i = 0; i < start; ++i) {
      if (byte(i) != extension) return core::fail("number out of range");
    }
    std::uint64_t bits = negative && n < 8 ? ~std::uint64_t{0} : 0;
    for (std::size_t i = start; i < n; ++i) bits = (bits << 8) | byte(i);
    const auto value = std::bit_cast<std::int64_t>(bits);
    if ((value < 0) != negative) return core::fail("number out of range");
    return value;
  }
  std::size_t i = 0;
  while (i < n && field[i] == ' ') ++i;
  std::int64_t value = 0;
  for (; i < n && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value > (max_signed >> 3)) return core::fail("number out of range");
    value = value * 8 + (field[i] - '0');
  }
  if (i < n && field[i] != ' ' && field[i] != '\0') return core::fail("not an octal number");
  return value;
}

core::Status read_pax_records(std::string_view data, PaxRecords& records) {
  while (!data.empty()) {
    // Some writers pad the extended data with zero bytes after the last record.
    if (std::all_of(data.begin(), data.end(), [](char c) { return c == '\0'; })) break;
    const auto space = data.find(' ');
    auto length = space == std::string_view::npos ? core::Result<std::uint64_t>(core::fail("no length"))
                                                  : decimal(data.substr(0, space));
    if (!length || *length <= space + 1 || *length > data.size() || data[*length - 1] != '\n') {
      return core::fail("malformed PAX extended header record");
    }
    const std::string_view body = data.substr(space + 1, *length - space - 2);
    const auto equals = body.find('=');
    if (equals == std::string_view::npos || equals == 0) return core::fail("malformed PAX extended header record");
    if (auto applied = apply_pax_record(body.substr(0, equals), body.substr(equals + 1), records); !applied) {
      return std::unexpected(
          std::move(applied.error()).context("invalid PAX record `" + std::string(body.substr(0, equals)) + "`"));
    }
    data.remove_prefix(*length);
  }
  return {};
}

core::Result<std::size_t> TarReader::read_full(std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = source_.read(buffer.subspan(filled));
    if (!got) return got;
    if (*got == 0) break;
    filled += *got;
  }
  return filled;
}

core::Status TarReader::skip(std::uint64_t count) {
  std::array<char, 16 * 1024> scratch;
  while (count > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch.size()));
    auto got = read_full({scratch.data(), want});
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got < want) return core::fail("tar archive ends inside an entry's data");
    count -= want;
  }
  return {};
}

core::Status TarReader::count_header_bytes(std::uint64_t count) {
  if (count > tar_headers_limit - header_bytes_read_) return core::fail("tar headers add up to more than 256 MiB");
  header_bytes_read_ += count;
  return {};
}

core::Result<std::string> TarReader::read_extension(std::uint64_t size) {
  std::string data(static_cast<std::size_t>(size), '\0');
  auto got = read_full(data);
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got < data.size()) return core::fail("tar archive ends inside an extended header");
  if (auto skipped = skip(padding(size)); !skipped) return std::unexpected(std::move(skipped.error()));
  return data;
}

core::Result<std::optional<TarEntry>> TarReader::next() {
  if (auto skipped = skip(data_left_ + padding_left_); !skipped) return std::unexpected(std::move(skipped.error()));
  data_left_ = padding_left_ = 0;

  PaxRecords pax;
  std::optional<std::string> long_name;
  bool extended = false;           // extended headers were read and await their entry
  std::uint64_t header_bytes = 0;  // this entry's, for the bound of one entry
  Block block;
  while (true) {
    auto got = read_full(block);
    if (!got) return std::unexpected(std::move(got.error()));
    // Writers end with zero blocks, or leave a partial block behind the last entry, which ends
    // the archive for other readers too; only a first header that breaks off is no archive.
    const bool end_block = *got == 0 || (*got == block_size && all_zero(block));
    if (end_block || (*got < block_size && entries_read_ > 0 && !extended)) {
      if (extended) return core::fail("tar archive ends inside a sequence of headers");
      return std::nullopt;
    }
    if (*got < block_size) return core::fail("tar archive ends inside a header");
    if (!checksum_matches(block)) return core::fail("tar header checksum does not match");
    if (auto counted = count_header_bytes(block_size); !counted) return std::unexpected(std::move(counted.error()));
    header_bytes += block_size;

    const char type_flag = block[type_flag_field];
    if (type_flag == 'x' || type_flag == 'L' || type_flag == 'K') {
      auto size = number_field(block, size_field);
      if (!size) return std::unexpected(std::move(size.error()));
      const auto data_size = static_cast<std::uint64_t>(*size);
      if (header_bytes > header_limit || data_size > header_limit - header_bytes) {
        return core::fail("tar extended headers are larger than 1 MiB");
      }
      if (auto counted = count_header_bytes(data_size + padding(data_size)); !counted) {
        return std::unexpected(std::move(counted.error()));
      }
      auto data = read_extension(data_size);
      if (!data) return std::unexpected(std::move(data.error()));
      header_bytes += data_size + padding(data_size);
      extended = true;
      if (type_flag == 'x') {
        if (auto read = read_pax_records(*data, pax); !read) return std::unexpected(std::move(read.error()));
      } else if (type_flag == 'L') {
        long_name = data->substr(0, data->find('\0'));
      }
      // A long link name ('K') belongs to a link, which is refused anyway. A global header ('g')
      // is not metadata here: it reaches the caller as an entry of its own and is refused.
      continue;
    }

    TarEntry entry;
    entry.type_flag = type_flag;
    entry.kind = pax.sparse ? TarEntryKind::unsupported : tar_entry_kind(type_flag);
    entry.path = pax.path ? *pax.path : long_name ? *long_name : header_path(block);
    // Old writers stored directories as regular files whose names end in "/".
    if (entry.kind == TarEntryKind::file && entry.path.ends_with('/')) entry.kind = TarEntryKind::directory;
    if (pax.size) {
      entry.size = *pax.size;
    } else {
      auto size = number_field(block, size_field);
      if (!size) return std::unexpected(std::move(size.error()));
      entry.size = static_cast<std::uint64_t>(*size);
    }
    auto mode = number_field(block, mode_field);
    if (!mode) return std::unexpected(std::move(mode.error()));
    entry.mode = static_cast<std::uint32_t>(*mode & 07777);
    if (pax.mtime_seconds) {
      entry.mtime_seconds = *pax.mtime_seconds;
      entry.mtime_nanoseconds = pax.mtime_nanoseconds;
    } else {
      auto mtime = tar_number(field(block, mtime_field));
      if (!mtime) return core::fail("invalid mtime field in tar header");
      entry.mtime_seconds = *mtime;
    }
    data_left_ = entry.size;
    padding_left_ = padding(entry.size);
    ++entries_read_;
    return entry;
  }
}

core::Result<std::size_t> TarReader::read_data(std::span<char> buffer) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, buffer.size()));
  if (want == 0) return 0;
  auto got = read_full(buffer.first(want));
  if (!got) return got;
  if (*got < want) return core::fail("tar archive ends inside an entry's data");
  data_left_ -= want;
  return want;
}

}  // namespace teskel::registry::archive
