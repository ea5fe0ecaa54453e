// The resource base, the calendar, the calendar-list entry, the access rule, the watch, the error reply,
// the scope switches and the enumeration texts.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "calendar_test_support.h"

namespace {

// ---- Enumeration texts ---------------------------------------------------------------------------

TEST(CalendarEnumerations, TextsBothWays) {
  // Case bundles the two converters of one enumeration behind lambdas that take and give int, so
  // one loop can check every enumeration the same way.
  struct Case {
    std::string (*ToText)(int);
    int (*FromText)(std::string_view);
    std::vector<std::string> Texts;  // in constant order
    std::vector<int> ReadBack;       // constant that each text reads as
  };
  // Each row lists its texts in constant order, so index i is the constant's value; in every row
  // ReadBack equals the index, so each text must read back as the constant that writes it.
  const Case cases[] = {
      {[](int v) { return CalendarRoleToText(static_cast<TduxGoogleCalendarRole>(v)); },
       [](std::string_view t) { return static_cast<int>(TextToCalendarRole(t)); },
       {"none", "freeBusyReader", "reader", "writer", "owner"},
       {0, 1, 2, 3, 4}},
      {[](int v) { return CalendarScopeTypeToText(static_cast<TduxGoogleCalendarScopeType>(v)); },
       [](std::string_view t) { return static_cast<int>(TextToCalendarScopeType(t)); },
       {"default", "user", "group", "domain"},
       {0, 1, 2, 3}},
      {[](int v) { return CalendarReminderMethodToText(static_cast<TduxGoogleCalendarReminderMethod>(v)); },
       [](std::string_view t) { return static_cast<int>(TextToCalendarReminderMethod(t)); },
       {"email", "popup"},
       {0, 1}},
      {[](int v) { return CalendarNotificationTypeToText(static_cast<TduxGoogleCalenarNotificationType>(v)); },
       [](std::string_view t) { return static_cast<int>(TextToCalendarNotificationType(t)); },
       {"eventCreation", "eventChange", "eventCancellation", "eventResponse", "agenda"},
       {0, 1, 2, 3, 4}},
      {[](int v) { return CalendarEventStatusToText(static_cast<TduxGoogleCalendarEventStatus>(v)); },
       [](std::string_view t) { return static_cast<int>(TextToCalendarEventStatus(t)); },
       {"confirmed", "tentative", "cancelled"},
       {0, 1, 2}},
      {[](int v) { return CalendarEventVisibilityToText(static_cast<TduxGoogleCalendarEventVisibility>(v)); },
       [](std::string_view t) { return static_cast<int>(TextToCalendarEventVisibility(t)); },
       {"default", "public", "private", "confidential"},
       {0, 1, 2, 3}},
  };
  // For each enumeration, writing constant i must give Texts[i] and reading that text must give
  // ReadBack[i]; for the role row, 2 writes "reader" and "reader" reads as 2.
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < c.Texts.size(); ++i) {
      EXPECT_EQ(c.ToText(static_cast<int>(i)), c.Texts[i]);
      EXPECT_EQ(c.FromText(c.Texts[i]), c.ReadBack[i]) << c.Texts[i];
    }
    // Unknown, empty and differently cased texts give the first constant.
    EXPECT_EQ(c.FromText(""), 0);
    // A text the enumeration does not know, such as one the service might add later, must not
    // raise; it falls back to constant 0.
    EXPECT_EQ(c.FromText("somethingNew"), 0);
    // Reading the last text in capitals, "OWNER" or "POPUP" for instance, also gives 0, which
    // shows that matching is case-sensitive.
    EXPECT_EQ(c.FromText(UpperCase(c.Texts.back())), 0) << c.Texts.back();
  }
}

// ---- Calendar-list entry -------------------------------------------------------------------------

TEST(CalendarListEntry, NewEntryWritesOnlyTheAlwaysMembers) {
  // A new entry still writes kind, the four flags as false and accessRole as "owner", its initial
  // role; text members left empty are left out.
  TduxGoogleCalendarResource_CalendarList entry;
  // The comparison is on the exact text, so member order and the absence of spaces are checked
  // too.
  EXPECT_EQ(entry.WriteJSON(),
            R"({"kind":"calendar#calendarListEntry","hidden":false,"selected":false,)"
            R"("accessRole":"owner","primary":false,"deleted":false})");
}

