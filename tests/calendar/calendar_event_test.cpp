// The event resource: member order and presence, first-access creation, lists on re-read, and full
// round trips of a realistic reply in several time zones.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>

#include "calendar_test_support.h"

namespace {

using Event = TduxGoogleCalendarResource_Event;

// ---- Writing rules -------------------------------------------------------------------------------

// An empty id would be refused by the service ("id": "" is not a valid event id); an empty kind or etag
// says nothing.
TEST(CalendarEvent, NewEventWithSummaryWritesTheMinimalBody) {
  // A fresh event writes nothing for id, kind or etag; only what is set, plus the two flags
  // endTimeUnspecified and attendeesOmitted, which the expected body shows are written at false
  // even on a new event.
  Event e;
  e.Summary = "Standup";
  EXPECT_EQ(e.WriteJSON(), R"({"summary":"Standup","endTimeUnspecified":false,"attendeesOmitted":false})");
}

// Confirmed status, default visibility, unset guest flags and a zero sequence all count as not
// given and stay out of the body; only values away from those defaults are written.
TEST(CalendarEvent, StatusVisibilityAndFlagsAreWrittenOnlyWhenSet) {
  Event e;
  e.Status = TduxGoogleCalendarEventStatus::gcesConfirmed;
  e.Visibility = TduxGoogleCalendarEventVisibility::gcevDefault;
  // First write with the default enum values: none of the five members may appear.
  IduxJSON doc = ParseJSON(e.WriteJSON());
  for (const char* name : {"status", "visibility", "guestsCanSeeOtherGuests", "anyoneCanAddSelf", "locked"})
    EXPECT_FALSE(doc->GetNode(name)) << name;

  e.Status = TduxGoogleCalendarEventStatus::gcesCancelled;
  e.Visibility = TduxGoogleCalendarEventVisibility::gcevConfidential;
  e.GuestsCanSeeOtherGuests = true;
  // Zero is treated like an unset sequence, so it is still absent after the second write.
  e.Sequence = 0;
  doc = ParseJSON(e.WriteJSON());
  EXPECT_EQ(MemberText(doc, "status"), "cancelled");
  EXPECT_EQ(MemberText(doc, "visibility"), "confidential");
  // A boolean flag comes back through MemberText as the text "true".
  EXPECT_EQ(MemberText(doc, "guestsCanSeeOtherGuests"), "true");
  EXPECT_FALSE(doc->GetNode("sequence"));
}

TEST(CalendarEvent, StartWithDateAndDateTimeWritesOnlyTheDate) {
  // Kiritimati is fourteen hours ahead of UTC, far enough for the end's UTC form to land on the
  // previous day, so date handling gets a strong test.
  ScopedTimeZone zone("Pacific/Kiritimati");
  Event e;
  // Both a date and a date-time are set on start; the expected body keeps only the date, so the
  // date wins when both are present.
  e.GetStart().Date = EncodeDate(2024, 3, 9);
  e.GetStart().DateTime = EncodeDateTime(2024, 3, 9, 10, 0, 0, 0);
  // The end has only a local date-time, so it is written in UTC: 11:00 local minus the 14-hour
  // offset gives 21:00:00.000Z the day before.
  e.Get_End().DateTime = EncodeDateTime(2024, 3, 9, 11, 0, 0, 0);
  e.Get_End().TimeZone = "Pacific/Kiritimati";
  const IduxJSON doc = ParseJSON(e.WriteJSON());
  EXPECT_EQ(doc->GetNode("start")->AsText(), R"({"date":"2024-03-09"})");
  // The timeZone text is written as given, with its slash escaped as "\/".
  EXPECT_EQ(doc->GetNode("end")->AsText(),
            R"({"dateTime":"2024-03-08T21:00:00.000Z","timeZone":"Pacific\/Kiritimati"})");
}

// A sub-object that was never touched is left out; one that exists is written even when empty.
TEST(CalendarEvent, SubObjectsAreWrittenOnceTheyExist) {
  // A default event has none of these sub-objects, so the first write must leave every one out.
  Event e;
  IduxJSON doc = ParseJSON(e.WriteJSON());
  for (const char* name : {"creator", "organizer", "start", "end", "originalStartTime", "extendedProperties",
                           "conferenceData", "gadget", "reminders", "source", "attendees", "attachments", "recurrence"})
    EXPECT_FALSE(doc->GetNode(name)) << name;

  // Each getter creates its sub-object on first access; the expected names below show that calling
  // it alone is enough for most of them to be written.
  e.GetCreator();
  e.GetOrganizer();
  e.GetStart();
  e.Get_End();
  e.GetOriginalStartTime();  // written only with a date or date-time
  e.GetExtendedProperties();
  e.GetConferenceData();
  e.GetGadget();
  e.GetReminders();
  e.GetSource();
  e.GetAttendees();    // written only with items
  e.GetAttachments();  // written only with items
  e.GetRecurrence();   // written only with lines
  doc = ParseJSON(e.WriteJSON());
  // The written order is the event's own member order; the two bare flags fall between end and
  // extendedProperties, and the four empty ones noted above are left out.
  EXPECT_EQ(MemberNames(doc), (std::vector<std::string>{"creator", "organizer", "start", "end",
                                                        "endTimeUnspecified", "attendeesOmitted", "extendedProperties",
                                                        "conferenceData", "gadget", "reminders", "source"}));
  // An empty creator still carries its self flag at false, an empty start is "{}", and empty
  // reminders carry useDefault at false.
  EXPECT_EQ(doc->GetNode("creator")->AsText(), R"({"self":false})");
  EXPECT_EQ(doc->GetNode("start")->AsText(), "{}");
  EXPECT_EQ(doc->GetNode("reminders")->AsText(), R"({"useDefault":false})");

  // Setting a nested field creates the chain createRequest inside conferenceData, and only
  // requestId is written inside it.
  e.GetConferenceData().GetCreateRequest().RequestId = "req-1";
  // Giving originalStartTime a date-time makes it eligible for writing.
  e.GetOriginalStartTime().DateTime = EncodeDateTime(2024, 1, 1, 0, 0, 0, 0);
  doc = ParseJSON(e.WriteJSON());
  EXPECT_EQ(MemberText(doc, "conferenceData"), R"({"createRequest":{"requestId":"req-1"}})");
  EXPECT_TRUE(doc->GetNode("originalStartTime"));
}

// Reading any reply leaves start, end and originalStartTime in place even when the reply lacks
// them, while creator, reminders and conferenceData exist only if the reply had them.
TEST(CalendarEvent, ReadEventAlwaysHasStartAndEnd) {
  Event e;
  e.ReadJSON(R"({"id":"e1","summary":"x"})");
  EXPECT_TRUE(e.HasStart());
  EXPECT_TRUE(e.Has_End());
  EXPECT_TRUE(e.HasOriginalStartTime());
  EXPECT_FALSE(e.HasCreator());
  EXPECT_FALSE(e.HasReminders());
  EXPECT_FALSE(e.HasConferenceData());
  // Start and end then write as empty objects, but originalStartTime, holding neither date nor
  // date-time, stays out, as in the write rules above.
  const IduxJSON doc = ParseJSON(e.WriteJSON());
  EXPECT_EQ(doc->GetNode("start")->AsText(), "{}");
  EXPECT_EQ(doc->GetNode("end")->AsText(), "{}");
  EXPECT_FALSE(doc->GetNode("originalStartTime"));
}

// ---- Reading rules -------------------------------------------------------------------------------

TEST(CalendarEvent, RemindersRoundTripAndSurviveAReplyWithoutThem) {
  // Two overrides with no ids, to check how list items are numbered.
  const std::string reply =
      R"({"reminders":{"useDefault":false,)"
      R"("overrides":[{"method":"popup","minutes":10},{"method":"email","minutes":1440}]}})";
  Event e;
  e.ReadJSON(reply);
  auto& overrides = e.GetReminders().GetOverrides();
  ASSERT_EQ(overrides.Count(), 2u);
  // Items without an id get their index as text, "0" and "1".
  EXPECT_EQ(overrides[0]->ID(), "0");
  EXPECT_EQ(overrides[0]->Method, TduxGoogleCalendarReminderMethod::gcrmPopup);
  EXPECT_EQ(overrides[1]->ID(), "1");
  EXPECT_EQ(overrides[1]->Minutes, 1440);
  // The written reminders member must match the reply's, text for text.
  EXPECT_EQ(ParseJSON(e.WriteJSON())->GetNode("reminders")->AsText(), ParseJSON(reply)->GetNode("reminders")->AsText());

  // A later reply with no reminders member leaves the existing overrides untouched; contrast the
  // scalar fields, which a reread clears.
  e.ReadJSON(R"({"summary":"no reminders here"})");
  EXPECT_EQ(e.GetReminders().GetOverrides().Count(), 2u);
}

TEST(CalendarEvent, RecurrenceAndExtendedPropertiesRoundTrip) {
  // Recurrence lines are opaque strings; extendedProperties carries only a private map.
  const std::string reply = R"({"recurrence":["RRULE:FREQ=WEEKLY;BYDAY=MO","EXDATE;VALUE=DATE:20240115"],)"
                            R"("extendedProperties":{"private":{"a":"1"}}})";
  Event e;
  e.ReadJSON(reply);
  EXPECT_EQ(e.GetRecurrence(), (TduxGoogleCalendarStrings{"RRULE:FREQ=WEEKLY;BYDAY=MO", "EXDATE;VALUE=DATE:20240115"}));
  // Private properties are kept as "name=value" strings, and the absent shared map reads as empty.
  EXPECT_EQ(e.GetExtendedProperties().Get_Private(), (TduxGoogleCalendarStrings{"a=1"}));
  EXPECT_TRUE(e.GetExtendedProperties().Get_Shared().empty());
  const IduxJSON doc = ParseJSON(e.WriteJSON());
  EXPECT_EQ(doc->GetNode("recurrence")->AsText(), R"(["RRULE:FREQ=WEEKLY;BYDAY=MO","EXDATE;VALUE=DATE:20240115"])");
  // The empty shared map is not written back; only private appears.
  EXPECT_EQ(doc->GetNode("extendedProperties")->AsText(), R"({"private":{"a":"1"}})");
}

// Attendees mix entries with and without ids, so a second read of the same reply must not append
// them again.
TEST(CalendarEvent, ReadingTwiceGivesNoDuplicatesAndKeepsAttendeesWithoutId) {
  const std::string reply =
      R"({"attendees":[{"email":"a@example.com"},{"email":"b@example.com"},{"id":"x1","email":"c@example.com"}],)"
      R"("attachments":[{"fileUrl":"https://drive/1","title":"One"}],"recurrence":["RRULE:FREQ=DAILY"],)"
      R"("conferenceData":{"entryPoints":[{"entryPointType":"video","uri":"https://meet/x"}]},)"
      R"("extendedProperties":{"shared":{"k":"v"}},"gadget":{"preferences":{"p":"q"}}})";
  Event e;
  e.ReadJSON(reply);
  // The second read of the same reply must leave every list at its first count.
  e.ReadJSON(reply);
  auto& attendees = e.GetAttendees();
  ASSERT_EQ(attendees.Count(), 3u);
  // Attendees without an id keep an empty ID and are not doubled; the one with "x1" keeps it.
  EXPECT_EQ(attendees[0]->ID(), "");
  EXPECT_EQ(attendees[1]->ID(), "");
  EXPECT_EQ(attendees[1]->Email, "b@example.com");
  EXPECT_EQ(attendees[2]->ID(), "x1");
  ASSERT_EQ(e.GetAttachments().Count(), 1u);
  // An attachment's ID is its fileUrl.
  EXPECT_EQ(e.GetAttachments()[0]->ID(), "https://drive/1");
  EXPECT_EQ(e.GetRecurrence().size(), 1u);
  ASSERT_EQ(e.GetConferenceData().GetEntryPoints().Count(), 1u);
  // Entry points, having no id of their own, are numbered by index like reminder overrides.
  EXPECT_EQ(e.GetConferenceData().GetEntryPoints()[0]->ID(), "0");
  EXPECT_EQ(e.GetExtendedProperties().Get_Shared().size(), 1u);
  EXPECT_EQ(e.GetGadget().GetPreferences().size(), 1u);
}

// A second read replaces every scalar read before, even when the new reply does not name the
// member.
TEST(CalendarEvent, AbsentMembersReadAsEmptyValues) {
  Event e;
  e.ReadJSON(R"({"summary":"s","sequence":3,"locked":true,"status":"tentative","visibility":"private",)"
             R"("created":"2024-01-01T00:00:00Z","start":{"dateTime":"2024-01-01T10:00:00Z"}})");
  // This reply names only id, so each field below drops to its empty or default value.
  e.ReadJSON(R"({"id":"e"})");
  EXPECT_EQ(e.Summary, "");
  EXPECT_EQ(e.Sequence, 0);
  EXPECT_FALSE(e.Locked);
  // Enums fall back to confirmed and default, the same values that count as not given on write.
  EXPECT_EQ(e.Status, TduxGoogleCalendarEventStatus::gcesConfirmed);
  EXPECT_EQ(e.Visibility, TduxGoogleCalendarEventVisibility::gcevDefault);
  EXPECT_EQ(e.Created, 0);
  // Start still exists, since reading always makes it, but its date-time is zero and its zone
  // empty.
  EXPECT_EQ(e.GetStart().DateTime, 0);
  EXPECT_EQ(e.GetStart().TimeZone, "");
}

// An event reads each field from the first member of its name, whatever shape the reply gives it, and the same
// whether its document is still the reading's index or already made of nodes (every level, or the top only).
struct TOddMemberCase {
  // Label printed through SCOPED_TRACE when a check fails.
  const char* Name;
  // Raw JSON text, read both directly and after parsing into a document.
  const char* Reply;
  // Assertions run against each event read from Reply.
  std::function<void(Event&)> Check;
};

// Walks the top level's nodes and, when aEveryLevel is set, recurses into every child document, so
// the event receives the document walked at the top only or throughout.
void MakeNodes(const IduxJSON& aDoc, bool aEveryLevel) {
  for (const IduxObjectJSON& node : aDoc->Nodes())
    if (aEveryLevel && node->ChildDocument()) MakeNodes(node->ChildDocument(), true);
}

// Every case is read three ways, from text and from a parsed document walked at the top only or at
// every level, and all three must agree.
TEST(CalendarEvent, OddMembersReadTheSameFromTextAndFromNodes) {
  const TOddMemberCase cases[] = {
      {"a repeated member: the first counts", R"({"summary":"first","summary":"second","sequence":2,"sequence":"x"})",
       [](Event& e) {
         // Only the first summary and the first sequence count; the later "x", which would raise
         // as a number, must not make the read fail.
         EXPECT_EQ(e.Summary, "first");
         EXPECT_EQ(e.Sequence, 2);
       }},
      {"an absent time takes the event's own members",
       R"({"date":"2024-05-06","dateTime":"2024-05-06T10:00:00Z","timeZone":"Europe/Berlin","end":{}})",
       [](Event& e) {
         // With no start or originalStartTime member, those times take date, dateTime and timeZone
         // from the event object itself.
         EXPECT_EQ(e.GetStart().TimeZone, "Europe/Berlin");
         EXPECT_EQ(e.GetStart().Date, RFC3339ToDateTime("2024-05-06"));
         EXPECT_EQ(e.GetOriginalStartTime().DateTime, RFC3339ToDateTime("2024-05-06T10:00:00Z"));
         // End has its own empty object, so it takes nothing from the top level and stays empty.
         EXPECT_EQ(e.Get_End().TimeZone, "");
         EXPECT_EQ(e.Get_End().Date, 0);
       }},
      {"objects and arrays where a text is expected give their JSON text",
       R"({"summary":{"a":[1,"x\"y"],"b":{}},"description":["d",null,[]],"recurrence":[{"r":1},"RRULE:X"]})",
       [](Event& e) {
         // An object where a text is expected becomes its compact JSON text, with the inner escape
         // kept as written.
         EXPECT_EQ(e.Summary, R"({"a":[1,"x\"y"],"b":{}})");
         EXPECT_EQ(e.Description, R"(["d",null,[]])");
         // Recurrence items that are not strings become their JSON text, while string items stay
         // as they are.
         EXPECT_EQ(e.GetRecurrence(), (TduxGoogleCalendarStrings{R"({"r":1})", "RRULE:X"}));
       }},
      {"scalars and arrays where an object is expected",
       R"({"start":"2024-01-01","timeZone":"UTC","creator":"me","reminders":[{"useDefault":true}]})",
       [](Event& e) {
         // A start given as a plain string reads as empty and, unlike an absent start, does not
         // pick up the top-level timeZone.
         EXPECT_EQ(e.GetStart().TimeZone, "");
         EXPECT_EQ(e.GetStart().Date, 0);
         // A creator given as a string still creates the creator, just with empty fields.
         ASSERT_TRUE(e.HasCreator());
         EXPECT_EQ(e.GetCreator().Email, "");
         // Reminders given as an array exist but keep their defaults: useDefault false and no
         // overrides.
         ASSERT_TRUE(e.HasReminders());
         EXPECT_FALSE(e.GetReminders().UseDefault);
         EXPECT_EQ(e.GetReminders().GetOverrides().Count(), 0u);
       }},
      {"flags in any case and with escapes", R"({"locked":"TRUE","guestsCanModify":"tru\u0065","privateCopy":False})",
       [](Event& e) {
         EXPECT_TRUE(e.Locked);
         EXPECT_TRUE(e.GuestsCanModify);
         EXPECT_FALSE(e.PrivateCopy);
       }},
      {"an object of attendees and names compared as written",
       R"({"attendees":{"a":{"email":"x@y","optional":true}},"summ\u0061ry":"s",)"
       R"("extendedProperties":{"private":{"k\u0065y":"v\u00fc"}}})",
       [](Event& e) {
         // Attendees given as an object have each member value read as one attendee.
         ASSERT_EQ(e.GetAttendees().Count(), 1u);
         EXPECT_EQ(e.GetAttendees()[0]->Email, "x@y");
         EXPECT_TRUE(e.GetAttendees()[0]->Optional);
         EXPECT_EQ(e.Summary, "");
         // Inside the private map, name and value are decoded, giving key=vü.
         EXPECT_EQ(e.GetExtendedProperties().Get_Private(), TduxGoogleCalendarStrings{"key=v\u00fc"});
       }},
  };
  // Reference run from text; its held document text and its written body are what the node-based
  // reads must reproduce.
  for (const TOddMemberCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Event fromText;
    fromText.ReadJSON(std::string_view(c.Reply));
    c.Check(fromText);
    // The event keeps the document it read, and its text is compared between the read paths.
    const std::string document = fromText.GetJSONDocument()->Text();
    const std::string written = fromText.WriteJSON();
    for (const bool everyLevel : {false, true}) {
      // The reply is parsed again for each pass so the walk of one pass does not leak into the
      // next.
      const IduxJSON doc = ParseJSON(c.Reply);
      MakeNodes(doc, everyLevel);
      Event fromNodes;
      // This overload reads from an already parsed document instead of text.
      fromNodes.ReadJSON(*doc);
      c.Check(fromNodes);
      EXPECT_EQ(fromNodes.GetJSONDocument()->Text(), document);
      EXPECT_EQ(fromNodes.WriteJSON(), written);
    }
  }
}

