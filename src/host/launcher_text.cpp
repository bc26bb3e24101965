/*
 * Turns a launcher request's query into a kind, and a host's name, URL and key hash into a
 * finished script. Both builders collect lines in a vector and join them with the line ending
 * their system expects. The host name enters twice, each time through its own filter: OneLineName
 * for the comment line and FileNameForm for the file name. The browser is chosen when the script
 * runs on the viewing device, not here.
 */
#include "host/launcher_text.h"

#include "base/format.h"
#include "base/utf.h"
#include "host/http.h"

namespace orvane::host {

namespace {

bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Only ASCII passes, so a quote or line break in the host name cannot reach the quoted file name
// of the Content-Disposition header.
bool FileNameChar(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
         cp == '-';
}

// The browsers' options both files pass, apart from the profile folder.
constexpr std::string_view kAutoplay = "--autoplay-policy=no-user-gesture-required";

std::string Lines(const std::vector<std::string>& lines, std::string_view end) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += end;
  }
  return out;
}

}  // namespace

// The first "kind" decides: "a=1&kind=deck&kind=windows" skips "a=1", returns kDeck and never
// looks at the last pair. Values are percent-decoded, so "%64eck" counts as "deck", but parameter
// names are compared as sent.
std::optional<LauncherKind> ParseLauncherKind(std::string_view query) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The last pair needs its own case: npos + 1 wraps to 0, so substr would return the same query
    // again and the loop would not end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) != "kind") continue;
    if (eq == std::string_view::npos) return std::nullopt;
    auto value = DecodePath(pair.substr(eq + 1));
    // A malformed escape leaves value without content, which equals neither text and so ends in
    // none.
    if (value == "deck") return LauncherKind::kDeck;
    if (value == "windows") return LauncherKind::kWindows;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string LauncherURL(const std::vector<std::string>& lan, int port) {
  return lan.empty() ? std::string() : Format("https://%s:%d/", lan.front(), port);
}

std::string FileNameForm(std::string_view name) {
  std::string out;
  // Works on code points, not bytes: "Büro 1" becomes "B-ro-1", with one dash for the two-byte
  // "ü".
  for (char32_t cp : utf::Decode(name)) out += FileNameChar(cp) ? char(cp) : '-';
  return out;
}

std::string OneLineName(std::string_view name) {
  std::string out;
  for (char32_t cp : utf::Decode(name)) {
    if (!IsControl(cp)) out += utf::FromCodePoint(cp);
  }
  return out;
}

LauncherFile DeckLauncher(const LauncherValues& v) {
  // The same options for every browser; only the profile folder differs.
  auto options = [](std::string_view profile) {
    // $SPKI, $URL and the $HOME in profile stay as text here; the shell expands them when the
    // script runs, inside double quotes so that spaces do not split them.
    return Format(
        "--kiosk --start-fullscreen --user-data-dir=\"%s\" "
        "--ignore-certificate-errors-spki-list=\"$SPKI\" %s \"$URL\"",
        profile, kAutoplay);
  };
  // Flatpak browsers are tried before installed commands. exec replaces the shell with the first
  // browser found, so the closing message is reached only when there is none, and the sleep keeps
  // it on screen for a while.
  std::vector<std::string> lines = {
      "#!/bin/sh",
      "# Orvane Remote: Steam Deck / Linux launcher for the host " + OneLineName(v.name),
      "# Opens the host in Chrome, Chromium or Edge, full screen, in a browser profile of its own.",
      "# On a Steam Deck: in desktop mode make this file executable (Properties > Permissions),",
      "# then in Steam: Games > Add a Non-Steam Game > this file, controller layout \"Gamepad\".",
      "# The host's certificate is pinned: there is no certificate warning, and no other PC is",
      "# accepted in its place.",
      "URL=\"" + v.url + "\"",
      "SPKI=\"" + v.spki + "\"",
      "for app in com.google.Chrome org.chromium.Chromium com.microsoft.Edge; do",
      "  if flatpak info \"$app\" >/dev/null 2>&1; then",
      "    exec flatpak run \"$app\" " + options("$HOME/.var/app/$app/orvane-remote"),
      "  fi",
      "done",
      "for browser in google-chrome chromium chromium-browser microsoft-edge; do",
      "  if command -v \"$browser\" >/dev/null 2>&1; then",
      "    exec \"$browser\" " + options("$HOME/.config/orvane-remote"),
      "  fi",
      "done",
      "echo \"Install Google Chrome (Discover store) first.\"",
      "sleep 10",
  };
  return {"orvane-remote-" + FileNameForm(v.name) + ".sh", "text/x-shellscript",
          Lines(lines, "\n")};
}

LauncherFile WindowsLauncher(const LauncherValues& v) {
  // cmd expands %...% even in a rem line, and a stray "%~" there ends the whole file with an
  // error: doubled, a "%" is only a "%".
  std::string name;
  // "100% PC" becomes "100%% PC". Going byte by byte is fine for UTF-8, where the bytes of a
  // longer character are never equal to "%".
  for (char c : OneLineName(v.name)) name += c == '%' ? std::string("%%") : std::string(1, c);
  // No parenthesised block anywhere: %ProgramFiles(x86)% expands to a path with a ")" that
  // would end such a block early. Each candidate is set and tested on lines of its own, quoted.
  std::vector<std::string> lines = {
      "@echo off",
      "rem Orvane Remote launcher for the host " + name +
          ": opens the viewer as its own window, with the host's certificate pinned.",
      "set \"URL=" + v.url + "\"",
      "set \"SPKI=" + v.spki + "\"",
      "set \"DATA=%LOCALAPPDATA%\\OrvaneRemoteViewer\"",
  };
  for (const char* exe : {"%ProgramFiles%\\Google\\Chrome\\Application\\chrome.exe",
                          "%ProgramFiles(x86)%\\Microsoft\\Edge\\Application\\msedge.exe",
                          "%ProgramFiles%\\Microsoft\\Edge\\Application\\msedge.exe"}) {
    // The path is an argument, not part of the format, so its own percent signs reach the file
    // unchanged for cmd to expand.
    lines.push_back(Format("set \"BROWSER=%s\"", exe));
    // The jump leaves at the first match, so the list order is the order of preference: Chrome,
    // then the two Edge locations.
    lines.push_back("if exist \"%BROWSER%\" goto open");
  }
  // The exit keeps the failure path from running on into ":open". start takes its first quoted
  // argument as a window title, so an empty one goes before the browser's path.
  lines.insert(lines.end(), {
                                "echo Chrome or Edge not found.",
                                "pause",
                                "exit /b 1",
                                ":open",
                                "start \"\" \"%BROWSER%\" --app=%URL% --user-data-dir=\"%DATA%\" "
                                "--ignore-certificate-errors-spki-list=%SPKI% " +
                                    std::string(kAutoplay),
                            });
  return {"Orvane Remote - " + FileNameForm(v.name) + ".cmd", "application/octet-stream",
          Lines(lines, "\r\n")};
}

}  // namespace orvane::host