// Every member is set so that the order of every member name in the output can be checked against
// a fixed list.
TEST(CalendarListEntry, FullEntryWritesEveryMemberInOrder) {
  TduxGoogleCalendarResource_CalendarList entry;
  // SetID fills the member that is written as "id", which comes after etag in the output.
  entry.SetID("team@example.com");
  // The etag keeps its surrounding quotes as part of the value.
  entry.Etag = "\"1\"";
  entry.Summary = "S";
  entry.Description = "D";
  entry.Location = "L";
  entry.TimeZone = "Europe/Berlin";
  entry.SummaryOverride = "SO";
  entry.ColorId = "7";
  entry.BackgroundColor = "#a4bdfc";
  entry.ForegroundColor = "#000000";
  entry.Hidden = true;
  entry.AccessRole = TduxGoogleCalendarRole::gcrReader;
  // AddNew returns a reference to the new element; only Minutes is set here, so the method stays
  // at its default.
  entry.GetDefaultReminders().AddNew().Minutes = 5;
  // A notification added with nothing changed is written as method "email" and type
  // "eventCreation", the first constant of each enumeration.
  entry.GetNotificationSettings().AddNew();
  entry.Primary = true;
  // The allowed types are reached through two getters that return references, so assigning to the
  // result changes the entry itself.
  entry.GetConferenceProperties().GetAllowedConferenceSolutionTypes() = {"hangoutsMeet"};
  // The output is parsed again so that MemberNames can list the names in the order they were
  // written.
  const IduxJSON doc = ParseJSON(entry.WriteJSON());
  // "selected" and "deleted" are expected although they were never set, because those flags are
  // written every time.
  EXPECT_EQ(MemberNames(doc),
            (std::vector<std::string>{"kind", "etag", "id", "summary", "description", "location", "timeZone",
                                      "summaryOverride", "colorId", "backgroundColor", "foregroundColor", "hidden",
                                      "selected", "accessRole", "defaultReminders", "notificationSettings", "primary",
                                      "deleted", "conferenceProperties"}));
  // Notification settings are written as an object that wraps a "notifications" array, while
  // default reminders are written as a bare array.
  EXPECT_EQ(doc->GetNode("notificationSettings")->AsText(),
            R"({"notifications":[{"method":"email","type":"eventCreation"}]})");
  EXPECT_EQ(doc->GetNode("conferenceProperties")->AsText(), R"({"allowedConferenceSolutionTypes":["hangoutsMeet"]})");
}

TEST(CalendarListEntry, DefaultRemindersRoundTripWithPositionIds) {
  TduxGoogleCalendarResource_CalendarList entry;
  // A reference to the first reminder is kept so that its method can be set to popup; the second
  // reminder keeps the default email method.
  auto& popup = entry.GetDefaultReminders().AddNew();
  popup.Method = TduxGoogleCalendarReminderMethod::gcrmPopup;
  popup.Minutes = 10;
  entry.GetDefaultReminders().AddNew().Minutes = 30;
  const std::string text = entry.WriteJSON();
  // Reminders are written in the order they were added, each with its method before its minutes.
  EXPECT_EQ(ParseJSON(text)->GetNode("defaultReminders")->AsText(),
            R"([{"method":"popup","minutes":10},{"method":"email","minutes":30}])");

  TduxGoogleCalendarResource_CalendarList back;
  back.GetDefaultReminders().AddNew().Minutes = 99;  // replaced, not appended to
  // Reading the text must drop the reminder added just before, so the list holds only the two
  // reminders that were read.
  back.ReadJSON(text);
  auto& reminders = back.GetDefaultReminders();
  ASSERT_EQ(reminders.Count(), 2u);
  // Each reminder's ID is its position as text, "0" and "1", assigned on reading because the JSON
  // carries no id for reminders.
  EXPECT_EQ(reminders[0]->ID(), "0");
  EXPECT_EQ(reminders[0]->Method, TduxGoogleCalendarReminderMethod::gcrmPopup);
  EXPECT_EQ(reminders[0]->Minutes, 10);
  EXPECT_EQ(reminders[1]->ID(), "1");
  EXPECT_EQ(reminders[1]->Method, TduxGoogleCalendarReminderMethod::gcrmEmail);
  EXPECT_EQ(reminders[1]->Minutes, 30);
}

