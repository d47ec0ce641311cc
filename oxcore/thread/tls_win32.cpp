#include "oxcore/thread/tls.h"
#include "oxcore/win32/win32_calls.h"

namespace oxcore::thread::tls {

Index Allocate() { return win32::OxTlsAlloc(); }

void* Get(Index index) { return win32::OxTlsGetValue(static_cast<DWORD>(index)); }

void Set(Index index, void* value) { win32::OxTlsSetValue(static_cast<DWORD>(index), value); }

}  // namespace oxcore::thread::tls
