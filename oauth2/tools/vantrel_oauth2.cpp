// vantrel-oauth2: checks OAuth2 client settings by running the sign-in once.
//
//   vantrel-oauth2 --auth-url URL --token-url URL --client-id ID [--client-secret S] [--scope S ...]
//                  [--port N] [--cacert FILE] [--no-pkce] [--print-url] [--timeout SECONDS]
//   vantrel-oauth2 --token-url URL --client-id ID [--client-secret S] [--scope S ...] [--cacert FILE]
//                  --refresh TOKEN
//
// The token reply (JSON) goes to standard output; any failure is one line on standard error and exit
// status 1. With --print-url the consent URL is written to standard error instead of opening the browser.

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "duxHTTP_OAuth2_Client.h"

namespace {

// Asked for (no message): the help goes to standard output and the run succeeds.
int Usage(const std::string& aMessage) {
  // An empty message means help was asked for; any other message is an argument error, printed as
  // one prefixed line ahead of the usage text.
  if (!aMessage.empty()) std::fprintf(stderr, "vantrel-oauth2: %s\n", aMessage.c_str());
  std::fprintf(aMessage.empty() ? stdout : stderr,
               "Usage: vantrel-oauth2 --auth-url URL --token-url URL --client-id ID [--client-secret S]\n"
               "                      [--scope S ...] [--port N] [--cacert FILE] [--no-pkce] [--print-url]\n"
               "                      [--timeout SECONDS]\n"
               "       vantrel-oauth2 --token-url URL --client-id ID [--client-secret S] [--scope S ...]\n"
               "                      [--cacert FILE] --refresh TOKEN\n"
               "  Runs the authorization-code sign-in (or trades a refresh token) and writes the token\n"
               "  reply to standard output. --port 0 takes a free port (the default is 8080).\n"
               "  --help and --version print this help or the version and exit.\n");
  // The result is returned straight from main: 0 for requested help, 1 after an error.
  return aMessage.empty() ? 0 : 1;
}

// Accepts only a whole decimal number within [aMin, aMax]. For example, "8080x" fails because end
// stops before the text's end, and "-1" as a port fails the range check.
bool ParseInt(std::string_view aText, long aMin, long aMax, long& aValue) {
  auto [end, ec] = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
  return ec == std::errc{} && end == aText.data() + aText.size() && aValue >= aMin && aValue <= aMax;
}

// Shared between the token callbacks and main's wait below. Lock guards every field.
struct TOutcome {
  std::mutex Lock;
  std::condition_variable Cond;
  bool Done = false;
  bool Failed = false;
  std::string Text;

  void Finish(bool aFailed, std::string aText) {
    std::lock_guard<std::mutex> g(Lock);
    // Only the first outcome counts, so a later error cannot overwrite a token reply already
    // received.
    if (Done) return;
    Done = true;
    Failed = aFailed;
    Text = std::move(aText);
    // Notifying while the lock is held means main cannot miss the wake-up between testing Done and
    // starting to wait.
    Cond.notify_all();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string authURL, tokenURL, clientId, clientSecret, caFile, refresh;
  std::vector<std::string> scopes;
  // Defaults: the redirect listener on port 8080, and 300 seconds (five minutes) to finish the
  // sign-in.
  long port = 8080, timeout = 300;
  bool pkce = true, printURL = false, haveRefresh = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return Usage({});
    if (arg == "--version") {
      std::printf("vantrel-oauth2 %s\n", VANTREL_VERSION);
      return 0;
    }
    // Options that need a value are checked once here, so each branch below can read argv[++i]
    // without running past argc. For example, "--port" as the last argument gives "missing value
    // for --port".
    const bool takesValue = arg == "--auth-url" || arg == "--token-url" || arg == "--client-id" ||
                            arg == "--client-secret" || arg == "--scope" || arg == "--port" || arg == "--cacert" ||
                            arg == "--refresh" || arg == "--timeout";
    if (takesValue && i + 1 >= argc) return Usage("missing value for " + std::string(arg));
    if (arg == "--auth-url") authURL = argv[++i];
    else if (arg == "--token-url") tokenURL = argv[++i];
    else if (arg == "--client-id") clientId = argv[++i];
    else if (arg == "--client-secret") clientSecret = argv[++i];
    else if (arg == "--scope") scopes.emplace_back(argv[++i]);
    else if (arg == "--cacert") caFile = argv[++i];
    else if (arg == "--refresh") { refresh = argv[++i]; haveRefresh = true; }
    else if (arg == "--port") {
      // 0 is allowed and makes the local server take a free port.
      if (!ParseInt(argv[++i], 0, 65535, port)) return Usage("invalid port");
    } else if (arg == "--timeout") {
      // From 1 second up to 86400 seconds (one day).
      if (!ParseInt(argv[++i], 1, 86400, timeout)) return Usage("invalid timeout");
    } else if (arg == "--no-pkce") pkce = false;
    else if (arg == "--print-url") printURL = true;
    else return Usage("unknown argument " + std::string(arg));
  }
  if (tokenURL.empty()) return Usage("--token-url is required");
  if (clientId.empty()) return Usage("--client-id is required");
  // Only the browser sign-in needs the authorization URL; a refresh run goes straight to the token
  // URL.
  if (!haveRefresh && authURL.empty()) return Usage("--auth-url is required");
  // haveRefresh tells "--refresh ''" apart from no --refresh, so an empty token is rejected
  // instead of falling back to the browser sign-in.
  if (haveRefresh && refresh.empty()) return Usage("the refresh token is empty");

