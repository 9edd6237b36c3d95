// Builds small ZIP and tar archives in memory for the extraction tests.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace teskel::testing {

// Describes one entry for make_zip. A name ending in "/" is added through zip_dir_add and its data
// is ignored. Any other name becomes a file holding `data`. `system` and `attributes` go unchanged
// into zip_file_set_external_attributes for both kinds of entry.
struct ZipItem {
  std::string name;  // a trailing "/" makes a directory entry
  std::string data;
  std::uint8_t system = 3;  // made-by system: 0 MS-DOS, 3 Unix
  // Written verbatim as the external attributes, so the caller supplies the exact 32-bit value,
  // for example a Unix mode shifted into the upper 16 bits when `system` is 3.
  std::uint32_t attributes = 0;
  // Only consulted for file entries; false stores the data uncompressed with ZIP_CM_STORE.
  bool deflate = true;
};

/// A ZIP archive of `items` in order, written by libzip.
inline std::string make_zip(const std::vector<ZipItem>& items) {
  zip_error_t error;
  zip_error_init(&error);
  // The archive is written into an initially empty, growable buffer source rather than a file.
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open_from_source");
  // zip_close releases the source it was opened from. This extra reference keeps the buffer alive
  // after the close so its bytes can be read back, and zip_source_free below drops it.
  zip_source_keep(buffer);
  for (const auto& item : items) {
    zip_int64_t index = 0;
    if (!item.name.empty() && item.name.back() == '/') {
      index = zip_dir_add(archive, item.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // With a freep of 0, libzip reads straight from item.data without copying. That is safe here
      // only because `items` outlives the zip_close that actually reads it.
      zip_source_t* data = zip_source_buffer(archive, item.data.data(), item.data.size(), 0);
      index = zip_file_add(archive, item.name.c_str(), data, ZIP_FL_ENC_UTF_8);
      // The chosen method is applied when zip_close writes the entry, not at this point.
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), item.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                               0);
    }
    // This checks both branches at once: a negative index means the add failed, for instance on a
    // name already in the archive, and the libzip message is carried in the exception.
    if (index < 0) throw std::runtime_error("zip add: " + std::string(zip_strerror(archive)));
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, item.system, item.attributes);
  }
  // zip_close writes the central directory into the buffer source; only then is the archive
  // complete.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
  zip_stat_t stat;
  // The stat size is the whole finished archive, so `bytes` is sized exactly and one read fills
  // it.
  zip_source_stat(buffer, &stat);
  std::string bytes(stat.size, '\0');
  zip_source_open(buffer);
  zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  return bytes;
}

// Copies in host byte order, which matches the little-endian ZIP fields only on little-endian
// hosts. The caller must keep `at + 4` within `bytes`.
inline std::uint32_t read_u32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}
inline std::uint16_t read_u16(const std::string& bytes, std::size_t at) {
  std::uint16_t value = 0;
  std::memcpy(&value, bytes.data() + at, 2);
  return value;
}

/// Rewrites the declared uncompressed size of entry `name` in its local and central headers.
inline void patch_declared_size(std::string& zip, const std::string& name, std::uint32_t size) {
  // Exactly one local header and one central header are expected for the entry, hence the check
  // for 2 at the end.
  int patched = 0;
  // Every byte offset is tried as a header start. The 46-byte bound, the fixed size of a central
  // header, keeps the fixed-field reads inside the string.
  for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
    const std::uint32_t signature = read_u32(zip, at);
    std::size_t name_at = 0, size_at = 0, name_len = 0;
    // Local header: name length at offset 26, name at 30, uncompressed size at 22. Central header:
    // name length at 28, name at 46, uncompressed size at 24.
    if (signature == 0x04034b50) {
      name_len = read_u16(zip, at + 26), name_at = at + 30, size_at = at + 22;
    } else if (signature == 0x02014b50) {
      name_len = read_u16(zip, at + 28), name_at = at + 46, size_at = at + 24;
    } else {
      continue;
    }
    // compare clamps a name that runs past the end of the string, so the explicit length check
    // stops a clamped or shorter name from matching.
    if (zip.compare(name_at, name_len, name) != 0 || name_len != name.size()) continue;
    // Only the uncompressed size changes. The CRC and compressed size stay as libzip wrote them,
    // so the headers now declare a size the data does not have.
    std::memcpy(zip.data() + size_at, &size, 4);
    ++patched;
  }
  // A data run that happens to look like a matching header would raise the count past 2, so both a
  // miss and a surplus throw.
  if (patched != 2) throw std::runtime_error("entry to patch not found: " + name);
}

