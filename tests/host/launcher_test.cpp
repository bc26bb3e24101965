// The launcher files: their names, line ends and text, the shell script run by dash with fake
// browsers on PATH, and GET /api/launcher of a real host on addresses of its own network.
#include "host/launcher_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "host/discovery.h"
#include "host/test_host.h"
#include "support/child.h"

namespace orvane::host {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Has "+", "/" and "=" in it, so the tests also show that these reach the script and the command
// file unchanged.
const char kSPKI[] = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
const char kURL[] = "https://192.168.1.20:27800/";

// An end mark that closes the text adds no empty last line, but empty lines in between are kept:
// "a\n\nb\n" gives "a", "" and "b". A last line without its mark is returned too. The mark must
// not be empty, or the position would never move on.
std::vector<std::string> SplitLines(const std::string& text, const std::string& end) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t next = text.find(end, at);
    if (next == std::string::npos) next = text.size();
    out.push_back(text.substr(at, next - at));
    at = next + end.size();
  }
  return out;
}

// Names meant to add a command to the file a device runs: a line break or another control
// character (C0, DEL, C1) before the command.
const std::string kHostileNames[] = {
    "PC\nmarker-cmd",   "PC\r\nmarker-cmd", "PC\rmarker-cmd",       "PC\x0bmarker-cmd",
    "PC\x0cmarker-cmd", "PC\x1amarker-cmd", "PC\xC2\x85marker-cmd", "PC\n\nmarker-cmd\n#",
    "PC\0marker-cmd"s,  "PC\x7fmarker-cmd",
};

