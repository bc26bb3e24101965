// app/desktop.h: what the viewer's start needs of the desktop until the window exists: where a
// host on this PC keeps its data, opening the start address in the desktop's browser, and a
// message for the user. One implementation per platform (app/linux, app/win).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace orvane::app {

// The host data folders to search for host-info.json, in order: ORVANE_REMOTE_HOSTDIR alone
// when set and not empty; otherwise the host service's data folder (Windows: OrvaneRemote in
// ProgramData; Linux: /var/lib/orvane-remote) and OrvaneRemote in the user's configuration
// folder.
std::vector<std::string> HostDirs();

// The command that opens url in the desktop's browser.
std::vector<std::string> OpenPageCommand(const std::string& url);

// Tells the user about a failure that ends the start (a message box on Windows; standard error
// and the log here).
void ShowMessage(const std::string& title, const std::string& text);

}  // namespace orvane::app