// Values a program set (numbers and flags that are not texts) read as the texts they write as.
TEST(CalendarEvent, ReadsValuesSetByAProgram) {
  // Values are added with their C++ types, not as texts.
  const IduxJSON doc = TduxJSON::Create();
  doc->AddPair("sequence", int32_t{7});
  doc->AddPair("locked", true);
  doc->AddPair("summary", "S");
  Event e;
  // The integer and boolean must read as the texts they write as, "7" and "true", and parse like
  // values that came from text.
  e.ReadJSON(*doc);
  EXPECT_EQ(e.Sequence, 7);
  EXPECT_TRUE(e.Locked);
  EXPECT_EQ(e.Summary, "S");
}

TEST(CalendarEvent, BadNumberRaisesFromReadJSON) {
  Event e;
  // A sequence that is not a number raises std::invalid_argument out of ReadJSON.
  EXPECT_THROW(e.ReadJSON(R"({"sequence":"three"})"), std::invalid_argument);
  // Within an attendee, an optional flag that is neither true nor false also raises.
  EXPECT_THROW(e.ReadJSON(R"({"attendees":[{"optional":"maybe"}]})"), std::invalid_argument);
}

// Descriptions with line breaks, quotes and backslashes hold the real characters and go back unchanged.
TEST(CalendarEvent, EscapedTextIsDecodedOnReadAndReproducedOnWrite) {
  Event e;
  e.ReadJSON(R"({"description":"Agenda:\n- \"Q1\" review\n- C:\\share\\plan.txt\t\u00fcber \ud83c\udf89",)"
             R"("summary":"[Team] Sync \/ Ops"})");
  // Escapes are decoded into real characters; the surrogate pair becomes one character.
  EXPECT_EQ(e.Description, "Agenda:\n- \"Q1\" review\n- C:\\share\\plan.txt\tüber \U0001F389");
  // The escaped slash reads as a plain "/".
  EXPECT_EQ(e.Summary, "[Team] Sync / Ops");
  const IduxJSON doc = ParseJSON(e.WriteJSON());
  EXPECT_EQ(doc->GetNode("description")->AsText(),
            R"(Agenda:\n- \"Q1\" review\n- C:\\share\\plan.txt\t\u00FCber \uD83C\uDF89)");
  EXPECT_EQ(MemberText(doc, "summary"), "[Team] Sync / Ops");
  // And a second round gives the same again (no double escaping).
  Event again;
  // A read of the written body must give the same fields; an escape written twice would show up
  // here.
  again.ReadJSON(e.WriteJSON());
  EXPECT_EQ(again.Description, e.Description);
  EXPECT_EQ(again.Summary, e.Summary);
}

