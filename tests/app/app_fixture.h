// A test's own viewer application: its store in a folder of the test's, the App started on
// 127.0.0.1, and the window's requests to its local API (the start address's key as the cookie,
// X-Orvane on every POST). TearDown ends the App before the test's own members go.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/context.h"
#include "http_client.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace orvane::app::testing {

class AppFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    ctx_.Cancel();
    app_.reset();
  }

  // Opens the store in tmp_/app; StartApp does when the test has not.
  void OpenAppStore() {
    auto s = OpenStore(tmp_ / "app");
    ASSERT_THAT(s, IsOk());
    store_ = *s;
  }

  // Makes the App over the store with host_dirs and dialer, lets configure set it up (its
  // timing, shell and hooks) and starts it: start_ is its start address, key_ and port_ what
  // the window's requests use.
  void StartApp(std::vector<std::string> host_dirs, std::shared_ptr<Dialer> dialer = nullptr,
                const std::function<void(App&)>& configure = nullptr) {
    if (!store_) {
      ASSERT_NO_FATAL_FAILURE(OpenAppStore());
    }
    app_ = std::make_unique<App>(store_, std::move(host_dirs), std::move(dialer));
    if (configure) configure(*app_);
    auto start = app_->Start(ctx_);
    ASSERT_THAT(start, IsOk());
    start_ = *start;
    key_ = start_.substr(start_.find("?k=") + 3);
    port_ = std::stoi(app_->addr().substr(app_->addr().find(':') + 1));
  }

  Answer Get(const std::string& target) {
    return Do(port_, {"GET", target, app_->addr(), "ov=" + key_});
  }
  Answer Post(const std::string& target, const std::string& body) {
    return Do(port_, {"POST", target, app_->addr(), "ov=" + key_, {{"X-Orvane", "1"}}, body});
  }

  orvane::testing::TempDir tmp_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<App> app_;
  Context ctx_;
  std::string start_, key_;
  int port_ = 0;
};

}  // namespace orvane::app::testing
