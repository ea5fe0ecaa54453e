/*
 * Runs an OAuth 2.0 client: either the authorization-code grant (optionally with PKCE) through the
 * system browser and a local listener that takes the provider's redirect, or the
 * client-credentials grant directly from Start. DoAuthorize stores the attempt's state and
 * verifier and opens the consent URL. DoRedirectRequest accepts only the genuine redirect carrying
 * that state and exchanges the code in RequestAccessToken. Token replies pass through the Do*
 * event methods, which store the refresh token and lifetime before announcing the token; a timer
 * then spends the refresh token. FStateLock guards options, tokens and the pending flag,
 * FTimerLock the timer, and FLife keeps timer ticks off a destroyed object.
 */
#include "duxHTTP_OAuth2_Client.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <utility>


namespace {

// A value of the consent URL's query: the characters a query may carry stay (so a redirect URI keeps its
// ":" and "/"), the ones that would end or split a value ("&", "=", "+", "#", "%") and everything else are
// escaped.
std::string EncodeConsentValue(std::string_view aValue) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(aValue.size());
  for (char ch : aValue) {
    // Bytes are read unsigned so that UTF-8 bytes above 0x7F index kHex with 0 to 15 and come out
    // as %XX.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == ':' || c == '/' || c == '@' || c == '!' ||
                      c == '$' || c == '\'' || c == '(' || c == ')' || c == ',' || c == ';';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool IsHTTPS(const std::string& aURL) { return UpperCase(aURL.substr(0, 5)) == "HTTPS"; }

// Seconds as a number; 0 when the text is not a whole number.
int64_t SecondsOf(const std::string& aText) {
  std::size_t i = 0;
  bool negative = false;
  // One leading sign is read: "3600" and "+3600" give 3600, and "-30" gives -30. Text the decimal
  // parser rejects gives 0, which later leaves the refresh timer unarmed.
  if (i < aText.size() && (aText[i] == '-' || aText[i] == '+')) negative = aText[i++] == '-';
  uint64_t value = 0;
  if (!TryParseDecimal(std::string_view(aText).substr(i), value, 18)) return 0;
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

// Draws 32 bytes from OpenSSL's random generator and base64url-encodes them. A failing generator
// throws instead of yielding a verifier.
std::string NewCodeVerifier() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw EduxOAuth2Exception("Cannot make a random code verifier.");
  return EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Host, port and path of an http(s) URL, the way a browser sending a request to it names them: the host in
// lower case (an IPv6 address without its brackets), the scheme's port when none is given, "/" for no path.
struct TURLTarget {
  std::string Host;
  // The explicit port, else SchemePort.
  long Port = 0;
  // 443 for an https redirect URI, 80 for any other scheme, as set by ParseRedirectTarget.
  long SchemePort = 80;
  std::string Path;
};

// Rejects what TryParseDecimal refuses and anything above 65535, leaving aPort untouched on
// failure.
bool ParsePort(std::string_view aText, long& aPort) {
  uint64_t value = 0;
  if (!TryParseDecimal(aText, value, 5) || value > 65535) return false;
  aPort = static_cast<long>(value);
  return true;
}

// "host", "host:port", "[v6]" or "[v6]:port".
bool SplitAuthority(std::string_view aAuthority, long aDefaultPort, std::string& aHost, long& aPort) {
  // aPort starts at the default, so "localhost" keeps port 80 under http. "[::1]:8080" gives host
  // "::1" and 8080, and "Example.COM:443" gives "example.com" and 443. "[::1]x" and an empty host
  // fail.
  aPort = aDefaultPort;
  std::string_view host = aAuthority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return false;
      port = host.substr(close + 2);
      if (!ParsePort(port, aPort)) return false;
    }
    host = host.substr(1, close - 1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (!ParsePort(port, aPort)) return false;
  }
  if (host.empty()) return false;
  aHost = LowerCase(std::string(host));
  return true;
}

bool ParseRedirectTarget(const std::string& aURL, TURLTarget& aTarget) {
  const std::size_t scheme = aURL.find("://");
  if (scheme == std::string::npos) return false;
  const std::string name = LowerCase(aURL.substr(0, scheme));
  aTarget.SchemePort = name == "https" ? 443 : 80;
  std::string_view rest = std::string_view(aURL).substr(scheme + 3);
  const std::size_t end = rest.find_first_of("/?#");
  if (!SplitAuthority(rest.substr(0, end), aTarget.SchemePort, aTarget.Host, aTarget.Port)) return false;
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  aTarget.Path = path.empty() ? "/" : PercentDecode(path, false);
  return true;
}

// The text goes through HTMLEscape, since it may carry the provider's error description or an
// exception message.
std::string PageOf(const std::string& aText) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Vantrel sign-in</title></head>"
         "<body><p>" + HTMLEscape(aText) + "</p></body></html>\n";
}

}  // namespace

