// The ACP values the host reads: the first byte picks the type (each request the host serves, each
// answer it awaits, session/update, or a set_config value), the rest is the JSON value.
#include <cstdint>
#include <utility>

#include "acp/message.hpp"
#include "acp/schema_reader.hpp"
#include "support/checks.hpp"
#include "support/same_json.hpp"

namespace {

using teskel::acp::AcpType;
using teskel::acp::Json;
using teskel::fuzz::require;
using teskel::fuzz::same_json;

constexpr std::size_t type_count = static_cast<std::size_t>(AcpType::KillTerminalResponse) + 1;

void check_type(AcpType type, const Json& value) {
  const auto& reader = teskel::acp::type_reader(type);
  const auto copied = reader.read(value);
  const auto moved = reader.read(Json(value));
  require(copied.has_value() == moved.has_value(), "reading a moved value decides otherwise than a copied one");
  if (!copied) {
    require(copied.error().render() == moved.error().render(), "reading a moved value fails otherwise");
    return;
  }
  require(same_json(*copied, *moved), "reading a moved value yields another value");
  // What was read is in the type's shape already: reading it again changes nothing.
  const auto again = reader.read(*copied);
  require(again.has_value(), "a value read as an ACP type does not read again");
  require(same_json(*again, *copied), "reading a read value again changes it");
}

void check_config_value(const Json& value) {
  const auto read = teskel::acp::read_session_config_option_value(value);
  if (!read) return;
  const auto again = teskel::acp::read_session_config_option_value(*read);
  require(again.has_value() && same_json(*again, *read), "a set_config value does not read again as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Json value;
  // Values reach the reader only through the message reader, with its depth limit.
  if (!teskel::acp::parse_message(teskel::fuzz::as_text(data + 1, size - 1), value)) return 0;
  const std::size_t pick = data[0] % (type_count + 1);
  if (pick == type_count) {
    check_config_value(value);
  } else {
    check_type(static_cast<AcpType>(pick), value);
  }
  return 0;
}
