// The registry document as downloaded: read, validated, and summarised into the catalog event.
#include <cstdint>

#include "registry/catalog.hpp"
#include "registry/registry_document.hpp"
#include "registry/validation.hpp"
#include "support/checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using teskel::fuzz::require;
  const auto bytes = teskel::fuzz::as_text(data, size);
  auto registry = teskel::fuzz::read_record_text(bytes, teskel::registry::read_registry);
  if (!registry) return 0;
  if (!teskel::registry::validate_registry(*registry)) return 0;

  // No storage directory exists here, so nothing counts as installed and nothing is read from disk.
  const auto catalog = teskel::registry::summarize(*registry, "/nonexistent/teskel-fuzz-storage");
  require(catalog.size() == registry->agents.size(), "the catalog lost or added agents");
  auto agents = teskel::registry::catalog_to_json(catalog);
  if (!agents) return 0;
  try {
    (void)agents->dump();  // strict: throws on text that is not UTF-8
  } catch (const nlohmann::json::exception&) {
    require(false, "the catalog holds text that is not UTF-8");
  }
  return 0;
}
