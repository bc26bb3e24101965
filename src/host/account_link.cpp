// The host's link to the sign-in service. Until the link is built, the host is never signed in:
// every call that would reach the service answers that it is not available.
#include "host/host.h"

namespace orvane::host {
namespace {
Error NotAvailable() { return Error("the sign-in service is not available in this build"); }
}  // namespace

bool Host::accountAllowed() { return false; }
Result<> Host::HostSignIn(const std::string&) { return Fail(NotAvailable()); }
Result<> Host::SetAccount(const std::string&, const std::string&) { return Fail(NotAvailable()); }
Result<> Host::SignOut() { return Fail(NotAvailable()); }
void Host::accountSync(const Context&) {}
Result<Host::AccountWho> Host::whoami(const Context&, const std::string&) {
  return Fail(NotAvailable());
}

}  // namespace orvane::host
