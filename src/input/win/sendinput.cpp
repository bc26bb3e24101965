// The Windows injector: every record goes through SendInput on one thread that follows the
// desktop receiving input (the user's desktop, the sign-in and lock screens, elevation
// prompts, as far as the process's rights allow opening them). The records themselves are
// built by input/sendinput_records.h; this file only copies them into INPUT.
#include <windows.h>

#include <cstddef>
#include <string>

#include "base/format.h"
#include "base/win/dll.h"
#include "input/injection_thread.h"
#include "input/injector.h"
#include "input/sendinput_records.h"

namespace orvane::input {

namespace {

namespace rec = sendinput;

static_assert(sizeof(INPUT) == rec::kRecordSize, "INPUT of 64-bit Windows");
static_assert(offsetof(INPUT, mi.dx) == offsetof(rec::mouseInput, dx));
static_assert(offsetof(INPUT, mi.mouseData) == offsetof(rec::mouseInput, data));
static_assert(offsetof(INPUT, mi.dwFlags) == offsetof(rec::mouseInput, flags));
static_assert(offsetof(INPUT, mi.dwExtraInfo) == offsetof(rec::mouseInput, extra));
static_assert(offsetof(INPUT, ki.wScan) == offsetof(rec::keyInput, scan));
static_assert(offsetof(INPUT, ki.dwFlags) == offsetof(rec::keyInput, flags));
static_assert(offsetof(INPUT, ki.dwExtraInfo) == offsetof(rec::keyInput, extra));
static_assert(MOUSEEVENTF_MOVE == rec::kMove && MOUSEEVENTF_ABSOLUTE == rec::kAbsolute &&
              MOUSEEVENTF_VIRTUALDESK == rec::kVirtualDesk && MOUSEEVENTF_HWHEEL == rec::kHWheel &&
              MOUSEEVENTF_XDOWN == rec::kXDown && KEYEVENTF_UNICODE == rec::kUnicode &&
              KEYEVENTF_SCANCODE == rec::kScanCode && XBUTTON2 == rec::kXButton2);

constexpr size_t kQueueSize = 64;

// The desktop the injection thread is attached to; touched by that thread only.
class DesktopFollower {
 public:
  ~DesktopFollower() {
    if (desk_) CloseDesktop(desk_);
  }

  // Attaches the thread to the desktop that receives input now, if it is another one. Any
  // failure keeps the current desktop: the record is then sent where the thread is.
  void Follow() {
    HDESK d = OpenInputDesktop(0, FALSE, GENERIC_ALL);
    if (!d) return;
    wchar_t buf[128] = {};
    DWORD needed = 0;
    std::wstring name;
    if (GetUserObjectInformationW(d, UOI_NAME, buf, sizeof buf, &needed)) {
      buf[127] = 0;
      name = buf;
    }
    if (name.empty() || name == name_) {
      CloseDesktop(d);
      return;
    }
    if (!SetThreadDesktop(d)) {
      CloseDesktop(d);
      return;
    }
    if (desk_) CloseDesktop(desk_);
    desk_ = d;
    name_ = name;
  }

 private:
  HDESK desk_ = nullptr;
  std::wstring name_;
};

class SendInputInjector final : public Injector {
 public:
  SendInputInjector()
      : thread_(
            kQueueSize, [this](rec::Record& r) { return send(r); }, {},
            [this] { follower_.reset(); }) {}

  Result<> Button(int button, bool down) override {
    return thread_.Send(ORV_TRY(rec::ButtonRecord(button, down)));
  }
  Result<> Key(uint16_t scan, bool extended, bool down) override {
    return thread_.Send(rec::KeyRecord(scan, extended, down));
  }
  Result<> MoveAbs(int x, int y) override {
    rec::VirtualScreen screen{
        GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
        GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    return thread_.Send(ORV_TRY(rec::MoveAbsRecord(screen, x, y)));
  }
  Result<> MoveRel(int dx, int dy) override { return thread_.Send(rec::MoveRelRecord(dx, dy)); }
  Result<> Text(const std::string& text) override {
    // Each unit's down and up record is its own call; the first failure ends the text.
    for (const auto& r : rec::TextRecords(text)) ORV_TRY(thread_.Send(r));
    return {};
  }
  Result<> Wheel(int dx, int dy) override {
    for (const auto& r : rec::WheelRecords(dx, dy)) ORV_TRY(thread_.Send(r));
    return {};
  }

 private:
  // On the injection thread.
  Result<> send(const rec::Record& r) {
    if (!follower_) follower_ = std::make_unique<DesktopFollower>();
    follower_->Follow();
    INPUT in{};
    rec::CopyRecord(r, &in);
    if (SendInput(1, &in, int(sizeof(INPUT))) != 1) {
      return Errorf("SendInput: %v", win::SystemMessage(GetLastError()));
    }
    return {};
  }

  std::unique_ptr<DesktopFollower> follower_;  // made and closed on the injection thread
  InjectionThread<rec::Record> thread_;
};

}  // namespace

Result<std::unique_ptr<Injector>> NewInjector() {
  return std::unique_ptr<Injector>(new SendInputInjector());
}

}  // namespace orvane::input
