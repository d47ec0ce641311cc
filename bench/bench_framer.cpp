// The record framer's rows: finding where a record ends in the bytes received, beside decoding the
// same bytes (what a connection does with a record once the framer has found it complete), for
// the representative value and a list of a million short strings.
#include <cstdint>
#include <string>
#include <vector>

#include "bench/loop.h"
#include "bench/support.h"
#include "oxcore/base/object.h"
#include "oxcore/io/record_framer.h"

namespace {

using namespace oxcore;

// Scans the bytes of `value` (owned, taken over) once per operation.
void Scan(oxbench::Loop& loop, IOXType* value) {
  Ref<IOXType> held = Ref<IOXType>::Adopt(value);
  const std::vector<uint8_t> bytes = oxbench::SerializedBytes(value);
  io::RecordFramer framer;
  if (framer.Scan(bytes.data(), bytes.size()) != io::RecordFramer::kComplete ||
      framer.RecordSize() != bytes.size()) {
    loop.Fail("the framer did not find the record's end");
    return;
  }
  loop.ExpectAllocsPerOp(0);
  loop.SetNote(std::to_string(bytes.size()) + " bytes");
  const uint8_t* at = bytes.data();
  const std::size_t size = bytes.size();
  io::RecordFramer* f = &framer;
  loop.Run([f, at, size] {
    f->Reset(0);
    oxbench::DoNotOptimize(f->Scan(at, size));
  });
}

OXBENCH(ScanRepresentative, "Framer/scan representative value", 200000) {
  Scan(loop, oxbench::NewRepresentativeValue());
}
OXBENCH(ScanShortStrings, "Framer/scan list of 1M short strings", 20) {
  Scan(loop, oxbench::NewShortStrings(1000000));
  loop.SetItemsPerOp(1000000, "strings");
}

}  // namespace
