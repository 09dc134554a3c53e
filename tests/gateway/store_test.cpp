// Both stores, SQLite on real files and a real PostgreSQL server: migrations,
// queue order and claims, recovery after an interrupted run, report
// matching, inbox duplicates.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <string>

#include <nlohmann/json.hpp>

#include "gateway/group_commit.h"
#include "gateway/open_store.h"
#include "gateway/pg_connection.h"
#include "gateway/postgres_cluster.h"
#include "gateway/postgres_store.h"
#include "gateway/sqlite_store.h"
#include "gateway_test_util.h"
#include "pg_test_server.h"

namespace vela::gateway {
namespace {

OutgoingRequest Request(const std::string& to, const std::string& modem = "", const std::string& key = "") {
  OutgoingRequest r;
  r.to = to;
  r.text = "hello " + to;
  r.report = true;
  r.modem = modem;
  r.idempotencyKey = key;
  return r;
}

// Each test against an SQLite file and a PostgreSQL database of its own.
class GatewayStores : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql") {
      VELA_REQUIRE_POSTGRES();
      db_ = PgTestServer::Get()->NewDatabase();
    } else {
      db_ = dir_.Path("g.db");
    }
  }
  std::unique_ptr<Store> Open() { return OpenStore(db_); }

  TempDir dir_;
  std::string db_;
};

INSTANTIATE_TEST_SUITE_P(Both, GatewayStores, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST(GatewayStore, CreatesSchemaAndKeepsDataAcrossReopen) {
  TempDir dir;
  const std::string path = dir.Path("g.db");
  int64_t id = 0;
  {
    SqliteStore store(path);
    EXPECT_EQ(store.SchemaVersion(), SqliteStore::kSchemaVersion);
    id = store.Enqueue(Request("+1555"), 1000).id;
  }
  SqliteStore again(path);
  auto m = again.GetMessage(id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, status::kQueued);
  EXPECT_EQ(m->text, "hello +1555");
  // WAL mode is what lets readers go on while a worker commits.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Databases of earlier schemas: queued messages of the first get the longest
// validity period, new ones keep theirs; webhook deliveries and scheduling
// work after the upgrade.
TEST(GatewayStore, MigratesEarlierSchemasAndKeepsTheValidity) {
  struct Case {
    int version;
    const char* downgrade;  // back from the current schema to `version`
    const char* validity;   // of the message queued before
  } cases[] = {
      {1,
       "DROP TABLE modem_sends; DROP TABLE webhooks; DROP TABLE webhook_deliveries; DROP TABLE bridge_state; "
       "ALTER TABLE outgoing DROP COLUMN validity; ALTER TABLE outgoing DROP COLUMN send_at_ms; "
       "ALTER TABLE outgoing DROP COLUMN expires_at_ms; PRAGMA user_version=1",
       "max"},
      {2,
       "DROP TABLE modem_sends; DROP TABLE webhooks; DROP TABLE webhook_deliveries; DROP TABLE bridge_state; "
       "ALTER TABLE outgoing DROP COLUMN send_at_ms; ALTER TABLE outgoing DROP COLUMN expires_at_ms; "
       "PRAGMA user_version=2",
       "12h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    TempDir dir;
    const std::string path = dir.Path("g.db");
    {
      SqliteStore store(path);
      OutgoingRequest r = Request("+1555");
      r.validity = "12h";
      store.Enqueue(r, 1000);
    }
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, c.downgrade, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      sqlite3_close(db);
    }
    SqliteStore store(path);
    EXPECT_EQ(store.SchemaVersion(), SqliteStore::kSchemaVersion);
    ASSERT_TRUE(store.GetMessage(1));
    EXPECT_EQ(store.GetMessage(1)->validity, c.validity);
    EXPECT_EQ(store.GetMessage(1)->status, status::kQueued);
    EXPECT_EQ(store.GetMessage(1)->sendAtMs, 0);
    OutgoingRequest r = Request("+1556");
    r.validity = "3d";
    EXPECT_EQ(store.GetMessage(store.Enqueue(r, 2000).id)->validity, "3d");
    store.SetWebhooks({{"http://all/", true, true}});
    OutgoingRequest later = Request("+1557");
    later.sendAtMs = 9000;
    const EnqueueResult queued = store.Enqueue(later, 3000);
    EXPECT_EQ(store.GetMessage(queued.id)->validity, "max");
    EXPECT_EQ(store.GetMessage(queued.id)->status, status::kScheduled);
    auto d = store.NextDelivery("http://all/");
    ASSERT_TRUE(d);
    EXPECT_EQ(nlohmann::json::parse(d->body)["id"], queued.id);
  }
}

// Every message, number and text is in these files.
TEST(GatewayStore, DatabaseFilesAreTheOwnersOnly) {
  TempDir dir;
  const std::string path = dir.Path("g.db");
  auto mode = [](const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  const mode_t previous = ::umask(022);
  {
    SqliteStore store(path);
    store.Enqueue(Request("+1555"), 1000);
    EXPECT_TRUE(store.Tightened().empty());
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(path + suffix), 0600) << suffix;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    if (mode(file) < 0) WriteFile(file, "");
    ::chmod(file.c_str(), suffix[0] ? 0666 : 0640);
  }
  {
    SqliteStore store(path);
    EXPECT_EQ(store.Tightened(), (std::vector<std::string>{path, path + "-wal", path + "-shm"}));
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(path + suffix), 0600) << suffix;
    ASSERT_TRUE(store.GetMessage(1));
  }
  SqliteStore again(path);
  EXPECT_TRUE(again.Tightened().empty());
  ::umask(previous);
}

TEST(GatewayStore, RefusesNewerSchemaAndNonDatabaseFilesNamingThem) {
  TempDir dir;
  const std::string newer = dir.Path("newer.db");
  {
    sqlite3* db = nullptr;
    sqlite3_open(newer.c_str(), &db);
    sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  try {
    SqliteStore store(newer);
    FAIL() << "opened a newer schema";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find(newer), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("99"), std::string::npos) << e.what();
  }
  const std::string garbage = dir.Path("garbage.db");
  WriteFile(garbage, std::string(4096, 'x'));
  EXPECT_THROW(SqliteStore store(garbage), StoreError);
  EXPECT_THROW(SqliteStore store(dir.Path("missing/dir/g.db")), StoreError);
}

TEST_P(GatewayStores, IdempotencyKeyReturnsTheFirstMessage) {
  auto opened = Open();
  Store& store = *opened;
  auto first = store.Enqueue(Request("+1", "", "k1"), 1);
  auto again = store.Enqueue(Request("+2", "", "k1"), 2);
  auto other = store.Enqueue(Request("+3", "", "k2"), 3);
  EXPECT_TRUE(first.created);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.id, first.id);
  EXPECT_NE(other.id, first.id);
  EXPECT_EQ(store.ListMessages({}).size(), 2u);

  // In one batch: a known key, a key repeated inside it, and texts with the
  // characters that quote or separate array elements, stored as given.
  const int64_t eventsBefore = store.LastEventId();
  OutgoingRequest quoted = Request("+4", "", "k3");
  quoted.text = "say \"hi\", {x}\\ NULL";
  auto batch = store.EnqueueBatch({quoted, Request("+5", "", "k1"), Request("+6", "", "k3"), Request("+7")}, 4, 0);
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_TRUE(batch[0].created);
  EXPECT_EQ(batch[1].id, first.id);
  EXPECT_FALSE(batch[1].created);
  EXPECT_EQ(batch[2].id, batch[0].id);
  EXPECT_FALSE(batch[2].created);
  EXPECT_TRUE(batch[3].created);
  EXPECT_GT(batch[3].id, batch[0].id);
  EXPECT_EQ(store.GetMessage(batch[0].id)->text, quoted.text);
  std::vector<int64_t> announced;
  for (const Event& e : store.EventsAfter(eventsBefore, 10))
    announced.push_back(nlohmann::json::parse(e.data)["id"].get<int64_t>());
  EXPECT_EQ(announced, (std::vector<int64_t>{batch[0].id, batch[3].id}));
}

