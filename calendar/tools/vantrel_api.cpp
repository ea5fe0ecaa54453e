// vantrel-api: calls one Calendar API operation and writes the raw JSON reply (or, with --pretty, the same
// reply indented) to standard output.
//
//   vantrel-api RESOURCE.METHOD [--NAME VALUE ...] [--body FILE|-] AUTH [--sandbox URL --cacert FILE] [--pretty]
//   (options in any order, before or after the method; "--NAME=VALUE" too; "--" ends the options)
//   AUTH: --client-id ID [--client-secret S] [--port N]      (browser sign-in, refresh token kept sealed)
//       | --service-account KEY.json [--subject USER]
//
// Exit status: 0 when the service accepted the call (a 2xx reply, an empty one included), 2 when it answered
// with an error (its reply is still printed), 1 when the call could not be made or got no reply (usage,
// connection, TLS, time-out or sign-in; a message on standard error). A sign-in that cannot be kept after
// the call is a warning on standard error: it changes neither the output nor the status.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "duxCloud_Secrets.h"
#include "duxHTTP_Google_Calendar_API.h"

namespace {

// Thrown for anything wrong in what the user gave: options, parameter values or the body. Every
// catch in main turns it into "vantrel-api: MESSAGE" on standard error and exit status 1, even
// when a method's Run throws it halfway through a call.
class TUsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// ---- arguments ----

enum class TKind : char { Text = 's', Integer = 'i', Boolean = 'b', DateTime = 'd', List = 'l' };

// One parameter of a method, named as on the command line without "--". Kind feeds only the help
// text through KindText. The value itself is converted and checked when Run reads it with the
// matching TArgs accessor. Required is checked in main once all options are in.
struct TParam {
  const char* Name;
  TKind Kind;
  bool Required = false;
};

// The method's parameters as raw text, converted only when Run asks for them. A malformed number,
// boolean or date-time therefore fails only after the client has been set up, and still ends with
// status 1.
class TArgs {
public:
  // Keyed by the name without "--". A parameter given twice keeps its last value, since main
  // assigns through operator[].
  std::map<std::string, std::string> Values;
  // The body text returned by CheckedBody, which is already strict JSON holding an object. HasBody
  // records whether --body was given at all.
  std::string Body;
  bool HasBody = false;

