#include "oxcore/base/object.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

#include "oxcore/base/allocators.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/data/string_appender.h"
#include "oxcore/impl/builders.h"
#include "oxcore/util/log.h"

namespace oxcore {
namespace base {

void* OXMemory::operator new(std::size_t size, ExtraBytes extra) {
  if (extra.bytes > SIZE_MAX - size) ThrowOutOfMemory();
  return AllocateOrThrow(size + extra.bytes);
}

void AppendClassName(const std::type_info& type, data::IOXStringAppender& out) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  const char* name = (status == 0 && demangled != nullptr) ? demangled : type.name();
  // Runtimes that spell a class as "class oxcore::..." get the prefix dropped; "struct " stays.
  if (std::strncmp(name, "class ", 6) == 0) name += 6;
  try {
    out.AppendCString(name);
  } catch (...) {
    std::free(demangled);
    throw;
  }
  std::free(demangled);
}

data::IOXString* ClassName(const std::type_info& type) {
  impl::UTF16BuilderT<255> builder;
  AppendClassName(type, builder);
  return builder.ToString(kAutoRelease);
}

}  // namespace base

bool IOXType::Equals(const IOXType* other) const { return other == this; }

void IOXType::ReleaseLast(const IOXType* object, int32_t found) noexcept {
  if (found == 1) {
    delete object;
  } else if (found < 0) {
    object->Settle(found);
  }
}

uint32_t IOXType::Hash() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }

void IOXType::Describe(data::IOXStringAppender& out) const {
  out.AppendFormat("<%& %#p>", static_cast<const void*>(this), static_cast<const void*>(this));
}

}  // namespace oxcore
