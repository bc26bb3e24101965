// host/launcher_text.h: the launcher files a host hands out, as text.
//
// A launcher starts Chrome or Edge on a viewing device with exactly this host's certificate key
// pinned, on the host's LAN address: a shell script for a Steam Deck or another Linux PC, and a
// command file for Windows. These are pure functions of the host's name, URL and key hash, so
// that every rule of the files is tested without a host; GET /api/launcher (host/launcher.cpp)
// only gathers the values. Safe from any thread.
//
// The files run on another device, so no text from outside may change what they do: the host
// name, the one value a person types, goes only into comment lines, with its control characters
// (line breaks above all) removed. The URL is built here from an IPv4 address and a port, and
// the key hash is base64: neither holds a character that the shell or cmd treat specially.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::host {

enum class LauncherKind { kDeck, kWindows };

// The kind the query asks for: the value of its first `kind` parameter, exactly "deck" or
// "windows" once percent-decoded; none for any other value, or none at all.
std::optional<LauncherKind> ParseLauncherKind(std::string_view query);

// "https://%s:%d/" with the first address and the port; empty when there is no address. lan is
// in the host's order (lanIPStrings: "192.168." addresses first).
std::string LauncherURL(const std::vector<std::string>& lan, int port);

// The name as file names take it: every character other than an ASCII letter, a digit or "-"
// becomes one "-", however many bytes it has.
std::string FileNameForm(std::string_view name);

// The name without its control characters (C0, DEL and C1), fit for one comment line. Bytes that
// are not UTF-8 become U+FFFD.
std::string OneLineName(std::string_view name);

struct LauncherValues {
  std::string name;  // the configured host name, as it is
  std::string url;   // LauncherURL
  std::string spki;  // the certificate key hash as --ignore-certificate-errors-spki-list takes it
};

struct LauncherFile {
  std::string file_name;
  std::string content_type;
  std::string body;
};

// The shell script: lines end with a line feed.
LauncherFile DeckLauncher(const LauncherValues& v);
// The command file: every line ends with a carriage return and a line feed.
LauncherFile WindowsLauncher(const LauncherValues& v);

}  // namespace orvane::host
