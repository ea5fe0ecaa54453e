/*
 * Reads a calendar event from the service's JSON reply into its fields and sub-objects, and writes
 * those fields back as a request body. Sub-objects are created on first access through Ensure, and
 * the writer emits a sub-object whenever it exists, so what a read created or a getter touched
 * decides what is sent. Reading finds each object's members in one walk, through name tables built
 * from X-macro lists (TMembers). Writing emits only values that are set, reuses the reply's own
 * text for unchanged times, and copies back members that no field holds, through the Others stores
 * and CalendarJSONAddOtherMembers.
 */
#include "duxHTTP_Google_Calendar_Event.h"

#include <cmath>

namespace {

// The first call creates a default-constructed object and every later call returns that same
// object. The pointer stays null only until a getter is first called, and that is what the
// writer's checks such as if (FCreator) test.
template <class T>
T& Ensure(std::unique_ptr<T>& aRef) {
  if (!aRef) aRef = std::make_unique<T>();
  return *aRef;
}

// This is the same pattern for parts held in std::optional: emplace builds the value in place on
// first access.
template <class T>
T& Ensure(std::optional<T>& aRef) {
  if (!aRef) aRef.emplace();
  return *aRef;
}

// An empty text is left out entirely, so a field cleared to "" produces no member at all rather
// than an empty one.
void AddTextIfSet(const IduxJSON& aDoc, std::string_view aName, const std::string& aValue) {
  if (!aValue.empty()) CalendarJSONAddText(aDoc, aName, aValue);
}

// Only positive values are written, so 0 and negatives count as unset. For example, a Sequence or
// a gadget Width of 0 produces no member.
void AddIntegerIfSet(const IduxJSON& aDoc, std::string_view aName, int aValue) {
  if (aValue > 0) aDoc->AddPair(aName, static_cast<int32_t>(aValue));
}

// Lines "name=value" as an object with one string member per line, in order. A line without "=" is a
// name with an empty value.
void WriteNameValueLines(const IduxJSON& aDoc, std::string_view aName, const TduxGoogleCalendarStrings& aLines) {
  // Each line is split at its first "=" only, so "a=b=c" becomes member "a" with the value "b=c",
  // and "flag" becomes "flag" with "". The object is added even when aLines is empty, which is why
  // every caller checks for that first.
  const IduxJSON obj = CalendarJSONAddObject(aDoc, aName);
  for (const std::string& line : aLines) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
      CalendarJSONAddText(obj, line, "");
    } else {
      CalendarJSONAddText(obj, std::string_view(line).substr(0, eq), std::string_view(line).substr(eq + 1));
    }
  }
}

void WritePerson(const IduxJSON& aDoc, std::string_view aName, const TduxGoogleCalendarPerson& aPerson) {
  const IduxJSON obj = CalendarJSONAddObject(aDoc, aName);
  AddTextIfSet(obj, "id", aPerson.id);
  AddTextIfSet(obj, "email", aPerson.Email);
  AddTextIfSet(obj, "displayName", aPerson.DisplayName);
  // The texts are written only when non-empty, but "self" always goes out, false included,
  // followed by the person's unknown members.
  obj->AddPair("self", aPerson._self);
  aPerson.Others.Write(obj);
}

// Two date-times that are the same to the millisecond (the finest the service writes).
bool SameMoment(TDateTime a, TDateTime b) {
  // TDateTime counts days, so multiplying by 86 400 000 gives milliseconds. Rounding both values
  // to whole milliseconds makes 10:00:00.000 equal to a value 0.2 ms after it.
  return std::llround(a * 86400000.0) == std::llround(b * 86400000.0);
}

// A date-time as text: the reply's own text (aRead) when the value is still the one read from it, so an
// unchanged time goes back as the same instant in the same offset; otherwise the UTC text of the value.
std::string DateTimeText(TDateTime aValue, const TduxJSONMember& aRead) {
  // The reply's text is reused only when that member was a string and its parsed value still
  // matches. An untouched "2024-01-15T10:00:00+02:00" goes back verbatim, while a moved time is
  // sent as new UTC text.
  if (aRead.Valid() && aRead.JSONType() == TduxJSONtype::duxJSONString &&
      SameMoment(CalendarMemberDateTime(aRead), aValue))
    return CalendarMemberText(aRead);
  return DateTimeToRFC3339(aValue);
}

// aRead: the reply's object of that name (start, end, original start), when there was one.
void WriteDateTime(const IduxJSON& aDoc, std::string_view aName, const TduxGoogleCalendarDateTime& aTime,
                   const TduxJSONMember& aRead) {
  const IduxJSON obj = CalendarJSONAddObject(aDoc, aName);
  // A date wins over a date-time when both are set. With neither set, the object carries only its
  // time zone and its unknown members.
  if (aTime.Date > 0) {
    // An all-day date is a calendar date, not an instant: no zone conversion.
    CalendarJSONAddText(obj, "date", DateToRFC3339Date(aTime.Date));
  } else if (aTime.DateTime > 0) {
    // This is the dateTime inside the reply's object of the same name, so DateTimeText can reuse
    // its text. Without a read object, a default member forces the UTC form.
    const TduxJSONMember read = aRead.Valid() ? CalendarFindMember(aRead.First(), "dateTime") : TduxJSONMember();
    CalendarJSONAddText(obj, "dateTime", DateTimeText(aTime.DateTime, read));
  }
  AddTextIfSet(obj, "timeZone", aTime.TimeZone);
  aTime.Others.Write(obj);
}

