// Domains through libidn2's UTS #46 processing, ASCII ones without Punycode labels lower-cased.
#include "registry/domain_to_ascii.hpp"

#include <idn2.h>

#include <algorithm>
#include <memory>

namespace teskel::registry {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

/// A label (split on "." only) that starts with "xn--" in any letter case: its Punycode is checked.
bool has_punycode_label(std::string_view domain) {
  while (true) {
    if (domain.size() >= 4 && (domain[0] == 'x' || domain[0] == 'X') && (domain[1] == 'n' || domain[1] == 'N') &&
        domain[2] == '-' && domain[3] == '-') {
      return true;
    }
    const auto dot = domain.find('.');
    if (dot == std::string_view::npos) return false;
    domain.remove_prefix(dot + 1);
  }
}

}  // namespace

core::Result<std::string> domain_to_ascii(std::string_view domain) {
  if (is_ascii(domain) && !has_punycode_label(domain)) {
    std::string lower(domain);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
  }
  if (domain.find('\0') != std::string_view::npos) return core::fail("invalid domain character");
  char* converted = nullptr;
  const int status = idn2_to_ascii_8z(std::string(domain).c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  const std::unique_ptr<char, void (*)(void*)> owned(converted, idn2_free);
  if (status != IDN2_OK || converted == nullptr || *converted == '\0') {
    return core::fail("invalid international domain name");
  }
  return std::string(converted);
}

}  // namespace teskel::registry
