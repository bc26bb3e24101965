// The session banner as a Win32 window: a layered, click-through, never-activated pop-up at the
// top of the primary screen, excluded from screen capture (display affinity), with the panic
// hotkey registered on it. Everything about the window happens on its own thread; Sessions only
// posts WM_APP to it.
#include <windows.h>

#include <atomic>
#include <future>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "host/banner.h"

namespace orvane::host {

namespace {

constexpr UINT kUpdate = WM_APP;    // 0x8000: show Current()
constexpr UINT kQuit = WM_APP + 1;  // end the message loop
constexpr int kHotkeyID = 1;
constexpr DWORD kExcludeFromCapture = 0x11;  // WDA_EXCLUDEFROMCAPTURE (Windows 10 2004 on)
constexpr UINT kNoRepeat = 0x4000;           // MOD_NOREPEAT

// Converts in two calls, the first only to learn the length. The length is passed explicitly, so
// no terminator is counted, and a failed conversion gives an empty string.
std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

COLORREF Ref(Color c) { return RGB(c.r, c.g, c.b); }

class WinBanner final : public Banner {
 public:
  explicit WinBanner(std::function<void()> on_panic) : Banner(std::move(on_panic)) {}
  // Stops the thread here, while the members it uses still exist.
  ~WinBanner() override { StopWindow(); }

  // Blocks until the window thread reports success or failure, which also keeps the promise on
  // this stack alive while loop() needs it. After a failure the thread is joined at once, since it
  // has no message loop to end.
  Result<> Start() {
    std::promise<Result<>> started;
    auto ready = started.get_future();
    thread_ = std::jthread([this, &started] { loop(started); });
    Result<> r = ready.get();
    if (!r && thread_.joinable()) thread_.join();
    return r;
  }

 protected:
  // Carries no text: the window thread reads Current() when the message arrives, so a late or
  // repeated post still shows the newest state. Without a window the call does nothing.
  void Post() override {
    if (HWND h = hwnd_.load()) PostMessageW(h, kUpdate, 0, 0);
  }
  // The message loop ends only from its own thread, so this posts kQuit and waits. A second call
  // finds nothing to join and returns.
  void StopWindow() override {
    if (!thread_.joinable()) return;
    if (HWND h = hwnd_.load()) PostMessageW(h, kQuit, 0, 0);
    thread_.join();
  }

 private:
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // The `this` given to CreateWindowExW arrives here and is kept with the window, which is how
    // the static procedure finds its object. Messages that come earlier find null and get the
    // default handling.
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinBanner*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case kUpdate:
        if (self->Current().text.empty()) {
          ShowWindow(hwnd, SW_HIDE);
        } else {
          ShowWindow(hwnd, SW_SHOWNOACTIVATE);
          // Puts the bar back above other topmost windows without moving, resizing or activating
          // it.
          SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
          InvalidateRect(hwnd, nullptr, TRUE);
        }
        return 0;
      case kQuit:
        PostQuitMessage(0);
        return 0;
      case WM_PAINT:
        self->paint(hwnd);
        return 0;
      case WM_HOTKEY:
        if (wp == kHotkeyID) self->Panic();
        return 0;
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  void paint(HWND hwnd) {
    // One copy serves the whole paint, so colours and text belong to the same state.
    BannerText t = Current();
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT r{0, 0, kBannerWidth, kBannerHeight};
    FillRect(dc, &r, t.attention ? attention_brush_ : normal_brush_);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, Ref(t.attention ? kAttentionForeground : kBannerForeground));
    HGDIOBJ old = SelectObject(dc, font_);
    std::wstring w = Wide(t.text);
    // DT_NOPREFIX draws an ampersand in the text as it is instead of underlining the next letter;
    // text that is too long ends in an ellipsis.
    DrawTextW(dc, w.c_str(), int(w.size()), &r,
              DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    // The font must be out of the device context before cleanup() can delete it.
    SelectObject(dc, old);
    EndPaint(hwnd, &ps);
  }

  // Runs the whole life of the window on one thread, because Windows delivers a window's messages
  // to the thread that created it and lets only that thread destroy it. Each path sets `started`
  // exactly once, or Start() would wait forever.
  void loop(std::promise<Result<>>& started) {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    std::wstring cls = Wide(std::string(kBannerClass));
    WNDCLASSW wc{};
    wc.lpfnWndProc = WndProc;
    wc.hInstance = inst;
    wc.lpszClassName = cls.c_str();
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    // The class is not unregistered when a banner ends, so a later banner in the same process
    // finds it there and uses it again.
    if (!RegisterClassW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      started.set_value(Errorf("banner: register window class: error %d", int(GetLastError())));
      return;
    }
    normal_brush_ = CreateSolidBrush(Ref(kBannerBackground));
    attention_brush_ = CreateSolidBrush(Ref(kAttentionBackground));
    font_ =
        CreateFontW(-18, 0, 0, 0, 600, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                    CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Segoe UI");
    int x = (GetSystemMetrics(SM_CXSCREEN) - kBannerWidth) / 2;
    HWND hwnd = CreateWindowExW(
        WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_NOACTIVATE,
        cls.c_str(), L"", WS_POPUP, x, 0, kBannerWidth, kBannerHeight, nullptr, nullptr, inst,
        this);
    if (!hwnd) {
      started.set_value(Errorf("banner: create window: error %d", int(GetLastError())));
      cleanup();
      return;
    }
    // A layered window stays invisible until its attributes are set, even after ShowWindow.
    SetLayeredWindowAttributes(hwnd, 0, BYTE(kBannerOpacity), LWA_ALPHA);
    if (!SetWindowDisplayAffinity(hwnd, kExcludeFromCapture)) {
      log::Printf("banner: could not keep the bar out of screen capture: error %d",
                  int(GetLastError()));
    }
    // Checked: a bar that names a key another program holds would promise what does not work.
    bool hotkey =
        RegisterHotKey(hwnd, kHotkeyID, MOD_CONTROL | MOD_ALT | MOD_SHIFT | kNoRepeat, 'Q') != 0;
    if (!hotkey) {
      log::Printf("banner: panic hotkey Ctrl+Alt+Shift+Q not registered: error %d",
                  int(GetLastError()));
    }
    SetHotkeyRegistered(hotkey);
    // Set before the promise, so that Post() reaches the window as soon as Start() has returned.
    hwnd_ = hwnd;
    started.set_value({});  // `started` lives only until here

    MSG msg;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (hotkey) UnregisterHotKey(hwnd, kHotkeyID);
    // Cleared before the window goes, so that later posts are dropped.
    hwnd_ = nullptr;
    DestroyWindow(hwnd);
    cleanup();
  }

  void cleanup() {
    if (font_) DeleteObject(font_);
    if (normal_brush_) DeleteObject(normal_brush_);
    if (attention_brush_) DeleteObject(attention_brush_);
  }

  // Written by the window thread, read by whichever threads call Post() and StopWindow().
  std::atomic<HWND> hwnd_ = nullptr;
  // The window thread's own.
  HBRUSH normal_brush_ = nullptr, attention_brush_ = nullptr;
  HFONT font_ = nullptr;
  std::jthread thread_;
};

}  // namespace

Result<std::shared_ptr<Banner>> NewBanner(std::function<void()> on_panic) {
  auto banner = std::make_shared<WinBanner>(std::move(on_panic));
  ORV_TRY(banner->Start());
  return std::shared_ptr<Banner>(std::move(banner));
}

}  // namespace orvane::host
