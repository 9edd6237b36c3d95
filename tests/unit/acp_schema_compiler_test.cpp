// The schema compiler on small schemas: what each keyword makes of a node, and what it refuses.
#include <gtest/gtest.h>

#include "acp/schema_node.hpp"

namespace teskel::acp::schema_detail {
namespace {

// Each case compiles a "$defs" object and reads the input through its "A" definition.
struct Case {
  const char* what;
  const char* defs;  // the "$defs" object; the value is read as its "A"
  const char* input;
  const char* expected;  // compact JSON of the result, or the error text
};

// Compile errors show as "schema error: " and read errors as "error: ", so one expected string
// covers all three outcomes; find("A") is dereferenced without a check, so every case must define
// A.
std::string outcome(const Case& c) {
  auto compiled = CompiledSchema::compile(Json{{"$defs", Json::parse(c.defs)}});
  if (!compiled) return "schema error: " + compiled.error().render();
  auto read = read_node(*compiled->find("A"), Json::parse(c.input));
  return read ? read->dump() : "error: " + read.error().render();
}

// Makes gtest failure output name the case by its what text rather than by the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class CompiledAs : public testing::TestWithParam<Case> {};

TEST_P(CompiledAs, ReadsOrRefuses) {
  const Case& c = GetParam();
  EXPECT_EQ(outcome(c), c.expected) << c.defs << " reading " << c.input;
}

// The rows pin the output shape: format double turns 2 into 2.0, minimum and maximum are shown as
// doubles such as 1.0, properties come out in schema order (b before a) with the extra key c
// dropped, a default of 7 fills a missing a, and annotation keywords accept any value such as [1].
constexpr Case keyword_cases[] = {
    {"type list with null", R"({"A":{"type":["string","null"]}})", "null", "null"},
    {"type list refuses other kinds", R"({"A":{"type":["string","null"]}})", "1",
     "error: expected string or null, found integer"},
    {"const takes its kind", R"({"A":{"const":"x"}})", "1", "error: expected string, found integer"},
    {"enum", R"({"A":{"enum":["a","b"]}})", R"("c")", "error: unknown variant `c`, expected one of `a`, `b`"},
    {"integer format", R"({"A":{"type":"integer","format":"uint8"}})", "256",
     "error: integer 256 out of range for uint8"},
    {"double format", R"({"A":{"type":"number","format":"double"}})", "2", "2.0"},
    {"minimum", R"({"A":{"type":"integer","minimum":1}})", "0", "error: number 0 is below the minimum 1.0"},
    {"maximum", R"({"A":{"type":"integer","maximum":1}})", "2", "error: number 2 is above the maximum 1.0"},
    {"items", R"({"A":{"type":"array","items":{"type":"string"}}})", R"(["a",1])",
     "error: expected string, found integer at [1]"},
    {"invalid items skipped",
     R"({"A":{"type":"array","items":{"type":"string"},"x-deserialize-skip-invalid-items":true}})", R"(["a",1])",
     R"(["a"])"},
    {"properties: required, schema order, extra keys dropped",
     R"({"A":{"type":"object","properties":{"b":{"type":"integer"},"a":{}},"required":["a"]}})",
     R"({"a":1,"c":2,"b":3})", R"({"b":3,"a":1})"},
    {"required without a property", R"({"A":{"type":"object","properties":{},"required":["a"]}})", "{}",
     "error: missing field `a`"},
    {"additionalProperties true keeps extra keys", R"({"A":{"type":"object","additionalProperties":true}})",
     R"({"k":[1]})", R"({"k":[1]})"},
    {"additionalProperties schema reads extra keys",
     R"({"A":{"type":"object","additionalProperties":{"type":"string"}}})", R"({"k":1})",
     "error: expected string, found integer at k"},
    {"unevaluatedProperties true keeps extra keys",
     R"({"A":{"allOf":[{"$ref":"#/$defs/B"}],"unevaluatedProperties":true},"B":{"type":"object"}})", R"({"k":1})",
     R"({"k":1})"},
    {"lone $ref is its target", R"({"A":{"$ref":"#/$defs/B"},"B":{"type":"string"}})", "1",
     "error: expected string, found integer"},
    {"anyOf with a null branch is nullable",
     R"({"A":{"anyOf":[{"$ref":"#/$defs/B"},{"type":"null"}]},"B":{"type":"string"}})", "null", "null"},
    {"oneOf of constants is an enum",
     R"({"A":{"oneOf":[{"const":"a","type":"string"},{"const":"b","type":"string"}]}})", R"("c")",
     "error: unknown variant `c`, expected one of `a`, `b`"},
    {"discriminator picks the branch",
     R"({"A":{"discriminator":{"propertyName":"t"},"oneOf":[)"
     R"({"type":"object","properties":{"t":{"const":"x","type":"string"},"x":{"type":"integer"}},)"
     R"("required":["t","x"]},)"
     R"({"type":"object","properties":{"t":{"const":"y","type":"string"}},"required":["t"]}]}})",
     R"({"t":"z"})", "error: unknown variant `z`, expected one of `x`, `y` at t"},
    {"not", R"({"A":{"type":"object","not":{"type":"object","properties":{"a":{}},"required":["a"]}}})", R"({"a":1})",
     "error: did not match any variant of `A`"},
    {"annotations do not constrain", R"({"A":{"description":"d","title":"t","default":1,"x-side":"agent"}})", "[1]",
     "[1]"},
    {"default filled in", R"({"A":{"type":"object","properties":{"a":{"type":"integer","default":7}}}})", "{}",
     R"({"a":7})"},
};
// Every keyword case runs as its own ReadsOrRefuses test, labelled by what through PrintTo.
INSTANTIATE_TEST_SUITE_P(Keywords, CompiledAs, testing::ValuesIn(keyword_cases));

// A schema that must fail to compile, with the exact text of the error it gives.
struct Refusal {
  const char* what;
  const char* defs;
  const char* error;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.what; }

class Refuses : public testing::TestWithParam<Refusal> {};

// Only the first fault is reported, prefixed by "in $defs/A: "; the last three rows put several
// faults into one schema to pin that order: keywords, then properties, then $ref.
TEST_P(Refuses, WithTheFirstFaultInReadingOrder) {
  const Refusal& r = GetParam();
  auto compiled = CompiledSchema::compile(Json{{"$defs", Json::parse(r.defs)}});
  // Compilation must fail outright, so no reading is tried.
  ASSERT_FALSE(compiled) << r.defs;
  EXPECT_EQ(compiled.error().render(), r.error) << r.defs;
}

// Keywords are read in their order, then the properties, then the `$ref`.
constexpr Refusal refusal_cases[] = {
    {"schema not an object", R"({"A":1})", "in $defs/A: schema is not an object: 1"},
    {"unknown type", R"({"A":{"type":"text"}})", "in $defs/A: unknown type \"text\""},
    {"enum not an array", R"({"A":{"enum":"a"}})", "in $defs/A: enum is not an array"},
    {"format not a string", R"({"A":{"format":1}})", "in $defs/A: format is not a string"},
    {"minimum not a number", R"({"A":{"minimum":"1"}})", "in $defs/A: minimum is not a number"},
    {"maximum not a number", R"({"A":{"maximum":"1"}})", "in $defs/A: maximum is not a number"},
    {"bad items", R"({"A":{"items":1}})", "in $defs/A: schema is not an object: 1"},
    {"bad additionalProperties", R"({"A":{"additionalProperties":1}})", "in $defs/A: schema is not an object: 1"},
    {"allOf not an array", R"({"A":{"allOf":{}}})", "in $defs/A: allOf is not an array"},
    {"bad oneOf branch", R"({"A":{"oneOf":[1]}})", "in $defs/A: schema is not an object: 1"},
    {"discriminator without propertyName", R"({"A":{"discriminator":{}}})",
     "in $defs/A: discriminator without propertyName"},
    {"bad not", R"({"A":{"not":1}})", "in $defs/A: schema is not an object: 1"},
    {"properties not an object", R"({"A":{"properties":[]}})", "in $defs/A: properties is not an object"},
    {"bad property", R"({"A":{"properties":{"a":1}}})", "in $defs/A: property a: schema is not an object: 1"},
    {"required name not a string", R"({"A":{"properties":{},"required":[1]}})",
     "in $defs/A: required name is not a string"},
    {"$ref not a string", R"({"A":{"$ref":1}})", "in $defs/A: $ref is not a string"},
    {"$ref outside $defs", R"({"A":{"$ref":"other.json#/B"}})", "in $defs/A: unsupported $ref other.json#/B"},
    {"unknown $ref", R"({"A":{"$ref":"#/$defs/B"}})", "in $defs/A: unknown $ref #/$defs/B"},
    {"the first refusal in keyword order", R"({"A":{"enum":1,"format":1}})", "in $defs/A: enum is not an array"},
    {"properties before $ref", R"({"A":{"$ref":1,"properties":{"a":1}}})",
     "in $defs/A: property a: schema is not an object: 1"},
    {"keywords before properties before $ref", R"({"A":{"$ref":1,"properties":{"a":1},"enum":1}})",
     "in $defs/A: enum is not an array"},
};
// Each refusal runs as its own test, named through PrintTo.
INSTANTIATE_TEST_SUITE_P(Schemas, Refuses, testing::ValuesIn(refusal_cases));

TEST(CompiledSchema, RefusesADocumentWithoutDefs) {
  // A document that is not an object, one without "$defs", and one whose "$defs" is an array all
  // give the same error.
  for (const char* document : {"[]", "{}", R"({"$defs":[]})"}) {
    auto compiled = CompiledSchema::compile(Json::parse(document));
    ASSERT_FALSE(compiled) << document;
    EXPECT_EQ(compiled.error().render(), "the schema has no $defs");
  }
}

TEST(CompiledSchema, WideObjectsKeepEachMemberOnceInItsPlace) {
  // Kept extra keys, extra keys read through a schema, and a part that takes an object whole,
  // each after other parts have written some of the keys; wide enough that the members are indexed.
  const char* const schemas[] = {
      R"({"A":{"allOf":[{"$ref":"#/$defs/B"},{"$ref":"#/$defs/B"}]},"B":{"type":"object","additionalProperties":true}})",
      R"({"A":{"allOf":[{"$ref":"#/$defs/B"}],"unevaluatedProperties":true},"B":{"type":"object","properties":{"k7":{}}}})",
      R"({"A":{"type":"object","properties":{"k0":{}},"additionalProperties":{"type":"integer"}}})",
  };
  Json wide = Json::object();
  // 3000 members, k0 to k2999, each holding its own index.
  for (int i = 0; i < 3000; ++i) wide["k" + std::to_string(i)] = i;
  for (const char* defs : schemas) {
    // In each schema one part writes some keys before another covers the object, so the dump must
    // match the input exactly: every member once, in its original place.
    auto compiled = CompiledSchema::compile(Json{{"$defs", Json::parse(defs)}});
    ASSERT_TRUE(compiled) << defs;
    auto read = read_node(*compiled->find("A"), wide);
    ASSERT_TRUE(read) << defs << ": " << read.error().render();
    EXPECT_EQ(read->dump(), wide.dump()) << defs;
  }
}

}  // namespace
}  // namespace teskel::acp::schema_detail
