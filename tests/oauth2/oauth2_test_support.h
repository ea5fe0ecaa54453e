#pragma once
// What the sign-in tests share: a libcurl "browser" that follows a consent URL the way a real one does, a
// recorder of the token events that waits on a condition, and a scripted token endpoint on the sandbox.

#include <chrono>
#include <map>
#include <condition_variable>
#include <cstdint>
#include <sys/types.h>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "duxHTTP_OAuth2_Client.h"
#include "duxSandbox_Server.h"

struct TBrowserVisit {
  std::string URL;
  long Status = 0;
  std::string Body;
  std::string FinalURL;
  std::string Location;  // where a redirect not followed points
  std::string Error;
};

// Every URL handed to it is recorded; with Follow on, it is fetched on a thread of its own (as a browser
// would, without holding up the caller), following redirects from the sandbox back to the listener.
class TBrowser {
public:
  explicit TBrowser(std::string aCAFile) : FCAFile(std::move(aCAFile)) {}
  ~TBrowser() { WaitAll(); }
  bool Follow = true;
  // What Open answers (a refused browser).
  bool Accept = true;

  bool Open(const std::string& aURL);
  void WaitAll();
  std::vector<TBrowserVisit> Visits();
  // A plain GET, on the calling thread, of an http or https URL (redirects not followed).
  static TBrowserVisit Fetch(const std::string& aURL, const std::string& aCAFile, bool aFollow);
  // A form POST (application/x-www-form-urlencoded), redirects not followed.
  static TBrowserVisit PostForm(const std::string& aURL, const std::string& aBody, const std::string& aCAFile);

private:
  std::string FCAFile;
  std::mutex FLock;
  std::vector<TBrowserVisit> FVisits;
  std::vector<std::thread> FThreads;
};

// Token events of one client, waited for on a condition.
class TTokenEvents {
public:
  void Attach(TduxHTTPComponentClient_OAuth2& aClient);
  // Waits until at least aCount tokens (or errors) have arrived; false after aTimeout.
  bool WaitTokens(std::size_t aCount, std::chrono::milliseconds aTimeout = std::chrono::seconds(20));
  bool WaitErrors(std::size_t aCount, std::chrono::milliseconds aTimeout = std::chrono::seconds(20));

  struct TToken {
    std::string Type, Token, Data;
  };
  struct TError {
    std::string Error, Description, Data;
  };
  std::vector<TToken> Tokens();
  std::vector<TError> Errors();

private:
  std::mutex FLock;
  std::condition_variable FCond;
  std::vector<TToken> FTokens;
  std::vector<TError> FErrors;
};

// A token endpoint on the sandbox whose reply the test sets; it keeps every form body it receives.
class TScriptedTokenEndpoint {
public:
  TScriptedTokenEndpoint(TduxSandboxServer& aServer, const std::string& aPath);
  void Reply(int aStatus, std::string aBody);
  std::vector<std::string> Bodies();
  std::vector<std::string> Authorizations();

private:
  std::mutex FLock;
  int FStatus = 200;
  std::string FBody = "{}";
  std::vector<std::string> FBodies;
  std::vector<std::string> FAuthorizations;
};

// Decodes an application/x-www-form-urlencoded body into its pairs, in order.
std::vector<std::pair<std::string, std::string>> FormPairs(const std::string& aBody);
std::string FormValue(const std::string& aBody, const std::string& aName);
// A query parameter of a URL, decoded; empty when absent.
std::string QueryValue(const std::string& aURL, const std::string& aName);

// A program run as a child with its standard output and error on pipes, read without blocking past a
// deadline. aEnvironment adds to (or, with an empty value, removes from) the test's own environment;
// aInput is written to its standard input, which is then closed.
class TChild {
public:
  using Clock = std::chrono::steady_clock;
  TChild(const std::string& aProgram, const std::vector<std::string>& aArgs,
         const std::map<std::string, std::string>& aEnvironment = {}, const std::string& aInput = {});
  ~TChild();
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  // Reads standard error until it holds aNeedle (from position aFrom on) or the deadline passes.
  bool WaitInError(const std::string& aNeedle, Clock::time_point aDeadline) {
    return WaitInErrorFrom(0, aNeedle, aDeadline);
  }
  bool WaitInErrorFrom(std::size_t aFrom, const std::string& aNeedle, Clock::time_point aDeadline);
  // Reads both pipes to their end and reaps the child; its exit status, or -1 past the deadline.
  int Finish(Clock::time_point aDeadline);

  std::string Out, Err;

private:
  bool Pump(Clock::time_point aDeadline);

  pid_t FPid = -1;
  int FOut = -1, FErr = -1;
  bool FOutOpen = true, FErrOpen = true;
};