// ---- Client -------------------------------------------------------------------------------------------------

TduxHTTPComponentClient_OAuth2::TduxHTTPComponentClient_OAuth2() : FLife(std::make_shared<TduxLifeGuard>()) {}

// Stops the timer and the listener in this class's own destructor, so neither calls into the
// object once its members start to go.
TduxHTTPComponentClient_OAuth2::~TduxHTTPComponentClient_OAuth2() {
  SetDestroying();
  ShutdownThreads();
}

void TduxHTTPComponentClient_OAuth2::ShutdownThreads() {
  // A refresh running on the timer's thread finishes first; no later tick reaches this object.
  FLife->Kill();
  StopTimer();
  // The listener's threads call DoRedirectRequest, which lives in this class.
  ShutdownLocalServer();
}

// A copy taken under FStateLock, with the state carried over by SetState on top of Assign. The
// const_cast is there because State() is not a const method.
TduxHTTPOAuth2_Options TduxHTTPComponentClient_OAuth2::OAuth2Options() const {
  std::lock_guard<std::mutex> g(FStateLock);
  TduxHTTPOAuth2_Options copy;
  copy.Assign(FOAuth2Options);
  copy.SetState(const_cast<TduxHTTPOAuth2_Options&>(FOAuth2Options).State());
  return copy;
}

void TduxHTTPComponentClient_OAuth2::SetOAuth2Options(const TduxHTTPOAuth2_Options& aValue) {
  std::lock_guard<std::mutex> g(FStateLock);
  FOAuth2Options.Assign(aValue);
}

TduxHTTPClient_Options TduxHTTPComponentClient_OAuth2::HTTPClientOptions() const {
  std::lock_guard<std::mutex> g(FStateLock);
  TduxHTTPClient_Options copy;
  copy.Assign(FHTTPClientOptions);
  return copy;
}

void TduxHTTPComponentClient_OAuth2::SetHTTPClientOptions(const TduxHTTPClient_Options& aValue) {
  std::lock_guard<std::mutex> g(FStateLock);
  FHTTPClientOptions.Assign(aValue);
}

std::string TduxHTTPComponentClient_OAuth2::State() {
  std::lock_guard<std::mutex> g(FStateLock);
  return FOAuth2Options.State();
}

std::string TduxHTTPComponentClient_OAuth2::RefreshToken() const {
  std::lock_guard<std::mutex> g(FStateLock);
  return FRefreshToken;
}

int64_t TduxHTTPComponentClient_OAuth2::ExpiresIn() const {
  std::lock_guard<std::mutex> g(FStateLock);
  return FExpiresIn;
}

// False before the first ScheduleRefresh, after StopTimer, and whenever the timer is disabled.
bool TduxHTTPComponentClient_OAuth2::RefreshScheduled() const {
  std::lock_guard<std::mutex> g(FTimerLock);
  return FTimer && FTimer->Enabled();
}

// The timer's interval in milliseconds, or 0 when no timer exists.
int32_t TduxHTTPComponentClient_OAuth2::RefreshInterval() const {
  std::lock_guard<std::mutex> g(FTimerLock);
  return FTimer ? FTimer->Interval() : 0;
}

// ---- Start and stop -----------------------------------------------------------------------------------------

void TduxHTTPComponentClient_OAuth2::Start() { DoStart(); }

// Clears the pending sign-in, then stops the base client and disables the refresh timer. The timer
// object is kept for a later ScheduleRefresh.
void TduxHTTPComponentClient_OAuth2::Stop() {
  {
    std::lock_guard<std::mutex> g(FStateLock);
    FSignInPending = false;
  }
  TduxHTTPComponentClient_OAuth::Stop();
  DisableTimer();
}

void TduxHTTPComponentClient_OAuth2::Refresh(const std::string& aRefreshToken) { RequestRefreshToken(aRefreshToken); }

// Returns false when no sign-in waits for its redirect. Otherwise it clears the attempt's state
// and verifier under the lock, then reports kCancelledError with FStateLock released.
bool TduxHTTPComponentClient_OAuth2::CancelSignIn() {
  {
    std::lock_guard<std::mutex> g(FStateLock);
    if (!FSignInPending) return false;
    FSignInPending = false;
    // A redirect that comes after all belongs to no attempt.
    FOAuth2Options.SetState({});
    FCodeVerifier.clear();
  }
  try {
    DoAuthTokenError(kCancelledError, kCancelledText, {});
  } catch (...) {
    // The waiting side raises its error on the reporting thread; it learns of the cancel through its wait.
  }
  return true;
}

