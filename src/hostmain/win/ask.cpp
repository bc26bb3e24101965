// The support program's question on Windows: a message box on top of everything, Yes (the
// default) allows, No lets the helper only watch, Cancel (also Escape) refuses. A message box
// cannot be cut short from outside: when the admission window ends first, the answer that comes
// later is a refusal, and the connection is gone already.
#include <windows.h>

#include "base/win/wide.h"
#include "hostmain/ask.h"

namespace orvane::hostmain {

Result<Attended> AskWindow(const Context& ctx, const std::string& text) {
  std::string body = text + "\n\nYes: allow.  No: view only.  Cancel: refuse.";
  std::wstring wide = win::Wide(body);
  int r =
      MessageBoxW(nullptr, wide.c_str(), L"Orvane Remote support",
                  MB_YESNOCANCEL | MB_ICONQUESTION | MB_DEFBUTTON1 | MB_TOPMOST | MB_SETFOREGROUND);
  if (ctx.Done()) return Attended::kRefuse;
  if (r == IDYES) return Attended::kAllow;
  if (r == IDNO) return Attended::kViewOnly;
  return Attended::kRefuse;
}

Attended AskTerminal(const Context&, const std::string&) { return Attended::kRefuse; }

}  // namespace orvane::hostmain