TEST(CalendarListEntry, AccessRoleIsReadCaseSensitively) {
  TduxGoogleCalendarResource_CalendarList entry;
  entry.ReadJSON(R"({"accessRole":"writer"})");
  // "writer" maps to gcrWrite.
  EXPECT_EQ(entry.AccessRole, TduxGoogleCalendarRole::gcrWrite);
  entry.ReadJSON(R"({"accessRole":"WRITER"})");
  // "WRITER" is not recognized and falls to gcrNone, the first constant, just as the enumeration
  // texts do.
  EXPECT_EQ(entry.AccessRole, TduxGoogleCalendarRole::gcrNone);
  // Absent: the empty value, not the initial owner.
  entry.ReadJSON("{}");
  EXPECT_EQ(entry.AccessRole, TduxGoogleCalendarRole::gcrNone);
}

TEST(CalendarListEntry, ReReadReplacesListsAndEmptiesAbsentMembers) {
  const std::string reply =
      R"({"summary":"A","hidden":true,"defaultReminders":[{"method":"popup","minutes":10}],)"
      R"("notificationSettings":{"notifications":[{"method":"email","type":"eventChange"}]},)"
      R"("conferenceProperties":{"allowedConferenceSolutionTypes":["hangoutsMeet","eventHangout"]}})";
  TduxGoogleCalendarResource_CalendarList entry;
  // The same reply is read twice: the counts below must still be one each, so the lists are
  // replaced on every read and never grow by appending.
  entry.ReadJSON(reply);
  entry.ReadJSON(reply);
  EXPECT_EQ(entry.GetDefaultReminders().Count(), 1u);
  ASSERT_EQ(entry.GetNotificationSettings().Count(), 1u);
  // The setting's _type comes from the "type" member, and its ID is again its position.
  EXPECT_EQ(entry.GetNotificationSettings()[0]->_type, TduxGoogleCalenarNotificationType::gcntEventChange);
  EXPECT_EQ(entry.GetNotificationSettings()[0]->ID(), "0");
  // The conference solution types keep the order they had in the reply.
  EXPECT_EQ(entry.GetConferenceProperties().GetAllowedConferenceSolutionTypes(),
            (TduxGoogleCalendarStrings{"hangoutsMeet", "eventHangout"}));

  // The reply now holds only a summary: every member it lacks goes back to its empty value, so
  // ReadJSON resets the whole entry instead of merging into it.
  entry.ReadJSON(R"({"summary":"B"})");
  EXPECT_EQ(entry.Summary, "B");
  // Hidden was true after the earlier reads and is false now only because it is absent from this
  // reply.
  EXPECT_FALSE(entry.Hidden);
  EXPECT_EQ(entry.GetDefaultReminders().Count(), 0u);
  EXPECT_EQ(entry.GetNotificationSettings().Count(), 0u);
}

TEST(CalendarListEntry, MalformedFlagOrNumberRaisesFromReadJSON) {
  TduxGoogleCalendarResource_CalendarList entry;
  // A flag that holds a string makes ReadJSON itself raise std::invalid_argument, so typed members
  // are converted while reading.
  EXPECT_THROW(entry.ReadJSON(R"({"hidden":"yes"})"), std::invalid_argument);
  // The same holds for a number nested inside an element of the reminder list.
  EXPECT_THROW(entry.ReadJSON(R"({"defaultReminders":[{"minutes":"ten"}]})"), std::invalid_argument);
  // Not JSON at all: nothing raised, everything empty.
  entry.Summary = "kept?";
  // Summary was set just before this call, so the check below shows that the reset also happens
  // when the body does not parse.
  EXPECT_NO_THROW(entry.ReadJSON("<html>502</html>"));
  EXPECT_EQ(entry.Summary, "");
}