bool TduxHTTPComponentClient_OAuth2::SignInPending() const {
  std::lock_guard<std::mutex> g(FStateLock);
  return FSignInPending;
}

// Forgets any refresh token, then starts the listener before either grant. The code grant needs
// the listener for the redirect; the client-credentials grant requests its token at once with an
// empty code.
void TduxHTTPComponentClient_OAuth2::DoStart() {
  TduxOAuth2GrantTypes grant;
  {
    std::lock_guard<std::mutex> g(FStateLock);
    FRefreshToken.clear();
    grant = FOAuth2Options.GrantType;
  }
  try {
    StartLocalServer();
    if (grant == TduxOAuth2GrantTypes::auth2Code) {
      DoAuthorize();
    } else {
      int status = 0;
      std::string page, reply;
      RequestAccessToken({}, status, page, reply);
    }
  } catch (...) {
    {
      // Any failure clears the pending flag and stops the listener before the exception goes on to
      // the caller.
      std::lock_guard<std::mutex> g(FStateLock);
      FSignInPending = false;
    }
    StopLocalServer();
    throw;
  }
}

// The three checks throw before any state changes, so a misconfigured client leaves the previous
// attempt's state and verifier as they were.
void TduxHTTPComponentClient_OAuth2::DoAuthorize() {
  const TduxHTTPOAuth_AuthorizationServer server = AuthorizationServerOptions();
  if (server.AuthURL.empty()) throw EduxOAuth2Exception("Authentication URL must not be empty.");
  if (server.TokenURL.empty()) throw EduxOAuth2Exception("Token URL must not be empty.");
  {
    std::lock_guard<std::mutex> g(FStateLock);
    if (FOAuth2Options.ClientId.empty()) throw EduxOAuth2Exception("Client ID must not be empty.");
    // A new state (and verifier) for this attempt: a redirect of an earlier one no longer matches.
    FOAuth2Options.SetState({});
    // With PKCE off the verifier is empty, which DoBuildAuthURL and RequestAccessToken read as no
    // code challenge and no code_verifier.
    FCodeVerifier = FOAuth2Options.PKCE ? NewCodeVerifier() : std::string();
  }
  std::string url = DoBuildAuthURL();
  // A handler that marks the event handled takes over opening the URL, and the sign-in is then not
  // marked pending.
  if (!DoBeforeAuthorizeCode(url)) return;
  {
    // Before the browser opens: its redirect may come back before OpenWebBrowser returns.
    std::lock_guard<std::mutex> g(FStateLock);
    FSignInPending = true;
  }
  // When the browser fails to open, the flag stays set until DoStart's catch clears it.
  if (!OpenWebBrowser(url)) throw EduxOAuth2Exception("WebBrowser cannot be opened.");
}

// client_id and redirect_uri appear only when set, while scope and state are always sent. With
// PKCE the challenge is the base64url SHA-256 of the verifier's bytes, sent with method S256.
std::string TduxHTTPComponentClient_OAuth2::DoBuildAuthURL() {
  const TduxHTTPOAuth_AuthorizationServer server = AuthorizationServerOptions();
  const std::string redirect = RedirectURI();
  std::string clientId, state, verifier;
  {
    std::lock_guard<std::mutex> g(FStateLock);
    clientId = FOAuth2Options.ClientId;
    state = FOAuth2Options.State();
    verifier = FCodeVerifier;
  }
  std::string query = "response_type=code";
  if (!clientId.empty()) query += "&client_id=" + EncodeConsentValue(clientId);
  if (!redirect.empty()) query += "&redirect_uri=" + EncodeConsentValue(redirect);
  query += "&scope=" + EncodeConsentValue(server.GetScopeUnEncoded());
  query += "&state=" + EncodeConsentValue(state);
  if (!verifier.empty()) {
    const TBytes digest = SHA256Digest(StringToBytes(verifier));
    query += "&code_challenge=" + EncodeBase64URL(digest) + "&code_challenge_method=S256";
  }
  return server.AuthURL + "?" + query;
}

// ---- Redirect -----------------------------------------------------------------------------------------------

bool TduxHTTPComponentClient_OAuth2::IsRedirect(const TduxIdHTTPRequestInfo& aRequest) const {
  // Only a GET to the redirect URI's exact path counts, and a redirect URI that cannot be parsed
  // rejects every request.
  if (aRequest.Command != "GET") return false;
  TURLTarget expected;
  if (!ParseRedirectTarget(RedirectURI(), expected)) return false;
  if (aRequest.Document != expected.Path) return false;
  // The Host a browser names when it follows the redirect; any other comes from a page or program that
  // merely found the port (a rebound DNS name, a hand-made request).
  std::string host;
  long port = 0;
  if (!SplitAuthority(aRequest.RawHeader("Host"), expected.SchemePort, host, port)) return false;
  return host == expected.Host && port == expected.Port;
}

