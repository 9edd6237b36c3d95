// The record reader's pull source over JSON text: strict syntax, a depth limit, and positioned errors.
#pragma once

#include <string>
#include <string_view>

#include "json/pull_source.hpp"

namespace teskel::json {

/// Reads JSON text front to back. Every error it makes ends in " at line L column C": lines count
/// from 1, the column counts the bytes of its line read so far (the offending byte included for a
/// character that cannot stand where it stands). The text must outlive the source.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}

  core::Result<Kind> peek() override;
  core::Status read_null() override;
  core::Result<bool> read_bool() override;
  core::Result<Number> read_number() override;
  core::Result<std::string_view> read_string() override;
  core::Result<Cursor> begin_array() override;
  core::Result<bool> next_element(Cursor& array) override;
  core::Result<Cursor> begin_object() override;
  core::Result<std::optional<std::string_view>> next_key(Cursor& object) override;
  core::Status end_record_array(Cursor& array, std::size_t fields) override;
  [[nodiscard]] bool last_string_stable() const override { return stable_; }
  [[nodiscard]] bool buffered() const override { return false; }
  [[nodiscard]] core::Error error(std::string message) const override { return error_at(std::move(message), pos_); }

  /// Succeeds when nothing but white space follows the value read; else "trailing characters".
  core::Status finish();

 private:
  [[nodiscard]] core::Error error_at(std::string message, std::size_t offset) const;
  /// Positioned at the next byte, as for a character that cannot stand where it stands.
  [[nodiscard]] core::Error peek_error(std::string message) const;
  void skip_white_space();
  /// Past white space: closes `array` and yields true at its ']', false before anything else; fails
  /// at the end of the text.
  core::Result<bool> close_list_at_end(Cursor& array);
  core::Status consume_colon();
  core::Status expect_literal(std::string_view rest);
  core::Result<std::string_view> scan_string();
  core::Status decode_escape();
  core::Result<unsigned> read_hex4();
  core::Result<Cursor> open(char bracket, bool object);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool colon_pending_ = false;  // a key was read; its ':' comes before the value
  bool stable_ = true;
  std::string scratch_;  // unescaped text of the last string that held escapes
};

}  // namespace teskel::json