// A realistic entry, with escapes and non-ASCII text, read and written back keeps every member value.
TEST(CalendarListEntry, RoundTripKeepsEveryMember) {
  const std::string reply =
      R"({"kind":"calendar#calendarListEntry","etag":"\"1706262386617000\"",)"
      R"("id":"c_8f2\u00e9team@group.calendar.google.com","summary":"Équipe \"Nord\" \u2013 Planung",)"
      R"("description":"Line 1\nLine 2\\path\/x \ud83d\udcc5","location":"Zürich","timeZone":"Europe/Zurich",)"
      R"("summaryOverride":"[Team] Nord","colorId":"14","backgroundColor":"#9fe1e7","foregroundColor":"#000000",)"
      R"("hidden":true,"selected":true,"accessRole":"writer",)"
      R"("defaultReminders":[{"method":"popup","minutes":10},{"method":"email","minutes":1440}],)"
      R"("notificationSettings":{"notifications":[{"method":"email","type":"eventCreation"},)"
      R"({"method":"email","type":"eventChange"},{"method":"email","type":"eventCancellation"},)"
      R"({"method":"email","type":"eventResponse"},{"method":"email","type":"agenda"}]},)"
      R"("primary":true,"deleted":true,)"
      R"("conferenceProperties":{"allowedConferenceSolutionTypes":["hangoutsMeet"]}})";
  TduxGoogleCalendarResource_CalendarList entry;
  entry.ReadJSON(reply);
  // After unescaping, the etag keeps its inner quotes.
  EXPECT_EQ(entry.Etag, "\"1706262386617000\"");
  EXPECT_EQ(entry.Summary, "Équipe \"Nord\" – Planung");
  EXPECT_EQ(entry.Description, "Line 1\nLine 2\\path/x \U0001F4C5");
  EXPECT_EQ(entry.ID(), "c_8f2éteam@group.calendar.google.com");
  EXPECT_EQ(entry.SummaryOverride, "[Team] Nord");

  const std::string written = entry.WriteJSON();
  // The writer escapes every non-ASCII character, the reply carried some as they are: compare values.
  const IduxJSON a = ParseJSON(reply);
  const IduxJSON b = ParseJSON(written);
  // Both documents must have the same member names in the same order.
  EXPECT_EQ(MemberNames(a), MemberNames(b));
  // Each member's value is compared as text, and the member name is printed if they differ.
  for (const std::string& name : MemberNames(a)) EXPECT_EQ(MemberText(a, name), MemberText(b, name)) << name;
  // The etag goes back exactly as the service sent it.
  EXPECT_EQ(b->GetNode("etag")->AsText(), R"(\"1706262386617000\")");
}

// ---- Calendar ------------------------------------------------------------------------------------

TEST(CalendarResource, WritesSetTextsAndConferenceTypes) {
  TduxGoogleCalendarResource_Calendar calendar;
  // With nothing set, a calendar writes an empty object: unlike the list entry, it has no members
  // that are written every time.
  EXPECT_EQ(calendar.WriteJSON(), "{}");
  calendar.Summary = "Team";
  calendar.TimeZone = "UTC";
  calendar.GetConferenceProperties();  // touched but empty: still nothing to write
  // Only texts that are not empty are written, summary before timeZone.
  EXPECT_EQ(calendar.WriteJSON(), R"({"summary":"Team","timeZone":"UTC"})");
  // Once the list holds types, conferenceProperties is written after the texts, with the types in
  // the order they were assigned.
  calendar.GetConferenceProperties().GetAllowedConferenceSolutionTypes() = {"eventHangout", "hangoutsMeet"};
  EXPECT_EQ(calendar.WriteJSON(),
            R"({"summary":"Team","timeZone":"UTC",)"
            R"("conferenceProperties":{"allowedConferenceSolutionTypes":["eventHangout","hangoutsMeet"]}})");
}

TEST(CalendarResource, ReadsTextsAndConferenceProperties) {
  TduxGoogleCalendarResource_Calendar calendar;
  calendar.ReadJSON(R"({"kind":"calendar#calendar","etag":"\"e\"","id":"x","summary":"S","description":"D",)"
                    R"("location":"L","timeZone":"Europe/Paris",)"
                    R"("conferenceProperties":{"allowedConferenceSolutionTypes":["hangoutsMeet"]}})");
  EXPECT_EQ(calendar.Kind, "calendar#calendar");
  EXPECT_EQ(calendar.Etag, "\"e\"");
  EXPECT_EQ(calendar.ID(), "x");
  EXPECT_EQ(calendar.Summary, "S");
  EXPECT_EQ(calendar.Description, "D");
  EXPECT_EQ(calendar.Location, "L");
  EXPECT_EQ(calendar.TimeZone, "Europe/Paris");
  // HasConferenceProperties reports true after reading a reply that has the object.
  ASSERT_TRUE(calendar.HasConferenceProperties());
  EXPECT_EQ(calendar.GetConferenceProperties().GetAllowedConferenceSolutionTypes(),
            TduxGoogleCalendarStrings{"hangoutsMeet"});
}

