/*
 * Keeps one process-wide registry, guarded by a single mutex, that maps class names to factories
 * and dynamic types back to names; RegisterClass fills both maps, CreateInstance runs a factory
 * found by name, and ClassNameOf looks up an object's dynamic type.
 */
#include "platform/ClassRegistry.h"

#include <map>
#include <mutex>
#include <unordered_map>

namespace kv {
namespace {

struct TRegistry {
  std::mutex Lock;
  std::map<std::string, TClassManagement::TFactory> ByName;
  std::unordered_map<std::type_index, std::string> ByType;
};

// A function-local static is built on its first call, so registration from any unit's init
// function finds the registry ready.
TRegistry& Registry() {
  static TRegistry r;
  return r;
}

}  // namespace

void TClassManagement::RegisterClass(const std::string& AName, const std::type_info& AType, TFactory AFactory) {
  auto& r = Registry();
  std::lock_guard<std::mutex> g(r.Lock);
  r.ByName[AName] = std::move(AFactory);
  r.ByType[std::type_index(AType)] = AName;
}

TRef<IInterface> TClassManagement::CreateInstance(const std::string& AName) {
  TFactory f;
  {
    auto& r = Registry();
    std::lock_guard<std::mutex> g(r.Lock);
    auto it = r.ByName.find(AName);
    if (it == r.ByName.end()) return nullptr;
    f = it->second;
  }
  // The factory runs after the mutex is released, so a constructor that itself registers or
  // creates classes does not block on the non-recursive lock.
  return f();
}

bool TClassManagement::IsRegistered(const std::string& AName) {
  auto& r = Registry();
  std::lock_guard<std::mutex> g(r.Lock);
  return r.ByName.count(AName) != 0;
}

std::string TClassManagement::ClassNameOf(const IInterface& AObject) {
  auto& r = Registry();
  std::lock_guard<std::mutex> g(r.Lock);
  auto it = r.ByType.find(std::type_index(typeid(AObject)));
  return it == r.ByType.end() ? std::string() : it->second;
}

}  // namespace kv
