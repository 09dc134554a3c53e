// velasms gateway: the daemon that owns the modems, keeps the queue and the
// inbox in SQLite and serves the HTTP API. SIGTERM and SIGINT are taken by
// this thread with sigwait (blocked in every thread before any starts), so
// no handler interrupts a modem command: the gateway stops taking requests,
// lets each modem finish its message, closes the ports and exits 0.
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "args.h"
#include "commands.h"
#include "gateway/gateway.h"

namespace vela::tool {

const char* const kGatewayUsage =
    "Usage: velasms gateway --modem NAME=PATH[,baud=N][,pin=PIN][,languages=LIST] [--modem ...]\n"
    "                       [--db PATH] [--listen ADDR:PORT] [--token-file FILE]\n"
    "                       [--on-receive COMMAND] [--config FILE] [--trace FILE]\n"
    "                       [--webhook URL[,...]] [--node NAME] [--lease-seconds N]\n"
    "                       [--mqtt URL [--mqtt-discovery] [--mqtt-notify-to LIST]]\n"
    "                       [--max-queue N] [--session-hours N] [--tls-cert FILE --tls-key FILE]\n"
    "                       [--alert-repeat-minutes N]\n"
    "\n"
    "Runs the SMS gateway: one process owns the modems, queues outgoing messages\n"
    "in a database, stores every received message before the modem is told it\n"
    "arrived, and serves an HTTP API (bearer token):\n"
    "  POST   /v1/messages {\"to\", \"text\", \"report\", \"modem\", \"languages\", \"coding\"}\n"
    "  POST   /v1/messages/batch {\"messages\": [...]} (up to 1000, one transaction)\n"
    "  GET    /v1/messages?status=&since=&limit=    GET /v1/messages/ID\n"
    "  DELETE /v1/messages/ID (queued only)         POST /v1/messages/ID/retry\n"
    "  GET    /v1/inbox?since=ID&limit=             DELETE /v1/inbox/ID\n"
    "  GET    /v1/events (Server-Sent Events, Last-Event-ID)\n"
    "  GET    /v1/modems   GET /v1/nodes   GET /healthz   GET /metrics\n"
    "  GET    /v1/webhooks   GET /v1/webhooks/failed\n"
    "  POST   /v1/webhooks/deliveries/ID/redeliver\n"
    "  POST   /v1/modems/NAME/ussd {\"code\": \"*100#\"} or {\"reply\": \"1\"}\n"
    "  POST   /v1/alertmanager?to=NUMBER[,NUMBER...][&resolved=false][&modem=NAME]\n"
    "         (Alertmanager's webhook, payload version 4)\n"
    "  POST   /v1/preview {\"text\", \"languages\", \"coding\"}   GET /v1/search?q=WORDS\n"
    "The web console is at / (sign in with the token).\n"
    "\n"
    "Options:\n"
    "  --modem SPEC       a modem: NAME=PATH, then optional baud=N (default 9600),\n"
    "                     pin=PIN, languages=LIST (national tables, e.g. tr,es);\n"
    "                     repeat for several modems\n"
    "  --db PATH|URI      SQLite database file (default ./velasms.db), or a\n"
    "                     PostgreSQL database: postgresql://USER[:PASSWORD]@HOST\n"
    "                     [:PORT]/DBNAME (also postgres://, or libpq's key=value)\n"
    "  --max-queue N      messages waiting beyond which POST answers 429 with\n"
    "                     Retry-After (default 100000; 0: no limit)\n"
    "  --listen ADDR:PORT HTTP address (default 127.0.0.1:8765; port 0: any)\n"
    "  --token-file FILE  bearer token (default ./velasms.token; created with\n"
    "                     mode 0600 and a random token when missing)\n"
    "  --on-receive COMMAND\n"
    "                     run with /bin/sh for every received message, the\n"
    "                     message as JSON on its standard input; a non-zero exit\n"
    "                     is retried with backoff\n"
    "  --config FILE      the same settings as 'name = value' lines (modem may\n"
    "                     repeat); options on the command line win\n"
    "  --session-hours N  a web console session ends after N hours unused\n"
    "                     (default 12)\n"
    "  --trace FILE       append the AT traffic of every modem to FILE\n"
    "                     (as VELACTRL_TRACE does)\n"
    "  --webhook URL[,events=message+status][,secret-file=FILE][,max-age=DURATION]\n"
    "                     POST every event to URL (repeatable; adds to the\n"
    "                     file's): signed with HMAC-SHA256 of the secret file's\n"
    "                     content, retried from 5 s up to hourly for max-age\n"
    "                     (default 24h; 30s, 5m, 12h, 2d); retry-min= and\n"
    "                     retry-max= change the backoff\n"
    "  --node NAME        this gateway node's name (default: the short host\n"
    "                     name); nodes with their own modems may share one\n"
    "                     PostgreSQL database; also the name in MQTT topics\n"
    "  --lease-seconds N  a node's hold on its modems lasts N s unless renewed\n"
    "                     (every N/3 s; default 15); after it another node takes\n"
    "                     over what a stopped node left (PostgreSQL)\n"
    "  --mqtt mqtt[s]://[USER[:PASSWORD]@]HOST[:PORT][/PREFIX]\n"
    "                     publish to PREFIX/NODE/{status,inbox,events,modems/NAME}\n"
    "                     (default prefix velasms) and send what comes on\n"
    "                     PREFIX/NODE/send (answer on PREFIX/NODE/send/result)\n"
    "  --mqtt-discovery   announce the modems and a notify entity to Home\n"
    "                     Assistant (discovery prefix homeassistant)\n"
    "  --mqtt-notify-to LIST\n"
    "                     numbers the Home Assistant notify entity sends to\n"
    "  --tls-cert FILE, --tls-key FILE\n"
    "                     serve HTTPS with this PEM certificate (chain) and key\n"
    "  --alert-repeat-minutes N\n"
    "                     an Alertmanager group with the same status is not sent\n"
    "                     again within N minutes (default 10)\n"
    "  -h, --help         show this help\n"
    "\n"
    "Logs one line per event on stderr. SIGTERM or Ctrl-C: stops within 5 s, exit 0.\n";

namespace {

const char* const kValueOptions[] = {"--modem",          "--db",       "--listen",  "--token-file",
                                     "--on-receive",     "--config",   "--trace",   "--max-queue",
                                     "--session-hours",  "--node",     "--webhook", "--mqtt",
                                     "--mqtt-notify-to", "--tls-cert", "--tls-key", "--alert-repeat-minutes",
                                     "--lease-seconds"};
// Flags: on the command line without a value, as "name = true" in a file.
const char* const kFlagOptions[] = {"--mqtt-discovery"};

int RunGateway(const ParsedArgs& a, std::ostream& out, std::ostream& err) {
  // The options in order, without their dashes (--modem repeats).
  std::vector<std::pair<std::string, std::string>> given;
  for (const auto& [name, value] : a.Given()) {
    bool flag = false;
    for (const char* f : kFlagOptions) flag = flag || name == f;
    given.emplace_back(name.substr(2), flag ? std::string("true") : value);  // a flag reads as in a file
  }

  gateway::GatewayConfig config;
  try {
    if (a.Has("--config")) {
      const std::string path = a.Value("--config");
      std::ifstream in(path);
      if (!in) throw gateway::ConfigError("cannot read the configuration file " + path);
      std::stringstream text;
      text << in.rdbuf();
      for (const auto& [name, value] : gateway::ParseConfigText(text.str(), path)) {
        try {
          gateway::ApplySetting(config, name, value);
        } catch (const gateway::ConfigError& e) {
          throw gateway::ConfigError(path + ": " + e.what());
        }
      }
    }
    bool modemsGiven = false;
    for (const auto& [name, value] : given) {
      if (name == "config") continue;
      if (name == "modem" && !modemsGiven) {
        config.modems.clear();  // the command line's modems replace the file's
        modemsGiven = true;
      }
      gateway::ApplySetting(config, name, value);
    }
  } catch (const gateway::ConfigError& e) {
    throw UsageError(e.what());
  }
  if (config.modems.empty()) throw UsageError("missing --modem NAME=PATH");
  if (!config.trace.empty()) ::setenv("VELACTRL_TRACE", config.trace.c_str(), 1);

  // Every thread started from here inherits the blocked signals; this one
  // takes them with sigwait. A closed client connection must not end the
  // process either.
  sigset_t stopSignals, previous;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
  ::signal(SIGPIPE, SIG_IGN);

  gateway::Gateway gw(config, [&err](const std::string& line) { err << "velasms gateway: " << line << std::endl; });
  try {
    gw.Start();
  } catch (...) {
    gw.Stop();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  int signal = 0;
  sigwait(&stopSignals, &signal);
  err << "velasms gateway: " << (signal == SIGTERM ? "SIGTERM" : "SIGINT") << ", stopping" << std::endl;
  gw.Stop();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return 0;
}

}  // namespace

Command GatewayCommand() {
  std::vector<OptionSpec> specs;
  for (const char* name : kValueOptions) specs.push_back({name, true});
  for (const char* name : kFlagOptions) specs.push_back({name, false});
  return {"gateway", kGatewayUsage, specs, RunGateway, false};
}

}  // namespace vela::tool
