#include "oxcore/system/sys_error.h"
#include "oxcore/thread/tls.h"
#include "oxcore/win32/win32_calls.h"

namespace oxcore::thread::tls {

unsigned long gFastIndex = 64;

Index Allocate() { return win32::OxTlsAlloc(); }

void* Get(Index index) { return win32::OxTlsGetValue(static_cast<DWORD>(index)); }

void Set(Index index, void* value) { win32::OxTlsSetValue(static_cast<DWORD>(index), value); }

namespace {

void WINAPI DisposeRecord(void* record) {
  if (record != nullptr) TLS::DisposeThreadRecord(record);
}

DWORD ExitSlot() {
  static const DWORD slot = [] {
    DWORD allocated = FlsAlloc(&DisposeRecord);
    if (allocated == FLS_OUT_OF_INDEXES) system::ThrowFailedCall("FlsAlloc", GetLastError());
    return allocated;
  }();
  return slot;
}

}  // namespace

void DisposeAtThreadExit(void* record) {
  if (!FlsSetValue(ExitSlot(), record)) system::ThrowFailedCall("FlsSetValue", GetLastError());
}

}  // namespace oxcore::thread::tls
