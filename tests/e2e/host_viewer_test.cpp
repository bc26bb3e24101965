// The real orvane-remote host on a virtual display with two monitors and its own sound server,
// seen and driven by a viewer in headless Chromium: signalling over the host's WebSocket, the
// pictures and the sound over WebRTC, input through XTest back onto the display.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>

#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "host/banner_text.h"
#include "page_browser.h"
#include "support/child.h"
#include "support/free_port.h"
#include "support/host_process.h"
#include "support/pulse.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

// After gtest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <nlohmann/json.hpp>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using ::testing::ElementsAre;
using testing::ReadFile;
using testing::TempDir;

// A viewer's P-256 device key, made here so that the host can trust it before it starts: the
// page imports the private half and signs with WebCrypto.
struct ViewerKey {
  std::string pkcs8;  // base64
  std::string text;   // base64 of the DER SubjectPublicKeyInfo

  static ViewerKey Make() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ViewerKey k;
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key, &der);
    k.text = crypto::Base64(std::string(reinterpret_cast<char*>(der), size_t(n)));
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    der = nullptr;
    n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    k.pkcs8 = crypto::Base64(std::string(reinterpret_cast<char*>(der), size_t(n)));
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(info);
    EVP_PKEY_free(key);
    return k;
  }
};

using Browser = testing::PageBrowser;

struct Rgb {
  int r, g, b;
};

// One window over each monitor, filled with that monitor's colour, reporting the pointer's
// buttons and the keys typed into it (the left one has the keyboard focus).
class Desk {
 public:
  struct Area {
    const char* name;
    int x, y, w, h;
    Rgb colour;
  };

  Desk(const std::string& display, const std::vector<Area>& areas) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    XSetLocaleModifiers("@im=none");
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    im_ = XOpenIM(dpy_, nullptr, nullptr, nullptr);
    for (const auto& a : areas) {
      XSetWindowAttributes attrs{};
      attrs.override_redirect = True;
      attrs.background_pixel =
          (unsigned long)(a.colour.r) << 16 | (unsigned long)(a.colour.g) << 8 | a.colour.b;
      attrs.event_mask =
          ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask;
      Window w = XCreateWindow(dpy_, DefaultRootWindow(dpy_), a.x, a.y, unsigned(a.w),
                               unsigned(a.h), 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
      XMapRaised(dpy_, w);
      XIC ic = im_ ? XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing,
                               XNClientWindow, w, XNFocusWindow, w, nullptr)
                   : nullptr;
      windows_.push_back({w, a.name, ic});
    }
    XSync(dpy_, False);
    XSetInputFocus(dpy_, windows_[0].id, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~Desk() {
    for (auto& w : windows_)
      if (w.ic) XDestroyIC(w.ic);
    if (im_) XCloseIM(im_);
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ && im_ && windows_.size() == 2 && windows_[0].ic; }

  struct Pointer {
    int x = -1, y = -1;
    unsigned mask = 0;
  };
  Pointer Where() {
    Window root, child;
    int wx = 0, wy = 0;
    Pointer p;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &p.x, &p.y, &wx, &wy, &p.mask);
    return p;
  }
  // Waits until the pointer is at (x, y); false with the last position when it never gets there.
  bool PointerAt(int x, int y, std::string* where) {
    for (int i = 0; i < 5000; ++i) {
      Pointer p = Where();
      *where = Format("%d,%d", p.x, p.y);
      if (p.x == x && p.y == y) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Waits until (mask & bits) == want.
  bool MaskIs(unsigned bits, unsigned want) {
    for (int i = 0; i < 3000; ++i) {
      if ((Where().mask & bits) == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The events so far, as "left press 1", "right release 3", "left key a", "left keyup
  // Shift_L"; the text that key presses typed is collected apart (Text()).
  std::vector<std::string> Events() {
    XSync(dpy_, False);
    std::vector<std::string> out;
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        continue;
      }
      const Win* w = Find(ev.xany.window);
      if (!w) continue;
      if (ev.type == ButtonPress || ev.type == ButtonRelease) {
        out.push_back(Format("%s %s %d", w->name, ev.type == ButtonPress ? "press" : "release",
                             int(ev.xbutton.button)));
      } else if (ev.type == KeyPress || ev.type == KeyRelease) {
        char buf[64];
        KeySym ks = NoSymbol;
        XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
        const char* name = XKeysymToString(ks);
        out.push_back(Format("%s %s %s", w->name, ev.type == KeyPress ? "key" : "keyup",
                             name ? name : Format("%#x", uint64_t(ks))));
        if (ev.type == KeyPress && w->ic) {
          Status st = 0;
          int n = Xutf8LookupString(w->ic, &ev.xkey, buf, sizeof buf - 1, &ks, &st);
          if (n > 0 && (st == XLookupChars || st == XLookupBoth)) text_.append(buf, size_t(n));
        }
      }
    }
    return out;
  }
  // Waits until the events since the last call include want (in any order, others allowed),
  // and returns them all.
  std::vector<std::string> WaitEvents(const std::vector<std::string>& want) {
    std::vector<std::string> all;
    for (int i = 0; i < 500; ++i) {
      auto got = Events();
      all.insert(all.end(), got.begin(), got.end());
      bool every = true;
      for (const auto& w : want) every &= std::find(all.begin(), all.end(), w) != all.end();
      if (every) break;
      std::this_thread::sleep_for(20ms);
    }
    return all;
  }
  std::string TakeText() { return std::exchange(text_, {}); }

 private:
  struct Win {
    Window id;
    const char* name;
    XIC ic;
  };
  const Win* Find(Window id) const {
    for (const auto& w : windows_)
      if (w.id == id) return &w;
    return nullptr;
  }
  Display* dpy_ = nullptr;
  XIM im_ = nullptr;
  std::vector<Win> windows_;
  std::string text_;
};

bool Near(const Json& rgb, Rgb want) {
  if (!rgb.is_array() || rgb.size() != 3) return false;
  int got[3] = {rgb[0].get<int>(), rgb[1].get<int>(), rgb[2].get<int>()};
  int w[3] = {want.r, want.g, want.b};
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - w[i]) > 30) return false;  // the encoder's colour conversion
  return true;
}

const Rgb kLeftColour{200, 40, 40}, kRightColour{40, 90, 220};
// The session banner, on at the top centre of the primary (left) monitor while a viewer is
// connected. X11 keeps no window out of x11grab's capture: the stream shows the bar exactly as
// the person at the PC sees it.
const Rgb kBarColour{host::kBannerBackground.r, host::kBannerBackground.g,
                     host::kBannerBackground.b};

// One display with two monitors side by side, a tone playing into the sound server's default
// sink, and the host sharing both with a trusted device; each test brings its own browser.
class HostAndViewer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new Env(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }

