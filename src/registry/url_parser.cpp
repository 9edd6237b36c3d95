// The WHATWG basic URL parser's state machine, for absolute URLs without a base.
#include "registry/url_parser.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/utf8.hpp"
#include "registry/domain_to_ascii.hpp"

namespace teskel::registry {

namespace {

// Marks the position just past the last byte; every other code point is an unsigned byte from 0 to
// 255, so the two never collide.
constexpr int end_of_input = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return c >= 0 && core::hex_digit_value(static_cast<char>(c)) >= 0; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The percent-encode sets, each a superset of c0_control: every byte below 0x20 or above 0x7e is
// encoded in all of them, and the sets differ only in which printable ASCII bytes they add.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool must_encode(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  const auto query = [c] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
  const auto path = [&] { return query() || c == '?' || c == '`' || c == '{' || c == '}'; };
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return query();
    case EncodeSet::special_query: return query() || c == '\'';
    case EncodeSet::path: return path();
    case EncodeSet::userinfo:
      return path() || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Encoded bytes become "%" and two upper-case hex digits, so byte 0x7f becomes "%7F" and a space
// in a path becomes "%20"; multi-byte UTF-8 text is encoded byte by byte.
void append_encoded(std::string& out, char c, EncodeSet set) {
  const auto byte = static_cast<unsigned char>(c);
  if (!must_encode(byte, set)) {
    out += c;
    return;
  }
  constexpr char upper_hex_digits[] = "0123456789ABCDEF";
  out += '%';
  out += upper_hex_digits[byte >> 4];
  out += upper_hex_digits[byte & 0xf];
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint32_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Path segments that act as "." or "..", with "%2e" matched case-insensitively, so ".%2E" counts
// as a double dot.
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}
// Matches "C:" and also "c|"; the path state later rewrites the "|" to ":" for a file URL's first
// segment.
bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool forbidden_host(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}
// The host set widened by all C0 controls, "%" and 0x7f; it is checked only after percent-decoding
// and domain_to_ascii have run.
bool forbidden_domain(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return forbidden_host(c) || byte <= 0x1f || c == '%' || byte == 0x7f;
}

// An incomplete or non-hex escape such as "%4" or "%zz" is copied through literally rather than
// failing.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(core::hex_digit_value(s[i + 1]) * 16 + core::hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Always yields at least one part: "" gives one empty part, "a..b" gives "a", "" and "b", and a
// trailing dot gives a trailing empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

/// One part of an IPv4 address: decimal, octal with a leading "0", hexadecimal with "0x".
/// Values past 32 bits are kept just above it, which every caller refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // A lone "0" stays decimal because the octal prefix needs two bytes; "0x" alone leaves nothing
  // to read and yields 0.
  if (s.empty()) return std::nullopt;
  std::uint64_t radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : s) {
    const int digit = core::hex_digit_value(c);
    if (digit < 0 || static_cast<std::uint64_t>(digit) >= radix) return std::nullopt;
    // Clamping at 2^33 keeps value * radix from overflowing on long inputs while still exceeding
    // every limit that parse_ipv4 checks.
    value = std::min<std::uint64_t>(value * radix + static_cast<std::uint64_t>(digit), std::uint64_t{1} << 33);
  }
  return value;
}

// Decides whether the host must be read as IPv4; a single trailing dot is ignored, so "foo.0x1."
// counts, and parse_ipv4 then refuses it because "foo" is no number.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool digits = !last.empty();
  for (const char c : last) digits = digits && is_digit(c);
  return digits || ipv4_number(last).has_value();
}