  // An absent parameter and one given as an empty text both come out as "", so Run cannot tell
  // them apart.
  std::string Text(const char* aName) const {
    auto it = Values.find(aName);
    return it == Values.end() ? std::string() : it->second;
  }
  // The whole text must parse: "25" gives 25, while "25x", "", " 25", "+5" and anything beyond
  // int32_t throw. An absent parameter gives aDefault rather than 0.
  int32_t Integer(const char* aName, int32_t aDefault = 0) const {
    auto it = Values.find(aName);
    if (it == Values.end()) return aDefault;
    int32_t value = 0;
    const std::string& t = it->second;
    // from_chars sets no errc for "25x", so the check of end is what rejects trailing characters.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc{} || end != t.data() + t.size())
      throw TUsageError("--" + std::string(aName) + " needs a whole number, not \"" + t + "\"");
    return value;
  }
  // Only the exact lower-case words are accepted: "True" or "1" throw.
  bool Boolean(const char* aName, bool aDefault = false) const {
    auto it = Values.find(aName);
    if (it == Values.end()) return aDefault;
    if (it->second == "true") return true;
    if (it->second == "false") return false;
    throw TUsageError("--" + std::string(aName) + " needs true or false, not \"" + it->second + "\"");
  }
  // Absent gives 0. A text that converts to 0 is taken as unreadable, so 0 reaching Run always
  // means the parameter was not given.
  TDateTime DateTime(const char* aName) const {
    auto it = Values.find(aName);
    if (it == Values.end()) return 0;
    TDateTime value = RFC3339ToDateTime(it->second);
    if (value == 0)
      throw TUsageError("--" + std::string(aName) + " needs a date-time such as 2026-01-01T00:00:00Z, not \"" +
                        it->second + "\"");
    return value;
  }
  // Splits on commas and drops empty pieces. "a,,b," gives {"a","b"}; an absent or empty parameter
  // gives an empty list.
  std::vector<std::string> List(const char* aName) const {
    std::vector<std::string> items;
    std::string text = Text(aName);
    std::size_t start = 0;
    // The loop runs while start <= size so that the last piece, which has no comma after it, is
    // still taken. Tracing "a,,b,": pieces are taken at 0 and 3, the empty ones at 2 and 5 are
    // skipped, and start reaches 6, past the size of 5, which ends the loop.
    while (!text.empty() && start <= text.size()) {
      std::size_t end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      // An empty piece (two commas in a row, or a leading or trailing comma) adds nothing.
      if (end > start) items.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return items;
  }
};

using TApi = TduxHTTP_Google_Cloud_Calendar_API_Client;

// Used as the client inside call, so that keep() can read the refresh token after the call without
// reaching into the base class elsewhere.
class TApiClient : public TApi {
public:
  // The refresh token the OAuth2 client holds now: kept by it before it announces a token, so it is in place
  // as soon as the call that waited for the token returns.
  std::string HeldRefreshToken() { return GetOAuth2Client().RefreshToken(); }
};

// The body, read into a resource. An access rule's role and scope are read here, since reading a reply
// into a rule keeps only its identity.
template <class T>
void ReadBody(const TArgs& aArgs, T& aResource) {
  // Checked before any parsing, so a method that needs a body fails as a usage error when none was
  // given.
  if (!aArgs.HasBody) throw TUsageError("this method needs --body FILE (or - for standard input)");
  // By this point CheckedBody has made sure the text is strict JSON holding an object. That check
  // exists because this reader is lenient.
  aResource.ReadJSON(aArgs.Body);
}

void ReadRule(const TArgs& aArgs, TduxGoogleCalendarResource_ACL& aRule) {
  ReadBody(aArgs, aRule);
  // The same parsed document the rule was read from. Role and scope are taken from it by hand.
  IduxJSON doc = aRule.GetJSONDocument();
  // A missing "role" leaves the rule's role as it was after ReadJSON.
  if (IduxObjectJSON role = doc->GetNode("role")) aRule.Role = TextToCalendarRole(JSONUnescape(role->AsText()));
  // The scope is read only when it is a nested object. A scope given as a string or a number is
  // ignored, and the rule keeps its default scope.
  if (IduxObjectJSON scope = doc->GetNode("scope"); scope && scope->ChildDocument()) {
    if (IduxObjectJSON type = scope->ChildDocument()->GetNode("type"))
      aRule.GetScope()._type = TextToCalendarScopeType(JSONUnescape(type->AsText()));
    if (IduxObjectJSON value = scope->ChildDocument()->GetNode("value"))
      aRule.GetScope().Value = JSONUnescape(value->AsText());
  }
}

// A channel is built from the body's top-level fields by hand, not through a resource reader. A
// missing id, token, type or address becomes an empty string.
void ReadWatch(const TArgs& aArgs, TduxGoogleCalendarWatch& aWatch) {
  if (!aArgs.HasBody) throw TUsageError("this method needs --body FILE (or - for standard input)");
  // A separate document is used because a watch is not read with ReadJSON like the other
  // resources.
  IduxJSON doc = TduxJSON::Create();
  doc->Read(aArgs.Body);
  auto text = [&](const char* aName) {
    IduxObjectJSON node = doc->GetNode(aName);
    // Gives the member's unescaped text, or an empty string when the member is missing.
    return node ? JSONUnescape(node->AsText()) : std::string();
  };
  aWatch.SetID(text("id"));
  aWatch.token = text("token");
  aWatch._type = text("type");
  aWatch.address = text("address");
  // A ttl is taken only from a "params" object; a top-level "ttl" is ignored.
  if (IduxObjectJSON params = doc->GetNode("params"); params && params->ChildDocument())
    if (IduxObjectJSON ttl = params->ChildDocument()->GetNode("ttl")) aWatch.ttl = JSONUnescape(ttl->AsText());
}

// One row of the method table. Name is matched against RESOURCE.METHOD from the command line.
// Params decides which --NAME options main accepts and which it requires, and it also drives the
// help and --list-methods output.
struct TMethod {
  const char* Name;
  std::vector<TParam> Params;
  const char* Body;  // what --body holds, or nullptr
  // Reads its parameters, converts them and makes the call. It returns the reply text; main reads
  // the HTTP status from the client afterwards.
  std::function<std::string(TApi&, const TArgs&)> Run;
};

// Built once, on first use, as a function-local static. Table order is the order of --help and
// --list-methods, and main's lookup keeps the last row with a matching name.
const std::vector<TMethod>& Methods() {
  using K = TKind;
  static const std::vector<TMethod> methods = {
      {"acl.delete", {{"calendarId", K::Text, true}, {"ruleId", K::Text, true}}, nullptr,
       [](TApi& a, const TArgs& x) { return a.ACL_Delete(x.Text("calendarId"), x.Text("ruleId")); }},
      {"acl.get", {{"calendarId", K::Text, true}, {"ruleId", K::Text, true}}, nullptr,
       [](TApi& a, const TArgs& x) { return a.ACL_Get(x.Text("calendarId"), x.Text("ruleId")); }},
      {"acl.insert", {{"calendarId", K::Text, true}, {"sendNotifications", K::Boolean}}, "an access rule",
       [](TApi& a, const TArgs& x) {
         TduxGoogleCalendarResource_ACL r;
         ReadRule(x, r);
         // sendNotifications defaults to true for the three access-rule writes. Elsewhere,
         // events.delete for one, an absent boolean is false.
         return a.ACL_Insert(x.Text("calendarId"), r, x.Boolean("sendNotifications", true));
       }},
      {"acl.list",
       {{"calendarId", K::Text, true}, {"maxResults", K::Integer}, {"pageToken", K::Text}, {"showDeleted", K::Boolean},
        {"syncToken", K::Text}},
       nullptr,
       [](TApi& a, const TArgs& x) {
         // maxResults defaults to 100 here and to 250 for calendarList.list. In every other method
         // an absent integer is passed as 0.
         return a.ACL_List(x.Text("calendarId"), x.Integer("maxResults", 100), x.Text("pageToken"),
                           x.Boolean("showDeleted"), x.Text("syncToken"));
       }},
      {"acl.patch", {{"calendarId", K::Text, true}, {"ruleId", K::Text, true}, {"sendNotifications", K::Boolean}},
       "an access rule",
       [](TApi& a, const TArgs& x) {
         TduxGoogleCalendarResource_ACL r;
         ReadRule(x, r);
         return a.ACL_Patch(x.Text("calendarId"), x.Text("ruleId"), r, x.Boolean("sendNotifications", true));
       }},
      {"acl.update", {{"calendarId", K::Text, true}, {"ruleId", K::Text, true}, {"sendNotifications", K::Boolean}},
       "an access rule",
       [](TApi& a, const TArgs& x) {
         TduxGoogleCalendarResource_ACL r;
         ReadRule(x, r);
         return a.ACL_Update(x.Text("calendarId"), x.Text("ruleId"), r, x.Boolean("sendNotifications", true));
       }},
      {"acl.watch", {{"calendarId", K::Text, true}}, "a channel",
       [](TApi& a, const TArgs& x) {
         TduxGoogleCalendarWatch w;
         ReadWatch(x, w);
         return a.ACL_Watch(x.Text("calendarId"), w);
       }},
      {"calendarList.delete", {{"calendarId", K::Text, true}}, nullptr,
       [](TApi& a, const TArgs& x) { return a.CalendarList_Delete(x.Text("calendarId")); }},
      {"calendarList.get", {{"calendarId", K::Text, true}}, nullptr,
       [](TApi& a, const TArgs& x) { return a.CalendarList_Get(x.Text("calendarId")); }},
      {"calendarList.insert", {{"colorRgbFormat", K::Boolean}}, "a calendar list entry",
       [](TApi& a, const TArgs& x) {
         TduxGoogleCalendarResource_CalendarList r;
         ReadBody(x, r);
         return a.CalendarList_Insert(r, x.Boolean("colorRgbFormat"));
       }},
      {"calendarList.list",
       {{"maxResults", K::Integer}, {"minAccessRole", K::Text}, {"pageToken", K::Text}, {"showDeleted", K::Boolean},
        {"showHidden", K::Boolean}, {"syncToken", K::Text}},
       nullptr,
       [](TApi& a, const TArgs& x) {
         // The 250 default applies only when --maxResults is absent; a given value is passed as it
         // is.
         return a.CalendarList_List(x.Integer("maxResults", 250), x.Text("minAccessRole"), x.Text("pageToken"),
                                    x.Boolean("showDeleted"), x.Boolean("showHidden"), x.Text("syncToken"));
       }},
      {"calendarList.patch", {{"calendarId", K::Text, true}, {"colorRgbFormat", K::Boolean}}, "a calendar list entry",
       [](TApi& a, const TArgs& x) {
         TduxGoogleCalendarResource_CalendarList r;
         ReadBody(x, r);
         return a.CalendarList_Patch(x.Text("calendarId"), r, x.Boolean("colorRgbFormat"));
       }},
      {"calendarList.update", {{"calendarId", K::Text, true}, {"colorRgbFormat", K::Boolean}},
       "a calendar list entry",
       [](TApi& a, const TArgs& x) {
         TduxGoogleCalendarResource_CalendarList r;
         ReadBody(x, r);
         return a.CalendarList_Update(x.Text("calendarId"), r, x.Boolean("colorRgbFormat"));
       }},
      {"calendarList.watch", {}, "a channel",
       [](TApi& a, const TArgs& x) {
         TduxGoogleCalendarWatch w;
         ReadWatch(x, w);
         return a.CalendarList_Watch(w);
       }},
      {"calendars.clear", {{"calendarId", K::Text, true}}, nullptr,
       [](TApi& a, const TArgs& x) { return a.Calendar_Clear(x.Text("calendarId")); }},
      {"calendars.delete", {{"calendarId", K::Text, true}}, nullptr,
       [](TApi& a, const TArgs& x) { return a.Calendar_Delete(x.Text("calendarId")); }},
      {"calendars.get", {{"calendarId", K::Text, true}}, nullptr,
       [](TApi& a, const TArgs& x) { return a.Calendar_Get(x.Text("calendarId")); }},
      {"calendars.insert", {}, "a calendar",
       [](TApi& a, const TArgs& x) {
         TduxGoogleCalendarResource_Calendar r;
         ReadBody(x, r);
         return a.Calendar_Insert(r);
       }},
      {"calendars.patch", {{"calendarId", K::Text, true}}, "a calendar",
       [](TApi& a, const TArgs& x) {
         TduxGoogleCalendarResource_Calendar r;
         ReadBody(x, r);
         return a.Calendar_Patch(x.Text("calendarId"), r);
       }},
      {"calendars.update", {{"calendarId", K::Text, true}}, "a calendar",
       [](TApi& a, const TArgs& x) {
         TduxGoogleCalendarResource_Calendar r;
         ReadBody(x, r);
         return a.Calendar_Update(x.Text("calendarId"), r);
       }},
      {"channels.stop", {{"id", K::Text, true}, {"resourceId", K::Text, true}, {"token", K::Text}}, nullptr,
       [](TApi& a, const TArgs& x) { return a.Channel_Stop(x.Text("id"), x.Text("resourceId"), x.Text("token")); }},
      {"colors.get", {}, nullptr, [](TApi& a, const TArgs&) { return a.Color_Get(); }},
      {"events.delete",
       {{"calendarId", K::Text, true}, {"eventId", K::Text, true}, {"sendNotifications", K::Boolean},
        {"sendUpdates", K::Text}},
       nullptr,
       [](TApi& a, const TArgs& x) {
         return a.Event_Delete(x.Text("calendarId"), x.Text("eventId"), x.Boolean("sendNotifications"),
                               x.Text("sendUpdates"));
       }},
      {"events.get",
       {{"calendarId", K::Text, true}, {"eventId", K::Text, true}, {"maxAttendees", K::Integer}, {"timeZone", K::Text}},
       nullptr,
       [](TApi& a, const TArgs& x) {
         // An absent maxAttendees reaches Event_Get as 0, and an absent timeZone as an empty
         // string.
         return a.Event_Get(x.Text("calendarId"), x.Text("eventId"), x.Integer("maxAttendees"), x.Text("timeZone"));
       }},
      {"events.import",
       {{"calendarId", K::Text, true}, {"conferenceDataVersion", K::Integer}, {"supportsAttachments", K::Boolean}},
       "an event",
       [](TApi& a, const TArgs& x) {
         TduxGoogleCalendarResource_Event r;
         ReadBody(x, r);
         return a.Event_Import(x.Text("calendarId"), r, x.Integer("conferenceDataVersion"),
                               x.Boolean("supportsAttachments"));
       }},
      {"events.insert",
       {{"calendarId", K::Text, true}, {"conferenceDataVersion", K::Integer}, {"maxAttendees", K::Integer},
        {"sendUpdates", K::Text}, {"supportsAttachments", K::Boolean}},
       "an event",
       [](TApi& a, const TArgs& x) {
         TduxGoogleCalendarResource_Event r;
         ReadBody(x, r);
         return a.Event_Insert(x.Text("calendarId"), r, x.Integer("conferenceDataVersion"), x.Integer("maxAttendees"),
                               x.Text("sendUpdates"), x.Boolean("supportsAttachments"));
       }},
      {"events.instances",
       {{"calendarId", K::Text, true}, {"eventId", K::Text, true}, {"maxAttendees", K::Integer},
        {"maxResults", K::Integer}, {"originalStart", K::Text}, {"pageToken", K::Text}, {"showDeleted", K::Boolean},
        {"timeMax", K::DateTime}, {"timeMin", K::DateTime}, {"timeZone", K::Text}},
       nullptr,
       [](TApi& a, const TArgs& x) {
         // timeMax and timeMin reach the client as 0 when not given, since DateTime returns 0 for
         // an absent parameter.
         return a.Event_Instances(x.Text("calendarId"), x.Text("eventId"), x.Integer("maxAttendees"),
                                  x.Integer("maxResults"), x.Text("originalStart"), x.Text("pageToken"),
                                  x.Boolean("showDeleted"), x.DateTime("timeMax"), x.DateTime("timeMin"),
                                  x.Text("timeZone"));
       }},
      {"events.list",
       {{"calendarId", K::Text, true}, {"iCalUID", K::Text}, {"maxAttendees", K::Integer}, {"maxResults", K::Integer},
        {"orderBy", K::Text}, {"pageToken", K::Text}, {"privateExtendedProperty", K::Text}, {"q", K::Text},
        {"sharedExtendedProperty", K::Text}, {"showDeleted", K::Boolean}, {"showHiddenInvitations", K::Boolean},
        {"singleEvents", K::Boolean}, {"syncToken", K::Text}, {"timeMax", K::DateTime}, {"timeMin", K::DateTime},
        {"timeZone", K::Text}, {"updatedMin", K::DateTime}},
       nullptr,
       [](TApi& a, const TArgs& x) {
         // The arguments follow the client's order, not the Params order. timeMax comes before
         // timeMin here, the reverse of freebusy.query.
         return a.Event_List(x.Text("calendarId"), x.Text("iCalUID"), x.Integer("maxAttendees"),
                             x.Integer("maxResults"), x.Text("orderBy"), x.Text("pageToken"),
                             x.Text("privateExtendedProperty"), x.Text("q"), x.Text("sharedExtendedProperty"),
                             x.Boolean("showDeleted"), x.Boolean("showHiddenInvitations"), x.Boolean("singleEvents"),
                             x.Text("syncToken"), x.DateTime("timeMax"), x.DateTime("timeMin"), x.Text("timeZone"),
                             x.DateTime("updatedMin"));
       }},
      {"events.move",
       {{"calendarId", K::Text, true}, {"eventId", K::Text, true}, {"destination", K::Text, true},
        {"sendUpdates", K::Text}},
       nullptr,
       [](TApi& a, const TArgs& x) {
         return a.Event_Move(x.Text("calendarId"), x.Text("eventId"), x.Text("destination"), x.Text("sendUpdates"));
       }},
      {"events.patch",
       {{"calendarId", K::Text, true}, {"eventId", K::Text, true}, {"conferenceDataVersion", K::Integer},
        {"maxAttendees", K::Integer}, {"sendUpdates", K::Text}, {"supportsAttachments", K::Boolean}},
       "an event",
       [](TApi& a, const TArgs& x) {
         TduxGoogleCalendarResource_Event r;
         ReadBody(x, r);
         return a.Event_Patch(x.Text("calendarId"), x.Text("eventId"), r, x.Integer("conferenceDataVersion"),
                              x.Integer("maxAttendees"), x.Text("sendUpdates"), x.Boolean("supportsAttachments"));
       }},
      {"events.quickAdd", {{"calendarId", K::Text, true}, {"text", K::Text, true}, {"sendUpdates", K::Text}}, nullptr,
       [](TApi& a, const TArgs& x) {
         return a.Event_QuickAdd(x.Text("calendarId"), x.Text("text"), x.Text("sendUpdates"));
       }},
      {"events.update",
       {{"calendarId", K::Text, true}, {"eventId", K::Text, true}, {"conferenceDataVersion", K::Integer},
        {"maxAttendees", K::Integer}, {"sendUpdates", K::Text}, {"supportsAttachments", K::Boolean}},
       "an event",
       [](TApi& a, const TArgs& x) {
         TduxGoogleCalendarResource_Event r;
         ReadBody(x, r);
         return a.Event_Update(x.Text("calendarId"), x.Text("eventId"), r, x.Integer("conferenceDataVersion"),
                               x.Integer("maxAttendees"), x.Text("sendUpdates"), x.Boolean("supportsAttachments"));
       }},
      {"events.watch", {{"calendarId", K::Text, true}}, "a channel",
       [](TApi& a, const TArgs& x) {
         TduxGoogleCalendarWatch w;
         ReadWatch(x, w);
         return a.Event_Watch(x.Text("calendarId"), w);
       }},
      {"freebusy.query",
       {{"items", K::List}, {"timeMin", K::DateTime, true}, {"timeMax", K::DateTime, true}, {"timeZone", K::Text},
        {"groupExpansionMax", K::Integer}, {"calendarExpansionMax", K::Integer}},
       nullptr,
       [](TApi& a, const TArgs& x) {
         // Both times are required, so DateTime never returns 0 here: it either converts or
         // throws. items is split on commas, for example "a@x,b@x" into two calendars.
         return a.Freebusy_Query(x.List("items"), x.DateTime("timeMin"), x.DateTime("timeMax"), x.Text("timeZone"),
                                 x.Integer("groupExpansionMax"), x.Integer("calendarExpansionMax"));
       }},
      {"settings.get", {{"setting", K::Text, true}}, nullptr,
       [](TApi& a, const TArgs& x) { return a.Settings_Get(x.Text("setting")); }},
      {"settings.list", {{"maxResults", K::Integer}, {"pageToken", K::Text}, {"syncToken", K::Text}}, nullptr,
       [](TApi& a, const TArgs& x) {
         return a.Settings_List(x.Integer("maxResults"), x.Text("pageToken"), x.Text("syncToken"));
       }},
      {"settings.watch", {}, "a channel",
       [](TApi& a, const TArgs& x) {
         TduxGoogleCalendarWatch w;
         ReadWatch(x, w);
         return a.Settings_Watch(w);
       }},
  };
  return methods;
}

// The placeholder shown after each --NAME in the method list. Text, and any kind not listed, shows
// as "TEXT".
const char* KindText(TKind aKind) {
  switch (aKind) {
    case TKind::Integer: return "NUMBER";
    case TKind::Boolean: return "true|false";
    case TKind::DateTime: return "DATE-TIME";
    case TKind::List: return "ID,ID,...";
    default: return "TEXT";
  }
}

// Fixed text, then one line per method from the table, written to standard output for --help and
// to standard error when no argument is given.
void Help(FILE* aOut) {
  std::fprintf(aOut,
               "Usage: vantrel-api [options] RESOURCE.METHOD [--NAME VALUE ...] [--body FILE|-] AUTH [options]\n"
               "Calls one Calendar API operation and writes the raw JSON reply to standard output.\n"
               "Options and parameters may stand before or after RESOURCE.METHOD, as --NAME VALUE or\n"
               "--NAME=VALUE; \"--\" ends them.\n"
               "\n"
               "--body FILE|-      the request body (- reads standard input); it must be strict JSON (RFC 8259)\n"
               "                   holding an object, or nothing is sent and the fault is shown as FILE:LINE:COLUMN\n"
               "\n"
               "AUTH, one of:\n"
               "  --client-id ID [--client-secret S] [--port N]\n"
               "        sign in in the browser the first time (the listener takes port N, default a free one);\n"
               "        the refresh token is then kept sealed in the user's config folder\n"
               "  --service-account KEY.json [--subject USER]\n"
               "        a service account's key file; with --subject it acts for that user\n"
               "Options:\n"
               "  --sandbox URL      point the API, the sign-in and the token endpoints at a sandbox\n"
               "  --cacert FILE      trust this CA (the sandbox's) instead of the system's\n"
               "  --no-retry         do not repeat calls the service answers with \"try again later\"\n"
               "  --forget           drop the kept refresh token first (sign in anew)\n"
               "  --pretty           indent the reply, one member per line\n"
               "  -h, --help         show this text\n"
               "  --version          print the version and exit\n"
               "--sendUpdates is sent only when given: without it the service mails nobody about a change.\n"
               "Exit status: 0 accepted, 2 the service answered with an error, 1 the call was not made.\n"
               "\n"
               "Methods (* required):\n");
  for (const TMethod& m : Methods()) {
    std::fprintf(aOut, "  %s", m.Name);
    for (const TParam& p : m.Params)
      std::fprintf(aOut, " %s--%s %s%s", p.Required ? "" : "[", p.Name, KindText(p.Kind), p.Required ? "" : "]");
    // Only methods whose Body is set show a --body entry, followed by what it must hold.
    if (m.Body) std::fprintf(aOut, " --body FILE (%s)", m.Body);
    std::fprintf(aOut, "\n");
  }
}

// ---- the kept refresh token ----

std::string ConfigFolder() {
  // Only an absolute XDG_CONFIG_HOME counts; an empty or relative one falls through to HOME. With
  // HOME=/home/u, the result is "/home/u/.config/vantrel".
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config == '/') return std::string(config) + "/vantrel";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::string(home) + "/.config/vantrel";
  // A plain runtime_error, not a usage error, although main still ends with status 1.
  throw std::runtime_error("No config folder: neither XDG_CONFIG_HOME nor HOME is set");
}

// One line per sign-in: "<token URL> <client id> <sealed refresh token>".
class TTokenFile {
public:
  // The path is worked out on construction, so a missing config folder fails before any call is
  // made.
  TTokenFile() : FPath(ConfigFolder() + "/vantrel-api.tokens") {}