  struct Env {
    testing::Xvfb x{"1280x480x24"};
    testing::PulseDaemon pulse{"sink_name=out format=float32le rate=48000 channels=2"};
    TempDir dir;
    ViewerKey key = ViewerKey::Make();
    int port = testing::FreePort();
    std::unique_ptr<Desk> desk;
    std::unique_ptr<Child> tone;
    std::unique_ptr<testing::HostProcess> host;
    std::string setup_error;

    Env() { Start(); }
    void Start() {
      if (!x.ok()) return Fail("Xvfb did not start");
      if (!pulse.ok()) return Fail("pulseaudio did not start: " + pulse.Log());
      // The first monitor takes the screen's own output, so the display lists exactly two.
      for (auto args : {std::vector<std::string>{"/usr/bin/xrandr", "--setmonitor", "left",
                                                 "640/169x480/127+0+0", "screen"},
                        std::vector<std::string>{"/usr/bin/xrandr", "--setmonitor", "right",
                                                 "640/169x480/127+640+0", "none"}}) {
        Child c(args, {x.env()});
        if (c.Wait(10s) != 0) return Fail("xrandr: " + c.Output());
      }
      desk = std::make_unique<Desk>(
          x.display(), std::vector<Desk::Area>{{"left", 0, 0, 640, 480, kLeftColour},
                                               {"right", 640, 0, 640, 480, kRightColour}});
      if (!desk->ok()) return Fail("X windows");
      tone = pulse.PlayTone(440, 600s);
      std::string data = dir / "data";
      std::filesystem::create_directories(data);
      Json paired = {{"id", keyID(key.text)},
                     {"name", "Chromium e2e"},
                     {"key", key.text},
                     {"source", "paired"},
                     {"added", "2024-05-01T10:00:00Z"}};
      testing::WriteFile(
          data + "/host.json",
          Json{{"port", port}, {"show_bar", true}, {"paired", Json::array({paired})}}.dump());
      auto env = pulse.Env();
      env.push_back(x.env());
      host = std::make_unique<testing::HostProcess>(
          std::vector<std::string>{"host", "--data", data}, env);
      if (!host->WaitForOutput("panic hotkey: ", 30s)) return Fail("host: " + host->Output());
    }
    void Fail(const std::string& why) { setup_error = why; }
    std::string Log() { return host ? host->Output() : ""; }
    std::string SessionsLog() { return ReadFile(dir / "data/sessions.log"); }
    std::string Url() const { return Format("https://127.0.0.1:%d/", port); }
  };

