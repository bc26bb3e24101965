// The SQLite store: one database file in WAL mode, one connection behind one lock.
//
// A single connection is enough for one server: SQLite takes one writer at a time anyway, and
// every call here is short. synchronous=NORMAL in WAL mode keeps every committed transaction
// through a crash or SIGKILL of the process (the WAL is in the system's page cache); only a
// power cut can lose the last ones, which the service can afford (a sign-in is asked again, a
// heartbeat comes every 30 s).
#include <sqlite3.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "account/store.h"
#include "base/crypto.h"
#include "base/format.h"

namespace orvane::account {
namespace {

// The schema, one step per version. A database at version n runs steps n+1 onwards, each in
// the transaction that also records its number.
const char* const kMigrations[] = {
    // 1
    R"sql(
CREATE TABLE accounts (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  created INTEGER NOT NULL
);
CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  account INTEGER NOT NULL REFERENCES accounts(id),
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  key TEXT NOT NULL,
  token_hash TEXT UNIQUE,
  created INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  ips TEXT NOT NULL DEFAULT '[]',
  lan TEXT NOT NULL DEFAULT '[]',
  port INTEGER NOT NULL DEFAULT 0,
  fingerprint TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL DEFAULT '',
  last_beat INTEGER NOT NULL DEFAULT 0,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX devices_account ON devices(account, kind, key);
CREATE TABLE signins (
  id TEXT PRIMARY KEY,
  secret_hash TEXT NOT NULL,
  code_hash TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  key TEXT NOT NULL,
  ip TEXT NOT NULL,
  forwarded_for TEXT NOT NULL,
  created INTEGER NOT NULL,
  state TEXT NOT NULL
);
CREATE INDEX signins_email ON signins(email, state, created);
CREATE INDEX signins_ip ON signins(ip, state, created);
)sql",
};

// Times are stored as whole microseconds since the epoch, so comparing the integers compares the
// times.
int64_t Micros(Time t) { return t.time_since_epoch().count(); }
Time FromMicros(int64_t v) { return Time(std::chrono::microseconds(v)); }

std::string ListText(const std::vector<std::string>& v) { return Json(v).dump(); }
std::vector<std::string> ParseList(const std::string& text) {
  // Parsed without exceptions: damaged text gives a value that is no array, and so an empty list,
  // and entries other than strings are skipped.
  auto j = Json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// One prepared statement; binds by position from 1, reads columns from 0.
class Stmt {
 public:
  // A failed prepare is only remembered in rc_; the binds then do nothing and Step reports it, so
  // a chain of calls needs one check at its end.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy at once. The overloads below pass
    // temporaries, which are gone before Step runs.
    if (ok()) rc_ = sqlite3_bind_text(st_, ++n_, v.data(), int(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(std::string_view v) { return Bind(std::string(v)); }
  Stmt& Bind(const char* v) { return Bind(std::string(v)); }
  Stmt& Bind(int64_t v) {
    if (ok()) rc_ = sqlite3_bind_int64(st_, ++n_, v);
    return *this;
  }
  Stmt& Bind(int v) { return Bind(int64_t(v)); }
  Stmt& Bind(Time t) { return Bind(Micros(t)); }
  Stmt& BindNull() {
    if (ok()) rc_ = sqlite3_bind_null(st_, ++n_);
    return *this;
  }

  // The next row: true when there is one.
  Result<bool> Step() {
    if (!ok()) return Err();
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Kept, so that a statement that failed once goes on failing. Err reads the connection's
    // latest message, which means it must come before any other call on db_.
    rc_ = rc;
    return Err();
  }
  Result<> Run() {
    ORV_TRY(Step());
    return {};
  }

  std::string Text(int i) {
    // The text is fetched before its length, because fetching may convert the column and change
    // the byte count. NULL gives an empty string.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    return p ? std::string(p, size_t(sqlite3_column_bytes(st_, i))) : std::string();
  }
  int64_t Int(int i) { return sqlite3_column_int64(st_, i); }

 private:
  bool ok() const { return rc_ == SQLITE_OK; }
  tl::unexpected<Error> Err() const { return Errorf("sqlite: %s", sqlite3_errmsg(db_)); }

  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_OK;
  int n_ = 0;
};

// ReadDevice reads these by position, so a change here needs the same change there. The aliases d
// and a come from the join that brings in the account's email.
constexpr const char* kDeviceColumns =
    "d.id, d.account, a.email, d.kind, d.name, d.key, d.created, d.last_seen, d.ips, d.lan, "
    "d.port, d.fingerprint, d.mode, d.last_beat";

Device ReadDevice(Stmt& s) {
  Device d;
  d.id = s.Text(0);
  d.account = s.Int(1);
  d.email = s.Text(2);
  d.kind = s.Text(3);
  d.name = s.Text(4);
  d.key = s.Text(5);
  d.created = FromMicros(s.Int(6));
  d.last_seen = FromMicros(s.Int(7));
  d.ips = ParseList(s.Text(8));
  d.lan = ParseList(s.Text(9));
  d.port = int(s.Int(10));
  d.fingerprint = s.Text(11);
  d.mode = s.Text(12);
  d.last_beat = FromMicros(s.Int(13));
  return d;
}

constexpr const char* kSigninColumns =
    "id, secret_hash, code_hash, email, kind, name, key, ip, forwarded_for, created, state";

Signin ReadSignin(Stmt& s) {
  Signin r;
  r.id = s.Text(0);
  r.secret_hash = s.Text(1);
  r.code_hash = s.Text(2);
  r.email = s.Text(3);
  r.kind = s.Text(4);
  r.name = s.Text(5);
  r.key = s.Text(6);
  r.ip = s.Text(7);
  r.forwarded_for = s.Text(8);
  r.created = FromMicros(s.Int(9));
  r.state = s.Text(10);
  return r;
}

// How many addresses a device's record keeps.
constexpr size_t kKeptIPs = 4;

// Public calls other than Init take mu_; the private helpers do not and rely on their caller
// holding it. One thread must not take a std::mutex twice, so a helper must not call a public
// method that locks.
class SQLiteStore final : public Store {
 public:
  explicit SQLiteStore(sqlite3* db) : db_(db) {}
  ~SQLiteStore() override { sqlite3_close(db_); }

  // Runs before the store is handed out, hence without the lock. synchronous and foreign_keys are
  // settings of the connection, not of the file, and have to be set at each open.
  Result<> Init() {
    ORV_TRY(Exec("PRAGMA journal_mode=WAL"));
    ORV_TRY(Exec("PRAGMA synchronous=NORMAL"));
    ORV_TRY(Exec("PRAGMA foreign_keys=ON"));
    // If another process holds the write lock, SQLite retries for up to 5 seconds before a call
    // fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    ORV_TRY(Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
    int64_t have = 0;
    {
      // MAX over an empty table still gives one row, holding NULL, which Int reads as 0: a new
      // database. The braces finish the statement before the migrations begin.
      Stmt s(db_, "SELECT MAX(version) FROM schema_version");
      if (ORV_TRY(s.Step())) have = s.Int(0);
    }
    int64_t want = int64_t(std::size(kMigrations));
    if (have > want) {
      return Errorf("database schema version %d is newer than this program's (%d)", have, want);
    }
    // With one step in the list, a new file has 0 and runs kMigrations[0], recording 1; at the
    // next open have is 1 and the loop does nothing. A step that fails is rolled back with its
    // number and is tried again at the next open.
    for (int64_t v = have + 1; v <= want; ++v) {
      Result<> migrated = Tx([&]() -> Result<> {
        ORV_TRY(Exec(kMigrations[v - 1]));
        return Stmt(db_, "INSERT INTO schema_version (version) VALUES (?)").Bind(v).Run();
      });
      if (!migrated) return Fail(migrated.error().Wrap(Format("migrate to version %d", v)));
    }
    return {};
  }

  Result<> AddSignin(const Signin& s) override {
    std::lock_guard lock(mu_);
    return Tx([&]() -> Result<> {
      // Old sign-ins are of no use to anyone after a day.
      ORV_TRY(Stmt(db_, "DELETE FROM signins WHERE created < ?")
                  .Bind(Micros(s.created) - int64_t(86400) * 1000000)
                  .Run());
      return Stmt(db_,
                  "INSERT INTO signins (id, secret_hash, code_hash, email, kind, name, key, ip, "
                  "forwarded_for, created, state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
          .Bind(s.id)
          .Bind(s.secret_hash)
          .Bind(s.code_hash)
          .Bind(s.email)
          .Bind(s.kind)
          .Bind(s.name)
          .Bind(s.key)
          .Bind(s.ip)
          .Bind(s.forwarded_for)
          .Bind(s.created)
          .Bind(s.state)
          .Run();
    });
  }

  Result<std::optional<Signin>> FindSignin(const std::string& id) override {
    std::lock_guard lock(mu_);
    return FindSigninWhere("id", id);
  }

  Result<std::optional<Signin>> FindSigninByCode(const std::string& code_hash) override {
    std::lock_guard lock(mu_);
    return FindSigninWhere("code_hash", code_hash);
  }

  Result<int> CountPending(const std::string& email, const std::string& ip, Time since,
                           int* by_ip) override {
    // Both counts are taken under one lock, so they describe the same moment. since itself still
    // counts (created >= ?), and a null by_ip skips the second query.
    std::lock_guard lock(mu_);
    auto count = [&](const char* sql, const std::string& v) -> Result<int> {
      Stmt s(db_, sql);
      s.Bind(v).Bind(since);
      if (!ORV_TRY(s.Step())) return 0;
      return int(s.Int(0));
    };
    int n = ORV_TRY(
        count("SELECT COUNT(*) FROM signins WHERE email = ? AND state = 'pending' AND created >= ?",
              email));
    if (by_ip) {
      *by_ip = ORV_TRY(count(
          "SELECT COUNT(*) FROM signins WHERE ip = ? AND state = 'pending' AND created >= ?", ip));
    }
    return n;
  }

  // Moves a pending sign-in to the given state once. The read, the test and the update share one
  // transaction, so of two clicks at the same time the second finds the state changed and gets
  // kConflict.
  Result<Signin> Decide(const std::string& code_hash, const std::string& state,
                        Time not_before) override {
    std::lock_guard lock(mu_);
    Signin out;
    Result<> done = Tx([&]() -> Result<> {
      auto found = ORV_TRY(FindSigninWhere("code_hash", code_hash));
      if (!found) return Fail("no such sign-in", kNotFound);
      // With a lifetime of 30 minutes and the clock at 12:30, not_before is 12:00: a sign-in made
      // at 12:00 is refused, one made a microsecond later still passes.
      if (found->state != "pending" || found->created <= not_before) {
        return Fail("this sign-in was already decided or has expired", kConflict);
      }
      ORV_TRY(Stmt(db_, "UPDATE signins SET state = ? WHERE id = ? AND state = 'pending'")
                  .Bind(state)
                  .Bind(found->id)
                  .Run());
      if (sqlite3_changes(db_) != 1) return Fail("this sign-in was already decided", kConflict);
      out = *found;
      out.state = state;
      return {};
    });
    if (!done) return Fail(done.error());
    return out;
  }

  // Turns an allowed sign-in into a live device: marks it done, finds or makes the account, then
  // adds or renews the device. It is one transaction, so if a later step fails the sign-in is
  // allowed again and the next wait can retry.
  Result<Device> Complete(const std::string& signin_id, const std::string& token_hash,
                          Time now) override {
    std::lock_guard lock(mu_);
    std::string id;
    Result<> done = Tx([&]() -> Result<> {
      auto s = ORV_TRY(FindSigninWhere("id", signin_id));
      if (!s) return Fail("no such sign-in", kNotFound);
      if (s->state != "allowed") return Fail("sign-in is not allowed", kConflict);
      ORV_TRY(Stmt(db_, "UPDATE signins SET state = 'done' WHERE id = ?").Bind(s->id).Run());
      // The UNIQUE email makes this a no-op for a known account. The id is then read by email,
      // since an ignored insert gives no new row id.
      ORV_TRY(Stmt(db_, "INSERT OR IGNORE INTO accounts (email, created) VALUES (?, ?)")
                  .Bind(s->email)
                  .Bind(now)
                  .Run());
      int64_t account = 0;
      {
        Stmt q(db_, "SELECT id FROM accounts WHERE email = ?");
        q.Bind(s->email);
        if (!ORV_TRY(q.Step())) return Fail("account vanished");
        account = q.Int(0);
      }
      id = ORV_TRY(Upsert(account, s->kind, s->name, s->key, token_hash, s->ip, now));
      return {};
    });
    if (!done) return Fail(done.error());
    auto d = ORV_TRY(DeviceWhere("d.id = ?", id));
    if (!d) return Fail("device vanished");
    return *d;
  }

  Result<std::optional<Device>> DeviceByToken(const std::string& token_hash) override {
    std::lock_guard lock(mu_);
    return DeviceWhere("d.token_hash = ? AND d.revoked = 0", token_hash);
  }

  Result<std::optional<Device>> DeviceByID(const std::string& id) override {
    std::lock_guard lock(mu_);
    return DeviceWhere("d.id = ? AND d.revoked = 0", id);
  }

  Result<Device> Enroll(int64_t account, const std::string& name, const std::string& key,
                        const std::string& token_hash, Time now) override {
    std::lock_guard lock(mu_);
    std::string id;
    Result<> done = Tx([&]() -> Result<> {
      id = ORV_TRY(Upsert(account, std::string(kHost), name, key, token_hash, "", now));
      return {};
    });
    if (!done) return Fail(done.error());
    auto d = ORV_TRY(DeviceWhere("d.id = ?", id));
    if (!d) return Fail("device vanished");
    return *d;
  }

  Result<std::vector<Device>> Devices(int64_t account, std::string_view kind) override {
    std::lock_guard lock(mu_);
    // Just fixed texts go into the SQL; kind itself is bound. The placeholder and its bind below
    // hang on the same kind.empty() test and must stay together. Ordering by id after created
    // keeps the list stable when two times are equal.
    std::string sql = Format(
        "SELECT %s FROM devices d JOIN accounts a ON a.id = d.account WHERE d.account = ? AND "
        "d.revoked = 0%s ORDER BY d.created, d.id",
        kDeviceColumns, kind.empty() ? "" : " AND d.kind = ?");
    Stmt s(db_, sql.c_str());
    s.Bind(account);
    if (!kind.empty()) s.Bind(kind);
    std::vector<Device> out;
    while (ORV_TRY(s.Step())) out.push_back(ReadDevice(s));
    return out;
  }

  Result<> StoreBeat(const std::string& id, const Beat& b, const std::string& ip,
                     Time now) override {
    std::lock_guard lock(mu_);
    return Tx([&]() -> Result<> {
      auto ips = ORV_TRY(NewIPs(id, ip));
      ORV_TRY(Stmt(db_,
                   "UPDATE devices SET name = ?, lan = ?, port = ?, fingerprint = ?, mode = ?, "
                   "last_beat = ?, last_seen = ?, ips = ? WHERE id = ? AND revoked = 0")
                  .Bind(b.name)
                  .Bind(ListText(b.lan))
                  .Bind(b.port)
                  .Bind(b.fingerprint)
                  .Bind(b.mode)
                  .Bind(now)
                  .Bind(now)
                  .Bind(ips)
                  .Bind(id)
                  .Run());
      if (sqlite3_changes(db_) != 1) return Fail("no such host", kNotFound);
      return {};
    });
  }

  Result<> Seen(const std::string& id, const std::string& ip, Time now) override {
    std::lock_guard lock(mu_);
    return Tx([&]() -> Result<> {
      auto ips = ORV_TRY(NewIPs(id, ip));
      return Stmt(db_, "UPDATE devices SET last_seen = ?, ips = ? WHERE id = ?")
          .Bind(now)
          .Bind(ips)
          .Bind(id)
          .Run();
    });
  }

  Result<> Revoke(int64_t account, const std::string& id) override {
    std::lock_guard lock(mu_);
    return Tx([&]() -> Result<> {
      // The row stays, marked revoked. Its token hash becomes NULL, which a UNIQUE column may hold
      // many times. The account in the condition makes a device of another account look the same
      // as one that does not exist.
      ORV_TRY(Stmt(db_,
                   "UPDATE devices SET revoked = 1, token_hash = NULL WHERE id = ? AND "
                   "account = ? AND revoked = 0")
                  .Bind(id)
                  .Bind(account)
                  .Run());
      if (sqlite3_changes(db_) != 1) return Fail("no such device", kNotFound);
      return {};
    });
  }

 private:
  Result<> Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      return Errorf("sqlite: %s", msg);
    }
    return {};
  }

  // Runs fn in one immediate transaction (it takes the write lock at once, so that two
  // check-then-change calls never interleave); commits when fn succeeds.
  template <class Fn>
  Result<> Tx(Fn&& fn) {
    // The caller holds mu_, and fn must not call Tx again: SQLite refuses a BEGIN inside a
    // transaction.
    ORV_TRY(Exec("BEGIN IMMEDIATE"));
    Result<> r = fn();
    if (r) r = Exec("COMMIT");
    // Also reached when COMMIT itself fails, which can leave the transaction open. The rollback's
    // own result is dropped so that the caller sees the first error.
    if (!r) (void)Exec("ROLLBACK");
    return r;
  }

  // column is pasted into the SQL, so it must be a fixed name from this code; v is bound. Both
  // columns in use are unique, so there is at most one row.
  Result<std::optional<Signin>> FindSigninWhere(const char* column, const std::string& v) {
    std::string sql = Format("SELECT %s FROM signins WHERE %s = ?", kSigninColumns, column);
    Stmt s(db_, sql.c_str());
    s.Bind(v);
    if (!ORV_TRY(s.Step())) return std::optional<Signin>();
    return std::optional<Signin>(ReadSignin(s));
  }

  Result<std::optional<Device>> DeviceWhere(const char* where, const std::string& v) {
    std::string sql =
        Format("SELECT %s FROM devices d JOIN accounts a ON a.id = d.account WHERE %s",
               kDeviceColumns, where);
    Stmt s(db_, sql.c_str());
    s.Bind(v);
    if (!ORV_TRY(s.Step())) return std::optional<Device>();
    return std::optional<Device>(ReadDevice(s));
  }

  // The device's address list with ip in front.
  Result<std::string> NewIPs(const std::string& id, const std::string& ip) {
    Stmt s(db_, "SELECT ips FROM devices WHERE id = ?");
    s.Bind(id);
    std::vector<std::string> ips;
    if (ORV_TRY(s.Step())) ips = ParseList(s.Text(0));
    if (!ip.empty()) {
      // The latest address moves to the front without a duplicate. From [A, B, C, D], B gives [B,
      // A, C, D], and a new E gives [E, A, B, C], dropping D. The service compares ips[0] with the
      // current address, so the order matters.
      std::erase(ips, ip);
      ips.insert(ips.begin(), ip);
      if (ips.size() > kKeptIPs) ips.resize(kKeptIPs);
    }
    return ListText(ips);
  }

  // The live device of (account, kind, key), renewed with a new name and token, or a new one.
  Result<std::string> Upsert(int64_t account, const std::string& kind, const std::string& name,
                             const std::string& key, const std::string& token_hash,
                             const std::string& ip, Time now) {
    // Must run inside Tx, as it looks first and then writes. A revoked device does not match, so
    // the same key signing in again after a revocation becomes a new device with a new id.
    std::string id;
    {
      Stmt s(db_,
             "SELECT id FROM devices WHERE account = ? AND kind = ? AND key = ? AND revoked = 0");
      s.Bind(account).Bind(kind).Bind(key);
      if (ORV_TRY(s.Step())) id = s.Text(0);
    }
    std::string ips = ip.empty() ? "[]" : ListText({ip});
    if (!id.empty()) {
      // Writing the new hash ends the old token at once. The id, the creation time and the address
      // list stay as they were.
      ORV_TRY(Stmt(db_, "UPDATE devices SET name = ?, token_hash = ?, last_seen = ? WHERE id = ?")
                  .Bind(name)
                  .Bind(token_hash)
                  .Bind(now)
                  .Bind(id)
                  .Run());
      return id;
    }
    id = randHex(8);
    // last_beat is given as ZeroTime explicitly, since me compares with it to recognise a host
    // that has sent no beat.
    ORV_TRY(Stmt(db_,
                 "INSERT INTO devices (id, account, kind, name, key, token_hash, created, "
                 "last_seen, ips, last_beat) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                .Bind(id)
                .Bind(account)
                .Bind(kind)
                .Bind(name)
                .Bind(key)
                .Bind(token_hash)
                .Bind(now)
                .Bind(now)
                .Bind(ips)
                .Bind(ZeroTime())
                .Run());
    return id;
  }

  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace

Result<std::unique_ptr<Store>> OpenSQLite(const std::string& path) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // SQLite usually hands back a connection even when the open fails, and it must be closed. Its
  // message belongs to the connection, so it is copied first; without a connection the text comes
  // from the code alone.
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Errorf("open %q: %s", path, msg);
  }
  // From here the store owns db, so a failing Init closes it through the destructor.
  auto store = std::make_unique<SQLiteStore>(db);
  ORV_TRY_WRAP(store->Init(), Format("open %q", path));
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace orvane::account
