/*
 * Sends requests to Google APIs through one lazily built HTTP client that signs them either with
 * an OAuth2 browser sign-in or with a service-account JWT, and retries throttled or failed
 * replies. DoHTTPRequest passes each call to Send, which loops over SendOnce with backoff or
 * Retry-After waits until the reply is final, the attempts or total time run out, or Stop or
 * destruction intervenes. SendOnce gets the client through GetHTTPClient, which chooses the token
 * source for the current mode and may fetch a service-account token first. Token reports from the
 * OAuth2 client are counted per thread and overall, so a request waits for any report in flight
 * before it checks the failures recorded since it began. FRetryLock guards the stop count, the
 * closing flag and the random source; FReportLock guards the report count and the last token
 * failure.
 */
#include "duxHTTP_Google_Cloud.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>

#include "duxHTTP_OAuth2_TokenReply.h"
#include "duxJSON.h"

namespace {

// Sent as grant_type in the JSON body of the service-account token request, next to the signed
// assertion.
constexpr const char* kJWTBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// TDateTime counts days, so a lifetime in seconds becomes seconds * 1000 / kMsPerDay of a day:
// 3600 s gives 3600000 / 86400000 = 0.041667.
constexpr double kMsPerDay = 86400000.0;
// Used by NoReplyReason and by DoHTTPRequest when no status came back and no connection recorded
// an error.
constexpr const char* kNoReply = "No reply from the server.";
// Thrown by EndSignIn when the OAuth2 client still has a sign-in pending after the request has
// returned.
constexpr const char* kSignInTimedOut = "The sign-in in the browser was not completed in time; sign in again.";
// How long a request that has its reply waits for a token report still on its way to OnAuthToken: a handler
// that stores a token takes moments, one that hangs must not hold the caller for good.
constexpr int kTokenReportWaitMs = 10000;

// Token reports running on this thread: a request made from inside one does not wait for it.
thread_local int tTokenReports = 0;
// Refresh tokens the token endpoint refused on this thread (a refresh runs on the thread that asks for it).
thread_local uint64_t tRefreshRefusals = 0;

// The OAuth2 client as the cloud client makes it: it says when a token report begins and ends, and hands on
// what Start raised (the HTTP client that asks for the token does not pass that on).
class TCloudOAuth2Client : public TduxHTTPComponentClient_OAuth2 {
public:
  // A report on its way through the overrides below ends before their members go.
  ~TCloudOAuth2Client() override { ShutdownThreads(); }

  // GetOAuth2Client wires these to TokenReportBegins and TokenReportEnds; an unset hook is
  // skipped.
  std::function<void()> ReportBegins;
  std::function<void()> ReportEnds;
  // Receives what Start raised before it is rethrown, so NoteTokenFailure records it while the
  // caller still sees the original exception.
  std::function<void(std::exception_ptr)> StartFailed;

  void Start() override {
    try {
      TduxHTTPComponentClient_OAuth2::Start();
    } catch (...) {
      if (StartFailed) StartFailed(std::current_exception());
      throw;
    }
  }

protected:
  // The report object lives for the whole base call, so any handler that call reaches runs while
  // the report count is raised, and the count drops even when it throws.
  void DoAuthToken(const std::string& TokenType, const std::string& Token, const std::string& Data) override {
    const TReport report(*this);
    TduxHTTPComponentClient_OAuth2::DoAuthToken(TokenType, Token, Data);
  }
  void DoAuthTokenError(const std::string& Error, const std::string& ErrorDescription,
                        const std::string& Data) override {
    const TReport report(*this);
    TduxHTTPComponentClient_OAuth2::DoAuthTokenError(Error, ErrorDescription, Data);
  }
  // Only "invalid_grant" counts as a refusal; RefreshToken compares this thread's count before and
  // after its call to tell a refusal from other errors.
  void DoErrorRefreshToken(const std::string& aError, const std::string& aError_Description,
                           const std::string& aError_URI, const std::string& aRawParams) override {
    // Counted before the report, which raises.
    if (aError == "invalid_grant") ++tRefreshRefusals;
    TduxHTTPComponentClient_OAuth2::DoErrorRefreshToken(aError, aError_Description, aError_URI, aRawParams);
  }

private:
  // Pairs ReportBegins with ReportEnds by scope; copying is deleted so each begin has exactly one
  // end.
  struct TReport {
    explicit TReport(TCloudOAuth2Client& aClient) : Client(aClient) {
      if (Client.ReportBegins) Client.ReportBegins();
    }
    ~TReport() {
      if (Client.ReportEnds) Client.ReportEnds();
    }
    TReport(const TReport&) = delete;
    TReport& operator=(const TReport&) = delete;
    TCloudOAuth2Client& Client;
  };
};

// Why a request got no reply: the error the connection it went out on recorded during it, else a fixed text.
std::string NoReplyReason(const std::shared_ptr<TduxHTTP2ConnectionClient>& aBefore, const std::string& aBeforeError,
                          const std::shared_ptr<TduxHTTP2ConnectionClient>& aAfter) {
  // The connection the request started on counts only when its error changed during the request,
  // so an error left by an earlier request is not reported again.
  if (aBefore) {
    const std::string error = Trim(aBefore->LastError());
    if (!error.empty() && error != Trim(aBeforeError)) return error;
  }
  // A connection that appeared during the request is new, so any error it holds belongs to this
  // request.
  if (aAfter && aAfter != aBefore) {
    const std::string error = Trim(aAfter->LastError());
    if (!error.empty()) return error;
  }
  return kNoReply;
}

// Breaks at CR, LF or CR LF, each one break. Empty lines between breaks are kept, a trailing break
// adds no empty last line: "a\r\nb\n" gives {"a","b"}, "a\n\nb" gives {"a","","b"}, and empty text
// gives no lines.
std::vector<std::string> SplitLines(const std::string& aText) {
  std::vector<std::string> lines;
  std::string line;
  // True while characters follow the last break, so text without a final break still yields its
  // last line.
  bool pending = false;
  for (std::size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      pending = false;
      // Consumes the LF of a CR LF pair so the pair makes one break, not an extra empty line.
      if (c == '\r' && i + 1 < aText.size() && aText[i + 1] == '\n') ++i;
    } else {
      line += c;
      pending = true;
    }
  }
  if (pending) lines.push_back(line);
  return lines;
}