// ---- Dates -----------------------------------------------------------------------------------------

// An event stays at its instant however often it is read and written, whatever the machine's zone.
TEST(CalendarEvent, TimesKeepTheirInstantThroughReadAndWrite) {
  // The same reply is checked under machine zones with different offsets and summer-time rules,
  // since local times depend on the zone.
  const char* const zones[] = {"America/New_York", "Australia/Lord_Howe", "Europe/Berlin", "UTC"};
  for (const char* z : zones) {
    ScopedTimeZone zone(z);
    Event e;
    e.ReadJSON(R"({"start":{"dateTime":"2024-01-15T10:00:00+02:00","timeZone":"Africa/Cairo"},)"
               R"("end":{"date":"2024-07-02"},"updated":"2024-06-30T21:15:00.000Z"})");
    // Three read-write rounds; any drift from converting between local and UTC would build up over
    // them.
    for (int round = 0; round < 3; ++round) e.ReadJSON(e.WriteJSON());
    const IduxJSON doc = ParseJSON(e.WriteJSON());
    // Unchanged, the time goes back as the reply wrote it.
    EXPECT_EQ(doc->GetNode("start")->AsText(), R"({"dateTime":"2024-01-15T10:00:00+02:00","timeZone":"Africa\/Cairo"})")
        << z;
    // Changed, as UTC.
    e.GetStart().DateTime += 1.0 / 24;
    // Worked example: 10:00+02:00 is 08:00Z, and one added hour (DateTime counts in days, so 1/24)
    // gives 09:00:00.000Z, written in UTC with milliseconds while timeZone is kept.
    EXPECT_EQ(ParseJSON(e.WriteJSON())->GetNode("start")->AsText(),
              R"({"dateTime":"2024-01-15T09:00:00.000Z","timeZone":"Africa\/Cairo"})")
        << z;
    // An all-day end stays a date in every zone.
    EXPECT_EQ(doc->GetNode("end")->AsText(), R"({"date":"2024-07-02"})") << z;
    // An updated stamp already in UTC with milliseconds goes back exactly as read.
    EXPECT_EQ(MemberText(doc, "updated"), "2024-06-30T21:15:00.000Z") << z;
    // The end date reads as that calendar day, not moved by the machine's offset.
    EXPECT_EQ(e.Get_End().Date, EncodeDate(2024, 7, 2)) << z;
  }
}

