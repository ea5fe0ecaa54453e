// Every member a fully populated resource writes must be known to the public description of Calendar
// API v3 (its discovery document), at every depth, with a JSON type that fits the schema.

#include "calendar_test_support.h"

namespace {

// Returns null when the node is null or has no child document, so lookups can be chained through
// absent parts of a schema without checks. For example, Child(properties, name) on a schema
// without "properties" gives null, and the member then falls through to "additionalProperties".
IduxObjectJSON Child(const IduxObjectJSON& aNode, std::string_view aName) {
  if (!aNode || !aNode->ChildDocument()) return nullptr;
  return aNode->ChildDocument()->GetNode(aName);
}

// A null node gives an empty text. The value is unescaped so that "$ref" and "type" values compare
// as plain text.
std::string TextOf(const IduxObjectJSON& aNode) { return aNode ? JSONUnescape(aNode->AsText()) : std::string(); }

class DiscoveryTest : public ::testing::Test {
protected:
  // The discovery document is read once and shared by every test of the suite.
  static void SetUpTestSuite() {
    FDiscovery = ParseJSON(ReadTextFile(std::string(VANTREL_REFERENCE_DIR) + "/calendar-v3-discovery.json"));
  }
  static void TearDownTestSuite() { FDiscovery.reset(); }

  // Fails the test early when "schemas" is absent or has 20 entries or fewer. This tells a missing
  // or unreadable reference file apart from members that are really unknown.
  void SetUp() override {
    FSchemas = FDiscovery->GetNode("schemas");
    ASSERT_TRUE(FSchemas) << "the discovery document was not found or not read";
    ASSERT_GT(FSchemas->Count(), 20);
  }

  // Follows "$ref" names into the schemas for at most 8 hops, so a cycle of references cannot loop
  // forever. It gives the first schema without "$ref", or null when a name is not found among the
  // schemas.
  IduxObjectJSON Resolve(IduxObjectJSON aSchema) const {
    for (int hops = 0; aSchema && hops < 8; ++hops) {
      const IduxObjectJSON ref = Child(aSchema, "$ref");
      if (!ref) return aSchema;
      aSchema = Child(FSchemas, TextOf(ref));
    }
    return aSchema;
  }

  // Collects every member of aValue that aSchema does not know, and every type that does not fit.
  void Check(const IduxObjectJSON& aSchemaIn, const IduxObjectJSON& aValue, const std::string& aPath,
             std::vector<std::string>& aFaults) const {
    // An unresolved schema is recorded once, and nothing below that value is checked.
    const IduxObjectJSON schema = Resolve(aSchemaIn);
    if (!schema) {
      aFaults.push_back(aPath + ": no schema");
      return;
    }
    // A schema without "type" gives an empty text here. That fits no kind, so the member is
    // reported.
    const std::string type = TextOf(Child(schema, "type"));
    const TduxJSONtype kind = aValue->JSONType();
    // Only these schema types are matched: "integer" accepts any JSON number, and "any" accepts
    // every kind.
    const bool fits = (type == "object" && kind == TduxJSONtype::duxJSONObject) ||
                      (type == "array" && kind == TduxJSONtype::duxJSONList) ||
                      (type == "string" && kind == TduxJSONtype::duxJSONString) ||
                      (type == "boolean" && kind == TduxJSONtype::duxJSONBoolean) ||
                      (type == "integer" && kind == TduxJSONtype::duxJSONNumber) || type == "any";
    // The JSON kind is shown as the integer value of its enumerator.
    if (!fits)
      aFaults.push_back(aPath + ": written as JSON kind " + std::to_string(static_cast<int>(kind)) + ", schema type " +
                        type);
    if (kind == TduxJSONtype::duxJSONObject) {
      const IduxObjectJSON properties = Child(schema, "properties");
      const IduxObjectJSON additional = Child(schema, "additionalProperties");
      // Each member is looked up first in "properties", then checked against
      // "additionalProperties" for map-like schemas. Only when neither exists is it reported, with
      // a dotted path such as Event.creator.email.
      for (const IduxObjectJSON& member : aValue->JSONObject()->Nodes()) {
        const std::string path = aPath + "." + member->Name();
        if (const IduxObjectJSON known = Child(properties, member->Name())) {
          Check(known, member, path, aFaults);
        } else if (additional) {
          Check(additional, member, path, aFaults);
        } else {
          aFaults.push_back(path + ": unknown to the schema");
        }
      }
    } else if (kind == TduxJSONtype::duxJSONList) {
      // Every element of a list is checked against the one "items" schema. Indices count from 0,
      // as in Event.attendees[0].
      const IduxObjectJSON items = Child(schema, "items");
      int i = 0;
      for (const IduxObjectJSON& element : aValue->JSONObject()->Nodes()) {
        const std::string path = aPath + "[" + std::to_string(i++) + "]";
        if (items) {
          Check(items, element, path, aFaults);
        } else {
          aFaults.push_back(path + ": no item schema");
        }
      }
    }
  }

