// Event lines: the compact writer against the library's own dump, on any bytes as text and as JSON.
#include <cstdint>
#include <cstring>
#include <string>

#include "json/compact_writer.hpp"
#include "support/checks.hpp"

namespace {

using Json = teskel::json::Json;

void require_same_text(const Json& value) {
  std::string ours;
  teskel::json::append_compact_json(ours, value);
  teskel::fuzz::require(ours == value.dump(-1, ' ', false, Json::error_handler_t::replace),
                        "the event writer differs from the library's dump");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = teskel::fuzz::as_text(data, size);
  // Any bytes as one string (invalid UTF-8 included), as a key, and as a JSON document when they are one.
  require_same_text(Json(std::string(text)));
  require_same_text(Json::object({{std::string(text), 1}}));
  const Json parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) require_same_text(parsed);
  // The first bytes as the numbers they spell.
  if (size >= sizeof(double)) {
    double real = 0;
    std::int64_t integer = 0;
    std::uint64_t natural = 0;
    std::memcpy(&real, data, sizeof real);
    std::memcpy(&integer, data, sizeof integer);
    std::memcpy(&natural, data, sizeof natural);
    require_same_text(Json::array({real, integer, natural}));
  }
  return 0;
}
