// The install marker read back from a storage directory that other processes may have written.
#include <cstdint>

#include "registry/installed_agents.hpp"
#include "support/checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using teskel::fuzz::require;
  const auto bytes = teskel::fuzz::as_text(data, size);
  auto marker = teskel::fuzz::read_record_text(bytes, teskel::registry::read_install_marker);
  if (!marker) return 0;
  // What was read writes back to a marker that reads as the same.
  auto again = teskel::registry::read_install_marker(teskel::registry::write_install_marker(*marker));
  require(again.has_value(), "a written marker does not read back");
  require(*again == *marker, "a written marker reads back as another");
  return 0;
}