  // Returns the first line that starts with the key followed by a space. The space keeps a client
  // id "abc" from matching a line kept for "abcd". A missing file or key gives an empty string.
  std::string Get(const std::string& aKey) {
    std::ifstream in(FPath);
    std::string line;
    while (std::getline(in, line)) {
      // Everything after the key and its space is the sealed token, unsealed with the same
      // "refresh_token" argument Put sealed it with.
      if (line.rfind(aKey + " ", 0) == 0) return FSecrets.Unseal(line.substr(aKey.size() + 1), "refresh_token");
    }
    return {};
  }

  // Rewrites the whole file without this key's lines and without blank lines, then adds the new
  // line last. An empty aToken only removes the key, which is how --forget and a refused sign-in
  // drop it. Afterwards the key appears at most once.
  void Put(const std::string& aKey, const std::string& aToken) {
    std::vector<std::string> lines;
    {
      // A missing file reads as no lines, so the first Put creates it.
      std::ifstream in(FPath);
      std::string line;
      while (std::getline(in, line))
        if (!line.empty() && line.rfind(aKey + " ", 0) != 0) lines.push_back(line);
    }
    if (!aToken.empty()) lines.push_back(aKey + " " + FSecrets.Seal(aToken, "refresh_token"));
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    Write(text);
  }

private:
  // Written whole under a temporary name, then renamed: a crash leaves the old file or the new one.
  void Write(const std::string& aText) {
    // For "/home/u/.config/vantrel/vantrel-api.tokens", folder is "/home/u/.config/vantrel" and
    // parent is "/home/u/.config". Both are created with owner-only access. Their mkdir results
    // are ignored, since a folder that is already there is normal; a real failure surfaces at
    // mkstemp.
    std::string folder = FPath.substr(0, FPath.find_last_of('/'));
    std::string parent = folder.substr(0, folder.find_last_of('/'));
    ::mkdir(parent.c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    // mkstemp needs the name to end in six X characters and replaces them in place, so temp then
    // names the created file. It sits in the same folder so that rename stays within one file
    // system.
    std::string temp = FPath + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) throw std::runtime_error("Cannot write " + FPath + ": " + std::strerror(errno));
    // A short write counts as a failure. fsync comes before rename so the new name never points at
    // data that is not yet on disk.
    bool ok = ::write(fd, aText.data(), aText.size()) == static_cast<ssize_t>(aText.size()) && ::fsync(fd) == 0;
    // close is called first so it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), FPath.c_str()) != 0) {
      // errno is saved before unlink, which could change it, so the message gives the reason the
      // write or rename failed.
      int error = errno;
      ::unlink(temp.c_str());
      throw std::runtime_error("Cannot write " + FPath + ": " + std::strerror(error));
    }
  }