// Characters are counted as UTF-8 code points, not bytes: the two bytes of the accented e give one
// dash, and "pad " with a four-byte emoji gives two, one of them for the space. A CR LF pair is
// two characters and gives two dashes.
TEST(Launcher, FileNamesTakeOneDashPerCharacterThatIsNotALetterDigitOrDash) {
  struct Case {
    std::string name, deck, windows;
  } cases[] = {
      {"Living Room PC", "orvane-remote-Living-Room-PC.sh", "Orvane Remote - Living-Room-PC.cmd"},
      {"Caf\xC3\xA9", "orvane-remote-Caf-.sh", "Orvane Remote - Caf-.cmd"},
      {"\xE6\x97\xA5\xE6\x9C\xAC-1", "orvane-remote----1.sh", "Orvane Remote - ---1.cmd"},
      {"pad \xF0\x9F\x8E\xAE", "orvane-remote-pad--.sh", "Orvane Remote - pad--.cmd"},
      {"a_b.c/d\\e\"f", "orvane-remote-a-b-c-d-e-f.sh", "Orvane Remote - a-b-c-d-e-f.cmd"},
      {"x\r\ny", "orvane-remote-x--y.sh", "Orvane Remote - x--y.cmd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherValues v{c.name, kURL, kSPKI};
    EXPECT_EQ(DeckLauncher(v).file_name, c.deck);
    EXPECT_EQ(WindowsLauncher(v).file_name, c.windows);
  }
}

// The value is percent-decoded before it is compared, so "%64eck" is "deck", while "deck%00" keeps
// its extra character and fails. Case matters, and the first kind wins when there are two.
TEST(Launcher, KindIsExactlyDeckOrWindows) {
  struct Case {
    std::string query;
    std::optional<LauncherKind> want;
  } cases[] = {
      {"kind=deck", LauncherKind::kDeck},
      {"kind=windows", LauncherKind::kWindows},
      {"x=1&kind=windows", LauncherKind::kWindows},
      {"kind=%64eck", LauncherKind::kDeck},
      {"kind=deck&kind=windows", LauncherKind::kDeck},
      {"kind=Deck", std::nullopt},
      {"kind=WINDOWS", std::nullopt},
      {"kind=deck%00", std::nullopt},
      {"kind=deck+", std::nullopt},
      {"kind=", std::nullopt},
      {"kind", std::nullopt},
      {"kinds=deck", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ParseLauncherKind(c.query), c.want);
  }
}

TEST(Launcher, TheURLTakesTheFirstLANAddressHome192168First) {
  struct Case {
    std::vector<IP> ips;
    std::string want;
  } cases[] = {
      {{IP::V4(10, 0, 0, 4), IP::V4(192, 168, 1, 20)}, "https://192.168.1.20:27800/"},
      {{IP::V4(172, 16, 0, 9), IP::V4(10, 0, 0, 4)}, "https://172.16.0.9:27800/"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(LauncherURL(lanIPStrings(c.ips), 27800), c.want);
  }
}

TEST(Launcher, LineEndsAreLFInTheScriptAndCRLFInTheCommandFileWhateverTheName) {
  std::vector<std::string> names(std::begin(kHostileNames), std::end(kHostileNames));
  names.push_back("Living Room PC");
  for (const auto& name : names) {
    // PrintToString escapes control characters, so a failing name can be read in the log.
    SCOPED_TRACE(::testing::PrintToString(name));
    LauncherValues v{name, kURL, kSPKI};
    std::string sh = DeckLauncher(v).body;
    EXPECT_EQ(sh.find('\r'), std::string::npos);
    ASSERT_FALSE(sh.empty());
    EXPECT_EQ(sh.back(), '\n');
    std::string cmd = WindowsLauncher(v).body;
    // Stops here on a shorter body, for which size() - 2 would wrap around.
    ASSERT_GE(cmd.size(), 2u);
    EXPECT_EQ(cmd.substr(cmd.size() - 2), "\r\n");
    // Both directions are needed: the first check finds an LF without its CR, the second a CR
    // without its LF.
    for (size_t i = 0; i < cmd.size(); ++i) {
      if (cmd[i] == '\n') {
        EXPECT_TRUE(i > 0 && cmd[i - 1] == '\r') << "a bare LF at " << i;
      }
      if (cmd[i] == '\r') {
        EXPECT_TRUE(i + 1 < cmd.size() && cmd[i + 1] == '\n') << "a bare CR at " << i;
      }
    }
  }
}

TEST(Launcher, ANameWithControlCharactersStaysInItsCommentLine) {
  for (const auto& name : kHostileNames) {
    SCOPED_TRACE(::testing::PrintToString(name));
    LauncherValues v{name, kURL, kSPKI};
    struct File {
      std::string body, end, comment;
    } files[] = {{DeckLauncher(v).body, "\n", "# "}, {WindowsLauncher(v).body, "\r\n", "rem "}};
    for (const auto& f : files) {
      int seen = 0;
      // The command file is split at CRLF only, so a bare LF or CR from the name would stay inside
      // its line and be caught by the control character check below.
      for (const auto& line : SplitLines(f.body, f.end)) {
        if (line.find("marker-cmd") == std::string::npos) continue;
        ++seen;
        EXPECT_EQ(line.rfind(f.comment, 0), 0u) << "an executable line: " << line;
        // The two parts of the name must touch: control characters are dropped, not replaced by a
        // space.
        EXPECT_NE(line.find("PCmarker-cmd"), std::string::npos) << line;
        // The bytes are read as unsigned, because a signed char of 0x80 or more would be negative
        // and count as below 0x20. U+0085 is the two bytes C2 85, both above that range, so it
        // needs its own check on the next line.
        for (unsigned char c : line) EXPECT_FALSE(c < 0x20 || c == 0x7F) << line;
        EXPECT_EQ(line.find("\xC2\x85"), std::string::npos) << line;
      }
      // Exactly one line must hold the name. Without this count a file that left the name out
      // would pass, as the loop would have checked nothing.
      EXPECT_EQ(seen, 1) << f.body;
    }
  }
}

TEST(Launcher, TheCommandFileQuotesEveryPathAndOpensNoBlock) {
  std::string name = "100% Fun %~ ^& PC";
  std::string cmd = WindowsLauncher({name, kURL, kSPKI}).body;
  auto lines = SplitLines(cmd, "\r\n");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "@echo off");
  // cmd expands %...% inside rem lines too: each % of the name is doubled.
  EXPECT_EQ(lines[1].rfind("rem ", 0), 0u);
  EXPECT_NE(lines[1].find("100%% Fun %%~ ^& PC"), std::string::npos) << lines[1];
  // Whole lines are compared, so a trailing space or a missing quote fails too. With the quotes
  // around the entire assignment, cmd leaves them out of the value.
  for (const char* set : {"set \"URL=https://192.168.1.20:27800/\"",
                          "set \"SPKI=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=\"",
                          "set \"DATA=%LOCALAPPDATA%\\OrvaneRemoteViewer\""}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), set), lines.end()) << set;
  }

  // The browsers in their order, each path quoted wherever it appears.
  const std::string exes[] = {"%ProgramFiles%\\Google\\Chrome\\Application\\chrome.exe",
                              "%ProgramFiles(x86)%\\Microsoft\\Edge\\Application\\msedge.exe",
                              "%ProgramFiles%\\Microsoft\\Edge\\Application\\msedge.exe"};
  // Each search begins behind the previous match, which proves the order as well as the presence.
  // Afterwards this is the end of the last candidate, used again for the "not found" message.
  size_t at = 0;
  for (const auto& exe : exes) {
    SCOPED_TRACE(exe);
    size_t found = cmd.find(exe, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order";
    at = found + exe.size();
  }
  int start = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    SCOPED_TRACE(l);
    // Comment lines run nothing and may hold whatever the host's name has in it, such as a lone
    // quote or a parenthesis.
    if (l.rfind("rem ", 0) == 0) continue;
    // Outside double quotes no line has a parenthesis: no block that a ")" of
    // %ProgramFiles(x86)% could end early.
    bool quoted = false;
    std::string outside;
    for (char c : l) {
      if (c == '"')
        quoted = !quoted;
      else if (!quoted)
        outside += c;
    }
    EXPECT_FALSE(quoted) << "an open quote";
    EXPECT_EQ(outside.find_first_of("()"), std::string::npos) << outside;
    // There must be a single start line, shared by all the candidates through BROWSER. The empty
    // "" in front is the window title: start takes its first quoted argument as the title, so
    // without it the browser's path would be used up as one.
    if (l.find("start ") == 0) {
      ++start;
      EXPECT_EQ(l,
                "start \"\" \"%BROWSER%\" --app=%URL% --user-data-dir=\"%DATA%\" "
                "--ignore-certificate-errors-spki-list=%SPKI% "
                "--autoplay-policy=no-user-gesture-required");
    }
  }
  EXPECT_EQ(start, 1);
  // Nothing found: say so and wait for a key, after the last candidate.
  auto echo = std::find(lines.begin(), lines.end(), "echo Chrome or Edge not found.");
  ASSERT_NE(echo, lines.end());
  ASSERT_NE(echo + 1, lines.end());
  EXPECT_EQ(*(echo + 1), "pause");
  EXPECT_GT(cmd.find("echo Chrome or Edge not found."), at);
}