TEST_P(GatewayStores, ClaimsInOrderPerModemAndHonoursBackoff) {
  auto opened = Open();
  Store& store = *opened;
  const int64_t a1 = store.Enqueue(Request("+1", "a"), 1).id;
  const int64_t any = store.Enqueue(Request("+2"), 2).id;
  const int64_t b1 = store.Enqueue(Request("+3", "b"), 3).id;
  const int64_t a2 = store.Enqueue(Request("+4", "a"), 4).id;
  EXPECT_EQ(store.QueueLength("a", ""), 3);
  EXPECT_EQ(store.QueueLength("b", ""), 2);
  // A group's message counts for each modem of the group.
  const int64_t grouped = store.Enqueue(Request("+5", "group:g"), 5).id;
  EXPECT_EQ(store.QueueLength("a", "g"), 4);
  EXPECT_EQ(store.QueueLength("b", "h"), 2);
  ASSERT_EQ(store.CancelMessage(grouped, 6), ChangeResult::kDone);

  // Modem b takes its own after the shared one is gone; a never takes b's.
  EXPECT_EQ(store.ClaimNext("a", 10)->id, a1);
  EXPECT_EQ(store.ClaimNext("b", 10)->id, any);
  EXPECT_EQ(store.ClaimNext("b", 10)->id, b1);
  EXPECT_FALSE(store.ClaimNext("b", 10));
  auto m = store.GetMessage(a1);
  EXPECT_EQ(m->status, status::kSending);
  EXPECT_EQ(m->sentBy, "a");
  EXPECT_EQ(m->attempts, 1);

  // a1 fails transiently: due again at 5000; a2 goes first meanwhile.
  store.MarkRetry(a1, "+CMS ERROR: 42", 5000, 11);
  EXPECT_EQ(store.ClaimNext("a", 12)->id, a2);
  EXPECT_FALSE(store.ClaimNext("a", 4999));
  EXPECT_EQ(store.NextDue("a", -1), 5000);
  auto retried = store.ClaimNext("a", 5000);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->id, a1);
  EXPECT_EQ(retried->attempts, 2);
  EXPECT_FALSE(store.NextDue("a", -1));
}

