// Reads an absolute URL the way the WHATWG URL standard's parser does (browsers, Node.js).
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace teskel::registry {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string href;    // the URL serialized in its standard form
};

/// Parses `text` as an absolute URL without a base: surrounding spaces and control characters
/// are dropped and tabs and newlines removed; a special scheme (http, https, ws, wss, ftp, file)
/// takes backslashes as slashes and any number of them after the colon; hosts are lower-cased,
/// percent-decoded and checked, numeric IPv4 forms normalised, IPv6 addresses compressed; default
/// ports are dropped; "." and ".." path segments are resolved; characters outside the allowed
/// sets are percent-encoded; a domain is converted to ASCII (domain_to_ascii), so that the host
/// checked here is the host that the HTTP client fetches. Fails with the parser's reason
/// ("relative URL without a base", "empty host", "invalid port number", "invalid IPv4 address",
/// "invalid IPv6 address", "invalid domain character", "invalid international domain name").
core::Result<ParsedUrl> parse_absolute_url(std::string_view text);

}  // namespace teskel::registry