// The key is written when it exists and names a type.
void WriteSolutionKey(const IduxJSON& aDoc, std::string_view aName,
                      const TduxGoogleCalendarConferenceSolutionKey* aKey) {
  // A null key, or a key with an empty type, writes nothing, not even an empty key object.
  if (aKey && !aKey->_type.empty()) CalendarJSONAddText(CalendarJSONAddObject(aDoc, aName), "type", aKey->_type);
}

// Only the parts that exist: conference data as the service returns it for a meeting already made has no
// create request.
void WriteConferenceData(const IduxJSON& aDoc, TduxGoogleCalendarConferenceData& aData) {
  const IduxJSON obj = CalendarJSONAddObject(aDoc, "conferenceData");

  // Has* is asked before Get* because the Get* accessors create the part through Ensure, and
  // writing must not add parts the data never had.
  if (aData.HasCreateRequest()) {
    TduxGoogleCalendarCreateRequest& request = aData.GetCreateRequest();
    const IduxJSON req = CalendarJSONAddObject(obj, "createRequest");
    AddTextIfSet(req, "requestId", request.RequestId);
    WriteSolutionKey(req, "conferenceSolutionKey",
                     request.HasConferenceSolutionKey() ? &request.GetConferenceSolutionKey() : nullptr);
    // The status object is written only when it holds a status code.
    if (request.HasStatus() && !request.GetStatus().StatusCode.empty())
      CalendarJSONAddText(CalendarJSONAddObject(req, "status"), "statusCode", request.GetStatus().StatusCode);
    request.Others.Write(req);
  }

  // ReadConferenceData always creates the entry-point list, so an empty list is common here, and
  // it must produce no array.
  if (aData.HasEntryPoints() && aData.GetEntryPoints().Count() > 0) {
    const TduxGoogleCalendarConferenceEntryPoints& points = aData.GetEntryPoints();
    const IduxJSON list = CalendarJSONAddArray(obj, "entryPoints");
    // Entry points keep their list order, and each becomes one object holding only its non-empty
    // texts and its unknown members.
    for (std::size_t i = 0; i < points.Count(); ++i) {
      const TduxGoogleCalendarConferenceEntryPointItem* p = points.GetItem(i);
      const IduxJSON e = CalendarJSONAppendObject(list);
      AddTextIfSet(e, "entryPointType", p->EntryPointType);
      AddTextIfSet(e, "uri", p->Uri);
      AddTextIfSet(e, "label", p->_Label);
      AddTextIfSet(e, "pin", p->Pin);
      AddTextIfSet(e, "accessCode", p->AccessCode);
      AddTextIfSet(e, "meetingCode", p->MeetingCode);
      AddTextIfSet(e, "passcode", p->Passcode);
      AddTextIfSet(e, "password", p->Password);
      p->Others.Write(e);
    }
  }

  if (aData.HasConferenceSolution()) {
    TduxGoogleCalendarConferenceSolution& solution = aData.GetConferenceSolution();
    const IduxJSON sol = CalendarJSONAddObject(obj, "conferenceSolution");
    WriteSolutionKey(sol, "key", solution.HasKey() ? &solution.GetKey() : nullptr);
    AddTextIfSet(sol, "name", solution._Name);
    AddTextIfSet(sol, "iconUri", solution.IconURI);
    solution.Others.Write(sol);
  }

  // The three plain texts follow the nested parts, and any that is empty is omitted.
  AddTextIfSet(obj, "conferenceId", aData.ConferenceId);
  AddTextIfSet(obj, "signature", aData.Signature);
  AddTextIfSet(obj, "notes", aData.Notes);
  aData.Others.Write(obj);
}

}  // namespace

// ---- Nested types ------------------------------------------------------------------------------

TduxGoogleCalendarStrings& TduxGoogleCalendarExtendedProperties::Get_Private() { return Ensure(F_Private); }
// Every accessor below creates its part on the first call. Code that only wants to look should
// test the matching Has* (or pointer) first, or else the part will exist and will be written.
TduxGoogleCalendarStrings& TduxGoogleCalendarExtendedProperties::Get_Shared() { return Ensure(F_Shared); }
TduxGoogleCalendarRemindersOverrides& TduxGoogleCalendarReminders::GetOverrides() { return Ensure(FOverrides); }
TduxGoogleCalendarStrings& TduxGoogleCalendarGadget::GetPreferences() { return Ensure(FPreferences); }
TduxGoogleCalendarConferenceSolutionKey& TduxGoogleCalendarCreateRequest::GetConferenceSolutionKey() {
  return Ensure(FConferenceSolutionKey);
}
TduxGoogleCalendarConferenceStatus& TduxGoogleCalendarCreateRequest::GetStatus() { return Ensure(FStatus); }
TduxGoogleCalendarConferenceSolutionKey& TduxGoogleCalendarConferenceSolution::GetKey() { return Ensure(FKey); }
TduxGoogleCalendarCreateRequest& TduxGoogleCalendarConferenceData::GetCreateRequest() { return Ensure(FCreateRequest); }
TduxGoogleCalendarConferenceSolution& TduxGoogleCalendarConferenceData::GetConferenceSolution() {
  return Ensure(FConferenceSolution);
}
TduxGoogleCalendarConferenceEntryPoints& TduxGoogleCalendarConferenceData::GetEntryPoints() {
  return Ensure(FEntryPoints);
}

// ---- The event's sub-objects -------------------------------------------------------------------