void TduxHTTPComponentClient_OAuth2::DoRedirectRequest(TduxIdContext&, TduxIdHTTPRequestInfo& aRequest,
                                                       TduxIdHTTPResponseInfo& aResponse) {
  std::string code, state, scope, error, errorDescription, errorURI, rawParams;
  bool haveState = false;
  // Every parameter is kept in rawParams as name=value lines joined by CRLF for the events. For a
  // repeated name the last value wins.
  for (std::size_t i = 0; i < aRequest.Params.size(); ++i) {
    const auto& [name, value] = aRequest.Params[i];
    if (i > 0) rawParams += "\r\n";
    rawParams += name + "=" + value;
    if (name == "code") code = value;
    else if (name == "state") state = value, haveState = true;
    else if (name == "scope") scope = value;
    else if (name == "error") error = value;
    else if (name == "error_description") errorDescription = value;
    else if (name == "error_uri") errorURI = value;
  }
  // Only the provider's redirect may end the sign-in; anything else that reaches the port (a favicon, a
  // probe, a page that knows the port) is not found, and the listener goes on waiting.
  if ((code.empty() && error.empty()) || !IsRedirect(aRequest)) {
    aResponse.ResponseNo = 404;
    return;
  }
  // A redirect without a state parameter never matches, whatever state is awaited.
  const std::string expected = State();
  if (!haveState || state != expected) {
    // A reply to another attempt, or a forged one: it ends nothing, so a stray request cannot cancel the
    // sign-in, and the page does not tell which state is awaited.
    if (const auto handler = OnErrorAuthorizeCode.Get()) {
      char text[512];
      // The received state is cut to 200 characters, and snprintf stops at 511 characters plus the
      // terminator.
      std::snprintf(text, sizeof text, "State Value %s is different from request %s", state.substr(0, 200).c_str(),
                    expected.c_str());
      handler(this, error, text, errorURI, state, rawParams);
    }
    aResponse.ResponseNo = 400;
    aResponse.ContentType = "text/html";
    aResponse.CharSet = "utf-8";
    aResponse.ContentText = PageOf(kStateMismatchText);
    return;
  }
  {
    // The attempt is answered: a cancel from now on has nothing to end.
    std::lock_guard<std::mutex> g(FStateLock);
    FSignInPending = false;
  }
  if (!error.empty()) {
    try {
      // Reports the refusal through OnErrorAuthorizeCode and then through the shared token-error
      // path.
      DoErrorAuthorizeCode(error, errorDescription, errorURI, state, rawParams);
    } catch (...) {
      // Raised by whoever waits for the token, which has learnt of the refusal; the browser still hears.
    }
    // With the attempt refused the listener is stopped, yet this request is still answered with a
    // 200 page. The page names the description, or the error code when there is none.
    StopLocalServer();
    AnswerFailure(aResponse, 200, errorDescription.empty() ? error : errorDescription);
    return;
  }
  // The browser's request is held until the exchange has ended and the token has been handed on (and kept by
  // whoever keeps it): only then does it say that the sign-in succeeded. The wait is bounded by the token
  // request's own time limits.
  int status = 0;
  std::string page, reply;
  try {
    // Both the event and the token request may throw; any exception becomes a 500 failure page
    // carrying its message.
    DoAfterAuthorizeCode(code, state, scope, rawParams);
    RequestAccessToken(code, status, page, reply);
  } catch (const std::exception& e) {
    AnswerFailure(aResponse, 500, e.what());
    return;
  } catch (...) {
    AnswerFailure(aResponse, 500, "unknown failure");
    return;
  }
  // Success needs a 2xx status and also the exact kSuccessText, which RequestAccessToken sets only
  // for a 200 reply.
  const bool succeeded = status >= 200 && status <= 299 && page == kSuccessText;
  // Status 0 means no request was made, which is neither success nor a failure page.
  if (!succeeded && status != 0) {
    // The endpoint's refusal as its description says it, else what was seen.
    TduxOAuth2ErrorReply refusal;
    try {
      refusal = ReadOAuth2ErrorReply(page);
    } catch (...) {
      // Not a JSON error reply: the text itself is the reason.
    }
    // If the body parses to a reply with error "invalid_grant" and no description, the page
    // becomes kFailureText followed by "invalid_grant".
    if (!refusal.Error.empty()) page = refusal.Error_Description.empty() ? refusal.Error : refusal.Error_Description;
    page = kFailureText + page;
  }
  // OnHTTPResponse may change both the status and the page before they are sent.
  DoHTTPResponse(status, page);
  // Nothing was requested (a handled OnBeforeAccessToken): the browser just gets an empty page.
  aResponse.ResponseNo = status == 0 ? 200 : status;
  if (!page.empty()) {
    aResponse.ContentType = "text/html";
    aResponse.CharSet = "utf-8";
    aResponse.ContentText = PageOf(page);
  }
}

