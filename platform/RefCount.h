// Intrusive, thread-safe reference counting shared by every interface-typed
// object of the system (data objects, buffers, operations, threads, locks).
// Their memory comes from the recycled blocks (platform/Recycler.h).
//
// Interfaces are abstract classes deriving virtually from IInterface, so an
// object implementing several interfaces keeps one count.  TRef<T> holds a
// counted reference; TWeakRef<T> is the uncounted back-reference.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/Recycler.h"

namespace kv {

class IInterface : public TRecycled {
public:
  void AddRef() const noexcept { FRefCount.fetch_add(1, std::memory_order_relaxed); }
  // Frees the object when the last counted reference goes.
  void Release() const noexcept {
    if (FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      const_cast<IInterface*>(this)->LastRelease();
    }
  }
  int32_t RefCount() const noexcept { return FRefCount.load(std::memory_order_acquire); }

protected:
  IInterface() noexcept = default;
  IInterface(const IInterface&) noexcept {}  // a copy starts uncounted
  IInterface& operator=(const IInterface&) noexcept { return *this; }
  virtual ~IInterface() = default;
  // Called once when the count drops to zero; deletes by default.
  virtual void LastRelease() noexcept { delete this; }

private:
  mutable std::atomic<int32_t> FRefCount{0};
};

// dynamic_cast<U*>(p), answered from memory for a class asked about before.
// The answer depends only on the class p's object has while it is asked (its
// dynamic type, or the part under construction or destruction) and on where
// p points in it, and the virtual table p's object part points to names
// exactly that: under the Itanium C++ ABI every polymorphic part keeps that
// pointer in its first word.  So each (T, U) pair keeps a few virtual tables
// with the offset from p to its U part, or the answer "none"; a table not
// kept is asked of dynamic_cast, and kept while there is room.
namespace detail {

struct TCastAnswer {
  const void* VTable;
  std::ptrdiff_t Offset;
  bool Found;
};

template <class U, class T>
struct TCastMemo {
  static constexpr size_t kSlots = 8;
  static inline std::atomic<const TCastAnswer*> Slots[kSlots]{};
};

}  // namespace detail

template <class U, class T>
U* InterfaceCast(T* p) noexcept {
  if constexpr (std::is_convertible_v<T*, U*>) {
    return p;
  } else {
#if defined(__GXX_ABI_VERSION)
    static_assert(std::is_polymorphic_v<T>);
    if (p == nullptr) return nullptr;
    using Memo = detail::TCastMemo<std::remove_cv_t<U>, std::remove_cv_t<T>>;
    const void* vtable = nullptr;
    std::memcpy(&vtable, static_cast<const void*>(p), sizeof vtable);
    auto* at = reinterpret_cast<char*>(const_cast<std::remove_cv_t<T>*>(p));
    size_t i = 0;
    for (; i < Memo::kSlots; ++i) {
      const detail::TCastAnswer* a = Memo::Slots[i].load(std::memory_order_acquire);
      if (a == nullptr) break;
      if (a->VTable == vtable) return a->Found ? reinterpret_cast<U*>(at + a->Offset) : nullptr;
    }
    U* r = dynamic_cast<U*>(p);
    for (; i < Memo::kSlots; ++i) {
      if (Memo::Slots[i].load(std::memory_order_acquire) != nullptr) continue;
      const std::ptrdiff_t offset =
          r ? reinterpret_cast<char*>(const_cast<std::remove_cv_t<U>*>(r)) - at : 0;
      auto* a = new (std::nothrow) detail::TCastAnswer{vtable, offset, r != nullptr};
      if (a == nullptr) break;
      const detail::TCastAnswer* expected = nullptr;
      if (Memo::Slots[i].compare_exchange_strong(expected, a, std::memory_order_acq_rel)) break;
      delete a;
    }
    return r;
#else
    return dynamic_cast<U*>(p);
#endif
  }
}

// Counted reference to an object deriving from IInterface.
template <class T>
class TRef {
public:
  using element_type = T;

  TRef() noexcept = default;
  TRef(std::nullptr_t) noexcept {}
  TRef(T* p) noexcept : FPtr(p) { if (FPtr) Base(FPtr)->AddRef(); }
  TRef(const TRef& o) noexcept : TRef(o.FPtr) {}
  TRef(TRef&& o) noexcept : FPtr(std::exchange(o.FPtr, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  TRef(const TRef<U>& o) noexcept : TRef(static_cast<T*>(o.get())) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  TRef(TRef<U>&& o) noexcept : FPtr(static_cast<T*>(o.detach())) {}
  ~TRef() { if (FPtr) Base(FPtr)->Release(); }

  TRef& operator=(const TRef& o) noexcept { TRef(o).swap(*this); return *this; }
  TRef& operator=(TRef&& o) noexcept { TRef(std::move(o)).swap(*this); return *this; }
  TRef& operator=(std::nullptr_t) noexcept { reset(); return *this; }

  T* get() const noexcept { return FPtr; }
  T* operator->() const noexcept { return FPtr; }
  T& operator*() const noexcept { return *FPtr; }
  explicit operator bool() const noexcept { return FPtr != nullptr; }

  void reset() noexcept { TRef().swap(*this); }
  void swap(TRef& o) noexcept { std::swap(FPtr, o.FPtr); }
  // Gives up ownership without releasing.
  T* detach() noexcept { return std::exchange(FPtr, nullptr); }

  // Interface query: a counted reference to U when the object implements it, else empty.
  template <class U>
  TRef<U> As() const noexcept { return TRef<U>(InterfaceCast<U>(FPtr)); }

  friend bool operator==(const TRef& a, const TRef& b) noexcept { return a.FPtr == b.FPtr; }
  friend bool operator==(const TRef& a, std::nullptr_t) noexcept { return a.FPtr == nullptr; }

private:
  static const IInterface* Base(const T* p) noexcept { return static_cast<const IInterface*>(p); }
  T* FPtr = nullptr;
};

template <class T, class... A>
TRef<T> MakeRef(A&&... args) { return TRef<T>(new T(std::forward<A>(args)...)); }

// Query of a raw pointer: counted reference to U, or empty.
template <class U, class T>
TRef<U> Supports(T* p) noexcept { return TRef<U>(InterfaceCast<U>(p)); }

// Uncounted back-reference: never keeps its target alive.
template <class T>
class TWeakRef {
public:
  TWeakRef() noexcept = default;
  TWeakRef(T* p) noexcept : FPtr(p) {}
  TWeakRef(const TRef<T>& r) noexcept : FPtr(r.get()) {}
  T* get() const noexcept { return FPtr; }
  T* operator->() const noexcept { return FPtr; }
  explicit operator bool() const noexcept { return FPtr != nullptr; }
  TRef<T> Lock() const noexcept { return TRef<T>(FPtr); }
  void reset() noexcept { FPtr = nullptr; }

private:
  T* FPtr = nullptr;
};

// Plain counted object with no further interface.
class TInterfacedObject : public virtual IInterface {};

}  // namespace kv
