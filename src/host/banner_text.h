// host/banner_text.h: what the on-screen session banner says, and how it looks.
//
// Pure functions over the notifier's names list (host/notifier.h), shared by the Linux and the
// Windows windows of the banner (host/banner.h), so that every text rule is tested here once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::host {

// The window: 640 x 38 at the top edge, centred on the primary screen.
inline constexpr int kBannerWidth = 640;
inline constexpr int kBannerHeight = 38;
inline constexpr int kBannerOpacity = 235;  // of 255
inline constexpr std::string_view kBannerClass = "OrvaneRemoteBanner";

struct Color {
  uint8_t r, g, b;
  bool operator==(const Color&) const = default;
};
inline constexpr Color kBannerBackground{30, 90, 200};
inline constexpr Color kBannerForeground{255, 255, 255};
inline constexpr Color kAttentionBackground{245, 158, 11};
inline constexpr Color kAttentionForeground{0, 0, 0};

// Added after the connected names while the panic hotkey is registered.
inline constexpr std::string_view kHotkeyHint = "  \xC2\xB7  Ctrl+Alt+Shift+Q ends all";

struct BannerText {
  std::string text;        // empty: the bar is hidden
  bool attention = false;  // a join request or a pairing code: amber instead of blue
  bool operator==(const BannerText&) const = default;
};

// The text for a names list. show is the show_bar setting: off, the bar stays hidden whatever
// the list holds. hotkey says whether the panic hotkey works; only then does the text name it.
BannerText ComposeBanner(const std::vector<std::string>& names, bool show, bool hotkey);

// A six-digit pairing code as it is read out: "123456" -> "123 456". Kept as text, so a leading
// zero stays; a code of three digits or fewer is returned as it is.
std::string SpacedCode(std::string_view code);

// Cuts text (UTF-8) at a character boundary and ends it with "..." so that width(result) fits
// in max_width; text that fits is returned unchanged. width measures a UTF-8 text in pixels.
std::string Ellipsize(const std::string& text, int max_width,
                      const std::function<int(std::string_view)>& width);

// UTF-8 to code points; a malformed byte becomes U+FFFD.
std::u32string DecodeUTF8(std::string_view text);

}  // namespace orvane::host
