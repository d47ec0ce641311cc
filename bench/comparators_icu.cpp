// ICU beside the UTF-8 encoding (built when ICU is found): u_strFromUTF8 and u_strToUTF8 of the
// same 1 KiB texts (support.h) into buffers of the same sizes as the library bodies use.
#include <unicode/ustring.h>

#include <cstdint>
#include <vector>

#include "bench/loop.h"
#include "bench/support.h"

namespace {

// Times ICU's conversions between UTF-16 and UTF-8 on the samples from MakeText. Each direction
// first converts once and checks the status and the written length, so a failed conversion ends in
// loop.Fail and not in a time. The sample's units reach ICU through a reinterpret_cast, which
// needs both unit types to have the same size, as asserted here.
static_assert(sizeof(UChar) == sizeof(oxcore::unichar), "UTF-16 code units");

void ToUTF8(oxbench::Loop& loop, bool ascii) {
  const oxbench::Text1K text = oxbench::MakeText(ascii);
  std::vector<char> out(4096);
  const auto* units = reinterpret_cast<const UChar*>(text.units.data());
  const auto count = static_cast<int32_t>(text.units.size());
  UErrorCode status = U_ZERO_ERROR;
  int32_t written = 0;
  // The explicit count keeps ICU from searching for a terminating NUL.
  u_strToUTF8(out.data(), 4096, &written, units, count, &status);
  if (U_FAILURE(status) || written != static_cast<int32_t>(text.bytes.size())) {
    loop.Fail("u_strToUTF8 of the sample failed");
    return;
  }
  loop.SetBytesPerOp(static_cast<double>(text.bytes.size()));
  loop.Run([&] {
    // ICU functions return at once when the status they receive already holds a failure, so each
    // call gets a fresh one.
    UErrorCode error = U_ZERO_ERROR;
    int32_t n = 0;
    u_strToUTF8(out.data(), 4096, &n, units, count, &error);
    oxbench::DoNotOptimize(n);
    oxbench::ClobberMemory();
  });
}

void FromUTF8(oxbench::Loop& loop, bool ascii) {
  const oxbench::Text1K text = oxbench::MakeText(ascii);
  std::vector<UChar> out(2048);
  const auto* bytes = reinterpret_cast<const char*>(text.bytes.data());
  const auto count = static_cast<int32_t>(text.bytes.size());
  UErrorCode status = U_ZERO_ERROR;
  int32_t written = 0;
  u_strFromUTF8(out.data(), 2048, &written, bytes, count, &status);
  // written counts UTF-16 units, not characters: one outside the Basic Multilingual Plane counts
  // as two.
  if (U_FAILURE(status) || written != static_cast<int32_t>(text.units.size())) {
    loop.Fail("u_strFromUTF8 of the sample failed");
    return;
  }
  loop.SetBytesPerOp(static_cast<double>(count));
  loop.Run([&] {
    UErrorCode error = U_ZERO_ERROR;
    int32_t n = 0;
    u_strFromUTF8(out.data(), 2048, &n, bytes, count, &error);
    oxbench::DoNotOptimize(n);
    oxbench::ClobberMemory();
  });
}

OXBENCH(IcuToAscii, "ICU/u_strToUTF8 1 KB ASCII", 50000) { ToUTF8(loop, true); }
OXBENCH(IcuToMixed, "ICU/u_strToUTF8 1 KB mixed", 50000) { ToUTF8(loop, false); }
OXBENCH(IcuFromAscii, "ICU/u_strFromUTF8 1 KB ASCII", 50000) { FromUTF8(loop, true); }
OXBENCH(IcuFromMixed, "ICU/u_strFromUTF8 1 KB mixed", 50000) { FromUTF8(loop, false); }

}  // namespace