TduxGoogleCalendarAttachments& TduxGoogleCalendarResource_Event::GetAttachments() { return Ensure(FAttachments); }
// DoReadJSON calls several of these getters on every read: attachments, attendees, original start,
// recurrence, start and end. Those therefore exist after any read. The writer skips the lists and
// the original start when they are empty, but writes start and end whenever they exist.
TduxGoogleCalendarAttendees& TduxGoogleCalendarResource_Event::GetAttendees() { return Ensure(FAttendees); }
TduxGoogleCalendarConferenceData& TduxGoogleCalendarResource_Event::GetConferenceData() {
  return Ensure(FConferenceData);
}
TduxGoogleCalendarCreator& TduxGoogleCalendarResource_Event::GetCreator() { return Ensure(FCreator); }
TduxGoogleCalendarExtendedProperties& TduxGoogleCalendarResource_Event::GetExtendedProperties() {
  return Ensure(FExtendedProperties);
}
TduxGoogleCalendarGadget& TduxGoogleCalendarResource_Event::GetGadget() { return Ensure(FGadget); }
TduxGoogleCalendarOrganizer& TduxGoogleCalendarResource_Event::GetOrganizer() { return Ensure(FOrganizer); }
TduxGoogleCalendarOriginalStart& TduxGoogleCalendarResource_Event::GetOriginalStartTime() {
  return Ensure(FOriginalStartTime);
}
TduxGoogleCalendarStrings& TduxGoogleCalendarResource_Event::GetRecurrence() { return Ensure(FRecurrence); }
TduxGoogleCalendarReminders& TduxGoogleCalendarResource_Event::GetReminders() { return Ensure(FReminders); }
TduxGoogleCalendarSource& TduxGoogleCalendarResource_Event::GetSource() { return Ensure(FSource); }
TduxGoogleCalendarStart& TduxGoogleCalendarResource_Event::GetStart() { return Ensure(FStart); }
TduxGoogleCalendarEnd& TduxGoogleCalendarResource_Event::Get_End() { return Ensure(F_End); }

// ---- Reading -----------------------------------------------------------------------------------
// An event is read in one walk over its members (and one over each sub-object it has), each member found
// by its name in a table; every field then takes the first member of its name, as a lookup by name would
// give it, in the order the fields have always been read (a malformed value raises at the same point).

