#pragma once
// The event resource and its nested types.
//
// Sub-objects are created on first access through their getter and owned by the event. Whether one
// exists decides what is written: an untouched sub-object is left out of the body, one that exists is
// written even with empty fields. The Has... queries look without creating. Those that every reading
// creates live inside the event itself (a calendar holds thousands of events: one allocation each
// instead of a dozen); the rarer ones are allocated when made.

#include <memory>
#include <optional>
#include <string>

#include "duxHTTP_Google_Calendar_Resources.h"

// Nested objects keep the members of the reply they do not model (Others) and write them back.

// ---- Flags -------------------------------------------------------------------------------------

// A flag whose absence from a body leaves the service's default, which is not always false (guests see
// the other guests unless told otherwise). It remembers whether it was read or set: such a flag is written,
// false included; one nobody read or set is left out.
class TduxGoogleCalendarFlag {
public:
  TduxGoogleCalendarFlag() = default;
  TduxGoogleCalendarFlag(bool aValue) : FValue(aValue), FSet(true) {}
  TduxGoogleCalendarFlag& operator=(bool aValue) {
    FValue = aValue;
    FSet = true;
    return *this;
  }
  operator bool() const { return FValue; }
  // Read from a reply or set by a caller.
  bool IsSet() const { return FSet; }
  // Back to "not given" (false, not written).
  void Reset() { FValue = FSet = false; }

private:
  bool FValue = false;
  bool FSet = false;
};

// ---- Times -------------------------------------------------------------------------------------

// A time read and not changed is written back as the text the reply carried (the same instant in the same
// offset), whatever the machine's zone; a changed one as UTC.
class TduxGoogleCalendarDateTime {
public:
  virtual ~TduxGoogleCalendarDateTime() = default;
  TDateTime Date = 0;      // non-zero for an all-day time; only its date part counts
  TDateTime DateTime = 0;  // local date-time
  std::string TimeZone;    // the zone name as the service gives it
  TduxGoogleCalendarOtherMembers Others;
};

class TduxGoogleCalendarStart : public TduxGoogleCalendarDateTime {};
class TduxGoogleCalendarEnd : public TduxGoogleCalendarDateTime {};
class TduxGoogleCalendarOriginalStart : public TduxGoogleCalendarDateTime {};

// ---- People ------------------------------------------------------------------------------------

class TduxGoogleCalendarPerson {
public:
  virtual ~TduxGoogleCalendarPerson() = default;
  std::string id;
  std::string Email;
  std::string DisplayName;
  bool _self = false;
  TduxGoogleCalendarOtherMembers Others;
};

class TduxGoogleCalendarCreator : public TduxGoogleCalendarPerson {};
class TduxGoogleCalendarOrganizer : public TduxGoogleCalendarPerson {};

// Its ID is the attendee's id (empty when the service gave none; several such attendees are all kept).
class TduxGoogleCalendarAttendeeItem : public TduxQueueItemBase {
public:
  std::string Email;
  std::string DisplayName;
  std::string Comment;
  std::string ResponseStatus;
  int AdditionalGuests = 0;
  bool Optional = false;
  bool Organizer = false;
  bool Resource = false;
  bool _self = false;
  TduxGoogleCalendarOtherMembers Others;
};

class TduxGoogleCalendarAttendees : public TduxGoogleCalendarOwnedQueue<TduxGoogleCalendarAttendeeItem> {};

// Its ID is its FileUrl once read.
class TduxGoogleCalendarAttachmentItem : public TduxQueueItemBase {
public:
  std::string FileId;
  std::string FileUrl;
  std::string IconLink;
  std::string MimeType;
  std::string Title;
  TduxGoogleCalendarOtherMembers Others;
};

class TduxGoogleCalendarAttachments : public TduxGoogleCalendarOwnedQueue<TduxGoogleCalendarAttachmentItem> {};

// ---- Extended properties, reminders, source, gadget --------------------------------------------

// Each list holds lines "name=value"; the name ends at the first "=".
class TduxGoogleCalendarExtendedProperties {
public:
  TduxGoogleCalendarStrings& Get_Private();
  TduxGoogleCalendarStrings& Get_Shared();
  bool Has_Private() const { return F_Private != nullptr; }
  bool Has_Shared() const { return F_Shared != nullptr; }

private:
  std::unique_ptr<TduxGoogleCalendarStrings> F_Private;
  std::unique_ptr<TduxGoogleCalendarStrings> F_Shared;
};