TEST_P(GatewayStores, CancelAndRetryOnlyFromTheirStates) {
  auto opened = Open();
  Store& store = *opened;
  const int64_t id = store.Enqueue(Request("+1"), 1).id;
  EXPECT_EQ(store.RetryMessage(id, 2), ChangeResult::kWrongState);
  store.ClaimNext("a", 3);
  EXPECT_EQ(store.CancelMessage(id, 4), ChangeResult::kWrongState);
  EXPECT_EQ(store.CancelMessage(999, 4), ChangeResult::kNotFound);
  EXPECT_EQ(store.RecoverInterrupted(5), 1);
  EXPECT_EQ(store.GetMessage(id)->status, status::kUnknown);
  // An unknown message is not taken again until asked.
  EXPECT_FALSE(store.ClaimNext("a", 6));
  EXPECT_EQ(store.RetryMessage(id, 7), ChangeResult::kDone);
  EXPECT_EQ(store.GetMessage(id)->attempts, 0);
  EXPECT_EQ(store.CancelMessage(id, 8), ChangeResult::kDone);
  EXPECT_EQ(store.GetMessage(id)->status, status::kCancelled);
  EXPECT_FALSE(store.ClaimNext("a", 9));
}

TEST_P(GatewayStores, ReportsMatchPartsAndTheMostRecentUseOfAReference) {
  auto opened = Open();
  Store& store = *opened;
  // Two messages that got the same reference 7 (256 sends apart), then a two-part one.
  const int64_t old = store.Enqueue(Request("+1"), 1).id;
  store.ClaimNext("a", 1);
  store.MarkSent(old, {"7"}, 100);
  const int64_t recent = store.Enqueue(Request("+2"), 2).id;
  store.ClaimNext("a", 2);
  store.MarkSent(recent, {"263"}, 200);  // 263 mod 256 = 7
  const int64_t multi = store.Enqueue(Request("+3"), 3).id;
  store.ClaimNext("a", 3);
  store.MarkSent(multi, {"8", "9"}, 300);

  struct Case {
    std::string modem;
    int reference;
    int tpStatus;
    int64_t message;
    std::string status;  // final status it leads to, "" while parts wait
  } cases[] = {
      {"a", 7, 0x00, recent, status::kDelivered},
      {"a", 7, 0x41, old, status::kNotDelivered},  // recent has its report: the older one is next
      {"b", 8, 0x00, 0, ""},                       // other modem: no match
      {"a", 9, 0x01, multi, ""},                   // 0x01: forwarded, delivered
      {"a", 8, 0x20, multi, ""},                   // still trying: not final
      {"a", 8, 0x61, multi, status::kNotDelivered},
  };
  for (const Case& c : cases) {
    ReportMatch m = store.RecordReport(ReportRecord{c.modem, c.reference, c.tpStatus, "", ""}, 400);
    EXPECT_EQ(m.messageId, c.message) << c.modem << " " << c.reference;
    EXPECT_EQ(m.newStatus, c.status) << c.modem << " " << c.reference;
  }
  auto m = store.GetMessage(multi);
  EXPECT_EQ(m->status, status::kNotDelivered);
  EXPECT_EQ(m->partStatus, (std::vector<int>{1, 0}));
  EXPECT_EQ(m->references, (std::vector<std::string>{"8", "9"}));
}

