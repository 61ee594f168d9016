/*
 * Supplies the base behaviour of a subsystem: optional life-cycle steps that do nothing, and a
 * default name taken from run-time type information and demangled on first request.
 */
#include "application_base/subsystem/subsystem.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

namespace Vorlan {

namespace {

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : type.name();
  // Some platforms' type names start with the keyword; exactly that prefix is dropped.
  static const char kClassPrefix[] = "class ";
  if (name.compare(0, sizeof(kClassPrefix) - 1, kClassPrefix) == 0) {
    name.erase(0, sizeof(kClassPrefix) - 1);
  }
  return name;
}

}  // namespace

Subsystem::Subsystem() = default;
Subsystem::~Subsystem() = default;

const char* Subsystem::GetName() const {
  // typeid sees the most-derived class only after construction; a first call from a base
  // constructor would store the base's name for good.
  std::call_once(nameOnce_, [this] { name_ = DemangledName(typeid(*this)); });
  return name_.c_str();
}

void Subsystem::Start() {}
void Subsystem::Stop() {}
void Subsystem::DefineOptions(OptionSet&) {}
void Subsystem::AfterModuleInit() {}
void Subsystem::AfterModuleStart() {}

}  // namespace Vorlan
