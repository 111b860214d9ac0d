// The whole client path for an endpoint answer: the generic read of the update check, then
// the signed-manifest verification. Mutations of the unsigned members of a seed reach the
// agreement checks behind a valid signature.

#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "updates/generic_update.h"
#include "updates/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto raw = qb::fuzz::as_text(data, size);
  const auto generic = qb::updates::read_generic_update(raw, qb::fuzz::kRunningVersion);
  if (generic) {
    (void)qb::updates::verify_update_response(raw, *generic, qb::fuzz::kPublicKey, qb::fuzz::now(),
                                              qb::fuzz::settings());
  }
  return 0;
}
