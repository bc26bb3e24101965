/*
 * Presents gamepad slots to Linux as uinput devices. Update creates a slot's device on first use,
 * translates the report into evdev events through the button table and writes them to the device's
 * descriptor. The map from slot to descriptor owns the devices: Unplug or the destructor destroys
 * them, and one mutex serialises all three. The button and axis tables also declare the device's
 * capabilities, so a code that UinputEvents sends must be declared in create as well.
 */
#include "pad/linux/uinput_bus.h"

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/format.h"

namespace orvane::pad {

namespace {

constexpr char kDevice[] = "/dev/uinput";

// XUSB button bit to key code, as the kernel's Xbox 360 driver reports them (it sends X as
// BTN_X, which the kernel also names BTN_NORTH, and Y as BTN_Y, alias BTN_WEST).
struct ButtonKey {
  uint16_t bit;
  uint16_t key;
};
constexpr ButtonKey kButtonKeys[] = {
    {0x1000, BTN_A},    {0x2000, BTN_B},      {0x4000, BTN_X},      {0x8000, BTN_Y},
    {0x0100, BTN_TL},   {0x0200, BTN_TR},     {0x0020, BTN_SELECT}, {0x0010, BTN_START},
    {0x0400, BTN_MODE}, {0x0040, BTN_THUMBL}, {0x0080, BTN_THUMBR},
};

struct AbsAxis {
  uint16_t code;
  int32_t min, max, fuzz, flat;
};
constexpr AbsAxis kAxes[] = {
    {ABS_X, -32768, 32767, 16, 128},
    {ABS_Y, -32768, 32767, 16, 128},
    {ABS_RX, -32768, 32767, 16, 128},
    {ABS_RY, -32768, 32767, 16, 128},
    {ABS_Z, 0, 255, 0, 0},
    {ABS_RZ, 0, 255, 0, 0},
    {ABS_HAT0X, -1, 1, 0, 0},
    {ABS_HAT0Y, -1, 1, 0, 0},
};

// Reads errno, so call it before anything else can change it.
std::string Errno(const char* what) { return Format("%s: %s", what, std::strerror(errno)); }

class UinputBus final : public Bus {
 public:
  explicit UinputBus(std::string path) : path_(std::move(path)) {}
  ~UinputBus() override {
    std::lock_guard lock(mu_);
    for (auto& [slot, fd] : devices_) destroy(fd);
  }

  Result<> Update(int slot, const Report& report) override {
    if (slot < 1 || slot > 4) return Errorf("bad slot %d", slot);
    std::lock_guard lock(mu_);
    auto it = devices_.find(slot);
    if (it == devices_.end()) {
      auto fd = create(slot);
      // Nothing is stored on failure, so the next Update tries to create the device again.
      if (!fd) return Fail(fd.error().Wrap(Format("plug pad %d", slot)));
      it = devices_.emplace(slot, *fd).first;
    }
    std::vector<input_event> events;
    for (const EvdevEvent& e : UinputEvents(report)) {
      input_event ev{};
      ev.type = e.Type;
      ev.code = e.Code;
      ev.value = e.Value;
      events.push_back(ev);
    }
    size_t size = events.size() * sizeof(input_event);
    // One write carries the whole report: 11 keys, 6 axes, 2 hat axes and the closing SYN_REPORT,
    // 20 events in all.
    ssize_t n = ::write(it->second, events.data(), size);
    if (n != ssize_t(size)) {
      return Errorf("pad %d update: %s", slot, n < 0 ? std::strerror(errno) : "short write");
    }
    return {};
  }

  void Unplug(int slot) override {
    std::lock_guard lock(mu_);
    auto it = devices_.find(slot);
    if (it == devices_.end()) return;
    destroy(it->second);
    devices_.erase(it);
  }