TEST_P(GatewayStores, InboxStoresARepeatedMessageOnceAndDropsItsParts) {
  auto opened = Open();
  Store& store = *opened;
  const int64_t p1 = *store.AddPendingPart("a", "PDU1", "f1", 1);
  const int64_t p2 = *store.AddPendingPart("a", "PDU2", "f2", 2);
  store.AddPendingPart("b", "PDU3", "f3", 3);
  EXPECT_FALSE(store.AddPendingPart("a", "PDU1", "f1", 4));  // the same part again
  EXPECT_EQ(store.PendingParts("a").size(), 2u);

  ReceivedMessage msg;
  msg.modem = "a";
  msg.originator = "+4912";
  msg.text = "two parts";
  msg.smscTime = "2026-12-09 01:02:03";
  msg.reference = 17;
  msg.parts = 2;
  auto id = store.AddReceived(msg, {p1, p2}, true, 10);
  ASSERT_TRUE(id);
  EXPECT_TRUE(store.PendingParts("a").empty());
  EXPECT_EQ(store.PendingParts("b").size(), 1u);

  // A part of the whole message delivered again: recognised at once.
  EXPECT_FALSE(store.AddPendingPart("a", "PDU2", "f2", 11));
  // The whole message again under other part fingerprints (e.g. through the
  // other modem): recognised when whole.
  const int64_t again = *store.AddPendingPart("b", "PDU1", "f1-b", 11);
  msg.modem = "b";
  EXPECT_FALSE(store.AddReceived(msg, {again}, true, 12));
  EXPECT_EQ(store.PendingParts("b").size(), 1u);  // the repeat's part is done all the same
  // Different text or time: another message.
  msg.text = "other";
  EXPECT_TRUE(store.AddReceived(msg, {}, false, 13));

  auto inbox = store.ListInbox(0, 10);
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(inbox[0].text, "two parts");
  EXPECT_EQ(store.ListInbox(*id, 10).size(), 1u);
  // Only the first asked for the hook; a failed run is due again later.
  auto job = store.NextHookJob(20);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, *id);
  store.MarkHook(*id, false, 500);
  EXPECT_FALSE(store.NextHookJob(499));
  EXPECT_EQ(store.NextHookDue(), 500);
  EXPECT_EQ(store.NextHookJob(500)->hookAttempts, 1);
  store.MarkHook(*id, true, 0);
  EXPECT_FALSE(store.NextHookDue());
  EXPECT_TRUE(store.DeleteReceived(*id));
  EXPECT_FALSE(store.DeleteReceived(*id));
  EXPECT_EQ(store.ListInbox(0, 10).size(), 1u);
  // Deleted from the inbox, still recognised as a repeat.
  msg.text = "two parts";
  EXPECT_FALSE(store.AddReceived(msg, {}, true, 14));
}

TEST_P(GatewayStores, EveryChangeIsLoggedAsAnEventInOrder) {
  auto opened = Open();
  Store& store = *opened;
  const int64_t id = store.Enqueue(Request("+1"), 1).id;
  store.ClaimNext("a", 2);
  store.MarkSent(id, {"5"}, 3);
  store.RecordReport(ReportRecord{"a", 5, 0, "", ""}, 4);
  ReceivedMessage msg;
  msg.modem = "a";
  msg.originator = "+1";
  msg.text = "hi";
  store.AddReceived(msg, {}, false, 5);

  auto events = store.EventsAfter(0, 100);
  std::vector<std::string> seen;
  for (const Event& e : events) {
    auto data = nlohmann::json::parse(e.data);
    seen.push_back(e.type + ":" +
                   (e.type == "status" ? data["status"].get<std::string>() : data["text"].get<std::string>()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"status:queued", "status:sending", "status:sent", "status:delivered",
                                            "message:hi"}));
  EXPECT_EQ(store.LastEventId(), events.back().id);
  EXPECT_EQ(store.EventsAfter(events[2].id, 100).size(), 2u);
}

