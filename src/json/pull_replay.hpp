// Recorded JSON tokens and the source that replays them, for values read twice (tagged unions).
#pragma once

#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/pull_source.hpp"

namespace teskel::json {

struct Token {
  enum class Type : std::uint8_t {
    null,
    boolean,
    number,
    string,
    key,
    begin_array,
    end_array,
    begin_object,
    end_object
  };
  Token() : flag(false) {}

  Type type = Type::null;
  union {
    bool flag;              // boolean
    Number number;          // number
    std::string_view text;  // string, key
    std::size_t end;        // begin_*: index of the matching end token
  };
};

/// A sequence of tokens holding one value. String views point into the text the tokens were read
/// from (and into recordings they were copied from), or into this recording's own storage.
class Recording {
 public:
  Recording() = default;
  Recording(Recording&&) = default;
  Recording& operator=(Recording&&) = default;

  [[nodiscard]] std::span<const Token> tokens() const { return tokens_; }

  void push_null();
  void push_bool(bool value);
  void push_number(Number value);
  /// A string or key; `stable` says the view outlives the recording's use, else it is copied.
  void push_text(Token::Type type, std::string_view text, bool stable);
  /// Opens an array or object; returns the index to pass to `close`.
  std::size_t open(Token::Type begin);
  void close(std::size_t opened);

 private:
  std::vector<Token> tokens_;
  std::deque<std::string> owned_;  // a deque keeps each string's address while it grows
};

/// Appends the next value of `source` to `recording`, consuming it. Iterative: no recursion.
core::Status record_value(Source& source, Recording& recording);

/// Replays a recording's value. Errors carry no position. A record written as an array with
/// elements beyond its fields fails with "invalid length N, expected M elements in sequence".
class ReplaySource final : public Source {
 public:
  /// The recording must outlive the source.
  explicit ReplaySource(const Recording& recording) : tokens_(recording.tokens()) {}

  core::Result<Kind> peek() override;
  core::Status read_null() override;
  core::Result<bool> read_bool() override;
  core::Result<Number> read_number() override;
  core::Result<std::string_view> read_string() override;
  core::Result<Cursor> begin_array() override;
  core::Result<bool> next_element(Cursor& array) override;
  core::Result<Cursor> begin_object() override;
  core::Result<std::optional<std::string_view>> next_key(Cursor& object) override;
  core::Status skip_value() override;
  core::Status end_record_array(Cursor& array, std::size_t fields) override;
  [[nodiscard]] bool last_string_stable() const override { return true; }
  [[nodiscard]] bool buffered() const override { return true; }
  [[nodiscard]] core::Error error(std::string message) const override { return core::Error(std::move(message)); }

 private:
  /// The current token when it has `type`, else nothing (a misuse of the source).
  const Token* take(Token::Type type);

  std::span<const Token> tokens_;
  std::size_t pos_ = 0;
};

}  // namespace teskel::json