// A folder of fake commands that record how they were run, and dash running a script with only
// that folder on PATH.
class FakeBrowsers {
 public:
  // commands: the browsers (and sleep) that exist; flatpak_apps: what `flatpak info` finds
  // (with any of them, a flatpak command exists).
  FakeBrowsers(const std::vector<std::string>& commands,
               const std::vector<std::string>& flatpak_apps) {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(home_);
    // Writes the command's own name and then its arguments, one per line, to the file "ran". It
    // uses only what dash has built in, since PATH holds nothing but the fakes. Each run
    // overwrites the file, so the last recorded command is the one that is seen.
    const std::string record =
        "#!/bin/sh\n"
        "{ printf '%s\\n' \"${0##*/}\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"" +
        dir_.path() + "/ran\"\n";
    for (const auto& c : commands) Install(c, record);
    if (!flatpak_apps.empty()) {
      // Every app gets a space in front and the case pattern a space behind, so the script matches
      // whole names only: part of an app's name is not found.
      std::string apps;
      for (const auto& a : flatpak_apps) apps += " " + a;
      // An info call exits before the recording part, so only other calls, such as run, leave a
      // record. The first line of the record text is cut off, as this script already has its own.
      Install("flatpak",
              "#!/bin/sh\n"
              "if [ \"$1\" = info ]; then\n"
              "  case \"" +
                  apps +
                  " \" in *\" $2 \"*) exit 0 ;; esac\n"
                  "  exit 1\n"
                  "fi\n" +
                  record.substr(std::string("#!/bin/sh\n").size()));
    }
  }