TEST_P(GatewayStores, WebhookDeliveriesAreMadeWithTheirEventsAndKeptInOrder) {
  std::string firstId;
  {
    auto first = Open();
    Store& store = *first;
    store.Enqueue(Request("+1"), 1);  // before any webhook: no delivery
    store.SetWebhooks({{"http://all/", true, true}, {"http://msg/", true, false}});
    const int64_t id = store.Enqueue(Request("+2"), 2).id;
    ReceivedMessage msg;
    msg.modem = "a";
    msg.originator = "+3";
    msg.text = "hi";
    store.AddReceived(msg, {}, false, 3);
    store.ClaimNext("a", 4);

    auto all = store.NextDelivery("http://all/");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->eventType, "status");
    EXPECT_EQ(nlohmann::json::parse(all->body)["id"], id);
    EXPECT_EQ(all->id.size(), 32u);
    auto msgOnly = store.NextDelivery("http://msg/");
    ASSERT_TRUE(msgOnly);
    EXPECT_EQ(msgOnly->eventType, "message");
    EXPECT_NE(msgOnly->id, all->id);
    firstId = all->id;

    // A failed try keeps it first (same id), with the error counted.
    store.RecordAttempt(all->rowId, delivery::kPending, "HTTP 500", 100, 5);
    auto again = store.NextDelivery("http://all/");
    EXPECT_EQ(again->id, firstId);
    EXPECT_EQ(again->attempts, 1);
    EXPECT_EQ(again->nextMs, 100);
    store.RecordAttempt(all->rowId, delivery::kFailed, "HTTP 503", 0, 6);
    EXPECT_EQ(store.NextDelivery("http://all/")->eventType, "message");
  }
  // The failed one survives a reopen, is listed and can be delivered again.
  auto opened = Open();
  Store& store = *opened;
  auto failed = store.FailedDeliveries(0, 10);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].id, firstId);
  EXPECT_EQ(failed[0].lastError, "HTTP 503");
  auto stats = store.WebhookStats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].url, "http://all/");
  EXPECT_EQ(stats[0].failed, 1);
  EXPECT_EQ(stats[0].pending, 2);  // received message, sending
  EXPECT_EQ(stats[0].lastError, "HTTP 503");
  EXPECT_EQ(stats[1].pending, 1);

  std::string webhook;
  EXPECT_EQ(store.Redeliver("feedbeef", 7, webhook), ChangeResult::kNotFound);
  EXPECT_EQ(store.Redeliver(firstId, 7, webhook), ChangeResult::kDone);
  EXPECT_EQ(webhook, "http://all/");
  EXPECT_EQ(store.Redeliver(firstId, 7, webhook), ChangeResult::kWrongState);
  auto redelivered = store.NextDelivery("http://all/");
  EXPECT_EQ(redelivered->id, firstId);
  EXPECT_EQ(redelivered->attempts, 0);
  EXPECT_EQ(redelivered->createdMs, 7);

  // A webhook no longer configured gets no new deliveries.
  store.SetWebhooks({{"http://msg/", true, true}});
  store.Enqueue(Request("+4"), 8);
  EXPECT_EQ(store.WebhookStats()[1].url, "http://all/");
  EXPECT_FALSE(store.WebhookStats()[1].active);
  EXPECT_EQ(store.WebhookStats()[1].pending, 3);
  EXPECT_EQ(store.WebhookStats()[0].pending, 2);

  // Bridge positions and the newest message of a modem.
  EXPECT_FALSE(store.LoadBridgeState("mqtt/x/event"));
  store.SaveBridgeState("mqtt/x/event", "5");
  store.SaveBridgeState("mqtt/x/event", "9");
  EXPECT_EQ(store.LoadBridgeState("mqtt/x/event"), "9");
  EXPECT_EQ(store.LastReceived("a")->text, "hi");
  EXPECT_FALSE(store.LastReceived("b"));
}

// Several threads (as the API's and the modems' threads, or several nodes)
// at once: a key gives one message, a message is claimed once, and a reader
// following the event log never finds an event below one it already read.
TEST_P(GatewayStores, ConcurrentWritersClaimOnceAndEventsAppearInOrder) {
  auto opened = Open();
  Store& store = *opened;
  constexpr int kThreads = 6, kEach = 25;
  std::atomic<bool> writing{true};
  std::vector<int64_t> seen;
  std::thread reader([&] {
    int64_t last = 0;
    for (bool more = true; more;) {
      more = writing.load();
      for (const Event& e : store.EventsAfter(last, 1000)) {
        seen.push_back(e.id);
        last = e.id;
      }
    }
  });
  std::vector<std::thread> writers;
  std::vector<std::vector<int64_t>> keyed(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        store.Enqueue(Request("+49" + std::to_string(t * 1000 + i)), i);
        keyed[t].push_back(store.Enqueue(Request("+1", "", "same-" + std::to_string(i)), i).id);
      }
    });
  }
  for (auto& w : writers) w.join();
  std::vector<std::vector<int64_t>> claimed(kThreads);
  writers.clear();
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      while (auto m = store.ClaimNext("m" + std::to_string(t), 1000)) claimed[t].push_back(m->id);
    });
  }
  for (auto& w : writers) w.join();
  writing = false;
  reader.join();

  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(keyed[t], keyed[0]) << "one message per idempotency key";
  std::set<int64_t> all;
  size_t total = 0;
  for (const auto& c : claimed) {
    all.insert(c.begin(), c.end());
    total += c.size();
  }
  EXPECT_EQ(total, all.size()) << "a message was claimed twice";
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach + kEach));
  // Every event read once, in increasing order, none missed.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()).size(), seen.size());
  EXPECT_EQ(seen.size(), store.EventsAfter(0, 100000).size());
}