  std::string FPath;
  // Seals the tokens Put writes and unseals those Get reads.
  TduxProtectedSecrets FSecrets;
};

// The body file. A pipe is fine (--body <(...)); a folder, or anything that fails to read, is named with
// the reason.
std::string ReadAll(const std::string& aPath) {
  // "-" reads standard input, which is never closed here.
  const bool input = aPath == "-";
  auto fail = [&aPath, input](int aError) {
    return TUsageError("Cannot read the body " + (input ? std::string("from standard input") : "file " + aPath) +
                       ": " + std::strerror(aError));
  };
  // Opening with open rather than a stream lets a pipe or process substitution be read, and every
  // failure keep its errno for the message.
  const int fd = input ? STDIN_FILENO : ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fail(errno);
  // Closes the file on every way out, throws included, but leaves standard input open.
  struct TCloser {
    int Fd;
    ~TCloser() {
      if (Fd != STDIN_FILENO) ::close(Fd);
    }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw fail(errno);
  // A folder opens without error, so it is caught here and named with EISDIR.
  if (S_ISDIR(st.st_mode)) throw fail(EISDIR);
  std::string text;
  char buffer[65536];
  // Pipes return short reads, so reading goes on until read returns 0; a read cut short by a
  // signal is retried.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail(errno);
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The body as it will be read: strict JSON holding an object, or a usage error naming the place of the first
// fault as FILE:LINE:COLUMN. The resource reader is lenient: it would take a slip (a trailing comma, a
// comment) and quietly drop whatever follows it, and the service would then be sent less than the user
// wrote. A leading byte order mark, which some editors write, is dropped (RFC 8259 lets a reader do so).
std::string CheckedBody(const std::string& aPath, std::string aText) {
  if (aText.rfind("\xEF\xBB\xBF", 0) == 0) aText.erase(0, 3);
  // The name used in fault messages: "<stdin>" for "-", otherwise the path as given.
  const std::string where = aPath == "-" ? "<stdin>" : aPath;
  auto fault = [&where](const TduxJSONSyntaxError& aError) {
    return TUsageError(where + ":" + std::to_string(aError.Line) + ":" + std::to_string(aError.Column) + ": " +
                       aError.Message);
  };
  // The strict check comes first, so a syntax fault is reported at its own place before the object
  // rule is checked.
  if (std::optional<TduxJSONSyntaxError> error = CheckJSONText(aText)) throw fault(*error);
  // Every body of the API is an object. The check of the blanks before the value stops at its first
  // character, which gives that character's place.
  const std::size_t value = aText.find_first_not_of(" \t\r\n");
  // For example, a body of "  [1]" passes the syntax check but is rejected here, because its first
  // non-blank character is '['.
  if (aText[value] != '{') {
    // Checking only the leading blanks fails at their end, which is where the value starts, and
    // that position is reused with its message replaced.
    std::optional<TduxJSONSyntaxError> first = CheckJSONText(std::string_view(aText).substr(0, value));
    first->Message = "expected an object";
    throw fault(*first);
  }
  // The text returned is without the byte order mark, which is what TArgs::Body holds.
  return aText;
}

// A reply outside 2xx (whatever its body: a proxy's page too), or a success that carries the service's error.
bool IsServiceError(int aStatus, const std::string& aReply) {
  // Any status outside 200 to 299 is an error whatever the body says. A 404 gives true; a 204 with
  // no body gives false.
  if (aStatus < 200 || aStatus > 299) return true;
  std::size_t i = aReply.find_first_not_of(" \t\r\n");
  // An empty reply, or one that is not an object, counts as accepted under a 2xx status.
  if (i == std::string::npos || aReply[i] != '{') return false;
  // The reply is out already: a body this reader cannot take must not turn an accepted call into a failed one.
  try {
    IduxJSON doc = TduxJSON::Create();
    doc->Read(aReply);
    // A 2xx reply counts as an error when its object has a top-level "error" member.
    return doc->GetNode("error") != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // With no argument at all, the help goes to standard error and the status is 1.
  if (argc < 2) {
    Help(stderr);
    return 1;
  }
  // Options may stand before and after the method, as "--NAME VALUE" or "--NAME=VALUE"; "--" ends them, so
  // that a method (or anything) after it is never taken for an option. The method is looked up first: which
  // parameters are known depends on it, and nothing (standard input neither) is read for an unknown one.
  std::string methodName;
  // Kept in the order given and applied only after the method is known. That way a parameter name
  // can be checked against that method, and the body is read only for a known one.
  std::vector<std::pair<std::string, std::string>> options;  // name without "--", value
  // Retrying is on unless --no-retry is given. forget and pretty are off unless asked for.
  bool retry = true, forget = false, pretty = false;
  try {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      // -h, --help and --version act as soon as they are seen, before the rest is checked, unless
      // they come after "--".
      if (!optionsEnded && (arg == "-h" || arg == "--help")) {
        Help(stdout);
        return 0;
      }
      if (!optionsEnded && arg == "--version") {
        std::printf("vantrel-api %s\n", VANTREL_VERSION);
        return 0;
      }
      // Not in --help: the method table for the shell completion, written when the tool is built.
      if (!optionsEnded && arg == "--list-methods") {
        // One line per method, such as "acl.get --calendarId --ruleId", with " --body" added for
        // methods that take one.
        for (const TMethod& m : Methods()) {
          std::printf("%s", m.Name);
          for (const TParam& p : m.Params) std::printf(" --%s", p.Name);
          if (m.Body) std::printf(" --body");
          std::printf("\n");
        }
        return 0;
      }
      if (!optionsEnded && arg == "--") {
        optionsEnded = true;
        continue;
      }
      // After "--", or for any argument not starting with '-', the text is the method name. A
      // second such argument is an error.
      if (optionsEnded || arg.empty() || arg[0] != '-') {
        if (!methodName.empty()) throw TUsageError("unexpected " + arg);
        methodName = arg;
        continue;
      }
      // Any single-dash argument other than -h is unknown, and so is a lone "-". "--body -" still
      // works because its "-" is taken as a value.
      if (arg.rfind("--", 0) != 0) throw TUsageError("unknown option " + arg);
      const std::size_t equals = arg.find('=');
      // For "--maxResults=5" the name is "maxResults" and the value "5". "--q=" gives an empty
      // value.
      const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      if (name == "no-retry" || name == "forget" || name == "pretty") {
        // The three flags take no value, so "--pretty=yes" is rejected rather than read as a
        // parameter.
        if (equals != std::string::npos) throw TUsageError("--" + name + " takes no value");
        if (name == "no-retry") retry = false;
        if (name == "forget") forget = true;
        if (name == "pretty") pretty = true;
        continue;
      }
      if (equals != std::string::npos) {
        options.emplace_back(name, arg.substr(equals + 1));
        continue;
      }
      if (i + 1 >= argc) throw TUsageError("missing value for " + arg);
      // The next argument is taken as the value even when it starts with "--". "--q --pretty"
      // makes "--pretty" the text of q.
      options.emplace_back(name, argv[++i]);
    }
    if (methodName.empty()) throw TUsageError("missing RESOURCE.METHOD (--help lists them)");
  } catch (const TUsageError& e) {
    std::fprintf(stderr, "vantrel-api: %s\n", e.what());
    return 1;
  }
  const TMethod* method = nullptr;
  for (const TMethod& m : Methods())
    if (methodName == m.Name) method = &m;
  if (!method) {
    std::fprintf(stderr, "vantrel-api: unknown method %s (--help lists them)\n", methodName.c_str());
    return 1;
  }

  TArgs args;
  std::string clientId, clientSecret, keyFile, subject, sandbox, caFile;
  long port = 0;
  try {
    for (const auto& [name, value] : options) {
      if (name == "body") {
        // The body is read and checked when its option comes up in order. A second --body reads
        // its file too and replaces the first.
        args.Body = CheckedBody(value, ReadAll(value));
        args.HasBody = true;
      } else if (name == "client-id") clientId = value;
      else if (name == "client-secret") clientSecret = value;
      else if (name == "service-account") keyFile = value;
      else if (name == "subject") subject = value;
      else if (name == "sandbox") sandbox = value;
      else if (name == "cacert") caFile = value;
      else if (name == "port") {
        // Port 0 is allowed; per the help it means the listener takes a free port.
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
        if (ec != std::errc{} || end != value.data() + value.size() || port < 0 || port > 65535)
          throw TUsageError("--port needs a port number");
      } else {
        bool known = false;
        // Any name not handled above must be a parameter of this method. For example, --eventId
        // given to acl.get is rejected.
        for (const TParam& p : method->Params) known = known || name == p.Name;
        if (!known) throw TUsageError(std::string(method->Name) + " has no parameter --" + name);
        args.Values[name] = value;
      }
    }
    // Checked after every option is in, so a required parameter may come anywhere on the line.
    for (const TParam& p : method->Params)
      if (p.Required && !args.Values.count(p.Name)) throw TUsageError(std::string("missing --") + p.Name);
    // Exactly one way to sign in: giving neither of the two options, or both, is an error.
    if (clientId.empty() == keyFile.empty())
      throw TUsageError("sign in with either --client-id or --service-account");
    if (!sandbox.empty() && caFile.empty()) throw TUsageError("--sandbox needs --cacert with the sandbox's CA");
  } catch (const TUsageError& e) {
    std::fprintf(stderr, "vantrel-api: %s\n", e.what());
    return 1;
  }

  // Created only for a browser sign-in. With a service account it stays null, so keep() does
  // nothing and no token file is touched.
  std::unique_ptr<TTokenFile> tokens;
  std::string tokenKey;
  // One call with a fresh client; with aKept, the kept refresh token is traded first. aRefreshRefused tells
  // whether the token endpoint refused that token (revoked or expired), as opposed to any other failure.
  auto call = [&](bool aKept, bool& aRefreshRefused) -> int {
    // Each call has its own client, so a second attempt after a refused token starts with none of
    // the first attempt's state.
    TApiClient api;
    // --sandbox sets the endpoints and their CA together. Without it, --cacert alone replaces the
    // root certificate file for the real endpoints.
    if (!sandbox.empty()) api.UseSandbox(sandbox, caFile);
    else if (!caFile.empty()) api.GoogleCloudOptions().Endpoints().RootCertFile = caFile;
    api.GoogleCloudOptions().Retry().Enabled = retry;

    std::mutex lock;  // the token events come on other threads
    bool refused = false;
    // The token loaded from the file, so that keep() rewrites the file only when the client holds
    // a different one.
    std::string keptToken;
    // A sign-in that succeeded is kept even when the call after it fails: the next run must not ask again.
    // Failing to keep it changes nothing about the call, which the service may have carried out already: a
    // script that took that for a failure would make the call twice.
    auto keep = [&] {
      // Writes only a non-empty token that differs from the loaded one. A refresh that leaves the
      // token as it was writes nothing.
      if (!tokens) return;
      try {
        const std::string held = api.HeldRefreshToken();
        if (!held.empty() && held != keptToken) tokens->Put(tokenKey, held);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "vantrel-api: warning: the sign-in was not kept (%s); the next call signs in again\n",
                     e.what());
      }
    };
    std::string reply;
    int status = 0;
    try {
      if (!keyFile.empty()) {
        api.GoogleCloudOptions().Authentication = TduxGoogleCloudAuthentication::gcaJWT;
        api.LoadSettingsFromFile(keyFile);
        // Set after loading the key file, so it replaces any subject the file set, with an empty
        // one when --subject is absent.
        api.GoogleCloudOptions().JWT().Subject = subject;
      } else {
        api.GoogleCloudOptions().Authentication = TduxGoogleCloudAuthentication::gcaOAuth2;
        api.GoogleCloudOptions().OAuth2().ClientId = clientId;
        api.GoogleCloudOptions().OAuth2().ClientSecret = clientSecret;
        api.GoogleCloudOptions().OAuth2().LocalPort = static_cast<int32_t>(port);
        // Marks that the client reported a token error. It may run on another thread, hence the
        // lock.
        api.OnAuthTokenError = [&](TduxComponent_Base*, const std::string&, const std::string&, const std::string&) {
          std::lock_guard<std::mutex> g(lock);
          refused = true;
        };
        // aKept is true only when a kept token was found, which happens only on the browser path,
        // so tokens is not null here.
        if (aKept) {
          keptToken = tokens->Get(tokenKey);
          api.RefreshToken(keptToken);
        }
      }
      // Parameter conversion, body reading and the call itself all happen in Run, so a usage error
      // can be thrown from here too.
      reply = method->Run(api, args);
      status = api.LastReplyStatus();
    } catch (...) {
      {
        std::lock_guard<std::mutex> g(lock);
        // A refusal only matters when a kept token was being traded. A token error on a fresh
        // sign-in is passed on like any other failure.
        aRefreshRefused = aKept && refused;
      }
      // A refused token is not saved back. Any other failure still keeps a sign-in that got
      // through before the call failed.
      if (!aRefreshRefused) keep();
      throw;
    }
    keep();
    // Pretty printing comes after keep(), so a failure to indent cannot stop the sign-in from
    // being saved.
    if (pretty) reply = IndentJSONText(reply);
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    // A newline is added only when the reply lacks one. An empty reply writes nothing at all.
    if (!reply.empty() && reply.back() != '\n') std::fputc('\n', stdout);
    // Flushed so the reply is written out before any message that follows on standard error.
    std::fflush(stdout);
    if (IsServiceError(status, reply)) {
      // With nothing on standard output, the status is the only trace of the error, so it is named
      // here.
      if (reply.empty()) std::fprintf(stderr, "vantrel-api: HTTP %d with an empty reply\n", status);
      return 2;
    }
    return 0;
  };

  try {
    bool kept = false;
    if (keyFile.empty()) {
      // Created before the first call, so the file's path is known and checked, with ConfigFolder
      // throwing if there is none, before any sign-in.
      tokens = std::make_unique<TTokenFile>();
      // Kept per token endpoint and client: a sandbox's sign-in never stands in for Google's.
      TduxHTTP_Google_Cloud_Options where;
      if (!sandbox.empty()) where.UseSandbox(sandbox, caFile);
      tokenKey = where.Endpoints().TokenURL + " " + clientId;
      // --forget removes the entry before it is looked up, so kept is false and the browser
      // sign-in runs.
      if (forget) tokens->Put(tokenKey, {});
      kept = !tokens->Get(tokenKey).empty();
    }
    bool refused = false;
    try {
      return call(kept, refused);
    } catch (const std::exception& e) {
      // Anything other than a refused kept token goes to the outer handlers and exit status 1.
      if (!refused) throw;
      // The kept sign-in is no longer good: forget it and sign in anew.
      std::fprintf(stderr, "vantrel-api: the kept sign-in was refused (%s); signing in again\n", e.what());
      // The refused token is removed before the second attempt. That attempt signs in through the
      // browser, and if it fails as well, the failure is final.
      tokens->Put(tokenKey, {});
      return call(false, refused);
    }
  } catch (const TUsageError& e) {
    std::fprintf(stderr, "vantrel-api: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    // Sign-in, connection and file failures, including a second failed attempt, end here with
    // status 1.
    std::fprintf(stderr, "vantrel-api: %s\n", e.what());
    return 1;
  }
}
