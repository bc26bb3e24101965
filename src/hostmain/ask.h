// hostmain/ask.h: the support program asks the person at this PC whether the helper may come in.
//
// One question at a time, on the admission's own thread; every form gives up with a refusal
// when ctx ends (the signalling's admission window), so that nobody waits on an unanswered
// window. Allow is the default: Return (or an empty line) allows, Escape refuses.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "host/host.h"

namespace orvane::hostmain {

using Attended = host::Host::Attended;

// "<helper> wants to see and control this PC. Allow?"
std::string AskText(std::string_view helper);

// A line typed at the terminal: empty, "a", "allow", "y", "yes" allow; "v", "view", "view only"
// let the helper watch only; anything else refuses. Case and blanks around it do not matter.
Attended ParseAnswer(std::string_view line);

// The platform's window (linux/ask_x11.cpp: a small X11 dialog; win/ask.cpp: a message box).
// An error when no window can be shown (no display): the caller asks at the terminal instead.
Result<Attended> AskWindow(const Context& ctx, const std::string& text);

// The question on standard output, the answer from one line of standard input; a refusal when
// ctx ends or the input closes first.
Attended AskTerminal(const Context& ctx, const std::string& text);

}  // namespace orvane::hostmain
