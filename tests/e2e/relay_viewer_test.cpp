// A viewer outside the home network reaches the real host through the sign-in service's relay
// (the networks: relay_lab.h). The host, signed in to the account, keeps its link to the
// service; the viewer's device, signed in to the same account, dials /api/connect?host= and is
// admitted as a trusted account device without a pairing code; its peer connection takes relay
// candidates only, so picture, sound and input can only flow through coturn.
//
// The signalling of the call is carried by this test on the viewer's behalf, from the service's
// side (a page cannot put a token on a WebSocket; the viewer application's bridge does that in
// the product); the page does the WebRTC part.
#include <gtest/gtest.h>

#include <iostream>

#include "e2e/relay_lab.h"
#include "support/private_net.h"

// After gtest: Xlib's macros would break its headers.
#include <X11/Xlib.h>

namespace orvane::testing::relay {
namespace {

TEST(RelayedViewer, WatchesHearsAndControlsTheHostThroughTheRelay) {
  ASSERT_TRUE(RequirePrivateNetwork());
  Lab lab;
  ASSERT_EQ(lab.Start(), "");
  Page page(lab.dir, lab.net, lab.viewer_ns);
  ASSERT_TRUE(page.Start()) << page.Output();
  ASSERT_TRUE(page.Command({{"goto", "data:text/html,<title>relay</title>"}})) << page.Output();

  auto started = std::chrono::steady_clock::now();
  auto call = lab.Call(page);
  ASSERT_TRUE(call) << call.error().message() << "\noffer:\n"
                    << lab.offer_sdp << "\nanswer:\n"
                    << lab.answer_sdp << "\nhost:\n"
                    << lab.HostLog();
  EXPECT_NE(lab.offer_sdp.find("typ relay"), std::string::npos) << lab.offer_sdp;
  EXPECT_EQ(lab.answer_sdp.find("typ host"), std::string::npos) << lab.answer_sdp;
  ASSERT_TRUE(page.Eval(R"(orv.send('ctl', {t: 'sub', mons: [0], audio: true}))"));
  auto frame = page.FirstFrame("mon-0");
  ASSERT_TRUE(frame) << frame.error().message() << "\n" << lab.HostLog();
  std::cout << "relay: /api/connect to the first decoded frame: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms\n";
  EXPECT_EQ((*frame)["w"], 640);

  // The viewer's end is a TURN allocation (its only kind of candidate); coturn's other foot
  // reaches the host's own address, so the host's end may be either.
  auto route = page.Eval("orv.route()");
  ASSERT_TRUE(route);
  EXPECT_EQ((*route)["local"], "relay") << route->dump();

  // Sound arrives.
  for (auto until = std::chrono::steady_clock::now() + 30s;;) {
    auto a = page.Eval("orv.audio()");
    ASSERT_TRUE(a);
    if ((*a)["packetsReceived"].get<int>() > 10) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << a->dump();
    std::this_thread::sleep_for(50ms);
  }

  // Input reaches the display: the pointer goes where the viewer moves it (a lossy channel: the
  // move is sent again until it lands).
  Display* dpy = XOpenDisplay(lab.x.display().c_str());
  ASSERT_NE(dpy, nullptr);
  bool moved = false;
  for (int i = 0; i < 300 && !moved; ++i) {
    ASSERT_TRUE(page.Eval(R"(orv.send('mouse', {t: 'mm', m: 0, x: 0.25, y: 0.5}))"));
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    moved = std::abs(rx - 160) <= 1 && std::abs(ry - 240) <= 1;
    if (!moved) std::this_thread::sleep_for(50ms);
  }
  XCloseDisplay(dpy);
  EXPECT_TRUE(moved) << lab.HostLog();

  // The session was the account device's, from the address the service saw.
  (*call)->Close();
  std::string log;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       log.find("Phone (127.0.0.1) ended: ") == std::string::npos;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << log << lab.HostLog();
    std::this_thread::sleep_for(50ms);
    log = ReadFile(lab.Data() + "/sessions.log");
  }
}

// A host with a second private interface that leads nowhere. Offered, its address would be
// tried by the viewer through the relay, and coturn drops the viewer's allocation when it cannot
// send there: the call would fail. The host gathers only where its routes lead to the relay.
TEST(RelayedViewer, ConnectsWhenTheHostHasAnInterfaceThatLeadsNowhere) {
  ASSERT_TRUE(RequirePrivateNetwork());
  Lab lab(/*dead_end=*/true);
  ASSERT_EQ(lab.Start(), "");
  Page page(lab.dir, lab.net, lab.viewer_ns);
  ASSERT_TRUE(page.Start()) << page.Output();
  ASSERT_TRUE(page.Command({{"goto", "data:text/html,<title>relay</title>"}})) << page.Output();

  auto call = lab.Call(page);
  ASSERT_TRUE(call) << call.error().message() << "\noffer:\n"
                    << lab.offer_sdp << "\nhost:\n"
                    << lab.HostLog();
  EXPECT_EQ(lab.offer_sdp.find(Lab::kDeadEnd), std::string::npos) << lab.offer_sdp;
  EXPECT_NE(lab.offer_sdp.find("typ relay"), std::string::npos) << lab.offer_sdp;
  ASSERT_TRUE(page.Eval(R"(orv.send('ctl', {t: 'sub', mons: [0], audio: true}))"));
  auto frame = page.FirstFrame("mon-0");
  ASSERT_TRUE(frame) << frame.error().message() << "\n" << lab.HostLog();
  EXPECT_EQ((*frame)["w"], 640);
  (*call)->Close();
}

}  // namespace
}  // namespace orvane::testing::relay