// The failure page also passes through OnHTTPResponse, which may replace the status and the text.
// The content type is set even when the handler empties the text.
void TduxHTTPComponentClient_OAuth2::AnswerFailure(TduxIdHTTPResponseInfo& aResponse, int aStatus,
                                                   const std::string& aReason) {
  std::string page = kFailureText + aReason;
  int status = aStatus;
  DoHTTPResponse(status, page);
  aResponse.ResponseNo = status;
  aResponse.ContentType = "text/html";
  aResponse.CharSet = "utf-8";
  aResponse.ContentText = PageOf(page);
}

// ---- Token requests -----------------------------------------------------------------------------------------

std::unique_ptr<TduxIdHTTP> TduxHTTPComponentClient_OAuth2::CreateHTTPClient() { return std::make_unique<TduxIdHTTP>(); }

// Options are copied under FStateLock and the POST runs without it, so a slow endpoint does not
// block the getters.
TduxHTTPComponentClient_OAuth2::TPost TduxHTTPComponentClient_OAuth2::PostTokenRequest(const std::string& aURL,
                                                                                      const std::string& aParameters) {
  TPost post;
  TduxHTTPOAuth2_Options options;
  TduxHTTPClient_Options http;
  {
    std::lock_guard<std::mutex> g(FStateLock);
    options.Assign(FOAuth2Options);
    http.Assign(FHTTPClientOptions);
  }
  std::unique_ptr<TduxIdHTTP> client = CreateHTTPClient();
  // A username switches on HTTP Basic authentication with the stored username and password.
  if (!options.Username.empty()) {
    client->Request().BasicAuthentication = true;
    client->Request().Username = options.Username;
    client->Request().Password = options.Password;
  }
  client->Request().Accept = "application/json";
  client->Request().ContentType = "application/x-www-form-urlencoded";
  client->SetTLSOptions(http.TLSOptions);
  client->SetLogOptions(http.LogOptions);
  // Logging is on only when a log file name is set.
  client->SetLog(!http.LogOptions.FileName.empty());
  post.Requested = true;
  try {
    post.Body = client->Post(aURL, aParameters);
    post.Answered = true;
    post.Status = client->ResponseCode();
  } catch (const EduxIdHTTPProtocolException& e) {
    post.Answered = true;
    post.ProtocolError = true;
    post.Status = e.ErrorCode();
    post.Body = e.ErrorMessage();
  } catch (const std::exception& e) {
    post.Failure = e.what();
    post.FailureException = std::current_exception();
  }
  return post;
}