namespace {

// The members of one object of a table's names, by position in the table.
template <std::size_t N>
class TMembers {
public:
  // CalendarFindMembers walks the object once from aFirst and fills FAt at the position of each
  // table name it meets. FOthers records whether some member's name was not in the table, and that
  // flag is passed on to the Others stores' Read.
  TMembers(const TduxJSONMember& aFirst, const TduxGoogleCalendarNames& aNames) {
    CalendarFindMembers(aFirst, aNames, FAt, &FOthers);
  }
  const TduxJSONMember& operator[](std::size_t aIndex) const { return FAt[aIndex]; }
  // Whether the object has members of names not in the table.
  bool Others() const { return FOthers; }
  std::string Text(std::size_t aIndex) const { return CalendarMemberText(FAt[aIndex]); }
  bool Boolean(std::size_t aIndex) const { return CalendarMemberBoolean(FAt[aIndex]); }
  int Integer(std::size_t aIndex) const { return CalendarMemberInteger(FAt[aIndex]); }
  TDateTime DateTime(std::size_t aIndex) const { return CalendarMemberDateTime(FAt[aIndex]); }

private:
  // This array is indexed by the table's enumeration. A name that did not occur leaves a default
  // member in its slot, which the readers test with Valid().
  TduxJSONMember FAt[N];
  bool FOthers = false;
};

// Each table is a list of names; the enumeration and the names are made from the same list.
#define VANTREL_MEMBER_ENUM(aName, aText) aName,
#define VANTREL_MEMBER_TEXT(aName, aText) aText,
// For the list X(A, "a") X(B, "b"), the table gets A = 0, B = 1 and kCount = 2, with Names() {"a",
// "b"} in the same order. An index and its name therefore cannot drift apart. Names() is built
// once, on first use.
#define VANTREL_MEMBER_TABLE(aType, aList)                                          \
  struct aType {                                                                    \
    enum : std::size_t { aList(VANTREL_MEMBER_ENUM) kCount };                       \
    static const TduxGoogleCalendarNames& Names() {                                 \
      static const TduxGoogleCalendarNames kNames{aList(VANTREL_MEMBER_TEXT)};      \
      return kNames;                                                                \
    }                                                                               \
    using Members = TMembers<kCount>;                                               \
    static Members Of(const TduxJSONMember& aFirst) { return Members(aFirst, Names()); } \
  };

// The event's own members; the table read adds the three times' members, which a time that is absent is read
// from.
#define VANTREL_EVENT_OWN_MEMBERS(X)                                                                           \
  X(AnyoneCanAddSelf, "anyoneCanAddSelf") X(Attachments, "attachments") X(Attendees, "attendees")              \
  X(AttendeesOmitted, "attendeesOmitted") X(ColorId, "colorId") X(ConferenceData, "conferenceData")            \
  X(Created, "created") X(Creator, "creator") X(Description, "description")                                   \
  X(EndTimeUnspecified, "endTimeUnspecified") X(ExtendedProperties, "extendedProperties") X(Gadget, "gadget") \
  X(GuestsCanInviteOthers, "guestsCanInviteOthers") X(GuestsCanModify, "guestsCanModify")                     \
  X(GuestsCanSeeOtherGuests, "guestsCanSeeOtherGuests") X(HangoutLink, "hangoutLink") X(HtmlLink, "htmlLink")  \
  X(ICalUID, "iCalUID") X(Location, "location") X(Locked, "locked") X(Organizer, "organizer")                 \
  X(OriginalStartTime, "originalStartTime") X(PrivateCopy, "privateCopy") X(Recurrence, "recurrence")          \
  X(RecurringEventId, "recurringEventId") X(Reminders, "reminders") X(Sequence, "sequence") X(Source, "source") \
  X(Start, "start") X(Status, "status") X(Summary, "summary") X(Transparency, "transparency")                  \
  X(Updated, "updated") X(Visibility, "visibility") X(End, "end")
// This is the reading table: the event's own names plus date, dateTime and timeZone, so
// EventM::kCount is three more than the count of the own list.
#define VANTREL_EVENT_MEMBERS(X) \
  VANTREL_EVENT_OWN_MEMBERS(X) X(Date, "date") X(DateTime, "dateTime") X(TimeZone, "timeZone")
// Every member the event writes from its fields; the others of a reply are written back as read.
#define VANTREL_EVENT_KNOWN_MEMBERS(X) X(Kind, "kind") X(Etag, "etag") X(Id, "id") VANTREL_EVENT_OWN_MEMBERS(X)
#define VANTREL_TIME_MEMBERS(X) X(Date, "date") X(DateTime, "dateTime") X(TimeZone, "timeZone")
#define VANTREL_PERSON_MEMBERS(X) X(Id, "id") X(Email, "email") X(DisplayName, "displayName") X(Self, "self")
#define VANTREL_ATTACHMENT_MEMBERS(X) \
  X(FileUrl, "fileUrl") X(Title, "title") X(MimeType, "mimeType") X(IconLink, "iconLink") X(FileId, "fileId")
#define VANTREL_ATTENDEE_MEMBERS(X)                                                                          \
  X(Id, "id") X(Email, "email") X(DisplayName, "displayName") X(Organizer, "organizer") X(Self, "self")     \
  X(Resource, "resource") X(Optional, "optional") X(ResponseStatus, "responseStatus") X(Comment, "comment") \
  X(AdditionalGuests, "additionalGuests")
#define VANTREL_CONFERENCE_MEMBERS(X)                                                                    \
  X(CreateRequest, "createRequest") X(EntryPoints, "entryPoints") X(ConferenceSolution, "conferenceSolution") \
  X(ConferenceId, "conferenceId") X(Signature, "signature") X(Notes, "notes")
#define VANTREL_REQUEST_MEMBERS(X) \
  X(RequestId, "requestId") X(ConferenceSolutionKey, "conferenceSolutionKey") X(Status, "status")
#define VANTREL_ENTRY_POINT_MEMBERS(X)                                                                 \
  X(EntryPointType, "entryPointType") X(Uri, "uri") X(Label, "label") X(Pin, "pin")                   \
  X(AccessCode, "accessCode") X(MeetingCode, "meetingCode") X(Passcode, "passcode") X(Password, "password")
#define VANTREL_SOLUTION_MEMBERS(X) X(Key, "key") X(Name, "name") X(IconUri, "iconUri")
#define VANTREL_GADGET_MEMBERS(X)                                                                       \
  X(Type, "type") X(Title, "title") X(Link, "link") X(IconLink, "iconLink") X(Width, "width")           \
  X(Height, "height") X(Display, "display") X(Preferences, "preferences")
#define VANTREL_REMINDERS_MEMBERS(X) X(UseDefault, "useDefault") X(Overrides, "overrides")
#define VANTREL_OVERRIDE_MEMBERS(X) X(Method, "method") X(Minutes, "minutes")
#define VANTREL_SOURCE_MEMBERS(X) X(Url, "url") X(Title, "title")
#define VANTREL_EXTENDED_MEMBERS(X) X(Private, "private") X(Shared, "shared")

// Reading uses EventM. Writing hands EventKnownM to CalendarJSONAddOtherMembers. That table adds
// kind, etag and id and lacks the three time names, so a top-level date, dateTime or timeZone in a
// reply counts as an unknown member there.
VANTREL_MEMBER_TABLE(EventM, VANTREL_EVENT_MEMBERS)
VANTREL_MEMBER_TABLE(EventKnownM, VANTREL_EVENT_KNOWN_MEMBERS)
VANTREL_MEMBER_TABLE(TimeM, VANTREL_TIME_MEMBERS)
VANTREL_MEMBER_TABLE(PersonM, VANTREL_PERSON_MEMBERS)
VANTREL_MEMBER_TABLE(AttachmentM, VANTREL_ATTACHMENT_MEMBERS)
VANTREL_MEMBER_TABLE(AttendeeM, VANTREL_ATTENDEE_MEMBERS)
VANTREL_MEMBER_TABLE(ConferenceM, VANTREL_CONFERENCE_MEMBERS)
VANTREL_MEMBER_TABLE(RequestM, VANTREL_REQUEST_MEMBERS)
VANTREL_MEMBER_TABLE(EntryPointM, VANTREL_ENTRY_POINT_MEMBERS)
VANTREL_MEMBER_TABLE(SolutionM, VANTREL_SOLUTION_MEMBERS)
VANTREL_MEMBER_TABLE(GadgetM, VANTREL_GADGET_MEMBERS)
VANTREL_MEMBER_TABLE(RemindersM, VANTREL_REMINDERS_MEMBERS)
VANTREL_MEMBER_TABLE(OverrideM, VANTREL_OVERRIDE_MEMBERS)
VANTREL_MEMBER_TABLE(SourceM, VANTREL_SOURCE_MEMBERS)
VANTREL_MEMBER_TABLE(ExtendedM, VANTREL_EXTENDED_MEMBERS)

#undef VANTREL_MEMBER_TABLE
#undef VANTREL_MEMBER_TEXT
#undef VANTREL_MEMBER_ENUM

// The "type" member of a member that is an object (a conference solution key).
std::string TypeOf(const TduxJSONMember& aKey) { return CalendarMemberText(CalendarFindMember(aKey.First(), "type")); }

// One line "name=value" per member of an object, names and values as their characters.
void ReadNameValueLines(const TduxJSONMember& aObject, TduxGoogleCalendarStrings& aLines) {
  // The list is emptied first, so an absent object leaves it empty. For example, {"color":"red"}
  // gives the single line "color=red", which WriteNameValueLines turns back into the same member.
  aLines.clear();
  for (TduxJSONMember m = aObject.First(); m.Valid(); m.Next())
    aLines.push_back(JSONUnescape(m.Name()) + "=" + CalendarMemberText(m));
}

// A flag present in the reply is read (and counts as given); an absent one is not given.
void ReadFlag(const TduxJSONMember& aMember, TduxGoogleCalendarFlag& aFlag) {
  // A flag remembers whether it was given. An absent member Resets it, so the writer's IsSet test
  // leaves it out rather than sending false.
  if (aMember.Valid()) {
    aFlag = CalendarMemberBoolean(aMember);
  } else {
    aFlag.Reset();
  }
}

void ReadPerson(const TduxJSONMember& aNode, TduxGoogleCalendarPerson& aPerson) {
  // The person's unknown members are stored first, then the four known fields are set from their
  // slots.
  const PersonM::Members m = PersonM::Of(aNode.First());
  aPerson.Others.Read(aNode.First(), PersonM::Names(), m.Others());
  aPerson.id = m.Text(PersonM::Id);
  aPerson.Email = m.Text(PersonM::Email);
  aPerson.DisplayName = m.Text(PersonM::DisplayName);
  aPerson._self = m.Boolean(PersonM::Self);
}

// Without the member the fields are looked up on the event itself (aEvent), which has none of them: 0 and
// empty.
void ReadDateTime(const TduxJSONMember& aNode, const EventM::Members& aEvent, TduxGoogleCalendarDateTime& aTime) {
  // When the time object is absent, the event-level table has no date, dateTime or timeZone of its
  // own. The fields take the values of those missing members, and the unknown members are cleared,
  // so nothing remains from an earlier read.
  if (!aNode.Valid()) {
    aTime.Date = aEvent.DateTime(EventM::Date);
    aTime.DateTime = aEvent.DateTime(EventM::DateTime);
    aTime.TimeZone = aEvent.Text(EventM::TimeZone);
    aTime.Others.Clear();
    return;
  }
  const TimeM::Members m = TimeM::Of(aNode.First());
  aTime.Others.Read(aNode.First(), TimeM::Names(), m.Others());
  aTime.Date = m.DateTime(TimeM::Date);
  aTime.DateTime = m.DateTime(TimeM::DateTime);
  aTime.TimeZone = m.Text(TimeM::TimeZone);
}

// This runs only when the reply has conferenceData. The create request and the solution are filled
// only when their members exist, while the entry-point list is created and rebuilt every time.
void ReadConferenceData(const TduxJSONMember& aNode, TduxGoogleCalendarConferenceData& aData) {
  const ConferenceM::Members m = ConferenceM::Of(aNode.First());
  aData.Others.Read(aNode.First(), ConferenceM::Names(), m.Others());
  if (const TduxJSONMember& request = m[ConferenceM::CreateRequest]; request.Valid()) {
    TduxGoogleCalendarCreateRequest& cr = aData.GetCreateRequest();
    const RequestM::Members r = RequestM::Of(request.First());
    cr.Others.Read(request.First(), RequestM::Names(), r.Others());
    cr.RequestId = r.Text(RequestM::RequestId);
    // Only the key's "type" is read into the key object.
    if (r[RequestM::ConferenceSolutionKey].Valid())
      cr.GetConferenceSolutionKey()._type = TypeOf(r[RequestM::ConferenceSolutionKey]);
    if (r[RequestM::Status].Valid())
      cr.GetStatus().StatusCode = CalendarMemberText(CalendarFindMember(r[RequestM::Status].First(), "statusCode"));
  }

  TduxGoogleCalendarConferenceEntryPoints& points = aData.GetEntryPoints();
  points.Clear();
  for (TduxJSONMember element = m[ConferenceM::EntryPoints].First(); element.Valid(); element.Next()) {
    const EntryPointM::Members e = EntryPointM::Of(element.First());
    TduxGoogleCalendarConferenceEntryPointItem& p = points.AddNew();
    p.EntryPointType = e.Text(EntryPointM::EntryPointType);
    p.Uri = e.Text(EntryPointM::Uri);
    p._Label = e.Text(EntryPointM::Label);
    p.Pin = e.Text(EntryPointM::Pin);
    p.AccessCode = e.Text(EntryPointM::AccessCode);
    p.MeetingCode = e.Text(EntryPointM::MeetingCode);
    p.Passcode = e.Text(EntryPointM::Passcode);
    p.Password = e.Text(EntryPointM::Password);
    p.Others.Read(element.First(), EntryPointM::Names(), e.Others());
    // Each entry point gets its position as its id, "0", "1" and so on in reply order.
    p.SetID(std::to_string(points.Count() - 1));
  }

  if (const TduxJSONMember& solution = m[ConferenceM::ConferenceSolution]; solution.Valid()) {
    TduxGoogleCalendarConferenceSolution& s = aData.GetConferenceSolution();
    const SolutionM::Members sm = SolutionM::Of(solution.First());
    s.Others.Read(solution.First(), SolutionM::Names(), sm.Others());
    if (sm[SolutionM::Key].Valid()) s.GetKey()._type = TypeOf(sm[SolutionM::Key]);
    s._Name = sm.Text(SolutionM::Name);
    s.IconURI = sm.Text(SolutionM::IconUri);
  }

  aData.ConferenceId = m.Text(ConferenceM::ConferenceId);
  aData.Signature = m.Text(ConferenceM::Signature);
  aData.Notes = m.Text(ConferenceM::Notes);
}

}  // namespace

