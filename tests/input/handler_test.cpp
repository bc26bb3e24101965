/*
 * Checks the path a viewer's message takes to the desktop: DecodeEvent turns JSON into an Event,
 * Handler::Apply checks it and calls an injector, and Receive does both for raw text. A recording
 * injector stands in for the real one, so the tests compare its list of calls as text. The handler
 * keeps sets of held keys and buttons. Much of what follows shows how those sets change on
 * repeats, failures, ReleaseAll, SetAllowed and Close. ToDesktop and the key table, which turn
 * fractions into pixels and key codes into scan codes, are tested on their own.
 */
#include "input/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fakes/recording_injector.h"
#include "input/event.h"
#include "input/keys.h"

namespace orvane::input {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

proto::Monitor Mon(int id, int x, int y, int w, int h) {
  proto::Monitor m;
  m.ID = id;
  m.X = x;
  m.Y = y;
  m.W = w;
  m.H = h;
  return m;
}

// A left monitor at a negative origin, the primary, and one to the right.
std::vector<proto::Monitor> Layout() {
  // The monitors touch without a gap: x runs from -1280 to -1, from 0 to 1919 and from 1920 to
  // 3839. A pixel wrong by one at an edge would therefore land on a neighbour.
  return {Mon(0, -1280, -200, 1280, 1024), Mon(1, 0, 0, 1920, 1080), Mon(2, 1920, 0, 1920, 1080)};
}

// Builds the long inputs that sit on either side of a limit; an n of 0 or less gives an empty
// string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(DecodeEvent, FieldsTypesAndCase) {
  // Field names come in both cases here, and the unknown field "zz" holds an array, which must be
  // skipped without failing the message.
  auto e = DecodeEvent(
      R"({"T":"mm","M":2,"X":0.25,"y":1,"DX":-3,"dy":4.0,"B":1,"D":true,"C":"KeyA","S":"hi","zz":[1]})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->T, "mm");
  EXPECT_EQ(e->M, 2);
  EXPECT_EQ(e->X, 0.25);
  EXPECT_EQ(e->Y, 1.0);
  EXPECT_EQ(e->DX, -3);
  EXPECT_EQ(e->DY, 4);  // a whole number written with a fraction part is still whole
  EXPECT_EQ(e->B, 1);
  EXPECT_TRUE(e->D);
  EXPECT_EQ(e->C, "KeyA");
  EXPECT_EQ(e->S, "hi");

  // A missing field keeps its default, so an object without a type still decodes. It is Apply that
  // turns it down, as the "no type" case below shows.
  auto empty = DecodeEvent("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->T, "");
  EXPECT_EQ(empty->M, 0);
  EXPECT_FALSE(empty->D);
}

// What a viewer may send, good and bad: each message is dropped (does not decode), or applied
// with the error text it gives ("" for none) and the calls it injects.
TEST(HandlerInput, MessagesFromTheViewer) {
  // When decodes is false, error and calls are not looked at, because the message never reaches
  // Apply.
  struct Case {
    std::string name;
    std::string message;
    bool decodes;
    std::string error;
    std::vector<std::string> calls;
  };
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600: 1 code point, 4 bytes
  // An unknown key code or a release without a press succeeds and injects nothing, while an
  // unknown type, button or monitor is an error. The absolute move gives 0.5 * 1919 = 959.5,
  // rounded to 960, and 0.5 * 1079 = 539.5, rounded to 540. The value 4294967296 is 2^32: cut to
  // 32 bits it would become 0, which is a monitor in this layout, so it has to fail in decoding.
  // The huge message must fail there too, before the text limit in Apply is reached.
  std::vector<Case> cases = {
      {"absolute move", R"({"t":"mm","m":1,"x":0.5,"y":0.5})", true, "", {"abs 960 540"}},
      {"relative move", R"({"t":"mr","dx":-5,"dy":7})", true, "", {"rel -5 7"}},
      {"wheel", R"({"t":"wh","dx":0,"dy":120})", true, "", {"wheel 0 120"}},
      {"button press", R"({"t":"mb","b":4,"d":true})", true, "", {"button 4 down=1"}},
      {"key press", R"({"t":"k","c":"ShiftLeft","d":true})", true, "", {"key 0x2a ext=0 down=1"}},
      {"extended key", R"({"t":"k","c":"ArrowUp","d":true})", true, "", {"key 0x48 ext=1 down=1"}},
      {"keys in any case", R"({"T":"k","C":"KeyA","D":true})", true, "", {"key 0x1e ext=0 down=1"}},
      {"unknown type", R"({"t":"zz"})", true, R"(unknown event "zz")", {}},
      {"no type", R"({"x":1})", true, R"(unknown event "")", {}},
      {"type with quotes", R"({"t":"a\"b"})", true, R"(unknown event "a\"b")", {}},
      {"button -1", R"({"t":"mb","b":-1,"d":true})", true, "bad button -1", {}},
      {"button 5", R"({"t":"mb","b":5,"d":true})", true, "bad button 5", {}},
      {"unknown monitor", R"({"t":"mm","m":7,"x":0,"y":0})", true, "no monitor 7", {}},
      {"key not in the table", R"({"t":"k","c":"F13","d":true})", true, "", {}},
      {"release never pressed", R"({"t":"k","c":"KeyA","d":false})", true, "", {}},
      {"200 astral characters",
       R"({"t":"txt","s":")" + Repeat(astral, 200) + R"("})",
       true,
       "",
       {"text 800 bytes"}},
      {"201 astral characters",
       R"({"t":"txt","s":")" + Repeat(astral, 201) + R"("})",
       true,
       "text too long",
       {}},
      {"201 escaped surrogate pairs",
       R"({"t":"txt","s":")" + Repeat("\\ud83d\\ude00", 201) + R"("})",
       true,
       "text too long",
       {}},
      {"fraction in an integer field", R"({"t":"mb","b":0.5,"d":true})", false, "", {}},
      {"fraction in dx", R"({"t":"mr","dx":1.5,"dy":0})", false, "", {}},
      {"integer field too large", R"({"t":"mm","m":4294967296})", false, "", {}},
      {"text for a number", R"({"t":"mr","dx":"1"})", false, "", {}},
      {"number for a boolean", R"({"t":"mb","b":0,"d":1})", false, "", {}},
      {"number for the type", R"({"t":5})", false, "", {}},
      {"array", R"([{"t":"mr"}])", false, "", {}},
      {"string", R"("mm")", false, "", {}},
      {"null", "null", false, "", {}},
      {"not JSON", "{t:mm}", false, "", {}},
      {"empty", "", false, "", {}},
      {"trailing garbage", R"({"t":"mr"} x)", false, "", {}},
      {"huge message", R"({"t":"txt","s":")" + std::string(1 << 20, 'a') + R"("})", false, "", {}},
      {"deep nesting", Repeat("[", 8000) + Repeat("]", 8000), false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own injector and handler, since a key or button left held by one case
    // would change what the next one injects.
    auto inj = std::make_shared<testing::RecordingInjector>();
    Handler h(inj, Layout());
    auto e = DecodeEvent(c.message);
    ASSERT_EQ(e.has_value(), c.decodes);
    if (!e) continue;
    auto r = h.Apply(*e);
    // Success is mapped to an empty text, so one column covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error);
    EXPECT_EQ(inj->Calls(), c.calls);
  }
}

TEST(HandlerInput, TextLimitCountsCharactersNotBytes) {
  auto inj = std::make_shared<testing::RecordingInjector>();
  Handler h(inj, Layout());
  Event e;
  e.T = "txt";
  e.S = std::string(200, 'x');
  EXPECT_TRUE(h.Apply(e));
  // The 201st character tips it over. The refused text must not reach the injector in part either,
  // which the two recorded calls at the end confirm.
  e.S += "x";
  ASSERT_FALSE(h.Apply(e));
  EXPECT_EQ(h.Apply(e).error().message(), "text too long");
  e.S = Repeat("\xC3\xA9", 200);  // 200 two-byte characters: 400 bytes, accepted
  EXPECT_TRUE(h.Apply(e));
  EXPECT_THAT(inj->Calls(), ElementsAre("text 200 bytes", "text 400 bytes"));
}

TEST(ToDesktop, MapsToPixelsOfTheMonitor) {
  struct Case {
    int id;
    double x, y;
    Point want;
  };
  std::vector<proto::Monitor> mons = {Mon(0, 0, 0, 1920, 1080), Mon(1, 1920, 0, 1920, 1080),
                                      Mon(2, -1920, -1080, 1920, 1080)};
  // The fraction is scaled by the size minus one, so 1 hits the last pixel: 1920 + 1 * 1919 =
  // 3839. The middle of monitor 2 shows that the halves go up on a negative origin as well: -1920
  // + 959.5 = -960.5 becomes -960, where rounding away from zero would give -961.
  std::vector<Case> cases = {
      {1, 1, 1, {3839, 1079}},      // last pixel of the right monitor
      {1, 0, 0, {1920, 0}},         // first pixel
      {1, -0.5, 2, {1920, 1079}},   // clamped
      {0, 0.5, 0.5, {960, 540}},    // 959.5 + 0.5 rounds up
      {0, 0.25, 0.75, {480, 809}},  // 479.75 -> 480, 809.25 -> 809
      {2, 0, 0, {-1920, -1080}},    // negative origin
      {2, 1, 1, {-1, -1}},          // its last pixel touches the primary's first
      {2, 0.5, 0.5, {-960, -540}}, {0, 1e300, -1e300, {1919, 0}},  // absurd values are clamped too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "monitor " << c.id << " at " << c.x << "," << c.y);
    auto p = ToDesktop(mons, c.id, c.x, c.y);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, c.want);
  }
  auto missing = ToDesktop(mons, -1, 0, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "no monitor -1");
  // Without monitors even id 0 is an error, not a point at the origin.
  EXPECT_FALSE(ToDesktop({}, 0, 0, 0).has_value());
}

// A fixture with one handler over a recording injector and shorthand for events.
class HandlerState : public ::testing::Test {
 protected:
  Result<> Key(const char* code, bool down) {
    Event e;
    e.T = "k";
    e.C = code;
    e.D = down;
    return h.Apply(e);
  }
  Result<> Button(int b, bool down) {
    Event e;
    e.T = "mb";
    e.B = b;
    e.D = down;
    return h.Apply(e);
  }
  // Must stay declared before h: members are initialized in this order, and h's initializer reads
  // inj.
  std::shared_ptr<testing::RecordingInjector> inj = std::make_shared<testing::RecordingInjector>();
  Handler h{inj, Layout()};
};

// A button event that doesn't change the held state returns success but is not injected, so five
// events give two calls.
TEST_F(HandlerState, RepeatedButtonStatesAreDropped) {
  ASSERT_TRUE(Button(0, true));
  ASSERT_TRUE(Button(0, true));
  ASSERT_TRUE(Button(0, false));
  ASSERT_TRUE(Button(0, false));
  ASSERT_TRUE(Button(2, false));  // a release without a press
  EXPECT_THAT(inj->Calls(), ElementsAre("button 0 down=1", "button 0 down=0"));
  EXPECT_THAT(h.HeldButtons(), IsEmpty());
}

// Unlike buttons, a second press of a held key goes through, which keeps auto-repeat working on
// the host. Releases still pass only once.
TEST_F(HandlerState, KeyRepeatIsInjectedAgainAndReleasedOnce) {
  ASSERT_TRUE(Key("KeyA", false));  // never pressed
  ASSERT_TRUE(Key("KeyA", true));
  ASSERT_TRUE(Key("KeyA", true));  // the viewer's auto-repeat
  ASSERT_TRUE(Key("KeyA", false));
  ASSERT_TRUE(Key("KeyA", false));
  EXPECT_THAT(inj->Calls(), ElementsAre("key 0x1e ext=0 down=1", "key 0x1e ext=0 down=1",
                                        "key 0x1e ext=0 down=0"));
}

TEST_F(HandlerState, ReleaseAllReleasesWhatIsHeldOnce) {
  ASSERT_TRUE(Key("ShiftLeft", true));
  ASSERT_TRUE(Key("ControlRight", true));
  ASSERT_TRUE(Key("KeyB", true));
  ASSERT_TRUE(Key("KeyB", false));
  ASSERT_TRUE(Button(0, true));
  ASSERT_TRUE(Button(3, true));
  ASSERT_TRUE(Button(3, false));
  // Forgets the presses, so that only the releases made by ReleaseAll are compared. KeyB and
  // button 3 are already up and must not show among them.
  inj->Clear();
  h.ReleaseAll();
  auto calls = inj->Calls();
  // Stops the test on a wrong count, because the code below takes the first two elements and
  // calls[2] without a check.
  ASSERT_EQ(calls.size(), 3u);
  // Keys come first, then buttons; the order within each is free.
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 2),
              UnorderedElementsAre("key 0x2a ext=0 down=0", "key 0x1d ext=1 down=0"));
  EXPECT_EQ(calls[2], "button 0 down=0");
  // The held sets are empty now, so neither a second ReleaseAll nor Close has anything to release.
  inj->Clear();
  h.ReleaseAll();
  h.Close();
  EXPECT_THAT(inj->Calls(), IsEmpty());

  // The handler goes on after ReleaseAll, starting from nothing.
  Handler again(inj, Layout());
  // This part needs its own handler, because h is closed and would inject nothing.
  Event e;
  e.T = "k";
  e.C = "KeyA";
  e.D = true;
  ASSERT_TRUE(again.Apply(e));
  again.ReleaseAll();
  ASSERT_TRUE(again.Apply(e));
  EXPECT_THAT(again.HeldKeys(), ElementsAre(input::Key{0x1E, false}));
}

