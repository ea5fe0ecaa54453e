#include "duxHTTP_Google_Calendar_Event.h"

namespace {

template <class T>
T& Ensure(std::unique_ptr<T>& aRef) {
  if (!aRef) aRef = std::make_unique<T>();
  return *aRef;
}

void AddTextIfSet(const IduxJSON& aDoc, std::string_view aName, const std::string& aValue) {
  if (!aValue.empty()) CalendarJSONAddText(aDoc, aName, aValue);
}

void AddIntegerIfSet(const IduxJSON& aDoc, std::string_view aName, int aValue) {
  if (aValue > 0) aDoc->AddPair(aName, static_cast<int32_t>(aValue));
}

// Lines "name=value" as an object with one string member per line, in order. A line without "=" is a
// name with an empty value.
void WriteNameValueLines(const IduxJSON& aDoc, std::string_view aName, const TduxGoogleCalendarStrings& aLines) {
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
  obj->AddPair("self", aPerson._self);
}

void WriteDateTime(const IduxJSON& aDoc, std::string_view aName, const TduxGoogleCalendarDateTime& aTime) {
  const IduxJSON obj = CalendarJSONAddObject(aDoc, aName);
  if (aTime.Date > 0) {
    // An all-day date is a calendar date, not an instant: no zone conversion.
    CalendarJSONAddText(obj, "date", DateToRFC3339Date(aTime.Date));
  } else if (aTime.DateTime > 0) {
    CalendarJSONAddText(obj, "dateTime", DateTimeToRFC3339(aTime.DateTime));
  }
  AddTextIfSet(obj, "timeZone", aTime.TimeZone);
}

// The key is written when it exists and names a type.
void WriteSolutionKey(const IduxJSON& aDoc, std::string_view aName,
                      const TduxGoogleCalendarConferenceSolutionKey* aKey) {
  if (aKey && !aKey->_type.empty()) CalendarJSONAddText(CalendarJSONAddObject(aDoc, aName), "type", aKey->_type);
}

void WriteConferenceData(const IduxJSON& aDoc, TduxGoogleCalendarConferenceData& aData) {
  const IduxJSON obj = CalendarJSONAddObject(aDoc, "conferenceData");

  TduxGoogleCalendarCreateRequest& request = aData.GetCreateRequest();
  const IduxJSON req = CalendarJSONAddObject(obj, "createRequest");
  AddTextIfSet(req, "requestId", request.RequestId);
  WriteSolutionKey(req, "conferenceSolutionKey",
                   request.HasConferenceSolutionKey() ? &request.GetConferenceSolutionKey() : nullptr);
  if (request.HasStatus() && !request.GetStatus().StatusCode.empty())
    CalendarJSONAddText(CalendarJSONAddObject(req, "status"), "statusCode", request.GetStatus().StatusCode);

  if (aData.HasEntryPoints() && aData.GetEntryPoints().Count() > 0) {
    const TduxGoogleCalendarConferenceEntryPoints& points = aData.GetEntryPoints();
    const IduxJSON list = CalendarJSONAddArray(obj, "entryPoints");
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
    }
  }

  if (aData.HasConferenceSolution()) {
    TduxGoogleCalendarConferenceSolution& solution = aData.GetConferenceSolution();
    const IduxJSON sol = CalendarJSONAddObject(obj, "conferenceSolution");
    WriteSolutionKey(sol, "key", solution.HasKey() ? &solution.GetKey() : nullptr);
    AddTextIfSet(sol, "name", solution._Name);
    AddTextIfSet(sol, "iconUri", solution.IconURI);
  }

  AddTextIfSet(obj, "conferenceId", aData.ConferenceId);
  AddTextIfSet(obj, "signature", aData.Signature);
  AddTextIfSet(obj, "notes", aData.Notes);
}

}  // namespace

// ---- Nested types ------------------------------------------------------------------------------

TduxGoogleCalendarStrings& TduxGoogleCalendarExtendedProperties::Get_Private() { return Ensure(F_Private); }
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

// ---- Writing -----------------------------------------------------------------------------------

