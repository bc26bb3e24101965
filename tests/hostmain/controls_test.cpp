// The address OpenControls opens is the host's own controls page: the embedded host.html, with
// the script and style it names embedded beside it.
#include <gtest/gtest.h>

#include <regex>

#include "host/static_files.h"
#include "hostmain/controls.h"

namespace orvane {
namespace {

host::Response Get(const std::string& path) {
  host::Request r;
  r.method = "GET";
  r.target = r.path = path;
  return host::ServeFiles(host::WebFiles(), r);
}

TEST(Controls, OpensTheEmbeddedControlsPageOnThisPC) {
  std::vector<std::string> want = {"xdg-open", "https://localhost:27805/host.html"};
  EXPECT_EQ(hostmain::ControlsCommand(27805), want);

  std::smatch m;
  const std::string url = hostmain::ControlsURL(27805);
  ASSERT_TRUE(std::regex_match(url, m, std::regex("https://localhost:27805(/.*)")));
  auto page = Get(m[1]);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  for (const std::string part : {"/host.js", "/style.css"}) {
    SCOPED_TRACE(part);
    EXPECT_NE(page.body.find("\"" + part + "\""), std::string::npos);
    auto file = Get(part);
    EXPECT_EQ(file.status, 200);
    EXPECT_FALSE(file.body.empty());
  }
  EXPECT_EQ(Get("/host.js").headers.Get("Content-Type"), "text/javascript; charset=utf-8");
}

}  // namespace
}  // namespace orvane
