// Routes whose features are built elsewhere. Each route is in the table already, with its
// method and guard, so that the filter, the guard and 405 answers hold from the start; until
// its feature lands, the handler answers 404.
#include <nlohmann/json.hpp>

#include "host/host.h"

namespace orvane::host {
namespace {
Response NotYet() { return TextError(404, "not found"); }
}  // namespace

Response Host::serveLAN(Request&) { return writeJSON(lan.JSON()); }
Response Host::serveAccount(Request&) { return NotYet(); }

}  // namespace orvane::host