// Text that begins like JSON is still text: it must not be embedded into the body as raw JSON.
TEST(CalendarResource, TextsThatLookLikeJSONAreWrittenAsStrings) {
  TduxGoogleCalendarResource_Calendar calendar;
  calendar.Summary = "[Team] weekly";
  calendar.Description = "{not json";
  const std::string text = calendar.WriteJSON();
  // A leading "[" or "{" must still be quoted, so texts are always written as JSON strings.
  EXPECT_EQ(text, R"({"summary":"[Team] weekly","description":"{not json"})");
  TduxGoogleCalendarResource_Calendar back;
  back.ReadJSON(text);
  EXPECT_EQ(back.Summary, "[Team] weekly");
  EXPECT_EQ(back.Description, "{not json");
}

// ---- Base: member values --------------------------------------------------------------------------

TEST(CalendarResourceBase, GetJSONValueAndItemValue) {
  TduxGoogleCalendarResource_Calendar r;
  // The calendar keeps the document it read, so GetJSONValue can look up any member name,
  // including names outside its schema.
  r.ReadJSON(R"({"s":"a\"b","n":12,"b":true,"z":null,"o":{"k":[1,2]},"a":["x"]})");
  // AsRaw gives the string as it stands in the JSON, escapes kept, while AsText unescapes it.
  EXPECT_EQ(r.GetJSONValue("s").AsRaw(), R"(a\"b)");
  EXPECT_EQ(r.GetJSONValue("s").AsText(), "a\"b");
  EXPECT_EQ(r.GetJSONValue("n").AsInteger(), 12);
  EXPECT_TRUE(r.GetJSONValue("b").AsBoolean());
  // Object and array members come back as their compact JSON text.
  EXPECT_EQ(r.GetJSONValue("o").AsText(), R"({"k":[1,2]})");
  EXPECT_EQ(r.GetJSONValue("a").AsText(), R"(["x"])");
  // A null member gives the text "null", not an empty text.
  EXPECT_EQ(r.GetJSONValue("z").AsText(), "null");
  // A missing member is unassigned, and its conversions give an empty text, false and 0 instead of
  // raising.
  const TduxGoogleCalendarValue missing = r.GetJSONValue("missing");
  EXPECT_FALSE(missing.Assigned);
  EXPECT_EQ(missing.AsText(), "");
  EXPECT_FALSE(missing.AsBoolean());
  EXPECT_EQ(missing.AsInteger(), 0);
  EXPECT_EQ(r.GetJSONValue("S").Assigned, false);  // names compare exactly

  // GetNode gives the nested object; passing it as the second argument makes GetJSONValue search
  // inside that object instead of at the top level.
  const IduxObjectJSON o = r.GetJSONDocument()->GetNode("o");
  EXPECT_EQ(r.GetJSONValue("k", o).AsText(), "[1,2]");
  // GetJSONItemValue counts members in document order: 0 is "s" and 4 is "o". The six members take
  // positions 0 to 5, so 6 is past the end and -1 is before the start, and both are unassigned.
  EXPECT_EQ(r.GetJSONItemValue(0).AsText(), "a\"b");
  EXPECT_EQ(r.GetJSONItemValue(4).AsText(), R"({"k":[1,2]})");
  EXPECT_FALSE(r.GetJSONItemValue(6).Assigned);
  EXPECT_FALSE(r.GetJSONItemValue(-1).Assigned);
  // Asking a scalar for a member gives nothing and leaves the scalar as it was.
  const IduxObjectJSON s = r.GetJSONDocument()->GetNode("s");
  EXPECT_FALSE(r.GetJSONValue("x", s).Assigned);
  // The type check confirms that the lookup did not turn the string node into an object.
  EXPECT_EQ(s->JSONType(), TduxJSONtype::duxJSONString);
}

