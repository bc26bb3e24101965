// The Windows gamepad bus: virtual Xbox 360 controllers through the ViGEmBus driver, driven by
// its client library ViGEmClient.dll, which is loaded at run time from the program's own folder
// (never from the search path) so that the host starts without it.
#include <windows.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "base/format.h"
#include "base/win/dll.h"
#include "pad/bus.h"

namespace orvane::pad {

namespace {

constexpr uint32_t kVigemErrorNone = 0x20000000;  // VIGEM_ERROR_NONE

// The XUSB report as the library reads it: 12 bytes.
static_assert(sizeof(Report) == 12 && offsetof(Report, LeftTrigger) == 2 &&
              offsetof(Report, LX) == 4 && offsetof(Report, RY) == 10);
// The library takes the report by value; the 64-bit calling convention passes a 12-byte value
// by the address of a copy, which is how it is handed over here.
static_assert(sizeof(void*) == 8, "ViGEm report passing assumes 64-bit Windows");

using Client = void*;
using Target = void*;
using AllocFn = Client (*)();
using ConnectFn = uint32_t (*)(Client);
using FreeFn = void (*)(Client);
using TargetAllocFn = Target (*)();
using TargetAddFn = uint32_t (*)(Client, Target);
using TargetFreeFn = void (*)(Target);
using UpdateFn = uint32_t (*)(Client, Target, const Report*);
using RemoveFn = uint32_t (*)(Client, Target);

struct Library {
  HMODULE dll = nullptr;
  AllocFn alloc = nullptr;
  ConnectFn connect = nullptr;
  FreeFn free = nullptr;
  TargetAllocFn x360_alloc = nullptr;
  TargetAddFn target_add = nullptr;
  TargetFreeFn target_free = nullptr;
  UpdateFn x360_update = nullptr;
  RemoveFn target_remove = nullptr;
};

class ViGEm final : public Bus {
 public:
  ViGEm(Library lib, Client client) : lib_(lib), client_(client) {}
  // The client stays connected for the life of the process; only the controllers go.
  ~ViGEm() override {
    std::lock_guard lock(mu_);
    for (auto& [slot, target] : targets_) {
      lib_.target_remove(client_, target);
      lib_.target_free(target);
    }
  }

  Result<> Update(int slot, const Report& report) override {
    if (slot < 1 || slot > 4) return Errorf("bad slot %d", slot);
    std::lock_guard lock(mu_);
    auto it = targets_.find(slot);
    if (it == targets_.end()) {
      Target t = lib_.x360_alloc();
      if (!t) return Fail("x360 alloc failed");
      uint32_t code = lib_.target_add(client_, t);
      if (code != kVigemErrorNone) {
        lib_.target_free(t);
        return Errorf("plug pad %d: 0x%x", slot, code);
      }
      it = targets_.emplace(slot, t).first;
    }
    Report copy = report;
    uint32_t code = lib_.x360_update(client_, it->second, &copy);
    if (code != kVigemErrorNone) return Errorf("pad %d update: 0x%x", slot, code);
    return {};
  }

  void Unplug(int slot) override {
    std::lock_guard lock(mu_);
    auto it = targets_.find(slot);
    if (it == targets_.end()) return;
    lib_.target_remove(client_, it->second);
    lib_.target_free(it->second);
    targets_.erase(it);
  }

 private:
  const Library lib_;
  const Client client_;
  std::mutex mu_;
  std::map<int, Target> targets_;
};

}  // namespace

Result<std::unique_ptr<Bus>> NewViGEm() {
  auto dll = ORV_TRY(win::Dll::NextToExecutable("ViGEmClient.dll"));
  Library lib;
  ORV_TRY(dll.Resolve("vigem_alloc", lib.alloc));
  ORV_TRY(dll.Resolve("vigem_connect", lib.connect));
  ORV_TRY(dll.Resolve("vigem_free", lib.free));
  ORV_TRY(dll.Resolve("vigem_target_x360_alloc", lib.x360_alloc));
  ORV_TRY(dll.Resolve("vigem_target_add", lib.target_add));
  ORV_TRY(dll.Resolve("vigem_target_free", lib.target_free));
  ORV_TRY(dll.Resolve("vigem_target_x360_update", lib.x360_update));
  ORV_TRY(dll.Resolve("vigem_target_remove", lib.target_remove));
  Client client = lib.alloc();
  if (!client) return Fail("vigem_alloc failed");
  uint32_t code = lib.connect(client);
  if (code != kVigemErrorNone) {
    lib.free(client);
    return Errorf("ViGEmBus driver not reachable (0x%x): is ViGEmBus installed?", code);
  }
  // The client stays connected for the life of the process, so its library stays loaded.
  lib.dll = static_cast<HMODULE>(dll.Keep());
  return std::unique_ptr<Bus>(new ViGEm(lib, client));
}

}  // namespace orvane::pad