  void SetUp() override {
    ASSERT_TRUE(env_->setup_error.empty()) << env_->setup_error;
    ASSERT_FALSE(testing::ProgramPath("node").empty()) << "node is needed";
    ASSERT_EQ(::access("/usr/bin/chromium", X_OK), 0) << "chromium is needed";
    ASSERT_TRUE(
        std::filesystem::exists(ORVANE_SOURCE_DIR "/tests/e2e/node_modules/playwright-core"))
        << "run scripts/setup (playwright-core)";
    browser_ = std::make_unique<Browser>(env_->dir);
    ASSERT_TRUE(browser_->Start()) << browser_->Output();
    ASSERT_TRUE(browser_->Goto(env_->Url())) << browser_->error();
    ASSERT_TRUE(browser_->Eval(Format("orv.useKey(%q, %q)", env_->key.pkcs8, env_->key.text)))
        << browser_->error();
  }

  // Connects as the trusted device and returns ready.
  Json Connect(const std::string& name) {
    Json r;
    EXPECT_TRUE(browser_->Eval(Format("orv.connect(%q)", name), &r, 90s))
        << browser_->error() << "\nhost:\n"
        << env_->Log();
    return r.is_object() ? r["ready"] : Json();
  }

  // Polls a page expression until check accepts its value; returns the last value.
  Json PollUntil(const std::string& js, const std::function<bool(const Json&)>& check,
                 std::chrono::seconds limit = 60s) {
    Json v;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!browser_->Eval(js, &v)) {
        ADD_FAILURE() << browser_->error();
        return v;
      }
      if (check(v)) return v;
      std::this_thread::sleep_for(200ms);
    }
    return v;
  }

  static inline Env* env_ = nullptr;
  std::unique_ptr<Browser> browser_;
};

