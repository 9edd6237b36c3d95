// A recursive-descent JSON reader: one pass over the text, strings decoded in place, no token buffer.
#include "json/tree_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/utf8.hpp"
#include "json/member_index.hpp"
#include "json/string_scan.hpp"

namespace teskel::json {

namespace {

/// What each short escape stands for, by the byte after the backslash; zero for the others. A
/// table, not a switch: the escapes of a text come in any order, and a jump through a table of
/// cases would mispredict.
constexpr std::array<char, 256> short_escapes = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

class Reader {
 public:
  Reader(std::string_view text, std::size_t max_depth, WatchedMember* watched)
      : at_(text.data()),
        end_(text.data() + text.size()),
        depth_left_(max_depth),
        outermost_depth_left_(max_depth - 1),
        watched_(watched) {}

  bool document(Json& out) {
    // A byte order mark is tolerated at the very start, as JSON readers commonly do.
    if (constexpr std::string_view bom = "\xEF\xBB\xBF";
        static_cast<std::size_t>(end_ - at_) >= bom.size() && std::string_view(at_, bom.size()) == bom) {
      at_ += bom.size();
    }
    skip_space();
    if (!value(out)) return false;
    skip_space();
    return at_ == end_;
  }

 private:
  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  /// Makes `out`, which holds null, the value that `args` construct, in place. A null holds nothing
  /// to free, so its destructor may be skipped; the library's assignment would construct, swap
  /// and destroy a temporary for each value read.
  template <class... Args>
  static Json& become(Json& out, Args&&... args) {
    return *std::construct_at(&out, std::forward<Args>(args)...);
  }

  /// Reads a value into `out`, which holds null.
  bool value(Json& out) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '{': return object(out);
      case '[': return array(out);
      case '"': return string(become(out, Json::value_t::string).get_ref<Json::string_t&>());
      case 't': return literal("true", out, true);
      case 'f': return literal("false", out, false);
      case 'n': return literal("null", out, nullptr);
      default: return number(out);
    }
  }

