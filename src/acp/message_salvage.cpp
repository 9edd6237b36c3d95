// What can still be read of an incoming line that does not parse: its shape and its top-level members.
#include <cctype>
#include <string_view>
#include <vector>

#include "acp/message.hpp"
#include "json/tree_reader.hpp"

namespace teskel::acp {

namespace {

/// Walks JSON text by the grammar only. It keeps no values and no call stack per level, so text
/// of any depth or size costs one bit per open container.
class GrammarWalker {
 public:
  GrammarWalker(const char* at, const char* end) : at_(at), end_(end) {}

  [[nodiscard]] const char* at() const { return at_; }
  [[nodiscard]] bool at_end() const { return at_ == end_; }

  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  /// Consumes `c` after optional white space.
  bool take(char c) {
    skip_space();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  /// One string, at its opening quote.
  bool string() {
    if (at_ == end_ || *at_ != '"') return false;
    ++at_;
    while (at_ != end_) {
      const auto c = static_cast<unsigned char>(*at_++);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\' && !escape()) return false;
    }
    return false;
  }

  /// One value of any depth, after optional white space.
  bool value() {
    std::vector<bool> open_objects;  // one per open container: true for an object
    while (true) {
      skip_space();
      if (at_ == end_) return false;
      const char c = *at_;
      if (c == '{' || c == '[') {
        ++at_;
        if (!take(c == '{' ? '}' : ']')) {
          open_objects.push_back(c == '{');
          if (c == '{' && !member_name()) return false;
          continue;  // on to the first member's or item's value
        }
      } else if (!scalar()) {
        return false;
      }
      // After a complete value: close containers, or go on to the next member or item.
      while (true) {
        if (open_objects.empty()) return true;
        const bool in_object = open_objects.back();
        if (take(',')) {
          if (in_object && !member_name()) return false;
          break;
        }
        if (!take(in_object ? '}' : ']')) return false;
        open_objects.pop_back();
      }
    }
  }

  /// A member's name and its colon, after optional white space.
  bool member_name() {
    skip_space();
    return string() && take(':');
  }

 private:
  bool escape() {
    if (at_ == end_) return false;
    const char c = *at_++;
    if (c != 'u') return std::string_view(R"("\/bfnrt)").find(c) != std::string_view::npos;
    for (int i = 0; i < 4; ++i) {
      if (at_ == end_ || !std::isxdigit(static_cast<unsigned char>(*at_))) return false;
      ++at_;
    }
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool digits() {
    if (at_ == end_ || !digit(*at_)) return false;
    while (at_ != end_ && digit(*at_)) ++at_;
    return true;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - at_) < w.size() || std::string_view(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  bool scalar() {
    switch (*at_) {
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: break;
    }
    if (*at_ == '-') ++at_;
    if (at_ != end_ && *at_ == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (at_ != end_ && *at_ == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  const char* at_;
  const char* end_;
};

/// `text` read strictly on its own, one level below the message.
std::optional<Json> read_member(std::string_view text) {
  Json value;
  if (!json::parse_json_text(text, value, max_message_depth - 1)) return std::nullopt;
  return value;
}

}  // namespace

UnreadableLine inspect_unreadable(std::string_view line) {
  UnreadableLine out;
  GrammarWalker walker(line.data(), line.data() + line.size());
  if (!walker.take('{')) {
    GrammarWalker whole(line.data(), line.data() + line.size());
    if (whole.value()) {
      whole.skip_space();
      if (whole.at_end()) out.shape = UnreadableLine::Shape::not_object;
    }
    return out;
  }
  UnreadableLine members;
  members.shape = UnreadableLine::Shape::object;
  if (!walker.take('}')) {
    do {
      walker.skip_space();
      const char* name_start = walker.at();
      if (!walker.member_name()) return out;
      const std::string_view name_text(name_start, walker.at() - name_start - 1);
      auto name = read_member(name_text);
      walker.skip_space();
      const char* value_start = walker.at();
      if (!walker.value()) return out;
      const std::string_view value_text(value_start, walker.at() - value_start);
      if (!name || !name->is_string()) {
        members.flawed_outside_params = true;
        continue;
      }
      const auto& key = name->get_ref<const std::string&>();
      if (key == "params") continue;  // whatever it holds, the params do not read as a whole
      auto value = read_member(value_text);
      if (key == "id") {
        members.has_id = true;
        members.id = std::move(value);
        members.id_text = value_text;
      } else if (key == "method") {
        members.has_method = true;
        if (value && value->is_string()) members.method = value->get<std::string>();
        if (!value) members.flawed_outside_params = true;
      } else {
        if (key == "result" || key == "error") members.has_result_or_error = true;
        if (!value) members.flawed_outside_params = true;
      }
    } while (walker.take(','));
    if (!walker.take('}')) return out;
  }
  walker.skip_space();
  if (!walker.at_end()) return out;
  return members;
}

}  // namespace teskel::acp
