// A sign-in service started in the test's process on a free loopback port: the real server,
// routes and SQLite store in a temporary folder, a mailer that keeps the mails and a wall clock
// the test moves by hand.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "account/client.h"
#include "account/http.h"
#include "account/mail.h"
#include "account/service.h"
#include "account/store.h"
#include "base/crypto.h"
#include "base/format.h"
#include "support/temp_dir.h"

namespace orvane::testing::acct {

class KeptMail final : public account::Mailer {
 public:
  Result<> Send(const account::Mail& m) override {
    std::lock_guard lock(mu_);
    mails_.push_back(m);
    return {};
  }
  std::vector<account::Mail> mails() {
    std::lock_guard lock(mu_);
    return mails_;
  }
  // The confirmation code of the newest mail.
  std::string LastCode() {
    std::lock_guard lock(mu_);
    if (mails_.empty()) return "";
    auto& link = mails_.back().link;
    return link.substr(link.find("c=") + 2);
  }

 private:
  std::mutex mu_;
  std::vector<account::Mail> mails_;
};

// A new P-256 device key as the viewers send it: base64 of the DER SubjectPublicKeyInfo.
inline std::string DeviceKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(k, &der);
  std::string out = crypto::Base64(std::string_view(reinterpret_cast<char*>(der), size_t(n)));
  OPENSSL_free(der);
  EVP_PKEY_free(k);
  return out;
}
inline std::string HostKey() { return "host-" + randHex(48); }

class Service {
 public:
  // The service's clock starts at start and moves only by Advance. It listens on address.
  explicit Service(account::ServiceOptions opt = {},
                   Time start = *ParseTime("2024-03-01T18:00:00Z"),
                   const std::string& address = "127.0.0.1")
      : now_(start) {
    opt.now = [this] {
      std::lock_guard lock(clock_mu_);
      return now_;
    };
    auto store = account::OpenSQLite(dir_ / "account.db");
    if (!store) {
      error_ = store.error().message();
      return;
    }
    store_ = std::move(*store);
    svc_ = std::make_unique<account::Service>(*store_, mail_, opt);
    account::ServeOptions so;
    so.address = address;
    so.port = 0;
    so.handler = [this](account::Request& r) { return svc_->Handle(r); };
    std::promise<int> bound;
    auto port = bound.get_future();
    so.listening = [&bound](int p) { bound.set_value(p); };
    thread_ = std::jthread([this, so, &bound] {
      auto served = account::Serve(ctx_, so);
      if (!served) bound.set_value(-1);
    });
    port_ = port.get();
    if (port_ < 0) error_ = "serve failed";
  }
  ~Service() {
    ctx_.Cancel();
    thread_ = {};
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string db_path() const { return dir_ / "account.db"; }
  KeptMail& mail() { return mail_; }
  account::Store& store() { return *store_; }
  account::Service& service() { return *svc_; }

  void Advance(std::chrono::microseconds d) {
    std::lock_guard lock(clock_mu_);
    now_ += d;
  }
  Time now() {
    std::lock_guard lock(clock_mu_);
    return now_;
  }

  Result<Answer> Post(const std::string& path, const Json& body, const std::string& token = "") {
    return Call(port_, "POST", path, body.dump(), token);
  }
  Result<Answer> Get(const std::string& target, const std::string& token = "") {
    return Call(port_, "GET", target, "", token);
  }
  // Follows the mailed link of the newest mail: its page, then a post of the choice.
  Result<Answer> Decide(const std::string& code, const std::string& choice) {
    return Call(port_, "POST", "/confirm", "c=" + code + "&do=" + choice, "",
                "application/x-www-form-urlencoded");
  }

  // A device of kind signed in to email through the whole mail path; its token.
  std::string SignIn(const std::string& kind, const std::string& email, const std::string& name,
                     const std::string& key) {
    auto a = Post("/api/signin", {{"kind", kind}, {"email", email}, {"name", name}, {"key", key}});
    if (!a || a->status != 200) return "";
    Json j = a->Parsed();
    if (j.value("status", "") != "pending") return "";
    auto d = Decide(mail_.LastCode(), "allow");
    if (!d || d->status != 200) return "";
    auto w = Get("/api/signin/wait?id=" + j.value("wait", "") + "&w=" + j.value("wait_secret", ""));
    if (!w || w->status != 200) return "";
    return w->Parsed().value("token", "");
  }

 private:
  TempDir dir_;
  std::string error_;
  KeptMail mail_;
  std::unique_ptr<account::Store> store_;
  std::unique_ptr<account::Service> svc_;
  Context ctx_;
  std::jthread thread_;
  int port_ = 0;
  std::mutex clock_mu_;
  Time now_;
};

}  // namespace orvane::testing::acct