// ReleaseAll tries every held key and button even when one is refused, and forgets them all the
// same. A single release that fails behaves differently, as the next test shows.
TEST_F(HandlerState, ReleaseAllIgnoresInjectorErrors) {
  ASSERT_TRUE(Key("AltLeft", true));
  ASSERT_TRUE(Button(1, true));
  inj->FailOn("key");
  inj->FailOn("button");
  inj->Clear();
  h.ReleaseAll();
  EXPECT_THAT(inj->Calls(), ElementsAre("key 0x38 ext=0 down=0", "button 1 down=0"));
  EXPECT_THAT(h.HeldKeys(), IsEmpty());
  EXPECT_THAT(h.HeldButtons(), IsEmpty());
}

// A key or button whose release was refused stays in the held set. If it were dropped first, the
// later ReleaseAll would not know of it and it would stay down on the host.
TEST_F(HandlerState, InjectorErrorsAreReturnedAndAFailedReleaseIsRetried) {
  ASSERT_TRUE(Key("KeyQ", true));
  ASSERT_TRUE(Button(2, true));
  inj->FailOn("key");
  inj->FailOn("button");
  EXPECT_EQ(Key("KeyQ", false).error().message(), "refused");
  EXPECT_EQ(Button(2, false).error().message(), "refused");
  EXPECT_THAT(h.HeldKeys(), ElementsAre(input::Key{0x10, false}));
  EXPECT_THAT(h.HeldButtons(), ElementsAre(2));
  inj->FailOn("key", false);
  inj->FailOn("button", false);
  inj->Clear();
  h.ReleaseAll();
  EXPECT_THAT(inj->Calls(), ElementsAre("key 0x10 ext=0 down=0", "button 2 down=0"));
}