TEST(CalendarResourceBase, IntegerConversion) {
  struct Case {
    const char* Json;
    bool Ok;
    int Value;
  };
  // Plain integers and numeric strings convert, and 2147483647 is the largest that passes;
  // 2147483648, a fraction, letters, an empty string and null must all raise.
  const Case cases[] = {
      {R"({"v":42})", true, 42},  {R"({"v":"-7"})", true, -7},  {R"({"v":2147483647})", true, 2147483647},
      {R"({"v":1.5})", false, 0}, {R"({"v":"abc"})", false, 0}, {R"({"v":2147483648})", false, 0},
      {R"({"v":""})", false, 0},  {R"({"v":null})", false, 0}};
  for (const Case& c : cases) {
    // Each case reads into a new calendar so that no earlier document is left over.
    TduxGoogleCalendarResource_Calendar r;
    r.ReadJSON(c.Json);
    if (c.Ok) {
      EXPECT_EQ(r.GetJSONValue("v").AsInteger(), c.Value) << c.Json;
    } else {
      // For these generic values the error comes from AsInteger, not from ReadJSON, which only
      // keeps the value.
      EXPECT_THROW(r.GetJSONValue("v").AsInteger(), std::invalid_argument) << c.Json;
    }
  }
}

// ---- Access rule, watch, error, scopes -------------------------------------------------------------

TEST(CalendarACL, WritesScopeAndRoleAndReadsThemBack) {
  TduxGoogleCalendarResource_ACL rule;
  // The public's scope has no value.
  EXPECT_EQ(rule.WriteJSON(), R"({"kind":"calendar#aclRule","scope":{"type":"default"},"role":"none"})");
  // The role and scope set here are then overwritten by the read below, which shows that reading
  // replaces locally set values.
  rule.Role = TduxGoogleCalendarRole::gcrReader;
  rule.GetScope()._type = TduxGoogleCalendarScopeType::gcstUser;
  rule.GetScope().Value = "anna@example.com";
  rule.ReadJSON(R"({"kind":"calendar#aclRule","etag":"\"x\"","id":"group:g@example.com",)"
                R"("scope":{"type":"group","value":"g@example.com"},"role":"owner"})");
  EXPECT_EQ(rule.ID(), "group:g@example.com");
  EXPECT_EQ(rule.Etag, "\"x\"");
  EXPECT_EQ(rule.Role, TduxGoogleCalendarRole::gcrOwner);
  EXPECT_EQ(rule.GetScope()._type, TduxGoogleCalendarScopeType::gcstGroup);
  EXPECT_EQ(rule.GetScope().Value, "g@example.com");
  // Writing the rule back gives the exact text that was read, in the order kind, etag, id, scope,
  // role.
  EXPECT_EQ(rule.WriteJSON(), R"({"kind":"calendar#aclRule","etag":"\"x\"","id":"group:g@example.com",)"
                              R"("scope":{"type":"group","value":"g@example.com"},"role":"owner"})");
}

// A calendar, a calendar-list entry and a rule as the service sends them (every member of their schemas, the
// service's own and false flags too) are written back as the same JSON: an update replaces the whole resource.
TEST(CalendarResourcesRoundTrip, EachResourceReadAndWrittenBackIsTheSameJSON) {
  // Each case has a name for the trace, a factory that makes a new resource of the right type
  // through the base class, and the reply as the service sends it.
  struct TCase {
    const char* Name;
    std::function<std::unique_ptr<TduxGoogleCalendarResource>()> Make;
    const char* Reply;
  };
  // The expected output also contains autoAcceptInvitations and dataOwner, so the written JSON has
  // to carry those members as well.
  const TCase cases[] = {
      {"calendar", [] { return std::make_unique<TduxGoogleCalendarResource_Calendar>(); },
       R"({"kind":"calendar#calendar","etag":"\"1706\"","id":"c_8f2team@group.calendar.google.com",
           "summary":"Équipe \"Nord\"","description":"Planung","location":"Zürich","timeZone":"Europe/Zurich",
           "conferenceProperties":{"allowedConferenceSolutionTypes":["hangoutsMeet"]},
           "autoAcceptInvitations":false,"dataOwner":"anna@example.com"})"},
      {"calendar-list entry", [] { return std::make_unique<TduxGoogleCalendarResource_CalendarList>(); },
       R"({"kind":"calendar#calendarListEntry","etag":"\"1706262386617000\"","id":"c_8f2team@group.calendar.google.com",
           "summary":"Team","description":"Planung","location":"Zürich","timeZone":"Europe/Zurich",
           "summaryOverride":"My team","colorId":"14","backgroundColor":"#9fe1e7","foregroundColor":"#000000",
           "hidden":false,"selected":true,"accessRole":"writer",
           "defaultReminders":[{"method":"popup","minutes":10},{"method":"email","minutes":1440}],
           "notificationSettings":{"notifications":[{"method":"email","type":"eventCreation"},
                                                    {"method":"email","type":"agenda"}]},
           "primary":false,"deleted":false,
           "conferenceProperties":{"allowedConferenceSolutionTypes":["hangoutsMeet","eventHangout"]},
           "autoAcceptInvitations":false,"dataOwner":"anna@example.com"})"},
      {"user rule", [] { return std::make_unique<TduxGoogleCalendarResource_ACL>(); },
       R"({"kind":"calendar#aclRule","etag":"\"00001706\"","id":"user:bob@example.com",
           "scope":{"type":"user","value":"bob@example.com"},"role":"writer"})"},
      {"public rule", [] { return std::make_unique<TduxGoogleCalendarResource_ACL>(); },
       R"({"kind":"calendar#aclRule","etag":"\"00001707\"","id":"default","scope":{"type":"default"},"role":"freeBusyReader"})"},
  };
  for (const TCase& c : cases) {
    // SCOPED_TRACE adds the case name to every failure in this pass of the loop.
    SCOPED_TRACE(c.Name);
    // nlohmann::json objects compare without regard to member order and compare strings after
    // unescaping, so only the values must match.
    const nlohmann::json reply = nlohmann::json::parse(c.Reply);
    auto resource = c.Make();
    resource->ReadJSON(c.Reply);
    const std::string written = resource->WriteJSON();
    EXPECT_EQ(nlohmann::json::parse(written), reply) << written;
    // A second pass reads the written text into a new resource and writes it again; the result
    // must still equal the reply, so the output stays the same over more than one round.
    auto back = c.Make();
    back->ReadJSON(written);
    EXPECT_EQ(nlohmann::json::parse(back->WriteJSON()), reply);
  }
}

