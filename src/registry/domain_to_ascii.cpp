// Domains outside ASCII through libidn2's UTS #46 processing, as the HTTP client converts them; ASCII ones lower-cased.
#include "registry/domain_to_ascii.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

namespace teskel::registry {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

/// The UTS #46 deviation characters (ß, ς, zero width non-joiner and joiner) in UTF-8: the only
/// ones that transitional processing maps otherwise than nontransitional.
bool has_deviation_character(std::string_view domain) {
  constexpr std::array<std::string_view, 4> deviations = {"\xC3\x9F", "\xCF\x82", "\xE2\x80\x8C", "\xE2\x80\x8D"};
  return std::any_of(deviations.begin(), deviations.end(),
                     [domain](std::string_view deviation) { return domain.find(deviation) != std::string_view::npos; });
}

/// libidn2's conversion of `domain` with `flags`; nothing when it refuses the domain or maps it to nothing.
std::optional<std::string> idn2_convert(const std::string& domain, int flags) {
  char* converted = nullptr;
  const int status = idn2_to_ascii_8z(domain.c_str(), &converted, flags);
  const std::unique_ptr<char, void (*)(void*)> owned(converted, idn2_free);
  if (status != IDN2_OK || converted == nullptr || *converted == '\0') return std::nullopt;
  return std::string(converted);
}

}  // namespace

core::Result<std::string> domain_to_ascii(std::string_view domain) {
  if (is_ascii(domain)) {
    std::string lower(domain);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
  }
  if (domain.find('\0') != std::string_view::npos) return core::fail("invalid domain character");
  const std::string text(domain);
  // Nontransitional first: it is the standard's own processing ("faß.de" keeps its "ß").
  if (auto converted = idn2_convert(text, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL)) return std::move(*converted);
  // libidn2 adds IDNA2008's rules to the standard's and refuses emoji, for one. The HTTP client,
  // refused there, retries with these flags; the name it then fetches is taken here. Not for a
  // deviation character: transitional processing turns "ß" into "ss" and "ς" into "σ" and drops
  // joiners, so it would fetch another host than the URL names, or take a joiner that the
  // standard refuses outside its narrow contexts.
  if (!has_deviation_character(text)) {
    if (auto converted = idn2_convert(text, IDN2_TRANSITIONAL)) return std::move(*converted);
  }
  return core::fail("invalid international domain name");
}

}  // namespace teskel::registry
