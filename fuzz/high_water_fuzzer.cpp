// The high-water record reader: parsing, validation, and the re-verification of its signed
// texts. A record that reads as valid must also write and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_common.h"
#include "updates/high_water.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = qb::fuzz::as_text(data, size);
  if (text.size() > qb::updates::kHighWaterMaxBytes) {
    return 0; // the reader refuses these by size before parsing
  }
  const auto record = qb::updates::parse_high_water_record(text);
  if (!record || !qb::updates::validate_high_water_record(*record)) {
    return 0;
  }
  const auto written = qb::updates::serialize_high_water_record(*record);
  if (!written) {
    std::abort(); // a valid record must always serialize
  }
  const auto again = qb::updates::parse_high_water_record(*written);
  if (!again || !(*again == *record)) {
    std::abort(); // and read back as the same record
  }
  (void)qb::updates::restore_high_water(*record, qb::fuzz::kPublicKey, qb::fuzz::settings());
  return 0;
}
