#pragma once
// The Calendar API's JSON resources (all but the event), their common base, the enumeration texts,
// the error reply and the scope switches.
//
// A resource binds its fields to a JSON document of its own: ReadJSON parses a reply and fills the
// fields (DoReadJSON), WriteJSON rebuilds the document from the fields (DoWriteJSON) and returns its
// text. Text fields always hold real characters: escapes of a reply are decoded when a value is read
// into a field, and escaped again when the body is written, so a read and a write give back every
// string unchanged.

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "duxBase_Helpers.h"
#include "duxHTTP_Google_Calendar_Dates.h"
#include "duxJSON.h"
#include "duxWebSocket_Classes_Queues.h"

// A list of texts, one entry per line (recurrence rules, conference types, name=value pairs).
using TduxGoogleCalendarStrings = std::vector<std::string>;

// ---- Enumerations and their texts --------------------------------------------------------------

enum class TduxGoogleCalendarRole : unsigned char { gcrNone, gcrFreeBusyReader, gcrReader, gcrWrite, gcrOwner };
enum class TduxGoogleCalendarScopeType : unsigned char { gcstDefault, gcstUser, gcstGroup, gcstDomain };
enum class TduxGoogleCalendarReminderMethod : unsigned char { gcrmEmail, gcrmPopup };
enum class TduxGoogleCalenarNotificationType : unsigned char {
  gcntEventCreation,
  gcntEventChange,
  gcntEventCancellation,
  gcntEventResponse,
  gcntEventAgenda
};
enum class TduxGoogleCalendarEventStatus : unsigned char { gcesConfirmed, gcesTentative, gcesCancelled };
enum class TduxGoogleCalendarEventVisibility : unsigned char { gcevDefault, gcevPublic, gcevPrivate, gcevConfidential };

// Constant -> the service's text, and back. Texts compare exactly (case-sensitive); a text the
// service may add later maps to the first constant of its type.
std::string CalendarRoleToText(TduxGoogleCalendarRole aValue);
TduxGoogleCalendarRole TextToCalendarRole(std::string_view aText);
std::string CalendarScopeTypeToText(TduxGoogleCalendarScopeType aValue);
TduxGoogleCalendarScopeType TextToCalendarScopeType(std::string_view aText);
std::string CalendarReminderMethodToText(TduxGoogleCalendarReminderMethod aValue);
TduxGoogleCalendarReminderMethod TextToCalendarReminderMethod(std::string_view aText);
std::string CalendarNotificationTypeToText(TduxGoogleCalenarNotificationType aValue);
TduxGoogleCalenarNotificationType TextToCalendarNotificationType(std::string_view aText);
std::string CalendarEventStatusToText(TduxGoogleCalendarEventStatus aValue);
TduxGoogleCalendarEventStatus TextToCalendarEventStatus(std::string_view aText);
std::string CalendarEventVisibilityToText(TduxGoogleCalendarEventVisibility aValue);
TduxGoogleCalendarEventVisibility TextToCalendarEventVisibility(std::string_view aText);

// ---- Building bodies ---------------------------------------------------------------------------
// Members added through these are always well-formed: a text is written as a JSON string also when it
// begins with '{' or '[' (the document's AddPair would embed such a text as raw JSON), and child
// documents escape like their parent.

// A string member (escaped when the document escapes).
IduxObjectJSON CalendarJSONAddText(const IduxJSON& aDoc, std::string_view aName, std::string_view aValue);
// An empty object member; returns its child document.
IduxJSON CalendarJSONAddObject(const IduxJSON& aDoc, std::string_view aName);
// An empty array member; returns its child document, to which elements are appended.
IduxJSON CalendarJSONAddArray(const IduxJSON& aDoc, std::string_view aName);
// Appends a string element to an array document.
void CalendarJSONAppendText(const IduxJSON& aArray, std::string_view aValue);
// Appends an empty object element to an array document; returns the element's document.
IduxJSON CalendarJSONAppendObject(const IduxJSON& aArray);

// ---- The value of a member, as read ------------------------------------------------------------

// What GetJSONValue finds: nothing (Assigned false), or a member's kind and raw value. An object or
// array member gives its JSON text; a scalar gives the text as the reply had it.
class TduxGoogleCalendarValue {
public:
  bool Assigned = false;
  TduxJSONtype JSONType = TduxJSONtype::duxJSONUndefined;
  std::string Value;