class TduxGoogleCalendarRemindersOverridesItem : public TduxQueueItemBase {
public:
  TduxGoogleCalendarReminderMethod Method = TduxGoogleCalendarReminderMethod::gcrmEmail;
  int Minutes = 0;
};

class TduxGoogleCalendarRemindersOverrides
    : public TduxGoogleCalendarOwnedQueue<TduxGoogleCalendarRemindersOverridesItem> {};

class TduxGoogleCalendarReminders {
public:
  bool UseDefault = false;
  TduxGoogleCalendarRemindersOverrides& GetOverrides();
  bool HasOverrides() const { return FOverrides.has_value(); }
  TduxGoogleCalendarOtherMembers Others;

private:
  std::optional<TduxGoogleCalendarRemindersOverrides> FOverrides;
};

class TduxGoogleCalendarSource {
public:
  std::string Title;
  std::string URL;
  TduxGoogleCalendarOtherMembers Others;
};

class TduxGoogleCalendarGadget {
public:
  std::string _type;
  std::string Title;
  std::string Link;
  std::string IconLink;
  std::string Display;
  int Width = 0;
  int Height = 0;
  // Lines "name=value".
  TduxGoogleCalendarStrings& GetPreferences();
  bool HasPreferences() const { return FPreferences != nullptr; }
  TduxGoogleCalendarOtherMembers Others;

private:
  std::unique_ptr<TduxGoogleCalendarStrings> FPreferences;
};

// ---- Conference data ---------------------------------------------------------------------------

class TduxGoogleCalendarConferenceSolutionKey {
public:
  std::string _type;
};

class TduxGoogleCalendarConferenceStatus {
public:
  std::string StatusCode;
};

class TduxGoogleCalendarCreateRequest {
public:
  std::string RequestId;
  TduxGoogleCalendarConferenceSolutionKey& GetConferenceSolutionKey();
  TduxGoogleCalendarConferenceStatus& GetStatus();
  bool HasConferenceSolutionKey() const { return FConferenceSolutionKey != nullptr; }
  bool HasStatus() const { return FStatus != nullptr; }
  TduxGoogleCalendarOtherMembers Others;

private:
  std::unique_ptr<TduxGoogleCalendarConferenceSolutionKey> FConferenceSolutionKey;
  std::unique_ptr<TduxGoogleCalendarConferenceStatus> FStatus;
};

class TduxGoogleCalendarConferenceSolution {
public:
  std::string _Name;
  std::string IconURI;
  TduxGoogleCalendarConferenceSolutionKey& GetKey();
  bool HasKey() const { return FKey != nullptr; }
  TduxGoogleCalendarOtherMembers Others;

private:
  std::unique_ptr<TduxGoogleCalendarConferenceSolutionKey> FKey;
};

// Its ID is its position when read.
class TduxGoogleCalendarConferenceEntryPointItem : public TduxQueueItemBase {
public:
  std::string EntryPointType;
  std::string Uri;
  std::string _Label;
  std::string Pin;
  std::string AccessCode;
  std::string MeetingCode;
  std::string Passcode;
  std::string Password;
  TduxGoogleCalendarOtherMembers Others;  // "regionCode", "entryPointFeatures", ...
};

class TduxGoogleCalendarConferenceEntryPoints
    : public TduxGoogleCalendarOwnedQueue<TduxGoogleCalendarConferenceEntryPointItem> {};

class TduxGoogleCalendarConferenceData {
public:
  std::string ConferenceId;
  std::string Notes;
  std::string Signature;
  TduxGoogleCalendarCreateRequest& GetCreateRequest();
  TduxGoogleCalendarConferenceSolution& GetConferenceSolution();
  TduxGoogleCalendarConferenceEntryPoints& GetEntryPoints();
  bool HasCreateRequest() const { return FCreateRequest != nullptr; }
  bool HasConferenceSolution() const { return FConferenceSolution != nullptr; }
  bool HasEntryPoints() const { return FEntryPoints != nullptr; }
  TduxGoogleCalendarOtherMembers Others;  // "parameters", ...

private:
  std::unique_ptr<TduxGoogleCalendarCreateRequest> FCreateRequest;
  std::unique_ptr<TduxGoogleCalendarConferenceSolution> FConferenceSolution;
  std::unique_ptr<TduxGoogleCalendarConferenceEntryPoints> FEntryPoints;
};