TEST(CalendarWatch, AlwaysWritesEveryMember) {
  TduxGoogleCalendarWatch watch;
  watch.SetID("chan-1");
  watch.address = "https://example.com/notify";
  // Token and type are written even when empty, the slashes in address are escaped as \/, and ttl
  // is written as the string "604800" inside params.
  EXPECT_EQ(watch.WriteJSON(), R"({"id":"chan-1","token":"","type":"","address":"https:\/\/example.com\/notify",)"
                               R"("params":{"ttl":"604800"}})");
  // ttl and _type are plain texts, and each change shows up in params and type.
  watch.ttl = "60";
  watch._type = "web_hook";
  EXPECT_EQ(watch.WriteJSON(),
            R"({"id":"chan-1","token":"","type":"web_hook","address":"https:\/\/example.com\/notify",)"
            R"("params":{"ttl":"60"}})");
}

TEST(CalendarError, ReadsCodeMessageAndItems) {
  TduxGoogleCalendarError error;
  // The whole reply is wrapped in an "error" object whose "errors" array holds one object per
  // item.
  error.ReadJSON(R"({"error":{"errors":[{"domain":"global","reason":"notFound","message":"Not \"Found\""},)"
                 R"({"domain":"usageLimits","reason":"rateLimitExceeded","message":"Rate","locationType":"header",)"
                 R"("location":"Authorization"}],"code":404,"message":"Not Found"}})");
  // Code comes from "code", and Description from the outer "message"; each item's own message goes
  // into _Message, unescaped.
  EXPECT_EQ(error.Code, 404);
  EXPECT_EQ(error.Description, "Not Found");
  ASSERT_EQ(error.Errors.size(), 2u);
  EXPECT_EQ(error.Errors[0].Domain, "global");
  EXPECT_EQ(error.Errors[0].Reason, "notFound");
  EXPECT_EQ(error.Errors[0]._Message, "Not \"Found\"");
  // An item without location gets an empty text.
  EXPECT_EQ(error.Errors[0].Location, "");
  EXPECT_EQ(error.Errors[1].LocationType, "header");
  EXPECT_EQ(error.Errors[1].Location, "Authorization");

  // Reading an empty error object clears the code, the description and the items, so nothing from
  // the earlier reply is kept.
  error.ReadJSON(R"({"error":{}})");
  EXPECT_EQ(error.Code, 0);
  EXPECT_EQ(error.Description, "");
  EXPECT_TRUE(error.Errors.empty());
}

