/*
 * Builds the Calendar service's REST calls. Each operation turns its path template into a path
 * with encoded segments through FormatPath, adds its query parameters through TQuery under that
 * operation's own rules, and hands method, path and optional body to Send. Send puts the API root
 * from the Cloud options in front and performs the request, returning the response text without
 * parsing it. Resource and watch bodies come from their WriteJSON; the channel stop and free/busy
 * bodies are built here. The constructor sets the JWT audience, and GetScopeText turns the scope
 * flags into the scope list.
 */
#include "duxHTTP_Google_Calendar_API.h"

#include "duxJSON.h"

namespace {

// The Calendar service's endpoint root: the audience of self-signed service-account tokens.
constexpr const char* kCalendarEndpoint = "https://www.googleapis.com/";

}  // namespace

// A path with its query, each parameter appended only under its operation's condition.
struct TduxHTTP_Google_Cloud_Calendar_API_Client::TQuery {
  // Starts as the formatted path; each appended parameter replaces it with the longer URL returned
  // by AddQueryParameter.
  std::string URL;

  explicit TQuery(std::string aPath) : URL(std::move(aPath)) {}
  // An empty text means "not given" and leaves the URL unchanged, so an empty value can never be
  // sent through Text.
  void Text(const char* aName, const std::string& aValue) {
    if (!aValue.empty()) Always(aName, aValue);
  }
  void Always(const char* aName, const std::string& aValue) { URL = AddQueryParameter(URL, aName, aValue); }
  // Zero or negative means "not given", e.g. maxResults 0 adds nothing and leaves the count to the
  // service.
  void Positive(const char* aName, int32_t aValue) {
    if (aValue > 0) Number(aName, aValue);
  }
  // Appends unconditionally; the value is widened to int64_t for the numeric AddQueryParameter
  // overload.
  void Number(const char* aName, int32_t aValue) { URL = AddQueryParameter(URL, aName, int64_t{aValue}); }
  // Only true is sent, as "true"; false leaves the parameter out rather than sending "false".
  void True(const char* aName, bool aValue) {
    if (aValue) Always(aName, "true");
  }
  // A TDateTime of 0 or less is treated as unset; any later time is written as an RFC 3339 text.
  void Date(const char* aName, TDateTime aValue) {
    if (aValue > 0) Always(aName, DateTimeToRFC3339(aValue));
  }
};

// FScopes owns the scope flags that GetScopeText reads; the JWT endpoint set here is the token
// audience used for self-signed service-account tokens.
TduxHTTP_Google_Cloud_Calendar_API_Client::TduxHTTP_Google_Cloud_Calendar_API_Client()
    : FScopes(std::make_unique<TduxGoogleCalendarScopes>()) {
  GoogleCloudOptions().JWT().API_Endpoint = kCalendarEndpoint;
}

TduxHTTP_Google_Cloud_Calendar_API_Client::~TduxHTTP_Google_Cloud_Calendar_API_Client() = default;

// Each enabled flag adds kScopeRoot followed by its path, and lines are joined by CRLF in table
// order. With CalendarsReadOnly and EventsReadWrite set, the text is two lines ending in
// "/auth/calendar.readonly" and "/auth/calendar.events". No flags give an empty text.
std::string TduxHTTP_Google_Cloud_Calendar_API_Client::GetScopeText() {
  const TduxGoogleCalendarScopes& s = *FScopes;
  const std::pair<bool, const char*> table[] = {
      {s.CalendarsReadWrite, "/auth/calendar"},          {s.CalendarsReadOnly, "/auth/calendar.readonly"},
      {s.EventsReadWrite, "/auth/calendar.events"},      {s.EventsReadOnly, "/auth/calendar.events.readonly"},
      {s.Settings, "/auth/calendar.settings.readonly"}, {s.CalendarAddOn, "/auth/calendar.addons.execute"},
  };
  std::string text;
  for (const auto& [on, path] : table) {
    if (!on) continue;
    if (!text.empty()) text += "\r\n";
    text += kScopeRoot;
    text += path;
  }
  return text;
}

