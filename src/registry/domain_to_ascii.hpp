// A URL's domain in the ASCII form that name lookups and the HTTP client use.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace teskel::registry {

/// The URL standard's domain to ASCII (not strict) over percent-decoded, valid UTF-8, giving the
/// name that the HTTP client fetches. An ASCII domain is only lower-cased, never refused: the HTTP
/// client sends it as written. Any other goes through libidn2's UTS #46 processing as the HTTP
/// client converts hosts: nontransitional with NFC input, and when that fails, transitional, so
/// that symbols and right-to-left labels, which IDNA2008 refuses but the standard takes, get the
/// name the HTTP client fetches for them ("💩.example" is "xn--ls8h.example"). The transitional
/// attempt is not made for a domain with "ß", "ς" or a zero width joiner or non-joiner, to which
/// it would give another name than the standard's. Fails with "invalid international domain name"
/// when no attempt gives a name (such as a label outside ASCII that starts or ends with "-" or
/// runs past 63 bytes, which the HTTP client cannot convert either), and with "invalid domain
/// character" for a zero byte, which libidn2 cannot be given.
core::Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace teskel::registry
