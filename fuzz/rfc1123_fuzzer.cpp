// The service's date texts (Last-Modified of listings and properties). The
// parser narrows each UTF-16 unit to its low byte, so the input is tried
// both byte by byte and as UTF-16 pairs. Whatever it accepts must be a valid
// instant that formats to a text which parses back to the same second.
#include <string>

#include "core/common/time_format.h"
#include "core/network/storage/common/rest/utility.h"
#include "fuzz/fuzz_check.h"

namespace {

void Check(const std::u16string& text) {
  Common::TimeFormatRFC1123 format;
  Common::CalendarTime value;
  const int result = format.Parse(text, value);
  const int64_t ms = Network::Storage::ParseRfc1123ToMilliseconds(text);
  if (result != 0) {
    FUZZ_CHECK(ms == 0);
    return;
  }
  FUZZ_CHECK(value.valid);
  FUZZ_CHECK(ms == value.epoch_seconds * 1000);
  const int year = value.fields.tm_year + 1900;
  // Two-digit years read as 1969-2068, so only years from 100 on read back.
  if (year < 100 || year > 100000) return;
  std::u16string formatted;
  FUZZ_CHECK(format.Format(value, formatted) == formatted.size() && !formatted.empty());
  Common::CalendarTime again;
  FUZZ_CHECK(format.Parse(formatted, again) == 0);
  FUZZ_CHECK(again.valid && again.epoch_seconds == value.epoch_seconds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check(fuzz::WidenBytes(fuzz::AsText(data, size)));
  Check(fuzz::PairsAsUtf16(fuzz::AsText(data, size)));
  return 0;
}