TEST_F(HostAndViewer, SeesEachMonitorAndHearsTheSound) {
  // The name the device gives now is not the one it was trusted with: the trusted name stays.
  Json ready = Connect("another name");
  ASSERT_TRUE(ready.is_object()) << browser_->Output();
  EXPECT_EQ(ready["host"].get<std::string>().empty(), false);
  EXPECT_THAT(ready["perm"].get<std::string>(), ::testing::StartsWith("keyboard + mouse"));
  ASSERT_EQ(ready["monitors"].size(), 2u) << ready.dump();
  struct Want {
    int id, x, w, h;
    const char* name;
    bool primary;
  } want[] = {{0, 0, 640, 480, "left", true}, {1, 640, 640, 480, "right", false}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    const Json& m = ready["monitors"][size_t(w.id)];
    EXPECT_EQ(m["id"], w.id);
    EXPECT_EQ(m["name"], w.name);
    EXPECT_EQ(m["x"], w.x);
    EXPECT_EQ(m["y"], 0);
    EXPECT_EQ(m["w"], w.w);
    EXPECT_EQ(m["h"], w.h);
    EXPECT_EQ(m["primary"], w.primary);
  }
  Json channels;
  ASSERT_TRUE(browser_->Eval("orv.channelInfo()", &channels)) << browser_->error();
  for (const char* reliable : {"ctl", "input"}) {
    EXPECT_EQ(channels[reliable]["ordered"], true) << reliable;
    EXPECT_TRUE(channels[reliable]["maxRetransmits"].is_null()) << reliable;
  }
  for (const char* lossy : {"mouse", "pad"}) {
    EXPECT_EQ(channels[lossy]["ordered"], false) << lossy;
    EXPECT_EQ(channels[lossy]["maxRetransmits"], 0) << lossy;
  }

  // The first monitor and the sound; then the second monitor with a key frame asked for. On the
  // first, the bar's 640x38 (the whole monitor's width) at the top: sampled in the margins
  // beside its text, x 4 and 634 at y 19.
  struct Point {
    double fx, fy;
    Rgb colour;
  };
  struct Step {
    const char* ctl;
    const char* stream;
    std::vector<Point> points;
  } steps[] = {
      {R"([{"t":"sub","mons":[0],"audio":true}])",
       "mon-0",
       {{0.1, 0.1, kLeftColour},
        {0.5, 0.5, kLeftColour},
        {0.9, 0.9, kLeftColour},
        {0.007, 0.04, kBarColour},
        {0.993, 0.04, kBarColour}}},
      {R"([{"t":"sub","mons":[1]},{"t":"key","mons":[1]}])",
       "mon-1",
       {{0.1, 0.1, kRightColour}, {0.5, 0.5, kRightColour}, {0.9, 0.9, kRightColour}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.stream);
    ASSERT_TRUE(browser_->Eval(Format("orv.sendAll('ctl', %s)", step.ctl))) << browser_->error();
    for (const Point& p : step.points) {
      SCOPED_TRACE(Format("at %v,%v", p.fx, p.fy));
      Json s =
          PollUntil(Format("orv.sample(%q, %v, %v)", step.stream, p.fx, p.fy),
                    [&](const Json& v) { return v.contains("rgb") && Near(v["rgb"], p.colour); });
      EXPECT_TRUE(s.contains("rgb") && Near(s["rgb"], p.colour)) << s.dump() << "\n" << env_->Log();
      EXPECT_EQ(s["w"], 640);
      EXPECT_EQ(s["h"], 480);
    }
  }

  // The tone's samples have a mean power of 1/128 (amplitude 1/8); silence has none. Playout
  // starts with the jitter buffer's silence, which a loaded machine makes longer, so the power is
  // taken over the last half second of playout, not from its start.
  struct Window {
    double energy = 0, seconds = 0;
  } last;
  double power = 0;
  Json audio = PollUntil("orv.audio()", [&](const Json& a) {
    if (!a.is_object()) return false;
    Window now{a.value("totalAudioEnergy", 0.0), a.value("totalSamplesDuration", 0.0)};
    if (now.seconds - last.seconds < 0.5) return false;
    power = (now.energy - last.energy) / (now.seconds - last.seconds);
    last = now;
    return power > 0.002;
  });
  EXPECT_GT(audio["packetsReceived"].get<int>(), 0) << audio.dump();
  EXPECT_GT(power, 0.002) << audio.dump();
  Json pong;
  ASSERT_TRUE(browser_->Eval("orv.ping(12.5)", &pong)) << browser_->error();
  EXPECT_TRUE(std::regex_match(pong["raw"].get<std::string>(),
                               std::regex(R"(\{"c":12\.5,"h":[0-9]+(\.[0-9]{1,3})?,"t":"pong"\})")))
      << pong.dump();

  Json times;
  ASSERT_TRUE(browser_->Eval("orv.times", &times));
  std::cout << "viewer timeline (ms from opening the socket): " << times.dump() << "\n"
            << "ping round trip: " << pong["rtt"].get<double>() << " ms\n"
            << "sound: " << audio.dump() << "\n";

  Json bye;
  ASSERT_TRUE(browser_->Eval("orv.bye()", &bye)) << browser_->error();
  EXPECT_EQ(bye["error"], "closed");
  std::string log;
  for (int i = 0; i < 200; ++i) {
    log = env_->SessionsLog();
    if (log.find("ended: ") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  std::string host_log = env_->Log();
  EXPECT_TRUE(std::regex_search(
      host_log, std::regex(R"(session [0-9a-f]{8}: Chromium e2e \(127\.0\.0\.1\) connected)")))
      << host_log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(session [0-9a-f]{8}: Chromium e2e \(127\.0\.0\.1\) ended: closed, )"
                      R"(([0-9]+m)?[0-9]+s\n)")))
      << log;
}