// Inverse of SplitLines for a given separator; no separator before the first or after the last
// line.
std::string JoinLines(const std::vector<std::string>& aLines, const char* aSeparator) {
  std::string out;
  for (std::size_t i = 0; i < aLines.size(); ++i) {
    if (i) out += aSeparator;
    out += aLines[i];
  }
  return out;
}

// Keeps RFC 3986 unreserved characters and the ASCII characters listed in aKeep; every other byte,
// each byte of a multibyte UTF-8 sequence included, becomes uppercase %XX. "a b" gives "a%20b";
// the two bytes C3 A9 give "%C3%A9".
std::string PercentEncodeExcept(std::string_view aValue, std::string_view aKeep) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(aValue.size());
  for (const char ch : aValue) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || (c < 0x80 && aKeep.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// The method's one verb of the HTTP client, or false for a method that is not sent at all.
bool KnownMethod(const std::string& aMethod) {
  // DoHTTPRequest returns empty text without sending anything for any other method.
  return aMethod == "GET" || aMethod == "POST" || aMethod == "PUT" || aMethod == "PATCH" || aMethod == "DELETE";
}

// ---- Strict JSON check ------------------------------------------------------------------------

// RFC 8259 grammar only; the document model of json/ is lenient and never reports.
class TJSONCheck {
public:
  // Holds only a view: the text must outlive the checker.
  explicit TJSONCheck(std::string_view aText) : FText(aText) {}

  // True only when, after leading blanks, the text holds exactly one object and nothing but blanks
  // follows: "{} x" fails at the end check, and "[1]" fails at the first character.
  bool Object() {
    Blanks();
    if (Peek() != '{') return false;
    if (!Value(0)) return false;
    Blanks();
    return FPos == FText.size();
  }

private:
  // Bounds the recursion of Value: a container nested deeper than this fails instead of recursing
  // further.
  static constexpr int kMaxDepth = 512;

  // Returns '\0' at the end, so each caller's character check fails there without a separate
  // bounds test.
  char Peek() const { return FPos < FText.size() ? FText[FPos] : '\0'; }
  void Blanks() {
    while (FPos < FText.size() &&
           (FText[FPos] == ' ' || FText[FPos] == '\t' || FText[FPos] == '\n' || FText[FPos] == '\r'))
      ++FPos;
  }
  // substr clamps at the end of the text, so a truncated "tru" compares unequal and fails.
  bool Literal(std::string_view aWord) {
    if (FText.substr(FPos, aWord.size()) != aWord) return false;
    FPos += aWord.size();
    return true;
  }
  static bool Digit(char c) { return c >= '0' && c <= '9'; }
  static bool Hex(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  bool String() {
    if (Peek() != '"') return false;
    ++FPos;
    while (FPos < FText.size()) {
      const auto c = static_cast<unsigned char>(FText[FPos++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        const char e = Peek();
        // Steps past the escape character even at the end of text; the '\0' from Peek is then
        // refused by the check below.
        ++FPos;
        if (e == 'u') {
          for (int i = 0; i < 4; ++i)
            if (!Hex(Peek())) return false;
            else ++FPos;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos || e == '\0') {
          return false;
        }
      }
    }
    return false;
  }
  // Optional minus, then a lone 0 or digits, then an optional fraction and exponent, each needing
  // at least one digit. "-.5" and "1." fail here; for "01" this accepts "0" and the caller then
  // fails on the '1'.
  bool Number() {
    if (Peek() == '-') ++FPos;
    if (Peek() == '0') {
      ++FPos;
    } else if (Digit(Peek())) {
      while (Digit(Peek())) ++FPos;
    } else {
      return false;
    }
    if (Peek() == '.') {
      ++FPos;
      if (!Digit(Peek())) return false;
      while (Digit(Peek())) ++FPos;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++FPos;
      if (Peek() == '+' || Peek() == '-') ++FPos;
      if (!Digit(Peek())) return false;
      while (Digit(Peek())) ++FPos;
    }
    return true;
  }
  // Dispatches on the first character; anything that is not a container, string or literal goes to
  // Number, which refuses it.
  bool Value(int aDepth) {
    Blanks();
    switch (Peek()) {
      case '{': {
        // Depth grows only with containers; scalars never reach the limit.
        if (aDepth >= kMaxDepth) return false;
        ++FPos;
        Blanks();
        // An empty object closes at once; a trailing comma loops back to String, which fails on
        // '}'.
        if (Peek() == '}') return ++FPos, true;
        for (;;) {
          Blanks();
          if (!String()) return false;
          Blanks();
          if (Peek() != ':') return false;
          ++FPos;
          if (!Value(aDepth + 1)) return false;
          Blanks();
          if (Peek() == ',') {
            ++FPos;
            continue;
          }
          if (Peek() == '}') return ++FPos, true;
          return false;
        }
      }
      case '[': {
        if (aDepth >= kMaxDepth) return false;
        ++FPos;
        Blanks();
        // An empty array closes at once; "[1,]" loops back to Value, which fails on ']'.
        if (Peek() == ']') return ++FPos, true;
        for (;;) {
          if (!Value(aDepth + 1)) return false;
          Blanks();
          if (Peek() == ',') {
            ++FPos;
            continue;
          }
          if (Peek() == ']') return ++FPos, true;
          return false;
        }
      }
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  std::string_view FText;
  std::size_t FPos = 0;
};

// A string member of a JSON object, its escapes decoded; false when absent.
bool MemberText(const IduxJSON& aDoc, std::string_view aName, std::string& aValue) {
  // Missing members leave aValue untouched; string members come back with their escapes decoded,
  // and other types as their raw text, so a numeric member yields its digits.
  const IduxObjectJSON node = aDoc->GetNode(aName);
  if (!node) return false;
  aValue = node->JSONType() == TduxJSONtype::duxJSONString ? JSONUnescape(node->AsText()) : node->AsText();
  return true;
}

// Whether a Google error reply names one of the rate-limit reasons.
bool HasRateLimitReason(std::string_view aReply) {
  // The lenient reader takes any text; each link of error.errors[].reason that is missing or of
  // the wrong type gives false, and list items that are not objects are skipped.
  const IduxJSON doc = TduxJSON::Create();
  doc->Read(aReply);
  const IduxObjectJSON error = doc->GetNode("error");
  if (!error || error->JSONType() != TduxJSONtype::duxJSONObject || !error->ChildDocument()) return false;
  const IduxObjectJSON errors = error->ChildDocument()->GetNode("errors");
  if (!errors || errors->JSONType() != TduxJSONtype::duxJSONList || !errors->ChildDocument()) return false;
  for (const IduxObjectJSON& item : errors->ChildDocument()->Nodes()) {
    if (!item || item->JSONType() != TduxJSONtype::duxJSONObject || !item->ChildDocument()) continue;
    const IduxObjectJSON reason = item->ChildDocument()->GetNode("reason");
    if (!reason) continue;
    const std::string text = JSONUnescape(reason->AsText());
    if (text == "rateLimitExceeded" || text == "userRateLimitExceeded") return true;
  }
  return false;
}

// Restores the request's content type when the token request is done.
class TContentTypeScope {
public:
  // Saves the request's content type and charset, then sets the new type with no charset; the
  // destructor restores both, also when the send between throws.
  TContentTypeScope(TduxHTTP2Request& aRequest, const std::string& aContentType)
      : FRequest(aRequest), FContentType(aRequest.ContentType), FCharSet(aRequest.CharSet) {
    FRequest.ContentType = aContentType;
    FRequest.CharSet.clear();
  }
  ~TContentTypeScope() {
    FRequest.ContentType = FContentType;
    FRequest.CharSet = FCharSet;
  }
  TContentTypeScope(const TContentTypeScope&) = delete;
  TContentTypeScope& operator=(const TContentTypeScope&) = delete;

private:
  TduxHTTP2Request& FRequest;
  std::string FContentType;
  std::string FCharSet;
};

// Walks from the end so erasing a line never skips the one after it; a line matches when its first
// 13 characters, lowercased, are "authorization".
void RemoveAuthorizationLines(std::vector<std::string>& aLines) {
  for (std::size_t i = aLines.size(); i-- > 0;) {
    if (LowerCase(aLines[i].substr(0, 13)) == "authorization")
      aLines.erase(aLines.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

std::string ReadWholeFile(const std::string& aFileName) {
  // O_CLOEXEC keeps the descriptor out of any child process started meanwhile.
  const int fd = ::open(aFileName.c_str(), O_RDONLY | O_CLOEXEC);
  auto fail = [&aFileName](int aError) {
    return EduxGoogleCloudException("Cannot open file \"" + aFileName + "\". " + std::strerror(aError));
  };
  // Reads in 8 KiB chunks until read returns 0; an interrupted read is retried, and any other
  // error closes the file and throws with the system's error text.
  if (fd < 0) throw fail(errno);
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is copied before close, which may overwrite it.
      const int error = errno;
      ::close(fd);
      throw fail(error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

// ---- Free functions ---------------------------------------------------------------------------

bool GoogleCloudShouldRetry(const std::string& aMethod, int aStatus, std::string_view aReply) {
  // 429 and 503 retry for any method, 403 only when the body names a rate-limit reason, and 500,
  // 502 and 504 only for GET, PUT and DELETE, whose repeat has the same effect as one send; POST
  // and PATCH are never repeated on those.
  switch (aStatus) {
    case 429:
    case 503:
      return true;
    case 403:
      return HasRateLimitReason(aReply);
    case 500:
    case 502:
    case 504:
      return aMethod == "GET" || aMethod == "PUT" || aMethod == "DELETE";
    default:
      return false;
  }
}

// Reads Retry-After as whole seconds or as an HTTP date; -1 means absent or unreadable, which Send
// takes as a cue to use its own backoff. "120" gives 120000; a date 30 s ahead gives 30000; a past
// date gives 0.
int64_t GoogleCloudRetryAfterMs(const std::string& aValue) {
  const std::string value = Trim(aValue);
  if (value.empty()) return -1;
  uint64_t seconds = 0;
  if (TryParseDecimal(value, seconds, 9)) return static_cast<int64_t>(seconds) * 1000;
  // IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm tm{};
  const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole value must match the format: trailing text makes it unreadable.
  if (!end || *end != '\0') return -1;
  // timegm reads the fields as UTC, matching the GMT the format demands.
  const std::time_t at = timegm(&tm);
  const std::time_t now = std::time(nullptr);
  return at > now ? static_cast<int64_t>(at - now) * 1000 : 0;
}

// Used by LoadSettingsFromFile before the lenient reader, which would accept malformed text.
bool GoogleCloudIsJSONObjectText(std::string_view aText) { return TJSONCheck(aText).Object(); }

// ---- Options ----------------------------------------------------------------------------------

void TduxHTTP_Google_Cloud_OAuth2_Options::Assign(const TduxHTTP_Google_Cloud_OAuth2_Options& aSource) {
  ClientId = aSource.ClientId;
  ClientSecret = aSource.ClientSecret;
  Scope = aSource.Scope;
  LocalIP = aSource.LocalIP;
  LocalPort = aSource.LocalPort;
  RedirectURL = aSource.RedirectURL;
  SignInTimeout = aSource.SignInTimeout;
}

void TduxHTTP_Google_Cloud_JWT_Options::Assign(const TduxHTTP_Google_Cloud_JWT_Options& aSource) {
  Algorithm = aSource.Algorithm;
  API_Endpoint = aSource.API_Endpoint;
  ClientEmail = aSource.ClientEmail;
  PrivateKeyId = aSource.PrivateKeyId;
  Expiry = aSource.Expiry;
  PrivateKey = aSource.PrivateKey;
  Subject = aSource.Subject;
}

// Stored as separate lines with the breaks removed; PrivateKeyText rebuilds the text.
void TduxHTTP_Google_Cloud_JWT_Options::SetPrivateKeyText(const std::string& aText) { PrivateKey = SplitLines(aText); }

// Appends CR LF after every line, the last included: {"a","b"} gives "a\r\nb\r\n"; no lines give
// empty text.
std::string TduxHTTP_Google_Cloud_JWT_Options::PrivateKeyText() const {
  std::string text;
  for (const std::string& line : PrivateKey) text += line + "\r\n";
  return text;
}

void TduxHTTP_Google_Cloud_Endpoint_Options::Assign(const TduxHTTP_Google_Cloud_Endpoint_Options& aSource) {
  APIRoot = aSource.APIRoot;
  AuthURL = aSource.AuthURL;
  TokenURL = aSource.TokenURL;
  ServiceAccountTokenURL = aSource.ServiceAccountTokenURL;
  RootCertFile = aSource.RootCertFile;
}

void TduxHTTP_Google_Cloud_Retry_Options::Assign(const TduxHTTP_Google_Cloud_Retry_Options& aSource) {
  Enabled = aSource.Enabled;
  MaxAttempts = aSource.MaxAttempts;
  InitialDelay = aSource.InitialDelay;
  MaxDelay = aSource.MaxDelay;
  MaxTotalTime = aSource.MaxTotalTime;
}

// Each option group is copied through its own Assign, so the groups stay distinct objects.
void TduxHTTP_Google_Cloud_Options::Assign(const TduxHTTP_Google_Cloud_Options& aSource) {
  Authentication = aSource.Authentication;
  FJWT.Assign(aSource.FJWT);
  FOAuth2.Assign(aSource.FOAuth2);
  FEndpoints.Assign(aSource.FEndpoints);
  FRetry.Assign(aSource.FRetry);
}

// Trailing slashes are stripped first, so a base with or without them yields the same endpoints
// under one root.
void TduxHTTP_Google_Cloud_Options::UseSandbox(const std::string& aBaseURL, const std::string& aCAFile) {
  std::string base = aBaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  FEndpoints.APIRoot = base + "/calendar/v3";
  FEndpoints.AuthURL = base + "/o/oauth2/auth";
  FEndpoints.TokenURL = base + "/o/oauth2/token";
  FEndpoints.ServiceAccountTokenURL = base + "/token";
  FEndpoints.RootCertFile = aCAFile;
  FJWT.API_Endpoint = base + "/";
}

// ---- The client -------------------------------------------------------------------------------

TduxHTTP_Google_Cloud_Client::TduxHTTP_Google_Cloud_Client() : FRandom(std::random_device{}()) {}

// Each retry wait and sign-in cancel is ended or cut off before the parts they use are freed.
TduxHTTP_Google_Cloud_Client::~TduxHTTP_Google_Cloud_Client() {
  SetDestroying();
  {
    std::lock_guard<std::mutex> g(FRetryLock);
    // Set under FRetryLock so the wait predicate in WaitBeforeRetry sees it and the waiting Send
    // returns without another attempt.
    FClosing = true;
  }
  FRetryCond.notify_all();
  {
    std::lock_guard<std::mutex> g(FSignInLock);
    // Cleared under the lock CancelSignIn holds, so a cancel running now finishes first and a
    // later one finds nothing.
    FSignIn = nullptr;
  }
  // The HTTP client goes first: it detaches itself from the token sources, so that a report arriving while
  // they stop reaches nobody.
  FreeObject(FHTTPClient);
  FreeObject(FOAuth2);
  FreeObject(FJWT);
}

void TduxHTTP_Google_Cloud_Client::UseSandbox(const std::string& aBaseURL, const std::string& aCAFile) {
  FGoogleCloudOptions.UseSandbox(aBaseURL, aCAFile);
}

void TduxHTTP_Google_Cloud_Client::SetWebBrowserOpener(TduxWebBrowserOpener aOpener) { FOpener = std::move(aOpener); }

bool TduxHTTP_Google_Cloud_Client::CancelSignIn() {
  // Held while cancelling, so that the destructor cannot free the client meanwhile; the cancel only reports.
  std::lock_guard<std::mutex> g(FSignInLock);
  // False when no OAuth2 client has been made yet, otherwise whatever the client's own cancel
  // reports.
  return FSignIn && FSignIn->CancelSignIn();
}

// Each Send takes the count before its first attempt and stops retrying once it changes; an
// attempt already in flight runs on, and later sends start from the new count.
void TduxHTTP_Google_Cloud_Client::Stop() {
  {
    std::lock_guard<std::mutex> g(FRetryLock);
    ++FStops;
  }
  FRetryCond.notify_all();
}

// ---- Encoding ---------------------------------------------------------------------------------

std::string TduxHTTP_Google_Cloud_Client::EncodeQueryValue(std::string_view aValue) {
  // Leaves out '&', '+' and '=' of the sub-delimiters, which would split or alter a query pair:
  // "a&b=c" gives "a%26b%3Dc".
  return PercentEncodeExcept(aValue, ":@!$'()*,;");
}

std::string TduxHTTP_Google_Cloud_Client::EncodePathSegment(std::string_view aValue) {
  // '/' and '?' are encoded, so the value stays one path segment.
  return PercentEncodeExcept(aValue, ":@!$&'()*+,;=");
}

std::string TduxHTTP_Google_Cloud_Client::AddQueryParameter(const std::string& aURL, const std::string& aName,
                                                            const std::string& aValue) {
  // Joins with '&' when the URL already has a query and '?' otherwise; the name is not encoded.
  // ("x?a=1", "q", "b c") gives "x?a=1&q=b%20c".
  return aURL + (aURL.find('?') != std::string::npos ? "&" : "?") + aName + "=" + EncodeQueryValue(aValue);
}

std::string TduxHTTP_Google_Cloud_Client::AddQueryParameter(const std::string& aURL, const std::string& aName,
                                                            int64_t aValue) {
  // Sends the number as plain decimal text.
  return AddQueryParameter(aURL, aName, std::to_string(aValue));
}

// ---- Token sources ----------------------------------------------------------------------------

TduxHTTPClient& TduxHTTP_Google_Cloud_Client::GetHTTPClient() {
  // The client and its hooks are built on the first call only; every call re-applies the log
  // settings and the authentication mode, so option changes between requests reach it.
  if (!FHTTPClient) {
    auto client = std::make_unique<TduxHTTPClient>();
    // The hooks capture this; the destructor frees the HTTP client before anything they reach.
    client->OnAuthToken = [this](TduxComponent_Base* Sender, const std::string& TokenType, const std::string& Token,
                                 const std::string& Data) { DoAuthTokenEvent(Sender, TokenType, Token, Data); };
    client->OnAuthTokenError = [this](TduxComponent_Base* Sender, const std::string& Error,
                                      const std::string& ErrorDescription, const std::string& Data) {
      // The HTTP client raises this on the reporting thread and goes on without a token: the request that
      // waits for it learns of it here.
      if (Error == TduxHTTPComponentClient_OAuth2::kCancelledError)
        NoteTokenFailure(std::make_exception_ptr(EduxGoogleCloudSignInCancelled(ErrorDescription)));
      else
        NoteTokenFailure(std::make_exception_ptr(EduxGoogleCloudException("Error " + Error + ". " + ErrorDescription)));
      // The failure is recorded before the user's handler runs, so a handler that throws does not
      // lose it.
      DoAuthTokenErrorEvent(Sender, Error, ErrorDescription, Data);
    };
    TduxTCPTLS_Options tls = client->TLSOptions();
    // Root certificate and verification are set only when the client is built; later endpoint
    // changes do not reach it.
    tls.RootCertFile = FGoogleCloudOptions.Endpoints().RootCertFile;
    tls.VerifyCertificate = true;
    client->SetTLSOptions(tls);
    // Google compresses a reply only for a client that asks both ways its performance guide names; a page
    // of events is several megabytes of JSON, a tenth of that compressed. The HTTP client inflates it as it
    // arrives.
    client->Request().AcceptEncoding = "gzip";
    client->Request().UserAgent = std::string(TduxHTTP2Request::kDefaultUserAgent) + " (gzip)";
    FHTTPClient = std::move(client);
  }
  TduxHTTPClient& http = *FHTTPClient;

  TduxTCPLogFile log;
  log.Enabled = FLogFile.Enabled;
  log.FileName = FLogFile.FileName;
  http.SetLogFile(log);

  const TduxGoogleCloudAuthentication mode = FGoogleCloudOptions.Authentication;
  // On the first call there is nothing to clear; only a later switch drops the bearer token and
  // any Authorization header line.
  if (FHasMode && mode != FLastMode) {
    // A token of the other mode is not a token of this one.
    http.SetBearerToken(std::string(), std::string(), 0);
    RemoveAuthorizationLines(http.Request().CustomHeaders);
  }
  FHasMode = true;
  FLastMode = mode;

  TduxHTTPAuthentication_Options auth = http.Authentication();
  if (mode == TduxGoogleCloudAuthentication::gcaOAuth2) {
    auth.Token.OAuth = &GetOAuth2Client();
    auth.Token.JWT = nullptr;
    // Clamped to at least 1, so a zero or negative SignInTimeout still leaves a limit.
    auth.Token.ReadTimeout = std::max<int32_t>(FGoogleCloudOptions.OAuth2().SignInTimeout, 1);
    http.SetAuthentication(auth);
    return http;
  }
  auth.Token.JWT = &GetJWTClient();
  auth.Token.OAuth = nullptr;
  http.SetAuthentication(auth);
  // The cached service-account token is reused until FJWTExpires; once it expires, a client with a
  // subject fetches a new one before returning, which may throw.
  if (!FJWTToken.empty() && CurrentTime() < FJWTExpires) {
    http.SetBearerToken(FJWTToken, "Bearer", FJWTExpires);
  } else if (!FGoogleCloudOptions.JWT().Subject.empty()) {
    RequestServiceAccountToken(http);
  }
  // Without a subject the HTTP client signs its own token with the JWT client and sends that.
  return http;
}

// Built once, from the options as they are on the first call; the scope text is split into lines
// and written back into the options.
TduxHTTPComponentClient_OAuth2& TduxHTTP_Google_Cloud_Client::GetOAuth2Client() {
  if (FOAuth2) return *FOAuth2;
  TduxHTTP_Google_Cloud_OAuth2_Options& options = FGoogleCloudOptions.OAuth2();
  options.Scope = SplitLines(GetScopeText());
  const TduxHTTP_Google_Cloud_Endpoint_Options& endpoints = FGoogleCloudOptions.Endpoints();

  auto client = std::make_unique<TCloudOAuth2Client>();
  client->ReportBegins = [this] { TokenReportBegins(); };
  client->ReportEnds = [this] { TokenReportEnds(); };
  client->StartFailed = [this](std::exception_ptr aFailure) { NoteTokenFailure(std::move(aFailure)); };
  TduxHTTPOAuth_AuthorizationServer server = client->AuthorizationServerOptions();
  server.AuthURL = endpoints.AuthURL;
  server.TokenURL = endpoints.TokenURL;
  server.Scope = options.Scope;
  client->SetAuthorizationServerOptions(server);

  TduxHTTPOAuth2_Options oauth2 = client->OAuth2Options();
  oauth2.ClientId = options.ClientId;
  oauth2.ClientSecret = options.ClientSecret;
  client->SetOAuth2Options(oauth2);

  TduxHTTPOAuth_LocalServerOptions local = client->LocalServerOptions();
  local.IP = options.LocalIP;
  local.Port = options.LocalPort;
  local.RedirectURL = options.RedirectURL;
  client->SetLocalServerOptions(local);

  TduxHTTPClient_Options http = client->HTTPClientOptions();
  http.TLSOptions.RootCertFile = endpoints.RootCertFile;
  http.TLSOptions.VerifyCertificate = true;
  client->SetHTTPClientOptions(http);
  if (FOpener) client->SetWebBrowserOpener(FOpener);
  FOAuth2 = std::move(client);
  {
    std::lock_guard<std::mutex> g(FSignInLock);
    // Published under the lock so CancelSignIn reaches the client only once it is complete.
    FSignIn = FOAuth2.get();
  }
  return *FOAuth2;
}

// Built once. With a subject, sub is that subject, aud the service-account token URL and scope the
// space-joined scopes; without one, sub is the client email and aud the API endpoint.
TduxHTTPComponentClient_JWT& TduxHTTP_Google_Cloud_Client::GetJWTClient() {
  if (FJWT) return *FJWT;
  const TduxHTTP_Google_Cloud_JWT_Options& options = FGoogleCloudOptions.JWT();
  auto client = std::make_unique<TduxHTTPComponentClient_JWT>();
  TduxHTTP_JWT_Client_Options& jwt = client->JWTOptions();
  jwt.Header.alg = options.Algorithm;
  jwt.Header.kid = options.PrivateKeyId;
  jwt.Payload.iss = options.ClientEmail;
  if (!options.Subject.empty()) {
    jwt.Payload.sub = options.Subject;
    jwt.Payload.aud = FGoogleCloudOptions.Endpoints().ServiceAccountTokenURL;
    // A custom line of the client's own options: Assign would not copy it.
    jwt.Payload.AddKeyValue("scope", JoinLines(SplitLines(GetScopeText()), " "));
  } else {
    jwt.Payload.sub = options.ClientEmail;
    jwt.Payload.aud = options.API_Endpoint;
  }
  // Renewal comes at half the lifetime: an Expiry of 3600 gives 1800.
  jwt.RefreshTokenAfter = options.Expiry / 2;
  // HMAC algorithms take the key as one text with CR LF breaks, RSA and EC ones take its lines,
  // and jwtNone gets no key.
  switch (options.Algorithm) {
    case TduxHTTP_JWT_Algorithm::jwtHS256:
    case TduxHTTP_JWT_Algorithm::jwtHS384:
    case TduxHTTP_JWT_Algorithm::jwtHS512:
      jwt.Algorithms.HS.Secret = options.PrivateKeyText();
      break;
    case TduxHTTP_JWT_Algorithm::jwtRS256:
    case TduxHTTP_JWT_Algorithm::jwtRS384:
    case TduxHTTP_JWT_Algorithm::jwtRS512:
      jwt.Algorithms.RS.PrivateKey = options.PrivateKey;
      break;
    case TduxHTTP_JWT_Algorithm::jwtES256:
    case TduxHTTP_JWT_Algorithm::jwtES384:
    case TduxHTTP_JWT_Algorithm::jwtES512:
      jwt.Algorithms.ES.PrivateKey = options.PrivateKey;
      break;
    case TduxHTTP_JWT_Algorithm::jwtNone:
      break;
  }
  FJWT = std::move(client);
  return *FJWT;
}

// Trades a signed assertion for an access token; every failure clears the cached token and expiry,
// so GetHTTPClient asks again next time.
void TduxHTTP_Google_Cloud_Client::RequestServiceAccountToken(TduxHTTPClient& aHTTPClient) {
  TduxHTTPComponentClient_JWT* source = aHTTPClient.Authentication().Token.JWT;
  const std::string url = FGoogleCloudOptions.Endpoints().ServiceAccountTokenURL;
  TReply reply;
  try {
    const std::string assertion = (source ? *source : GetJWTClient()).Sign();
    // Without a key (or an algorithm) there is nothing to trade; the endpoint would only refuse it.
    if (assertion.empty()) throw EduxGoogleCloudException("Error JWT Error. JWT Token cannot be empty.");
    const std::string body = std::string("{\"assertion\": \"") + assertion + "\", \"grant_type\": \"" +
                             kJWTBearerGrant + "\"}";
    TContentTypeScope contentType(aHTTPClient.Request(), "application/json");
    // The getter hands back this client instead of calling GetHTTPClient, which would see no token
    // yet and call this method again; the post goes through Send, so retries apply.
    reply = Send("POST", url, body, [&aHTTPClient]() -> TduxHTTPClient& { return aHTTPClient; });
  } catch (...) {
    FJWTToken.clear();
    FJWTExpires = 0;
    throw;
  }
  if (reply.Status < 200 || reply.Status > 299) {
    // A refused assertion leaves no token worth sending.
    FJWTToken.clear();
    FJWTExpires = 0;
    // Status 0 means no reply came at all, so there is no error body to read.
    if (reply.Status == 0)
      throw EduxGoogleCloudException("No reply from the service-account token endpoint " + url + ".");
    const TduxOAuth2ErrorReply error = ReadOAuth2ErrorReply(reply.Text);
    // Uses the reply's error name, or "HTTP" and the status when it has none: a 401 without one
    // gives "Error HTTP 401. " followed by the description.
    throw EduxGoogleCloudException("Error " + (error.Error.empty() ? "HTTP " + std::to_string(reply.Status) : error.Error) +
                                   ". " + error.Error_Description);
  }
  const TduxOAuth2TokenReply token = ReadOAuth2TokenReply(reply.Text);
  if (const std::string problem = OAuth2TokenReplyProblem(token); !problem.empty()) {
    FJWTToken.clear();
    FJWTExpires = 0;
    throw EduxGoogleCloudException("Error invalid_request. " + problem);
  }
  if (token.Access_Token.empty()) {
    // Without a token the call would go out signed by the assertion alone and be refused for a reason
    // that hides this one.
    FJWTToken.clear();
    FJWTExpires = 0;
    throw EduxGoogleCloudException("The service-account token endpoint " + url + " gave no access token.");
  }
  FJWTToken = token.Access_Token;
  uint64_t seconds = 0;
  const TDateTime now = CurrentTime();
  // An unreadable expires_in gives a one-second life; "3600" gives now + 0.041667 days.
  if (TryParseDecimal(token.Expires_In, seconds, 12))
    FJWTExpires = now + static_cast<double>(seconds) * 1000.0 / kMsPerDay;
  else
    FJWTExpires = now + 1000.0 / kMsPerDay;
  // Old Authorization header lines are removed so only the new bearer token goes out.
  RemoveAuthorizationLines(aHTTPClient.Request().CustomHeaders);
  aHTTPClient.SetBearerToken(FJWTToken, "Bearer", FJWTExpires);
}

// ---- Requests ---------------------------------------------------------------------------------

std::string TduxHTTP_Google_Cloud_Client::DoHTTPRequest(const std::string& aMethod, const std::string& aURL,
                                                        const std::string& aBody) {
  // Reset first so an unsent method or a throw leaves 0; a non-2xx reply comes back as text, with
  // its status here, not as an exception.
  FLastReplyStatus.store(0);
  if (!KnownMethod(aMethod)) return {};
  TReply reply = Send(aMethod, aURL, aBody, [this]() -> TduxHTTPClient& { return GetHTTPClient(); });
  // Nothing came back: the request may or may not have been carried out, and an empty text would read as
  // an empty success.
  if (reply.Status == 0) throw EduxGoogleCloudException(reply.Failure.empty() ? kNoReply : reply.Failure);
  FLastReplyStatus.store(reply.Status);
  return std::move(reply.Text);
}

TduxHTTP_Google_Cloud_Client::TReply TduxHTTP_Google_Cloud_Client::SendOnce(const std::string& aMethod,
                                                                             const std::string& aURL,
                                                                             const std::string& aBody,
                                                                             const TClientGetter& aClient) {
  // Counted before the client is fetched, so TokenFailureSince sees only failures raised during
  // this attempt.
  const uint64_t failures = TokenFailures();
  TduxHTTPClient& http = aClient();
  // The response object outlives a call: one that gets no reply must not read as the previous one.
  if (TduxHTTP2Response* last = http.Response()) last->Clear();
  // The connection and its error before the send let NoReplyReason tell a new error from an old
  // one.
  const std::shared_ptr<TduxHTTP2ConnectionClient> before = http.HTTP2Connection();
  const std::string beforeError = before ? before->LastError() : std::string();
  TReply reply;
  try {
    if (aMethod == "GET") {
      reply.Text = http.Get(aURL);
    } else if (aMethod == "DELETE") {
      reply.Text = http.Delete(aURL);
    } else {
      const TduxBytesStream stream(TextToUTF8(aBody));
      if (aMethod == "POST")
        reply.Text = http.Post(aURL, &stream);
      else if (aMethod == "PUT")
        reply.Text = http.Put(aURL, &stream);
      else
        reply.Text = http.Patch(aURL, &stream);
    }
  } catch (...) {
    // EndSignIn may replace the exception with a sign-in cancel or timeout; otherwise the original
    // one is rethrown.
    WaitForTokenReports();
    EndSignIn(failures);
    throw;
  }
  // A token failure reported on another thread is recorded before the checks below read it.
  WaitForTokenReports();
  const std::shared_ptr<TduxHTTP2ConnectionClient> after = http.HTTP2Connection();
  // Status and Retry-After come from the connection in use after the request; without one the
  // status stays 0.
  if (TduxHTTP2Response* response = after ? &after->Response() : nullptr) {
    reply.Status = response->Status();
    reply.RetryAfter = response->Headers().Values("retry-after");
  }
  // Without a token the request went out unsigned (or not at all): what the token source said is the reason.
  if (reply.Status < 200 || reply.Status > 299) {
    // A token failure surfaces only when the reply was not a success; after a 2xx reply it is
    // ignored.
    if (const std::exception_ptr failure = TokenFailureSince(failures)) std::rethrow_exception(failure);
  }
  if (reply.Status == 0) reply.Failure = NoReplyReason(before, beforeError, after);
  return reply;
}

// InitialDelay doubles for each attempt past the first, stops at MaxDelay, then loses up to half
// at random. InitialDelay 500, MaxDelay 8000, attempt 3: 500, 1000, 2000, then a wait of 1000 to
// 2000.
int64_t TduxHTTP_Google_Cloud_Client::BackoffDelay(int32_t aAttempt, const TduxHTTP_Google_Cloud_Retry_Options& aOptions) {
  int64_t delay = std::max<int64_t>(aOptions.InitialDelay, 0);
  // Doubling stops once MaxDelay is reached, so a high attempt number cannot overflow the delay.
  for (int32_t i = 1; i < aAttempt && delay < aOptions.MaxDelay; ++i) delay *= 2;
  delay = std::min<int64_t>(delay, std::max<int32_t>(aOptions.MaxDelay, 0));
  // Delays of 0 or 1 ms come back without jitter.
  if (delay <= 1) return delay;
  // FRandom is shared by all sends, so drawing from it takes the lock.
  std::lock_guard<std::mutex> g(FRetryLock);
  std::uniform_int_distribution<int64_t> jitter(0, delay / 2);
  return delay - jitter(FRandom);
}

// True only when the whole wait passed with neither Stop nor destruction; either one wakes it
// early and ends the retries.
bool TduxHTTP_Google_Cloud_Client::WaitBeforeRetry(int64_t aMs, uint64_t aStopsBefore) {
  std::unique_lock<std::mutex> g(FRetryLock);
  FRetryCond.wait_for(g, std::chrono::milliseconds(aMs),
                      [this, aStopsBefore] { return FClosing || FStops != aStopsBefore; });
  return !FClosing && FStops == aStopsBefore;
}

TduxHTTP_Google_Cloud_Client::TReply TduxHTTP_Google_Cloud_Client::Send(const std::string& aMethod,
                                                                         const std::string& aURL,
                                                                         const std::string& aBody,
                                                                         const TClientGetter& aClient) {
  // Copied per call, so option changes during a send do not affect it.
  TduxHTTP_Google_Cloud_Retry_Options options;
  options.Assign(FGoogleCloudOptions.Retry());
  if (!options.Enabled) return SendOnce(aMethod, aURL, aBody, aClient);

  uint64_t stops;
  {
    std::lock_guard<std::mutex> g(FRetryLock);
    stops = FStops;
  }
  const auto started = std::chrono::steady_clock::now();
  // Ends after MaxAttempts, on a reply not worth retrying, when the next wait would pass
  // MaxTotalTime since the first attempt, or on Stop or destruction; the last reply is returned,
  // and an exception from SendOnce ends the loop at once. A MaxAttempts below 1 still makes one
  // attempt.
  for (int32_t attempt = 1;; ++attempt) {
    TReply reply = SendOnce(aMethod, aURL, aBody, aClient);
    if (attempt >= options.MaxAttempts || !GoogleCloudShouldRetry(aMethod, reply.Status, reply.Text)) return reply;
    const int64_t asked = GoogleCloudRetryAfterMs(reply.RetryAfter);
    // A server's Retry-After wins over backoff and over MaxDelay, but still counts against
    // MaxTotalTime.
    const int64_t wait = asked >= 0 ? asked : BackoffDelay(attempt, options);
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (elapsed + wait > options.MaxTotalTime) return reply;
    if (!WaitBeforeRetry(wait, stops)) return reply;
  }
}

// A pending sign-in after the request is taken as a timeout; a cancel or timeout stops the OAuth2
// listener and is thrown, while any other failure returns and lets the caller's own exception go
// on.
void TduxHTTP_Google_Cloud_Client::EndSignIn(uint64_t aFailuresBefore) {
  const std::exception_ptr failure = TokenFailureSince(aFailuresBefore);
  bool cancelled = false;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const EduxGoogleCloudSignInCancelled&) {
      cancelled = true;
    } catch (...) {
    }
  }
  // A request that gave up on the browser (cancelled, or past the limit) leaves no listener behind: a consent
  // given later would sign in nobody that waits.
  const bool timedOut = FOAuth2 && FOAuth2->SignInPending();
  if (FOAuth2 && (cancelled || timedOut)) FOAuth2->Stop();
  if (cancelled) std::rethrow_exception(failure);
  if (timedOut) throw EduxGoogleCloudException(kSignInTimedOut);
}

// ---- Token reports ----------------------------------------------------------------------------

void TduxHTTP_Google_Cloud_Client::TokenReportBegins() {
  // The thread-local count lets a request made from inside a report, on the reporting thread, skip
  // waiting for that report, which cannot end until the request returns.
  ++tTokenReports;
  std::lock_guard<std::mutex> g(FReportLock);
  ++FReportsRunning;
}

void TduxHTTP_Google_Cloud_Client::TokenReportEnds() {
  --tTokenReports;
  {
    std::lock_guard<std::mutex> g(FReportLock);
    --FReportsRunning;
  }
  // Notified after the lock is released, waking every WaitForTokenReports that waits.
  FReportCond.notify_all();
}

void TduxHTTP_Google_Cloud_Client::WaitForTokenReports() {
  // Waits until no report runs on any thread or the wait limit passes, and returns either way.
  if (tTokenReports > 0) return;
  std::unique_lock<std::mutex> g(FReportLock);
  FReportCond.wait_for(g, std::chrono::milliseconds(kTokenReportWaitMs), [this] { return FReportsRunning == 0; });
}

// Keeps only the latest failure; the counter tells readers whether any arrived since their
// snapshot.
void TduxHTTP_Google_Cloud_Client::NoteTokenFailure(std::exception_ptr aFailure) {
  std::lock_guard<std::mutex> g(FReportLock);
  ++FTokenFailures;
  FTokenFailure = std::move(aFailure);
}

uint64_t TduxHTTP_Google_Cloud_Client::TokenFailures() {
  std::lock_guard<std::mutex> g(FReportLock);
  return FTokenFailures;
}

// Returns the latest failure whenever the count moved: snapshot 2 and two more failures give count
// 4, and the second of them comes back.
std::exception_ptr TduxHTTP_Google_Cloud_Client::TokenFailureSince(uint64_t aSince) {
  std::lock_guard<std::mutex> g(FReportLock);
  return FTokenFailures != aSince ? FTokenFailure : nullptr;
}

// ---- Settings and refresh ---------------------------------------------------------------------

void TduxHTTP_Google_Cloud_Client::LoadSettingsFromFile(const std::string& aFileName) {
  // Blank text leaves the options unchanged; anything else must be a strict JSON object, and
  // members that are absent leave their fields as they were.
  const std::string text = ReadWholeFile(aFileName);
  if (Trim(text).empty()) return;
  if (!GoogleCloudIsJSONObjectText(text))
    throw EduxGoogleCloudException("The service account key file \"" + aFileName + "\" is not a JSON object.");
  const IduxJSON doc = TduxJSON::Create();
  doc->Read(text);
  TduxHTTP_Google_Cloud_JWT_Options& jwt = FGoogleCloudOptions.JWT();
  std::string value;
  if (MemberText(doc, "project_id", value)) jwt.ProjectId = value;
  if (MemberText(doc, "client_email", value)) jwt.ClientEmail = value;
  if (MemberText(doc, "private_key_id", value)) jwt.PrivateKeyId = value;
  // Decoding the escapes turns the key's "\n" pairs into line breaks; the lines are kept as CR LF text.
  if (MemberText(doc, "private_key", value)) jwt.SetPrivateKeyText(value);
}

// Returns true without doing anything in JWT mode; false only when this call drew an invalid_grant
// refusal.
bool TduxHTTP_Google_Cloud_Client::RefreshToken(const std::string& aRefreshToken) {
  TduxHTTPClient& http = GetHTTPClient();
  if (!http.Authentication().Token.OAuth) return true;
  const uint64_t refusals = tRefreshRefusals;
  try {
    http.RefreshToken(aRefreshToken);
  } catch (...) {
    // A refusal counted on this thread turns the exception into a false result; any other
    // exception passes through.
    if (tRefreshRefusals == refusals) throw;
  }
  if (tRefreshRefusals == refusals) return true;
  // The grant is gone (revoked, expired) and the access tokens it gave with it: the next request signs in
  // through the browser. The refusal has been reported through OnAuthTokenError.
  http.SetBearerToken(std::string(), std::string(), 0);
  RemoveAuthorizationLines(http.Request().CustomHeaders);
  return false;
}

void TduxHTTP_Google_Cloud_Client::DoAuthTokenEvent(TduxComponent_Base*, const std::string& TokenType,
                                                    const std::string& Token, const std::string& Data) {
  // The handler is fetched once and receives this client as sender in place of the inner
  // component.
  if (const auto handler = OnAuthToken.Get()) handler(this, TokenType, Token, Data);
}

void TduxHTTP_Google_Cloud_Client::DoAuthTokenErrorEvent(TduxComponent_Base*, const std::string& Error,
                                                         const std::string& ErrorDescription,
                                                         const std::string& Data) {
  // Runs after the failure is recorded by the hook in GetHTTPClient, with this client as the
  // sender.
  if (const auto handler = OnAuthTokenError.Get()) handler(this, Error, ErrorDescription, Data);
}