// A session that held Shift and the left button ends, by bye or by a failed connection: both
// are released once, and events still in flight on the channels inject nothing afterwards.
TEST_F(HandlerState, CloseReleasesOnceAndRefusesLateEvents) {
  ASSERT_TRUE(Key("ShiftLeft", true));
  ASSERT_TRUE(Button(0, true));
  inj->Clear();
  h.Close();
  EXPECT_THAT(inj->Calls(), ElementsAre("key 0x2a ext=0 down=0", "button 0 down=0"));
  inj->Clear();
  // Late events are dropped with a success result, not an error.
  EXPECT_TRUE(Key("ShiftLeft", true));
  EXPECT_TRUE(Button(0, true));
  // Receive takes the undecoded text, so the entry point that starts from raw messages is covered
  // as well as Apply.
  h.Receive(R"({"t":"mr","dx":1,"dy":1})");
  h.Close();
  h.ReleaseAll();
  EXPECT_THAT(inj->Calls(), IsEmpty());
}

// Losing the permission releases what is held at once, and a second SetAllowed(false) adds
// nothing. Regaining it does not press Shift or the button again: the only call afterwards is the
// new KeyA press.
TEST_F(HandlerState, PermissionLossReleasesAndGatesUntilRegained) {
  ASSERT_TRUE(Key("ShiftLeft", true));
  ASSERT_TRUE(Button(0, true));
  inj->Clear();
  h.SetAllowed(false);
  EXPECT_THAT(inj->Calls(), ElementsAre("key 0x2a ext=0 down=0", "button 0 down=0"));
  inj->Clear();
  EXPECT_TRUE(Key("KeyA", true));
  h.SetAllowed(false);
  EXPECT_THAT(inj->Calls(), IsEmpty());
  h.SetAllowed(true);
  EXPECT_TRUE(Key("KeyA", true));
  EXPECT_THAT(inj->Calls(), ElementsAre("key 0x1e ext=0 down=1"));
}