  // The value's characters: a string's escapes decoded; empty when not assigned.
  std::string AsText() const;
  // The text as the reply carried it, escapes and all.
  const std::string& AsRaw() const { return Value; }
  // "true" / "false" (any case); false when not assigned. Any other text throws std::invalid_argument.
  bool AsBoolean() const;
  // A decimal integer; 0 when not assigned. Any other text throws std::invalid_argument.
  int AsInteger() const;
  // The date-time reading rule (RFC3339ToDateTime); 0 when not assigned or unreadable.
  TDateTime AsDateTime() const;
};

// ---- Reading members without making nodes -----------------------------------------------------

// A fixed set of member names, each with its position in the set.
class TduxGoogleCalendarNames {
public:
  TduxGoogleCalendarNames(std::initializer_list<std::string_view> aNames);
  std::size_t Count() const { return FCount; }
  // The position of aName (exact comparison), or Count() when it is not in the set.
  std::size_t Find(std::string_view aName) const;

private:
  // Names grouped by length, so a lookup compares only names of the right size (a handful at most)
  // and hashes nothing; the last group holds every name of kLongest characters or more.
  static constexpr std::size_t kLongest = 40;
  struct TEntry {
    std::string_view Name;
    uint64_t Head;  // the first eight characters (zero-padded): most names differ there
    std::size_t Position;
  };
  static uint64_t HeadOf(std::string_view aName) {
    uint64_t head = 0;
    if (aName.size() >= sizeof head) {
      std::memcpy(&head, aName.data(), sizeof head);
    } else {
      std::memcpy(&head, aName.data(), aName.size());
    }
    return head;
  }
  std::vector<TEntry> FEntries;                 // ordered by length
  std::array<uint16_t, kLongest + 2> FGroups{};  // FEntries[FGroups[n], FGroups[n + 1]) have length n
  std::size_t FCount;
};

// The first member of each name of a set, found in one walk over an object's members: what GetJSONNode
// would find for each name, without making the object's nodes. aSlots holds aNames.Count() members.
// aOthers, when given, tells whether the object has a member of a name not in the set.
void CalendarFindMembers(TduxJSONMember aFirst, const TduxGoogleCalendarNames& aNames, TduxJSONMember* aSlots,
                         bool* aOthers = nullptr);
// The first member of that name, or an invalid one.
TduxJSONMember CalendarFindMember(TduxJSONMember aFirst, std::string_view aName);

// A member's value as GetJSONValue would give it: an invalid member reads as not assigned.
TduxGoogleCalendarValue CalendarMemberValue(const TduxJSONMember& aMember);
// The same as CalendarMemberValue(aMember).AsText(), AsBoolean(), AsInteger() and AsDateTime(), without a
// copy where the text is already what is wanted.
std::string CalendarMemberText(const TduxJSONMember& aMember);
bool CalendarMemberBoolean(const TduxJSONMember& aMember);
int CalendarMemberInteger(const TduxJSONMember& aMember);
TDateTime CalendarMemberDateTime(const TduxJSONMember& aMember);

// ---- Members a resource does not model ---------------------------------------------------------
// A reply may carry members the classes do not know (the service adds them over time: "eventType",
// "focusTimeProperties", ...). A resource writes them back as it read them, so that a read, an edit and a
// write (a PUT replaces the whole resource) lose nothing.

// Adds aMember to aDoc with its name and value as read: a string, number, literal, object or array.
void CalendarJSONAddMember(const IduxJSON& aDoc, const TduxJSONMember& aMember);
// Adds every member from aFirst on whose name aKnown does not hold, in their order.
void CalendarJSONAddOtherMembers(const IduxJSON& aDoc, TduxJSONMember aFirst, const TduxGoogleCalendarNames& aKnown);

// The members of a nested object of a reply (an attendee, an entry point, ...) that its class does not model.
// Nothing is kept (nor allocated) for an object without such members, which is nearly every one.
class TduxGoogleCalendarOtherMembers {
public:
  // Keeps the members from aFirst on whose names aKnown does not hold; aAny says whether there are any
  // (CalendarFindMembers found it out already), so that an object without them costs no second walk.
  void Read(const TduxJSONMember& aFirst, const TduxGoogleCalendarNames& aKnown, bool aAny);
  // Adds the kept members to aDoc.
  void Write(const IduxJSON& aDoc) const;
  bool Empty() const { return !FMembers; }
  void Clear() { FMembers.reset(); }

private:
  IduxJSON FMembers;
};

// ---- Resource base -----------------------------------------------------------------------------

