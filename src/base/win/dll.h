// base/win/dll.h: libraries the Windows adapters load at run time, the executable's own folder
// they are looked up in, and the system's texts for the errors of such calls.
//
// A library is taken from one known folder, never from the search path (which the current
// folder and PATH can plant a look-alike in): a program's companion DLL (ViGEmClient.dll) from the
// folder of the running executable, an optional system DLL (shcore.dll) from System32. Safe from
// any thread; a Dll itself belongs to whoever holds it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::win {

// The system's text for an error code (GetLastError), without its line end; "error N" when the
// system has none.
std::string SystemMessage(uint32_t code);

// The path of the running executable; empty when the system does not tell.
std::wstring ExecutablePath();
// The path of file in the folder of the running executable; empty when that is unknown.
std::wstring BesideExecutable(std::wstring_view file);

class Dll {
 public:
  using Proc = void (*)();

  // file from the folder of the running executable: "<file> not found next to <executable>"
  // when it is not there, "load <path>: <system text>" when it does not load.
  static Result<Dll> NextToExecutable(std::string_view file);
  // file from the system folder only: "load <file>: <system text>" when it is not there.
  static Result<Dll> FromSystem(std::string_view file);

  Dll(Dll&& other) noexcept;
  Dll& operator=(Dll&& other) noexcept;
  Dll(const Dll&) = delete;
  Dll& operator=(const Dll&) = delete;
  // Unloads the library unless Keep was called.
  ~Dll();

  // The function name of the library; null when it has none.
  Proc Symbol(const char* name) const;
  // Sets out to the function name: "<file> has no <name>" when the library has none.
  template <class Fn>
  Result<> Resolve(const char* name, Fn& out) const {
    Proc p = Symbol(name);
    if (!p) return Fail(file_ + " has no " + name);
    out = reinterpret_cast<Fn>(p);
    return {};
  }
  // Leaves the library loaded for the rest of the process, for code that calls into it without
  // a Dll (its functions resolved, a client it has handed out); the module handle.
  void* Keep();

 private:
  Dll(void* module, std::string file) : module_(module), file_(std::move(file)) {}
  void* module_ = nullptr;  // HMODULE
  std::string file_;
};

}  // namespace orvane::win