// Two channels at once: the held sets stay consistent with what was injected, and a
// ReleaseAll racing with presses leaves nothing pressed that the handler does not know of.
TEST_F(HandlerState, ConcurrentChannelsStayConsistent) {
  std::vector<std::string> messages = {
      R"({"t":"k","c":"KeyA","d":true})", R"({"t":"k","c":"KeyA","d":false})",
      R"({"t":"mb","b":0,"d":true})", R"({"t":"mb","b":0,"d":false})"};
  // The offset sets where a thread enters the four messages: 0 starts with the key pair and 2 with
  // the button pair, so the threads work on different inputs at first and mix as they drift. Each
  // sends 2000 messages, or 500 rounds.
  auto feed = [&](int offset) {
    for (int i = 0; i < 2000; ++i) h.Receive(messages[size_t(i + offset) % messages.size()]);
  };
  std::jthread a(feed, 0), b(feed, 2), c([&] {
    for (int i = 0; i < 200; ++i) h.ReleaseAll();
  });
  // All threads must be done before the last ReleaseAll and the reading of the calls, or a late
  // press could follow them.
  a.join();
  b.join();
  c.join();
  h.ReleaseAll();
  int key = 0, button = 0;
  // Replays the calls in order. The key is a flag, because repeated presses of it are legal. The
  // button is a count that must stay 0 or 1: reaching 2 or -1 would mean that two threads passed
  // the held check before either had updated the set.
  for (const auto& call : inj->Calls()) {
    if (call == "key 0x1e ext=0 down=1") key = 1;
    if (call == "key 0x1e ext=0 down=0") key = 0;
    if (call == "button 0 down=1") ++button;
    if (call == "button 0 down=0") --button;
    ASSERT_TRUE(button == 0 || button == 1) << "two presses of one button in a row";
  }
  EXPECT_EQ(key, 0);
  EXPECT_EQ(button, 0);
}

