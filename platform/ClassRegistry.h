// Registry of classes that can be created by name (deserialization).
// Registration is explicit: each unit's init function registers its classes.
#pragma once

#include <functional>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "platform/RefCount.h"

namespace kv {

class TClassManagement {
public:
  using TFactory = std::function<TRef<IInterface>()>;

  // Registers a class under its name; registering a name again replaces it.
  static void RegisterClass(const std::string& AName, const std::type_info& AType, TFactory AFactory);
  template <class T>
  static void RegisterClass(const std::string& AName) {
    RegisterClass(AName, typeid(T), [] { return TRef<IInterface>(static_cast<IInterface*>(new T())); });
  }
  // Registers several classes in order.
  template <class... T, class... N>
  static void RegisterClasses(const N&... ANames) {
    static_assert(sizeof...(T) == sizeof...(N));
    (RegisterClass<T>(ANames), ...);
  }
  // A new object of the named class, or empty when the name is not registered.
  static TRef<IInterface> CreateInstance(const std::string& AName);
  static bool IsRegistered(const std::string& AName);
  // The registered name of an object's dynamic class, or "" when not registered.
  static std::string ClassNameOf(const IInterface& AObject);
};

}  // namespace kv
