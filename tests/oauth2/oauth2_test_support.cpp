#include "oauth2_test_support.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// libcurl calls this for each chunk of body. Returning the full byte count tells it every byte was
// taken; a smaller count would abort the transfer.
size_t CollectBody(char* aData, size_t aSize, size_t aCount, void* aUser) {
  static_cast<std::string*>(aUser)->append(aData, aSize * aCount);
  return aSize * aCount;
}

// Undoes form encoding: '+' becomes a space and "%XY" becomes the byte with hex value XY, so
// "a%2Fb+c" gives "a/b c". A '%' with fewer than two characters after it is copied as is, so "x%4"
// stays "x%4".
std::string Decode(const std::string& aText) {
  std::string out;
  for (std::size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] == '+') {
      out += ' ';
    } else if (aText[i] == '%' && i + 2 < aText.size()) {
      out += static_cast<char>(std::stoi(aText.substr(i + 1, 2), nullptr, 16));
      // Moves i onto the second hex digit, so the loop's own increment lands on the character
      // after the escape.
      i += 2;
    } else {
      out += aText[i];
    }
  }
  return out;
}

}  // namespace

namespace {

// Runs one blocking request on a fresh easy handle and turns the outcome into a TBrowserVisit; a
// non-null aForm makes it a POST of that body. Status stays 0 when no response arrived, and Error
// stays empty on success.
TBrowserVisit Visit(const std::string& aURL, const std::string& aCAFile, bool aFollow, const std::string* aForm) {
  TBrowserVisit visit;
  visit.URL = aURL;
  CURL* curl = curl_easy_init();
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, aURL.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, aCAFile.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, aFollow ? 1L : 0L);
  // At most five redirects are followed, and only to http or https URLs.
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  // Keeps libcurl from using signals for its timeout, since several browser threads may run
  // requests at once.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &visit.Body);
  // libcurl sends POSTFIELDS as an application/x-www-form-urlencoded POST and keeps only the
  // pointer, which holds because aForm outlives the perform call.
  if (aForm) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, aForm->c_str());
  const CURLcode code = curl_easy_perform(curl);
  // The detailed text libcurl wrote into the error buffer is preferred; when it wrote none, the
  // generic message for the code is used.
  if (code != CURLE_OK) visit.Error = error[0] ? error : curl_easy_strerror(code);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &visit.Status);
  char* final = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final);
  if (final) visit.FinalURL = final;
  char* location = nullptr;
  // Filled when the last response was a redirect that was not followed, so unfollowed fetches and
  // form posts can report its target.
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
  if (location) visit.Location = location;
  // The effective and redirect URL strings belong to the handle, so they are copied into visit
  // before cleanup frees them.
  curl_easy_cleanup(curl);
  return visit;
}

}  // namespace

TBrowserVisit TBrowser::Fetch(const std::string& aURL, const std::string& aCAFile, bool aFollow) {
  return Visit(aURL, aCAFile, aFollow, nullptr);
}

TBrowserVisit TBrowser::PostForm(const std::string& aURL, const std::string& aBody, const std::string& aCAFile) {
  return Visit(aURL, aCAFile, false, &aBody);
}

// Records nothing and returns false when Accept is off. Otherwise the URL is recorded at once;
// with Follow on, a thread later replaces that slot with the full visit, so Visits can show a bare
// URL until WaitAll has joined it.
bool TBrowser::Open(const std::string& aURL) {
  std::lock_guard<std::mutex> g(FLock);
  if (!Accept) return false;
  // An index is kept rather than a reference because later push_backs may move the vector's
  // storage.
  const std::size_t index = FVisits.size();
  TBrowserVisit visit;
  visit.URL = aURL;
  FVisits.push_back(std::move(visit));
  if (Follow) {
    FThreads.emplace_back([this, aURL, index] {
      // The fetch runs without the lock, so other Opens and Visits calls are not held up while it
      // waits on the network.
      TBrowserVisit visit = Fetch(aURL, FCAFile, true);
      std::lock_guard<std::mutex> lock(FLock);
      FVisits[index] = std::move(visit);
    });
  }
  return true;
}