// Requests from many threads share transactions; each caller gets its own
// ids back, in order, only once committed. Beyond the limit of waiting
// messages new ones are refused, while a repeated key still answers.
TEST_P(GatewayStores, GroupCommitSharesTransactionsAndHonoursTheQueueLimit) {
  auto opened = Open();
  Store& store = *opened;
  constexpr int kThreads = 8, kEach = 15;
  std::vector<std::vector<int64_t>> ids(kThreads);
  {
    GroupCommit commits(store, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto r = commits.Enqueue({Request("+49" + std::to_string(t * 100 + i)), Request("+1", "", "k")}, 5);
          ASSERT_EQ(r.size(), 2u);
          ids[t].push_back(r[0].id);
          // Committed before the answer: readable at once.
          ASSERT_EQ(store.GetMessage(r[0].id)->to, "+49" + std::to_string(t * 100 + i));
          ASSERT_EQ(store.GetMessage(r[1].id)->to, "+1");
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_LT(commits.Commits(), static_cast<uint64_t>(kThreads * kEach)) << "no request shared a commit";
  }
  std::set<int64_t> distinct;
  for (const auto& v : ids) distinct.insert(v.begin(), v.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(store.QueueLength("a", ""), kThreads * kEach + 1);

  GroupCommit limited(store, kThreads * kEach + 4);
  std::vector<OutgoingRequest> more;
  for (int i = 0; i < 4; ++i) more.push_back(Request("+7" + std::to_string(i)));
  more.push_back(Request("+2", "", "k"));
  auto r = limited.Enqueue(more, 6);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_TRUE(r[0].created && r[1].created);
  EXPECT_FALSE(r[2].refused);
  EXPECT_TRUE(r[3].refused);
  EXPECT_EQ(r[3].id, 0);
  EXPECT_FALSE(r[4].refused);  // the repeated key
  EXPECT_FALSE(r[4].created);
  EXPECT_EQ(store.QueueLength("a", ""), kThreads * kEach + 4);
}

// send_at: scheduled until then, then queued and sent; expires_at: never
// sent after it (already past at enqueue: expired at once).
TEST_P(GatewayStores, ScheduledMessagesWaitAndExpiredOnesNeverGoOut) {
  auto opened = Open();
  Store& store = *opened;
  const int64_t now = 1000000;
  OutgoingRequest later = Request("+1"), past = Request("+2"), soon = Request("+3", "b"), cancel = Request("+4");
  later.sendAtMs = now + 5000;
  past.expiresAtMs = now - 1;
  soon.expiresAtMs = now + 3000;
  cancel.sendAtMs = now + 9000;
  auto r = store.EnqueueBatch({later, past, soon, cancel}, now, 0);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].status, status::kScheduled);
  EXPECT_EQ(r[1].status, status::kExpired);
  EXPECT_EQ(r[2].status, status::kQueued);
  EXPECT_EQ(store.GetMessage(r[1].id)->error, kExpiredError);
  EXPECT_EQ(store.ListMessages({status::kScheduled}).size(), 2u);
  EXPECT_EQ(store.CancelMessage(r[3].id, now), ChangeResult::kDone);

  EXPECT_FALSE(store.ClaimNext("a", now));  // "later" not yet due; "soon" is b's
  EXPECT_EQ(store.NextDue("b", -1), 0);     // "soon" is due at once
  EXPECT_EQ(store.NextDue("a", -1), now + 5000);
  EXPECT_FALSE(store.ClaimNext("b", now + 4000));  // "soon" expired meanwhile
  EXPECT_EQ(store.GetMessage(r[2].id)->status, status::kExpired);
  EXPECT_EQ(store.GetMessage(r[0].id)->status, status::kScheduled);
  auto m = store.ClaimNext("a", now + 5000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, r[0].id);
  EXPECT_EQ(m->sendAtMs, now + 5000);

  std::vector<std::string> seen;
  for (const Event& e : store.EventsAfter(0, 100)) {
    auto data = nlohmann::json::parse(e.data);
    if (data["id"] == r[0].id) seen.push_back(data["status"]);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"scheduled", "queued", "sending"}));
}

