#include "gateway/pg_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cctype>
#include <cstdlib>

namespace vela::gateway::pg {

Result::Result(pg_result* r) : result_(r) {}
Result::~Result() {
  if (result_) PQclear(result_);
}
Result::Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
int Result::Rows() const { return PQntuples(result_); }
bool Result::IsNull(int row, int col) const { return PQgetisnull(result_, row, col) != 0; }
std::string Result::Text(int row, int col) const {
  return std::string(PQgetvalue(result_, row, col), static_cast<size_t>(PQgetlength(result_, row, col)));
}
int64_t Result::Int(int row, int col) const {
  return IsNull(row, col) ? 0 : std::strtoll(PQgetvalue(result_, row, col), nullptr, 10);
}
int Result::Affected() const { return std::atoi(PQcmdTuples(result_)); }

namespace {
std::string Reason(pg_conn* c) {
  std::string text = c ? PQerrorMessage(c) : "out of memory";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}
}  // namespace

Connection::Connection(const std::string& conninfo) : name_(Redacted(conninfo)) {
  conn_ = PQconnectdb(conninfo.c_str());
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
    const std::string reason = Reason(conn_);
    PQfinish(conn_);
    conn_ = nullptr;
    throw StoreError("cannot connect to the database " + name_ + ": " + reason);
  }
  // Notices (e.g. "relation already exists, skipping") are not the user's business.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
}

Connection::~Connection() { PQfinish(conn_); }

Result Connection::Exec(const std::string& sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p.Data());
  Result r(
      PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
  const ExecStatusType st = PQresultStatus(r.Raw());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string reason = r.Raw() ? PQresultErrorMessage(r.Raw()) : Reason(conn_);
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    if (reason.empty()) reason = Reason(conn_);
    throw StoreError("store: " + reason + " (" + sql.substr(0, 120) + ")");
  }
  return r;
}

void Connection::Script(const std::string& sql) {
  pg_result* r = PQexec(conn_, sql.c_str());
  const ExecStatusType st = PQresultStatus(r);
  std::string reason;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) reason = r ? PQresultErrorMessage(r) : Reason(conn_);
  PQclear(r);
  if (!reason.empty()) {
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    throw StoreError("store: " + reason);
  }
}

int Connection::Socket() const { return PQsocket(conn_); }

std::vector<std::string> Connection::Notifications() {
  std::vector<std::string> channels;
  PQconsumeInput(conn_);
  while (PGnotify* n = PQnotifies(conn_)) {
    channels.emplace_back(n->relname);
    PQfreemem(n);
  }
  return channels;
}

bool Connection::Broken() const { return PQstatus(conn_) != CONNECTION_OK; }

Transaction::Transaction(Connection& c, const char* begin) : conn_(c) { conn_.Exec(begin); }
Transaction::~Transaction() {
  if (!done_ && !conn_.Broken()) {
    try {
      conn_.Exec("ROLLBACK");
    } catch (const StoreError&) {
      // The connection is dropped by its pool when it broke.
    }
  }
}
void Transaction::Commit() {
  conn_.Exec("COMMIT");
  done_ = true;
}

Pool::Pool(std::string conninfo, int maxConnections) : conninfo_(std::move(conninfo)), max_(maxConnections) {}

Pool::Lease Pool::Take() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return !idle_.empty() || open_ < max_; });
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return Lease(*this, std::move(c));
  }
  ++open_;
  lock.unlock();
  try {
    return Lease(*this, std::make_unique<Connection>(conninfo_));
  } catch (...) {
    lock.lock();
    --open_;
    cv_.notify_one();
    throw;
  }
}

void Pool::Give(std::unique_ptr<Connection> c) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (c && !c->Broken()) {
      idle_.push_back(std::move(c));
    } else {
      --open_;
    }
  }
  cv_.notify_one();
}

bool IsConninfo(const std::string& db) {
  if (db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0) return true;
  // key=value: the first word must be one of libpq's keywords.
  size_t end = 0;
  while (end < db.size() && (std::isalnum(static_cast<unsigned char>(db[end])) || db[end] == '_')) ++end;
  size_t eq = end;
  while (eq < db.size() && db[eq] == ' ') ++eq;
  if (end == 0 || eq >= db.size() || db[eq] != '=') return false;
  const std::string word = db.substr(0, end);
  bool known = false;
  if (PQconninfoOption* options = PQconndefaults()) {
    for (PQconninfoOption* o = options; o->keyword; ++o) known = known || word == o->keyword;
    PQconninfoFree(options);
  }
  return known;
}

std::string Redacted(const std::string& conninfo) {
  std::string out = conninfo;
  const size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    // postgresql://user:password@host/...
    const size_t start = scheme + 3;
    const size_t at = out.find('@', start);
    const size_t slash = out.find('/', start);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
      const size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // password=... as a key=value pair or URI query parameter.
  for (size_t pos = out.find("password"); pos != std::string::npos; pos = out.find("password", pos + 1)) {
    size_t eq = pos + 8;
    while (eq < out.size() && out[eq] == ' ') ++eq;
    if (eq >= out.size() || out[eq] != '=') continue;
    size_t v = eq + 1;
    while (v < out.size() && out[v] == ' ') ++v;
    size_t e = v;
    if (e < out.size() && out[e] == '\'') {
      ++e;
      while (e < out.size() && out[e] != '\'') e += out[e] == '\\' ? 2 : 1;
      e = std::min(out.size(), e + 1);
    } else {
      while (e < out.size() && out[e] != ' ' && out[e] != '&') ++e;
    }
    out.replace(v, e - v, "***");
  }
  return out;
}

}  // namespace vela::gateway::pg
