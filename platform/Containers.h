// Containers of the runtime: the array list (value and counted-interface
// forms), the weak holder and the multicast list of parameterless procedures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/RefCount.h"

namespace kv {

// Index error of the runtime lists.
class EListError : public std::out_of_range {
public:
  explicit EListError(int64_t AIndex)
      : std::out_of_range("List index out of bounds (" + std::to_string(AIndex) + ")") {}
};

// Ordered list of values with range-checked access.
template <class T>
class TArrayList {
public:
  int32_t Count() const noexcept { return static_cast<int32_t>(FItems.size()); }
  int32_t Add(const T& AItem) { FItems.push_back(AItem); return Count() - 1; }
  void Insert(int32_t AIndex, const T& AItem) {
    if (AIndex < 0 || AIndex > Count()) throw EListError(AIndex);
    FItems.insert(FItems.begin() + AIndex, AItem);
  }
  void Delete(int32_t AIndex) {
    Check(AIndex);
    FItems.erase(FItems.begin() + AIndex);
  }
  void Clear() noexcept { FItems.clear(); }
  const T& Get(int32_t AIndex) const { Check(AIndex); return FItems[static_cast<size_t>(AIndex)]; }
  T& Get(int32_t AIndex) { Check(AIndex); return FItems[static_cast<size_t>(AIndex)]; }
  void Put(int32_t AIndex, const T& AItem) { Check(AIndex); FItems[static_cast<size_t>(AIndex)] = AItem; }
  const T& operator[](int32_t AIndex) const { return Get(AIndex); }
  int32_t IndexOf(const T& AItem) const {
    for (size_t i = 0; i < FItems.size(); ++i)
      if (FItems[i] == AItem) return static_cast<int32_t>(i);
    return -1;
  }
  auto begin() const noexcept { return FItems.begin(); }
  auto end() const noexcept { return FItems.end(); }

private:
  void Check(int32_t AIndex) const {
    if (AIndex < 0 || AIndex >= Count()) throw EListError(AIndex);
  }
  std::vector<T> FItems;
};

// Counted interface over an array list.
template <class T>
class IArrayList : public virtual IInterface {
public:
  virtual int32_t Count() const = 0;
  virtual int32_t Add(const T& AItem) = 0;
  virtual void Delete(int32_t AIndex) = 0;
  virtual void Clear() = 0;
  virtual T Get(int32_t AIndex) const = 0;
  virtual void Put(int32_t AIndex, const T& AItem) = 0;
};

template <class T>
class TInterfacedArrayList : public TInterfacedObject, public IArrayList<T> {
public:
  int32_t Count() const override { return FList.Count(); }
  int32_t Add(const T& AItem) override { return FList.Add(AItem); }
  void Delete(int32_t AIndex) override { FList.Delete(AIndex); }
  void Clear() override { FList.Clear(); }
  T Get(int32_t AIndex) const override { return FList.Get(AIndex); }
  void Put(int32_t AIndex, const T& AItem) override { FList.Put(AIndex, AItem); }

private:
  TArrayList<T> FList;
};

// Uncounted reference kept in a list: the target removes itself (or is
// removed by its owner) before it goes.
template <class T>
struct TWeakHolder {
  T* Target = nullptr;
  bool operator==(const TWeakHolder& o) const noexcept { return Target == o.Target; }
};

// Multicast list of parameterless procedures, run in the order they were added.
class TMultiProc {
public:
  using TProc = std::function<void()>;
  // Returns a handle for Remove.
  int64_t Add(TProc AProc) {
    FProcs.emplace_back(++FLastHandle, std::move(AProc));
    return FLastHandle;
  }
  void Remove(int64_t AHandle) {
    for (auto it = FProcs.begin(); it != FProcs.end(); ++it)
      if (it->first == AHandle) { FProcs.erase(it); return; }
  }
  void Clear() noexcept { FProcs.clear(); }
  int32_t Count() const noexcept { return static_cast<int32_t>(FProcs.size()); }
  void Invoke() const {
    // A procedure may change the list: run over a snapshot.
    auto procs = FProcs;
    for (auto& p : procs)
      if (p.second) p.second();
  }

private:
  std::vector<std::pair<int64_t, TProc>> FProcs;
  int64_t FLastHandle = 0;
};

// A list that keeps its first N items in place and goes to the heap only
// beyond them (the few hops of one delivery, the pins of a component, made
// and dropped per call).
template <class T, size_t N>
class TSmallList {
public:
  TSmallList() = default;
  TSmallList(const TSmallList&) = delete;
  TSmallList& operator=(const TSmallList&) = delete;
  TSmallList(TSmallList&& AOther) noexcept : FMore(std::move(AOther.FMore)), FCount(AOther.FCount) {
    if (FCount <= N)
      for (size_t i = 0; i < FCount; ++i) FLocal[i] = std::move(AOther.FLocal[i]);
    AOther.clear();
  }
  TSmallList& operator=(TSmallList&&) = delete;

  size_t size() const noexcept { return FCount; }
  bool empty() const noexcept { return FCount == 0; }
  T* data() noexcept { return FCount <= N ? FLocal : FMore.data(); }
  const T* data() const noexcept { return FCount <= N ? FLocal : FMore.data(); }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + FCount; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + FCount; }
  T& operator[](size_t AIndex) noexcept { return data()[AIndex]; }
  const T& operator[](size_t AIndex) const noexcept { return data()[AIndex]; }
  void push_back(T AItem) {
    if (FCount < N) {
      FLocal[FCount++] = std::move(AItem);
      return;
    }
    if (FCount == N) {
      FMore.reserve(2 * N);
      for (size_t i = 0; i < N; ++i) FMore.push_back(std::move(FLocal[i]));
      for (size_t i = 0; i < N; ++i) FLocal[i] = T();
    }
    FMore.push_back(std::move(AItem));
    ++FCount;
  }
  // Keeps the items AKeep answers true for, in order; the others are reset
  // to T() at once.
  template <class F>
  void keep_if(F AKeep) {
    T* items = data();
    size_t kept = 0;
    for (size_t i = 0; i < FCount; ++i) {
      if (!AKeep(items[i])) {
        items[i] = T();
        continue;
      }
      if (kept != i) items[kept] = std::move(items[i]);
      ++kept;
    }
    resize_down(kept);
  }
  void clear() noexcept {
    for (size_t i = 0; i < N; ++i) FLocal[i] = T();
    FMore.clear();
    FCount = 0;
  }

private:
  void resize_down(size_t ACount) {
    if (FCount > N) {
      FMore.resize(ACount);
      if (ACount <= N) {
        for (size_t i = 0; i < ACount; ++i) FLocal[i] = std::move(FMore[i]);
        FMore.clear();
      }
    } else {
      for (size_t i = ACount; i < FCount; ++i) FLocal[i] = T();
    }
    FCount = ACount;
  }

  T FLocal[N] = {};
  std::vector<T> FMore;
  size_t FCount = 0;
};

}  // namespace kv