// The base class's read runs first, then every field is set from one EventM lookup. Attachments,
// attendees, recurrence, the original start and both times are created and refilled on every read.
// Creator, organizer, conference data, extended properties, gadget, reminders and source are
// filled only when the reply has them.
void TduxGoogleCalendarResource_Event::DoReadJSON() {
  TduxGoogleCalendarResource::DoReadJSON();
  const EventM::Members m = EventM::Of(GetJSONDocument()->FirstMember());

  ReadFlag(m[EventM::AnyoneCanAddSelf], AnyoneCanAddSelf);

  TduxGoogleCalendarAttachments& attachments = GetAttachments();
  attachments.Clear();
  for (TduxJSONMember element = m[EventM::Attachments].First(); element.Valid(); element.Next()) {
    const AttachmentM::Members e = AttachmentM::Of(element.First());
    TduxGoogleCalendarAttachmentItem& a = attachments.AddNew();
    a.FileUrl = e.Text(AttachmentM::FileUrl);
    a.Title = e.Text(AttachmentM::Title);
    a.MimeType = e.Text(AttachmentM::MimeType);
    a.IconLink = e.Text(AttachmentM::IconLink);
    a.FileId = e.Text(AttachmentM::FileId);
    a.Others.Read(element.First(), AttachmentM::Names(), e.Others());
    // Attachments are keyed by their file URL.
    a.SetID(a.FileUrl);
  }

  TduxGoogleCalendarAttendees& attendees = GetAttendees();
  attendees.Clear();
  for (TduxJSONMember element = m[EventM::Attendees].First(); element.Valid(); element.Next()) {
    const AttendeeM::Members e = AttendeeM::Of(element.First());
    TduxGoogleCalendarAttendeeItem& a = attendees.AddNew();
    // The attendee's id is held as the item's ID, which the writer reads back with ID().
    a.SetID(e.Text(AttendeeM::Id));
    a.Email = e.Text(AttendeeM::Email);
    a.DisplayName = e.Text(AttendeeM::DisplayName);
    a.Organizer = e.Boolean(AttendeeM::Organizer);
    a._self = e.Boolean(AttendeeM::Self);
    a.Resource = e.Boolean(AttendeeM::Resource);
    a.Optional = e.Boolean(AttendeeM::Optional);
    a.ResponseStatus = e.Text(AttendeeM::ResponseStatus);
    a.Comment = e.Text(AttendeeM::Comment);
    a.AdditionalGuests = e.Integer(AttendeeM::AdditionalGuests);
    a.Others.Read(element.First(), AttendeeM::Names(), e.Others());
  }

  AttendeesOmitted = m.Boolean(EventM::AttendeesOmitted);
  ColorId = m.Text(EventM::ColorId);

  if (m[EventM::ConferenceData].Valid()) ReadConferenceData(m[EventM::ConferenceData], GetConferenceData());

  Created = m.DateTime(EventM::Created);

  if (m[EventM::Creator].Valid()) ReadPerson(m[EventM::Creator], GetCreator());

  Description = m.Text(EventM::Description);
  EndTimeUnspecified = m.Boolean(EventM::EndTimeUnspecified);

  if (const TduxJSONMember& ext = m[EventM::ExtendedProperties]; ext.Valid()) {
    TduxGoogleCalendarExtendedProperties& props = GetExtendedProperties();
    const ExtendedM::Members e = ExtendedM::Of(ext.First());
    ReadNameValueLines(e[ExtendedM::Private], props.Get_Private());
    ReadNameValueLines(e[ExtendedM::Shared], props.Get_Shared());
  }

  if (const TduxJSONMember& gadget = m[EventM::Gadget]; gadget.Valid()) {
    TduxGoogleCalendarGadget& g = GetGadget();
    const GadgetM::Members e = GadgetM::Of(gadget.First());
    g.Others.Read(gadget.First(), GadgetM::Names(), e.Others());
    g._type = e.Text(GadgetM::Type);
    g.Title = e.Text(GadgetM::Title);
    g.Link = e.Text(GadgetM::Link);
    g.IconLink = e.Text(GadgetM::IconLink);
    g.Width = e.Integer(GadgetM::Width);
    g.Height = e.Integer(GadgetM::Height);
    g.Display = e.Text(GadgetM::Display);
    ReadNameValueLines(e[GadgetM::Preferences], g.GetPreferences());
  }

  ReadFlag(m[EventM::GuestsCanInviteOthers], GuestsCanInviteOthers);
  ReadFlag(m[EventM::GuestsCanModify], GuestsCanModify);
  ReadFlag(m[EventM::GuestsCanSeeOtherGuests], GuestsCanSeeOtherGuests);
  HangoutLink = m.Text(EventM::HangoutLink);
  Htmllink = m.Text(EventM::HtmlLink);
  iCalUID = m.Text(EventM::ICalUID);
  Location = m.Text(EventM::Location);
  ReadFlag(m[EventM::Locked], Locked);

  if (m[EventM::Organizer].Valid()) ReadPerson(m[EventM::Organizer], GetOrganizer());

  // The original start is created on every read, also for events that are not instances of a
  // series. The writer therefore tests its date values, not the pointer.
  ReadDateTime(m[EventM::OriginalStartTime], m, GetOriginalStartTime());
  ReadFlag(m[EventM::PrivateCopy], PrivateCopy);

  TduxGoogleCalendarStrings& recurrence = GetRecurrence();
  recurrence.clear();
  // Each array element is one rule text, kept in the reply's order.
  for (TduxJSONMember element = m[EventM::Recurrence].First(); element.Valid(); element.Next())
    recurrence.push_back(CalendarMemberText(element));

  RecurringEventId = m.Text(EventM::RecurringEventId);

  if (const TduxJSONMember& reminders = m[EventM::Reminders]; reminders.Valid()) {
    TduxGoogleCalendarReminders& r = GetReminders();
    const RemindersM::Members rm = RemindersM::Of(reminders.First());
    r.Others.Read(reminders.First(), RemindersM::Names(), rm.Others());
    r.UseDefault = rm.Boolean(RemindersM::UseDefault);
    TduxGoogleCalendarRemindersOverrides& overrides = r.GetOverrides();
    overrides.Clear();
    for (TduxJSONMember element = rm[RemindersM::Overrides].First(); element.Valid(); element.Next()) {
      const OverrideM::Members e = OverrideM::Of(element.First());
      TduxGoogleCalendarRemindersOverridesItem& o = overrides.AddNew();
      // The method text becomes the enumeration, and CalendarReminderMethodToText turns it back
      // into text on writing. Overrides are numbered by position like the entry points.
      o.Method = TextToCalendarReminderMethod(e.Text(OverrideM::Method));
      o.Minutes = e.Integer(OverrideM::Minutes);
      o.SetID(std::to_string(overrides.Count() - 1));
    }
  }

  Sequence = m.Integer(EventM::Sequence);

  if (const TduxJSONMember& source = m[EventM::Source]; source.Valid()) {
    TduxGoogleCalendarSource& s = GetSource();
    const SourceM::Members e = SourceM::Of(source.First());
    s.Others.Read(source.First(), SourceM::Names(), e.Others());
    s.URL = e.Text(SourceM::Url);
    s.Title = e.Text(SourceM::Title);
  }

  // Start and end are read like the original start and always exist afterwards, so once the event
  // has been read both are written.
  ReadDateTime(m[EventM::Start], m, GetStart());
  Status = TextToCalendarEventStatus(m.Text(EventM::Status));
  Summary = m.Text(EventM::Summary);
  Transparency = m.Text(EventM::Transparency);
  Updated = m.DateTime(EventM::Updated);
  Visibility = TextToCalendarEventVisibility(m.Text(EventM::Visibility));
  ReadDateTime(m[EventM::End], m, Get_End());
}

