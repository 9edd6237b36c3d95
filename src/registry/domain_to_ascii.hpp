// A URL's domain in the ASCII form that name lookups and the HTTP client use.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace teskel::registry {

/// The URL standard's domain to ASCII (not strict) over percent-decoded, valid UTF-8: UTS #46
/// nontransitional processing with NFC input through libidn2, which is also what the HTTP client
/// would use, so that a domain read here is one it can fetch. An ASCII domain with no label
/// starting with "xn--" is only lower-cased. Fails with "invalid international domain name" when
/// libidn2 refuses the domain or maps it to nothing, and with "invalid domain character" for a
/// zero byte, which libidn2 cannot be given. libidn2 also applies the IDNA2008 label rules, so a
/// few domains that the standard takes are refused (a label outside ASCII that starts or ends with
/// "-" or runs past 63 bytes, symbols such as emoji): the HTTP client could not fetch those either.
core::Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace teskel::registry