  struct Run {
    int status = -1;
    std::string output;
    std::vector<std::string> argv;  // the recorded command and its arguments
  };
  // Dash is named by its full path because PATH has only the fake folder. The record is not
  // cleared between calls, so use a new FakeBrowsers for each run: a script that starts nothing
  // would otherwise show the command of the run before.
  Run Script(const std::string& body) {
    std::string script = dir_ / "launcher.sh";
    WriteFile(script, body);
    testing::Child c({"/usr/bin/dash", script}, {"PATH=" + bin_, "HOME=" + home_});
    Run r;
    r.status = c.Wait(30s);
    r.output = c.Output();
    r.argv = SplitLines(ReadFile(dir_ / "ran"), "\n");
    return r;
  }
  const std::string& home() const { return home_; }

 private:
  void Install(const std::string& name, const std::string& text) {
    std::string path = bin_ + "/" + name;
    WriteFile(path, text);
    ::chmod(path.c_str(), 0755);
  }
  // Must stay ahead of the two paths below: members are initialised in the order they are
  // declared, and both paths are built from this one.
  TempDir dir_;
  std::string bin_ = dir_ / "bin", home_ = dir_ / "home";
};

// The order counts, as the tests compare the complete list. The URL comes last. The profile folder
// is a parameter because it differs between a flatpak app and a plain command.
std::vector<std::string> BrowserArgs(const std::string& profile, const std::string& url,
                                     const std::string& spki) {
  return {"--kiosk",
          "--start-fullscreen",
          "--user-data-dir=" + profile,
          "--ignore-certificate-errors-spki-list=" + spki,
          "--autoplay-policy=no-user-gesture-required",
          url};
}

