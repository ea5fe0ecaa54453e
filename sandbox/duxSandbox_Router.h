#pragma once
// Requests, responses and the route table of the local test server. Both wire protocols (HTTP/2 and
// HTTP/1.1) hand a complete request to the router and send whatever response its handler fills in, so a
// route is written once and answers on either protocol.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using TduxSandboxHeaders = std::vector<std::pair<std::string, std::string>>;

// One complete request as it came off the wire.
struct TduxSandboxRequest {
  std::string Method;     // as sent, e.g. "GET"
  std::string Path;       // the target up to '?', still percent-encoded
  std::string Query;      // the target after '?', still percent-encoded; empty when there was none
  std::string Authority;  // ":authority" (HTTP/2) or "host" (HTTP/1.1)
  std::string Protocol;   // "h2" or "http/1.1"
  TduxSandboxHeaders Headers;  // names in lower case, in arrival order, repeats kept
  std::string Body;

  // Value of the first header of that name (case-insensitive); empty when absent.
  std::string Header(std::string_view aName) const;
  bool HasHeader(std::string_view aName) const;
  // The query split at '&' and '=', with "%XX" and '+' decoded.
  std::vector<std::pair<std::string, std::string>> QueryParams() const;
  // Value of the first query parameter of that name; aDefault when absent.
  std::string QueryParam(std::string_view aName, const std::string& aDefault = {}) const;
};

// A body produced piece by piece, so that large replies are never built in memory. Read may be called
// for any offset below Size(); it copies at most aCount bytes and returns how many it copied.
class TduxSandboxBodySource {
public:
  virtual ~TduxSandboxBodySource() = default;
  virtual uint64_t Size() const = 0;
  virtual std::size_t Read(uint64_t aOffset, uint8_t* aBuffer, std::size_t aCount) = 0;
};

// The reply a handler fills in.
struct TduxSandboxResponse {
  int Status = 200;
  TduxSandboxHeaders Headers;  // any case; sent in lower case over HTTP/2
  std::string Body;
  // When set it replaces Body.
  std::shared_ptr<TduxSandboxBodySource> BodySource;
  // The reply (or the reset) goes out after this long; other requests are served meanwhile.
  std::chrono::milliseconds Delay{0};
  // Instead of a reply: RST_STREAM on HTTP/2, the connection closed on HTTP/1.1.
  bool Reset = false;
  // Set by the server for a request that changed the kept state: the reply waits until that change is on
  // disk (and the connection closes without it should the write fail). 0: nothing to wait for.
  uint64_t Commit = 0;

  void SetHeader(const std::string& aName, const std::string& aValue);  // replaces any of that name
  std::string Header(std::string_view aName) const;
  // Body and content type "application/json; charset=UTF-8".
  void SetJSON(int aStatus, std::string aJSON);
  // The error reply of Google's APIs: {"error":{"code":..,"message":..,"errors":[{..}]}}. The error's domain
  // is "global" unless named; a location ("orderBy", of type "parameter") names what the error is about.
  void SetError(int aStatus, const std::string& aMessage, const std::string& aReason = {},
                const std::string& aDomain = {}, const std::string& aLocationType = {},
                const std::string& aLocation = {});
  uint64_t BodySize() const;
};

using TduxSandboxHandler = std::function<void(const TduxSandboxRequest& Request, TduxSandboxResponse& Response)>;

// Handlers keyed by method and path prefix. A prefix matches the path itself and anything below it
// ("/status" matches "/status" and "/status/404", not "/statuses"); the longest matching prefix wins. A
// method of "" or "*" matches every method. Routes may be added while the server runs; handlers run on the
// server's thread, one at a time, and must not block (use Response.Delay to answer late).
class TduxSandboxRouter {
public:
  void Add(const std::string& aMethod, const std::string& aPathPrefix, TduxSandboxHandler aHandler);
  // Removes every route with exactly this method and prefix; true when one was removed.
  bool Remove(const std::string& aMethod, const std::string& aPathPrefix);
  // Fills the response for the request: the handler's reply, 404 when no prefix matches, 405 when only
  // other methods match, 500 when the handler throws.
  void Handle(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) const;

private:
  struct TRoute {
    std::string Method;
    std::string Prefix;
    TduxSandboxHandler Handler;
  };
  mutable std::shared_mutex FLock;
  std::vector<TRoute> FRoutes;
};

// Helpers shared by the routes and the wire protocols.
// "Not Found" for 404 and so on; "Unknown" for codes without a phrase.
const char* SandboxReasonPhrase(int aStatus);
// Lower-case hexadecimal SHA-256 of the bytes.
std::string SandboxSHA256Hex(std::string_view aBytes);
std::string SandboxLowerCase(std::string_view aText);
// Percent-decoding; '+' becomes a blank when aPlusIsSpace is set.
std::string SandboxPercentDecode(std::string_view aText, bool aPlusIsSpace);

// How deep a body may nest arrays and objects. Copying, comparing and writing a JSON value recurse once per
// level, so a body nested tens of thousands deep would overflow the stack wherever it is stored or sent back;
// no real resource comes near this.
constexpr std::size_t kSandboxMaxJSONDepth = 100;
// A request body (or any text a client sent) as JSON; discarded (is_discarded()) when it is not JSON or nests
// deeper than kSandboxMaxJSONDepth. The depth is checked on the text before anything is built from it.
nlohmann::json SandboxParseJSON(std::string_view aText);