// ---- Full round trip -------------------------------------------------------------------------------

// A reply as the service sends it, with every member the event reads.
const char* const kFullEventReply = R"({
  "kind": "calendar#event",
  "etag": "\"3425019273662000\"",
  "id": "7cbh8rpc10lrc0ckih9tafss99_20240331T003000Z",
  "status": "tentative",
  "htmlLink": "https://www.google.com/calendar/event?eid=N2NiaDhycGMxMGxyYzBja2loOXRhZnNzOTk",
  "created": "2024-02-28T17:41:05.000Z",
  "updated": "2024-03-29T09:07:16.831Z",
  "summary": "Café \"Kickoff\" – Q2 🚀",
  "description": "Agenda:\n1. Budget\\Plan\n2. <b>Roadmap</b> \u00e0 voir\n\tIndented",
  "location": "Büro 3.14, Zürich",
  "colorId": "5",
  "creator": {"id": "c1", "email": "anna@example.com", "displayName": "Anna Ölund", "self": true},
  "organizer": {"email": "team@group.calendar.google.com", "displayName": "[Team] Nord", "self": true},
  "start": {"dateTime": "2024-03-31T01:30:00+01:00", "timeZone": "Europe/Berlin"},
  "end": {"dateTime": "2024-03-31T03:30:00+02:00", "timeZone": "Europe/Berlin"},
  "endTimeUnspecified": true,
  "recurrence": ["RRULE:FREQ=WEEKLY;UNTIL=20241231T235959Z;BYDAY=SU", "EXDATE;TZID=Europe/Berlin:20240407T013000"],
  "recurringEventId": "7cbh8rpc10lrc0ckih9tafss99",
  "originalStartTime": {"dateTime": "2024-03-31T01:30:00+01:00", "timeZone": "Europe/Berlin"},
  "transparency": "transparent",
  "visibility": "private",
  "iCalUID": "7cbh8rpc10lrc0ckih9tafss99@google.com",
  "sequence": 4,
  "attendees": [
    {"id": "a1", "email": "anna@example.com", "displayName": "Anna Ölund", "organizer": true, "self": true,
     "responseStatus": "accepted"},
    {"email": "bob@example.com", "optional": true, "responseStatus": "tentative", "comment": "Late \"maybe\"",
     "additionalGuests": 2},
    {"email": "room-3@resource.calendar.google.com", "displayName": "Raum 3", "resource": true,
     "responseStatus": "needsAction"}
  ],
  "attendeesOmitted": true,
  "extendedProperties": {
    "private": {"syncId": "42", "note": "a=b"},
    "shared": {"projekt": "Nord/Süd"}
  },
  "hangoutLink": "https://meet.google.com/abc-defg-hij",
  "conferenceData": {
    "createRequest": {"requestId": "7qxalsvy0e", "conferenceSolutionKey": {"type": "hangoutsMeet"},
                      "status": {"statusCode": "success"}},
    "entryPoints": [
      {"entryPointType": "video", "uri": "https://meet.google.com/abc-defg-hij", "label": "meet.google.com/abc-defg-hij"},
      {"entryPointType": "phone", "uri": "tel:+49-30-1234567", "label": "+49 30 1234567", "pin": "123456789",
       "accessCode": "1111", "meetingCode": "2222", "passcode": "3333", "password": "4444"}
    ],
    "conferenceSolution": {"key": {"type": "hangoutsMeet"}, "name": "Google Meet",
                           "iconUri": "https://fonts.gstatic.com/s/i/productlogos/meet_2020q4/v6/web-512dp/logo_meet_2020q4_color_2x_web_512dp.png"},
    "conferenceId": "abc-defg-hij",
    "signature": "AGirE/Jmi4pFHkq0kcqgRyOuAR2r",
    "notes": "Dial in \"early\""
  },
  "gadget": {"type": "html", "title": "Gadget", "link": "https://example.com/g.xml", "iconLink": "https://example.com/g.png",
             "width": 300, "height": 200, "display": "chip", "preferences": {"color": "blue"}},
  "anyoneCanAddSelf": true,
  "guestsCanInviteOthers": true,
  "guestsCanModify": true,
  "guestsCanSeeOtherGuests": true,
  "privateCopy": true,
  "locked": true,
  "reminders": {"useDefault": false, "overrides": [{"method": "popup", "minutes": 10}, {"method": "email", "minutes": 1440}]},
  "source": {"url": "https://example.com/ticket/17", "title": "Ticket #17"},
  "attachments": [
    {"fileUrl": "https://drive.google.com/open?id=1x", "title": "Plan.pdf", "mimeType": "application/pdf",
     "iconLink": "https://drive-thirdparty.googleusercontent.com/16/type/application/pdf", "fileId": "1x"}
  ]
})";

