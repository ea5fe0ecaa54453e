#pragma once
// The part of an OAuth client that every grant shares: where the provider is, the local listener that
// receives the browser's redirect, and handing the consent page to the browser.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "duxHTTP_AuthToken.h"
#include "duxHTTP_WebBrowser.h"
#include "duxWS_HTTPServer.h"

class TduxHTTPOAuthLogFile : public TduxSocketLogFile {};

// The provider's two endpoints and the scopes asked for.
class TduxHTTPOAuth_AuthorizationServer {
public:
  std::string AuthURL;
  // One scope per line.
  std::vector<std::string> Scope;
  std::string TokenURL;

  void Assign(const TduxHTTPOAuth_AuthorizationServer& aSource) {
    AuthURL = aSource.AuthURL;
    Scope = aSource.Scope;
    TokenURL = aSource.TokenURL;
  }
  // Every line trimmed, joined with single blanks.
  std::string GetScopeUnEncoded() const;
  // GetScopeUnEncoded through EncodeScopeValue.
  std::string GetScope() const;
};

// Percent-encoding of a URL path (an existing "%XX" escape kept; "/", ":", "&", "=", "?" kept).
std::string EncodeURLPathValue(std::string_view aValue);
// EncodeURLPathValue, then "/" as "%2F" and ":" as "%3A".
std::string EncodeScopeValue(std::string_view aValue);
// A value of a query or of an application/x-www-form-urlencoded body: everything but letters, digits and
// "-._~" becomes "%XX" (a blank too, as "%20").
std::string EncodeFormValue(std::string_view aValue);

// Where the redirect listener binds and what it announces.
class TduxHTTPOAuth_LocalServerOptions {
public:
  std::string IP = "127.0.0.1";
  // 0: a free port, chosen when the listener starts.
  int32_t Port = 8080;
  // When set, announced instead of the listener's own URL.
  std::string RedirectURL;
  bool SSL = false;
  TduxHTTPServerTLS_Options SSLOptions;
  TduxHTTPOAuthLogFile LogOptions;

  void Assign(const TduxHTTPOAuth_LocalServerOptions& aSource) {
    IP = aSource.IP;
    Port = aSource.Port;
    RedirectURL = aSource.RedirectURL;
    SSL = aSource.SSL;
    SSLOptions.Assign(aSource.SSLOptions);
    LogOptions.Assign(aSource.LogOptions);
  }
  // RedirectURL when set, else "http://IP:Port" ("https://" with SSL), no trailing slash.
  std::string GetURL() const;
};

class TduxHTTPComponentClient_OAuth : public TduxHTTPComponentClientAuthToken_Base {
public:
  TduxHTTPComponentClient_OAuth() = default;
  // Stops and frees the listener. A derived class stops it in its own destructor first, since the listener's
  // threads call into the derived part.
  ~TduxHTTPComponentClient_OAuth() override;

  void Start() override = 0;
  // Stops the listener.
  virtual void Stop();

  TduxHTTPOAuth_AuthorizationServer AuthorizationServerOptions() const;
  void SetAuthorizationServerOptions(const TduxHTTPOAuth_AuthorizationServer& aValue);
  TduxHTTPOAuth_LocalServerOptions LocalServerOptions() const;
  void SetLocalServerOptions(const TduxHTTPOAuth_LocalServerOptions& aValue);

  // The redirect URI announced to the provider: GetURL, with the port the listener actually bound when the
  // options ask for port 0.
  std::string RedirectURI() const;
  // Whether the listener exists and listens.
  bool LocalServerActive() const;
  // Number of bindings of the listener (0 when there is none).
  std::size_t LocalServerBindingCount() const;

  // Replaces the process-wide opener for this client; empty: the process-wide one.
  void SetWebBrowserOpener(TduxWebBrowserOpener aOpener);

protected:
  // The listener's GET handler, on the connection's thread.
  virtual void DoRedirectRequest(TduxIdContext& aContext, TduxIdHTTPRequestInfo& aRequest,
                                 TduxIdHTTPResponseInfo& aResponse) = 0;
  // Makes the listener on first use, copies the log settings, and unless it is already listening binds
  // IP and port from the options and activates it (a bind failure raises).
  virtual void StartLocalServer();
  // Deactivates the listener and clears its bindings. Safe from inside DoRedirectRequest.
  virtual void StopLocalServer();
  // Hands the URL to the browser; false when that was refused.
  bool OpenWebBrowser(const std::string& aURL);
  // Deactivates the listener and waits for its threads; for destructors.
  void ShutdownLocalServer();

  mutable std::mutex FOptionsLock;
  TduxHTTPOAuth_AuthorizationServer FAuthorizationServerOptions;
  TduxHTTPOAuth_LocalServerOptions FLocalServerOptions;
  TduxWebBrowserOpener FOpener;

private:
  // Guards the listener pointer and its bindings, never held while the listener stops (a stop waits for the
  // connection threads, which may be waiting for this lock).
  mutable std::mutex FServerLock;
  std::unique_ptr<TduxWSHTTPServer> FHTTPServer;
};
