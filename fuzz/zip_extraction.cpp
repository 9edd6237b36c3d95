// A downloaded ZIP archive unpacked into a fresh directory. The first byte picks whether the rest is
// the download itself or a list of entries that the harness packs with libzip first: a mutated
// archive mostly fails libzip's own checks, so the entry names, kinds and modes are reached that way.
#include <zip.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/extraction_check.hpp"

namespace {

/// Takes `n` bytes from the front of `input`, or none when fewer are left.
std::optional<std::string_view> take(std::string_view& input, std::size_t n) {
  if (input.size() < n) return std::nullopt;
  const auto taken = input.substr(0, n);
  input.remove_prefix(n);
  return taken;
}

/// Packs entries written as: name length (1 byte), name, data length (1 byte), data, the system
/// that made it (1 byte), external attributes (4 bytes), and 1 byte whose low bit asks for deflate.
/// A name that ends in "/" is a directory entry. None when libzip refuses the list.
std::optional<std::string> pack(std::string_view input) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = buffer == nullptr ? nullptr : zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(buffer);
    return std::nullopt;
  }
  zip_source_keep(buffer);
  bool packed = true;
  while (packed && !input.empty()) {
    const auto name_length = take(input, 1);
    const auto name = take(input, static_cast<std::uint8_t>((*name_length)[0]));
    const auto data_length = name ? take(input, 1) : std::nullopt;
    const auto data = data_length ? take(input, static_cast<std::uint8_t>((*data_length)[0])) : std::nullopt;
    const auto system = data ? take(input, 1) : std::nullopt;
    const auto attributes = system ? take(input, 4) : std::nullopt;
    const auto flags = attributes ? take(input, 1) : std::nullopt;
    if (!flags) break;
    const std::string stored(*name);
    zip_int64_t index = -1;
    if (!stored.empty() && stored.back() == '/') {
      index = zip_dir_add(archive, stored.c_str(), ZIP_FL_ENC_RAW);
    } else if (zip_source_t* source = zip_source_buffer(archive, data->data(), data->size(), 0)) {
      index = zip_file_add(archive, stored.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
      if (index < 0) {
        zip_source_free(source);
      } else {
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                 ((*flags)[0] & 1) != 0 ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
      }
    }
    if (index < 0) {
      packed = false;
      break;
    }
    std::uint32_t attribute_bits = 0;
    for (const char byte : *attributes) attribute_bits = (attribute_bits << 8) | static_cast<std::uint8_t>(byte);
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                     static_cast<std::uint8_t>((*system)[0]), attribute_bits);
  }
  if (!packed || zip_close(archive) != 0) {
    zip_discard(archive);
    zip_source_free(buffer);
    return std::nullopt;
  }
  std::optional<std::string> bytes;
  zip_stat_t stat;
  if (zip_source_stat(buffer, &stat) == 0 && zip_source_open(buffer) == 0) {
    bytes.emplace(stat.size, '\0');
    if (zip_source_read(buffer, bytes->data(), bytes->size()) != static_cast<zip_int64_t>(bytes->size())) bytes.reset();
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<std::string> download = (data[0] & 1) != 0 ? pack(rest) : std::string(rest);
  if (!download) return 0;
  teskel::fuzz::extract_and_check("https://example.invalid/agent.zip", {download->data(), download->size()});
  return 0;
}
