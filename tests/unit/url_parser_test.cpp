#include "registry/url_parser.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace teskel::registry {
namespace {

/// Each input read as a URL: its standard form, or "!" and the reason for which it is refused.
void expect_read_as(const std::vector<std::pair<std::string, std::string>>& cases) {
  for (const auto& [input, expected] : cases) {
    const auto url = parse_absolute_url(input);
    EXPECT_EQ(url ? url->href : "!" + url.error().render(), expected) << input;
  }
}

// Every row was checked against the WHATWG URL parser of Node.js: the standard form it gives, or
// (after "!") the reason for which this parser refuses what Node.js refuses too.
TEST(UrlParser, ReadsUrlsAsTheStandardParserDoes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http:foo", "http://foo/"},
      {"https://h/a b", "https://h/a%20b"},
      {"https:\\\\h\\x", "https://h/x"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"data:text/plain,hi there", "data:text/plain,hi there"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"HTTP://EXAMPLE.com:80/", "http://example.com/"},
      {"https://h:0443/a?b#c", "https://h/a?b#c"},
      {"http://h:8080", "http://h:8080/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://999999999/", "http://59.154.201.255/"},
      {"http://0300.0250.1/", "http://192.168.0.1/"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://h/a/./b/../c/%2e%2E/d", "http://h/a/d"},
      {"http://h/a/..", "http://h/"},
      {"http://u:p@h/", "http://u:p@h/"},
      {"http://a b@h/", "http://a%20b@h/"},
      {"http://@h/", "http://h/"},
      {"http://a@b@h/", "http://a%40b@h/"},
      {"http://h/?a b\"#<>'`{}^", "http://h/?a%20b%22#%3C%3E'%60{}^"},
      {"http://h/a^b{}|`\"<>", "http://h/a^b%7B%7D|%60%22%3C%3E"},
      {"http://h/\xC3\xA9", "http://h/%C3%A9"},
      {" http://h/ ", "http://h/"},
      {"ht\ntp://h/\t", "http://h/"},
      {"foo:///x", "foo:///x"},
      {"foo://h:1/x", "foo://h:1/x"},
      {"file://localhost/etc", "file:///etc"},
      {"file:///C|/x", "file:///C:/x"},
      {"http://%41.com/", "http://a.com/"},
      {"http://h:/", "http://h/"},
      {"http://1.2.3.4.5/", "!invalid IPv4 address"},
      {"http://256.0.0.1/", "!invalid IPv4 address"},
      {"http://1.2.3.09/", "!invalid IPv4 address"},
      {"http://h.0x/", "!invalid IPv4 address"},
      {"foo://a b/", "!invalid domain character"},
      {"https://exa mple.test/x", "!invalid domain character"},
      {"http://a%00b/", "!invalid domain character"},
      {"http://a<b/", "!invalid domain character"},
      {"http://h:65536/", "!invalid port number"},
      {"http://h:8a/", "!invalid port number"},
      {"http://", "!empty host"},
      {"http://u@/", "!empty host"},
      {"http://:80/", "!empty host"},
      {"http://[::1/", "!invalid IPv6 address"},
      {"http://[1::2::3]/", "!invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "!invalid IPv6 address"},
      {"http://%ff/", "!invalid international domain name"},
      {"1http://h/", "!relative URL without a base"},
      {"//h/x", "!relative URL without a base"},
      {"agent.tar.gz", "!relative URL without a base"},
      {"", "!relative URL without a base"},
  };
  expect_read_as(cases);
}

TEST(UrlParser, SchemeIsLowerCase) {
  for (const auto& [input, scheme] : std::vector<std::pair<std::string, std::string>>{
           {"HtTpS://h/", "https"}, {"mailto:a@b.c", "mailto"}, {"Data:,x", "data"}, {"a+b-c.d:x", "a+b-c.d"}}) {
    const auto url = parse_absolute_url(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->scheme, scheme);
  }
}

// Domains where the URL has more than a host; the hosts on their own are in url_hosts.json.
TEST(UrlParser, DomainsAreConvertedToAscii) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://B\u00fccher.Test/a", "https://xn--bcher-kva.test/a"},
      {"https://\u00dc.COM", "https://xn--tda.com/"},
      {"http://u:p@\u00fc:8080/", "http://u:p@xn--tda:8080/"},
      {"http://u:p@\U0001f4a9.example:8080/", "http://u:p@xn--ls8h.example:8080/"},
      {"file://\u00fc/x", "file://xn--tda/x"},
      {"foo://\u00fc/x", "foo://%C3%BC/x"},  // an opaque host is only percent-encoded
  };
  expect_read_as(cases);
}

// One table of hosts, each read in "http://{host}/": its ASCII form, or "!" and the reason for
// which it is refused. The test command also reads every host with Node.js's URL
// (url_hosts_node_check.js), which must read it the same way, or as the row's "node" says where the
// row's "why" gives the reason we differ: an ASCII host is never refused, and a host the HTTP
// client could not fetch, or would fetch under another name, is refused.
TEST(UrlParser, HostsReadAsTheTableSays) {
  std::ifstream file(TESKEL_URL_HOSTS_FILE);
  ASSERT_TRUE(file) << TESKEL_URL_HOSTS_FILE;
  const auto rows = nlohmann::json::parse(file);
  ASSERT_FALSE(rows.empty());
  std::vector<std::pair<std::string, std::string>> cases;
  for (const auto& row : rows) {
    const auto host = row.at("host").get<std::string>();
    const auto read = row.at("read").get<std::string>();
    cases.emplace_back("http://" + host + "/", read.starts_with("!") ? read : "http://" + read + "/");
  }
  expect_read_as(cases);
}

}  // namespace
}  // namespace teskel::registry