// Replaces each "%s" with the next argument passed through EncodePathSegment, so "/" or spaces in
// an id stay within one segment. A "%s" with no argument left becomes nothing, surplus arguments
// are ignored, and any other '%' is copied. "/calendars/%s/acl/%s" with {"c", "r"} gives
// "/calendars/c/acl/r".
std::string TduxHTTP_Google_Cloud_Calendar_API_Client::FormatPath(const std::string& aTemplate,
                                                                   const std::vector<std::string>& aArgs) {
  std::string path;
  std::size_t next = 0;
  for (std::size_t i = 0; i < aTemplate.size(); ++i) {
    if (aTemplate[i] == '%' && i + 1 < aTemplate.size() && aTemplate[i + 1] == 's') {
      if (next < aArgs.size()) path += EncodePathSegment(aArgs[next]);
      ++next;
      ++i;
    } else {
      path += aTemplate[i];
    }
  }
  return path;
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Send(const char* aMethod, const std::string& aPathAndQuery,
                                                            const std::string& aBody) {
  // Every body is JSON and says so (the service reads a body without a type as something else).
  if (!aBody.empty()) GetHTTPClient().Request().ContentType = kJSONContentType;
  // aPathAndQuery must start with "/" (every caller's template does), since it is appended
  // directly to the API root.
  return DoHTTPRequest(aMethod, GoogleCloudOptions().Endpoints().APIRoot + aPathAndQuery, aBody);
}

// ---- acl ----

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::ACL_Delete(const std::string& aCalendarId,
                                                                  const std::string& aRuleId) {
  return Send("DELETE", FormatPath("/calendars/%s/acl/%s", {aCalendarId, aRuleId}));
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::ACL_Get(const std::string& aCalendarId,
                                                               const std::string& aRuleId) {
  return Send("GET", FormatPath("/calendars/%s/acl/%s", {aCalendarId, aRuleId}));
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::ACL_Insert(const std::string& aCalendarId,
                                                                  TduxGoogleCalendarResource_ACL& aResource,
                                                                  bool aSendNotifications) {
  TQuery q(FormatPath("/calendars/%s/acl", {aCalendarId}));
  // sendNotifications is sent only to turn notifications off, as "false"; true leaves the
  // parameter out. The same holds for patch and update below.
  if (!aSendNotifications) q.Always("sendNotifications", "false");
  return Send("POST", q.URL, aResource.WriteJSON());
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::ACL_List(const std::string& aCalendarId, int32_t aMaxResults,
                                                                const std::string& aPageToken, bool aShowDeleted,
                                                                const std::string& aSyncToken) {
  TQuery q(FormatPath("/calendars/%s/acl", {aCalendarId}));
  // maxResults is compared with 100 rather than checked for positivity: 100 adds nothing, while
  // any other value, even 0 or a negative one, is sent as given.
  if (aMaxResults != 100) q.Number("maxResults", aMaxResults);
  q.Text("pageToken", aPageToken);
  q.True("showDeleted", aShowDeleted);
  q.Text("syncToken", aSyncToken);
  return Send("GET", q.URL);
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::ACL_Patch(const std::string& aCalendarId,
                                                                 const std::string& aRuleId,
                                                                 TduxGoogleCalendarResource_ACL& aResource,
                                                                 bool aSendNotifications) {
  TQuery q(FormatPath("/calendars/%s/acl/%s", {aCalendarId, aRuleId}));
  if (!aSendNotifications) q.Always("sendNotifications", "false");
  return Send("PATCH", q.URL, aResource.WriteJSON());
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::ACL_Update(const std::string& aCalendarId,
                                                                  const std::string& aRuleId,
                                                                  TduxGoogleCalendarResource_ACL& aResource,
                                                                  bool aSendNotifications) {
  TQuery q(FormatPath("/calendars/%s/acl/%s", {aCalendarId, aRuleId}));
  if (!aSendNotifications) q.Always("sendNotifications", "false");
  return Send("PUT", q.URL, aResource.WriteJSON());
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::ACL_Watch(const std::string& aCalendarId,
                                                                 TduxGoogleCalendarWatch& aWatch) {
  return Send("POST", FormatPath("/calendars/%s/acl/watch", {aCalendarId}), aWatch.WriteJSON());
}

// ---- calendarList ----

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::CalendarList_Delete(const std::string& aCalendarId) {
  return Send("DELETE", FormatPath("/users/me/calendarList/%s", {aCalendarId}));
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::CalendarList_Get(const std::string& aCalendarId) {
  return Send("GET", FormatPath("/users/me/calendarList/%s", {aCalendarId}));
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::CalendarList_Insert(
    TduxGoogleCalendarResource_CalendarList& aResource, bool aColorRgbFormat) {
  TQuery q("/users/me/calendarList");
  q.True("colorRgbFormat", aColorRgbFormat);
  return Send("POST", q.URL, aResource.WriteJSON());
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::CalendarList_List(int32_t aMaxResults,
                                                                         const std::string& aMinAccessRole,
                                                                         const std::string& aPageToken,
                                                                         bool aShowDeleted, bool aShowHidden,
                                                                         const std::string& aSyncToken) {
  TQuery q("/users/me/calendarList");
  // The same rule as the ACL list with 250: only a count other than 250 is written into the query.
  if (aMaxResults != 250) q.Number("maxResults", aMaxResults);
  q.Text("minAccessRole", aMinAccessRole);
  q.Text("pageToken", aPageToken);
  q.True("showDeleted", aShowDeleted);
  q.True("showHidden", aShowHidden);
  q.Text("syncToken", aSyncToken);
  return Send("GET", q.URL);
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::CalendarList_Patch(
    const std::string& aCalendarId, TduxGoogleCalendarResource_CalendarList& aResource, bool aColorRgbFormat) {
  TQuery q(FormatPath("/users/me/calendarList/%s", {aCalendarId}));
  q.True("colorRgbFormat", aColorRgbFormat);
  return Send("PATCH", q.URL, aResource.WriteJSON());
}

// Sends aBody unchanged, so the caller must give JSON text; it gets the JSON content type only if
// non-empty.
std::string TduxHTTP_Google_Cloud_Calendar_API_Client::CalendarList_Patch(const std::string& aCalendarId,
                                                                          const std::string& aBody,
                                                                          bool aColorRgbFormat) {
  TQuery q(FormatPath("/users/me/calendarList/%s", {aCalendarId}));
  q.True("colorRgbFormat", aColorRgbFormat);
  return Send("PATCH", q.URL, aBody);
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::CalendarList_Update(
    const std::string& aCalendarId, TduxGoogleCalendarResource_CalendarList& aResource, bool aColorRgbFormat) {
  TQuery q(FormatPath("/users/me/calendarList/%s", {aCalendarId}));
  q.True("colorRgbFormat", aColorRgbFormat);
  return Send("PUT", q.URL, aResource.WriteJSON());
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::CalendarList_Watch(TduxGoogleCalendarWatch& aWatch) {
  // The fixed path needs no FormatPath since it has no id segment to encode.
  return Send("POST", "/users/me/calendarList/watch", aWatch.WriteJSON());
}

// ---- calendars ----

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Calendar_Clear(const std::string& aCalendarId) {
  // Clear is a POST with no body, so Send sets no content type for it.
  return Send("POST", FormatPath("/calendars/%s/clear", {aCalendarId}));
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Calendar_Delete(const std::string& aCalendarId) {
  return Send("DELETE", FormatPath("/calendars/%s", {aCalendarId}));
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Calendar_Get(const std::string& aCalendarId) {
  return Send("GET", FormatPath("/calendars/%s", {aCalendarId}));
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Calendar_Insert(TduxGoogleCalendarResource_Calendar& aResource) {
  return Send("POST", "/calendars", aResource.WriteJSON());
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Calendar_Patch(const std::string& aCalendarId,
                                                                      TduxGoogleCalendarResource_Calendar& aResource) {
  return Send("PATCH", FormatPath("/calendars/%s", {aCalendarId}), aResource.WriteJSON());
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Calendar_Patch(const std::string& aCalendarId,
                                                                      const std::string& aBody) {
  return Send("PATCH", FormatPath("/calendars/%s", {aCalendarId}), aBody);
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Calendar_Update(const std::string& aCalendarId,
                                                                       TduxGoogleCalendarResource_Calendar& aResource) {
  return Send("PUT", FormatPath("/calendars/%s", {aCalendarId}), aResource.WriteJSON());
}

// ---- channels, colors ----

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Channel_Stop(const std::string& aId,
                                                                    const std::string& aResourceId,
                                                                    const std::string& aToken) {
  // Texts typed into the console can hold anything (quotes, a leading brace); the body stays JSON.
  IduxJSON body = TduxJSON::Create();
  body->SetEscapeStrings(true);
  CalendarJSONAddText(body, "id", aId);
  CalendarJSONAddText(body, "resourceId", aResourceId);
  // id and resourceId are always written; token only when non-empty.
  if (!aToken.empty()) CalendarJSONAddText(body, "token", aToken);
  return Send("POST", "/channels/stop", body->Text());
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Color_Get() { return Send("GET", "/colors"); }

// ---- events ----

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Event_Delete(const std::string& aCalendarId,
                                                                    const std::string& aEventId,
                                                                    bool aSendNotifications,
                                                                    const std::string& aSendUpdates) {
  TQuery q(FormatPath("/calendars/%s/events/%s", {aCalendarId, aEventId}));
  // Unlike the ACL calls, sendNotifications here is sent only when true; false leaves it absent.
  q.True("sendNotifications", aSendNotifications);
  q.Text("sendUpdates", aSendUpdates);
  return Send("DELETE", q.URL);
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Event_Get(const std::string& aCalendarId,
                                                                 const std::string& aEventId, int32_t aMaxAttendees,
                                                                 const std::string& aTimeZone) {
  TQuery q(FormatPath("/calendars/%s/events/%s", {aCalendarId, aEventId}));
  // maxAttendees and timeZone are added only when positive or non-empty.
  q.Positive("maxAttendees", aMaxAttendees);
  q.Text("timeZone", aTimeZone);
  return Send("GET", q.URL);
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Event_Import(const std::string& aCalendarId,
                                                                    TduxGoogleCalendarResource_Event& aResource,
                                                                    int32_t aConferenceDataVersion,
                                                                    bool aSupportsAttachments) {
  // conferenceDataVersion 0 or below is left out; supportsAttachments only when true.
  TQuery q(FormatPath("/calendars/%s/events/import", {aCalendarId}));
  q.Positive("conferenceDataVersion", aConferenceDataVersion);
  q.True("supportsAttachments", aSupportsAttachments);
  return Send("POST", q.URL, aResource.WriteJSON());
}

// Shared by Event_Insert (POST), Event_Patch (PATCH) and Event_Update (PUT); the caller has
// already formatted aPath, and the query options are added in the same order for all three.
std::string TduxHTTP_Google_Cloud_Calendar_API_Client::EventWrite(const char* aMethod, const std::string& aPath,
                                                                  TduxGoogleCalendarResource_Event& aResource,
                                                                  int32_t aConferenceDataVersion,
                                                                  int32_t aMaxAttendees,
                                                                  const std::string& aSendUpdates,
                                                                  bool aSupportsAttachments) {
  TQuery q(aPath);
  q.Positive("conferenceDataVersion", aConferenceDataVersion);
  q.Positive("maxAttendees", aMaxAttendees);
  q.Text("sendUpdates", aSendUpdates);
  q.True("supportsAttachments", aSupportsAttachments);
  // An update replaces the whole event, so it carries the time of the change.
  if (std::string_view(aMethod) == "PUT") aResource.Updated = Now();
  return Send(aMethod, q.URL, aResource.WriteJSON());
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Event_Insert(
    const std::string& aCalendarId, TduxGoogleCalendarResource_Event& aResource, int32_t aConferenceDataVersion,
    int32_t aMaxAttendees, const std::string& aSendUpdates, bool aSupportsAttachments) {
  // The insert path has no event id; the service assigns it.
  return EventWrite("POST", FormatPath("/calendars/%s/events", {aCalendarId}), aResource, aConferenceDataVersion,
                    aMaxAttendees, aSendUpdates, aSupportsAttachments);
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Event_Instances(
    const std::string& aCalendarId, const std::string& aEventId, int32_t aMaxAttendees, int32_t aMaxResults,
    const std::string& aOriginalStart, const std::string& aPageToken, bool aShowDeleted, TDateTime aTimeMax,
    TDateTime aTimeMin, const std::string& aTimeZone) {
  // timeMax and timeMin are added only for times above 0, and the other options only when
  // non-empty, positive or true.
  TQuery q(FormatPath("/calendars/%s/events/%s/instances", {aCalendarId, aEventId}));
  q.Positive("maxAttendees", aMaxAttendees);
  q.Positive("maxResults", aMaxResults);
  q.Text("originalStart", aOriginalStart);
  q.Text("pageToken", aPageToken);
  q.True("showDeleted", aShowDeleted);
  q.Date("timeMax", aTimeMax);
  q.Date("timeMin", aTimeMin);
  q.Text("timeZone", aTimeZone);
  return Send("GET", q.URL);
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Event_List(
    const std::string& aCalendarId, const std::string& aICalUID, int32_t aMaxAttendees, int32_t aMaxResults,
    const std::string& aOrderBy, const std::string& aPageToken, const std::string& aPrivateExtendedProperty,
    const std::string& aQ, const std::string& aSharedExtendedProperty, bool aShowDeleted, bool aShowHiddenInvitations,
    bool aSingleEvents, const std::string& aSyncToken, TDateTime aTimeMax, TDateTime aTimeMin,
    const std::string& aTimeZone, TDateTime aUpdatedMin) {
  // Every option is conditional: empty texts, non-positive counts, false flags and unset times are
  // omitted, so a call with only the calendar id lists with the service's defaults.
  TQuery q(FormatPath("/calendars/%s/events", {aCalendarId}));
  q.Text("iCalUID", aICalUID);
  q.Positive("maxAttendees", aMaxAttendees);
  q.Positive("maxResults", aMaxResults);
  q.Text("orderBy", aOrderBy);
  q.Text("pageToken", aPageToken);
  q.Text("privateExtendedProperty", aPrivateExtendedProperty);
  q.Text("q", aQ);
  q.Text("sharedExtendedProperty", aSharedExtendedProperty);
  q.True("showDeleted", aShowDeleted);
  q.True("showHiddenInvitations", aShowHiddenInvitations);
  q.True("singleEvents", aSingleEvents);
  q.Text("syncToken", aSyncToken);
  q.Date("timeMin", aTimeMin);
  q.Date("timeMax", aTimeMax);
  q.Text("timeZone", aTimeZone);
  q.Date("updatedMin", aUpdatedMin);
  return Send("GET", q.URL);
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Event_Move(const std::string& aCalendarId,
                                                                  const std::string& aEventId,
                                                                  const std::string& aDestination,
                                                                  const std::string& aSendUpdates) {
  TQuery q(FormatPath("/calendars/%s/events/%s/move", {aCalendarId, aEventId}));
  // destination is added even when empty, unlike sendUpdates, which is left out when empty.
  q.Always("destination", aDestination);
  q.Text("sendUpdates", aSendUpdates);
  return Send("POST", q.URL);
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Event_Patch(
    const std::string& aCalendarId, const std::string& aEventId, TduxGoogleCalendarResource_Event& aResource,
    int32_t aConferenceDataVersion, int32_t aMaxAttendees, const std::string& aSendUpdates,
    bool aSupportsAttachments) {
  return EventWrite("PATCH", FormatPath("/calendars/%s/events/%s", {aCalendarId, aEventId}), aResource,
                    aConferenceDataVersion, aMaxAttendees, aSendUpdates, aSupportsAttachments);
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Event_QuickAdd(const std::string& aCalendarId,
                                                                      const std::string& aText,
                                                                      const std::string& aSendUpdates) {
  TQuery q(FormatPath("/calendars/%s/events/quickAdd", {aCalendarId}));
  // The text is always added, even if empty, since it is the whole content of the quick-add
  // request.
  q.Always("text", aText);
  q.Text("sendUpdates", aSendUpdates);
  return Send("POST", q.URL);
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Event_Update(
    const std::string& aCalendarId, const std::string& aEventId, TduxGoogleCalendarResource_Event& aResource,
    int32_t aConferenceDataVersion, int32_t aMaxAttendees, const std::string& aSendUpdates,
    bool aSupportsAttachments) {
  // Goes through EventWrite as a PUT, so aResource.Updated is set to now before the body is
  // written.
  return EventWrite("PUT", FormatPath("/calendars/%s/events/%s", {aCalendarId, aEventId}), aResource,
                    aConferenceDataVersion, aMaxAttendees, aSendUpdates, aSupportsAttachments);
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Event_Watch(const std::string& aCalendarId,
                                                                   TduxGoogleCalendarWatch& aWatch) {
  // The watch body comes from aWatch's WriteJSON and is sent as JSON because it is non-empty.
  return Send("POST", FormatPath("/calendars/%s/events/watch", {aCalendarId}), aWatch.WriteJSON());
}

// ---- freeBusy, settings ----

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Freebusy_Query(const std::vector<std::string>& aItems,
                                                                      TDateTime aTimeMin, TDateTime aTimeMax,
                                                                      const std::string& aTimeZone,
                                                                      int32_t aGroupExpansionMax,
                                                                      int32_t aCalendarExpansionMax) {
  // Strings are escaped because ids and the time zone come from callers and may hold quotes or
  // braces.
  IduxJSON body = TduxJSON::Create();
  body->SetEscapeStrings(true);
  // timeMin and timeMax always go into the body; timeZone and the expansion limits only when set
  // or positive.
  CalendarJSONAddText(body, "timeMin", DateTimeToRFC3339(aTimeMin));
  CalendarJSONAddText(body, "timeMax", DateTimeToRFC3339(aTimeMax));
  if (!aTimeZone.empty()) CalendarJSONAddText(body, "timeZone", aTimeZone);
  if (aGroupExpansionMax > 0) body->AddPair("groupExpansionMax", aGroupExpansionMax);
  if (aCalendarExpansionMax > 0) body->AddPair("calendarExpansionMax", aCalendarExpansionMax);
  if (!aItems.empty()) {
    // The items array is created only for a non-empty list; each id becomes its own object {"id":
    // ...}.
    IduxJSON items = CalendarJSONAddArray(body, "items");
    for (const std::string& id : aItems) CalendarJSONAddText(CalendarJSONAppendObject(items), "id", id);
  }
  return Send("POST", "/freeBusy", body->Text());
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Settings_Get(const std::string& aSetting) {
  // The setting name is one encoded path segment.
  return Send("GET", FormatPath("/users/me/settings/%s", {aSetting}));
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Settings_List(int32_t aMaxResults,
                                                                     const std::string& aPageToken,
                                                                     const std::string& aSyncToken) {
  TQuery q("/users/me/settings");
  // Unlike the ACL and calendar-list calls, maxResults here uses Positive, so 0 or less means the
  // service's default.
  q.Positive("maxResults", aMaxResults);
  q.Text("pageToken", aPageToken);
  q.Text("syncToken", aSyncToken);
  return Send("GET", q.URL);
}

std::string TduxHTTP_Google_Cloud_Calendar_API_Client::Settings_Watch(TduxGoogleCalendarWatch& aWatch) {
  return Send("POST", "/users/me/settings/watch", aWatch.WriteJSON());
}
