// pad/bus.h: the gamepad bus, four virtual Xbox 360 controller slots (1 to 4).
//
// One bus per host process (`Pads` of the host), called from the sessions' pad channels and
// from session ends; implementations lock themselves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace orvane::pad {

// The XUSB report: 12 bytes in this order.
struct Report {
  uint16_t Buttons = 0;
  uint8_t LeftTrigger = 0;
  uint8_t RightTrigger = 0;
  int16_t LX = 0, LY = 0, RX = 0, RY = 0;
  bool operator==(const Report&) const = default;
};

class Bus {
 public:
  virtual ~Bus() = default;
  // Plugs a controller into the slot if none is there, then sends it the report.
  virtual Result<> Update(int slot, const Report& report) = 0;
  // Removes the slot's controller, if any.
  virtual void Unplug(int slot) = 0;
  // False only for the bus without a driver.
  virtual bool Ready() const { return true; }
};

// The bus of a host started with fake input: remembers the last report and the plugged state.
class Fake final : public Bus {
 public:
  Result<> Update(int slot, const Report& report) override;
  void Unplug(int slot) override;
  std::map<int, Report> Last() const;
  std::map<int, bool> Plugged() const;

 private:
  mutable std::mutex mu_;
  std::map<int, Report> last_;
  std::map<int, bool> plugged_;
};

// The bus without a driver: every update fails.
class NoPads final : public Bus {
 public:
  static constexpr char kError[] = "no virtual gamepad driver (ViGEmBus)";
  Result<> Update(int, const Report&) override { return Fail(kError); }
  void Unplug(int) override {}
  bool Ready() const override { return false; }
};

// The platform's driver bus (ViGEmBus on Windows, uinput on Linux), or why there is none.
Result<std::unique_ptr<Bus>> NewViGEm();

}  // namespace orvane::pad