  // Declared before the client so it outlives it. The callbacks hold a reference to it, and the
  // result is read after the try block.
  TOutcome outcome;
  try {
    TduxHTTPComponentClient_OAuth2 client;
    TduxHTTPOAuth_AuthorizationServer server;
    server.AuthURL = authURL;
    server.TokenURL = tokenURL;
    server.Scope = scopes;
    client.SetAuthorizationServerOptions(server);
    TduxHTTPOAuth_LocalServerOptions local;
    local.Port = static_cast<int32_t>(port);
    client.SetLocalServerOptions(local);
    TduxHTTPOAuth2_Options options;
    options.ClientId = clientId;
    options.ClientSecret = clientSecret;
    options.PKCE = pkce;
    client.SetOAuth2Options(options);
    TduxHTTPClient_Options http;
    http.TLSOptions.RootCertFile = caFile;
    client.SetHTTPClientOptions(http);
    // On success, aData is the token reply that is printed to standard output at the end.
    client.SetOnAuthToken([&](TduxComponent_Base*, const std::string&, const std::string&, const std::string& aData) {
      outcome.Finish(false, aData);
    });
    client.SetOnAuthTokenError([&](TduxComponent_Base*, const std::string& aError,
                                   const std::string& aDescription, const std::string&) {
      outcome.Finish(true, aError + ": " + aDescription);
    });
    if (printURL) {
      // Prints the consent URL to standard error instead of opening a browser, which keeps
      // standard output for the token reply alone.
      client.SetWebBrowserOpener([](const std::string& aURL) {
        std::fprintf(stderr, "Open this address in a browser to sign in:\n%s\n", aURL.c_str());
        std::fflush(stderr);
        return true;
      });
    }

    if (haveRefresh) {
      client.Refresh(refresh);
    } else {
      client.Start();
    }
    {
      std::unique_lock<std::mutex> g(outcome.Lock);
      // Waits up to timeout seconds. The predicate covers spurious wake-ups and a Finish that ran
      // before the wait began.
      if (!outcome.Cond.wait_for(g, std::chrono::seconds(timeout), [&] { return outcome.Done; })) {
        g.unlock();
        // A timeout ends the run with status 1 and no token reply.
        std::fprintf(stderr, "vantrel-oauth2: no sign-in within %ld seconds\n", timeout);
        return 1;
      }
    }
    // This is reached only once an outcome is in; a failed outcome still exits with status 1
    // below.
    client.Stop();
  } catch (const std::exception& e) {
    // Any exception from setting up, starting or stopping the client ends the run with its message
    // as the single error line.
    std::fprintf(stderr, "vantrel-oauth2: %s\n", e.what());
    return 1;
  }
  if (outcome.Failed) {
    std::fprintf(stderr, "vantrel-oauth2: %s\n", outcome.Text.c_str());
    return 1;
  }
  // Only a successful outcome reaches standard output, so the output can be piped straight into a
  // JSON reader.
  std::printf("%s\n", outcome.Text.c_str());
  return 0;
}