// The outputs are reset first, so a handled OnBeforeAccessToken leaves status 0, an empty page and
// an empty reply.
void TduxHTTPComponentClient_OAuth2::RequestAccessToken(const std::string& aCode, int& aStatus, std::string& aPageText,
                                                        std::string& aReply) {
  aStatus = 0;
  aPageText.clear();
  aReply.clear();
  const TduxHTTPOAuth_AuthorizationServer server = AuthorizationServerOptions();
  const std::string redirect = RedirectURI();
  TduxHTTPOAuth2_Options options;
  std::string verifier;
  {
    std::lock_guard<std::mutex> g(FStateLock);
    options.Assign(FOAuth2Options);
    verifier = FCodeVerifier;
  }
  // Every value is form-encoded: a code or secret holding "+", "&", "=" or "%" must arrive as it is.
  std::string parameters;
  // The code grant sends the code, while the client-credentials grant sends the scope instead.
  // Both send redirect_uri, client_id and client_secret when set.
  if (options.GrantType == TduxOAuth2GrantTypes::auth2Code) {
    parameters = "grant_type=authorization_code&code=" + EncodeFormValue(aCode);
  } else {
    parameters = "grant_type=client_credentials&scope=" + EncodeFormValue(server.GetScopeUnEncoded());
  }
  if (!redirect.empty()) parameters += "&redirect_uri=" + EncodeFormValue(redirect);
  if (!options.ClientId.empty()) parameters += "&client_id=" + EncodeFormValue(options.ClientId);
  if (!options.ClientSecret.empty()) parameters += "&client_secret=" + EncodeFormValue(options.ClientSecret);
  if (options.GrantType == TduxOAuth2GrantTypes::auth2Code && !verifier.empty())
    parameters += "&code_verifier=" + EncodeFormValue(verifier);

  std::string url = server.TokenURL;
  if (!DoBeforeAccessToken(url, parameters)) return;
  if (!IsHTTPS(url)) {
    // Never sent over a clear connection; and the one waiting for a token learns why at once.
    const std::string description = "The token URL must begin with https: " + url;
    // Status 500 with the reason as page text lets DoRedirectRequest show it as a failure.
    aStatus = 500;
    aPageText = description;
    DoErrorAccessToken("invalid_request", description, {}, {});
    return;
  }
  const TPost post = PostTokenRequest(url, parameters);
  // A transport failure becomes status 500, with the exception's message as the page and an
  // invalid_request event.
  if (!post.Answered) {
    aStatus = 500;
    aPageText = post.Failure;
    DoErrorAccessToken("invalid_request", post.Failure, {}, {});
    return;
  }
  aStatus = post.Status;
  if (post.ProtocolError) {
    aPageText = post.Body;
    // Only a 400 body is read as an OAuth 2.0 error reply. Other statuses pass the body on as the
    // description.
    if (post.Status == 400) {
      const TduxOAuth2ErrorReply error = ReadOAuth2ErrorReply(post.Body);
      DoErrorAccessToken(error.Error, error.Error_Description, error.Error_URI, post.Body);
    } else {
      DoErrorAccessToken("invalid_request", post.Body, {}, {});
    }
    return;
  }
  aReply = post.Body;
  const TduxOAuth2TokenReply reply = ReadOAuth2TokenReply(post.Body);
  // A reply whose fields fail OAuth2TokenReplyProblem becomes a 500, with that problem as the
  // page.
  if (const std::string problem = OAuth2TokenReplyProblem(reply); !problem.empty()) {
    aStatus = 500;
    aPageText = problem;
    DoErrorAccessToken("invalid_request", problem, {}, post.Body);
    return;
  }
  if (post.Status == 200) {
    aPageText = kSuccessText;
  } else {
    DoErrorAccessToken("invalid_request", post.Body, {}, {});
  }
  {
    std::lock_guard<std::mutex> g(FStateLock);
    // Cleared before the reply is announced, so a handled OnAfterAccessToken leaves no refresh
    // token from an earlier sign-in behind.
    FRefreshToken.clear();
  }
  if (DoAfterAccessToken(reply.Access_Token, reply.Token_Type, reply.Expires_In, reply.Refresh_Token, reply.Scope,
                         post.Body)) {
    int64_t expiresIn;
    bool schedule;
    {
      std::lock_guard<std::mutex> g(FStateLock);
      expiresIn = FExpiresIn;
      // The timer is armed at half the lifetime, and only for lifetimes above 60 seconds with a
      // refresh token. For example, expires_in 3600 schedules the refresh after 1800 seconds.
      schedule = !FRefreshToken.empty() && FExpiresIn > 60;
    }
    if (schedule) ScheduleRefresh(expiresIn / 2);
  }
}

// True for any 2xx status; the reply and the page text are passed back to the caller.
bool TduxHTTPComponentClient_OAuth2::DoRequestAccessToken(const std::string& aCode, std::string& aReply,
                                                          std::string& aPageText) {
  int status = 0;
  RequestAccessToken(aCode, status, aPageText, aReply);
  return status >= 200 && status <= 299;
}

// The token being spent is stored first, so ForgetRefreshToken can later tell whether a newer one
// has replaced it.
void TduxHTTPComponentClient_OAuth2::RequestRefreshToken(const std::string& aRefreshToken) {
  const TduxHTTPOAuth_AuthorizationServer server = AuthorizationServerOptions();
  TduxHTTPOAuth2_Options options;
  {
    std::lock_guard<std::mutex> g(FStateLock);
    FRefreshToken = aRefreshToken;
    options.Assign(FOAuth2Options);
  }
  // A refresh always sends the scope, even when empty, and never a redirect_uri or code_verifier.
  std::string parameters = "grant_type=refresh_token&refresh_token=" + EncodeFormValue(aRefreshToken) +
                           "&scope=" + EncodeFormValue(server.GetScopeUnEncoded());
  if (!options.ClientId.empty()) parameters += "&client_id=" + EncodeFormValue(options.ClientId);
  if (!options.ClientSecret.empty()) parameters += "&client_secret=" + EncodeFormValue(options.ClientSecret);

  std::string url = server.TokenURL;
  // A handled OnBeforeRefreshToken ends the refresh with no request and no event.
  if (!DoBeforeRefreshToken(url, parameters)) return;
  if (!IsHTTPS(url)) {
    DoErrorRefreshToken("invalid_request", "The token URL must begin with https: " + url, {}, {});
    return;
  }
  const TPost post = PostTokenRequest(url, parameters);
  // Unlike the code exchange, a transport failure is rethrown to the caller here.
  if (!post.Answered) std::rethrow_exception(post.FailureException);
  if (post.ProtocolError) {
    if (post.Status == 400) {
      const TduxOAuth2ErrorReply error = ReadOAuth2ErrorReply(post.Body);
      // A refresh token the endpoint refuses (revoked, expired) is never good again: it is forgotten and
      // the timer stops before the refusal is reported, since the report may raise on this thread.
      if (error.Error == "invalid_grant") ForgetRefreshToken(aRefreshToken);
      DoErrorRefreshToken(error.Error, error.Error_Description, error.Error_URI, post.Body);
    } else {
      DoErrorRefreshToken("invalid_request", post.Body, {}, {});
    }
    return;
  }
  if (post.Status != 200) return;
  const TduxOAuth2TokenReply reply = ReadOAuth2TokenReply(post.Body);
  if (const std::string problem = OAuth2TokenReplyProblem(reply); !problem.empty()) {
    DoErrorRefreshToken("invalid_request", problem, {}, post.Body);
    return;
  }
  if (DoAfterRefreshToken(reply.Access_Token, reply.Token_Type, reply.Expires_In, reply.Refresh_Token, reply.Scope,
                          post.Body)) {
    const int64_t expiresIn = ExpiresIn();
    // After a refresh the timer is armed for the whole new lifetime, with no 60-second floor, so
    // expires_in 3600 rearms it for 3600 seconds.
    if (expiresIn > 0) ScheduleRefresh(expiresIn);
  }
}

