/*
 * Chooses the banner's single message from the names list and supplies the helpers that fit and
 * decode text for drawing. ComposeBanner tells entries apart by prefix: a join request beats a
 * pairing, and a pairing beats the plain names of connected viewers. Nothing is kept between
 * calls.
 */
#include "host/banner_text.h"

namespace orvane::host {

namespace {
constexpr std::string_view kJoin = "join:";
constexpr std::string_view kPair = "pair:";
constexpr std::string_view kPrefix = "Orvane Remote: ";
}  // namespace

std::string SpacedCode(std::string_view code) {
  if (code.size() <= 3) return std::string(code);
  return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
}

BannerText ComposeBanner(const std::vector<std::string>& names, bool show, bool hotkey) {
  if (!show) return {};
  BannerText out;
  std::vector<std::string_view> connected;
  for (const std::string& entry : names) {
    std::string_view e = entry;
    if (e.starts_with(kJoin)) {
      // A person waiting for approval outranks everything after it, pairings included.
      out.text = std::string(kPrefix) + std::string(e.substr(kJoin.size())) +
                 " wants to join. Approve or deny on the host page.";
      out.attention = true;
      break;
    }
    if (e.starts_with(kPair)) {
      // The code follows the last ':', so a device name may hold ':' itself.
      std::string_view rest = e.substr(kPair.size());
      // "pair:TV: den:012345" gives the name "TV: den" and the code "012 345". Without a colon the
      // whole rest is the name and the code stays empty.
      size_t colon = rest.rfind(':');
      std::string_view name = colon == std::string_view::npos ? rest : rest.substr(0, colon);
      std::string_view code =
          colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      out.text = std::string(kPrefix) + "\"" + std::string(name) +
                 "\" wants to pair. Code on the viewer: " + SpacedCode(code);
      out.attention = true;
      // Goes on looking, since a later join request must still replace this text; of several
      // pairings the last one shows.
      continue;
    }
    connected.push_back(e);
  }
  if (out.text.empty() && !connected.empty()) {
    out.text = std::string(kPrefix);
    for (size_t i = 0; i < connected.size(); ++i) {
      if (i > 0) out.text += ", ";
      out.text += connected[i];
    }
    out.text += " connected";
    if (hotkey) out.text += kHotkeyHint;
  }
  return out;
}

std::u32string DecodeUTF8(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length; 0 marks a stray continuation byte or an
    // impossible lead.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The lead byte's payload bits come first, then six from each continuation byte: C3 A9 gives
    // 3, then 3 * 64 + 0x29 = 0xE9.
    char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    // Checked before the loop, so a sequence cut off at the end is never read past it.
    bool ok = len > 0 && i + size_t(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + size_t(k)]);
      ok = (cc >> 6) == 2;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(U'\uFFFD');
      // Skips one byte only, so a valid character right after a broken lead byte is kept.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += size_t(len);
  }
  return out;
}

std::string Ellipsize(const std::string& text, int max_width,
                      const std::function<int(std::string_view)>& width) {
  if (width(text) <= max_width) return text;
  // Character starts, so a cut never splits a UTF-8 sequence.
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  // Drops one more character each round, so the first fit is the longest. With one unit per byte
  // and a limit of 9, "Hello world" ends as "Hello...".
  for (size_t n = starts.size(); n-- > 0;) {
    std::string cut = text.substr(0, starts[n]);
    while (!cut.empty() && cut.back() == ' ') cut.pop_back();
    cut += "...";
    if (width(cut) <= max_width) return cut;
  }
  // Returned even when the dots alone are wider than max_width.
  return "...";
}

}  // namespace orvane::host
