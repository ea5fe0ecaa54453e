// vantrel-sandbox [--port N] [--cert-dir DIR] [--data DIR] [--seed] [--seed-events N] [--auto-approve]
//                 [--token-lifetime SECONDS] [--write-service-account FILE] [--fault-rate R] [--fault-seed S]
//                 [--delay-ms D] [--bandwidth MBIT] [--rtt-ms MS] [--test-routes] [--clients]
// Runs the local test server until SIGINT or SIGTERM. Standard output gets these lines once it listens: the
// base URL, the path of the CA certificate to trust, then "client_id <id>" and "client_secret <secret>" of
// the OAuth2 test client; with a service account "service_account <e-mail>"; with --seed-events
// "seed_calendar <calendar id>". With --clients it prints one line per OAuth2 client instead and exits.
// Standard error is the sandbox's log (the mail the Calendar API would have sent, ...).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "duxSandbox_Seed.h"
#include "duxSandbox_Server.h"

namespace {

// Asked for (no message): the help goes to standard output and the run succeeds.
int Usage(const char* aMessage) {
  if (aMessage) std::fprintf(stderr, "vantrel-sandbox: %s\n", aMessage);
  std::fprintf(aMessage ? stderr : stdout,
               "Usage: vantrel-sandbox [--port N] [--cert-dir DIR] [--data DIR] [--seed] [--seed-events N]\n"
               "                       [--auto-approve] [--token-lifetime SECONDS] [--write-service-account FILE]\n"
               "                       [--fault-rate R] [--fault-seed S] [--delay-ms D] [--bandwidth MBIT]\n"
               "                       [--rtt-ms MS] [--test-routes] [--clients]\n"
               "  --port N                  port on 127.0.0.1 (0 or absent: a free port)\n"
               "  --cert-dir DIR            folder for the test CA and server certificate, reused when present\n"
               "                            (absent: DIR/certs of --data, else a temporary folder removed at exit)\n"
               "  --data DIR                keeps the state (calendars, events, OAuth2 client and refresh tokens,\n"
               "                            service accounts) in DIR across restarts: a snapshot DIR/state.json\n"
               "                            and a journal of the changes since; a reply to a change goes out once\n"
               "                            it is on disk. One sandbox at a time per DIR; a new folder is seeded\n"
               "                            as with --seed. Absent: the state lives in memory\n"
               "  --seed                    sample calendars and events for the sandbox user (in-memory runs)\n"
               "  --seed-events N           a calendar \"Seed events N\" of N generated events (N <= 1000000)\n"
               "  --auto-approve            the OAuth2 consent page grants at once, without asking\n"
               "  --token-lifetime SECONDS  lifetime of the OAuth2 access tokens (default 3600)\n"
               "  --write-service-account FILE\n"
               "                            registers a new service account and writes its key file (mode 0600)\n"
               "  --fault-rate R            answers this share (0..1) of Calendar API requests with 429 or 503\n"
               "                            and Retry-After: 1 (OAuth2 and token routes never fail)\n"
               "  --fault-seed S            the seed of the random picks of --fault-rate (default 1)\n"
               "  --delay-ms D              every Calendar API reply goes out D milliseconds late\n"
               "  --bandwidth MBIT          emulates a user's link: each connection's replies go out at most MBIT\n"
               "                            megabits a second (a token bucket on its writes; decimals allowed)\n"
               "  --rtt-ms MS               emulates the link's round trip: what a client sends is taken in MS\n"
               "                            milliseconds later (half the round trip each way, both counted on\n"
               "                            the way in), so each reply and each window update costs a round trip\n"
               "  Replies are compressed (content-encoding: gzip) for clients that send an Accept-Encoding taking\n"
               "  gzip and a User-Agent containing \"gzip\", as Google's performance guide asks.\n"
               "  --test-routes             also serves the routes tests use (/echo, /status, /bytes, /json, /slow,\n"
               "                            /gzip, /deflate, /redirect, /reset, /sandbox/mail); off by default\n"
               "  --clients                 prints \"client <id> <secret or -> <confidential|public> loopback\" for\n"
               "                            each OAuth2 client (redirects: http on 127.0.0.1, [::1] or localhost,\n"
               "                            any port) and exits; with --data the secret that folder keeps\n"
               "Standard output, once listening: the base URL; the CA file; \"client_id <id>\"; \"client_secret\n"
               "<secret>\"; with --write-service-account \"service_account <e-mail>\"; with --seed-events\n"
               "\"seed_calendar <calendar id>\". Standard error is the log: \"mail ...\" lines name whom the\n"
               "service would have e-mailed about a change. SIGINT or SIGTERM stop it (saving the state with --data).\n"
               "--help and --version print this help or the version and exit.\n");
  return aMessage ? 2 : 0;
}

// A whole unsigned decimal number within [aMin, aMax].
bool ParseNumber(std::string_view aText, uint64_t aMin, uint64_t aMax, uint64_t& aValue) {
  auto [end, ec] = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
  return ec == std::errc{} && end == aText.data() + aText.size() && aValue >= aMin && aValue <= aMax;
}

// The key file holds a private key: only its owner may read it, also when it existed before.
void WritePrivateFile(const std::string& aPath, const std::string& aText) {
  int fd = ::open(aPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot write " + aPath);
  bool ok = ::fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; ok && done < aText.size();) {
    ssize_t n = ::write(fd, aText.data() + done, aText.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  int error = errno;
  if (::close(fd) != 0 && ok) ok = false, error = errno;
  if (!ok) throw std::system_error(error, std::generic_category(), "Cannot write " + aPath);
}

}  // namespace

int main(int argc, char** argv) {
  TduxSandboxServerOptions options;
  // The test routes answer whatever sizes and delays a caller names: only for tests that ask for them.
  options.TestRoutes = false;
  std::string serviceAccountFile;
  bool listClients = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return Usage(nullptr);
    if (arg == "--version") {
      std::printf("vantrel-sandbox %s\n", VANTREL_VERSION);
      return 0;
    }
    bool takesValue = arg == "--port" || arg == "--cert-dir" || arg == "--token-lifetime" ||
                      arg == "--write-service-account" || arg == "--data" || arg == "--seed-events" ||
                      arg == "--fault-rate" || arg == "--fault-seed" || arg == "--delay-ms" ||
                      arg == "--bandwidth" || arg == "--rtt-ms";
    if (takesValue && i + 1 >= argc) return Usage("missing value");
    uint64_t number = 0;
    if (arg == "--port") {
      if (!ParseNumber(argv[++i], 0, 65535, number)) return Usage("invalid port");
      options.Port = static_cast<uint16_t>(number);
    } else if (arg == "--cert-dir") {
      options.CertDir = argv[++i];
    } else if (arg == "--data") {
      options.DataDir = argv[++i];
      if (options.DataDir.empty()) return Usage("missing value");
      // A new data folder starts with the sample data.
      options.Seed = true;
    } else if (arg == "--seed") {
      options.Seed = true;
    } else if (arg == "--seed-events") {
      if (!ParseNumber(argv[++i], 1, kSandboxMaxSeedEvents, number)) return Usage("invalid event count");
      options.SeedEvents = static_cast<std::size_t>(number);
    } else if (arg == "--write-service-account") {
      serviceAccountFile = argv[++i];
      if (serviceAccountFile.empty()) return Usage("missing value");
    } else if (arg == "--auto-approve") {
      options.OAuth2Options.AutoApprove = true;
    } else if (arg == "--token-lifetime") {
      if (!ParseNumber(argv[++i], 1, 86400 * 365, number)) return Usage("invalid token lifetime");
      options.OAuth2Options.AccessTokenLifetime = std::chrono::seconds(number);
    } else if (arg == "--fault-rate") {
      std::string text = argv[++i];
      char* end = nullptr;
      errno = 0;
      double rate = std::strtod(text.c_str(), &end);
      if (text.empty() || errno != 0 || *end != 0 || !(rate >= 0 && rate <= 1)) return Usage("invalid fault rate");
      options.FaultRate = rate;
    } else if (arg == "--fault-seed") {
      if (!ParseNumber(argv[++i], 0, UINT64_MAX, number)) return Usage("invalid fault seed");
      options.FaultSeed = number;
    } else if (arg == "--delay-ms") {
      if (!ParseNumber(argv[++i], 0, 600000, number)) return Usage("invalid delay");
      options.APIDelay = std::chrono::milliseconds(number);
    } else if (arg == "--bandwidth") {
      std::string text = argv[++i];
      char* end = nullptr;
      errno = 0;
      double mbit = std::strtod(text.c_str(), &end);
      // Up to 100 Gbit/s; anything slower than a kilobit a second is no link anybody uses.
      if (text.empty() || errno != 0 || *end != 0 || !(mbit >= 0.001 && mbit <= 100000))
        return Usage("invalid bandwidth");
      options.LinkBitsPerSecond = static_cast<uint64_t>(mbit * 1e6);
    } else if (arg == "--rtt-ms") {
      if (!ParseNumber(argv[++i], 0, 60000, number)) return Usage("invalid round trip");
      options.LinkRoundTrip = std::chrono::milliseconds(number);
    } else if (arg == "--test-routes") {
      options.TestRoutes = true;
    } else if (arg == "--clients") {
      listClients = true;
    } else {
      return Usage(("unknown argument " + std::string(arg)).c_str());
    }
  }

  // For tests that want the journal folded into snapshots often.
  if (const char* bytes = std::getenv("VANTREL_SANDBOX_SNAPSHOT_BYTES")) {
    uint64_t number = 0;
    if (ParseNumber(bytes, 1, UINT64_MAX, number)) options.SnapshotBytes = number;
  }

  // Block the stop signals before the server thread exists, so only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Standard error is the sandbox's log; standard output keeps to the lines callers read.
  options.Log = [](const std::string& aLine) { std::fprintf(stderr, "vantrel-sandbox: %s\n", aLine.c_str()); };
  try {
    TduxSandboxServer server(options);
    server.Start();
    if (listClients) {
      // Started first, so a data folder's saved clients are the ones shown (and a new folder keeps them).
      for (const TduxSandboxOAuth2Client& c : server.OAuth2().Clients())
        std::printf("client %s %s %s loopback\n", c.ClientId.c_str(),
                    c.ClientSecret.empty() ? "-" : c.ClientSecret.c_str(),
                    c.ClientSecret.empty() ? "public" : "confidential");
      std::fflush(stdout);
      server.Stop();
      return 0;
    }
    const TduxSandboxOAuth2Client& client = server.OAuth2().Clients().front();
    std::printf("%s\n%s\nclient_id %s\nclient_secret %s\n", server.BaseURL().c_str(), server.CAFile().c_str(),
                client.ClientId.c_str(), client.ClientSecret.c_str());
    if (!serviceAccountFile.empty()) {
      std::string keyFile = server.OAuth2().ServiceAccounts().CreateServiceAccount(server.BaseURL());
      WritePrivateFile(serviceAccountFile, keyFile);
      std::string email = nlohmann::json::parse(keyFile).at("client_email").get<std::string>();
      std::printf("service_account %s\n", email.c_str());
    }
    if (!server.SeedCalendarId().empty()) std::printf("seed_calendar %s\n", server.SeedCalendarId().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    server.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantrel-sandbox: %s\n", e.what());
    return 1;
  }
  return 0;
}