// Members holding an instant compare as instants (the body is sent in UTC and without milliseconds).
bool IsInstantMember(const std::string& aName) {
  // Only the member name is checked, so a dateTime inside start, end or originalStartTime counts
  // at any depth.
  return aName == "created" || aName == "updated" || aName == "dateTime";
}

// Compares the members of aExpected with those of aActual, recursively; aPath names the place.
void ExpectSameMembers(const IduxJSON& aExpected, const IduxJSON& aActual, const std::string& aPath,
                       const std::set<std::string>& aMayBeAdded) {
  // Arrays must match in length; objects may differ in size, and extra members are judged in the
  // second loop.
  if (aExpected->IsArray() || aActual->IsArray()) {
    ASSERT_EQ(aExpected->Count(), aActual->Count()) << aPath;
  }
  // Walks the expected side, so every member or item of the reply has to reappear.
  for (int i = 0; i < aExpected->Count(); ++i) {
    const IduxObjectJSON e = aExpected->GetItem(i);
    // Paths read like "/attendees/1/email": named members add their name, array items their index.
    const std::string path = aPath + "/" + (e->Name().empty() ? std::to_string(i) : e->Name());
    // Named members are looked up by name, so their order does not matter; array items are matched
    // by position.
    const IduxObjectJSON a = e->Name().empty() ? aActual->GetItem(i) : aActual->GetNode(e->Name());
    ASSERT_TRUE(a) << "missing " << path;
    // Objects and lists must keep their kind before the walk goes down into them.
    if (e->JSONType() == TduxJSONtype::duxJSONObject || e->JSONType() == TduxJSONtype::duxJSONList) {
      ASSERT_EQ(a->JSONType(), e->JSONType()) << path;
      ExpectSameMembers(e->JSONObject(), a->JSONObject(), path, aMayBeAdded);
    } else if (IsInstantMember(e->Name())) {
      // Instants are compared after unescaping, so "01:30:00+01:00" and "00:30:00.000Z" both name
      // 00:30Z and are equal.
      EXPECT_EQ(InstantOfRFC3339(JSONUnescape(e->AsText())), InstantOfRFC3339(JSONUnescape(a->AsText()))) << path;
    } else {
      EXPECT_EQ(e->JSONType(), a->JSONType()) << path;
      EXPECT_EQ(JSONUnescape(e->AsText()), JSONUnescape(a->AsText())) << path;
    }
  }
  // Nothing in the body that the reply did not hold, but for false flags (the service's default)
  // and the members named in aMayBeAdded.
  for (int i = 0; i < aActual->Count(); ++i) {
    // Second loop: members only the written body has.
    const IduxObjectJSON a = aActual->GetItem(i);
    // Unnamed array items are skipped; the length check above already covers them.
    if (a->Name().empty()) continue;
    const std::string path = aPath + "/" + a->Name();
    // aMayBeAdded holds full paths such as "/creator/self"; a name the reply also has was already
    // checked above.
    if (aExpected->GetNode(a->Name()) || aMayBeAdded.count(path)) continue;
    // Anything else added must be a boolean false, like the attendee flags the event writes at
    // false.
    EXPECT_TRUE(a->JSONType() == TduxJSONtype::duxJSONBoolean && a->AsText() == "false") << "added " << path;
  }
}

