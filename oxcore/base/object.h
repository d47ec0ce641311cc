// Counted objects: the root class OXMemory, the root interface IOXType, the copy interface
// IOXCloning, the owning holder Ref, and class names of run-time types.
//
// Every counted class is one single-inheritance chain OXMemory <- IOXType <- interfaces <- class,
// so an object and each interface it implements share one address. The count is 1 when an object is
// made by the class allocation, and immortal (RefCount reads kImmortal) for objects in static
// storage; a negative count turns Retain, Release and AutoRelease into no-ops.
//
// Retain and Release are one locked read-modify-write each, with no read of the count before it:
// under contention a plain read first would fetch the cache line once for reading and again for
// the write. The immortality test is made on the value the instruction returns. So that the
// unconditional add or subtract can never move an immortal count to 0 or across the 32-bit limit,
// an immortal object's word holds kImmortalWord (-2^30) rather than kImmortal; it drifts by one
// per unmatched Retain or Release and is set back to kImmortalWord whenever the drift passes
// 2^24, so it stays far below 0 whatever the threads do.
//
// The table of virtual operations: slot 0 the destructor, then Equals, Hash, Describe and Kind
// (slots 1 to 4), then each interface's own operations after its base's, in the order and with the
// slot numbers its header gives (IOXCloning's Copy is slot 5). A slot number counts the destructor
// as one slot, whatever entries the ABI gives it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <typeinfo>
#include <utility>

#include "oxcore/base/value_kind.h"

namespace oxcore {

// One UTF-16 code unit. Every string of the library is a sequence of these.
using unichar = char16_t;

// Selects the autoreleased form of a creation function: NewString(kAutoRelease, ...).
struct AutoReleaseTag {
  explicit constexpr AutoReleaseTag() = default;
};
inline constexpr AutoReleaseTag kAutoRelease{};

class IOXType;

namespace data {
class IOXString;
class IOXStringAppender;
}  // namespace data

namespace base {

// Root of every library class whose run-time type the `%&` conversion names: counted objects and
// exceptions alike. It adds nothing but the virtual destructor, which both families have anyway.
class OXTyped {
 public:
  virtual ~OXTyped() = default;
};

// The extra, zero-filled tail of a variable-length object: new (ExtraBytes{n}) T(...).
struct ExtraBytes {
  std::size_t bytes;
};

template <class T>
class Immortal;

// The C-heap functions behind the class allocation (base/allocators.h).
void* AllocateUninitializedOrThrow(std::size_t size);
void FreeMemory(void* memory) noexcept;
void FreeMemory(void* memory, std::size_t size) noexcept;

class OXMemory : public OXTyped {
 public:
  static constexpr int32_t kImmortal = INT32_MIN;

  // Class allocation: memory comes from and returns to the C heap (through the thread's block
  // cache, thread/block_cache.h). Failure throws OXOutOfMemory "Out of memory" and nothing is
  // allocated.
  static void* operator new(std::size_t size) { return AllocateUninitializedOrThrow(size); }
  static void* operator new(std::size_t size, ExtraBytes extra);  // zero-filled size + extra
  static void* operator new(std::size_t, void* where) noexcept { return where; }
  static void operator delete(void* memory) noexcept { FreeMemory(memory); }
  static void operator delete(void* memory, ExtraBytes) noexcept { FreeMemory(memory); }
  static void operator delete(void*, void*) noexcept {}

  // The number of owning references, or kImmortal.
  int32_t RefCount() const noexcept {
    const int32_t count = count_.load(std::memory_order_relaxed);
    return count < 0 ? kImmortal : count;
  }
  bool IsImmortal() const noexcept { return count_.load(std::memory_order_relaxed) < 0; }

 protected:
  OXMemory() noexcept : count_(1) {}
  OXMemory(const OXMemory&) noexcept : count_(1) {}
  OXMemory& operator=(const OXMemory&) noexcept { return *this; }
  ~OXMemory() override = default;

  void MakeImmortal() noexcept { count_.store(kImmortalWord, std::memory_order_relaxed); }

  // For a class whose objects are made only by the plain class allocation (no tail, never built
  // in a block of another size): its `operator delete(void*, std::size_t)` gives an object back
  // by its size, which spares asking the C heap for the block's.
  static void FreeSized(void* memory, std::size_t size) noexcept { FreeMemory(memory, size); }

 private:
  static constexpr int32_t kImmortalWord = INT32_MIN / 2;
  static constexpr int32_t kImmortalDrift = 1 << 24;

  // Called with the value a counting instruction found in an immortal object's word.
  void Settle(int32_t found) const noexcept {
    const int32_t drift = found - kImmortalWord;
    if (drift > kImmortalDrift || drift < -kImmortalDrift) {
      count_.store(kImmortalWord, std::memory_order_relaxed);
    }
  }

  friend class ::oxcore::IOXType;
  template <class T>
  friend class Immortal;

  mutable std::atomic<int32_t> count_;
};

// A process-wide object in static storage: built in place as immortal, never destroyed (the type
// has a trivial destructor, so nothing runs at exit). Use as a function-local static for
// thread-safe first-use construction: `static Immortal<ASCII> instance; return instance.get();`.
template <class T>
class Immortal {
 public:
  template <class... Args>
  explicit Immortal(Args&&... args) : object_(new (storage_) T(std::forward<Args>(args)...)) {
    object_->MakeImmortal();
  }
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;

