// Gateway settings: modem specifications, configuration files, the token file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "gateway/config.h"
#include "gateway_test_util.h"

namespace vela::gateway {
namespace {

TEST(GatewayConfig, ModemSpecifications) {
  struct Case {
    const char* spec;
    const char* name;
    const char* path;
    int baud;
    const char* pin;
    const char* languages;
  } ok[] = {
      {"a=/dev/ttyUSB0", "a", "/dev/ttyUSB0", 9600, "", ""},
      {"gsm-1=/dev/serial/by-id/usb-X,baud=115200", "gsm-1", "/dev/serial/by-id/usb-X", 115200, "", ""},
      {"b=/tmp/m,pin=1234,languages=tr,es,pt", "b", "/tmp/m", 9600, "1234", "tr,es,pt"},
      {"c=/tmp/m,languages=tr,baud=19200", "c", "/tmp/m", 19200, "", "tr"},
  };
  for (const Case& c : ok) {
    ModemConfig m = ParseModemSpec(c.spec);
    EXPECT_EQ(m.name, c.name) << c.spec;
    EXPECT_EQ(m.path, c.path) << c.spec;
    EXPECT_EQ(m.baud, c.baud) << c.spec;
    EXPECT_EQ(m.pin, c.pin) << c.spec;
    EXPECT_EQ(m.languages, c.languages) << c.spec;
  }
  // Limits, group and routes, between other keys and after a language list.
  ModemConfig m = ParseModemSpec("d=/tmp/m,languages=tr,es,rate=10/min,daily=500,monthly=9000,group=eu,route=+49+43");
  EXPECT_EQ(m.languages, "tr,es");
  EXPECT_EQ(m.limits.rate, 10);
  EXPECT_EQ(m.limits.windowMs, 60000);
  EXPECT_EQ(m.limits.daily, 500);
  EXPECT_EQ(m.limits.monthly, 9000);
  EXPECT_EQ(m.group, "eu");
  EXPECT_EQ(m.routes, (std::vector<std::string>{"+49", "+43"}));
  m = ParseModemSpec("e=/tmp/m,rate=600/h");
  EXPECT_EQ(m.limits.rate, 600);
  EXPECT_EQ(m.limits.windowMs, 3600000);
  EXPECT_FALSE(ParseModemSpec("f=/tmp/m").limits.Any());
  struct Bad {
    const char* spec;
    const char* says;
  } bad[] = {
      {"/dev/ttyUSB0", "NAME=PATH"},
      {"=/dev/x", "NAME=PATH"},
      {"a=", "device path"},
      {"a b=/dev/x", "modem name"},
      {"a=/x,baud=fast", "no number"},
      {"a=/x,baud=0", "outside"},
      {"a=/x,speed=9600", "unknown key 'speed'"},
      {"a=/x,9600", "no KEY=VALUE"},
      {"a=/x,rate=10", "/min or /h"},
      {"a=/x,rate=0/min", "N from 1"},
      {"a=/x,rate=10/day", "/min or /h"},
      {"a=/x,daily=0", "outside"},
      {"a=/x,monthly=lots", "no number"},
      {"a=/x,group=", "empty name"},
      {"a=/x,group=a:b", "group"},
      {"a=/x,route=49", "+PREFIX"},
      {"a=/x,route=+49+", "'+' and digits"},
      {"a=/x,route=+4x", "'+' and digits"},
  };
  for (const Bad& b : bad) {
    try {
      ParseModemSpec(b.spec);
      ADD_FAILURE() << "accepted " << b.spec;
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << b.spec << ": " << e.what();
    }
  }
}

TEST(GatewayConfig, FileSettingsInOrderWithCommentsAndQuotes) {
  auto s = ParseConfigText(
      "# gateway\n"
      "modem = a=/dev/ttyUSB0,baud=115200\n"
      "modem b=/dev/ttyUSB1\n"
      "\n"
      "  listen   =   0.0.0.0:8765  \n"
      "on-receive = \"/usr/local/bin/hook --json\"\r\n",
      "gw.conf");
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], (std::pair<std::string, std::string>{"modem", "a=/dev/ttyUSB0,baud=115200"}));
  EXPECT_EQ(s[1], (std::pair<std::string, std::string>{"modem", "b=/dev/ttyUSB1"}));
  EXPECT_EQ(s[2], (std::pair<std::string, std::string>{"listen", "0.0.0.0:8765"}));
  EXPECT_EQ(s[3], (std::pair<std::string, std::string>{"on-receive", "/usr/local/bin/hook --json"}));

