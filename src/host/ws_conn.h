// host/ws_conn.h: the signalling code's WebSocket, under the host's name for it. The interface
// lives in net, below the host, so that sockets the host dials implement it too.
#pragma once

#include "net/ws_conn.h"

namespace orvane::host {

using WSConn = net::WSConn;

}  // namespace orvane::host