TEST_F(HostAndViewer, InputReachesTheDisplayAndALostViewerLetsGo) {
  Desk& desk = *env_->desk;
  ASSERT_TRUE(Connect("Chromium e2e").is_object()) << browser_->Output();
  desk.Events();
  desk.TakeText();
  auto send = [&](const char* channel, const std::string& event) {
    ASSERT_TRUE(browser_->Eval(Format("orv.send(%q, %s)", channel, event))) << browser_->error();
  };

  // Moves on the lossy channel land on the exact pixel: 0 is the first column or row of the
  // monitor, 1 the last, values outside are held to the edges.
  struct Move {
    int m;
    double x, y;
    int want_x, want_y;
  } moves[] = {
      {0, 0, 0, 0, 0},   {0, 1, 1, 639, 479},  {0, 0.5, 0.5, 320, 240},   {0, 0.3, 0.7, 192, 335},
      {1, 0, 0, 640, 0}, {1, 1, 1, 1279, 479}, {1, 0.25, 0.75, 800, 359}, {1, -0.5, 2, 640, 479},
  };
  double slowest = 0;
  for (const auto& mv : moves) {
    SCOPED_TRACE(Format("monitor %d at %v,%v", mv.m, mv.x, mv.y));
    auto sent = std::chrono::steady_clock::now();
    send("mouse", Format(R"({"t":"mm","m":%d,"x":%v,"y":%v})", mv.m, mv.x, mv.y));
    std::string where;
    EXPECT_TRUE(desk.PointerAt(mv.want_x, mv.want_y, &where)) << "pointer at " << where;
    slowest = std::max(
        slowest,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
  }
  std::cout << "slowest move, from the test's command to the page to the X pointer: " << slowest
            << " ms\n";

  // Clicks and the wheel on the reliable channel go to the window under the pointer; a repeated
  // press counts once.
  send("input", R"({"t":"mm","m":1,"x":0.5,"y":0.5})");
  for (const char* e : {R"({"t":"mb","b":0,"d":true})", R"({"t":"mb","b":0,"d":true})",
                        R"({"t":"mb","b":0,"d":false})", R"({"t":"mb","b":2,"d":true})",
                        R"({"t":"mb","b":2,"d":false})", R"({"t":"wh","dx":0,"dy":120})",
                        R"({"t":"wh","dx":-120,"dy":0})"})
    send("input", e);
  EXPECT_THAT(desk.WaitEvents({"right release 6"}),
              ElementsAre("right press 1", "right release 1", "right press 3", "right release 3",
                          "right press 5", "right release 5", "right press 6", "right release 6"));

  // Keys and text go to the window with the focus.
  send("input", R"({"t":"k","c":"KeyA","d":true})");
  send("input", R"({"t":"k","c":"KeyA","d":false})");
  EXPECT_THAT(desk.WaitEvents({"left keyup a"}), ElementsAre("left key a", "left keyup a"));
  desk.TakeText();
  const std::string text = "Grüße, €5 😀";
  send("input", Json{{"t", "txt"}, {"s", text}}.dump());
  std::string typed;
  for (int i = 0; i < 250 && typed != text; ++i) {
    desk.Events();
    typed += desk.TakeText();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(typed, text);

  // The viewer holds Shift and the left button, then vanishes without a word: the host lets
  // both go, once.
  send("input", R"({"t":"mm","m":0,"x":0.5,"y":0.5})");
  send("input", R"({"t":"k","c":"ShiftLeft","d":true})");
  send("input", R"({"t":"mb","b":0,"d":true})");
  const unsigned held = ShiftMask | Button1Mask;
  EXPECT_TRUE(desk.MaskIs(held, held));
  EXPECT_THAT(desk.WaitEvents({"left press 1"}), ElementsAre("left key Shift_L", "left press 1"));
  ASSERT_TRUE(browser_->Vanish()) << browser_->error();
  EXPECT_TRUE(desk.MaskIs(held, 0)) << env_->Log();
  auto after = desk.WaitEvents({"left keyup Shift_L", "left release 1"});
  std::this_thread::sleep_for(500ms);  // a second release would come in this time
  auto late = desk.Events();
  after.insert(after.end(), late.begin(), late.end());
  EXPECT_THAT(after, ::testing::UnorderedElementsAre("left keyup Shift_L", "left release 1"));

  std::string log;
  for (int i = 0; i < 400; ++i) {
    log = env_->SessionsLog();
    if (std::regex_search(log, std::regex(R"(Chromium e2e .* ended: closed, [0-9ms]+\n$)"))) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(Chromium e2e .* ended: closed, [0-9ms]+\n$)")))
      << log;
}

}  // namespace
}  // namespace orvane