TEST(CalendarEvent, FullReplyRoundTripInSeveralZones) {
  const char* const zones[] = {"America/New_York", "Australia/Lord_Howe", "Europe/Berlin", "Asia/Tokyo", "UTC"};
  const IduxJSON reply = ParseJSON(kFullEventReply);
  // A lower count would mean the parse stopped early, and the comparison would then check less
  // than the whole reply.
  ASSERT_EQ(reply->Count(), 38);  // the whole reply was read
  for (const char* z : zones) {
    SCOPED_TRACE(z);
    ScopedTimeZone zone(z);
    Event e;
    e.ReadJSON(kFullEventReply);
    // No extra allowance: every reply member must come back, and only false flags may be added.
    ExpectSameMembers(reply, ParseJSON(e.WriteJSON()), "", {});

    // Read back into a second event: every field the same.
    Event back;
    // The written body is read into a new event, whose fields must match the first event's.
    back.ReadJSON(e.WriteJSON());
    EXPECT_EQ(back.Summary, "Café \"Kickoff\" – Q2 🚀");
    EXPECT_EQ(back.Description, e.Description);
    EXPECT_EQ(back.Created, e.Created);
    // The tolerance is one second in day units.
    EXPECT_NEAR(back.Updated, e.Updated, 1.0 / 86400);  // milliseconds are not sent
    // Start and end must keep the same local value after the round, in every zone tried.
    EXPECT_EQ(back.GetStart().DateTime, e.GetStart().DateTime);
    EXPECT_EQ(back.Get_End().DateTime, e.Get_End().DateTime);
    EXPECT_EQ(back.GetAttendees().Count(), 3u);
    // List items keep their fields through the round, compared at an index shown in the reply.
    EXPECT_EQ(back.GetAttendees()[1]->AdditionalGuests, 2);
    EXPECT_EQ(back.GetAttendees()[1]->Comment, "Late \"maybe\"");
    // Private properties keep the reply's order, and a value that itself holds "=" stays whole
    // after the first "=".
    EXPECT_EQ(back.GetExtendedProperties().Get_Private(), (TduxGoogleCalendarStrings{"syncId=42", "note=a=b"}));
    EXPECT_EQ(back.GetConferenceData().GetEntryPoints()[1]->Password, "4444");
    EXPECT_EQ(back.GetConferenceData().GetConferenceSolution().GetKey()._type, "hangoutsMeet");
    EXPECT_EQ(back.GetGadget().Width, 300);
    EXPECT_EQ(back.Visibility, TduxGoogleCalendarEventVisibility::gcevPrivate);
    EXPECT_EQ(back.Status, TduxGoogleCalendarEventStatus::gcesTentative);
    // Writing the re-read event must give the very same text as the first write.
    EXPECT_EQ(back.WriteJSON(), e.WriteJSON());
  }
}

// The start and end lie on both sides of the change to summer time in Berlin; the local times that
// the event holds are those of the machine's zone, and the instants stay.
TEST(CalendarEvent, LocalTimesFollowTheMachineZone) {
  // New York, with summer time already in effect, is far from Berlin's offsets, so local values
  // differ clearly from both.
  ScopedTimeZone zone("America/New_York");
  Event e;
  e.ReadJSON(kFullEventReply);
  // The start's offset is +01:00 and the end's +02:00, so two wall-clock hours in Berlin are one
  // hour of real time: 00:30Z to 01:30Z.
  EXPECT_EQ(InstantOfLocal(e.GetStart().DateTime), *InstantOfRFC3339("2024-03-31T01:30:00+01:00"));
  EXPECT_EQ(InstantOfLocal(e.Get_End().DateTime), *InstantOfRFC3339("2024-03-31T03:30:00+02:00"));
  // 00:30Z and 01:30Z are 20:30 and 21:30 of 30 March in New York (already on summer time there).
  EXPECT_NEAR(e.GetStart().DateTime, EncodeDateTime(2024, 3, 30, 20, 30, 0, 0), 1e-9);
  // The held local values are New York wall times; the existing comment above gives the numbers.
  EXPECT_NEAR(e.Get_End().DateTime, EncodeDateTime(2024, 3, 30, 21, 30, 0, 0), 1e-9);
}

// Under UTC so that no offset interferes; only the order of the written names is checked.
TEST(CalendarEvent, FullWriteFollowsTheMemberOrder) {
  ScopedTimeZone zone("UTC");
  Event e;
  e.ReadJSON(kFullEventReply);
  // The written order follows the reply's member order exactly, every member present.
  EXPECT_EQ(MemberNames(ParseJSON(e.WriteJSON())), (std::vector<std::string>{"kind",
                                                                             "etag",
                                                                             "id",
                                                                             "status",
                                                                             "htmlLink",
                                                                             "created",
                                                                             "updated",
                                                                             "summary",
                                                                             "description",
                                                                             "location",
                                                                             "colorId",
                                                                             "creator",
                                                                             "organizer",
                                                                             "start",
                                                                             "end",
                                                                             "endTimeUnspecified",
                                                                             "recurrence",
                                                                             "recurringEventId",
                                                                             "originalStartTime",
                                                                             "transparency",
                                                                             "visibility",
                                                                             "iCalUID",
                                                                             "sequence",
                                                                             "attendees",
                                                                             "attendeesOmitted",
                                                                             "extendedProperties",
                                                                             "hangoutLink",
                                                                             "conferenceData",
                                                                             "gadget",
                                                                             "anyoneCanAddSelf",
                                                                             "guestsCanInviteOthers",
                                                                             "guestsCanModify",
                                                                             "guestsCanSeeOtherGuests",
                                                                             "privateCopy",
                                                                             "locked",
                                                                             "reminders",
                                                                             "source",
                                                                             "attachments"}));
  const IduxJSON doc = ParseJSON(e.WriteJSON());
  // Conference data keeps its own inner order.
  EXPECT_EQ(MemberNames(doc->GetNode("conferenceData")->JSONObject()),
            (std::vector<std::string>{"createRequest", "entryPoints", "conferenceSolution", "conferenceId", "signature",
                                      "notes"}));
  // The second attendee gains organizer, self and resource at false in fixed places before
  // optional, the false flags ExpectSameMembers allows.
  EXPECT_EQ(doc->GetNode("attendees")->GetItem(1)->AsText(),
            R"({"email":"bob@example.com","organizer":false,"self":false,"resource":false,"optional":true,)"
            R"("responseStatus":"tentative","comment":"Late \"maybe\"","additionalGuests":2})");
  // An unchanged originalStartTime goes out with the reply's offset, not converted to UTC.
  EXPECT_EQ(doc->GetNode("originalStartTime")->AsText(),
            R"({"dateTime":"2024-03-31T01:30:00+01:00","timeZone":"Europe\/Berlin"})");
}


