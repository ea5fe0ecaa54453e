// The Calendar API's resources without a store: colours, settings (list, get, paging, sync, watch) and the
// discovery document, over HTTP/2 and HTTP/1.1 with a provider token.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "SandboxTestClient.h"
#include "SandboxTestJWT.h"
#include "duxSandbox_Server.h"

using nlohmann::json;

namespace {

// Reads the named file from the reference directory in full and parses it. A missing or malformed
// file leaves json::parse to throw, which fails the calling test.
json ReadReference(const std::string& aName) {
  std::ifstream in(std::string(VANTREL_REFERENCE_DIR) + "/" + aName, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// Each test gets a fresh server with test routes turned off, a calendar.readonly access token from
// that server's own OAuth2 provider, and a client speaking the suite's protocol parameter.
class CalendarStatic : public ::testing::TestWithParam<TProto> {
protected:
  void SetUp() override {
    TduxSandboxServerOptions options;
    options.TestRoutes = false;
    Server = std::make_unique<TduxSandboxServer>(options);
    Server->Start();
    Token = Server->OAuth2().IssueAccessToken(TduxSandboxOAuth2Provider::kDefaultClientId,
                                              "https://www.googleapis.com/auth/calendar.readonly");
    // The client is made after Start, from the server's CA file and port, so it trusts and reaches
    // this test's server only.
    Client = std::make_unique<TCurlClient>(Server->CAFile(), Server->Port(), GetParam());
  }
  // With aAuthorized false no Authorization header is sent. The tests use this for the 401 checks
  // and for the discovery routes, which need no token.
  TReply Get(const std::string& aPath, bool aAuthorized = true) {
    TFetch f;
    f.Path = aPath;
    if (aAuthorized) f.Headers.push_back("Authorization: Bearer " + Token);
    return Client->Fetch(f);
  }
  // Every POST carries the bearer token and a JSON content type, so any refusal is about the body
  // itself.
  TReply Post(const std::string& aPath, const std::string& aBody) {
    TFetch f;
    f.Method = "POST";
    f.Path = aPath;
    f.Body = aBody;
    f.SendBody = true;
    f.Headers = {"Authorization: Bearer " + Token, "Content-Type: application/json"};
    return Client->Fetch(f);
  }
  // Returns error.errors[0].reason. Parsing without exceptions turns a non-JSON body into a
  // non-object, which yields an empty reason instead of throwing.
  static std::string Reason(const TReply& aReply) {
    json body = json::parse(aReply.Body, nullptr, false);
    return body.is_object() ? body["error"]["errors"][0].value("reason", "") : std::string{};
  }

  std::unique_ptr<TduxSandboxServer> Server;
  std::unique_ptr<TCurlClient> Client;
  std::string Token;
};

// Compares the whole reply with the stored reference and pins the palette sizes at 24 calendar
// colours and 11 event colours. The same route without a token must be refused with 401.
TEST_P(CalendarStatic, ColorsAreTheServicesPalette) {
  TReply reply = Get("/calendar/v3/colors");
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  json colors = json::parse(reply.Body);
  json reference = ReadReference("calendar-colors.json");
  EXPECT_EQ(colors, reference);
  EXPECT_EQ(colors["kind"], "calendar#colors");
  EXPECT_EQ(colors["calendar"].size(), 24u);
  EXPECT_EQ(colors["event"].size(), 11u);
  EXPECT_EQ(Get("/calendar/v3/colors", false).Status, 401);
}

// The setting ids in the order the list is expected to return them. With 12 ids, maxResults=5
// splits the list into pages of 5, 5 and 2.
const char* const kSettingIds[] = {"autoAddHangouts",  "dateFieldOrder",
                                   "defaultEventLength", "format24HourTime",
                                   "hideInvitations",  "hideWeekends",
                                   "locale",           "remindOnRespondedEventsOnly",
                                   "showDeclinedEvents", "timezone",
                                   "useKeyboardShortcuts", "weekStart"};

// The unpaged list fits in one page, so it carries a sync token and no page token. Each item must
// equal the single-setting reply for its id.
TEST_P(CalendarStatic, SettingsListAndGetAgree) {
  TReply reply = Get("/calendar/v3/users/me/settings");
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  json list = json::parse(reply.Body);
  EXPECT_EQ(list["kind"], "calendar#settings");
  EXPECT_TRUE(list["etag"].is_string());
  EXPECT_FALSE(list.contains("nextPageToken"));
  EXPECT_FALSE(list.value("nextSyncToken", "").empty());
  // Asserted, not expected, so the loop below never indexes past a shorter list.
  ASSERT_EQ(list["items"].size(), std::size(kSettingIds));
  for (std::size_t i = 0; i < std::size(kSettingIds); ++i) {
    const json& item = list["items"][i];
    EXPECT_EQ(item["id"], kSettingIds[i]);
    EXPECT_EQ(item["kind"], "calendar#setting");
    std::string etag = item["etag"];
    // The etag must be a double-quoted string with at least one character inside the quotes.
    EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
    EXPECT_TRUE(item["value"].is_string());
    TReply one = Get(std::string("/calendar/v3/users/me/settings/") + kSettingIds[i]);
    ASSERT_EQ(one.Status, 200) << one.Body;
    EXPECT_EQ(json::parse(one.Body), item);
  }
  TReply missing = Get("/calendar/v3/users/me/settings/noSuchSetting");
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(Reason(missing), "notFound");
  // The refusal must also carry a WWW-Authenticate header.
  TReply unauthorized = Get("/calendar/v3/users/me/settings/locale", false);
  EXPECT_EQ(unauthorized.Status, 401);
  EXPECT_FALSE(unauthorized.Header("www-authenticate").empty());
}

// Pages through the list five at a time. The 12 ids take 3 pages, and only the last page swaps the
// page token for a sync token.
TEST_P(CalendarStatic, SettingsPagesEndWithASyncToken) {
  std::vector<std::string> ids;
  std::string pageToken, syncToken;
  int pages = 0;
  do {
    std::string path = "/calendar/v3/users/me/settings?maxResults=5";
    if (!pageToken.empty()) path += "&pageToken=" + pageToken;
    TReply reply = Get(path);
    ASSERT_EQ(reply.Status, 200) << reply.Body;
    json page = json::parse(reply.Body);
    EXPECT_LE(page["items"].size(), 5u);
    for (const json& item : page["items"]) ids.push_back(item["id"]);
    pageToken = page.value("nextPageToken", "");
    syncToken = page.value("nextSyncToken", "");
    // One of the two, never both.
    EXPECT_NE(pageToken.empty(), syncToken.empty());
    // Stops the test after 9 pages if the server keeps handing out page tokens, so the loop cannot
    // spin forever.
    ASSERT_LT(++pages, 10);
  } while (!pageToken.empty());
  EXPECT_EQ(pages, 3);
  // Ids gathered across the pages must equal kSettingIds exactly, so paging neither drops, repeats
  // nor reorders settings.
  EXPECT_EQ(ids, std::vector<std::string>(std::begin(kSettingIds), std::end(kSettingIds)));

  // Nothing changed since: the incremental list is empty and hands on a sync token.
  TReply again = Get("/calendar/v3/users/me/settings?syncToken=" + syncToken);
  ASSERT_EQ(again.Status, 200) << again.Body;
  json incremental = json::parse(again.Body);
  EXPECT_TRUE(incremental["items"].empty());
  EXPECT_EQ(incremental["nextSyncToken"], syncToken);

  // Each query on its own must fail with the listed status and reason. An unrecognised sync token
  // gets 410 fullSyncRequired; a zero or non-numeric maxResults and an unusable page token get 400
  // invalid.
  struct TCase {
    std::string Query;
    long Status;
    const char* Reason;
  } cases[] = {{"syncToken=CPDAlvWDx3ASABgBIOCSsqAE", 410, "fullSyncRequired"},
               {"maxResults=0", 400, "invalid"},
               {"maxResults=ten", 400, "invalid"},
               {"pageToken=bogus", 400, "invalid"},
               {"pageToken=sbx-settings-page.99", 400, "invalid"}};
  for (const TCase& c : cases) {
    TReply reply = Get("/calendar/v3/users/me/settings?" + c.Query);
    EXPECT_EQ(reply.Status, c.Status) << c.Query;
    EXPECT_EQ(Reason(reply), c.Reason) << c.Query;
  }
  // Above the service's largest page the page is simply capped.
  EXPECT_EQ(json::parse(Get("/calendar/v3/users/me/settings?maxResults=1000").Body)["items"].size(),
            std::size(kSettingIds));
}

TEST_P(CalendarStatic, SettingsWatchAnswersAChannel) {
  // Milliseconds are taken before the request. The default expiration must be at least a week
  // later, less one second. For example, before = 1,000,000 gives a minimum of 605,799,000.
  long long before = TestUnixNow() * 1000;
  TReply reply = Post("/calendar/v3/users/me/settings/watch",
                      R"({"id":"channel-1","type":"web_hook","address":"https://example.com/notify","token":"t=1"})");
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  json channel = json::parse(reply.Body);
  EXPECT_EQ(channel["kind"], "api#channel");
  EXPECT_EQ(channel["id"], "channel-1");
  EXPECT_EQ(channel["token"], "t=1");
  EXPECT_FALSE(channel.value("resourceId", "").empty());
  // The resource URI names the sandbox's own loopback address and port.
  EXPECT_EQ(channel["resourceUri"],
            "https://127.0.0.1:" + std::to_string(Server->Port()) + "/calendar/v3/users/me/settings?alt=json");
  // int64 values are strings in the service's JSON.
  ASSERT_TRUE(channel["expiration"].is_string());
  // The string form is converted only after the type check, so stoll sees a string.
  long long expiration = std::stoll(channel["expiration"].get<std::string>());
  EXPECT_GE(expiration, before + 7LL * 24 * 3600 * 1000 - 1000);

  // A second channel on the same resource has the same resource id; a requested expiration is kept.
  std::string asked = std::to_string(before + 3600 * 1000);
  reply = Post("/calendar/v3/users/me/settings/watch",
               R"({"id":"channel-2","type":"webhook","address":"https://example.com/n","expiration":")" + asked +
                   "\"}");
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  EXPECT_EQ(json::parse(reply.Body)["resourceId"], channel["resourceId"]);
  EXPECT_EQ(json::parse(reply.Body)["expiration"], asked);

  // Every body must get 400 with its reason. A missing id or address is required, an unknown type
  // is invalid, and a plain-http address has its own reason. A truncated body and one nested 70000
  // arrays deep are both parseError.
  struct TCase {
    std::string Body;
    const char* Reason;
  } cases[] = {{R"({"type":"web_hook","address":"https://example.com/"})", "required"},
               {R"({"id":"c","type":"email","address":"https://example.com/"})", "invalid"},
               {R"({"id":"c","type":"web_hook"})", "required"},
               {R"({"id":"c","type":"web_hook","address":"http://example.com/"})", "push.webhookUrlNotHttps"},
               {R"({"id":)", "parseError"},
               // Nested far beyond any resource: refused before anything walks it.
               {R"({"id":"c","params":)" + std::string(70000, '[') + std::string(70000, ']') + "}", "parseError"}};
  for (const TCase& c : cases) {
    TReply refused = Post("/calendar/v3/users/me/settings/watch", c.Body);
    // Messages show only the first 80 characters, since the deep body runs to about 140000.
    EXPECT_EQ(refused.Status, 400) << c.Body.substr(0, 80);
    EXPECT_EQ(Reason(refused), c.Reason) << c.Body.substr(0, 80);
  }
}

// The discovery routes are fetched without a token. Only rootUrl and baseUrl may differ from the
// reference, and both point at the sandbox.
TEST_P(CalendarStatic, DiscoveryDocumentPointsAtTheSandbox) {
  // Public, as Google's discovery service is.
  TReply reply = Get("/discovery/v1/apis/calendar/v3/rest", false);
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  json served = json::parse(reply.Body);
  std::string root = "https://127.0.0.1:" + std::to_string(Server->Port()) + "/";
  EXPECT_EQ(served["rootUrl"], root);
  EXPECT_EQ(served["baseUrl"], root + "calendar/v3/");
  EXPECT_EQ(served["servicePath"], "calendar/v3/");
  EXPECT_EQ(served["batchPath"], "batch/calendar/v3");
  // Everything else is the service's document as it is.
  json reference = ReadReference("calendar-v3-discovery.json");
  served.erase("rootUrl");
  served.erase("baseUrl");
  reference.erase("rootUrl");
  reference.erase("baseUrl");
  // EXPECT_TRUE on ==, so a mismatch fails without printing both whole documents.
  EXPECT_TRUE(served == reference);

  // The service's own discovery address serves the same; other versions are unknown.
  TReply v2 = Get("/$discovery/rest?version=v3", false);
  // This address is checked only for its rootUrl. Version v2 and an extra path segment must both
  // be 404.
  ASSERT_EQ(v2.Status, 200);
  EXPECT_EQ(json::parse(v2.Body)["rootUrl"], root);
  EXPECT_EQ(Get("/$discovery/rest?version=v2", false).Status, 404);
  EXPECT_EQ(Get("/discovery/v1/apis/calendar/v3/rest/more", false).Status, 404);
}

// Runs every test over HTTP/2 and HTTP/1.1, with test-name suffixes h2 and http1.
INSTANTIATE_TEST_SUITE_P(Protocols, CalendarStatic, ::testing::Values(TProto::H2, TProto::H1),
                         [](const auto& aInfo) { return aInfo.param == TProto::H2 ? "h2" : "http1"; });

}  // namespace