// Threads are moved out under the lock and joined without it, because each thread needs FLock to
// store its result and joining while holding the lock would deadlock.
void TBrowser::WaitAll() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(FLock);
    threads.swap(FThreads);
  }
  for (auto& t : threads) t.join();
}

std::vector<TBrowserVisit> TBrowser::Visits() {
  std::lock_guard<std::mutex> g(FLock);
  return FVisits;
}

// Both callbacks hold this, so the recorder must outlive any event the client can still fire. Each
// arrival is appended under FLock and wakes every waiter, since token and error waits share one
// condition.
void TTokenEvents::Attach(TduxHTTPComponentClient_OAuth2& aClient) {
  aClient.SetOnAuthToken([this](TduxComponent_Base*, const std::string& aType, const std::string& aToken,
                                const std::string& aData) {
    std::lock_guard<std::mutex> g(FLock);
    FTokens.push_back({aType, aToken, aData});
    FCond.notify_all();
  });
  aClient.SetOnAuthTokenError([this](TduxComponent_Base*, const std::string& aError, const std::string& aDescription,
                                     const std::string& aData) {
    std::lock_guard<std::mutex> g(FLock);
    FErrors.push_back({aError, aDescription, aData});
    FCond.notify_all();
  });
}

// The predicate form rechecks after spurious wakeups. The result is the predicate's value at
// return, so it is true at once when aCount has already been reached or is 0.
bool TTokenEvents::WaitTokens(std::size_t aCount, std::chrono::milliseconds aTimeout) {
  std::unique_lock<std::mutex> g(FLock);
  return FCond.wait_for(g, aTimeout, [&] { return FTokens.size() >= aCount; });
}

bool TTokenEvents::WaitErrors(std::size_t aCount, std::chrono::milliseconds aTimeout) {
  std::unique_lock<std::mutex> g(FLock);
  return FCond.wait_for(g, aTimeout, [&] { return FErrors.size() >= aCount; });
}

std::vector<TTokenEvents::TToken> TTokenEvents::Tokens() {
  std::lock_guard<std::mutex> g(FLock);
  return FTokens;
}

std::vector<TTokenEvents::TError> TTokenEvents::Errors() {
  std::lock_guard<std::mutex> g(FLock);
  return FErrors;
}

// The route stores each request body and authorization header in arrival order under FLock. It
// answers with the status and body Reply last set, which are 200 and "{}" until Reply is called.
TScriptedTokenEndpoint::TScriptedTokenEndpoint(TduxSandboxServer& aServer, const std::string& aPath) {
  aServer.Router().Add("POST", aPath, [this](const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) {
    std::lock_guard<std::mutex> g(FLock);
    FBodies.push_back(aRequest.Body);
    FAuthorizations.push_back(aRequest.Header("authorization"));
    aResponse.SetJSON(FStatus, FBody);
  });
}

void TScriptedTokenEndpoint::Reply(int aStatus, std::string aBody) {
  std::lock_guard<std::mutex> g(FLock);
  FStatus = aStatus;
  FBody = std::move(aBody);
}

std::vector<std::string> TScriptedTokenEndpoint::Bodies() {
  std::lock_guard<std::mutex> g(FLock);
  return FBodies;
}

std::vector<std::string> TScriptedTokenEndpoint::Authorizations() {
  std::lock_guard<std::mutex> g(FLock);
  return FAuthorizations;
}

// Splits on '&', then at the first '=': "a=1&&b&c=x=y" gives (a,1), (b,""), (c,"x=y"). Empty
// pieces are dropped, and an empty body gives no pairs.
std::vector<std::pair<std::string, std::string>> FormPairs(const std::string& aBody) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // Using <= means the piece after the last '&' (or the whole body when there is none) is still
  // visited; start then passes size and ends the loop.
  while (start <= aBody.size()) {
    std::size_t end = aBody.find('&', start);
    if (end == std::string::npos) end = aBody.size();
    const std::string part = aBody.substr(start, end - start);
    const std::size_t eq = part.find('=');
    if (!part.empty()) {
      pairs.emplace_back(Decode(part.substr(0, eq)), eq == std::string::npos ? "" : Decode(part.substr(eq + 1)));
    }
    start = end + 1;
  }
  return pairs;
}