  // The aMinMembers floor guards against a body that parsed to too few members. Without it, an
  // empty object would produce no faults and pass.
  void ExpectKnown(const std::string& aSchemaName, const std::string& aBody, int aMinMembers) const {
    const IduxObjectJSON schema = Child(FSchemas, aSchemaName);
    ASSERT_TRUE(schema) << aSchemaName;
    // Wrap the body as a member so that the root is checked like any object.
    const IduxJSON holder = ParseJSON("{\"body\":" + aBody + "}");
    const IduxObjectJSON body = holder->GetNode("body");
    ASSERT_TRUE(body);
    ASSERT_GE(body->Count(), aMinMembers) << "the body was not read whole: " << aBody;
    std::vector<std::string> faults;
    Check(schema, body, aSchemaName, faults);
    // Each fault becomes its own failure, so one run lists all unknown members.
    for (const std::string& f : faults) ADD_FAILURE() << f;
  }

  // Shared by all tests and released in TearDownTestSuite. FSchemas is looked up again in each
  // SetUp.
  static IduxJSON FDiscovery;
  IduxObjectJSON FSchemas;
};

IduxJSON DiscoveryTest::FDiscovery;

// Sets members across every nested part of an event so that each one is written and checked. This
// covers persons, attendees, conference data, gadget, reminders, source and attachments.
void FillEvent(TduxGoogleCalendarResource_Event& e) {
  e.SetID("ev1");
  e.Etag = "\"1\"";
  e.Kind = "calendar#event";
  e.Status = TduxGoogleCalendarEventStatus::gcesTentative;
  e.Htmllink = "https://calendar/x";
  e.Created = EncodeDateTime(2024, 1, 1, 10, 0, 0, 0);
  e.Updated = EncodeDateTime(2024, 1, 2, 10, 0, 0, 0);
  e.Summary = "S";
  e.Description = "D";
  e.Location = "L";
  e.ColorId = "1";
  // Creator and organizer are both handled through the TduxGoogleCalendarPerson type, so one loop
  // fills the same four fields in each.
  for (TduxGoogleCalendarPerson* p : {static_cast<TduxGoogleCalendarPerson*>(&e.GetCreator()),
                                      static_cast<TduxGoogleCalendarPerson*>(&e.GetOrganizer())}) {
    p->id = "p";
    p->Email = "p@example.com";
    p->DisplayName = "P";
    p->_self = true;
  }
  // The start uses the all-day date form and the end uses the date-time form, so one body checks
  // both forms of the time schema.
  e.GetStart().Date = EncodeDate(2024, 1, 1);
  e.GetStart().TimeZone = "UTC";
  e.Get_End().DateTime = EncodeDateTime(2024, 1, 1, 11, 0, 0, 0);
  e.Get_End().TimeZone = "UTC";
  e.EndTimeUnspecified = true;
  e.GetRecurrence() = {"RRULE:FREQ=DAILY"};
  e.RecurringEventId = "r";
  e.GetOriginalStartTime().DateTime = EncodeDateTime(2024, 1, 1, 10, 0, 0, 0);
  e.GetOriginalStartTime().TimeZone = "UTC";
  e.Transparency = "opaque";
  e.Visibility = TduxGoogleCalendarEventVisibility::gcevPublic;
  e.iCalUID = "u";
  e.Sequence = 2;
  // Each list gets one element, so that its "items" schema is exercised through Check.
  auto& a = e.GetAttendees().AddNew();
  a.SetID("a1");
  a.Email = "a@example.com";
  a.DisplayName = "A";
  a.Comment = "C";
  a.ResponseStatus = "accepted";
  a.AdditionalGuests = 1;
  a.Optional = a.Organizer = a.Resource = a._self = true;
  e.AttendeesOmitted = true;
  e.GetExtendedProperties().Get_Private() = {"k=v"};
  e.GetExtendedProperties().Get_Shared() = {"s=t"};
  e.HangoutLink = "https://meet/x";
  auto& cd = e.GetConferenceData();
  cd.ConferenceId = "c";
  cd.Notes = "n";
  cd.Signature = "sig";
  cd.GetCreateRequest().RequestId = "req";
  cd.GetCreateRequest().GetConferenceSolutionKey()._type = "hangoutsMeet";
  cd.GetCreateRequest().GetStatus().StatusCode = "success";
  cd.GetConferenceSolution()._Name = "Meet";
  cd.GetConferenceSolution().IconURI = "https://icon";
  cd.GetConferenceSolution().GetKey()._type = "hangoutsMeet";
  auto& ep = cd.GetEntryPoints().AddNew();
  ep.EntryPointType = "video";
  ep.Uri = "https://meet/x";
  ep._Label = "l";
  ep.Pin = "1";
  ep.AccessCode = "2";
  ep.MeetingCode = "3";
  ep.Passcode = "4";
  ep.Password = "5";
  auto& g = e.GetGadget();
  g._type = "html";
  g.Title = "t";
  g.Link = "https://g";
  g.IconLink = "https://i";
  g.Display = "chip";
  g.Width = 1;
  g.Height = 2;
  g.GetPreferences() = {"p=q"};
  // Every boolean is set to true.
  e.AnyoneCanAddSelf = e.GuestsCanInviteOthers = e.GuestsCanModify = e.GuestsCanSeeOtherGuests = true;
  e.PrivateCopy = e.Locked = true;
  // UseDefault is set to false, which leaves the overrides below in use.
  e.GetReminders().UseDefault = false;
  auto& o = e.GetReminders().GetOverrides().AddNew();
  o.Method = TduxGoogleCalendarReminderMethod::gcrmPopup;
  o.Minutes = 10;
  e.GetSource().URL = "https://src";
  e.GetSource().Title = "src";
  auto& att = e.GetAttachments().AddNew();
  att.FileUrl = "https://file";
  att.Title = "f";
  att.MimeType = "text/plain";
  att.IconLink = "https://fi";
  att.FileId = "fid";
}

TEST_F(DiscoveryTest, EventMembersAreKnown) {
  TduxGoogleCalendarResource_Event event;
  FillEvent(event);
  // 38 is the least number of top-level members the written event must have before its members are
  // checked.
  ExpectKnown("Event", event.WriteJSON(), 38);
  // The time form of the start (a date-time instead of a date) too.
  event.GetStart().Date = 0;
  event.GetStart().DateTime = EncodeDateTime(2024, 1, 1, 10, 0, 0, 0);
  ExpectKnown("Event", event.WriteJSON(), 38);
}

// Fills the list entry's strings, booleans, role and one element of each list. The body must then
// have at least 19 members.
TEST_F(DiscoveryTest, CalendarListEntryMembersAreKnown) {
  TduxGoogleCalendarResource_CalendarList entry;
  entry.SetID("c");
  entry.Etag = "\"1\"";
  entry.Summary = "S";
  entry.Description = "D";
  entry.Location = "L";
  entry.TimeZone = "UTC";
  entry.SummaryOverride = "O";
  entry.ColorId = "1";
  entry.BackgroundColor = "#ffffff";
  entry.ForegroundColor = "#000000";
  entry.Hidden = entry.Selected = entry.Primary = entry.Deleted = true;
  entry.AccessRole = TduxGoogleCalendarRole::gcrFreeBusyReader;
  entry.GetDefaultReminders().AddNew().Minutes = 10;
  // One notification setting with an enumerated type checks how that enumerator is written against
  // the schema.
  entry.GetNotificationSettings().AddNew()._type = TduxGoogleCalenarNotificationType::gcntEventAgenda;
  entry.GetConferenceProperties().GetAllowedConferenceSolutionTypes() = {"hangoutsMeet"};
  ExpectKnown("CalendarListEntry", entry.WriteJSON(), 19);
}

TEST_F(DiscoveryTest, CalendarMembersAreKnown) {
  TduxGoogleCalendarResource_Calendar calendar;
  calendar.SetID("c");
  calendar.Etag = "\"1\"";
  calendar.Kind = "calendar#calendar";
  calendar.Summary = "S";
  calendar.Description = "D";
  calendar.Location = "L";
  calendar.TimeZone = "UTC";
  calendar.GetConferenceProperties().GetAllowedConferenceSolutionTypes() = {"hangoutsMeet"};
  ExpectKnown("Calendar", calendar.WriteJSON(), 8);
}

// Checks the rule's role and its nested scope object with an enumerated scope type.
TEST_F(DiscoveryTest, AclRuleMembersAreKnown) {
  TduxGoogleCalendarResource_ACL rule;
  rule.SetID("user:a@example.com");
  rule.Etag = "\"1\"";
  rule.Role = TduxGoogleCalendarRole::gcrWrite;
  rule.GetScope()._type = TduxGoogleCalendarScopeType::gcstUser;
  rule.GetScope().Value = "a@example.com";
  ExpectKnown("AclRule", rule.WriteJSON(), 5);
}

// A watch is checked against the "Channel" schema, since it has no schema of its own name. Its
// body must have at least 5 members.
TEST_F(DiscoveryTest, WatchMembersAreKnownToTheChannel) {
  TduxGoogleCalendarWatch watch;
  watch.SetID("chan");
  watch.token = "t";
  watch._type = "web_hook";
  watch.address = "https://example.com/hook";
  ExpectKnown("Channel", watch.WriteJSON(), 5);
}

}  // namespace