void TduxHTTPComponentClient_OAuth2::ForgetRefreshToken(const std::string& aRefreshToken) {
  {
    std::lock_guard<std::mutex> g(FStateLock);
    // A sign-in that finished meanwhile brought a token of its own, which stays.
    if (FRefreshToken != aRefreshToken) return;
    FRefreshToken.clear();
    FExpiresIn = 0;
  }
  // The timer is disabled after FStateLock is released, under FTimerLock alone.
  DisableTimer();
}

// ---- Timer --------------------------------------------------------------------------------------------------

void TduxHTTPComponentClient_OAuth2::ScheduleRefresh(int64_t aSeconds) {
  // The timer is made on first use, with callbacks that capture FLife. After ShutdownThreads kills
  // it, a tick that still fires finds the scope empty and touches nothing of this object.
  std::lock_guard<std::mutex> g(FTimerLock);
  if (!FTimer) {
    FTimer = std::make_unique<TduxTimer>("OAuth2 Timer");
    // A new timer runs at once with its default interval; it is re-armed below with ours.
    FTimer->SetEnabled(false);
    auto life = FLife;
    FTimer->OnTimer = [this, life](void*) {
      TduxLifeScope scope(life);
      if (scope) DoRefreshTimer();
    };
    FTimer->OnException = [this, life](TduxTimer*, const std::exception_ptr& aException) {
      TduxLifeScope scope(life);
      if (scope) DoRefreshTimerException(aException);
    };
  }
  // Any running schedule is dropped before the new one. Seconds outside 1 to INT32_MAX / 1000
  // (2147483) leave the timer disabled, so 1800 seconds becomes 1800000 ms but 30 days does not
  // fit.
  if (FTimer->Enabled()) FTimer->SetEnabled(false);
  if (aSeconds > 0 && aSeconds <= INT32_MAX / 1000) {
    FTimer->SetInterval(static_cast<int32_t>(aSeconds * 1000));
    FTimer->SetEnabled(true);
  }
}

void TduxHTTPComponentClient_OAuth2::DisableTimer() {
  std::lock_guard<std::mutex> g(FTimerLock);
  if (FTimer && FTimer->Enabled()) FTimer->SetEnabled(false);
}

// The timer is moved out under FTimerLock and freed after the lock is released, since a tick in
// progress calls DisableTimer, which takes that lock.
void TduxHTTPComponentClient_OAuth2::StopTimer() {
  std::unique_ptr<TduxTimer> timer;
  {
    std::lock_guard<std::mutex> g(FTimerLock);
    timer = std::move(FTimer);
  }
  if (timer) FreeTimer(timer);
}

void TduxHTTPComponentClient_OAuth2::DoRefreshTimer() {
  // Disabled before the request so the tick does not repeat during it. A successful refresh
  // re-arms the timer through ScheduleRefresh.
  DisableTimer();
  const std::string token = RefreshToken();
  if (!token.empty()) RequestRefreshToken(token);
}

void TduxHTTPComponentClient_OAuth2::DoRefreshTimerException(const std::exception_ptr& aException) {
  // Timer failures are reported only to an OnAuthTokenError handler, with "TimerException" as the
  // error.
  TduxOnAuthTokenError handler = OnAuthTokenError();
  if (handler) handler(this, "TimerException", ExceptionMessage(aException), {});
}

// ---- Events -------------------------------------------------------------------------------------------------