// Every claim counts as a send of its modem, kept across reopening and
// forgotten after about a month; groups and routes decide who takes what.
TEST_P(GatewayStores, SendsAreCountedAndGroupsAndRoutesChoose) {
  const int64_t t = 1'000'000'000;
  const int64_t day = 24 * 3600 * 1000LL;
  {
    auto opened = Open();
    for (int i = 0; i < 4; ++i) opened->Enqueue(Request("+1" + std::to_string(i), "a"), t);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(opened->ClaimNext("a", t + i * 1000));
  }
  auto opened = Open();
  Store& store = *opened;
  SendCounts c = store.CountSends("a", 2, t + 1000, t - 5000);
  EXPECT_EQ(c.latest, (std::vector<int64_t>{t + 2000, t + 1000}));
  EXPECT_EQ(c.sinceDayStart, 2);
  EXPECT_EQ(c.sinceMonthStart, 3);
  EXPECT_TRUE(store.CountSends("b", 5, 0, 0).latest.empty());
  ASSERT_TRUE(store.ClaimNext("a", t + 40 * day));
  c = store.CountSends("a", 10, 0, 0);
  EXPECT_EQ(c.latest, (std::vector<int64_t>{t + 40 * day}));
  EXPECT_EQ(c.sinceMonthStart, 1);

  const int64_t now = t + 41 * day;
  Claimant a("a"), b("b");
  a.group = "eu";
  const int64_t eu = store.Enqueue(Request("+2", "group:eu"), now).id;
  EXPECT_FALSE(store.ClaimNext(b, now));
  EXPECT_FALSE(store.NextDue(b));
  EXPECT_EQ(store.NextDue(a), 0);
  EXPECT_EQ(store.QueueLength("b", ""), 0);
  EXPECT_EQ(store.ClaimNext(a, now)->id, eu);

  // b leaves the +49 message to a free modem routed there, and does not
  // wait for it; once none is free, b takes it.
  const int64_t german = store.Enqueue(Request("+4917"), now).id;
  const int64_t other = store.Enqueue(Request("+1555"), now).id;
  Claimant bBesideA("b");
  bBesideA.freeElsewhere = {"+49"};
  EXPECT_EQ(store.ClaimNext(bBesideA, now)->id, other);
  EXPECT_FALSE(store.ClaimNext(bBesideA, now));
  EXPECT_EQ(store.NextDue(bBesideA), 0);
  EXPECT_FALSE(store.NextDue(bBesideA, now));
  EXPECT_EQ(store.ClaimNext(b, now)->id, german);
  EXPECT_EQ(store.CountSends("b", 5, now, now).sinceDayStart, 2);
}

TEST(GatewayPostgresStore, SchemaVersionReopenAndErrorsNamingTheDatabase) {
  VELA_REQUIRE_POSTGRES();
  const std::string db = PgTestServer::Get()->NewDatabase();
  int64_t id = 0;
  {
    PostgresStore store(db);
    EXPECT_EQ(store.SchemaVersion(), PostgresStore::kSchemaVersion);
    id = store.Enqueue(Request("+1555"), 1000).id;
  }
  {
    // A second node on the same database finds the schema in place.
    PostgresStore again(db);
    PostgresStore third(db);
    ASSERT_TRUE(third.GetMessage(id));
    EXPECT_EQ(again.GetMessage(id)->text, "hello +1555");
    // Back to the second schema (before webhooks and scheduling).
    pg::Connection c(db);
    c.Script(
        "DROP TABLE modem_sends; DROP TABLE webhooks; DROP TABLE webhook_deliveries; DROP TABLE bridge_state; "
        "DROP TABLE nodes; DROP TABLE leases; DROP SEQUENCE lease_fences; "
        "ALTER TABLE outgoing DROP COLUMN send_at_ms; ALTER TABLE outgoing DROP COLUMN expires_at_ms; "
        "UPDATE schema_version SET version=2");
  }
  {
    PostgresStore upgraded(db);
    EXPECT_EQ(upgraded.SchemaVersion(), PostgresStore::kSchemaVersion);
    EXPECT_EQ(upgraded.GetMessage(id)->sendAtMs, 0);
    upgraded.SetWebhooks({{"http://all/", true, true}});
    OutgoingRequest later = Request("+1556");
    later.sendAtMs = 9000;
    const int64_t scheduled = upgraded.Enqueue(later, 2000).id;
    EXPECT_EQ(upgraded.GetMessage(scheduled)->status, status::kScheduled);
    ASSERT_TRUE(upgraded.NextDelivery("http://all/"));
    pg::Connection c(db);
    c.Exec("UPDATE schema_version SET version=99");
  }
  try {
    PostgresStore store(db);
    FAIL() << "opened a newer schema";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("99"), std::string::npos) << e.what();
  }
  // Nothing listens on the port of a server stopped: the error names the
  // database, not its password.
  const std::string unreachable = "postgresql://gw:s3cret@127.0.0.1:1/velasms";
  try {
    PostgresStore store(unreachable);
    FAIL() << "connected to nothing";
  } catch (const StoreError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("127.0.0.1:1/velasms"), std::string::npos) << what;
    EXPECT_EQ(what.find("s3cret"), std::string::npos) << what;
  }
}

TEST(GatewayPostgresStore, DatabaseSettingFormsAndPasswordsHidden) {
  struct Case {
    const char* db;
    bool postgres;
    const char* shown;
  } cases[] = {
      {"postgresql://gw:pw@db.example:5432/velasms", true, "postgresql://gw:***@db.example:5432/velasms"},
      {"postgres://gw@db/velasms?password=pw&sslmode=require", true,
       "postgres://gw@db/velasms?password=***&sslmode=require"},
      {"host=db dbname=velasms password='a b' user=gw", true, "host=db dbname=velasms password=*** user=gw"},
      {"dbname = velasms", true, "dbname = velasms"},
      {"./velasms.db", false, "./velasms.db"},
      {"/var/lib/velasms/velasms.db", false, "/var/lib/velasms/velasms.db"},
      {"run=3.db", false, "run=3.db"},  // not a libpq keyword: a file name
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pg::IsConninfo(c.db), c.postgres) << c.db;
    EXPECT_EQ(DisplayName(c.db), c.shown) << c.db;
  }
}