// ---- Nothing is lost on the way back ----------------------------------------------------------------
// An update replaces the whole event: what a read and a write do not give back is gone on the service.
// Each reply below is shaped after the Event schema of the discovery document, with every member a client
// may write, the service's own members, false flags and members the event does not model; written back
// unchanged it must be the same JSON, in any zone of the machine.

const char* const kRichEvents[] = {
    // A meeting with guests who may not see each other nor invite others, a Meet conference as the service
    // returns it for a meeting already made (no create request), and a member the event does not know.
    R"({
  "kind": "calendar#event", "etag": "\"3425019273662000\"", "id": "m0eting1", "status": "tentative",
  "htmlLink": "https://www.google.com/calendar/event?eid=bTBldGluZzE", "created": "2024-02-28T17:41:05.000Z",
  "updated": "2024-03-29T09:07:16.831Z", "summary": "Board \"Q2\" – Zürich", "description": "Agenda:\n1. Budget",
  "location": "Büro 3.14", "colorId": "5",
  "creator": {"id": "c1", "email": "anna@example.com", "displayName": "Anna", "self": true},
  "organizer": {"email": "anna@example.com", "displayName": "Anna", "self": true},
  "start": {"dateTime": "2024-05-02T10:00:00+02:00", "timeZone": "Europe/Berlin"},
  "end": {"dateTime": "2024-05-02T11:30:00+02:00", "timeZone": "Europe/Berlin"},
  "endTimeUnspecified": false, "transparency": "transparent", "visibility": "private",
  "iCalUID": "m0eting1@google.com", "sequence": 3,
  "attendees": [
    {"id": "a1", "email": "anna@example.com", "displayName": "Anna", "organizer": true, "self": true,
     "resource": false, "optional": false, "responseStatus": "accepted"},
    {"email": "bob@example.com", "displayName": "Bob B.", "organizer": false, "self": false, "resource": false,
     "optional": true, "responseStatus": "tentative", "comment": "Late \"maybe\"", "additionalGuests": 2},
    {"email": "room-3@resource.calendar.google.com", "displayName": "Raum 3", "organizer": false, "self": false,
     "resource": true, "optional": false, "responseStatus": "needsAction", "asyncOperation": "pending"}
  ],
  "attendeesOmitted": false,
  "extendedProperties": {"private": {"syncId": "42", "note": "a=b"}, "shared": {"projekt": "Nord/Süd"}},
  "hangoutLink": "https://meet.google.com/abc-defg-hij",
  "conferenceData": {
    "entryPoints": [
      {"entryPointType": "video", "uri": "https://meet.google.com/abc-defg-hij", "label": "meet.google.com/abc-defg-hij"},
      {"entryPointType": "phone", "uri": "tel:+49-30-1234567", "label": "+49 30 1234567", "pin": "123456789",
       "regionCode": "DE", "entryPointFeatures": ["toll"]},
      {"entryPointType": "more", "uri": "https://tel.meet/abc-defg-hij?pin=123"}
    ],
    "conferenceSolution": {"key": {"type": "hangoutsMeet"}, "name": "Google Meet", "iconUri": "https://meet.example/logo.png"},
    "conferenceId": "abc-defg-hij", "signature": "AGirE/Jmi4pFHkq0kcqgRyOuAR2r", "notes": "Dial in early",
    "parameters": {"addOnParameters": {"parameters": {"room": "7"}}}
  },
  "anyoneCanAddSelf": false, "guestsCanInviteOthers": false, "guestsCanModify": false,
  "guestsCanSeeOtherGuests": false, "privateCopy": false, "locked": false,
  "reminders": {"useDefault": false, "overrides": [{"method": "popup", "minutes": 10}, {"method": "email", "minutes": 1440}]},
  "source": {"url": "https://example.com/ticket/17", "title": "Ticket #17"},
  "attachments": [
    {"fileUrl": "https://drive.google.com/open?id=1x", "title": "Plan.pdf", "mimeType": "application/pdf",
     "iconLink": "https://drive-thirdparty.googleusercontent.com/16/type/application/pdf", "fileId": "1x"}
  ],
  "eventType": "default"
})",
    // Focus time: a type and its properties the event does not model; times in UTC.
    R"({
  "kind": "calendar#event", "etag": "\"1\"", "id": "f0cus", "summary": "Focus time",
  "start": {"dateTime": "2024-05-03T07:00:00Z", "timeZone": "UTC"}, "end": {"dateTime": "2024-05-03T09:00:00Z", "timeZone": "UTC"},
  "endTimeUnspecified": false, "attendeesOmitted": false, "transparency": "opaque",
  "reminders": {"useDefault": true}, "eventType": "focusTime",
  "focusTimeProperties": {"autoDeclineMode": "declineOnlyNewConflictingInvitations", "chatStatus": "doNotDisturb",
                          "declineMessage": "Declined because I am in focus time."}
})",
    // A working location for a whole day, in an office, seen by anyone.
    R"({
  "kind": "calendar#event", "etag": "\"2\"", "id": "w0rk", "summary": "Office",
  "start": {"date": "2024-05-06"}, "end": {"date": "2024-05-07"}, "endTimeUnspecified": false,
  "attendeesOmitted": false, "visibility": "public", "transparency": "transparent", "eventType": "workingLocation",
  "workingLocationProperties": {"type": "officeLocation",
    "officeLocation": {"buildingId": "B1", "floorId": "3", "floorSectionId": "north", "deskId": "12", "label": "HQ"}},
  "guestsCanSeeOtherGuests": true
})",
    // A birthday repeating each year, with a big number and a null the event does not know.
    R"({
  "kind": "calendar#event", "etag": "\"3\"", "id": "b1rthday", "summary": "Anna's birthday",
  "start": {"date": "2024-07-14"}, "end": {"date": "2024-07-15"}, "endTimeUnspecified": false,
  "recurrence": ["RRULE:FREQ=YEARLY"], "attendeesOmitted": false, "visibility": "private", "eventType": "birthday",
  "birthdayProperties": {"type": "birthday", "contact": "people/c12345", "customTypeName": ""},
  "gadget": {"type": "html", "title": "Cake", "link": "https://example.com/g.xml", "iconLink": "https://example.com/g.png",
             "width": 300, "height": 200, "display": "chip", "preferences": {"color": "blue"}},
  "x-big": 123456789012345678901234567890, "x-none": null
})",
    // One instance of a series, moved: its original start names it in the series, in another zone.
    R"({
  "kind": "calendar#event", "etag": "\"4\"", "id": "s3ries_20240510T010000Z", "summary": "Standup",
  "start": {"dateTime": "2024-05-10T11:30:00+09:00", "timeZone": "Asia/Tokyo"},
  "end": {"dateTime": "2024-05-10T11:45:00+09:00", "timeZone": "Asia/Tokyo"}, "endTimeUnspecified": false,
  "recurringEventId": "s3ries", "originalStartTime": {"dateTime": "2024-05-10T10:00:00+09:00", "timeZone": "Asia/Tokyo"},
  "attendeesOmitted": false, "anyoneCanAddSelf": true, "guestsCanModify": true, "status": "cancelled"
})",
    // An instance of an all-day series: its original start is a date.
    R"({
  "kind": "calendar#event", "etag": "\"5\"", "id": "d4ys_20240511", "summary": "Away",
  "start": {"date": "2024-05-12"}, "end": {"date": "2024-05-13"}, "endTimeUnspecified": false,
  "recurringEventId": "d4ys", "originalStartTime": {"date": "2024-05-11"}, "attendeesOmitted": false,
  "eventType": "outOfOffice", "outOfOfficeProperties": {"autoDeclineMode": "declineNone", "declineMessage": "Away"}
})",
};

