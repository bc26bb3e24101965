// orvane-account: the sign-in service (accounts by e-mail, the relay, TURN credentials).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "account/http.h"
#include "account/mail.h"
#include "account/service.h"
#include "account/store.h"
#include "account/tls.h"
#include "base/files.h"
#include "base/format.h"
#include "base/interrupt.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/options.h"
#include "base/paths.h"

namespace orvane::account {
namespace {

// Turns the command line into a running sign-in server, or into an error and an exit status. Run
// fills these fields through the option set, then prepares the data folder, the log, the
// certificate, the link address, the mailer and the database in that order before it hands control
// to Serve. Durations, counts and the listen address stay text here until the helpers below check
// them. A failed step returns early, and main logs its error. The mail password and the TURN
// secret come from the environment instead.
struct Options {
  std::string listen = "127.0.0.1:8199";
  std::string data;
  std::string db;
  std::string public_url;
  bool tls = false;
  std::string tls_cert, tls_key;
  std::string smtp, smtp_user, mail_from = "orvane-account@localhost";
  std::string stun, turn, turn_ttl = "12h";
  std::string log_file;
  std::string waiting_per_email = "5", waiting_per_address = "20";
};

// Empty items are skipped, so "a,,b" gives a and b, and an empty text gives an empty list. The
// loop ends because the last item sets start to one past the size.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// "12h", "90m", "3600s" or whole seconds.
Result<std::chrono::seconds> ParseSeconds(const std::string& text) {
  if (text.empty()) return Fail("empty duration");
  char unit = text.back();
  int64_t mult = unit == 'h' ? 3600 : unit == 'm' ? 60 : 1;
  std::string digits =
      (unit == 'h' || unit == 'm' || unit == 's') ? text.substr(0, text.size() - 1) : text;
  // Nine digits at most keep both std::stoll and the product in range: 999999999 hours is about
  // 3.6e12 seconds. "12h" gives 12 * 3600 = 43200, while a lone "h" leaves no digits and fails.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
      digits.size() > 9) {
    return Errorf("bad duration %q", text);
  }
  return std::chrono::seconds(std::stoll(digits) * mult);
}

// "host:port" or "[v6]:port".
Result<std::pair<std::string, int>> SplitAddress(const std::string& text) {
  // The last colon parts the port, so those inside an IPv6 address stay with the host: "[::]:443"
  // gives "::" and 443 once the brackets are off.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return Errorf("listen address %q has no port", text);
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (!IP::Parse(host)) return Errorf("listen address %q: not an IP address", text);
  // The length and digit checks must come before std::stoi, which throws on text that is no number
  // or is too large.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    return Errorf("listen address %q: bad port", text);
  }
  return std::pair{host, std::stoi(port)};
}

