// account/mail.h: the confirmation mail of a sign-in.
//
// With an SMTP server configured, mail goes out through libcurl's SMTP (STARTTLS when the
// server offers it, or smtps://); without one, the link is written to the service's log and to
// standard output, which is enough for a service on one PC at home. Send blocks for at most
// the given time; safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

namespace orvane::account {

struct Mail {
  std::string to;
  std::string subject;
  std::string text;  // the body, plain text
  std::string link;  // the confirmation link the text holds
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual Result<> Send(const Mail& mail) = 0;
};

struct SMTPSettings {
  std::string url;  // smtp://host:port or smtps://host:port; empty: no mail server
  std::string user;
  std::string password;
  std::string from = "orvane-account@localhost";
  std::chrono::seconds timeout{10};
};

// The SMTP mailer when settings name a server, otherwise the one that logs the link.
std::unique_ptr<Mailer> NewMailer(const SMTPSettings& settings);

// The mail's whole text as sent: headers, a blank line and the body with CRLF line ends.
std::string MailText(const SMTPSettings& settings, const Mail& mail);

}  // namespace orvane::account