/// One ustar header block; the caller appends the data and padding (see tar_entry).
inline std::string tar_header(const std::string& name, char type, std::uint64_t size, unsigned mode = 0644,
                              const std::string& link = "", long mtime = 1000000000) {
  // Because the block starts zero-filled, every field shorter than its width stays NUL-terminated.
  std::string block(512, '\0');
  auto put = [&](std::size_t at, const std::string& text) { std::memcpy(block.data() + at, text.data(), text.size()); };
  // Pads to `width` digits. For example, mode 0644 at width 7 gives "0000644", and `put` leaves
  // the field's eighth byte as the block's zero.
  auto octal = [](std::uint64_t value, int width) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", width, static_cast<unsigned long long>(value));
    return std::string(text);
  };
  // Names longer than 100 bytes are cut; the ustar prefix field is never used.
  put(0, name.substr(0, 100));
  put(100, octal(mode, 7));
  put(108, octal(0, 7));
  put(116, octal(0, 7));
  put(124, octal(size, 11));
  put(136, octal(static_cast<std::uint64_t>(mtime), 11));
  // ustar sums the checksum field as eight spaces, so the spaces must be in place before the sum
  // is taken.
  put(148, "        ");
  block[156] = type;
  put(157, link.substr(0, 100));
  // The explicit length 8 keeps the NUL embedded after "ustar" followed by version "00"; the
  // literal alone would stop at the NUL.
  put(257, std::string("ustar\0"
                       "00",
                       8));
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  // Six octal digits, for example a sum of 4000 becomes "007640". Byte 154 gets the NUL, and byte
  // 155 keeps the space written earlier.
  put(148, octal(sum, 6));
  block[154] = '\0';
  return block;
}

/// A whole entry: header, data, zero padding to the block size.
inline std::string tar_entry(const std::string& name, char type, const std::string& data, unsigned mode = 0644,
                             const std::string& link = "") {
  std::string entry = tar_header(name, type, data.size(), mode, link) + data;
  // Pads up to the next 512-byte boundary. 700 bytes get 324 zeros; an exact 512 gets none,
  // because of the outer modulo.
  entry.append((512 - data.size() % 512) % 512, '\0');
  return entry;
}

// The end-of-archive marker: two zero-filled 512-byte blocks.
inline std::string tar_end() { return std::string(1024, '\0'); }

/// One PAX extended-header record, "<length> <key>=<value>\n", its length counting itself.
inline std::string pax_record(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  // The length includes its own decimal digits, so it is raised until digits plus body match. For
  // a 98-byte body, 99 gives 2+98=100, 100 gives 3+98=101, and 101 fits.
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

/// Recomputes the checksum of the header block at `at` after its bytes were changed.
inline void reseal_tar_header(std::string& tar, std::size_t at = 0) {
  // As in tar_header, the checksum field counts as eight spaces while summing.
  std::memset(tar.data() + at + 148, ' ', 8);
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[at + i]);
  // Writes six digits and a NUL into bytes 148 to 154, leaving byte 155 as the space from the
  // memset.
  std::snprintf(tar.data() + at + 148, 8, "%06o", sum);
}

/// `tar` compressed as a single gzip ("gzip") or bzip2 ("bzip2") stream by libarchive.
inline std::string compress(const std::string& tar, const std::string& filter) {
  struct archive* writer = archive_write_new();
  // The raw format emits the single entry's data as-is, so the output is just the filtered stream
  // of `tar`.
  archive_write_set_format_raw(writer);
  if (filter == "gzip")
    archive_write_add_filter_gzip(writer);
  else
    archive_write_add_filter_bzip2(writer);
  // This is a fixed output buffer, and writing past it fails. For a 10240-byte tar it holds
  // 10240+5120+4096 = 19456 bytes.
  std::string out(tar.size() + tar.size() / 2 + 4096, '\0');
  std::size_t used = 0;
  if (archive_write_open_memory(writer, out.data(), out.size(), &used) != ARCHIVE_OK) throw std::runtime_error("open");
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "raw");
  archive_entry_set_filetype(entry, AE_IFREG);
  // The raw writer needs a regular-file header with the exact size before the data is accepted.
  archive_entry_set_size(entry, static_cast<la_int64_t>(tar.size()));
  archive_write_header(writer, entry);
  archive_write_data(writer, tar.data(), tar.size());
  archive_entry_free(entry);
  // Closing flushes the compressor's trailer into `out`, so `used` is final only after this.
  if (archive_write_close(writer) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(writer));
  archive_write_free(writer);
  // `used` holds the bytes actually written, so the oversized buffer is cut down to the compressed
  // stream.
  out.resize(used);
  return out;
}

}  // namespace teskel::testing
