// Path, URL and whole-document checks of the registry.
#include <gtest/gtest.h>

#include "registry/registry_document.hpp"
#include "registry/validation.hpp"

namespace teskel::registry {
namespace {

// Error texts shared by several cases, compared byte for byte with the rendered errors.
constexpr const char* not_single = "value is not a single safe path component";
constexpr const char* unsafe_chars = "value contains characters that are unsafe in portable paths";
constexpr const char* traversal_error = "path is not relative or contains traversal components";

// One row of the path and URL tables. For safe_path_component only success or failure and the
// error text are compared. The other tables also compare the normalised value.
struct Case {
  const char* input;
  const char* expected;  // normalised value, or the error text when `ok` is false
  bool ok;
};

// The cases show two stages. Input that does not reduce to exactly one normal name ("", ".", "..",
// "a/b", "/a", "./a") is 'not single'. Input that does reduce to one name but carries extra bytes,
// such as a trailing slash, a space, a backslash or a non-ASCII letter, fails the character test.
// "..." counts as an ordinary name.
TEST(SafePathComponent, AcceptsOneNormalNameOfPortableBytes) {
  const Case cases[] = {
      {"agent", "", true},
      {"...", "", true},
      {"My-Agent_1.0+x", "", true},
      {"1.2.3-beta.1+build.7", "", true},
      {"", not_single, false},
      {".", not_single, false},
      {"..", not_single, false},
      {"a/b", not_single, false},
      {"/a", not_single, false},
      {"./a", not_single, false},
      {"a/", unsafe_chars, false},
      {"a//", unsafe_chars, false},
      {"a/.", unsafe_chars, false},
      {"my agent", unsafe_chars, false},
      {"agént", unsafe_chars, false},
      {"a\\b", unsafe_chars, false},
  };
  for (const Case& c : cases) {
    const auto result = safe_path_component(c.input);
    EXPECT_EQ(result.has_value(), c.ok) << c.input;
    // Only the error of an expected failure is rendered; a wrongly succeeding input has already
    // been reported above.
    if (!c.ok && !result) {
      EXPECT_EQ(result.error().render(), c.expected) << c.input;
    }
  }
}

// Leading "./", repeated and trailing slashes and "." components are dropped, and what remains
// must not be empty. An absolute path or any ".." component is refused, even one that would stay
// inside the tree, as in "bin/../agent".
TEST(SafeRelativePath, NormalisesOrRefuses) {
  const Case cases[] = {
      {"bin/agent", "bin/agent", true},
      {"./bin//agent/", "bin/agent", true},
      {"a/./b", "a/b", true},
      {"agent", "agent", true},
      {".", "registry command is empty", false},
      {"", "registry command is empty", false},
      {"./", "registry command is empty", false},
      {"/usr/bin/agent", traversal_error, false},
      {"bin/../agent", traversal_error, false},
      {"..", traversal_error, false},
  };
  for (const Case& c : cases) {
    const auto result = safe_relative_path(c.input);
    ASSERT_EQ(result.has_value(), c.ok) << c.input;
    EXPECT_EQ(result ? *result : result.error().render(), c.expected) << c.input;
  }
}

// The wrapper passes the normalised path through on success. On failure it puts the command, in
// backticks, ahead of the inner error text.
TEST(SafeRelativeCommand, NamesTheCommand) {
  EXPECT_EQ(safe_relative_command("../x").error().render(),
            std::string("registry command `../x` is not a safe relative path: ") + traversal_error);
  EXPECT_EQ(*safe_relative_command("./dist/agent"), "dist/agent");
}

// The accepted URLs come back in normalised form: the scheme is lower-cased, a missing "//" is
// supplied, backslashes are read as slashes, spaces in the path are percent-encoded, and an empty
// path becomes "/". A URL that parses with any scheme but http or https gets the scheme error. A
// parse failure quotes the input and gives the parser's reason.
TEST(ValidateDownloadUrl, AcceptsAbsoluteHttpAndHttpsInTheirStandardForm) {
  const Case cases[] = {
      {"https://example.test/a.tar.gz", "https://example.test/a.tar.gz", true},
      {"http://127.0.0.1:8080/agent", "http://127.0.0.1:8080/agent", true},
      {"HTTPS://example.test/a.zip", "https://example.test/a.zip", true},
      {"http:foo", "http://foo/", true},
      {"https://h/a b", "https://h/a%20b", true},
      {"https:\\\\h\\x", "https://h/x", true},
      {"ftp://example.test/a.zip", "agent archive URL must use HTTPS or HTTP", false},
      {"file:///tmp/a.zip", "agent archive URL must use HTTPS or HTTP", false},
      {"mailto:a@b.c", "agent archive URL must use HTTPS or HTTP", false},
      {"data:application/zip;base64,UEsFBg==", "agent archive URL must use HTTPS or HTTP", false},
      {"javascript:alert(1)", "agent archive URL must use HTTPS or HTTP", false},
      {"agent.tar.gz", "invalid archive URL `agent.tar.gz`: relative URL without a base", false},
      {"", "invalid archive URL ``: relative URL without a base", false},
      {"/abs/path.zip", "invalid archive URL `/abs/path.zip`: relative URL without a base", false},
      {"https://exa mple.test/x", "invalid archive URL `https://exa mple.test/x`: invalid domain character", false},
      {"https://h:99999/x", "invalid archive URL `https://h:99999/x`: invalid port number", false},
      {"https://", "invalid archive URL `https://`: empty host", false},
  };
  for (const Case& c : cases) {
    const auto result = validate_download_url(c.input);
    ASSERT_EQ(result.has_value(), c.ok) << c.input;
    EXPECT_EQ(result ? *result : result.error().render(), c.expected) << c.input;
  }
}

// A manifest with only id, name and version set, the name copied from the id. Its distribution is
// empty, so only the id, version and duplicate checks can fail.
AgentManifest agent(std::string id, std::string version = "1.0.0") {
  AgentManifest a;
  a.id = std::move(id);
  a.name = a.id;
  a.version = std::move(version);
  return a;
}

// A binary target with a valid https archive by default, so each case changes only the command or
// URL it tests.
BinaryTarget target(std::string cmd, std::string archive = "https://example.test/a.tar.gz") {
  BinaryTarget t;
  t.archive = std::move(archive);
  t.cmd = std::move(cmd);
  return t;
}

// Each agent's id and version are checked as single path components, then each binary target's
// command and archive URL. Targets are checked under any platform key, including an unknown one
// such as other-os. Ids are compared exactly, so "A" and "a" do not clash, and a command that
// normalises cleanly, such as "./bin//a/", passes.
TEST(ValidateRegistry, ReportsTheFirstFaultInDocumentOrder) {
  struct DocCase {
    std::vector<AgentManifest> agents;
    const char* expected;  // empty: valid
  };
  auto with_binary = [](AgentManifest a, const char* key, BinaryTarget t) {
    a.distribution.binary.emplace(key, std::move(t));
    return a;
  };
  const DocCase cases[] = {
      {{}, ""},
      {{agent("a"), agent("b")}, ""},
      {{agent("A"), agent("a")}, ""},  // ids compare byte for byte
      {{agent("my agent")},
       "unsafe registry agent id `my agent`: value contains characters that are unsafe in portable paths"},
      {{agent("a/b")}, "unsafe registry agent id `a/b`: value is not a single safe path component"},
      {{agent("a", "")}, "unsafe registry agent version ``: value is not a single safe path component"},
      {{agent("a"), agent("a")}, "registry contains duplicate agent id `a`"},
      // An unsafe entry fails on that before its id is compared with the others.
      {{agent("a"), agent("a", "../1")},
       "unsafe registry agent version `../1`: value is not a single safe path component"},
      {{with_binary(agent("a"), "other-os", target("../escape"))},
       "registry command `../escape` is not a safe relative path: path is not relative or contains traversal "
       "components"},
      {{with_binary(agent("a"), "linux-x86_64", target("."))},
       "registry command `.` is not a safe relative path: registry command is empty"},
      {{with_binary(agent("a"), "linux-x86_64", target("bin/a", "ftp://example.test/a"))},
       "agent archive URL must use HTTPS or HTTP"},
      {{with_binary(agent("a"), "linux-x86_64", target("bin/a", "a.zip"))},
       "invalid archive URL `a.zip`: relative URL without a base"},
      {{with_binary(agent("a"), "linux-x86_64", target("./bin//a/"))}, ""},
  };
  for (const DocCase& c : cases) {
    Registry registry{"1", c.agents};
    const auto result = validate_registry(registry);
    if (std::string(c.expected).empty()) {
      EXPECT_TRUE(result) << result.error().render();
    } else {
      ASSERT_FALSE(result) << c.expected;
      EXPECT_EQ(result.error().render(), c.expected);
    }
  }
}

}  // namespace
}  // namespace teskel::registry
