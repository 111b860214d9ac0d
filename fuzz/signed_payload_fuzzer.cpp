// The signed payload after its signature: domain line, compactness scan, schema, every
// validation rule and the judgement against the running version and the clock. The signature
// would stop almost every mutation before these steps, so they are fuzzed on their own.

#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "updates/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto payload = qb::fuzz::as_text(data, size);
  const auto settings = qb::fuzz::settings();
  const auto manifest = qb::updates::parse_signed_payload(payload, settings.domain_line);
  if (!manifest) {
    return 0;
  }
  const auto validated = qb::updates::validate_manifest(*manifest, settings.release_host_suffix);
  if (validated) {
    (void)qb::updates::evaluate_release(*manifest, *validated, qb::fuzz::kRunningVersion, qb::fuzz::now());
  }
  return 0;
}