// The first pair with that name wins; an absent name and an empty value both give an empty string.
std::string FormValue(const std::string& aBody, const std::string& aName) {
  for (const auto& [name, value] : FormPairs(aBody))
    if (name == aName) return value;
  return {};
}

std::string QueryValue(const std::string& aURL, const std::string& aName) {
  const std::size_t q = aURL.find('?');
  if (q == std::string::npos) return {};
  return FormValue(aURL.substr(q + 1), aName);
}

// ---- TChild ----

TChild::TChild(const std::string& aProgram, const std::vector<std::string>& aArgs,
               const std::map<std::string, std::string>& aEnvironment, const std::string& aInput) {
  // Pipes are opened close-on-exec so the child keeps only the ends duplicated onto 0, 1 and 2,
  // since dup2 clears the flag on the copies. Failures are recorded by EXPECT, and construction
  // goes on.
  int out[2], err[2], in[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> env;
  // With aEnvironment {"HOME": ""} the child gets no HOME, and with {"HOME": "/x"} it gets HOME=/x
  // in place of the inherited one.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!aEnvironment.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : aEnvironment)
    if (!value.empty()) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into env's strings, which stay alive until posix_spawn has returned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(aProgram.c_str()));
  for (const auto& a : aArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // posix_spawn does not search PATH, so aProgram has to be a path; argv[0] is that same string.
  EXPECT_EQ(posix_spawn(&FPid, aProgram.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copies of the child's ends so reads on out and err reach end of file
  // once the child exits; closing in[1] later gives the child end of input.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // The input is small (a request body); a child that stops reading early must not block the test.
  signal(SIGPIPE, SIG_IGN);
  // Loops over partial writes. An error such as EPIPE from a child that has already exited stops
  // the writing instead of ending the test process.
  for (std::size_t done = 0; done < aInput.size();) {
    const ssize_t n = write(in[1], aInput.data() + done, aInput.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(in[1]);
  FOut = out[0];
  FErr = err[0];
}

// A child not reaped by Finish is killed and reaped here, so it neither keeps running nor stays a
// zombie.
TChild::~TChild() {
  if (FPid > 0) {
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
  close(FOut);
  close(FErr);
}

// Also returns false when both pipes close without the needle. Passing an earlier Err.size() as
// aFrom searches only the output that came after it.
bool TChild::WaitInErrorFrom(std::size_t aFrom, const std::string& aNeedle, Clock::time_point aDeadline) {
  while (Err.find(aNeedle, aFrom) == std::string::npos) {
    if (!Pump(aDeadline)) return false;
  }
  return true;
}

// Both pipes are drained before waiting, so a child blocked on a full pipe can exit. On timeout
// FPid stays set and the destructor kills the child; setting it to -1 after reaping keeps the
// destructor from signalling a reused pid.
int TChild::Finish(Clock::time_point aDeadline) {
  while (FOutOpen || FErrOpen) {
    if (!Pump(aDeadline)) return -1;
  }
  int status = 0;
  waitpid(FPid, &status, 0);
  FPid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes one poll over the pipes still open, for at most the time left. A closed pipe is given fd
// -1, which poll ignores. Returns false on a passed deadline, no open pipe, timeout or poll error.
bool TChild::Pump(Clock::time_point aDeadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - Clock::now()).count();
  if (left <= 0 || (!FOutOpen && !FErrOpen)) return false;
  pollfd fds[2] = {{FOutOpen ? FOut : -1, POLLIN, 0}, {FErrOpen ? FErr : -1, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(left)) <= 0) return false;
  char buffer[4096];
  // Any revents, POLLHUP included, leads to a read; a read of 0 or an error marks that pipe
  // closed.
  if (fds[0].revents) {
    const ssize_t n = read(FOut, buffer, sizeof buffer);
    if (n > 0) Out.append(buffer, static_cast<std::size_t>(n));
    else FOutOpen = false;
  }
  if (fds[1].revents) {
    const ssize_t n = read(FErr, buffer, sizeof buffer);
    if (n > 0) Err.append(buffer, static_cast<std::size_t>(n));
    else FErrOpen = false;
  }
  return true;
}