  template <class T>
  bool literal(std::string_view word, Json& out, T v) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0) {
      return false;
    }
    at_ += word.size();
    become(out, v);
    return true;
  }

  bool object(Json& out) {
    if (depth_left_-- == 0) return false;
    ++at_;
    // The ordered map's own vector: the index below does the map's search, and faster.
    MemberIndex::Members& members = become(out, Json::value_t::object).get_ref<Json::object_t&>();
    // Most objects of the protocol have a few members: one allocation instead of three.
    members.reserve(4);
    skip_space();
    if (at_ != end_ && *at_ == '}') {
      ++at_;
      ++depth_left_;
      return true;
    }
    std::string key;
    MemberIndex index;
    while (true) {
      if (at_ == end_ || *at_ != '"') return false;
      key.clear();
      if (!string(key)) return false;
      skip_space();
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      skip_space();
      const bool watched = watched_ != nullptr && depth_left_ == outermost_depth_left_ && key == watched_->key;
      const char* value_start = at_;
      // A repeated key keeps its first place and takes the later value.
      Json* slot = nullptr;
      if (const std::size_t seen = index.find(members, key); seen != MemberIndex::npos) {
        slot = &members[seen].second;
        *slot = nullptr;
      } else {
        slot = &members.emplace_back(std::move(key), nullptr).second;
        index.appended(members);
      }
      const bool any_number = watched && watched_->any_number && at_ != end_ && (*at_ == '-' || digit(*at_));
      if (!(any_number ? number(*slot, true) : value(*slot))) return false;
      if (watched) watched_->text = std::string_view(value_start, static_cast<std::size_t>(at_ - value_start));
      skip_space();
      if (at_ == end_) return false;
      if (*at_ == '}') break;
      if (*at_ != ',') return false;
      ++at_;
      skip_space();
    }
    ++at_;
    ++depth_left_;
    return true;
  }

  bool array(Json& out) {
    if (depth_left_-- == 0) return false;
    ++at_;
    auto& items = become(out, Json::value_t::array).get_ref<Json::array_t&>();
    skip_space();
    if (at_ != end_ && *at_ == ']') {
      ++at_;
      ++depth_left_;
      return true;
    }
    while (true) {
      items.emplace_back();
      skip_space();
      if (!value(items.back())) return false;
      skip_space();
      if (at_ == end_) return false;
      if (*at_ == ']') break;
      if (*at_ != ',') return false;
      ++at_;
    }
    ++at_;
    ++depth_left_;
    return true;
  }

  enum class Stretch { closed, open, failed };

  /// At the opening quote; appends the decoded content to `out`.
  bool string(std::string& out) {
    ++at_;
    if (end_ - at_ >= static_cast<std::ptrdiff_t>(json_scan_width)) {
      // Most strings of the protocol are short and plain: their closing quote shows in one scan.
      const std::size_t plain = plain_json_prefix(at_);
      if (plain < json_scan_width && at_[plain] == '"') {
        out.append(at_, plain);
        at_ += plain + 1;
        return true;
      }
    }
    // The text up to a quote decodes to at most as many bytes (an escape is never longer than what
    // it stands for, an escaped quote included), so the next quote sizes the room. Should that quote
    // turn out escaped, the room grows to the one after it, and at least doubles: a text full of
    // escaped quotes costs a few reallocations, not one per quote.
    const std::size_t first = out.size();
    const char* stop = next_quote(at_);
    while (true) {
      if (stop == nullptr) return false;
      const std::size_t before = out.size();
      Stretch result = Stretch::failed;
      out.resize_and_overwrite(before + static_cast<std::size_t>(stop - at_) + json_decode_room,
                               [&](char* buffer, std::size_t) {
                                 char* to = buffer + before;
                                 result = decode_until(stop, to);
                                 return static_cast<std::size_t>(to - buffer);
                               });
      if (result != Stretch::open) return result == Stretch::closed;
      stop = next_quote(at_);
      if (stop != nullptr) {
        stop = std::max(stop, at_ + std::min(out.size() - first, static_cast<std::size_t>(end_ - at_)));
      }
    }
  }

  const char* next_quote(const char* from) const {
    return static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end_ - from)));
  }

  /// Decodes string content from `at_` into `to` until the closing quote (closed), until it is past
  /// `stop`, the end of the text it has room for (open), or until bad content (failed).
  Stretch decode_until(const char* stop, char*& to_end) {
    // Locals, not members: a store through `to` may alias a member and would force it to be reloaded.
    const char* at = at_;
    char* to = to_end;
    const auto finish = [&](Stretch outcome) {
      if (outcome != Stretch::failed) {
        at_ = at;
        to_end = to;
      }
      return outcome;
    };
    Stretch result = Stretch::open;
    const auto special = [&](const char*& special_at, char*& special_to) {
      result = decode_special(special_at, special_to);
      return result == Stretch::open;
    };
    constexpr auto width = static_cast<std::ptrdiff_t>(json_scan_width);
    while (at <= stop) {
      if (end_ - at >= width) {
        if (!copy_json_scan(at, to, end_, special)) return finish(result);
        continue;
      }
      // The last bytes of the text, one at a time.
      const std::size_t plain = copy_plain_json_prefix(at, to, static_cast<std::size_t>(end_ - at));
      at += plain;
      to += plain;
      if (at == end_) return Stretch::failed;  // no closing quote
      if (!special(at, to)) return finish(result);
    }
    return finish(Stretch::open);
  }

  /// Decodes the byte at `at`, which is not plain: the closing quote (closed), an escape or a UTF-8
  /// sequence (open), or bad content (failed).
  Stretch decode_special(const char*& at, char*& to) {
    const auto c = static_cast<unsigned char>(*at);
    if (c == '"') {
      ++at;
      return Stretch::closed;
    }
    if (c == '\\') {
      if (end_ - at < 2) return Stretch::failed;
      if (const char plain = short_escapes[static_cast<unsigned char>(at[1])]; plain != 0) {
        *to++ = plain;
        at += 2;
        return Stretch::open;
      }
      if (at[1] != 'u') return Stretch::failed;
      at_ = at + 2;
      to = unicode_escape(to);
      at = at_;
      return to == nullptr ? Stretch::failed : Stretch::open;
    }
    if (c < 0x80) return Stretch::failed;  // a control character
    const std::size_t length = core::utf8_sequence_length(at, end_);
    if (length == 0) return Stretch::failed;       // not UTF-8
    to = copy_short_run<4>(to, at, length, end_);  // a sequence has at most four bytes
    at += length;
    return Stretch::open;
  }

  bool hex4(std::uint32_t& code) {
    if (end_ - at_ < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = core::hex_digit_value(*at_++);
      if (digit < 0) return false;
      code = (code << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  /// Past a backslash and 'u': writes the character that the escape (a surrogate pair's included)
  /// stands for at `to` and moves past it. Returns the end of what it wrote, or null when the
  /// escape is not one.
  char* unicode_escape(char* to) {
    std::uint32_t code = 0;
    if (!hex4(code)) return nullptr;
    if (core::is_low_surrogate(code)) return nullptr;  // a low surrogate alone
    if (core::is_high_surrogate(code)) {
      std::uint32_t low = 0;
      if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return nullptr;
      at_ += 2;
      if (!hex4(low) || !core::is_low_surrogate(low)) return nullptr;
      code = core::code_point_of_pair(code, low);
    }
    return core::write_utf8(to, code);
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  /// Reads a number into `out`, which holds null; one too large for a double only when `any_size`.
  bool number(Json& out, bool any_size = false) {
    const char* start = at_;
    const bool negative = *at_ == '-';
    if (negative) ++at_;
    if (at_ == end_ || !digit(*at_)) return false;
    if (*at_ == '0') {
      ++at_;
    } else {
      while (at_ != end_ && digit(*at_)) ++at_;
    }
    bool integral = true;
    if (at_ != end_ && *at_ == '.') {
      integral = false;
      ++at_;
      if (at_ == end_ || !digit(*at_)) return false;
      while (at_ != end_ && digit(*at_)) ++at_;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      integral = false;
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (at_ == end_ || !digit(*at_)) return false;
      while (at_ != end_ && digit(*at_)) ++at_;
    }
    if (integral) {
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(start, at_, v).ec == std::errc()) {
          become(out, v);
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(start, at_, v).ec == std::errc()) {
          become(out, v);
          return true;
        }
      }
    }
    double v = 0;
    const auto [end, error] = std::from_chars(start, at_, v);
    if (error == std::errc::result_out_of_range) {
      // Too small rounds to zero as strtod does; too large is refused.
      const std::string copy(start, at_);
      v = std::strtod(copy.c_str(), nullptr);
    } else if (error != std::errc() || end != at_) {
      return false;
    }
    if (!std::isfinite(v) && !any_size) return false;
    become(out, v);
    return true;
  }

  const char* at_;
  const char* end_;
  std::size_t depth_left_;
  std::size_t outermost_depth_left_;  // depth_left_ inside the outermost object
  WatchedMember* watched_;
};

}  // namespace

bool parse_json_text(std::string_view text, Json& out, std::size_t max_depth) {
  out = nullptr;
  return Reader(text, max_depth, nullptr).document(out);
}

bool parse_json_text(std::string_view text, Json& out, std::size_t max_depth, WatchedMember& watched) {
  out = nullptr;
  watched.text = {};
  return Reader(text, max_depth, &watched).document(out);
}

}  // namespace teskel::json