core::Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return core::fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return core::fail("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return core::fail("invalid IPv4 address");
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return core::fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto c = [&](std::size_t at) -> int {
    return at < input.size() ? static_cast<unsigned char>(input[at]) : end_of_input;
  };
  // A leading "::" counts as one piece and sets the compression point, so "::1" stores 1 in
  // address[1] before the final move.
  if (c(p) == ':') {
    if (c(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (c(p) != end_of_input) {
    if (piece == 8) return std::nullopt;
    if (c(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(c(p))) {
      value = value * 16 + static_cast<unsigned>(core::hex_digit_value(static_cast<char>(c(p))));
      ++p;
      ++length;
    }
    // Digits followed by "." are re-read from their start as dotted decimal; leading zeros are
    // refused and each part must stay within 255.
    if (c(p) == '.') {
      // An IPv4 address in the last 32 bits.
      if (length == 0 || piece > 6) return std::nullopt;
      p -= length;
      int numbers_seen = 0;
      while (c(p) != end_of_input) {
        int part = -1;
        if (numbers_seen > 0) {
          if (c(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_digit(c(p))) return std::nullopt;
        while (is_digit(c(p))) {
          const int number = c(p) - '0';
          if (part == 0) return std::nullopt;
          part = part < 0 ? number : part * 10 + number;
          if (part > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts fill one 16-bit piece, so "192.168" becomes 0xc0a8 in a single piece.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (c(p) == ':') {
      ++p;
      if (c(p) == end_of_input) return std::nullopt;
    } else if (c(p) != end_of_input) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // The pieces after the compression point are moved to the end. Tracing "1::2": 1 goes to
  // address[0], the "::" raises piece to 2 and sets compress to 2, and 2 goes to address[2]. With
  // one swap, address[2] then moves to address[7], leaving 1,0,0,0,0,0,0,2.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

/// Lower-case hexadecimal pieces; the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const Ipv6& address) {
  std::optional<std::size_t> compress;
  // Starting best at 1 means a single zero piece is never compressed; only runs of two or more
  // replace it. The array 1,0,0,0,0,0,0,2 serializes as "1::2", and an all-zero address serializes
  // as "::".
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  constexpr char upper_hex_digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i >= *compress && i < *compress + best) {
      if (i == *compress) out += i == 0 ? "::" : ":";
      continue;
    }
    std::string piece;
    for (unsigned v = address[i]; v != 0 || piece.empty(); v >>= 4)
      piece.insert(piece.begin(), upper_hex_digits[v & 0xf]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

// Bracketed input is IPv6 only; an opaque host, used for non-special schemes, is only checked and
// control-encoded; every other host is decoded, passed through domain_to_ascii, checked, and may
// turn out to be IPv4.
core::Result<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return core::fail("invalid IPv6 address");
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return core::fail("invalid IPv6 address");
    return "[" + serialize_ipv6(*address) + "]";
  }
  if (opaque) {
    std::string out;
    for (const char c : input) {
      if (forbidden_host(c)) return core::fail("invalid domain character");
      append_encoded(out, c, EncodeSet::c0_control);
    }
    return out;
  }
  const std::string decoded = percent_decode(input);
  if (!core::is_valid_utf8(decoded)) return core::fail("invalid international domain name");
  auto domain = domain_to_ascii(decoded);
  if (!domain) return domain;
  for (const char c : *domain) {
    if (forbidden_domain(c)) return core::fail("invalid domain character");
  }
  if (ends_in_number(*domain)) return parse_ipv4(*domain);
  return domain;
}

enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

class Parser {
 public:
  explicit Parser(std::string input) : input_(std::move(input)) {}

  // The loop steps once past the end with end_of_input. A state that moves p_ back gets the same
  // code point again in its new state, end of input included, because the loop stops only once a
  // step leaves p_ at or past the end.
  core::Result<ParsedUrl> run() {
    const auto n = static_cast<std::ptrdiff_t>(input_.size());
    for (p_ = 0;; ++p_) {
      const int c = p_ < n ? static_cast<unsigned char>(input_[static_cast<std::size_t>(p_)]) : end_of_input;
      if (auto stepped = step(c); !stepped) return std::unexpected(std::move(stepped.error()));
      if (p_ >= n) break;
    }
    return ParsedUrl{scheme_, serialize()};
  }

 private:
  bool remaining_starts_with(char c) const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next < input_.size() && input_[next] == c;
  }
  bool ends_segment(int c) const {
    return c == end_of_input || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }

  // For a file URL whose only segment is a normalized drive letter such as "C:", ".." leaves that
  // segment in place.
  void shorten_path() {
    if (scheme_ == "file" && path_.size() == 1 && path_[0].size() == 2 && windows_drive_letter(path_[0]) &&
        path_[0][1] == ':') {
      return;
    }
    if (!path_.empty()) path_.pop_back();
  }

  /// After a slash (either kind) the state moves to `next`; anything else starts the path.
  void slash_or_path(int c, State next) {
    if (c == '/' || c == '\\') {
      state_ = next;
    } else {
      state_ = State::path;
      --p_;
    }
  }

  /// "?" starts the query and "#" the fragment; false for anything else.
  bool starts_query_or_fragment(int c) {
    if (c == '?') {
      query_.emplace();
      state_ = State::query;
    } else if (c == '#') {
      fragment_.emplace();
      state_ = State::fragment;
    } else {
      return false;
    }
    return true;
  }

  core::Status set_host(bool opaque) {
    auto host = parse_host(buffer_, opaque);
    if (!host) return std::unexpected(std::move(host.error()));
    host_ = std::move(*host);
    buffer_.clear();
    return {};
  }

  core::Status step(int c) {
    const char ch = static_cast<char>(c);
    switch (state_) {
      case State::scheme_start:
        if (!is_alpha(c)) return core::fail("relative URL without a base");
        buffer_ += ascii_lower(ch);
        state_ = State::scheme;
        return {};
      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += ascii_lower(ch);
          return {};
        }
        if (c != ':') return core::fail("relative URL without a base");
        scheme_ = std::move(buffer_);
        buffer_.clear();
        special_ = is_special(scheme_);
        if (scheme_ == "file") {
          state_ = State::file;
        } else if (special_) {
          state_ = State::special_authority_slashes;
        } else if (remaining_starts_with('/')) {
          state_ = State::path_or_authority;
          ++p_;
        } else {
          opaque_path_.emplace();
          state_ = State::opaque_path;
        }
        return {};
      // After "http:" the code point is given back unless it starts "//", so "http:/h" and
      // "http:h" both reach the slash-skipping state, which then takes any run of either kind of
      // slash.
      case State::special_authority_slashes:
        state_ = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts_with('/')) {
          ++p_;
        } else {
          --p_;
        }
        return {};
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state_ = State::authority;
          --p_;
        }
        return {};
      case State::path_or_authority:
        if (c == '/') {
          state_ = State::authority;
        } else {
          state_ = State::path;
          --p_;
        }
        return {};
      case State::authority: return authority(c);
      case State::host: return host(c);
      case State::port: return port(c);
      case State::file:
        host_ = "";
        slash_or_path(c, State::file_slash);
        return {};
      case State::file_slash: slash_or_path(c, State::file_host); return {};
      case State::file_host:
        if (!ends_segment(c)) {
          buffer_ += ch;
          return {};
        }
        --p_;
        // The drive letter stays in buffer_, and the code point is given back, so the path state
        // ends that segment with it as the first path segment.
        if (windows_drive_letter(buffer_)) {
          state_ = State::path;  // the drive letter stays in the buffer as the first segment
          return {};
        }
        state_ = State::path_start;
        if (buffer_.empty()) {
          host_ = "";
          return {};
        }
        if (auto set = set_host(false); !set) return set;
        // A file host of "localhost" is stored as an empty host.
        if (host_ == "localhost") host_ = "";
        return {};
      case State::path_start:
        if (special_) {
          state_ = State::path;
          if (c != '/' && c != '\\') --p_;
        } else if (!starts_query_or_fragment(c) && c != end_of_input) {
          state_ = State::path;
          if (c != '/') --p_;
        }
        return {};
      case State::path: path(c); return {};
      case State::opaque_path:
        if (!starts_query_or_fragment(c) && c != end_of_input) append_encoded(*opaque_path_, ch, EncodeSet::c0_control);
        return {};
      // Query bytes are collected raw and encoded only at "#" or the end, and special schemes also
      // encode "'".
      case State::query:
        if (c == '#' || c == end_of_input) {
          for (const char b : buffer_)
            append_encoded(*query_, b, special_ ? EncodeSet::special_query : EncodeSet::query);
          buffer_.clear();
          starts_query_or_fragment(c);
        } else {
          buffer_ += ch;
        }
        return {};
      case State::fragment:
        if (c != end_of_input) append_encoded(*fragment_, ch, EncodeSet::fragment);
        return {};
    }
    return {};
  }

  core::Status authority(int c) {
    if (c == '@') {
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (const char b : buffer_) {
        if (b == ':' && !password_seen_) {
          password_seen_ = true;
          continue;
        }
        append_encoded(password_seen_ ? password_ : username_, b, EncodeSet::userinfo);
      }
      buffer_.clear();
    } else if (ends_segment(c)) {
      if (at_sign_seen_ && buffer_.empty()) return core::fail("empty host");
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::host;
    } else {
      buffer_ += static_cast<char>(c);
    }
    return {};
  }

  core::Status host(int c) {
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return core::fail("empty host");
      state_ = State::port;
      return set_host(!special_);
    }
    if (ends_segment(c)) {
      --p_;
      if (special_ && buffer_.empty()) return core::fail("empty host");
      state_ = State::path_start;
      return set_host(!special_);
    }
    // Inside brackets a ":" belongs to the IPv6 address, not to the port.
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_ += static_cast<char>(c);
    return {};
  }

  core::Status port(int c) {
    if (is_digit(c)) {
      buffer_ += static_cast<char>(c);
      return {};
    }
    if (!ends_segment(c)) return core::fail("invalid port number");
    if (!buffer_.empty()) {
      std::uint32_t value = 0;
      for (const char d : buffer_) {
        value = value * 10 + static_cast<std::uint32_t>(d - '0');
        if (value > 65535) return core::fail("invalid port number");
      }
      port_ = value == default_port(scheme_) ? std::nullopt : std::optional<std::uint32_t>(value);
      buffer_.clear();
    }
    state_ = State::path_start;
    --p_;
    return {};
  }

  void path(int c) {
    if (!ends_segment(c)) {
      append_encoded(buffer_, static_cast<char>(c), EncodeSet::path);
      return;
    }
    const bool slash = c == '/' || (special_ && c == '\\');
    if (double_dot(buffer_)) {
      shorten_path();
      if (!slash) path_.emplace_back();
    } else if (single_dot(buffer_)) {
      if (!slash) path_.emplace_back();
    } else {
      if (scheme_ == "file" && path_.empty() && windows_drive_letter(buffer_)) buffer_[1] = ':';
      path_.push_back(buffer_);
    }
    buffer_.clear();
    starts_query_or_fragment(c);
  }

  std::string serialize() const {
    std::string out = scheme_ + ":";
    if (host_) {
      out += "//";
      if (!username_.empty() || !password_.empty()) {
        out += username_;
        if (!password_.empty()) out += ":" + password_;
        out += "@";
      }
      out += *host_;
      if (port_) out += ":" + std::to_string(*port_);
    }
    if (opaque_path_) {
      out += *opaque_path_;
    } else {
      // Without a host, a path that starts with an empty segment would print as "//" and read back
      // as an authority. The "/." prevents that, so "web+demo:/.//x/" keeps its form.
      if (!host_ && path_.size() > 1 && path_[0].empty()) out += "/.";
      for (const auto& segment : path_) out += "/" + segment;
    }
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
  }

  std::string input_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::scheme_start;
  std::string buffer_;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool password_seen_ = false;
  bool inside_brackets_ = false;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint32_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

/// Surrounding C0 controls and spaces dropped, tabs and newlines removed anywhere.
std::string preprocess(std::string_view text) {
  // Every byte up to 0x20 counts as outer: all C0 controls and the space are trimmed from both
  // ends, while tab, LF and CR are removed wherever they appear.
  const auto outer = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && outer(text.front())) text.remove_prefix(1);
  while (!text.empty() && outer(text.back())) text.remove_suffix(1);
  std::string out;
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

// preprocess runs first, so the parser's states never see a tab or newline.
core::Result<ParsedUrl> parse_absolute_url(std::string_view text) { return Parser(preprocess(text)).run(); }

}  // namespace teskel::registry
