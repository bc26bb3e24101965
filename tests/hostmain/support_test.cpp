// The support program: its package, its dial series, its question (the X11 window on a virtual
// display, typed at through XTest), and the real binary against a real hub that refuses it,
// a certificate that is not the package's, and a hub that never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <cstdlib>

#include <future>
#include <nlohmann/json.hpp>

#include "host/test_host.h"
#include "hostmain/ask.h"
#include "hostmain/support.h"
#include "support/eventually.h"
#include "support/host_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
// Xlib's macros (None, Bool, Status) last, after every header that could meet them.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace orvane::hostmain {
namespace {

using namespace std::chrono_literals;
using testing::HostProcess;
using testing::TempDir;

const std::string kFP(64, 'a');
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

Json Package() {
  return {{"name", "Grandma"},
          {"helper", "Desk"},
          {"hubs", {"https://192.168.1.20:27800", "https://10.0.0.5:27800"}},
          {"fingerprint", kFP},
          {"token", kToken}};
}

TEST(SupportPackage, ReadsTheFileAndNamesWhatIsWrong) {
  auto ok = ParseSupportPackage(Package().dump());
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->hubs,
            (std::vector<std::string>{"https://192.168.1.20:27800", "https://10.0.0.5:27800"}));
  EXPECT_EQ(ok->helper, "Desk");
  auto without = [](const char* key) {
    Json j = Package();
    j.erase(key);
    return j.dump();
  };
  auto with = [](const char* key, Json v) {
    Json j = Package();
    j[key] = std::move(v);
    return j.dump();
  };
  struct Case {
    std::string text;
    std::string error;  // a part of the error
  } cases[] = {
      {"", "support.json"},
      {"[1]", "support.json"},
      {without("name"), "support.json has no \"name\""},
      {without("token"), "support.json has no \"token\""},
      {without("fingerprint"), "support.json has no \"fingerprint\""},
      {without("hubs"), "lists no address of the helper's PC"},
      {with("hubs", nullptr), "lists no address of the helper's PC"},
      {with("hubs", Json::array()), "lists no address of the helper's PC"},
      {with("hubs", {"http://192.168.1.20:27800"}), "not an https address"},
      {with("hubs", {"https://evil@192.168.1.20:27800"}), "not an address of a PC"},
      {with("hubs", {"https://192.168.1.20:27800/x?y"}), "not an address of a PC"},
      {with("hubs", {7}), "other than text"},
      {with("name", 5), "\"name\" is not a text"},
      {with("name", " "), "\"name\" is empty"},
      {with("fingerprint", std::string(63, 'a')), "not a SHA-256 fingerprint"},
      {with("fingerprint", std::string(64, 'g')), "not a SHA-256 fingerprint"},
      {with("token", kToken.substr(1)), "not a support token"},
      {with("token", std::string(48, 'A')), "not a support token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ParseSupportPackage(c.text);
    ASSERT_FALSE(p.has_value());
    EXPECT_NE(p.error().message().find(c.error), std::string::npos) << p.error().message();
  }
  // A fingerprint as a person may copy it, in capitals with blanks around, is the same pin.
  auto upper = ParseSupportPackage(with("fingerprint", "  " + std::string(64, 'A') + "\n"));
  ASSERT_THAT(upper, IsOk());
  EXPECT_EQ(upper->fingerprint, kFP);
}

TEST(SupportPackage, HubAddressesAndTheRetrySeries) {
  EXPECT_EQ(HubURL("https://192.168.1.20:27800/", "t0k").value_or(""),
            "wss://192.168.1.20:27800/support/hub?token=t0k");
  EXPECT_EQ(HubURL("https://[fd00::1]:27800", "t").value_or(""),
            "wss://[fd00::1]:27800/support/hub?token=t");
  std::vector<std::chrono::milliseconds> series;
  for (int i = 0; i < 5; ++i) series.push_back(RetryDelay(i));
  EXPECT_EQ(series, (std::vector<std::chrono::milliseconds>{1s, 2s, 5s, 5s, 5s}));
}

TEST(SupportAsk, TheTerminalsAnswers) {
  struct Case {
    std::string line;
    Attended want;
  } cases[] = {
      {"", Attended::kAllow},          {"  a ", Attended::kAllow},
      {"YES", Attended::kAllow},       {"Allow", Attended::kAllow},
      {"v", Attended::kViewOnly},      {"View Only", Attended::kViewOnly},
      {"n", Attended::kRefuse},        {"refuse", Attended::kRefuse},
      {"allow me", Attended::kRefuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseAnswer(c.line), c.want);
  }
  EXPECT_EQ(AskText("Desk"), "Desk wants to see and control this PC. Allow?");
}

// The question window on a virtual display: found by its title, answered by keys and clicks.
TEST(SupportAsk, TheWindowAnswersReturnEscapeVAndClicks) {
  testing::Xvfb x;
  ASSERT_TRUE(x.ok());
  ::setenv("DISPLAY", x.display().c_str(), 1);
  Display* dpy = XOpenDisplay(x.display().c_str());
  ASSERT_NE(dpy, nullptr);
  auto find = [&]() -> Window {
    Window root_ret, parent, *kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &kids, &n)) {
      for (unsigned i = 0; i < n; ++i) {
        char* name = nullptr;
        XWindowAttributes a;
        if (XFetchName(dpy, kids[i], &name) && name) {
          if (std::string(name) == "Orvane Remote support" &&
              XGetWindowAttributes(dpy, kids[i], &a) && a.map_state == IsViewable)
            found = kids[i];
          XFree(name);
        }
      }
      if (kids) XFree(kids);
    }
    return found;
  };
  struct Case {
    std::string what;
    std::function<void(Window)> act;  // nothing: the context ends instead
    Attended want;
  } cases[] = {
      {"Return", [&](Window) { XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Return), True, 0); },
       Attended::kAllow},
      {"Escape", [&](Window) { XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Escape), True, 0); },
       Attended::kRefuse},
      {"V", [&](Window) { XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_v), True, 0); },
       Attended::kViewOnly},
      {"a click on View only",
       [&](Window w) {
         XWindowAttributes a;
         XGetWindowAttributes(dpy, w, &a);
         Window child;
         int rx = 0, ry = 0;
         XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &rx, &ry, &child);
         XTestFakeMotionEvent(dpy, -1, rx + 230, ry + 94, 0);
         XTestFakeButtonEvent(dpy, 1, True, 0);
         XTestFakeButtonEvent(dpy, 1, False, 0);
       },
       Attended::kViewOnly},
      {"the admission window ends", nullptr, Attended::kRefuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Context ctx;
    auto answer = std::async(std::launch::async, [&] { return AskWindow(ctx, AskText("Desk")); });
    Window w = 0;
    // Shown and holding the keyboard (it takes the focus itself: there is no window manager).
    ASSERT_TRUE(testing::Eventually([&] {
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(dpy, &focus, &revert);
      return (w = find()) != 0 && focus == w;
    }));
    if (c.act) {
      c.act(w);
      XSync(dpy, False);
    } else {
      ctx.Cancel();
    }
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    auto got = answer.get();
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want);
    // Key releases after the window went, so that the next question starts clean.
    for (KeySym k : {XK_Return, XK_Escape, XK_v})
      XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, k), False, 0);
    XSync(dpy, False);
    EXPECT_TRUE(testing::Eventually([&] { return find() == 0; }));
  }
  XCloseDisplay(dpy);
  ::unsetenv("DISPLAY");
  auto none = AskWindow(Context(), "x");
  EXPECT_FALSE(none.has_value());
}

