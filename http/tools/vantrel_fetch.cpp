// vantrel-fetch: one request with the HTTP client, the reply body on standard output.
//
//   vantrel-fetch [-X METHOD] [-d @FILE] [-H 'name: value' ...] [--cacert FILE] [--bearer TOKEN]
//                 [--tls openssl|system] [-i] URL
//
// --tls picks the TLS handler: OpenSSL (the default) or the system's TLS provider (GnuTLS).
// -i writes the status line and the response headers first. A connection or TLS failure is reported on
// standard error with exit status 1; any HTTP status is a normal reply (exit status 0).

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "duxHTTP_Client.h"

namespace {

class TFetchClient : public TduxHTTPClient {
public:
  ~TFetchClient() override { ShutdownHTTP2(); }

  // The blocking form of any method, HEAD included.
  bool Fetch(Th2Methods aMethod, const std::string& aURL, const TduxBytesStream* aSource, TduxBytesStream& aBody) {
    DoHTTP2Request(aMethod, aURL, aSource, &aBody);
    const auto connection = Used();
    const bool arrived = connection && connection->LastWaitStreamIdentifier() != 0;
    ReleaseWaitStream();
    return arrived;
  }

  // After a failure: shuts the client down and gives the reason its connection kept. The wait for the reply
  // can end before the read thread reports why, and the client's events are silent once it shuts down;
  // the connection's own record is complete when the client's threads have ended.
  std::string EndAfterFailure() {
    std::shared_ptr<TduxHTTP2ConnectionClient> connection = Used();
    ShutdownHTTP2();
    const std::string kept = connection ? connection->LastError() : std::string();
    std::lock_guard<std::mutex> g(FUsedLock);
    FUsed.reset();
    return kept;
  }

protected:
  // Kept from the moment it exists: a connection that fails at once may already be forgotten by the client
  // when the request returns, and with it the reason.
  void DoCreateConnection() override {
    TduxHTTPClient::DoCreateConnection();
    const auto connection = HTTP2Connection();
    std::lock_guard<std::mutex> g(FUsedLock);
    if (connection) FUsed = connection;
  }

private:
  std::shared_ptr<TduxHTTP2ConnectionClient> Used() {
    std::lock_guard<std::mutex> g(FUsedLock);
    return FUsed ? FUsed : HTTP2Connection();
  }
  std::mutex FUsedLock;
  std::shared_ptr<TduxHTTP2ConnectionClient> FUsed;  // the connection of the request
};

// Asked for: the help goes to standard output and the run succeeds.
int Usage(bool aAsked = false) {
  (aAsked ? std::cout : std::cerr)
      << "usage: vantrel-fetch [-X METHOD] [-d @FILE] [-H 'name: value' ...] [--cacert FILE] "
         "[--bearer TOKEN] [--tls openssl|system] [-i] URL\n"
         "       vantrel-fetch --help | --version\n"
         "Sends one request over HTTP/2 with Vantrel's HTTP client and writes the response body to standard\n"
         "output (-i: the status and headers first).\n";
  return aAsked ? 0 : 2;
}

bool ReadFile(const std::string& aName, TBytes& aBytes) {
  std::ifstream in(aName, std::ios::binary);
  if (!in) return false;
  aBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string method = "GET", url, caFile, bearer;
  std::vector<std::string> headers;
  bool include = false;
  bool hasBody = false;
  TwsTLSIOHandler tlsHandler = TwsTLSIOHandler::iohOpenSSL;
  TBytes body;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Usage(true);
    if (arg == "--version") {
      std::cout << "vantrel-fetch " << VANTREL_VERSION << "\n";
      return 0;
    }
    auto next = [&](std::string& aValue) {
      if (i + 1 >= argc) return false;
      aValue = argv[++i];
      return true;
    };
    std::string value;
    if (arg == "-X") {
      if (!next(method)) return Usage();
    } else if (arg == "-d") {
      if (!next(value)) return Usage();
      hasBody = true;
      if (!value.empty() && value[0] == '@') {
        if (!ReadFile(value.substr(1), body)) {
          std::cerr << "vantrel-fetch: cannot read " << value.substr(1) << "\n";
          return 1;
        }
      } else {
        body.assign(value.begin(), value.end());
      }
    } else if (arg == "-H") {
      if (!next(value)) return Usage();
      headers.push_back(value);
    } else if (arg == "--cacert") {
      if (!next(caFile)) return Usage();
    } else if (arg == "--bearer") {
      if (!next(bearer)) return Usage();
    } else if (arg == "--tls") {
      if (!next(value)) return Usage();
      if (value == "openssl") {
        tlsHandler = TwsTLSIOHandler::iohOpenSSL;
      } else if (value == "system") {
        tlsHandler = TwsTLSIOHandler::iohSChannel;
      } else {
        return Usage();
      }
    } else if (arg == "-i") {
      include = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else {
      if (!url.empty()) return Usage();
      url = arg;
    }
  }
  Th2Methods verb;
  if (url.empty() || !TryMethodFromName(UpperCase(method), verb)) return Usage();

  // The client's threads report failures into these, and its request points into the streams, until the
  // client is gone: they are made first and outlive it.
  std::mutex errorLock;
  std::string error;
  auto keep = [&](const std::string& aMessage) {
    std::lock_guard<std::mutex> g(errorLock);
    if (error.empty()) error = aMessage;
  };
  auto reason = [&](const std::string& aKept) {
    std::lock_guard<std::mutex> g(errorLock);
    return error.empty() ? aKept : error;
  };
  TduxBytesStream source(body);
  TduxBytesStream reply;
  auto owner = std::make_unique<TFetchClient>();
  TFetchClient& client = *owner;
  client.OnException = [&](TduxTCPConnection*, const std::exception& E) { keep(E.what()); };
  client.OnHTTP2Exception = [&](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*, const std::exception& E) {
    keep(E.what());
  };
  {
    auto tls = client.TLSOptions();
    tls.IOHandler = tlsHandler;
    if (!caFile.empty()) tls.RootCertFile = caFile;
    client.SetTLSOptions(tls);
  }
  for (const auto& line : headers) client.Request().CustomHeaders.push_back(line);
  if (!bearer.empty()) {
    client.Request().BearerAuthentication = true;
    client.Request().BearerToken = bearer;
  }

  bool arrived = false;
  try {
    arrived = client.Fetch(verb, url, hasBody ? &source : nullptr, reply);
  } catch (const std::exception& e) {
    const std::string kept = client.EndAfterFailure();
    owner.reset();
    const std::string why = reason(kept);
    std::cerr << "vantrel-fetch: " << e.what();
    if (!why.empty()) std::cerr << " " << why;
    std::cerr << "\n";
    return 1;
  }
  if (!arrived) {
    const std::string kept = client.EndAfterFailure();
    owner.reset();
    const std::string why = reason(kept);
    std::cerr << "vantrel-fetch: no response" << (why.empty() ? std::string() : ": " + why) << "\n";
    return 1;
  }
  if (include) {
    TduxHTTP2Response* response = client.Response();
    std::string head = "HTTP/2 " + std::to_string(response ? response->Status() : 0) + "\r\n";
    if (response) {
      for (const auto& field : response->Headers()) {
        if (!field.Name.empty() && field.Name[0] == ':') continue;
        head += field.Name + ": " + field.Value + "\r\n";
      }
    }
    head += "\r\n";
    std::fwrite(head.data(), 1, head.size(), stdout);
  }
  const TBytes& data = reply.Data();
  if (!data.empty()) std::fwrite(data.data(), 1, data.size(), stdout);
  std::fflush(stdout);
  return 0;
}
