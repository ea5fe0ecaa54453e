#pragma once
// The Calendar API routes over one store, called through the router as the server calls them, with a test
// sign-in that lets a call act as any user.

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "SandboxTestClient.h"
#include "duxSandbox_CalendarAuth.h"
#include "duxSandbox_CalendarRoutes.h"
#include "duxSandbox_CalendarStore.h"
#include "duxSandbox_OAuth2.h"
#include "duxSandbox_Router.h"

inline const std::string kAlice = "alice@example.test";
inline const std::string kBob = "bob@example.test";

// "Bearer as:<email>" acts as that user with write access, "Bearer as-ro:<email>" only reads. Other
// credentials go through the provider's check as in the server.
class TTestAuth : public TduxSandboxCalendarAuth {
public:
  using TduxSandboxCalendarAuth::TduxSandboxCalendarAuth;
  bool Authorize(const TduxSandboxRequest& aRequest, bool aWrite, TduxSandboxCaller& aCaller,
                 TduxSandboxResponse& aResponse) const override {
    std::string header = aRequest.Header("authorization");
    for (const char* prefix : {"Bearer as:", "Bearer as-ro:"}) {
      std::string p = prefix;
      if (header.rfind(p, 0) != 0) continue;
      aCaller.Email = header.substr(p.size());
      aCaller.CanWrite = p == "Bearer as:";
      if (aWrite && !aCaller.CanWrite) {
        aResponse.SetError(403, "Request had insufficient authentication scopes.", "insufficientPermissions");
        return false;
      }
      return true;
    }
    return TduxSandboxCalendarAuth::Authorize(aRequest, aWrite, aCaller, aResponse);
  }
};

struct TCall {
  int Status = 0;
  nlohmann::json Body;
  std::string ETag;
  std::string Reason() const {
    return Body.is_object() && Body.contains("error") ? Body["error"]["errors"][0]["reason"].get<std::string>() : "";
  }
};

class SandboxCalendarFixture : public ::testing::Test {
protected:
  void SetUp() override {
    RegisterSandboxCalendarRoutes(Router, Store, Auth);
    Store.SetClock([this] { return NowMs; });
  }

  // aUser: an e-mail (acting as that user), a whole "Bearer ..." credential, or empty for none.
  TCall Call(const std::string& aMethod, const std::string& aPath, const nlohmann::json& aBody = nullptr,
             const std::string& aUser = kAlice, TduxSandboxHeaders aHeaders = {}) {
    TduxSandboxRequest q;
    q.Method = aMethod;
    std::string path = "/calendar/v3" + aPath;
    std::size_t mark = path.find('?');
    q.Path = path.substr(0, mark);
    if (mark != std::string::npos) q.Query = path.substr(mark + 1);
    q.Authority = "127.0.0.1";
    q.Protocol = "h2";
    if (!aUser.empty())
      q.Headers.emplace_back("authorization", aUser.rfind("Bearer ", 0) == 0 ? aUser : "Bearer as:" + aUser);
    for (auto& h : aHeaders) q.Headers.push_back(h);
    if (!aBody.is_null()) q.Body = aBody.dump();
    TduxSandboxResponse r;
    Router.Handle(q, r);
    TCall call;
    call.Status = r.Status;
    call.ETag = r.Header("etag");
    if (!r.Body.empty()) call.Body = nlohmann::json::parse(r.Body);
    if (AdvanceClock) NowMs += 1000;  // every call a second later, so "updated" orders calls
    return call;
  }

  static std::string Events(const std::string& aCalendar) { return "/calendars/" + FormEncode(aCalendar) + "/events"; }

  // An event on a calendar (alice's primary by default); returns its id.
  std::string Insert(const nlohmann::json& aEvent, const std::string& aCalendar = "primary",
                     const std::string& aUser = kAlice) {
    TCall c = Call("POST", Events(aCalendar), aEvent, aUser);
    EXPECT_EQ(c.Status, 200) << c.Body.dump();
    return c.Body.value("id", std::string());
  }

  static nlohmann::json Timed(const std::string& aSummary, const std::string& aStart, const std::string& aEnd) {
    return {{"summary", aSummary}, {"start", {{"dateTime", aStart}}}, {"end", {{"dateTime", aEnd}}}};
  }
  // A series of UTC times: the service wants a series' times to name their zone.
  static nlohmann::json Series(const std::string& aSummary, const std::string& aStart, const std::string& aEnd,
                               const std::string& aRule) {
    nlohmann::json ev = Timed(aSummary, aStart, aEnd);
    ev["start"]["timeZone"] = "UTC";
    ev["end"]["timeZone"] = "UTC";
    ev["recurrence"] = nlohmann::json::array({aRule});
    return ev;
  }
  static nlohmann::json AllDay(const std::string& aSummary, const std::string& aStart, const std::string& aEnd) {
    return {{"summary", aSummary}, {"start", {{"date", aStart}}}, {"end", {{"date", aEnd}}}};
  }

  int64_t NowMs = 1'779'000'000'000;  // May 2026
  bool AdvanceClock = true;
  TduxSandboxOAuth2Provider Provider;
  TTestAuth Auth{Provider};
  TduxSandboxCalendarStore Store;
  TduxSandboxRouter Router;
};
