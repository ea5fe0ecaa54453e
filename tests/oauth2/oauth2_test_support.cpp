#include "oauth2_test_support.h"

#include <curl/curl.h>

namespace {

size_t CollectBody(char* aData, size_t aSize, size_t aCount, void* aUser) {
  static_cast<std::string*>(aUser)->append(aData, aSize * aCount);
  return aSize * aCount;
}

std::string Decode(const std::string& aText) {
  std::string out;
  for (std::size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] == '+') {
      out += ' ';
    } else if (aText[i] == '%' && i + 2 < aText.size()) {
      out += static_cast<char>(std::stoi(aText.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += aText[i];
    }
  }
  return out;
}

}  // namespace

namespace {

TBrowserVisit Visit(const std::string& aURL, const std::string& aCAFile, bool aFollow, const std::string* aForm) {
  TBrowserVisit visit;
  visit.URL = aURL;
  CURL* curl = curl_easy_init();
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, aURL.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, aCAFile.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, aFollow ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &visit.Body);
  if (aForm) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, aForm->c_str());
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) visit.Error = error[0] ? error : curl_easy_strerror(code);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &visit.Status);
  char* final = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final);
  if (final) visit.FinalURL = final;
  char* location = nullptr;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
  if (location) visit.Location = location;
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

bool TBrowser::Open(const std::string& aURL) {
  std::lock_guard<std::mutex> g(FLock);
  if (!Accept) return false;
  const std::size_t index = FVisits.size();
  TBrowserVisit visit;
  visit.URL = aURL;
  FVisits.push_back(std::move(visit));
  if (Follow) {
    FThreads.emplace_back([this, aURL, index] {
      TBrowserVisit visit = Fetch(aURL, FCAFile, true);
      std::lock_guard<std::mutex> lock(FLock);
      FVisits[index] = std::move(visit);
    });
  }
  return true;
}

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

std::vector<std::pair<std::string, std::string>> FormPairs(const std::string& aBody) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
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