TEST(CalendarScopes, DefaultsAndAssign) {
  // By default the read-write scopes for calendars and events are on, and the read-only, Settings
  // and CalendarAddOn scopes are off.
  TduxGoogleCalendarScopes defaults;
  EXPECT_TRUE(defaults.CalendarsReadWrite);
  EXPECT_FALSE(defaults.CalendarsReadOnly);
  EXPECT_TRUE(defaults.EventsReadWrite);
  EXPECT_FALSE(defaults.EventsReadOnly);
  EXPECT_FALSE(defaults.Settings);
  EXPECT_FALSE(defaults.CalendarAddOn);

  // The source flips every flag away from its default, so the checks below prove that Assign
  // copies all six flags.
  TduxGoogleCalendarScopes source;
  source.CalendarsReadWrite = false;
  source.CalendarsReadOnly = true;
  source.EventsReadWrite = false;
  source.EventsReadOnly = true;
  source.Settings = true;
  source.CalendarAddOn = true;
  TduxGoogleCalendarScopes copy;
  copy.Assign(source);
  EXPECT_FALSE(copy.CalendarsReadWrite);
  EXPECT_TRUE(copy.CalendarsReadOnly);
  EXPECT_FALSE(copy.EventsReadWrite);
  EXPECT_TRUE(copy.EventsReadOnly);
  EXPECT_TRUE(copy.Settings);
  EXPECT_TRUE(copy.CalendarAddOn);
}

}  // namespace

namespace {

// Names are found by their length and first characters: names that share those, and names longer than any
// group, must still find exactly their own position.
TEST(CalendarNames, EachNameFindsItsOwnPosition) {
  // The names include pairs that share length and head (reminders and remindert, abcdefgh and
  // abcdefgi), three names longer than forty characters, two of them of equal length, and the
  // empty name at position 12.
  const TduxGoogleCalendarNames names = {
      "id",
      "start",
      "guestsCanModify",
      "guestsCanInviteOthers",
      "guestsCanSeeOtherGuests",
      "reminders",
      "remindert",
      "abcdefgh",
      "abcdefgi",
      "a-name-that-is-longer-than-forty-characters-one",
      "a-name-that-is-longer-than-forty-characters-two",
      "a-name-that-is-longer-than-forty-characters",
      "",
  };
  // A name that is not in the set must give Count(), one past the last position; this includes
  // "remindeRs", which differs from a name only by case, and "id" followed by a NUL, which is
  // three characters long and so must not match "id".
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"id", 0},
      {"start", 1},
      {"guestsCanModify", 2},
      {"guestsCanInviteOthers", 3},
      {"guestsCanSeeOtherGuests", 4},
      {"reminders", 5},
      {"remindert", 6},
      {"abcdefgh", 7},
      {"abcdefgi", 8},
      {"a-name-that-is-longer-than-forty-characters-one", 9},
      {"a-name-that-is-longer-than-forty-characters-two", 10},
      {"a-name-that-is-longer-than-forty-characters", 11},
      {"", 12},
      // Not in the set: same length and head as a name, a prefix, a longer name with a known head.
      {"remindeRs", names.Count()},
      {"guestsCanModifx", names.Count()},
      {"abcdefg", names.Count()},
      {"abcdefghi", names.Count()},
      {"i", names.Count()},
      {"a-name-that-is-longer-than-forty-characters-six", names.Count()},
      {std::string("id\0", 3), names.Count()},
  };
  // The name is printed with any failure so that the case can be identified.
  for (const auto& [name, position] : cases) EXPECT_EQ(names.Find(name), position) << name;
}

}  // namespace