void TduxGoogleCalendarResource_Event::DoWriteJSON() {
  const IduxJSON doc = GetJSONDocument();

  if (Status != TduxGoogleCalendarEventStatus::gcesConfirmed)
    CalendarJSONAddText(doc, "status", CalendarEventStatusToText(Status));
  AddTextIfSet(doc, "htmlLink", Htmllink);
  if (Created > 0) CalendarJSONAddText(doc, "created", DateTimeToRFC3339(Created));
  if (Updated > 0) CalendarJSONAddText(doc, "updated", DateTimeToRFC3339(Updated));
  AddTextIfSet(doc, "summary", Summary);
  AddTextIfSet(doc, "description", Description);
  AddTextIfSet(doc, "location", Location);
  AddTextIfSet(doc, "colorId", ColorId);
  if (FCreator) WritePerson(doc, "creator", *FCreator);
  if (FOrganizer) WritePerson(doc, "organizer", *FOrganizer);
  if (FStart) WriteDateTime(doc, "start", *FStart);
  if (F_End) WriteDateTime(doc, "end", *F_End);
  doc->AddPair("endTimeUnspecified", EndTimeUnspecified);

  if (FRecurrence && !FRecurrence->empty()) {
    const IduxJSON list = CalendarJSONAddArray(doc, "recurrence");
    for (const std::string& rule : *FRecurrence) CalendarJSONAppendText(list, rule);
  }
  AddTextIfSet(doc, "recurringEventId", RecurringEventId);

  if (FOriginalStartTime && FOriginalStartTime->DateTime > 0) {
    const IduxJSON obj = CalendarJSONAddObject(doc, "originalStartTime");
    CalendarJSONAddText(obj, "date", DateToRFC3339Date(FOriginalStartTime->DateTime));
    CalendarJSONAddText(obj, "dateTime", DateTimeToRFC3339(FOriginalStartTime->DateTime));
    AddTextIfSet(obj, "timeZone", FOriginalStartTime->TimeZone);
  }

  AddTextIfSet(doc, "transparency", Transparency);
  if (Visibility != TduxGoogleCalendarEventVisibility::gcevDefault)
    CalendarJSONAddText(doc, "visibility", CalendarEventVisibilityToText(Visibility));
  AddTextIfSet(doc, "iCalUID", iCalUID);
  AddIntegerIfSet(doc, "sequence", Sequence);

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
    }
  }
  doc->AddPair("attendeesOmitted", AttendeesOmitted);

  if (FExtendedProperties) {
    const IduxJSON obj = CalendarJSONAddObject(doc, "extendedProperties");
    if (FExtendedProperties->Has_Private() && !FExtendedProperties->Get_Private().empty())
      WriteNameValueLines(obj, "private", FExtendedProperties->Get_Private());
    if (FExtendedProperties->Has_Shared() && !FExtendedProperties->Get_Shared().empty())
      WriteNameValueLines(obj, "shared", FExtendedProperties->Get_Shared());
  }

  AddTextIfSet(doc, "hangoutLink", HangoutLink);

  if (FConferenceData && FConferenceData->HasCreateRequest()) WriteConferenceData(doc, *FConferenceData);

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
  }

  // Flags go out only when set, so that the service's own defaults apply otherwise.
  const std::pair<const char*, bool> flags[] = {
      {"anyoneCanAddSelf", AnyoneCanAddSelf}, {"guestsCanInviteOthers", GuestsCanInviteOthers},
      {"guestsCanModify", GuestsCanModify},   {"guestsCanSeeOtherGuests", GuestsCanSeeOtherGuests},
      {"privateCopy", PrivateCopy},           {"locked", Locked}};
  for (const auto& [name, set] : flags)
    if (set) doc->AddPair(name, true);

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
  }

  if (FSource) {
    const IduxJSON obj = CalendarJSONAddObject(doc, "source");
    AddTextIfSet(obj, "url", FSource->URL);
    AddTextIfSet(obj, "title", FSource->Title);
  }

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
    }
  }
}

// ---- Reading -----------------------------------------------------------------------------------

namespace {

const std::vector<IduxObjectJSON>& Elements(const IduxObjectJSON& aNode) {
  static const std::vector<IduxObjectJSON> kNone;
  if (!aNode || (aNode->JSONType() != TduxJSONtype::duxJSONObject && aNode->JSONType() != TduxJSONtype::duxJSONList) ||
      !aNode->ChildDocument())
    return kNone;
  return aNode->ChildDocument()->Nodes();
}

std::string NodeText(const IduxObjectJSON& aNode) {
  return aNode->JSONType() == TduxJSONtype::duxJSONString ? JSONUnescape(aNode->AsText()) : aNode->AsText();
}

// One line "name=value" per member of an object, names and values as their characters.
void ReadNameValueLines(const IduxObjectJSON& aObject, TduxGoogleCalendarStrings& aLines) {
  aLines.clear();
  for (const IduxObjectJSON& member : Elements(aObject))
    aLines.push_back(JSONUnescape(member->Name()) + "=" + NodeText(member));
}

}  // namespace