// Each rich reply must come back as equal JSON under several machine zones; nlohmann::json
// equality matches object members by key, so order does not count here.
TEST(CalendarEventRoundTrip, ARichEventReadAndWrittenBackIsTheSameJSON) {
  for (const char* zone : {"America/New_York", "Asia/Kolkata", "Australia/Lord_Howe", "UTC"}) {
    ScopedTimeZone tz(zone);
    for (const char* text : kRichEvents) {
      // Parsed independently of the event, to serve as the expected value.
      const nlohmann::json reply = nlohmann::json::parse(text);
      // Trace label: the zone and the event's id, or empty when the reply has no id.
      SCOPED_TRACE(std::string(zone) + " " + reply.value("id", ""));
      Event e;
      // Members the event does not model, such as eventType, the *Properties objects, a huge
      // number and a null, must come back too.
      e.ReadJSON(text);
      const std::string written = e.WriteJSON();
      // The written text is printed on failure to show the difference.
      EXPECT_EQ(nlohmann::json::parse(written), reply) << written;
      // Read back and written again: still the same.
      Event back;
      // A second generation: reading what was written must not lose anything either.
      back.ReadJSON(written);
      EXPECT_EQ(nlohmann::json::parse(back.WriteJSON()), reply);
      // The document read stays as it was read while the event is written.
      EXPECT_EQ(nlohmann::json::parse(e.WriteJSON()), reply);
    }
  }
}

// An edit of one field changes only that field; what the event does not model stays.
TEST(CalendarEventRoundTrip, AnEditOfOneFieldChangesOnlyThatMember) {
  // A zone away from the event's own Berlin offset, so the start edit tests the conversion.
  ScopedTimeZone tz("America/New_York");
  struct TCase {
    // Trace label for the case.
    const char* Name;
    // Change applied to an event freshly read from the first rich reply.
    std::function<void(Event&)> Edit;
    nlohmann::json Changes;  // merged into the reply (a null removes)
  };
  // Each case gives the one edit and the JSON merge patch that describes its effect on the reply.
  const TCase cases[] = {
      {"summary", [](Event& e) { e.Summary = "Board"; }, {{"summary", "Board"}}},
      {"a guest flag", [](Event& e) { e.GuestsCanSeeOtherGuests = true; }, {{"guestsCanSeeOtherGuests", true}}},
      {"a flag back to not given", [](Event& e) { e.GuestsCanModify.Reset(); }, {{"guestsCanModify", nullptr}}},
      {"the start", [](Event& e) { e.GetStart().DateTime += 1.0 / 24; },
       {{"start", {{"dateTime", "2024-05-02T09:00:00.000Z"}, {"timeZone", "Europe/Berlin"}}}}},
  };
  // Each case starts from a new read, so edits do not add up.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Event e;
    e.ReadJSON(kRichEvents[0]);
    // Only this one change separates the event from the reply.
    c.Edit(e);
    nlohmann::json expected = nlohmann::json::parse(kRichEvents[0]);
    // RFC 7386 merge patch: objects merge member by member, so start keeps the other members it
    // has; a null deletes the member.
    expected.merge_patch(c.Changes);
    // The whole body is compared, so any other member that changed, modelled or not, fails the
    // case.
    EXPECT_EQ(nlohmann::json::parse(e.WriteJSON()), expected);
  }
}

// A flag goes out when it was read or set (false too), so the service's default applies only when nobody
// said anything: guests see the other guests unless told otherwise.
TEST(CalendarEventRoundTrip, FlagsAreWrittenWhenReadOrSetFalseIncluded) {
  // Reply that goes in first when not null.
  struct TCase {
    const char* Reply;       // read first, when not null
    // Value assigned after the read, when given.
    std::optional<bool> Set;  // then set, when given
    // Value expected in the body, or no member at all when empty.
    std::optional<bool> Written;
  };
  // Cases: new unset, new set false or true, read false or true, read true then set false, and
  // read without the flag.
  const TCase cases[] = {
      {nullptr, std::nullopt, std::nullopt},
      {nullptr, false, false},
      {nullptr, true, true},
      {R"({"guestsCanSeeOtherGuests":false})", std::nullopt, false},
      {R"({"guestsCanSeeOtherGuests":true})", std::nullopt, true},
      {R"({"guestsCanSeeOtherGuests":true})", false, false},
      {R"({"summary":"x"})", std::nullopt, std::nullopt},
  };
  for (const TCase& c : cases) {
    // The trace prints -1 when nothing is set after the read.
    SCOPED_TRACE(testing::Message() << (c.Reply ? c.Reply : "new") << " set " << (c.Set ? int(*c.Set) : -1));
    Event e;
    if (c.Reply) {
      // Set before the read, so the last case shows a reply without the flag clearing it rather
      // than keeping true.
      e.GuestsCanSeeOtherGuests = true;  // a read replaces what was set before it
      e.ReadJSON(c.Reply);
    }
    // An assignment, false included, marks the flag as given and so writes it.
    if (c.Set) e.GuestsCanSeeOtherGuests = *c.Set;
    const nlohmann::json body = nlohmann::json::parse(e.WriteJSON());
    if (c.Written) {
      // The default is the opposite of the expected value, so a missing member fails as well as a
      // wrong one.
      EXPECT_EQ(body.value("guestsCanSeeOtherGuests", !*c.Written), *c.Written);
    } else {
      // Never given, or cleared by a read without it: the member must be absent so the service
      // default applies.
      EXPECT_FALSE(body.contains("guestsCanSeeOtherGuests"));
    }
  }
}

}  // namespace