Result<> Run(const std::vector<std::string>& args) {
  Options o;
  auto config_dir = paths::UserConfigDir();
  // Set before parsing, so that -data replaces it; without a configuration folder the path is
  // relative to the working directory.
  o.data = config_dir ? files::Join(*config_dir, "OrvaneAccount") : "OrvaneAccount";
  OptionSet set("orvane-account");
  set.Text("listen", &o.listen, "address and port to serve on (\"[::]:443\" for every address)");
  set.Text("data", &o.data, "data folder: the database account.db, a certificate made by -tls");
  set.Text("db", &o.db, "database file (default: account.db in the data folder)");
  set.Text("public-url", &o.public_url,
           "address the mailed links lead to (default: the listen address)");
  set.Bool("tls", &o.tls,
           "HTTPS with a certificate made once in the data folder (prints its fingerprint)");
  set.Text("tls-cert", &o.tls_cert, "HTTPS with this PEM certificate (chain) file");
  set.Text("tls-key", &o.tls_key, "the PEM private key of -tls-cert");
  set.Text("smtp", &o.smtp,
           "mail server, smtp://host:port or smtps://host:port (none: links go to the log); "
           "the password comes from ORVANE_SMTP_PASSWORD");
  set.Text("smtp-user", &o.smtp_user, "user name at the mail server");
  set.Text("mail-from", &o.mail_from, "sender address of the sign-in mails");
  set.Text("stun", &o.stun, "STUN servers handed out, comma-separated (stun:host:port)");
  set.Text("turn", &o.turn,
           "TURN servers handed out, comma-separated (turn:host:port?transport=udp); the coturn "
           "shared secret comes from ORVANE_TURN_SECRET");
  set.Text("turn-ttl", &o.turn_ttl, "how long TURN credentials stay valid (12h, 90m, 3600s)");
  set.Text("waiting-per-email", &o.waiting_per_email,
           "unconfirmed sign-ins one e-mail address may have at once");
  set.Text("waiting-per-address", &o.waiting_per_address,
           "unconfirmed sign-ins one network address may have at once");
  set.Text("log", &o.log_file, "append the log to this file instead of standard error");
  ORV_TRY(set.Parse(args));

  auto [host, port] = ORV_TRY(SplitAddress(o.listen));
  ServeOptions serve;
  serve.address = host;
  serve.port = port;

  // Comes before the certificate and the database, which both live here by default; mode 0700
  // keeps other users out.
  ORV_TRY(files::MakeDirs(o.data, 0700));
  // Redirected before the certificate step, so that the fingerprint line reaches the chosen log
  // file too.
  if (!o.log_file.empty()) {
    log::SetOutput(ORV_TRY(log::OpenFile(o.log_file, 0)));
  }
  if (o.tls_cert.empty() != o.tls_key.empty()) return Fail("-tls-cert and -tls-key go together");
  // A certificate file turns HTTPS on without -tls, and wins over the self-made one when both are
  // given.
  bool https = o.tls || !o.tls_cert.empty();
  std::string url_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (IP::Parse(host)->IsUnspecified()) url_host = files::HostName();
  if (https) {
    Certificate cert = !o.tls_cert.empty() ? ORV_TRY(LoadCertificate(o.tls_cert, o.tls_key))
                                           : ORV_TRY(OwnCertificate(o.data, url_host));
    serve.cert_pem = cert.cert_pem;
    serve.key_pem = cert.key_pem;
    log::Printf("tls: certificate fingerprint (SHA-256) %s", cert.fingerprint);
    std::printf("certificate fingerprint (SHA-256): %s\n", cert.fingerprint.c_str());
    // Serve does not return while the service runs, so without the flush a piped fingerprint would
    // sit in the buffer.
    std::fflush(stdout);
  }

  ServiceOptions sopt;
  sopt.public_url = o.public_url.empty()
                        ? Format("%s://%s:%d", https ? "https" : "http", url_host, port)
                        : o.public_url;
  while (!sopt.public_url.empty() && sopt.public_url.back() == '/') sopt.public_url.pop_back();
  sopt.ice.stun = SplitList(o.stun);
  sopt.ice.turn = SplitList(o.turn);
  if (const char* s = std::getenv("ORVANE_TURN_SECRET")) sopt.ice.secret = s;
  sopt.ice.ttl = ORV_TRY_WRAP(ParseSeconds(o.turn_ttl), "-turn-ttl");
  // Checked at start, so a missing secret stops the program before it serves; STUN servers alone
  // need none.
  if (!sopt.ice.turn.empty() && sopt.ice.secret.empty()) {
    return Fail("-turn needs the coturn shared secret in ORVANE_TURN_SECRET");
  }

  // Six digits at most always fit an int; zero is accepted. The name is passed in so that the
  // error tells which option was wrong.
  auto count = [](const std::string& name, const std::string& text) -> Result<int> {
    if (text.empty() || text.size() > 6 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      return Errorf("-%s: not a count: %q", name, text);
    }
    return std::stoi(text);
  };
  sopt.pending_per_email = ORV_TRY(count("waiting-per-email", o.waiting_per_email));
  sopt.pending_per_address = ORV_TRY(count("waiting-per-address", o.waiting_per_address));

  SMTPSettings smtp;
  smtp.url = o.smtp;
  smtp.user = o.smtp_user;
  if (const char* p = std::getenv("ORVANE_SMTP_PASSWORD")) smtp.password = p;
  smtp.from = o.mail_from;
  auto mailer = NewMailer(smtp);

  std::string db = o.db.empty() ? files::Join(o.data, "account.db") : o.db;
  auto store = ORV_TRY(OpenSQLite(db));
  // Declared after the store and the mailer, so it is destroyed before them.
  Service service(*store, *mailer, sopt);

  Context ctx;
  auto watch = ORV_TRY(WatchInterrupt(ctx));
  // Both callbacks capture locals by reference, which holds because Serve is called in this same
  // scope.
  serve.handler = [&](Request& r) { return service.Handle(r); };
  serve.listening = [&](int bound) {
    log::Printf("orvane-account: serving %s on %s port %d (database %s, links to %s)",
                https ? "HTTPS" : "HTTP", host, bound, db, sopt.public_url);
  };
  ORV_TRY(Serve(ctx, serve));
  log::Printf("orvane-account: stopped");
  return {};
}

}  // namespace
}  // namespace orvane::account

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto ran = orvane::account::Run(args); !ran) {
    // A request for help arrives as an error through ORV_TRY, but counts as success and is not
    // logged.
    if (ran.error().Is(orvane::OptionSet::kHelp)) return 0;
    orvane::log::Printf("orvane-account: %v", ran.error());
    return 1;
  }
  return 0;
}