 private:
  Result<int> create(int slot) {
    // O_CLOEXEC keeps child processes from inheriting the descriptor, which would hold the device
    // open after the host exits.
    int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(Errno(("open " + path_).c_str()));
    auto fail = [&](const char* what) {
      // The message is built before close, which may overwrite errno.
      std::string msg = Errno(what);
      ::close(fd);
      return Fail(msg);
    };
    // Event types, keys and axes must all be declared before UI_DEV_CREATE; the kernel refuses
    // changes to them afterwards.
    if (::ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0 || ::ioctl(fd, UI_SET_EVBIT, EV_ABS) < 0) {
      return fail("set event types");
    }
    for (const auto& b : kButtonKeys) {
      if (::ioctl(fd, UI_SET_KEYBIT, b.key) < 0) return fail("set keys");
    }
    for (const auto& a : kAxes) {
      uinput_abs_setup abs{};
      abs.code = a.code;
      abs.absinfo.minimum = a.min;
      abs.absinfo.maximum = a.max;
      abs.absinfo.fuzz = a.fuzz;
      abs.absinfo.flat = a.flat;
      if (::ioctl(fd, UI_SET_ABSBIT, a.code) < 0 || ::ioctl(fd, UI_ABS_SETUP, &abs) < 0) {
        return fail("set axes");
      }
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_USB;
    setup.id.vendor = 0x045e;
    setup.id.product = 0x028e;
    setup.id.version = 0x0110;
    std::string name = UinputName(slot);
    // setup is zeroed and the copy stops one byte short, so even a cut name stays terminated.
    std::strncpy(setup.name, name.c_str(), UINPUT_MAX_NAME_SIZE - 1);
    if (::ioctl(fd, UI_DEV_SETUP, &setup) < 0) return fail("device setup");
    if (::ioctl(fd, UI_DEV_CREATE) < 0) return fail("create device");
    return fd;
  }

  static void destroy(int fd) {
    ::ioctl(fd, UI_DEV_DESTROY);
    ::close(fd);
  }

  const std::string path_;
  std::mutex mu_;
  std::map<int, int> devices_;  // slot -> uinput descriptor of its device
};

}  // namespace

std::string UinputName(int slot) { return Format("Orvane Remote pad %d", slot); }

// Sends the full state each time, released buttons included, so no earlier report is needed. The
// kernel's input core drops values that have not changed.
std::vector<EvdevEvent> UinputEvents(const Report& r) {
  std::vector<EvdevEvent> out;
  // Buttons 0x1001 sends BTN_A as 1 and the other keys as 0; bit 0x0001 is D-pad up and goes out
  // on the hat below.
  for (const auto& b : kButtonKeys) out.push_back({EV_KEY, b.key, (r.Buttons & b.bit) ? 1 : 0});
  // The kernel's driver reports the y axes counting down, as the bitwise complement of XUSB's.
  out.push_back({EV_ABS, ABS_X, r.LX});
  // 32767 becomes -32768, -32768 becomes 32767 and 0 becomes -1. Negating -32768 would give 32768,
  // outside the axis range.
  out.push_back({EV_ABS, ABS_Y, int32_t(int16_t(~r.LY))});
  out.push_back({EV_ABS, ABS_RX, r.RX});
  out.push_back({EV_ABS, ABS_RY, int32_t(int16_t(~r.RY))});
  out.push_back({EV_ABS, ABS_Z, r.LeftTrigger});
  out.push_back({EV_ABS, ABS_RZ, r.RightTrigger});
  // Minus alone gives -1, plus alone 1, and both or neither 0, so opposite directions cancel out.
  auto dir = [&](uint16_t minus, uint16_t plus) {
    return int32_t((r.Buttons & plus) ? 1 : 0) - int32_t((r.Buttons & minus) ? 1 : 0);
  };
  out.push_back({EV_ABS, ABS_HAT0X, dir(0x0004, 0x0008)});  // left, right
  out.push_back({EV_ABS, ABS_HAT0Y, dir(0x0001, 0x0002)});  // up, down
  out.push_back({EV_SYN, SYN_REPORT, 0});
  return out;
}

Result<std::unique_ptr<Bus>> NewUinputBus(const std::string& path) {
  // Opened only to report a missing device or lacking permission at startup; create opens the path
  // anew for each slot and can still fail.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Errno(("open " + path).c_str()));
  ::close(fd);
  return std::unique_ptr<Bus>(new UinputBus(path));
}

Result<std::unique_ptr<Bus>> NewViGEm() { return NewUinputBus(kDevice); }

}  // namespace orvane::pad
