// Recorded JSON tokens and the source that replays them, for values read twice (tagged unions).
#include "json/pull_replay.hpp"

namespace teskel::json {

// A default-constructed Token already has type null, so emplacing one is the whole null token.
void Recording::push_null() { tokens_.emplace_back(); }

void Recording::push_bool(bool value) {
  Token& token = tokens_.emplace_back();
  token.type = Token::Type::boolean;
  token.flag = value;
}

void Recording::push_number(Number value) {
  Token& token = tokens_.emplace_back();
  token.type = Token::Type::number;
  token.number = value;
}

// Each of the value writers below emplaces a token and then fills only the union member that its
// type names.
void Recording::push_text(Token::Type type, std::string_view text, bool stable) {
  Token& token = tokens_.emplace_back();
  token.type = type;
  // A view the source may overwrite is copied into `owned_` and the token points at the copy. The
  // deque keeps earlier copies where they are as it grows. A stable view is kept as it is:
  // rerecording from a ReplaySource copies no text, because that source always reports its strings
  // as stable.
  token.text = stable ? text : std::string_view(owned_.emplace_back(text));
}

// The begin token's `end` is a placeholder until `close` fills it in. The index is returned rather
// than a reference because later tokens may reallocate `tokens_`.
std::size_t Recording::open(Token::Type begin) {
  Token& token = tokens_.emplace_back();
  token.type = begin;
  token.end = 0;
  return tokens_.size() - 1;
}

void Recording::close(std::size_t opened) {
  Token& token = tokens_.emplace_back();
  // The closing type mirrors the opening one. Storing the end token's index in the begin token
  // lets ReplaySource::skip_value step over a whole container in one move.
  token.type = tokens_[opened].type == Token::Type::begin_array ? Token::Type::end_array : Token::Type::end_object;
  tokens_[opened].end = tokens_.size() - 1;
}

// This follows the same loop as Source::skip_value but appends a token for each piece it reads.
// Each entry of `open` pairs the source's cursor with the index of its begin token, so `close` can
// link the two. For example, for `[1]`: the array is opened and its first element reported, `1` is
// pushed, then `next_element` returns false, so the array is closed and popped, and the empty
// stack ends the call.
core::Status record_value(Source& source, Recording& recording) {
  struct Open {
    Cursor cursor;
    std::size_t index;
  };
  std::vector<Open> open;
  while (true) {
    auto kind = source.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    switch (*kind) {
      case Kind::null:
        if (auto read = source.read_null(); !read) return read;
        recording.push_null();
        break;
      case Kind::boolean: {
        auto read = source.read_bool();
        if (!read) return std::unexpected(std::move(read.error()));
        recording.push_bool(*read);
        break;
      }
      case Kind::number: {
        auto read = source.read_number();
        if (!read) return std::unexpected(std::move(read.error()));
        recording.push_number(*read);
        break;
      }
      case Kind::string: {
        auto read = source.read_string();
        if (!read) return std::unexpected(std::move(read.error()));
        recording.push_text(Token::Type::string, *read, source.last_string_stable());
        break;
      }
      case Kind::array: {
        auto cursor = source.begin_array();
        if (!cursor) return std::unexpected(std::move(cursor.error()));
        open.push_back({*cursor, recording.open(Token::Type::begin_array)});
        break;
      }
      case Kind::object: {
        auto cursor = source.begin_object();
        if (!cursor) return std::unexpected(std::move(cursor.error()));
        open.push_back({*cursor, recording.open(Token::Type::begin_object)});
        break;
      }
    }
    while (!open.empty()) {
      Open& top = open.back();
      // A key is recorded as its own token, and the stability flag is taken right after reading
      // it, because the next call on the source may overwrite the view.
      if (top.cursor.object) {
        auto key = source.next_key(top.cursor);
        if (!key) return std::unexpected(std::move(key.error()));
        if (key->has_value()) {
          recording.push_text(Token::Type::key, **key, source.last_string_stable());
          break;
        }
      } else {
        auto element = source.next_element(top.cursor);
        if (!element) return std::unexpected(std::move(element.error()));
        // Elements have no token of their own. True only means that the outer loop reads the
        // element's value next.
        if (*element) break;
      }
      recording.close(top.index);
      open.pop_back();
    }
    // This also returns straight after a scalar at the top level, where `open` was empty from the
    // start.
    if (open.empty()) return {};
  }
}

// On a mismatch `pos_` stays put, so a failed read consumes nothing.
const Token* ReplaySource::take(Token::Type type) {
  if (pos_ >= tokens_.size() || tokens_[pos_].type != type) return nullptr;
  return &tokens_[pos_++];
}

// Key and end tokens sit where a value should be only when a reader skipped a step, so they are
// reported as "expected value".
core::Result<Kind> ReplaySource::peek() {
  if (pos_ >= tokens_.size()) return std::unexpected(error("EOF while parsing a value"));
  switch (tokens_[pos_].type) {
    case Token::Type::null: return Kind::null;
    case Token::Type::boolean: return Kind::boolean;
    case Token::Type::number: return Kind::number;
    case Token::Type::string: return Kind::string;
    case Token::Type::begin_array: return Kind::array;
    case Token::Type::begin_object: return Kind::object;
    default: return std::unexpected(error("expected value"));
  }
}

core::Status ReplaySource::read_null() {
  if (!take(Token::Type::null)) return std::unexpected(error("expected null"));
  return {};
}

core::Result<bool> ReplaySource::read_bool() {
  const Token* token = take(Token::Type::boolean);
  if (!token) return std::unexpected(error("expected a boolean"));
  return token->flag;
}

core::Result<Number> ReplaySource::read_number() {
  const Token* token = take(Token::Type::number);
  if (!token) return std::unexpected(error("expected a number"));
  return token->number;
}

core::Result<std::string_view> ReplaySource::read_string() {
  const Token* token = take(Token::Type::string);
  if (!token) return std::unexpected(error("expected a string"));
  return token->text;
}

core::Result<Cursor> ReplaySource::begin_array() {
  if (!take(Token::Type::begin_array)) return std::unexpected(error("expected an array"));
  return Cursor{};
}

// The end token is consumed once. After that `closed` stops any later call from reading the tokens
// that follow the array.
core::Result<bool> ReplaySource::next_element(Cursor& array) {
  if (array.closed) return false;
  if (pos_ >= tokens_.size()) return std::unexpected(error("EOF while parsing a list"));
  if (tokens_[pos_].type != Token::Type::end_array) return true;
  ++pos_;
  array.closed = true;
  return false;
}

core::Result<Cursor> ReplaySource::begin_object() {
  if (!take(Token::Type::begin_object)) return std::unexpected(error("expected an object"));
  Cursor cursor;
  cursor.object = true;
  return cursor;
}

// The first member has no earlier value to skip. After it, a token other than a key or the end
// means the previous value is still unread. It is skipped, and the call starts again at the key or
// `}` that follows.
core::Result<std::optional<std::string_view>> ReplaySource::next_key(Cursor& object) {
  if (object.closed) return std::optional<std::string_view>();
  if (pos_ >= tokens_.size()) return std::unexpected(error("EOF while parsing an object"));
  if (tokens_[pos_].type == Token::Type::end_object) {
    ++pos_;
    object.closed = true;
    return std::optional<std::string_view>();
  }
  if (object.first) {
    object.first = false;
  } else if (tokens_[pos_].type != Token::Type::key) {
    // The previous key's value was never read; a misuse, but keep the tokens consistent.
    if (auto skipped = skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
    return next_key(object);
  }
  const Token* token = take(Token::Type::key);
  if (!token) return std::unexpected(error("key must be a string"));
  return std::optional<std::string_view>(token->text);
}

core::Status ReplaySource::skip_value() {
  if (pos_ >= tokens_.size()) return std::unexpected(error("EOF while parsing a value"));
  const Token& token = tokens_[pos_];
  switch (token.type) {
    case Token::Type::begin_array:
    // Example: for `[1,2]` the tokens are begin(end=3), 1, 2, end. Skipping from index 0 sets
    // `pos_` to 4.
    case Token::Type::begin_object: pos_ = token.end + 1; return {};
    case Token::Type::end_array:
    case Token::Type::end_object:
    case Token::Type::key: return std::unexpected(error("expected value"));
    default: ++pos_; return {};
  }
}

// The remaining elements are skipped and counted so that the error can state the full length. For
// example, with `fields` 2 and four elements, two remain, giving "invalid length 4, expected 2
// elements in sequence".
core::Status ReplaySource::end_record_array(Cursor& array, std::size_t fields) {
  if (array.closed) return {};
  std::size_t remaining = 0;
  while (true) {
    auto more = next_element(array);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto skipped = skip_value(); !skipped) return skipped;
    ++remaining;
  }
  // With nothing left, `next_element` has already consumed the end token.
  if (remaining == 0) return {};
  return std::unexpected(error("invalid length " + std::to_string(fields + remaining) + ", expected " +
                               count_elements(fields) + " in sequence"));
}

}  // namespace teskel::json
