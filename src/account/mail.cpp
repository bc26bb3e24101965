/*
 * Delivers sign-in mail over SMTP, or writes the link to the log and standard output when no
 * server URL is set; NewMailer makes that choice. SMTPMailer renders the message with MailText,
 * and libcurl then pulls it through ReadUpload during one blocking transfer. Each Send has its own
 * curl handle and upload state and only reads the settings, so concurrent sends share no changing
 * data.
 */
#include "account/mail.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/crypto.h"
#include "base/format.h"
#include "base/log.h"

namespace orvane::account {
namespace {

// Header values carry nothing that could start a header or a line of their own.
std::string HeaderValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

class LogMailer final : public Mailer {
 public:
  Result<> Send(const Mail& mail) override {
    log::Printf("mail: no mail server set; sign-in link for %s: %s", mail.to, mail.link);
    std::printf("sign-in link for %s: %s\n", HeaderValue(mail.to).c_str(),
                HeaderValue(mail.link).c_str());
    // Standard output may be buffered when it is not a terminal; without the flush the link could
    // stay unseen.
    std::fflush(stdout);
    return {};
  }
};

// The rendered message and how much of it libcurl has taken. pos never passes data.size(), so the
// subtraction in ReadUpload cannot wrap.
struct Upload {
  std::string data;
  size_t pos = 0;
};

// libcurl calls this repeatedly, offering room for size * n bytes. Once everything is copied it
// returns 0, which ends the upload.
size_t ReadUpload(char* out, size_t size, size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  size_t len = std::min(size * n, u->data.size() - u->pos);
  std::memcpy(out, u->data.data() + u->pos, len);
  u->pos += len;
  return len;
}

class SMTPMailer final : public Mailer {
 public:
  explicit SMTPMailer(SMTPSettings s) : s_(std::move(s)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<> Send(const Mail& mail) override {
    CURL* curl = curl_easy_init();
    if (!curl) return Fail("smtp: no curl handle");
    Upload up{MailText(s_, mail)};
    std::string to = "<" + HeaderValue(mail.to) + ">";
    std::string from = "<" + HeaderValue(s_.from) + ">";
    curl_slist* rcpt = curl_slist_append(nullptr, to.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, s_.url.c_str());
    // A URL with any other scheme fails the transfer.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    if (!s_.user.empty()) {
      curl_easy_setopt(curl, CURLOPT_USERNAME, s_.user.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, s_.password.c_str());
    }
    // STARTTLS when the server offers it; a password never goes out in the clear unless the
    // URL asks for plain smtp without a user.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, s_.user.empty() ? CURLUSESSL_TRY : CURLUSESSL_ALL);
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &up);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // Keeps libcurl from using signals for its timeouts, which do not mix with sending from
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(s_.timeout.count() * 1000));
    CURLcode rc = curl_easy_perform(curl);
    // libcurl does not copy the recipient list, so it has to outlive the transfer.
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return Errorf("smtp: %s", curl_easy_strerror(rc));
    return {};
  }

 private:
  SMTPSettings s_;
};

}  // namespace

std::string MailText(const SMTPSettings& s, const Mail& mail) {
  char date[64];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  std::string domain =
      s.from.substr(s.from.find('@') == std::string::npos ? s.from.size() : s.from.find('@') + 1);
  std::string text;
  text += "Date: " + std::string(date) + "\r\n";
  text += "From: " + HeaderValue(s.from) + "\r\n";
  text += "To: " + HeaderValue(mail.to) + "\r\n";
  text += "Subject: " + HeaderValue(mail.subject) + "\r\n";
  text += "Message-ID: <" + randHex(16) + "@" + (domain.empty() ? "localhost" : domain) + ">\r\n";
  text += "MIME-Version: 1.0\r\n";
  text += "Content-Type: text/plain; charset=utf-8\r\n";
  text += "Content-Transfer-Encoding: 8bit\r\n\r\n";
  for (size_t i = 0; i < mail.text.size(); ++i) {
    char c = mail.text[i];
    // Only a bare line feed gains a carriage return: "a\nb\r\n" becomes "a\r\nb\r\n".
    if (c == '\n' && (i == 0 || mail.text[i - 1] != '\r')) text += '\r';
    text += c;
  }
  // The headers are already in text, so back() has a character to read even when the body is
  // empty.
  if (text.back() != '\n') text += "\r\n";
  return text;
}

std::unique_ptr<Mailer> NewMailer(const SMTPSettings& settings) {
  if (settings.url.empty()) return std::make_unique<LogMailer>();
  return std::make_unique<SMTPMailer>(settings);
}

}  // namespace orvane::account
