// Reading registry documents: required, optional and null members, duplicates, array forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registry/registry_document.hpp"

namespace teskel::registry {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A document with one agent whose members are `members` (JSON text inside the object).
std::string one_agent(const std::string& members) { return R"({"version":"1","agents":[{)" + members + "}]}"; }

// The four required string members of an agent, to be joined with the members under test;
// one_agent wraps the result in a one-agent document.
const std::string base_url = R"("id":"a","name":"A","version":"1","description":"d")";

// Null for an optional member reads as absent, and unknown members of any shape are skipped. Args
// and env that are left out default to empty. A key repeated inside a map keeps its last value,
// whereas a repeated struct field is refused (see Failures).
TEST(ReadRegistry, ReadsMembersAndDefaults) {
  const auto registry =
      read_registry(one_agent(base_url + R"(,"repository":null,"license":"MIT","unknown":[1,{"x":null}],
      "distribution":{"binary":{"linux-x86_64":{"archive":"https://h/a.zip","cmd":"a","sha256":null}},
                      "npx":null,"uvx":{"package":"p","env":{"K":"1","K":"2"}}})"));
  ASSERT_TRUE(registry) << registry.error().render();
  ASSERT_EQ(registry->agents.size(), 1u);
  const AgentManifest& a = registry->agents[0];
  EXPECT_EQ(a.repository, std::nullopt);
  EXPECT_EQ(a.website, std::nullopt);
  EXPECT_EQ(a.license, "MIT");
  const BinaryTarget& target = a.distribution.binary.at("linux-x86_64");
  EXPECT_TRUE(target.args.empty());
  EXPECT_TRUE(target.env.empty());
  EXPECT_EQ(target.sha256, std::nullopt);
  EXPECT_EQ(a.distribution.npx, std::nullopt);
  ASSERT_TRUE(a.distribution.uvx);
  EXPECT_EQ(a.distribution.uvx->env, (EnvMap{{"K", "2"}}));  // a repeated map key: the later wins
}

// A struct may also be written as an array of its field values in order. The registry is [version,
// agents]. An agent is id, name, version, description, repository, website, license, distribution.
// Distribution is binary, npx, uvx, a binary target is archive, cmd, args, and a package target
// starts with package. Trailing optional fields may be left off, as uvx, env and sha256 are here.
TEST(ReadRegistry, RecordsAsArraysOfFieldValues) {
  const auto registry = read_registry(
      R"(["9", [["a","A","1","d",null,"https://w",null,[{"x":["https://h/a","bin/a",["--acp"]]},["p"]]]]])");
  ASSERT_TRUE(registry) << registry.error().render();
  EXPECT_EQ(registry->version, "9");
  const AgentManifest& a = registry->agents.at(0);
  EXPECT_EQ(a.website, "https://w");
  EXPECT_EQ(a.distribution.binary.at("x").cmd, "bin/a");
  EXPECT_EQ(a.distribution.binary.at("x").args, std::vector<std::string>{"--acp"});
  EXPECT_EQ(a.distribution.npx->package, "p");
  EXPECT_EQ(a.distribution.uvx, std::nullopt);
}

// Only whitespace may follow the one document. Other text, a second document, or empty input is an
// error.
TEST(ReadRegistry, WhiteSpaceOnlyAfterTheDocument) {
  const std::string empty = R"({"version":"1","agents":[]})";
  EXPECT_TRUE(read_registry(empty + " \n\t\r\n"));
  EXPECT_FALSE(read_registry(empty + " x"));
  EXPECT_FALSE(read_registry(empty + empty));
  EXPECT_FALSE(read_registry(""));
}

// Every error must start with the expected text and also carry a location containing " at line ".
// The cases cover missing and repeated fields, null where a value is required, and a wrong JSON
// type at each level of nesting.
TEST(ReadRegistry, Failures) {
  struct Case {
    std::string text;
    const char* error_start;
  };
  const Case cases[] = {
      {R"({"version":"1"})", "missing field `agents`"},
      {R"({"version":"1","agents":null})", "invalid type: null, expected a sequence"},
      {R"("registry")", "invalid type: string \"registry\", expected struct Registry"},
      {R"({"version":"1","agents":[7]})", "invalid type: integer `7`, expected struct AgentManifest"},
      {R"({"version":"1","version":"2","agents":[]})", "duplicate field `version`"},
      {one_agent(R"("id":"a","name":"A","version":"1","distribution":{})"), "missing field `description`"},
      {one_agent(R"("id":"a","name":"A","version":"1","description":null,"distribution":{})"),
       "invalid type: null, expected a string"},
      {one_agent(base_url + R"(,"id":"b","distribution":{})"), "duplicate field `id`"},
      {one_agent(base_url), "missing field `distribution`"},
      {one_agent(base_url + R"(,"distribution":"npx")"), "invalid type: string \"npx\", expected struct Distribution"},
      {one_agent(base_url + R"(,"distribution":{"binary":null})"), "invalid type: null, expected a map"},
      {one_agent(base_url + R"(,"distribution":{"binary":{"x":1}})"),
       "invalid type: integer `1`, expected struct BinaryTarget"},
      {one_agent(base_url + R"(,"distribution":{"binary":{"x":{"archive":"u"}}})"), "missing field `cmd`"},
      {one_agent(base_url + R"(,"distribution":{"npx":true})"),
       "invalid type: boolean `true`, expected struct PackageTarget"},
      {one_agent(base_url + R"(,"distribution":{"npx":{"package":"p","args":null}})"),
       "invalid type: null, expected a sequence"},
      {one_agent(base_url + R"(,"distribution":{"npx":{"package":"p","env":{"K":1}}})"),
       "invalid type: integer `1`, expected a string"},
      // Array form: required fields may not be left off.
      {R"(["1"])", "invalid length 1, expected struct Registry with 2 elements"},
  };
  for (const Case& c : cases) {
    const auto result = read_registry(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_THAT(result.error().render(), StartsWith(c.error_start)) << c.text;
    EXPECT_THAT(result.error().render(), HasSubstr(" at line ")) << c.text;
  }
}

}  // namespace
}  // namespace teskel::registry