// Nodes on one database: a modem belongs to one live node; its restart takes
// the lease back with a new fencing number, after which the old process can
// change nothing; a lease that ran out is recovered by another node.
TEST(GatewayPostgresStore, LeasesFenceEveryClaimAndStateChange) {
  VELA_REQUIRE_POSTGRES();
  const std::string db = PgTestServer::Get()->NewDatabase();
  PostgresStore oldA(db), b(db);
  PostgresCluster clusterOldA(oldA, "A", 60000), clusterB(b, "B", 60000);
  clusterOldA.Join({"m1", "m2"});
  clusterB.Join({"m3"});
  try {
    clusterB.Join({"m3", "m1"});
    FAIL() << "took a live node's modem";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("the modem m1 is held by the node A"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(b.Enqueue(Request("+1", "m1"), 1).created);
  b.Enqueue(Request("+2"), 2);
  EXPECT_FALSE(b.ClaimNext("m1", 10));  // only A may take m1's messages
  auto first = oldA.ClaimNext("m1", 10);
  ASSERT_TRUE(first);
  EXPECT_TRUE(clusterB.Knows("m1"));
  EXPECT_FALSE(clusterB.Knows("m9"));

  // A restarted (a new process under its name) while the old one sends.
  PostgresStore newA(db);
  PostgresCluster clusterNewA(newA, "A", 60000);
  clusterNewA.Join({"m1"});  // m2 given up
  EXPECT_EQ(newA.RecoverInterrupted(20), 1);
  EXPECT_EQ(newA.GetMessage(first->id)->status, status::kUnknown);
  EXPECT_THROW(oldA.MarkSent(first->id, {"7"}, 30), StoreError);
  EXPECT_THROW(oldA.MarkRetry(first->id, "x", 30, 30), StoreError);
  EXPECT_EQ(newA.GetMessage(first->id)->status, status::kUnknown);
  EXPECT_FALSE(oldA.ClaimNext("m1", 40));
  EXPECT_FALSE(oldA.NextDue("m1", -1));
  const TickOutcome stale = clusterOldA.Tick({});
  EXPECT_EQ(stale.lost, (std::vector<std::string>{"m1", "m2"}));

  // B's lease runs out: A recovers what m3 was sending; B takes it back
  // with a new number at its next renewal and may claim again.
  auto second = b.ClaimNext("m3", 50);
  ASSERT_TRUE(second);
  pg::Connection c(db);
  c.Exec("UPDATE leases SET expires_ms=0 WHERE modem='m3'");
  EXPECT_FALSE(b.ClaimNext("m3", 60));
  const TickOutcome recovered = clusterNewA.Tick({{"m1", "{\"state\":\"up\"}"}});
  EXPECT_EQ(recovered.unknown, 1);
  ASSERT_EQ(recovered.expired.size(), 1u);
  EXPECT_EQ(recovered.expired[0], (std::pair<std::string, std::string>{"m3", "B"}));
  EXPECT_EQ(b.GetMessage(second->id)->status, status::kUnknown);
  EXPECT_THROW(b.MarkSent(second->id, {"8"}, 70), StoreError);
  auto modems = clusterB.Modems();
  ASSERT_EQ(modems.size(), 2u);
  EXPECT_TRUE(modems[0].alive);  // m1
  EXPECT_EQ(modems[0].info, "{\"state\":\"up\"}");
  EXPECT_FALSE(modems[1].alive);  // m3
  EXPECT_EQ(clusterB.Tick({}).regained, std::vector<std::string>{"m3"});
  b.Enqueue(Request("+3", "m3"), 80);
  EXPECT_TRUE(b.ClaimNext("m3", 90));
  const auto nodes = clusterB.Nodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].modems, std::vector<std::string>{"m1"});
  EXPECT_EQ(nodes[1].modems, std::vector<std::string>{"m3"});
  // A's own lease ran out unnoticed by others: its claims stop until its
  // renewal, which wakes its sender.
  c.Exec("UPDATE leases SET expires_ms=0 WHERE modem='m1'");
  newA.Enqueue(Request("+4", "m1"), 100);
  EXPECT_FALSE(newA.ClaimNext("m1", 110));
  EXPECT_FALSE(newA.NextDue("m1", -1));
  EXPECT_EQ(clusterNewA.Tick({}).regained, std::vector<std::string>{"m1"});
  EXPECT_TRUE(newA.ClaimNext("m1", 120));
  clusterNewA.Leave();
  EXPECT_FALSE(clusterB.Modems()[0].alive);
}

}  // namespace
}  // namespace vela::gateway