// ---- The event ---------------------------------------------------------------------------------

// Members of a reply the event does not model ("eventType", "focusTimeProperties", ...) are written back as
// read; they are taken from the document read when writing, so reading costs nothing for them.
class TduxGoogleCalendarResource_Event : public TduxGoogleCalendarResource {
public:
  TduxGoogleCalendarFlag AnyoneCanAddSelf;
  bool AttendeesOmitted = false;
  std::string ColorId;
  TDateTime Created = 0;
  std::string Description;
  bool EndTimeUnspecified = false;
  TduxGoogleCalendarFlag GuestsCanInviteOthers;
  TduxGoogleCalendarFlag GuestsCanModify;
  TduxGoogleCalendarFlag GuestsCanSeeOtherGuests;
  std::string HangoutLink;
  std::string Htmllink;
  std::string iCalUID;
  std::string Location;
  TduxGoogleCalendarFlag Locked;
  TduxGoogleCalendarFlag PrivateCopy;
  std::string RecurringEventId;
  int Sequence = 0;
  TduxGoogleCalendarEventStatus Status = TduxGoogleCalendarEventStatus::gcesConfirmed;
  std::string Summary;
  std::string Transparency;  // the service's text, passed unchanged
  TDateTime Updated = 0;
  TduxGoogleCalendarEventVisibility Visibility = TduxGoogleCalendarEventVisibility::gcevDefault;

  TduxGoogleCalendarAttachments& GetAttachments();
  TduxGoogleCalendarAttendees& GetAttendees();
  TduxGoogleCalendarConferenceData& GetConferenceData();
  TduxGoogleCalendarCreator& GetCreator();
  TduxGoogleCalendarExtendedProperties& GetExtendedProperties();
  TduxGoogleCalendarGadget& GetGadget();
  TduxGoogleCalendarOrganizer& GetOrganizer();
  TduxGoogleCalendarOriginalStart& GetOriginalStartTime();
  TduxGoogleCalendarStrings& GetRecurrence();  // one rule per line
  TduxGoogleCalendarReminders& GetReminders();
  TduxGoogleCalendarSource& GetSource();
  TduxGoogleCalendarStart& GetStart();
  TduxGoogleCalendarEnd& Get_End();

  bool HasAttachments() const { return FAttachments.has_value(); }
  bool HasAttendees() const { return FAttendees.has_value(); }
  bool HasConferenceData() const { return FConferenceData != nullptr; }
  bool HasCreator() const { return FCreator.has_value(); }
  bool HasExtendedProperties() const { return FExtendedProperties != nullptr; }
  bool HasGadget() const { return FGadget != nullptr; }
  bool HasOrganizer() const { return FOrganizer.has_value(); }
  bool HasOriginalStartTime() const { return FOriginalStartTime.has_value(); }
  bool HasRecurrence() const { return FRecurrence.has_value(); }
  bool HasReminders() const { return FReminders.has_value(); }
  bool HasSource() const { return FSource != nullptr; }
  bool HasStart() const { return FStart.has_value(); }
  bool Has_End() const { return F_End.has_value(); }

protected:
  void DoReadJSON() override;
  void DoWriteJSON() override;

private:
  std::optional<TduxGoogleCalendarAttachments> FAttachments;
  std::optional<TduxGoogleCalendarAttendees> FAttendees;
  std::unique_ptr<TduxGoogleCalendarConferenceData> FConferenceData;
  std::optional<TduxGoogleCalendarCreator> FCreator;
  std::unique_ptr<TduxGoogleCalendarExtendedProperties> FExtendedProperties;
  std::unique_ptr<TduxGoogleCalendarGadget> FGadget;
  std::optional<TduxGoogleCalendarOrganizer> FOrganizer;
  std::optional<TduxGoogleCalendarOriginalStart> FOriginalStartTime;
  std::optional<TduxGoogleCalendarStrings> FRecurrence;
  std::optional<TduxGoogleCalendarReminders> FReminders;
  std::unique_ptr<TduxGoogleCalendarSource> FSource;
  std::optional<TduxGoogleCalendarStart> FStart;
  std::optional<TduxGoogleCalendarEnd> F_End;
};