// A key is a scan code plus the extended flag, and some pairs differ only in the flag: Enter and
// NumpadEnter are both 0x1C, Slash and NumpadDivide both 0x35.
TEST(KeyTable, HasTheHundredAndFourKeys) {
  EXPECT_EQ(KeyTable().size(), 104u);
  struct Case {
    const char* code;
    Key key;
  };
  std::vector<Case> cases = {
      {"Escape", {0x01, false}},
      {"Digit1", {0x02, false}},
      {"Digit0", {0x0B, false}},
      {"KeyQ", {0x10, false}},
      {"KeyP", {0x19, false}},
      {"Enter", {0x1C, false}},
      {"KeyA", {0x1E, false}},
      {"KeyL", {0x26, false}},
      {"Backquote", {0x29, false}},
      {"KeyZ", {0x2C, false}},
      {"KeyM", {0x32, false}},
      {"Slash", {0x35, false}},
      {"NumpadMultiply", {0x37, false}},
      {"F1", {0x3B, false}},
      {"F10", {0x44, false}},
      {"NumLock", {0x45, false}},
      {"NumpadSubtract", {0x4A, false}},
      {"NumpadDecimal", {0x53, false}},
      {"IntlBackslash", {0x56, false}},
      {"F11", {0x57, false}},
      {"F12", {0x58, false}},
      {"NumpadEnter", {0x1C, true}},
      {"ControlRight", {0x1D, true}},
      {"NumpadDivide", {0x35, true}},
      {"PrintScreen", {0x37, true}},
      {"AltRight", {0x38, true}},
      {"Home", {0x47, true}},
      {"ArrowLeft", {0x4B, true}},
      {"Delete", {0x53, true}},
      {"MetaLeft", {0x5B, true}},
      {"MetaRight", {0x5C, true}},
      {"ContextMenu", {0x5D, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto k = LookupKey(c.code);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(*k, c.key);
  }
  EXPECT_FALSE(LookupKey("keya").has_value());  // codes are matched exactly
  EXPECT_FALSE(LookupKey("F13").has_value());
  EXPECT_FALSE(LookupKey("").has_value());
  // No two codes share a key.
  std::set<Key> seen;
  // Runs over the whole table, not just the samples above; insert returns false in second when the
  // key is already in the set.
  for (const auto& [code, key] : KeyTable()) EXPECT_TRUE(seen.insert(key).second) << code;
}

}  // namespace
}  // namespace orvane::input