  GatewayConfig c;
  for (auto& [k, v] : s) ApplySetting(c, k, v);
  EXPECT_EQ(c.modems.size(), 2u);
  EXPECT_EQ(c.listen, "0.0.0.0:8765");
  EXPECT_THROW(ApplySetting(c, "modem", "a=/dev/other"), ConfigError);  // the same name twice
  EXPECT_THROW(ApplySetting(c, "colour", "blue"), ConfigError);
  EXPECT_THROW(ApplySetting(c, "db", ""), ConfigError);
  EXPECT_EQ(c.maxQueue, 100000);
  ApplySetting(c, "max-queue", "0");
  EXPECT_EQ(c.maxQueue, 0);
  EXPECT_THROW(ApplySetting(c, "max-queue", "-1"), ConfigError);
  EXPECT_THROW(ApplySetting(c, "max-queue", "many"), ConfigError);
  EXPECT_EQ(c.sessionHours, 12);
  ApplySetting(c, "session-hours", "48");
  EXPECT_EQ(c.sessionHours, 48);
  for (const char* bad : {"0", "-1", "1.5", "9000"}) EXPECT_THROW(ApplySetting(c, "session-hours", bad), ConfigError);
  EXPECT_EQ(c.leaseSeconds, 15);
  ApplySetting(c, "lease-seconds", "3");
  EXPECT_EQ(c.leaseSeconds, 3);
  for (const char* bad : {"0", "1.5", "3601"}) EXPECT_THROW(ApplySetting(c, "lease-seconds", bad), ConfigError);
  try {
    ParseConfigText("db\n", "gw.conf");
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("gw.conf:1"), std::string::npos) << e.what();
  }
}

TEST(GatewayConfig, TokenFileCreatedPrivateThenReused) {
  TempDir dir;
  const std::string path = dir.Path("token");
  bool created = false;
  const std::string token = LoadOrCreateToken(path, created);
  EXPECT_TRUE(created);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LoadOrCreateToken(path, created), token);
  EXPECT_FALSE(created);
  bool again = false;
  EXPECT_NE(LoadOrCreateToken(dir.Path("other"), again), token);  // random, not fixed

  WriteFile(dir.Path("mine"), "  s3cret \n");
  EXPECT_EQ(LoadOrCreateToken(dir.Path("mine"), created), "s3cret");
  WriteFile(dir.Path("empty"), "\n");
  EXPECT_THROW(LoadOrCreateToken(dir.Path("empty"), created), ConfigError);
  EXPECT_THROW(LoadOrCreateToken(dir.Path("no/such/dir/token"), created), ConfigError);
}

