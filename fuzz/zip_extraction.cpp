// A downloaded ZIP archive unpacked into a fresh directory.
#include <cstdint>

#include "support/extraction_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  teskel::fuzz::extract_and_check("https://example.invalid/agent.zip", {reinterpret_cast<const char*>(data), size});
  return 0;
}