void TduxGoogleCalendarResource_Event::ReadPerson(const IduxObjectJSON& aNode, TduxGoogleCalendarPerson& aPerson) {
  aPerson.id = GetJSONValue("id", aNode).AsText();
  aPerson.Email = GetJSONValue("email", aNode).AsText();
  aPerson.DisplayName = GetJSONValue("displayName", aNode).AsText();
  aPerson._self = GetJSONValue("self", aNode).AsBoolean();
}

void TduxGoogleCalendarResource_Event::ReadDateTime(std::string_view aName, TduxGoogleCalendarDateTime& aTime) {
  // Without the member the fields are looked up on the event itself, which has none of them: 0 and empty.
  const IduxObjectJSON node = GetJSONNode(aName);
  aTime.Date = GetJSONValue("date", node).AsDateTime();
  aTime.DateTime = GetJSONValue("dateTime", node).AsDateTime();
  aTime.TimeZone = GetJSONValue("timeZone", node).AsText();
}

void TduxGoogleCalendarResource_Event::ReadConferenceData(const IduxObjectJSON& aNode) {
  TduxGoogleCalendarConferenceData& data = GetConferenceData();
  if (const IduxObjectJSON request = GetJSONNode("createRequest", aNode)) {
    TduxGoogleCalendarCreateRequest& cr = data.GetCreateRequest();
    cr.RequestId = GetJSONValue("requestId", request).AsText();
    if (const IduxObjectJSON key = GetJSONNode("conferenceSolutionKey", request))
      cr.GetConferenceSolutionKey()._type = GetJSONValue("type", key).AsText();
    if (const IduxObjectJSON status = GetJSONNode("status", request))
      cr.GetStatus().StatusCode = GetJSONValue("statusCode", status).AsText();
  }

  TduxGoogleCalendarConferenceEntryPoints& points = data.GetEntryPoints();
  points.Clear();
  for (const IduxObjectJSON& element : Elements(GetJSONNode("entryPoints", aNode))) {
    TduxGoogleCalendarConferenceEntryPointItem& p = points.AddNew();
    p.EntryPointType = GetJSONValue("entryPointType", element).AsText();
    p.Uri = GetJSONValue("uri", element).AsText();
    p._Label = GetJSONValue("label", element).AsText();
    p.Pin = GetJSONValue("pin", element).AsText();
    p.AccessCode = GetJSONValue("accessCode", element).AsText();
    p.MeetingCode = GetJSONValue("meetingCode", element).AsText();
    p.Passcode = GetJSONValue("passcode", element).AsText();
    p.Password = GetJSONValue("password", element).AsText();
    p.SetID(std::to_string(points.Count() - 1));
  }

  if (const IduxObjectJSON solution = GetJSONNode("conferenceSolution", aNode)) {
    TduxGoogleCalendarConferenceSolution& s = data.GetConferenceSolution();
    if (const IduxObjectJSON key = GetJSONNode("key", solution)) s.GetKey()._type = GetJSONValue("type", key).AsText();
    s._Name = GetJSONValue("name", solution).AsText();
    s.IconURI = GetJSONValue("iconUri", solution).AsText();
  }

  data.ConferenceId = GetJSONValue("conferenceId", aNode).AsText();
  data.Signature = GetJSONValue("signature", aNode).AsText();
  data.Notes = GetJSONValue("notes", aNode).AsText();
}