TEST(Launcher, TheScriptUnderDashStartsTheFirstBrowserThereIsWithTheKeyPinned) {
  ASSERT_EQ(::access("/usr/bin/dash", X_OK), 0) << "dash is needed (run scripts/setup)";
  struct Case {
    const char* what;
    std::vector<std::string> commands, flatpak_apps;
    std::string want;  // the app or command that runs; empty: none
  } cases[] = {
      {"flatpak Chrome before anything else",
       {"google-chrome", "chromium"},
       {"com.google.Chrome", "org.chromium.Chromium", "com.microsoft.Edge"},
       "com.google.Chrome"},
      {"flatpak Chromium when there is no flatpak Chrome",
       {},
       {"org.chromium.Chromium", "com.microsoft.Edge"},
       "org.chromium.Chromium"},
      {"flatpak Edge last", {"microsoft-edge"}, {"com.microsoft.Edge"}, "com.microsoft.Edge"},
      {"a flatpak without browsers: the commands",
       {"chromium-browser", "microsoft-edge"},
       {"org.gnome.Maps"},
       "chromium-browser"},
      {"google-chrome first of the commands",
       {"microsoft-edge", "chromium", "google-chrome"},
       {},
       "google-chrome"},
      {"chromium before chromium-browser", {"chromium-browser", "chromium"}, {}, "chromium"},
      {"no browser at all", {"sleep"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so no browser or record is left over from the one before.
    FakeBrowsers fake(c.commands, c.flatpak_apps);
    // A hostile name, as well: its line break must not have made a command of the rest.
    std::string name = "Deck\necho injected > \"$HOME/injected\"";
    auto run = fake.Script(DeckLauncher({name, kURL, kSPKI}).body);
    EXPECT_FALSE(std::filesystem::exists(fake.home() + "/injected"));
    if (c.want.empty()) {
      // The fake sleep returns at once, so this case does not take ten seconds, and its record
      // shows that the script reached its last step.
      EXPECT_EQ(run.output, "Install Google Chrome (Discover store) first.\n");
      EXPECT_EQ(run.argv, (std::vector<std::string>{"sleep", "10"}));
      continue;
    }
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<std::string> want;
    // A dot tells the two kinds apart: flatpak app names have dots, the plain commands have none.
    // A flatpak app gets its profile under ~/.var/app/ and its name, the folder Flatpak gives each
    // app for its own data.
    if (c.want.find('.') != std::string::npos) {
      want = {"flatpak", "run", c.want};
      auto args = BrowserArgs(fake.home() + "/.var/app/" + c.want + "/orvane-remote", kURL, kSPKI);
      want.insert(want.end(), args.begin(), args.end());
    } else {
      want = {c.want};
      auto args = BrowserArgs(fake.home() + "/.config/orvane-remote", kURL, kSPKI);
      want.insert(want.end(), args.begin(), args.end());
    }
    EXPECT_EQ(run.argv, want) << run.output;
  }
}

TEST(Launcher, TheScriptNamesTheHostAndSaysHowToUseIt) {
  std::string sh = DeckLauncher({"Living Room PC", kURL, kSPKI}).body;
  auto lines = SplitLines(sh, "\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "#!/bin/sh");
  // Only comment lines are collected, so the same words in a command, such as an echo, would not
  // satisfy the checks below.
  std::string comments;
  for (const auto& l : lines) {
    if (l.rfind("#", 0) == 0) comments += l + "\n";
  }
  for (const char* part :
       {"Living Room PC", "Steam Deck / Linux launcher", "Properties > Permissions",
        "Games > Add a Non-Steam Game", "\"Gamepad\"", "pinned"}) {
    EXPECT_NE(comments.find(part), std::string::npos) << part << "\n" << comments;
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("URL=\"") + kURL + "\""),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("SPKI=\"") + kSPKI + "\""),
            lines.end());
}

// Private addresses on this test's own loopback, taken away again at the end. Only inside the
// network namespace made for the test program: never on the machine's own interfaces.
class LoopbackAddresses {
 public:
  // On any failure the constructor returns early and ok() stays false, so a test must check ok()
  // before it relies on the addresses. Those added up to then are still removed by the destructor.
  explicit LoopbackAddresses(std::vector<std::string> cidrs) : cidrs_(std::move(cidrs)) {
    if (!testing::RequirePrivateNetwork()) return;
    // The loop does not stop at a match, so the last path that can be run is the one used.
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (::access(p, X_OK) == 0) ip_ = p;
    if (ip_.empty()) {
      ADD_FAILURE() << "iproute2's ip not found (run scripts/setup)";
      return;
    }
    for (const auto& a : cidrs_) {
      testing::Child c({ip_, "addr", "add", a, "dev", "lo"});
      if (c.Wait(20s) != 0) {
        ADD_FAILURE() << "ip addr add " << a << ": " << c.Output();
        return;
      }
      // Noted only after ip has succeeded, so the destructor never deletes an address that this
      // object did not add.
      added_.push_back(a);
    }
    ok_ = true;
  }
  ~LoopbackAddresses() {
    for (const auto& a : added_) {
      testing::Child c({ip_, "addr", "del", a, "dev", "lo"});
      EXPECT_EQ(c.Wait(20s), 0) << c.Output();
    }
  }
  bool ok() const { return ok_; }

 private:
  std::vector<std::string> cidrs_, added_;
  std::string ip_;
  bool ok_ = false;
};

// Calls the handler directly, without a socket or TLS, so the host need not be started. The peer
// is set by hand to an address on the home network.
Response Call(Host& h, const std::string& query) {
  Request r;
  r.method = "GET";
  r.path = "/api/launcher";
  r.query = query;
  r.target = r.path + "?" + query;
  r.peer = "192.168.1.33";
  return h.Handler()(r);
}

TEST(LauncherRoute, ServesBothFilesWithTheHomeAddressAndTheKeyOfTheCertificateItPresents) {
  // 10.0.0.4 comes first in the system's order; the 192.168. address goes into the files.
  LoopbackAddresses lan({"10.0.0.4/24", "192.168.1.20/24"});
  ASSERT_TRUE(lan.ok());
  testing::TestHost t;
  auto spki = SPKIHash(t.tls.cert_der);
  ASSERT_THAT(spki, IsOk());
  t.host->SPKI = *spki;
  int port = t.Start();
  ASSERT_NE(port, 0);
  {
    // The host is already serving, so its config is changed under the config's own lock. It cannot
    // be filled in earlier, as the port is known only once Start has returned it.
    std::lock_guard lock(*t.host->Cfg);
    t.host->Cfg->Name = "Living Room PC";
    t.host->Cfg->Port = port;  // the port it listens on, as a configured one would be
  }
  const std::string url = Format("https://192.168.1.20:%d/", port);

  struct Case {
    std::string kind, type, disposition, url_line;
  } cases[] = {
      {"deck", "text/x-shellscript", "attachment; filename=\"orvane-remote-Living-Room-PC.sh\"",
       "URL=\"" + url + "\"\n"},
      {"windows", "application/octet-stream",
       "attachment; filename=\"Orvane Remote - Living-Room-PC.cmd\"",
       "set \"URL=" + url + "\"\r\n"},
  };
  std::string script;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    testing::FetchOptions opt;
    // Connects through the address written into the file, which shows that the host can be reached
    // there.
    opt.host = "192.168.1.20";
    auto got = testing::Fetch(port, "/api/launcher?kind=" + c.kind, opt);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->status, 200) << got->body;
    EXPECT_EQ(got->headers["content-type"], c.type);
    EXPECT_EQ(got->headers["content-disposition"], c.disposition);
    EXPECT_NE(got->body.find(c.url_line), std::string::npos) << got->body;
    // The key the file pins is the one of the certificate the host presents.
    auto presented = SPKIHash(got->cert_der);
    ASSERT_THAT(presented, IsOk());
    EXPECT_NE(got->body.find(*presented), std::string::npos) << got->body;
    if (c.kind == "deck") script = got->body;
  }

  // The downloaded script opens a browser on the host with its key pinned.
  FakeBrowsers fake({"chromium"}, {});
  // Runs the script exactly as it was downloaded, so the served URL and key are shown to arrive in
  // the browser's arguments.
  auto run = fake.Script(script);
  EXPECT_EQ(run.status, 0) << run.output;
  auto want = BrowserArgs(fake.home() + "/.config/orvane-remote", url, *spki);
  want.insert(want.begin(), "chromium");
  EXPECT_EQ(run.argv, want);

  auto bad = testing::Fetch(port, "/api/launcher?kind=Deck");
  ASSERT_THAT(bad, IsOk());
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "kind=deck or kind=windows\n");
}

TEST(LauncherRoute, AnswersWhyItCannotMakeAFile) {
  // The test network's only address besides loopback is not a private one.
  LoopbackAddresses net({"192.0.2.10/24"});
  ASSERT_TRUE(net.ok());
  testing::TestHost t;
  // The rows also fix the order of the checks. This network never has a private address, yet a
  // wrong kind gives 400 and an empty key hash gives "no certificate". So the kind is tested
  // first, then the key, and the address last.
  struct Case {
    const char* what;
    std::string spki, query;
    int status;
    std::string body;
  } cases[] = {
      {"no kind", "key", "", 400, "kind=deck or kind=windows\n"},
      {"another kind", "key", "kind=linux", 400, "kind=deck or kind=windows\n"},
      {"no key hash", "", "kind=deck", 500, "no certificate\n"},
      {"no private address", "key", "kind=windows", 500, "no LAN address\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One host serves all the rows, so the key hash is set anew each time and nothing carries over
    // from the row before.
    t.host->SPKI = c.spki;
    Response r = Call(*t.host, c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
}  // namespace orvane::host
