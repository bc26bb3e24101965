// The host's client of the sign-in service over the net module.
#include "host/service_client.h"

namespace orvane::host {
namespace {

class Unavailable final : public ServiceClient {
 public:
  Result<ServiceAnswer> Do(const Context&, const ServiceRequest&) override {
    return Fail("no client");
  }
  Result<std::shared_ptr<WSConn>> Dial(const Context&, const std::string&,
                                       const std::vector<std::pair<std::string, std::string>>&,
                                       std::chrono::milliseconds) override {
    return Fail("no client");
  }
};

}  // namespace

Result<std::vector<IP>> ResolveHost(const std::string&) { return Fail("no resolver"); }
std::unique_ptr<ServiceClient> NewServiceClient() { return std::make_unique<Unavailable>(); }

}  // namespace orvane::host