// ---- Writing -----------------------------------------------------------------------------------

void TduxGoogleCalendarResource_Event::DoWriteJSON() {
  // Only what the fields hold is written, and members appear in the body in the order of the steps
  // below.
  const IduxJSON doc = GetJSONDocument();
  // What the reply carried, for the texts of unchanged times and the members no field holds.
  const EventM::Members read = EventM::Of(ReadMembers());

  // The confirmed status is never written, and every other status is.
  if (Status != TduxGoogleCalendarEventStatus::gcesConfirmed)
    CalendarJSONAddText(doc, "status", CalendarEventStatusToText(Status));
  AddTextIfSet(doc, "htmlLink", Htmllink);
  // Created and updated go out only when above 0, and in the reply's own text while they are
  // unchanged.
  if (Created > 0) CalendarJSONAddText(doc, "created", DateTimeText(Created, read[EventM::Created]));
  if (Updated > 0) CalendarJSONAddText(doc, "updated", DateTimeText(Updated, read[EventM::Updated]));
  AddTextIfSet(doc, "summary", Summary);
  AddTextIfSet(doc, "description", Description);
  AddTextIfSet(doc, "location", Location);
  AddTextIfSet(doc, "colorId", ColorId);
  // A creator or organizer is written whenever the object exists: after a read, that means
  // whenever the reply had one or a getter was called.
  if (FCreator) WritePerson(doc, "creator", *FCreator);
  if (FOrganizer) WritePerson(doc, "organizer", *FOrganizer);
  if (FStart) WriteDateTime(doc, "start", *FStart, read[EventM::Start]);
  if (F_End) WriteDateTime(doc, "end", *F_End, read[EventM::End]);
  // endTimeUnspecified and attendeesOmitted are plain booleans and are always sent, false
  // included.
  doc->AddPair("endTimeUnspecified", EndTimeUnspecified);

  // An empty rule list, which every read leaves when the reply has no recurrence, writes no array.
  if (FRecurrence && !FRecurrence->empty()) {
    const IduxJSON list = CalendarJSONAddArray(doc, "recurrence");
    for (const std::string& rule : *FRecurrence) CalendarJSONAppendText(list, rule);
  }
  AddTextIfSet(doc, "recurringEventId", RecurringEventId);

  // The instance's place in its series, as the reply gave it: all-day instances have only a date.
  if (FOriginalStartTime && (FOriginalStartTime->Date > 0 || FOriginalStartTime->DateTime > 0))
    WriteDateTime(doc, "originalStartTime", *FOriginalStartTime, read[EventM::OriginalStartTime]);

  AddTextIfSet(doc, "transparency", Transparency);
  // The default visibility is left out, and any other value is written as text.
  if (Visibility != TduxGoogleCalendarEventVisibility::gcevDefault)
    CalendarJSONAddText(doc, "visibility", CalendarEventVisibilityToText(Visibility));
  AddTextIfSet(doc, "iCalUID", iCalUID);
  AddIntegerIfSet(doc, "sequence", Sequence);

  // Each attendee's four booleans are always written. Its texts and a positive additionalGuests
  // are written only when set.
  if (FAttendees && FAttendees->Count() > 0) {
    const IduxJSON list = CalendarJSONAddArray(doc, "attendees");
    for (std::size_t i = 0; i < FAttendees->Count(); ++i) {
      const TduxGoogleCalendarAttendeeItem* a = FAttendees->GetItem(i);
      const IduxJSON obj = CalendarJSONAppendObject(list);
      AddTextIfSet(obj, "id", a->ID());
      AddTextIfSet(obj, "email", a->Email);
      AddTextIfSet(obj, "displayName", a->DisplayName);
      obj->AddPair("organizer", a->Organizer);
      obj->AddPair("self", a->_self);
      obj->AddPair("resource", a->Resource);
      obj->AddPair("optional", a->Optional);
      AddTextIfSet(obj, "responseStatus", a->ResponseStatus);
      AddTextIfSet(obj, "comment", a->Comment);
      AddIntegerIfSet(obj, "additionalGuests", a->AdditionalGuests);
      a->Others.Write(obj);
    }
  }
  doc->AddPair("attendeesOmitted", AttendeesOmitted);

  // The extendedProperties object is written whenever it exists, even with both sides empty. Has_*
  // is asked first so that writing does not create either side.
  if (FExtendedProperties) {
    const IduxJSON obj = CalendarJSONAddObject(doc, "extendedProperties");
    if (FExtendedProperties->Has_Private() && !FExtendedProperties->Get_Private().empty())
      WriteNameValueLines(obj, "private", FExtendedProperties->Get_Private());
    if (FExtendedProperties->Has_Shared() && !FExtendedProperties->Get_Shared().empty())
      WriteNameValueLines(obj, "shared", FExtendedProperties->Get_Shared());
  }

  AddTextIfSet(doc, "hangoutLink", HangoutLink);

  if (FConferenceData) WriteConferenceData(doc, *FConferenceData);

  // A width or height of 0 is left out, and preferences are written only when there are lines.
  if (FGadget) {
    const IduxJSON obj = CalendarJSONAddObject(doc, "gadget");
    AddTextIfSet(obj, "type", FGadget->_type);
    AddTextIfSet(obj, "title", FGadget->Title);
    AddTextIfSet(obj, "link", FGadget->Link);
    AddTextIfSet(obj, "iconLink", FGadget->IconLink);
    AddIntegerIfSet(obj, "width", FGadget->Width);
    AddIntegerIfSet(obj, "height", FGadget->Height);
    AddTextIfSet(obj, "display", FGadget->Display);
    if (FGadget->HasPreferences() && !FGadget->GetPreferences().empty())
      WriteNameValueLines(obj, "preferences", FGadget->GetPreferences());
    FGadget->Others.Write(obj);
  }

  // A flag goes out when it was read or set, false too: left out, the service would apply its own default
  // (guests can see the other guests), which is not what the event said.
  const std::pair<const char*, const TduxGoogleCalendarFlag*> flags[] = {
      {"anyoneCanAddSelf", &AnyoneCanAddSelf}, {"guestsCanInviteOthers", &GuestsCanInviteOthers},
      {"guestsCanModify", &GuestsCanModify},   {"guestsCanSeeOtherGuests", &GuestsCanSeeOtherGuests},
      {"privateCopy", &PrivateCopy},           {"locked", &Locked}};
  for (const auto& [name, flag] : flags)
    if (flag->IsSet()) doc->AddPair(name, static_cast<bool>(*flag));

  // useDefault is always written once the reminders object exists. Each override always gets its
  // method text and its minutes, 0 included, unlike the fields written through AddIntegerIfSet.
  if (FReminders) {
    const IduxJSON obj = CalendarJSONAddObject(doc, "reminders");
    obj->AddPair("useDefault", FReminders->UseDefault);
    if (FReminders->HasOverrides() && FReminders->GetOverrides().Count() > 0) {
      const TduxGoogleCalendarRemindersOverrides& overrides = FReminders->GetOverrides();
      const IduxJSON list = CalendarJSONAddArray(obj, "overrides");
      for (std::size_t i = 0; i < overrides.Count(); ++i) {
        const TduxGoogleCalendarRemindersOverridesItem* o = overrides.GetItem(i);
        const IduxJSON e = CalendarJSONAppendObject(list);
        CalendarJSONAddText(e, "method", CalendarReminderMethodToText(o->Method));
        e->AddPair("minutes", static_cast<int32_t>(o->Minutes));
      }
    }
    FReminders->Others.Write(obj);
  }

  // Only the non-empty url and title are written, then the source's unknown members.
  if (FSource) {
    const IduxJSON obj = CalendarJSONAddObject(doc, "source");
    AddTextIfSet(obj, "url", FSource->URL);
    AddTextIfSet(obj, "title", FSource->Title);
    FSource->Others.Write(obj);
  }

  // Attachments keep their list order, with only their non-empty texts and their unknown members.
  if (FAttachments && FAttachments->Count() > 0) {
    const IduxJSON list = CalendarJSONAddArray(doc, "attachments");
    for (std::size_t i = 0; i < FAttachments->Count(); ++i) {
      const TduxGoogleCalendarAttachmentItem* a = FAttachments->GetItem(i);
      const IduxJSON obj = CalendarJSONAppendObject(list);
      AddTextIfSet(obj, "fileUrl", a->FileUrl);
      AddTextIfSet(obj, "title", a->Title);
      AddTextIfSet(obj, "mimeType", a->MimeType);
      AddTextIfSet(obj, "iconLink", a->IconLink);
      AddTextIfSet(obj, "fileId", a->FileId);
      a->Others.Write(obj);
    }
  }

  // Last, the reply's members that no field writes are copied in, so a read-then-write keeps what
  // the fields do not model. The names in EventKnownM are excluded, so they are never written
  // twice.
  CalendarJSONAddOtherMembers(doc, ReadMembers(), EventKnownM::Names());
}
