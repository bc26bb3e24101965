/*
 * Checks the Linux gamepad bus at two levels: UinputEvents as a plain translation of a Report into
 * evdev events, and the bus itself against the kernel. The kernel test plugs a pad in with its
 * first Update, finds the event device by name through sysfs, reads state and events back, and
 * unplugs the pad again. Devices come and go with a delay, so those steps poll for a bounded time.
 * Without a usable /dev/uinput only the error text is checked.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "pad/linux/uinput_bus.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace orvane::pad {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(UinputEvents, ButtonsAxesTriggersAndHat) {
  // The button bits are A, X, guide, D-pad up and D-pad right, followed by both triggers and the
  // axes lx, ly, rx, ry.
  Report r{0x1000 | 0x4000 | 0x0400 | 0x0001 | 0x0008, 255, 7, 32767, 32767, -32768, -1};
  auto ev = UinputEvents(r);
  auto value = [&](uint16_t type, uint16_t code) {
    for (const auto& e : ev) {
      if (e.Type == type && e.Code == code) return e.Value;
    }
    // ASSERT macros need a function that returns void, so the lambda records the failure and still
    // returns a number.
    ADD_FAILURE() << "no event " << type << ":" << code;
    return -99;
  };
  EXPECT_EQ(value(EV_KEY, BTN_A), 1);
  EXPECT_EQ(value(EV_KEY, BTN_B), 0);
  EXPECT_EQ(value(EV_KEY, BTN_X), 1);
  EXPECT_EQ(value(EV_KEY, BTN_MODE), 1);
  EXPECT_EQ(value(EV_ABS, ABS_X), 32767);
  // The y axes map as -1 - y, which stays within 16 bits at both ends: 32767 becomes -32768 here
  // and -1 becomes 0 below. A plain negation of -32768 would not fit.
  EXPECT_EQ(value(EV_ABS, ABS_Y), -32768);  // up in XUSB is negative here
  EXPECT_EQ(value(EV_ABS, ABS_RX), -32768);
  EXPECT_EQ(value(EV_ABS, ABS_RY), 0);
  EXPECT_EQ(value(EV_ABS, ABS_Z), 255);
  EXPECT_EQ(value(EV_ABS, ABS_RZ), 7);
  EXPECT_EQ(value(EV_ABS, ABS_HAT0X), 1);   // right
  EXPECT_EQ(value(EV_ABS, ABS_HAT0Y), -1);  // up
  // Evdev readers take the events up to SYN_REPORT as one change, so it has to come last.
  EXPECT_EQ(ev.back(), (EvdevEvent{EV_SYN, SYN_REPORT, 0}));
  // The index comes from the first report's list, so both lists must have the same length and
  // order, ending in hat x, hat y and SYN_REPORT. 0x0006 is down plus left; down makes hat y +1,
  // so the -1 can only be hat x.
  EXPECT_EQ(UinputEvents(Report{0x0006}).at(ev.size() - 3).Value, -1);  // D-pad left
}

TEST(UinputBus, MissingDeviceIsAnError) {
  auto bus = NewUinputBus("/nonexistent/uinput");
  ASSERT_FALSE(bus.has_value());
  EXPECT_EQ(bus.error().message(), "open /nonexistent/uinput: No such file or directory");
}

// The event device of the input device named name, made readable even where no device
// manager creates nodes (a node of our own in dir); "" when there is none (yet).
std::string EventNode(const std::string& name, const std::string& dir) {
  DIR* d = ::opendir("/sys/class/input");
  if (!d) return "";
  std::string found;
  while (dirent* e = ::readdir(d)) {
    std::string input = e->d_name;
    // A prefix test: rfind from position 0 matches only at the start, which passes over eventN,
    // mouseN and the dot entries.
    if (input.rfind("input", 0) != 0) continue;
    std::ifstream n("/sys/class/input/" + input + "/name");
    std::string got;
    std::getline(n, got);
    if (got != name) continue;
    DIR* sub = ::opendir(("/sys/class/input/" + input).c_str());
    while (sub && found.empty()) {
      dirent* s = ::readdir(sub);
      if (!s) break;
      std::string ev = s->d_name;
      if (ev.rfind("event", 0) != 0) continue;
      std::ifstream dev("/sys/class/input/" + input + "/" + ev + "/dev");
      unsigned major = 0, minor = 0;
      char colon = 0;
      // The dev file holds text such as 13:64, which splits into major 13 and minor 64. A file
      // that is gone or unreadable fails the extraction and the entry is skipped.
      if (!(dev >> major >> colon >> minor)) continue;
      found = "/dev/input/" + ev;
      struct stat st {};
      if (::stat(found.c_str(), &st) != 0) {
        found = dir + "/" + ev;
        ::mknod(found.c_str(), S_IFCHR | 0600, makedev(major, minor));
      }
    }
    if (sub) ::closedir(sub);
  }
  ::closedir(d);
  // A name here means that sysfs lists the device, not that the node can be opened already; the
  // caller retries the open.
  return found;
}

// Where uinput is usable, the bus makes a pad that reads back through evdev; elsewhere the
// bus is refused with the reason that start-up logs after "gamepads off: ".
TEST(UinputBus, VirtualPadReadsBackOrTheReasonIsGiven) {
  // The probe decides which half of the test applies, and is closed before the bus opens the
  // device for itself.
  int probe = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (probe < 0) {
    auto bus = NewViGEm();
    ASSERT_FALSE(bus.has_value());
    EXPECT_THAT(bus.error().message(), StartsWith("open /dev/uinput: "));
    return;
  }
  ::close(probe);
  auto bus = NewViGEm();
  ASSERT_THAT(bus, IsOk());
  Report r{0x1000 | 0x0100 | 0x0008, 200, 0, 12000, -32768, 0, 5};
  ASSERT_TRUE((*bus)->Update(3, r));

  testing::TempDir tmp;
  std::string node;
  // Up to 500 tries 10 ms apart, about five seconds, as in the loops below.
  for (int i = 0; i < 500 && node.empty(); ++i) {
    node = EventNode(UinputName(3), tmp.path());
    if (node.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(node.empty()) << "no event device for " << UinputName(3);
  int fd = -1;
  // A node can appear before its permissions are set, so opening it gets a wait of its own.
  for (int i = 0; i < 500 && fd < 0; ++i) {
    fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(fd, 0) << node;
  input_id id{};
  ASSERT_EQ(::ioctl(fd, EVIOCGID, &id), 0);
  EXPECT_EQ(id.vendor, 0x045e);
  EXPECT_EQ(id.product, 0x028e);

  // The state is set again now that the device is open, then read back.
  ASSERT_TRUE((*bus)->Update(3, r));
  auto abs = [&](int code) {
    input_absinfo info{};
    EXPECT_EQ(::ioctl(fd, EVIOCGABS(code), &info), 0);
    return info.value;
  };
  EXPECT_EQ(abs(ABS_X), 12000);
  EXPECT_EQ(abs(ABS_Y), 32767);  // XUSB full down reads as the bottom
  EXPECT_EQ(abs(ABS_RY), -6);
  EXPECT_EQ(abs(ABS_Z), 200);
  EXPECT_EQ(abs(ABS_HAT0X), 1);
  // One bit for each key code: BTN_A is 304, which is byte 38, bit 0, and BTN_TL is 310, byte 38,
  // bit 6.
  unsigned char keys[KEY_MAX / 8 + 1] = {};
  ASSERT_GE(::ioctl(fd, EVIOCGKEY(sizeof keys), keys), 0);
  auto pressed = [&](int code) { return (keys[code / 8] >> (code % 8)) & 1; };
  EXPECT_TRUE(pressed(BTN_A));
  EXPECT_TRUE(pressed(BTN_TL));
  EXPECT_FALSE(pressed(BTN_B));

  // An event stream follows each update.
  Report next = r;
  next.Buttons = 0;
  ASSERT_TRUE((*bus)->Update(3, next));
  bool released = false;
  // The descriptor is non-blocking, so an empty queue makes read fail at once and the loop sleeps;
  // events other than the release of A are read and passed over.
  for (int i = 0; i < 500 && !released; ++i) {
    input_event ev{};
    if (::read(fd, &ev, sizeof ev) == ssize_t(sizeof ev)) {
      released = ev.type == EV_KEY && ev.code == BTN_A && ev.value == 0;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(released);
  ::close(fd);

  (*bus)->Unplug(3);
  // EventNode searches sysfs, so a node it left in the temporary directory cannot make the pad
  // look plugged in.
  for (int i = 0; i < 500 && !EventNode(UinputName(3), tmp.path()).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(EventNode(UinputName(3), tmp.path()).empty()) << "still plugged after Unplug";
  EXPECT_EQ((*bus)->Update(5, r).error().message(), "bad slot 5");
}

}  // namespace
}  // namespace orvane::pad
