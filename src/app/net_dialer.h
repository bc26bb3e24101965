// app/net_dialer.h: the bridge's Dialer over the project's outgoing HTTP and WebSocket client.
#pragma once

#include <memory>

#include "app/dialer.h"

namespace orvane::app {

std::shared_ptr<Dialer> NewNetDialer();

}  // namespace orvane::app