  T* get() const noexcept { return object_; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
  T* object_;
};

}  // namespace base

class IOXType : public base::OXMemory {
 public:
  ~IOXType() override = default;

  // Slot 1: true exactly when `other` is this object.
  virtual bool Equals(const IOXType* other) const;
  // Slot 2: the object's address (low 32 bits).
  virtual uint32_t Hash() const;
  // Slot 3: appends "<%& %#p>": the class name and the address.
  virtual void Describe(data::IOXStringAppender& out) const;
  // Slot 4: what this object is (base/value_kind.h); kOther unless a value interface says more.
  virtual base::ValueKind Kind() const noexcept { return base::ValueKind::kOther; }

  // Null-tolerant counting. Each change is one atomic read-modify-write.
  template <class T>
  static T* Retain(T* object) noexcept {
    RetainObject(object);
    return object;
  }
  // The last reference and an immortal word share one test in line, so the common path is the
  // locked subtract and one branch; telling them apart (and the delete) is out of line.
  static void Release(const IOXType* object) noexcept {
    if (object == nullptr) return;
    const int32_t found = object->count_.fetch_sub(1, std::memory_order_acq_rel);
    if (found <= 1) ReleaseLast(object, found);
  }
  // Release of a reference that a container gives up as it is destroyed, where the reference is
  // usually the only one: a count that reads 1 is the caller's own, which no other thread can
  // reach, so the object goes without a locked instruction. Otherwise as Release (a shared
  // object pays one plain read more than Release, which is why Release itself does not read).
  static void ReleaseHeld(const IOXType* object) noexcept {
    if (object != nullptr && object->count_.load(std::memory_order_acquire) == 1) {
      delete object;
      return;
    }
    Release(object);
  }
  // Hands the caller's reference to the calling thread's current pool. Without a pool the object
  // leaks and an ERROR line is logged.
  template <class T>
  static T* AutoRelease(T* object) noexcept {
    AutoReleaseInline(object);
    return object;
  }

 private:
  static void RetainObject(const IOXType* object) noexcept {
    if (object == nullptr) return;
    const int32_t found = object->count_.fetch_add(1, std::memory_order_relaxed);
    if (found < 0) object->Settle(found);
  }
  // AutoRelease's common case (the thread's pool with room in its block) in line, and the call
  // for the rest; defined in base/autorelease_pool.h, which this header includes at its end.
  static inline void AutoReleaseInline(const IOXType* object) noexcept;
  static void AutoReleaseObject(const IOXType* object) noexcept;
  // Release's rare end: `found` (at most 1) is the count the subtract found.
  static void ReleaseLast(const IOXType* object, int32_t found) noexcept;
};

template <class T>
inline T* Retain(T* object) noexcept {
  return IOXType::Retain(object);
}
inline void Release(const IOXType* object) noexcept { IOXType::Release(object); }
template <class T>
inline T* AutoRelease(T* object) noexcept {
  return IOXType::AutoRelease(object);
}

namespace util {

// Adds Copy: an immutable object with the same value, as an owned reference.
class IOXCloning : public IOXType {
 public:
  virtual IOXType* Copy() const = 0;  // slot 5
};

}  // namespace util

// The owning holder of one counted object. Destroying it releases the object; assigning to it
// autoreleases the old value (so borrowers stay valid until the pool drains) and retains the new.
// Made from a pointer it retains (Ref<T>(p), explicitly) or takes over an owned reference
// (Ref<T>::Adopt(p)); Clear releases at once.
template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  explicit Ref(T* object) noexcept : object_(Retain(object)) {}
  Ref(const Ref& other) noexcept : object_(Retain(other.object_)) {}
  Ref(Ref&& other) noexcept : object_(other.Detach()) {}
  ~Ref() { Release(object_); }

  // Takes over an owned reference without retaining it.
  static Ref Adopt(T* owned) noexcept {
    Ref ref;
    ref.object_ = owned;
    return ref;
  }

  Ref& operator=(T* object) noexcept {
    if (object != object_) {
      AutoRelease(object_);
      object_ = Retain(object);
    }
    return *this;
  }
  Ref& operator=(const Ref& other) noexcept { return *this = other.object_; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      T* incoming = other.Detach();
      if (incoming == object_) {
        Release(incoming);  // we already hold one reference to it
      } else {
        AutoRelease(object_);
        object_ = incoming;
      }
    }
    return *this;
  }

  // Stores an owned reference (the old value is autoreleased, the new one not retained again).
  void Reset(T* owned) noexcept {
    if (owned == object_) {
      Release(owned);
      return;
    }
    AutoRelease(object_);
    object_ = owned;
  }

  // Releases the object now (not through the pool) and holds nothing.
  void Clear() noexcept {
    T* object = object_;
    object_ = nullptr;
    Release(object);
  }

  T* Detach() noexcept {
    T* object = object_;
    object_ = nullptr;
    return object;
  }

  T* get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  T& operator*() const noexcept { return *object_; }
  operator T*() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

namespace base {

// The qualified class name of a run-time type, namespaces joined by "::"
// ("oxcore::data::MutableString"). A leading "class " (as some runtimes spell names) is dropped.
data::IOXString* ClassName(const std::type_info& type);  // autoreleased
void AppendClassName(const std::type_info& type, data::IOXStringAppender& out);

}  // namespace base
}  // namespace oxcore

// The pools, for AutoRelease in line (that header includes this one first).
#include "oxcore/base/autorelease_pool.h"