// A JSON document bound to a keyed list item (the item's ID is the resource's id).
class TduxGoogleCalendarJSON : public TduxQueueItemBase {
public:
  TduxGoogleCalendarJSON() = default;
  ~TduxGoogleCalendarJSON() override = default;

  // Base: clears the document and returns the empty text.
  virtual std::string WriteJSON();
  // The member aName of aNode's object, or of the document's root when no node is given.
  virtual TduxGoogleCalendarValue GetJSONValue(std::string_view aName, const IduxObjectJSON& aNode = nullptr);
  // The document's member at position aIndex.
  virtual TduxGoogleCalendarValue GetJSONItemValue(int aIndex);

  // Parses aText into the document (replacing what it held) and fills the fields from it. The document read
  // is kept (ReadDocument) until the next read: a write gives back from it what the fields do not hold.
  void ReadJSON(std::string_view aText);
  // The same for an object already parsed (an element of a list reply): the document becomes a copy of
  // aObject, so the resource ends as ReadJSON(aObject.Text()) would leave it, without writing and parsing
  // the text again, and nothing the resource does later reaches aObject.
  void ReadJSON(const TduxJSON& aObject);
  // The resource's own document, created on first use with EscapeStrings on.
  IduxJSON GetJSONDocument();

protected:
  // Fills the fields from the parsed document. Base: nothing.
  virtual void DoReadJSON() {}

  // The member aName of aNode's object (or of the root), or an empty handle. Never turns a scalar
  // into an object, unlike TduxObjectJSON::GetNode.
  IduxObjectJSON GetJSONNode(std::string_view aName, const IduxObjectJSON& aNode = nullptr);

  // The document of the last read (null before any): never changed by a write, which builds a document of
  // its own instead of clearing the one read.
  const IduxJSON& ReadDocument() const { return FRead; }
  // The first member of the document read (an invalid one before any read).
  TduxJSONMember ReadMembers() const { return FRead ? FRead->FirstMember() : TduxJSONMember(); }
  // The document emptied for a write: a new one while the current one is the document read.
  IduxJSON WriteDocument();

private:
  IduxJSON FJSON;
  IduxJSON FRead;
};

// A resource of the service: "kind", "etag" and "id" plus what each concrete resource adds.
class TduxGoogleCalendarResource : public TduxGoogleCalendarJSON {
public:
  std::string Etag;
  std::string Kind;

  // Rebuilds the document: "kind", "etag", "id" (each when not empty: the service refuses an empty id
  // and reads nothing from an empty kind or etag), then DoWriteJSON.
  std::string WriteJSON() override;

protected:
  // Reads "kind", "etag" and "id"; subclasses call this first.
  void DoReadJSON() override;
  // Adds the resource's own members after "kind", "etag" and "id".
  virtual void DoWriteJSON() = 0;
};

// ---- Calendar and calendar-list entry ----------------------------------------------------------

class TduxGoogleCalendarConferenceProperties {
public:
  TduxGoogleCalendarStrings& GetAllowedConferenceSolutionTypes();
  bool HasAllowedConferenceSolutionTypes() const { return FAllowedConferenceSolutionTypes != nullptr; }

private:
  std::unique_ptr<TduxGoogleCalendarStrings> FAllowedConferenceSolutionTypes;
};

class TduxGoogleCalendarResource_Calendar : public TduxGoogleCalendarResource {
public:
  std::string Summary;
  std::string Description;
  std::string Location;
  std::string TimeZone;

  TduxGoogleCalendarConferenceProperties& GetConferenceProperties();
  bool HasConferenceProperties() const { return FConferenceProperties != nullptr; }

protected:
  // Also the conference properties; members not modelled ("autoAcceptInvitations", ...) are written back
  // as read.
  void DoReadJSON() override;
  void DoWriteJSON() override;

private:
  std::unique_ptr<TduxGoogleCalendarConferenceProperties> FConferenceProperties;
};

class TduxGoogleCalendarDefaultReminderItem : public TduxQueueItemBase {
public:
  TduxGoogleCalendarReminderMethod Method = TduxGoogleCalendarReminderMethod::gcrmEmail;
  int Minutes = 0;
};

class TduxGoogleCalendarNotificationItem : public TduxQueueItemBase {
public:
  std::string Method = "email";
  TduxGoogleCalenarNotificationType _type = TduxGoogleCalenarNotificationType::gcntEventCreation;
};

// Keyed lists that own their items.
template <class T>
class TduxGoogleCalendarOwnedQueue : public TduxQueueOf<T> {
public:
  TduxGoogleCalendarOwnedQueue() { this->SetOwnObjects(true); }
  // Appends a new item and returns it.
  T& AddNew() { return *this->Add(std::make_unique<T>()); }
};