// The real program against a real hub (a host in this process) and against hubs that fail it:
// each ends or keeps trying as it should, and an interrupt always ends it.
TEST(SupportBinary, RefusedWronglyPinnedAndSilentHubs) {
  testing::Xvfb x;
  ASSERT_TRUE(x.ok());
  testing::TestHost t;
  int port = t.Start();
  ASSERT_NE(port, 0);
  TempDir dir;
  auto run = [&](const Json& pkg) {
    std::string file = dir / "support.json";
    testing::WriteFile(file, pkg.dump());
    return std::make_unique<HostProcess>(
        std::vector<std::string>{"support", "--data", dir / "data", "--input=fake", file},
        std::vector<std::string>{x.env(), "ORVANE_SUPPORT_ASK=terminal"});
  };
  auto made = t.host->supportAction("supportpkg", Json{{"Name", "Grandma"}});
  ASSERT_TRUE(made.has_value());
  Json pkg = *made;
  pkg["hubs"] = {Format("https://127.0.0.1:%d", port)};

  // Waits at the real hub; an interrupt ends it with status 0.
  {
    auto p = run(pkg);
    ASSERT_TRUE(testing::Eventually([&] { return t.host->supportList().size() == 1; }))
        << p->Output();
    EXPECT_EQ(t.host->supportList()[0]["name"], "Grandma");
    p->Signal(SIGINT);
    EXPECT_EQ(p->Wait(10s), 0) << p->Output();
    EXPECT_TRUE(testing::Eventually([&] { return t.host->supportList().empty(); }));
  }
  // Another certificate than the package's: never connected, tried again after 1 s.
  {
    Json wrong = pkg;
    wrong["fingerprint"] = kFP;
    auto p = run(wrong);
    ASSERT_TRUE(p->WaitForOutput("no hub answered, trying again in 2s", 30s)) << p->Output();
    EXPECT_NE(p->Output().find("certificate does not match this computer"), std::string::npos);
    EXPECT_TRUE(t.host->supportList().empty());
    p->Signal(SIGINT);
    EXPECT_EQ(p->Wait(10s), 0);
  }
  // A hub that accepts the connection and never answers: an interrupt must still end it. The
  // interrupt comes as the first dial starts, so it may land before the dial's socket exists.
  {
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    Json quiet = pkg;
    quiet["hubs"] = {Format("https://127.0.0.1:%d", ntohs(a.sin_port))};
    auto p = run(quiet);
    ASSERT_TRUE(p->WaitForOutput("waiting for Desk", 30s)) << p->Output();
    p->Signal(SIGINT);
    // The net module's tests show a silent dial cut short by its context; here the whole program
    // must end, shutdown included, which a loaded two-core machine stretches.
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(p->Wait(30s), 0) << p->Output();
    std::fprintf(stderr, "support program ended %lld ms after the interrupt\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - asked)
                                            .count()));
    ::close(silent);
  }
  // Revoked: the program ends with status 1 and says why; a broken package likewise.
  {
    auto id = t.host->findSupportToken(pkg["token"]);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(t.host->supportAction("supportrevoke", Json{{"ID", id->ID}}).has_value());
    auto p = run(pkg);
    EXPECT_EQ(p->Wait(30s), 1);
    EXPECT_NE(p->Output().find("no longer knows this support package"), std::string::npos)
        << p->Output();
    Json broken = pkg;
    broken.erase("token");
    auto b = run(broken);
    EXPECT_EQ(b->Wait(10s), 1);
    EXPECT_NE(b->Output().find("support.json has no \"token\""), std::string::npos) << b->Output();
  }
}

}  // namespace
}  // namespace orvane::hostmain