void TduxGoogleCalendarResource_Event::DoReadJSON() {
  TduxGoogleCalendarResource::DoReadJSON();

  AnyoneCanAddSelf = GetJSONValue("anyoneCanAddSelf").AsBoolean();

  TduxGoogleCalendarAttachments& attachments = GetAttachments();
  attachments.Clear();
  for (const IduxObjectJSON& element : Elements(GetJSONNode("attachments"))) {
    TduxGoogleCalendarAttachmentItem& a = attachments.AddNew();
    a.FileUrl = GetJSONValue("fileUrl", element).AsText();
    a.Title = GetJSONValue("title", element).AsText();
    a.MimeType = GetJSONValue("mimeType", element).AsText();
    a.IconLink = GetJSONValue("iconLink", element).AsText();
    a.FileId = GetJSONValue("fileId", element).AsText();
    a.SetID(a.FileUrl);
  }

  TduxGoogleCalendarAttendees& attendees = GetAttendees();
  attendees.Clear();
  for (const IduxObjectJSON& element : Elements(GetJSONNode("attendees"))) {
    TduxGoogleCalendarAttendeeItem& a = attendees.AddNew();
    a.SetID(GetJSONValue("id", element).AsText());
    a.Email = GetJSONValue("email", element).AsText();
    a.DisplayName = GetJSONValue("displayName", element).AsText();
    a.Organizer = GetJSONValue("organizer", element).AsBoolean();
    a._self = GetJSONValue("self", element).AsBoolean();
    a.Resource = GetJSONValue("resource", element).AsBoolean();
    a.Optional = GetJSONValue("optional", element).AsBoolean();
    a.ResponseStatus = GetJSONValue("responseStatus", element).AsText();
    a.Comment = GetJSONValue("comment", element).AsText();
    a.AdditionalGuests = GetJSONValue("additionalGuests", element).AsInteger();
  }

  AttendeesOmitted = GetJSONValue("attendeesOmitted").AsBoolean();
  ColorId = GetJSONValue("colorId").AsText();

  if (const IduxObjectJSON conference = GetJSONNode("conferenceData")) ReadConferenceData(conference);

  Created = GetJSONValue("created").AsDateTime();

  if (const IduxObjectJSON creator = GetJSONNode("creator")) ReadPerson(creator, GetCreator());

  Description = GetJSONValue("description").AsText();
  EndTimeUnspecified = GetJSONValue("endTimeUnspecified").AsBoolean();

  if (const IduxObjectJSON ext = GetJSONNode("extendedProperties")) {
    TduxGoogleCalendarExtendedProperties& props = GetExtendedProperties();
    ReadNameValueLines(GetJSONNode("private", ext), props.Get_Private());
    ReadNameValueLines(GetJSONNode("shared", ext), props.Get_Shared());
  }

  if (const IduxObjectJSON gadget = GetJSONNode("gadget")) {
    TduxGoogleCalendarGadget& g = GetGadget();
    g._type = GetJSONValue("type", gadget).AsText();
    g.Title = GetJSONValue("title", gadget).AsText();
    g.Link = GetJSONValue("link", gadget).AsText();
    g.IconLink = GetJSONValue("iconLink", gadget).AsText();
    g.Width = GetJSONValue("width", gadget).AsInteger();
    g.Height = GetJSONValue("height", gadget).AsInteger();
    g.Display = GetJSONValue("display", gadget).AsText();
    ReadNameValueLines(GetJSONNode("preferences", gadget), g.GetPreferences());
  }

  GuestsCanInviteOthers = GetJSONValue("guestsCanInviteOthers").AsBoolean();
  GuestsCanModify = GetJSONValue("guestsCanModify").AsBoolean();
  GuestsCanSeeOtherGuests = GetJSONValue("guestsCanSeeOtherGuests").AsBoolean();
  HangoutLink = GetJSONValue("hangoutLink").AsText();
  Htmllink = GetJSONValue("htmlLink").AsText();
  iCalUID = GetJSONValue("iCalUID").AsText();
  Location = GetJSONValue("location").AsText();
  Locked = GetJSONValue("locked").AsBoolean();

  if (const IduxObjectJSON organizer = GetJSONNode("organizer")) ReadPerson(organizer, GetOrganizer());

  ReadDateTime("originalStartTime", GetOriginalStartTime());
  PrivateCopy = GetJSONValue("privateCopy").AsBoolean();

  TduxGoogleCalendarStrings& recurrence = GetRecurrence();
  recurrence.clear();
  for (const IduxObjectJSON& element : Elements(GetJSONNode("recurrence"))) recurrence.push_back(NodeText(element));

  RecurringEventId = GetJSONValue("recurringEventId").AsText();

  if (const IduxObjectJSON reminders = GetJSONNode("reminders")) {
    TduxGoogleCalendarReminders& r = GetReminders();
    r.UseDefault = GetJSONValue("useDefault", reminders).AsBoolean();
    TduxGoogleCalendarRemindersOverrides& overrides = r.GetOverrides();
    overrides.Clear();
    for (const IduxObjectJSON& element : Elements(GetJSONNode("overrides", reminders))) {
      TduxGoogleCalendarRemindersOverridesItem& o = overrides.AddNew();
      o.Method = TextToCalendarReminderMethod(GetJSONValue("method", element).AsText());
      o.Minutes = GetJSONValue("minutes", element).AsInteger();
      o.SetID(std::to_string(overrides.Count() - 1));
    }
  }

  Sequence = GetJSONValue("sequence").AsInteger();

  if (const IduxObjectJSON source = GetJSONNode("source")) {
    TduxGoogleCalendarSource& s = GetSource();
    s.URL = GetJSONValue("url", source).AsText();
    s.Title = GetJSONValue("title", source).AsText();
  }

  ReadDateTime("start", GetStart());
  Status = TextToCalendarEventStatus(GetJSONValue("status").AsText());
  Summary = GetJSONValue("summary").AsText();
  Transparency = GetJSONValue("transparency").AsText();
  Updated = GetJSONValue("updated").AsDateTime();
  Visibility = TextToCalendarEventVisibility(GetJSONValue("visibility").AsText());
  ReadDateTime("end", Get_End());
}