class TduxGoogleCalendarDefaultReminders : public TduxGoogleCalendarOwnedQueue<TduxGoogleCalendarDefaultReminderItem> {
};
class TduxGoogleCalendarNotificationSettings : public TduxGoogleCalendarOwnedQueue<TduxGoogleCalendarNotificationItem> {
};

// A calendar-list entry: the user's view of one calendar.
class TduxGoogleCalendarResource_CalendarList : public TduxGoogleCalendarResource {
public:
  TduxGoogleCalendarResource_CalendarList() { Kind = "calendar#calendarListEntry"; }

  TduxGoogleCalendarRole AccessRole = TduxGoogleCalendarRole::gcrOwner;
  std::string BackgroundColor;
  std::string ColorId;
  bool Deleted = false;
  std::string Description;
  std::string ForegroundColor;
  bool Hidden = false;
  std::string Location;
  bool Primary = false;
  bool Selected = false;
  std::string Summary;
  std::string SummaryOverride;
  std::string TimeZone;

  TduxGoogleCalendarConferenceProperties& GetConferenceProperties();
  TduxGoogleCalendarDefaultReminders& GetDefaultReminders();
  TduxGoogleCalendarNotificationSettings& GetNotificationSettings();
  bool HasConferenceProperties() const { return FConferenceProperties != nullptr; }
  bool HasDefaultReminders() const { return FDefaultReminders != nullptr; }
  bool HasNotificationSettings() const { return FNotificationSettings != nullptr; }

protected:
  void DoReadJSON() override;
  void DoWriteJSON() override;

private:
  std::unique_ptr<TduxGoogleCalendarConferenceProperties> FConferenceProperties;
  std::unique_ptr<TduxGoogleCalendarDefaultReminders> FDefaultReminders;
  std::unique_ptr<TduxGoogleCalendarNotificationSettings> FNotificationSettings;
};

// ---- Access-control rule -----------------------------------------------------------------------

class TduxGoogleCalendarScope {
public:
  TduxGoogleCalendarScopeType _type = TduxGoogleCalendarScopeType::gcstDefault;
  std::string Value;
};

class TduxGoogleCalendarResource_ACL : public TduxGoogleCalendarResource {
public:
  TduxGoogleCalendarResource_ACL() { Kind = "calendar#aclRule"; }

  TduxGoogleCalendarRole Role = TduxGoogleCalendarRole::gcrNone;
  TduxGoogleCalendarScope& GetScope();
  bool HasScope() const { return FScope != nullptr; }

protected:
  // "role" and "scope" (its "type" and "value"), besides "kind", "etag" and "id".
  void DoReadJSON() override;
  void DoWriteJSON() override;

private:
  std::unique_ptr<TduxGoogleCalendarScope> FScope;
};

// ---- Watch (notification channel request) ------------------------------------------------------

class TduxGoogleCalendarWatch : public TduxGoogleCalendarJSON {
public:
  std::string token;
  std::string _type;
  std::string address;
  std::string ttl = "604800";  // seconds

  // "id", "token", "type", "address", "params" {"ttl"}: all always written.
  std::string WriteJSON() override;
};

// ---- Error reply -------------------------------------------------------------------------------

class TduxGoogleCalendarErrorItem {
public:
  std::string Domain;
  std::string Location;
  std::string LocationType;
  std::string Reason;
  std::string _Message;
};

using TduxGoogleCalendarErrors = std::vector<TduxGoogleCalendarErrorItem>;

class TduxGoogleCalendarError {
public:
  int Code = 0;
  std::string Description;
  TduxGoogleCalendarErrors Errors;

  // Fills the error from a reply {"error": {"code", "message", "errors": [...]}}; members that are
  // absent give 0 and empty texts. Replaces what the object held.
  void ReadJSON(std::string_view aReply);
};

// ---- Scope switches ----------------------------------------------------------------------------

class TduxGoogleCalendarScopes {
public:
  bool CalendarsReadWrite = true;  // "/auth/calendar"
  bool CalendarsReadOnly = false;  // "/auth/calendar.readonly"
  bool EventsReadWrite = true;     // "/auth/calendar.events"
  bool EventsReadOnly = false;     // "/auth/calendar.events.readonly"
  bool Settings = false;           // "/auth/calendar.settings.readonly"
  bool CalendarAddOn = false;      // "/auth/calendar.addons.execute"

  void Assign(const TduxGoogleCalendarScopes& aSource);
};