TEST(GatewayConfig, WebhookMqttAndDurationSettings) {
  struct Duration {
    const char* text;
    int64_t ms;  // -1: refused
  } durations[] = {{"30s", 30000}, {"5m", 300000}, {"12h", 43200000}, {"2d", 172800000},
                   {"250ms", 250}, {"0s", -1},     {"10", -1},        {"s", -1},
                   {"1w", -1},     {"-5s", -1},    {"1.5h", -1},      {"9999999999s", -1}};
  for (const Duration& d : durations) {
    if (d.ms < 0) {
      EXPECT_THROW(ParseDuration("max-age", d.text), ConfigError) << d.text;
    } else {
      EXPECT_EQ(ParseDuration("max-age", d.text), d.ms) << d.text;
    }
  }

  WebhookConfig w = ParseWebhookSpec("https://h.example/hook?x=1");
  EXPECT_EQ(w.url, "https://h.example/hook?x=1");
  EXPECT_TRUE(w.onMessage && w.onStatus);
  EXPECT_EQ(w.maxAgeMs, 24 * 3600 * 1000LL);
  EXPECT_EQ(w.firstDelayMs, 5000);
  EXPECT_EQ(w.maxDelayMs, 3600000);
  w = ParseWebhookSpec("http://127.0.0.1:9/h,events=status,secret-file=/etc/s,max-age=2d,retry-min=1s,retry-max=4s");
  EXPECT_FALSE(w.onMessage);
  EXPECT_TRUE(w.onStatus);
  EXPECT_EQ(w.secretFile, "/etc/s");
  EXPECT_EQ(w.maxAgeMs, 2 * 24 * 3600 * 1000LL);
  EXPECT_EQ(w.firstDelayMs, 1000);
  EXPECT_EQ(w.maxDelayMs, 4000);
  struct Bad {
    const char* spec;
    const char* says;
  } bad[] = {
      {"ftp://h/x", "http:// or https://"},
      {"http:///x", "no host"},
      {"http://h/x y", "blanks"},
      {"http://h,events=sms", "unknown event 'sms'"},
      {"http://h,secret=abc", "unknown key 'secret'"},
      {"http://h,max-age", "no KEY=VALUE"},
      {"http://h,retry-min=10s,retry-max=5s", "shorter"},
  };
  for (const Bad& b : bad) {
    try {
      ParseWebhookSpec(b.spec);
      ADD_FAILURE() << "accepted " << b.spec;
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << b.spec << ": " << e.what();
    }
  }

  struct Url {
    const char* url;
    bool tls;
    const char* user;
    const char* password;
    const char* host;
    int port;
    const char* prefix;
  } urls[] = {
      {"mqtt://broker", false, "", "", "broker", 1883, "velasms"},
      {"mqtts://u:p%40ss@broker.lan:8884/home/sms", true, "u", "p@ss", "broker.lan", 8884, "home/sms"},
      {"mqtt://ha@[::1]:1884/", false, "ha", "", "::1", 1884, "velasms"},
      {"mqtts://10.0.0.2", true, "", "", "10.0.0.2", 8883, "velasms"},
  };
  for (const Url& u : urls) {
    MqttConfig m;
    ParseMqttUrl(u.url, m);
    EXPECT_TRUE(m.enabled);
    EXPECT_EQ(m.tls, u.tls) << u.url;
    EXPECT_EQ(m.user, u.user) << u.url;
    EXPECT_EQ(m.password, u.password) << u.url;
    EXPECT_EQ(m.host, u.host) << u.url;
    EXPECT_EQ(m.port, u.port) << u.url;
    EXPECT_EQ(m.prefix, u.prefix) << u.url;
  }
  for (const char* url : {"tcp://h", "mqtt://", "mqtt://h:0", "mqtt://h:99999", "mqtt://h/a/+/b", "mqtt://h/#",
                          "mqtt://:p@h", "mqtt://u%zz@h"}) {
    MqttConfig m;
    EXPECT_THROW(ParseMqttUrl(url, m), ConfigError) << url;
  }

  // Webhooks add up (the same URL twice is refused); discovery and notify numbers.
  GatewayConfig c;
  ApplySetting(c, "webhook", "http://a/1");
  ApplySetting(c, "webhook", "http://a/2,events=message");
  EXPECT_EQ(c.webhooks.size(), 2u);
  EXPECT_THROW(ApplySetting(c, "webhook", "http://a/1,events=status"), ConfigError);
  ApplySetting(c, "mqtt", "mqtt://h");
  ApplySetting(c, "mqtt-discovery", "true");
  EXPECT_EQ(c.mqtt.discoveryPrefix, "homeassistant");
  ApplySetting(c, "mqtt-notify-to", "+49 170 1234567, 004915112345");
  EXPECT_EQ(c.mqtt.notifyTo, (std::vector<std::string>{"+491701234567", "004915112345"}));
  EXPECT_THROW(ApplySetting(c, "mqtt-notify-to", "+491,,+492"), ConfigError);
  EXPECT_THROW(ApplySetting(c, "mqtt-notify-to", "call me"), ConfigError);
  for (const char* node : {"pi-4", "gw_1.lan"}) {
    ApplySetting(c, "node", node);
    EXPECT_EQ(c.node, node);
  }
  for (const char* node : {"a/b", "+", "#", "x y"}) EXPECT_THROW(ApplySetting(c, "node", node), ConfigError) << node;
  EXPECT_FALSE(ShortHostName().empty());
  EXPECT_EQ(ShortHostName().find('.'), std::string::npos);
}

TEST(GatewayConfig, WebhookSecretFileLosesOnlyItsTrailingLineBreak) {
  TempDir dir;
  WriteFile(dir.Path("s1"), "abc def\n");
  WriteFile(dir.Path("s2"), "abc def\r\n");
  WriteFile(dir.Path("s3"), " abc def \n\n");
  WriteFile(dir.Path("empty"), "\n");
  EXPECT_EQ(ReadSecretFile(dir.Path("s1")), "abc def");
  EXPECT_EQ(ReadSecretFile(dir.Path("s2")), "abc def");
  EXPECT_EQ(ReadSecretFile(dir.Path("s3")), " abc def \n");
  EXPECT_THROW(ReadSecretFile(dir.Path("empty")), ConfigError);
  EXPECT_THROW(ReadSecretFile(dir.Path("missing")), ConfigError);
}

}  // namespace
}  // namespace vela::gateway