bool TduxHTTPComponentClient_OAuth2::DoBeforeAuthorizeCode(std::string& aURL) {
  bool handled = false;
  // Each Do* event method returns true when no handler marked the event handled, meaning the
  // built-in step goes on.
  if (const auto handler = OnBeforeAuthorizeCode.Get()) handler(this, aURL, handled);
  return !handled;
}

bool TduxHTTPComponentClient_OAuth2::DoAfterAuthorizeCode(const std::string& aCode, const std::string& aState,
                                                          const std::string& aScope, const std::string& aRawParams) {
  bool handled = false;
  if (const auto handler = OnAfterAuthorizeCode.Get()) handler(this, aCode, aState, aScope, aRawParams, handled);
  return !handled;
}

void TduxHTTPComponentClient_OAuth2::DoErrorAuthorizeCode(const std::string& aError,
                                                          const std::string& aError_Description,
                                                          const std::string& aError_URI, const std::string& aState,
                                                          const std::string& aRawParams) {
  // The specific event fires first, then the common token-error path.
  if (const auto handler = OnErrorAuthorizeCode.Get())
    handler(this, aError, aError_Description, aError_URI, aState, aRawParams);
  DoAuthTokenError(aError, aError_Description, aRawParams);
}

bool TduxHTTPComponentClient_OAuth2::DoBeforeAccessToken(std::string& aURL, std::string& aParameters) {
  bool handled = false;
  if (const auto handler = OnBeforeAccessToken.Get()) handler(this, aURL, aParameters, handled);
  return !handled;
}

bool TduxHTTPComponentClient_OAuth2::DoAfterAccessToken(const std::string& aAccess_Token,
                                                        const std::string& aToken_Type,
                                                        const std::string& aExpires_In,
                                                        const std::string& aRefresh_Token, const std::string& aScope,
                                                        const std::string& aRawParams) {
  bool handled = false;
  if (const auto handler = OnAfterAccessToken.Get())
    handler(this, aAccess_Token, aToken_Type, aExpires_In, aRefresh_Token, aScope, aRawParams, handled);
  if (handled) return false;
  // Kept before the token is announced, so that whoever receives it finds the refresh token in place.
  {
    std::lock_guard<std::mutex> g(FStateLock);
    FRefreshToken = aRefresh_Token;
    FExpiresIn = SecondsOf(aExpires_In);
  }
  DoAuthToken(aToken_Type, aAccess_Token, aRawParams);
  return true;
}

void TduxHTTPComponentClient_OAuth2::DoErrorAccessToken(const std::string& aError,
                                                        const std::string& aError_Description,
                                                        const std::string& aError_URI, const std::string& aRawParams) {
  if (const auto handler = OnErrorAccessToken.Get()) handler(this, aError, aError_Description, aError_URI, aRawParams);
  DoAuthTokenError(aError, aError_Description, aRawParams);
}

bool TduxHTTPComponentClient_OAuth2::DoBeforeRefreshToken(std::string& aURL, std::string& aParameters) {
  bool handled = false;
  if (const auto handler = OnBeforeRefreshToken.Get()) handler(this, aURL, aParameters, handled);
  return !handled;
}

bool TduxHTTPComponentClient_OAuth2::DoAfterRefreshToken(const std::string& aAccess_Token,
                                                         const std::string& aToken_Type,
                                                         const std::string& aExpires_In,
                                                         const std::string& aRefresh_Token, const std::string& aScope,
                                                         const std::string& aRawParams) {
  bool handled = false;
  if (const auto handler = OnAfterRefreshToken.Get())
    handler(this, aAccess_Token, aToken_Type, aExpires_In, aRefresh_Token, aScope, aRawParams, handled);
  if (handled) return false;
  {
    std::lock_guard<std::mutex> g(FStateLock);
    // A refresh reply without a new refresh token keeps the one just spent.
    if (!aRefresh_Token.empty()) FRefreshToken = aRefresh_Token;
    FExpiresIn = SecondsOf(aExpires_In);
  }
  DoAuthToken(aToken_Type, aAccess_Token, aRawParams);
  return true;
}

void TduxHTTPComponentClient_OAuth2::DoErrorRefreshToken(const std::string& aError,
                                                         const std::string& aError_Description,
                                                         const std::string& aError_URI,
                                                         const std::string& aRawParams) {
  if (const auto handler = OnErrorRefreshToken.Get())
    handler(this, aError, aError_Description, aError_URI, aRawParams);
  DoAuthTokenError(aError, aError_Description, aRawParams);
}

void TduxHTTPComponentClient_OAuth2::DoHTTPResponse(int& aCode, std::string& aText) {
  // Both values are passed by reference, so a handler can replace the status and the page.
  if (const auto handler = OnHTTPResponse.Get()) handler(this, aCode, aText);
}
