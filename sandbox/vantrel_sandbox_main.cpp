// vantrel-sandbox [--port N] [--cert-dir DIR] [--auto-approve] [--token-lifetime SECONDS]
//                 [--write-service-account FILE]
// Runs the local test server until SIGINT or SIGTERM. Standard output gets four lines once it listens: the
// base URL, the path of the CA certificate to trust, then "client_id <id>" and "client_secret <secret>" of
// the OAuth2 test client; with a service account a fifth, "service_account <e-mail>".

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "duxSandbox_Server.h"

namespace {

int Usage(const char* aMessage) {
  if (aMessage) std::fprintf(stderr, "vantrel-sandbox: %s\n", aMessage);
  std::fprintf(stderr,
               "Usage: vantrel-sandbox [--port N] [--cert-dir DIR] [--auto-approve] [--token-lifetime SECONDS]\n"
               "                       [--write-service-account FILE]\n"
               "  --port N                  port on 127.0.0.1 (0 or absent: a free port)\n"
               "  --cert-dir DIR            folder for the test CA and server certificate, reused when present\n"
               "                            (absent: a temporary folder, removed at exit)\n"
               "  --auto-approve            the OAuth2 consent page grants at once, without asking\n"
               "  --token-lifetime SECONDS  lifetime of the OAuth2 access tokens (default 3600)\n"
               "  --write-service-account FILE\n"
               "                            registers a new service account and writes its key file (mode 0600)\n");
  return 2;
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
  std::string serviceAccountFile;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return Usage(nullptr);
    if ((arg == "--port" || arg == "--cert-dir" || arg == "--token-lifetime" || arg == "--write-service-account") &&
        i + 1 >= argc)
      return Usage("missing value");
    if (arg == "--port") {
      std::string_view value = argv[++i];
      unsigned port = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc{} || end != value.data() + value.size() || port > 65535) return Usage("invalid port");
      options.Port = static_cast<uint16_t>(port);
    } else if (arg == "--cert-dir") {
      options.CertDir = argv[++i];
    } else if (arg == "--write-service-account") {
      serviceAccountFile = argv[++i];
      if (serviceAccountFile.empty()) return Usage("missing value");
    } else if (arg == "--auto-approve") {
      options.OAuth2Options.AutoApprove = true;
    } else if (arg == "--token-lifetime") {
      std::string_view value = argv[++i];
      unsigned seconds = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (ec != std::errc{} || end != value.data() + value.size() || seconds == 0 || seconds > 86400 * 365)
        return Usage("invalid token lifetime");
      options.OAuth2Options.AccessTokenLifetime = std::chrono::seconds(seconds);
    } else {
      return Usage(("unknown argument " + std::string(arg)).c_str());
    }
  }

  // Block the stop signals before the server thread exists, so only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    TduxSandboxServer server(options);
    server.Start();
    const TduxSandboxOAuth2Client& client = server.OAuth2().Clients().front();
    std::printf("%s\n%s\nclient_id %s\nclient_secret %s\n", server.BaseURL().c_str(), server.CAFile().c_str(),
                client.ClientId.c_str(), client.ClientSecret.c_str());
    if (!serviceAccountFile.empty()) {
      std::string keyFile = server.OAuth2().ServiceAccounts().CreateServiceAccount(server.BaseURL());
      WritePrivateFile(serviceAccountFile, keyFile);
      std::string email = nlohmann::json::parse(keyFile).at("client_email").get<std::string>();
      std::printf("service_account %s\n", email.c_str());
    }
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
