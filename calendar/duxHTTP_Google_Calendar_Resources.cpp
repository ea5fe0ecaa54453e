/*
 * Maps Calendar API resources to and from JSON documents. It holds the enumeration texts, helpers
 * that add well-formed members to a body, a value type that converts read text, and a name set
 * grouped by length that finds an object's members in one walk without building nodes. A resource
 * parses a reply with ReadJSON, which keeps that document as the read document and calls
 * DoReadJSON to fill the fields. WriteJSON takes a fresh or cleared document from WriteDocument,
 * adds kind, etag and id, and then DoWriteJSON adds the resource's own fields and copies back each
 * read member whose name its known set lacks. Because a write never touches the read document,
 * members the classes do not model survive a read, an edit and a write. The error reply and the
 * watch request use the same builders on documents of their own.
 */
#include "duxHTTP_Google_Calendar_Resources.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

template <class TEnum, std::size_t N>
std::string EnumText(TEnum aValue, const char* const (&aTexts)[N]) {
  const auto i = static_cast<std::size_t>(aValue);
  // An index past the table, such as 7 for a five-text table, gives the first text instead of
  // reading past the array.
  return i < N ? aTexts[i] : aTexts[0];
}

// Exact comparison; texts before aFirstRead are never matched (they map to the first constant).
template <class TEnum, std::size_t N>
TEnum EnumOfText(std::string_view aText, const char* const (&aTexts)[N], std::size_t aFirstRead = 1) {
  // Starting at aFirstRead (1 by default) means the first text never matches: with
  // kReminderMethodTexts, both "email" and an unknown "sms" fall through to constant 0, which is
  // gcrmEmail either way.
  for (std::size_t i = aFirstRead; i < N; ++i)
    if (aText == aTexts[i]) return static_cast<TEnum>(i);
  return static_cast<TEnum>(0);
}

// Each table is indexed by its enum's underlying value, so its order must follow the enum's
// declaration order.
const char* const kRoleTexts[] = {"none", "freeBusyReader", "reader", "writer", "owner"};
const char* const kScopeTypeTexts[] = {"default", "user", "group", "domain"};
const char* const kReminderMethodTexts[] = {"email", "popup"};
const char* const kNotificationTypeTexts[] = {"eventCreation", "eventChange", "eventCancellation", "eventResponse",
                                              "agenda"};
const char* const kEventStatusTexts[] = {"confirmed", "tentative", "cancelled"};
const char* const kEventVisibilityTexts[] = {"default", "public", "private", "confidential"};

bool IsContainer(const IduxObjectJSON& aNode) {
  // Only objects and arrays have a child document to look into; a null handle or a scalar is not a
  // container.
  return aNode && (aNode->JSONType() == TduxJSONtype::duxJSONObject || aNode->JSONType() == TduxJSONtype::duxJSONList);
}

// The elements of an array member (or the members of an object member); none for a scalar.
const std::vector<IduxObjectJSON>& ChildNodes(const IduxObjectJSON& aNode) {
  // Returned by reference for scalars and empty containers, so the empty vector is a static that
  // outlives every caller.
  static const std::vector<IduxObjectJSON> kNone;
  if (!IsContainer(aNode) || !aNode->ChildDocument()) return kNone;
  return aNode->ChildDocument()->Nodes();
}

TduxGoogleCalendarValue ValueOfNode(const IduxObjectJSON& aNode) {
  TduxGoogleCalendarValue v;
  // A null node gives an unassigned value; a found node, scalar or container, is marked assigned
  // with its kind and text, so AsText later decodes only strings.
  if (!aNode) return v;
  v.Assigned = true;
  v.JSONType = aNode->JSONType();
  v.Value = aNode->AsText();
  return v;
}

// The member of a node's object without creating anything; for the error reply, which has no resource.
IduxObjectJSON MemberOf(const IduxObjectJSON& aNode, std::string_view aName) {
  // Looks only inside an object's or array's child document, so a scalar node, or the null node of
  // a missing parent, yields null instead of being turned into an object.
  if (!IsContainer(aNode) || !aNode->ChildDocument()) return nullptr;
  return aNode->ChildDocument()->GetNode(aName);
}

}  // namespace

// ---- Enumerations ------------------------------------------------------------------------------

std::string CalendarRoleToText(TduxGoogleCalendarRole aValue) { return EnumText(aValue, kRoleTexts); }
TduxGoogleCalendarRole TextToCalendarRole(std::string_view aText) {
  return EnumOfText<TduxGoogleCalendarRole>(aText, kRoleTexts);
}
std::string CalendarScopeTypeToText(TduxGoogleCalendarScopeType aValue) { return EnumText(aValue, kScopeTypeTexts); }
TduxGoogleCalendarScopeType TextToCalendarScopeType(std::string_view aText) {
  return EnumOfText<TduxGoogleCalendarScopeType>(aText, kScopeTypeTexts);
}
std::string CalendarReminderMethodToText(TduxGoogleCalendarReminderMethod aValue) {
  return EnumText(aValue, kReminderMethodTexts);
}
TduxGoogleCalendarReminderMethod TextToCalendarReminderMethod(std::string_view aText) {
  return EnumOfText<TduxGoogleCalendarReminderMethod>(aText, kReminderMethodTexts);
}
std::string CalendarNotificationTypeToText(TduxGoogleCalenarNotificationType aValue) {
  return EnumText(aValue, kNotificationTypeTexts);
}
TduxGoogleCalenarNotificationType TextToCalendarNotificationType(std::string_view aText) {
  return EnumOfText<TduxGoogleCalenarNotificationType>(aText, kNotificationTypeTexts);
}
std::string CalendarEventStatusToText(TduxGoogleCalendarEventStatus aValue) {
  return EnumText(aValue, kEventStatusTexts);
}
TduxGoogleCalendarEventStatus TextToCalendarEventStatus(std::string_view aText) {
  return EnumOfText<TduxGoogleCalendarEventStatus>(aText, kEventStatusTexts);
}
std::string CalendarEventVisibilityToText(TduxGoogleCalendarEventVisibility aValue) {
  return EnumText(aValue, kEventVisibilityTexts);
}
TduxGoogleCalendarEventVisibility TextToCalendarEventVisibility(std::string_view aText) {
  return EnumOfText<TduxGoogleCalendarEventVisibility>(aText, kEventVisibilityTexts);
}

// ---- Building bodies ---------------------------------------------------------------------------

IduxObjectJSON CalendarJSONAddText(const IduxJSON& aDoc, std::string_view aName, std::string_view aValue) {
  IduxObjectJSON node = aDoc->AddPair(aName, aValue);
  // AddPair alone treats a value opening with '{' or '[' as raw JSON; such a pair is rewritten as
  // a quoted string, escaped by hand only when the document escapes.
  if (!aValue.empty() && (aValue.front() == '{' || aValue.front() == '[')) {
    // A summary such as "[Team] weekly" is text, not JSON to embed: quote and escape it like any other.
    node->SetValue(aDoc->EscapeStrings() ? EscapeJSONString(aValue) : std::string(aValue));
    node->SetQuoted(true);
  }
  return node;
}

IduxJSON CalendarJSONAddObject(const IduxJSON& aDoc, std::string_view aName) {
  // The child inherits the parent's escape flag, so texts added to nested objects are escaped the
  // same way when the whole body is written.
  IduxJSON child = aDoc->AddObject(aName, "")->JSONObject();
  child->SetEscapeStrings(aDoc->EscapeStrings());
  return child;
}

IduxJSON CalendarJSONAddArray(const IduxJSON& aDoc, std::string_view aName) {
  IduxJSON child = aDoc->AddArray(aName, "")->JSONObject();
  // The child is flagged as an array so that its members are written as elements.
  child->SetIsArray(true);
  child->SetEscapeStrings(aDoc->EscapeStrings());
  return child;
}

// Elements get their position as name: names are not written inside an array, but a repeated name
// would make AddPair update the earlier element instead of appending.
void CalendarJSONAppendText(const IduxJSON& aArray, std::string_view aValue) {
  // With two elements already present, the next one is named "2".
  CalendarJSONAddText(aArray, std::to_string(aArray->Count()), aValue);
}

IduxJSON CalendarJSONAppendObject(const IduxJSON& aArray) {
  return CalendarJSONAddObject(aArray, std::to_string(aArray->Count()));
}

// ---- TduxGoogleCalendarValue ---------------------------------------------------------------------

std::string TduxGoogleCalendarValue::AsText() const {
  // Only a string's escapes are decoded; numbers, literals and container texts come back as
  // stored.
  if (!Assigned) return {};
  return JSONType == TduxJSONtype::duxJSONString ? JSONUnescape(Value) : Value;
}

bool TduxGoogleCalendarValue::AsBoolean() const {
  if (!Assigned) return false;
  // Lower-casing lets "TRUE" or "False" read as booleans; "1" or "yes" throws.
  const std::string t = LowerCase(AsText());
  if (t == "true") return true;
  if (t == "false") return false;
  throw std::invalid_argument("'" + AsText() + "' is not a valid boolean value");
}

int TduxGoogleCalendarValue::AsInteger() const {
  if (!Assigned) return 0;
  const std::string t = AsText();
  std::size_t i = 0;
  bool negative = false;
  // One leading sign is taken; "+" alone leaves no digit and throws below.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  long long v = 0;
  const std::size_t firstDigit = i;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    v = v * 10 + (t[i] - '0');
    // Stopping once v passes 2147483648 keeps long long from overflowing on a long run of digits.
    // The unread digits then leave i short of the end, so the check below throws. "-2147483648"
    // stops at exactly 2147483648, is negated and is accepted, while "2147483648" fails the upper
    // bound.
    if (v > 2147483648LL) break;
  }
  if (negative) v = -v;
  // Throws for no digits, for trailing characters such as "12px", or for a value outside int.
  if (i == firstDigit || i != t.size() || v > 2147483647LL || v < -2147483648LL)
    throw std::invalid_argument("'" + t + "' is not a valid integer value");
  return static_cast<int>(v);
}

TDateTime TduxGoogleCalendarValue::AsDateTime() const { return Assigned ? RFC3339ToDateTime(AsText()) : 0; }

// ---- Reading members without making nodes -----------------------------------------------------

TduxGoogleCalendarNames::TduxGoogleCalendarNames(std::initializer_list<std::string_view> aNames)
    : FCount(aNames.size()) {
  std::size_t i = 0;
  // Each entry keeps its position in the argument list, which is what Find returns and what
  // indexes the slot array of CalendarFindMembers.
  for (std::string_view name : aNames) FEntries.push_back({name, HeadOf(name), i++});
  const auto group = [](std::string_view aName) { return std::min(aName.size(), kLongest); };
  // Stable sorting keeps names of equal length in argument order; names of 40 or more characters
  // all share the last group.
  std::stable_sort(FEntries.begin(), FEntries.end(),
                   [&](const TEntry& a, const TEntry& b) { return group(a.Name) < group(b.Name); });
  std::size_t e = 0;
  // FGroups[n] becomes the index of the first entry whose group is at least n. For
  // {"kind","etag","id"} the sorted order is id, kind, etag, so FGroups[0..2] is 0, FGroups[3] and
  // FGroups[4] are 1, and FGroups[5] onward is 3. The final slot always equals the entry count.
  for (std::size_t n = 0; n <= kLongest + 1; ++n) {
    while (e < FEntries.size() && group(FEntries[e].Name) < n) ++e;
    FGroups[n] = static_cast<uint16_t>(e);
  }
}

std::size_t TduxGoogleCalendarNames::Find(std::string_view aName) const {
  const std::size_t n = std::min(aName.size(), kLongest);
  // Only entries of the same length group are compared: in the example above, Find("etag") scans
  // entries 1 and 2.
  const std::size_t first = FGroups[n], last = FGroups[n + 1];
  // An empty group means no name of that length, answered without computing a head or comparing.
  if (first == last) return FCount;
  const uint64_t head = HeadOf(aName);
  for (std::size_t e = first; e < last; ++e) {
    const TEntry& entry = FEntries[e];
    // For names of at most eight characters, the same length and the same zero-padded head already
    // mean the same text, so the full comparison is skipped. Longer names, including the mixed
    // lengths of the last group, are compared in full.
    if (entry.Head == head && (aName.size() <= sizeof head || entry.Name == aName)) return entry.Position;
  }
  return FCount;
}

void CalendarFindMembers(TduxJSONMember aFirst, const TduxGoogleCalendarNames& aNames, TduxJSONMember* aSlots,
                         bool* aOthers) {
  // Every slot is reset first, so a name absent from the object leaves an invalid member in its
  // slot.
  for (std::size_t i = 0; i < aNames.Count(); ++i) aSlots[i] = {};
  bool others = false;
  // m binds to the by-value parameter, so advancing it does not move the caller's member.
  for (TduxJSONMember& m = aFirst; m.Valid(); m.Next()) {
    const std::size_t i = aNames.Find(m.Name());
    if (i >= aNames.Count()) {
      others = true;
    } else if (!aSlots[i].Valid()) {
      aSlots[i] = m;
    }
  }
  if (aOthers) *aOthers = others;
}

TduxJSONMember CalendarFindMember(TduxJSONMember aFirst, std::string_view aName) {
  // A linear scan comparing names as read, escapes included; the first match wins.
  for (TduxJSONMember& m = aFirst; m.Valid(); m.Next())
    if (m.Name() == aName) return m;
  return {};
}

TduxGoogleCalendarValue CalendarMemberValue(const TduxJSONMember& aMember) {
  TduxGoogleCalendarValue v;
  if (!aMember.Valid()) return v;
  v.Assigned = true;
  v.JSONType = aMember.JSONType();
  v.Value = aMember.Text();
  return v;
}

std::string CalendarMemberText(const TduxJSONMember& aMember) {
  // Containers give their JSON text, strings their decoded characters, and numbers and literals
  // the raw text as read.
  switch (aMember.JSONType()) {
    case TduxJSONtype::duxJSONObject:
    case TduxJSONtype::duxJSONList:
      return aMember.Text();
    case TduxJSONtype::duxJSONString:
      return JSONUnescape(aMember.Raw());
    default:
      return std::string(aMember.Raw());
  }
}

bool CalendarMemberBoolean(const TduxJSONMember& aMember) {
  if (!aMember.Valid()) return false;
  const std::string_view raw = aMember.Raw();
  // The literals true and false are answered straight from the raw text. Anything else, such as
  // the string "TRUE", goes through the value's conversion, which also raises the error.
  if (raw == "true") return true;
  if (raw == "false") return false;
  return CalendarMemberValue(aMember).AsBoolean();  // other cases and escapes, and the error
}

int CalendarMemberInteger(const TduxJSONMember& aMember) { return CalendarMemberValue(aMember).AsInteger(); }

TDateTime CalendarMemberDateTime(const TduxJSONMember& aMember) {
  if (!aMember.Valid()) return 0;
  // A date-time as the service writes it has nothing to unescape: read where it stands.
  if (aMember.JSONType() == TduxJSONtype::duxJSONString && aMember.Raw().find('\\') == std::string_view::npos)
    return RFC3339ToDateTime(aMember.Raw());
  return RFC3339ToDateTime(CalendarMemberText(aMember));
}

// ---- Members a resource does not model -----------------------------------------------------------

void CalendarJSONAddMember(const IduxJSON& aDoc, const TduxJSONMember& aMember) {
  if (!aMember.Valid()) return;
  // Names and strings are kept escaped as read; the document escapes what is added to it, so they go in as
  // their characters.
  const std::string name = JSONUnescape(aMember.Name());
  switch (aMember.JSONType()) {
    case TduxJSONtype::duxJSONObject:
      // Objects and arrays are added from their JSON text.
      aDoc->AddObject(name, aMember.Text());
      break;
    case TduxJSONtype::duxJSONList:
      aDoc->AddArray(name, aMember.Text());
      break;
    case TduxJSONtype::duxJSONString:
      // Going through CalendarJSONAddText keeps a string that opens with '{' or '[' quoted.
      CalendarJSONAddText(aDoc, name, JSONUnescape(aMember.Raw()));
      break;
    case TduxJSONtype::duxJSONNumber:
      // The digits as read: a number too large for an integer type stays exact.
      aDoc->AddPair(name, std::string(aMember.Raw()))->SetJSONType(TduxJSONtype::duxJSONNumber);
      break;
    case TduxJSONtype::duxJSONBoolean:
      // A boolean member is re-read through CalendarMemberBoolean and added as a boolean value.
      aDoc->AddPair(name, CalendarMemberBoolean(aMember));
      break;
    default:
      // Any other kind is added by its name alone.
      aDoc->AddPair(name);
      break;
  }
}

void CalendarJSONAddOtherMembers(const IduxJSON& aDoc, TduxJSONMember aFirst, const TduxGoogleCalendarNames& aKnown) {
  // Members keep their read order; a name in aKnown is skipped each time it appears, also when it
  // is repeated.
  for (TduxJSONMember& m = aFirst; m.Valid(); m.Next())
    if (aKnown.Find(m.Name()) >= aKnown.Count()) CalendarJSONAddMember(aDoc, m);
}

void TduxGoogleCalendarOtherMembers::Read(const TduxJSONMember& aFirst, const TduxGoogleCalendarNames& aKnown,
                                          bool aAny) {
  // Members kept by an earlier read are dropped first, so a Read with aAny false leaves the object
  // empty.
  FMembers.reset();
  if (!aAny) return;
  FMembers = TduxJSON::Create();
  // The copy escapes on output like a resource document; Write unescapes names and strings again
  // when it adds them to another document.
  FMembers->SetEscapeStrings(true);
  CalendarJSONAddOtherMembers(FMembers, aFirst, aKnown);
  // When aAny was set but every member proved known, the empty document is released so that
  // Empty() reports true.
  if (FMembers->Count() == 0) FMembers.reset();
}

void TduxGoogleCalendarOtherMembers::Write(const IduxJSON& aDoc) const {
  if (!FMembers) return;
  for (TduxJSONMember m = FMembers->FirstMember(); m.Valid(); m.Next()) CalendarJSONAddMember(aDoc, m);
}

// ---- TduxGoogleCalendarJSON ----------------------------------------------------------------------

IduxJSON TduxGoogleCalendarJSON::GetJSONDocument() {
  // Created once and reused; escaping is on from the start, so texts added as real characters come
  // out as valid JSON.
  if (!FJSON) {
    FJSON = TduxJSON::Create();
    FJSON->SetEscapeStrings(true);
  }
  return FJSON;
}

std::string TduxGoogleCalendarJSON::WriteJSON() {
  // The base class has no fields to write, so it only prepares an empty document and returns empty
  // text.
  WriteDocument();
  return {};
}

IduxJSON TduxGoogleCalendarJSON::WriteDocument() {
  // While the current document is the one last read, a new one is made instead of clearing it, so
  // ReadMembers still sees the reply during DoWriteJSON. After that first write the two differ,
  // and later writes just clear the write document.
  if (FJSON && FJSON == FRead) {
    FJSON = TduxJSON::Create();
    FJSON->SetEscapeStrings(true);
    return FJSON;
  }
  const IduxJSON doc = GetJSONDocument();
  doc->Clear();
  return doc;
}

IduxObjectJSON TduxGoogleCalendarJSON::GetJSONNode(std::string_view aName, const IduxObjectJSON& aNode) {
  // With no node the lookup starts at the root document; otherwise MemberOf looks only inside
  // aNode.
  if (!aNode) return GetJSONDocument()->GetNode(aName);
  return MemberOf(aNode, aName);
}

TduxGoogleCalendarValue TduxGoogleCalendarJSON::GetJSONValue(std::string_view aName, const IduxObjectJSON& aNode) {
  // Any exception from the lookup becomes an unassigned value, so a missing member reads as empty,
  // false or 0. Conversions such as AsBoolean run after this returns and can still throw.
  try {
    return ValueOfNode(GetJSONNode(aName, aNode));
  } catch (...) {
    return {};
  }
}

TduxGoogleCalendarValue TduxGoogleCalendarJSON::GetJSONItemValue(int aIndex) {
  try {
    // A negative index reads as unassigned without calling GetItem.
    if (aIndex < 0) return {};
    return ValueOfNode(GetJSONDocument()->GetItem(aIndex));
  } catch (...) {
    return {};
  }
}

void TduxGoogleCalendarJSON::ReadJSON(std::string_view aText) {
  GetJSONDocument()->Read(aText);
  // FRead is set after parsing, so the document just filled becomes the read document, and the
  // next WriteJSON builds into a new one.
  FRead = FJSON;
  DoReadJSON();
}

void TduxGoogleCalendarJSON::ReadJSON(const TduxJSON& aObject) {
  // The document is refilled, not replaced, as Read refills it; its own flags stay as Read leaves them.
  const IduxJSON doc = GetJSONDocument();
  // The escape flag is saved before Assign and restored after it, and the array flag is cleared,
  // so the copy writes and reads like a document filled by Read.
  const bool escape = doc->EscapeStrings();
  doc->Assign(aObject);
  doc->SetEscapeStrings(escape);
  doc->SetIsArray(false);
  FRead = FJSON;
  DoReadJSON();
}

// ---- TduxGoogleCalendarResource ------------------------------------------------------------------

std::string TduxGoogleCalendarResource::WriteJSON() {
  // WriteDocument must come first: it may swap in a new document, and DoWriteJSON adds to whatever
  // GetJSONDocument returns afterwards.
  const IduxJSON doc = WriteDocument();
  // The etag is kept as its real characters (the quotes it holds were decoded on reading), so writing
  // it escaped gives back exactly the text the service sent.
  if (!Kind.empty()) CalendarJSONAddText(doc, "kind", Kind);
  if (!Etag.empty()) CalendarJSONAddText(doc, "etag", Etag);
  if (!ID().empty()) CalendarJSONAddText(doc, "id", ID());
  DoWriteJSON();
  // doc is the same document that DoWriteJSON filled, so its text is the whole body.
  return doc->Text();
}

void TduxGoogleCalendarResource::DoReadJSON() {
  static const TduxGoogleCalendarNames kNames{"kind", "etag", "id"};
  // One walk fills the three slots in the order of kNames: kind, etag, id.
  TduxJSONMember m[3];
  CalendarFindMembers(GetJSONDocument()->FirstMember(), kNames, m);
  Kind = CalendarMemberText(m[0]);
  Etag = CalendarMemberText(m[1]);
  SetID(CalendarMemberText(m[2]));
}

// ---- Conference properties, shared by the calendar and the calendar-list entry ------------------

TduxGoogleCalendarStrings& TduxGoogleCalendarConferenceProperties::GetAllowedConferenceSolutionTypes() {
  // Allocated on first request, so HasAllowedConferenceSolutionTypes tells whether a list was ever
  // asked for or read.
  if (!FAllowedConferenceSolutionTypes) FAllowedConferenceSolutionTypes = std::make_unique<TduxGoogleCalendarStrings>();
  return *FAllowedConferenceSolutionTypes;
}

namespace {

// Reads "conferenceProperties"."allowedConferenceSolutionTypes" when both exist: the list becomes one line per
// element.
template <class TResource>
void ReadConferenceProperties(const TduxJSONMember& aFirst, TResource& aResource) {
  // If either member is missing, the resource's list stays as it was; only when both exist is it
  // cleared and refilled.
  const TduxJSONMember props = CalendarFindMember(aFirst, "conferenceProperties");
  if (!props.Valid()) return;
  const TduxJSONMember types = CalendarFindMember(props.First(), "allowedConferenceSolutionTypes");
  if (!types.Valid()) return;
  TduxGoogleCalendarStrings& lines = aResource.GetConferenceProperties().GetAllowedConferenceSolutionTypes();
  lines.clear();
  // Each element becomes one line: strings decoded, other kinds as their text.
  for (TduxJSONMember element = types.First(); element.Valid(); element.Next())
    lines.push_back(CalendarMemberText(element));
}

void WriteConferenceProperties(const IduxJSON& aDoc, TduxGoogleCalendarConferenceProperties* aProperties) {
  // Writes nothing when the list was never created or is empty, so no empty conferenceProperties
  // object appears in the body.
  if (!aProperties || !aProperties->HasAllowedConferenceSolutionTypes()) return;
  const TduxGoogleCalendarStrings& types = aProperties->GetAllowedConferenceSolutionTypes();
  if (types.empty()) return;
  const IduxJSON list =
      CalendarJSONAddArray(CalendarJSONAddObject(aDoc, "conferenceProperties"), "allowedConferenceSolutionTypes");
  for (const std::string& t : types) CalendarJSONAppendText(list, t);
}

}  // namespace

// ---- TduxGoogleCalendarResource_Calendar -------------------------------------------------------

TduxGoogleCalendarConferenceProperties& TduxGoogleCalendarResource_Calendar::GetConferenceProperties() {
  // Created on first call; DoWriteJSON reads the pointer directly, so a calendar whose properties
  // were never asked for or read writes no conferenceProperties.
  if (!FConferenceProperties) FConferenceProperties = std::make_unique<TduxGoogleCalendarConferenceProperties>();
  return *FConferenceProperties;
}

namespace {

const TduxGoogleCalendarNames& CalendarNames() {
  // Every member name the calendar writes itself, conferenceProperties included; read members
  // outside this set are copied back on write.
  static const TduxGoogleCalendarNames kNames{"kind",     "etag",     "id",        "summary",
                                              "description", "location", "timeZone", "conferenceProperties"};
  return kNames;
}

const TduxGoogleCalendarNames& CalendarListNames() {
  // Lists defaultReminders and notificationSettings too, so the rebuilt arrays are not joined by
  // the ones read.
  static const TduxGoogleCalendarNames kNames{
      "kind",      "etag",           "id",         "summary",         "description",     "location",
      "timeZone",  "summaryOverride", "colorId",    "backgroundColor", "foregroundColor", "hidden",
      "selected",  "accessRole",     "defaultReminders", "notificationSettings", "primary", "deleted",
      "conferenceProperties"};
  return kNames;
}

const TduxGoogleCalendarNames& ACLNames() {
  // scope and role are rebuilt on write, so they are listed here and are not copied from the read.
  static const TduxGoogleCalendarNames kNames{"kind", "etag", "id", "scope", "role"};
  return kNames;
}

const TduxGoogleCalendarNames& ScopeNames() {
  // Names inside the scope object that DoWriteJSON rebuilds; any other scope members are copied
  // back.
  static const TduxGoogleCalendarNames kNames{"type", "value"};
  return kNames;
}

}  // namespace

void TduxGoogleCalendarResource_Calendar::DoWriteJSON() {
  const IduxJSON doc = GetJSONDocument();
  // Empty texts are left out of the body.
  if (!Summary.empty()) CalendarJSONAddText(doc, "summary", Summary);
  if (!Description.empty()) CalendarJSONAddText(doc, "description", Description);
  if (!Location.empty()) CalendarJSONAddText(doc, "location", Location);
  if (!TimeZone.empty()) CalendarJSONAddText(doc, "timeZone", TimeZone);
  WriteConferenceProperties(doc, FConferenceProperties.get());
  // Copied last, so unmodelled members follow the known ones; ReadMembers walks the reply, not the
  // document being written.
  CalendarJSONAddOtherMembers(doc, ReadMembers(), CalendarNames());
}

void TduxGoogleCalendarResource_Calendar::DoReadJSON() {
  TduxGoogleCalendarResource::DoReadJSON();
  // Each absent member reads as empty text. GetJSONValue looks in the read document here, since
  // ReadJSON made it the current one.
  Description = GetJSONValue("description").AsText();
  Location = GetJSONValue("location").AsText();
  Summary = GetJSONValue("summary").AsText();
  TimeZone = GetJSONValue("timeZone").AsText();
  ReadConferenceProperties(ReadMembers(), *this);
}

// ---- TduxGoogleCalendarResource_CalendarList ---------------------------------------------------

TduxGoogleCalendarConferenceProperties& TduxGoogleCalendarResource_CalendarList::GetConferenceProperties() {
  if (!FConferenceProperties) FConferenceProperties = std::make_unique<TduxGoogleCalendarConferenceProperties>();
  return *FConferenceProperties;
}

TduxGoogleCalendarDefaultReminders& TduxGoogleCalendarResource_CalendarList::GetDefaultReminders() {
  if (!FDefaultReminders) FDefaultReminders = std::make_unique<TduxGoogleCalendarDefaultReminders>();
  return *FDefaultReminders;
}

TduxGoogleCalendarNotificationSettings& TduxGoogleCalendarResource_CalendarList::GetNotificationSettings() {
  if (!FNotificationSettings) FNotificationSettings = std::make_unique<TduxGoogleCalendarNotificationSettings>();
  return *FNotificationSettings;
}

void TduxGoogleCalendarResource_CalendarList::DoWriteJSON() {
  const IduxJSON doc = GetJSONDocument();
  // Pairs of member name and field, so the eight optional texts share one rule that skips them
  // when empty.
  const std::pair<const char*, const std::string*> texts[] = {{"summary", &Summary},
                                                              {"description", &Description},
                                                              {"location", &Location},
                                                              {"timeZone", &TimeZone},
                                                              {"summaryOverride", &SummaryOverride},
                                                              {"colorId", &ColorId},
                                                              {"backgroundColor", &BackgroundColor},
                                                              {"foregroundColor", &ForegroundColor}};
  for (const auto& [name, value] : texts)
    if (!value->empty()) CalendarJSONAddText(doc, name, *value);
  // The booleans and accessRole are always written, even at their defaults.
  doc->AddPair("hidden", Hidden);
  doc->AddPair("selected", Selected);
  CalendarJSONAddText(doc, "accessRole", CalendarRoleToText(AccessRole));
  // Reminders are written only when the list exists and holds items.
  if (FDefaultReminders && FDefaultReminders->Count() > 0) {
    const IduxJSON list = CalendarJSONAddArray(doc, "defaultReminders");
    for (std::size_t i = 0; i < FDefaultReminders->Count(); ++i) {
      const TduxGoogleCalendarDefaultReminderItem* item = FDefaultReminders->GetItem(i);
      const IduxJSON obj = CalendarJSONAppendObject(list);
      CalendarJSONAddText(obj, "method", CalendarReminderMethodToText(item->Method));
      // Minutes is written as a 32-bit integer number.
      obj->AddPair("minutes", static_cast<int32_t>(item->Minutes));
    }
  }
  if (FNotificationSettings && FNotificationSettings->Count() > 0) {
    // Notifications go inside a notificationSettings object, as its notifications array.
    const IduxJSON list = CalendarJSONAddArray(CalendarJSONAddObject(doc, "notificationSettings"), "notifications");
    for (std::size_t i = 0; i < FNotificationSettings->Count(); ++i) {
      const TduxGoogleCalendarNotificationItem* item = FNotificationSettings->GetItem(i);
      const IduxJSON obj = CalendarJSONAppendObject(list);
      CalendarJSONAddText(obj, "method", item->Method);
      CalendarJSONAddText(obj, "type", CalendarNotificationTypeToText(item->_type));
    }
  }
  doc->AddPair("primary", Primary);
  doc->AddPair("deleted", Deleted);
  WriteConferenceProperties(doc, FConferenceProperties.get());
  CalendarJSONAddOtherMembers(doc, ReadMembers(), CalendarListNames());
}

void TduxGoogleCalendarResource_CalendarList::DoReadJSON() {
  TduxGoogleCalendarResource::DoReadJSON();
  // A missing or unknown accessRole reads as gcrNone, the first role text, not the gcrOwner
  // default that the constructor sets.
  AccessRole = TextToCalendarRole(GetJSONValue("accessRole").AsText());
  BackgroundColor = GetJSONValue("backgroundColor").AsText();
  ColorId = GetJSONValue("colorId").AsText();

  // Unlike the calendar's reader, this one walks document nodes; the list is refilled only when
  // both levels exist.
  if (const IduxObjectJSON props = GetJSONNode("conferenceProperties")) {
    if (const IduxObjectJSON types = GetJSONNode("allowedConferenceSolutionTypes", props)) {
      TduxGoogleCalendarStrings& lines = GetConferenceProperties().GetAllowedConferenceSolutionTypes();
      lines.clear();
      for (const IduxObjectJSON& element : ChildNodes(types)) lines.push_back(ValueOfNode(element).AsText());
    }
  }

  // The reminder list is always created and cleared, so a reply without defaultReminders leaves it
  // empty.
  TduxGoogleCalendarDefaultReminders& reminders = GetDefaultReminders();
  reminders.Clear();
  if (const IduxObjectJSON list = GetJSONNode("defaultReminders")) {
    for (const IduxObjectJSON& element : ChildNodes(list)) {
      TduxGoogleCalendarDefaultReminderItem& item = reminders.AddNew();
      // IDs follow position: after AddNew, the first element makes Count() 1 and gets "0".
      item.SetID(std::to_string(reminders.Count() - 1));
      item.Method = TextToCalendarReminderMethod(GetJSONValue("method", element).AsText());
      // A non-integer minutes value throws std::invalid_argument out of DoReadJSON, since
      // GetJSONValue only catches lookup errors.
      item.Minutes = GetJSONValue("minutes", element).AsInteger();
    }
  }

  // An absent boolean reads as false; a present text other than true or false throws.
  Deleted = GetJSONValue("deleted").AsBoolean();
  Description = GetJSONValue("description").AsText();
  ForegroundColor = GetJSONValue("foregroundColor").AsText();
  Hidden = GetJSONValue("hidden").AsBoolean();
  Location = GetJSONValue("location").AsText();

  // Cleared before reading, like the reminders, so no entry of an earlier read remains.
  TduxGoogleCalendarNotificationSettings& notifications = GetNotificationSettings();
  notifications.Clear();
  if (const IduxObjectJSON settings = GetJSONNode("notificationSettings")) {
    if (const IduxObjectJSON list = GetJSONNode("notifications", settings)) {
      for (const IduxObjectJSON& element : ChildNodes(list)) {
        TduxGoogleCalendarNotificationItem& item = notifications.AddNew();
        item.SetID(std::to_string(notifications.Count() - 1));
        item.Method = GetJSONValue("method", element).AsText();
        item._type = TextToCalendarNotificationType(GetJSONValue("type", element).AsText());
      }
    }
  }

  Primary = GetJSONValue("primary").AsBoolean();
  Selected = GetJSONValue("selected").AsBoolean();
  Summary = GetJSONValue("summary").AsText();
  SummaryOverride = GetJSONValue("summaryOverride").AsText();
  TimeZone = GetJSONValue("timeZone").AsText();
}

// ---- TduxGoogleCalendarResource_ACL ------------------------------------------------------------

TduxGoogleCalendarScope& TduxGoogleCalendarResource_ACL::GetScope() {
  if (!FScope) FScope = std::make_unique<TduxGoogleCalendarScope>();
  return *FScope;
}

void TduxGoogleCalendarResource_ACL::DoWriteJSON() {
  const IduxJSON doc = GetJSONDocument();
  // GetScope allocates a default scope when none was set, so every written rule has a scope object
  // with a type.
  const TduxGoogleCalendarScope& scope = GetScope();
  const IduxJSON obj = CalendarJSONAddObject(doc, "scope");
  CalendarJSONAddText(obj, "type", CalendarScopeTypeToText(scope._type));
  // The "default" scope (the public) has no value; the service drops an empty one.
  if (!scope.Value.empty() || scope._type != TduxGoogleCalendarScopeType::gcstDefault)
    CalendarJSONAddText(obj, "value", scope.Value);
  // Extra members of the read scope object are copied into the rebuilt one, skipping type and
  // value.
  const TduxJSONMember readScope = CalendarFindMember(ReadMembers(), "scope");
  if (readScope.Valid()) CalendarJSONAddOtherMembers(obj, readScope.First(), ScopeNames());
  CalendarJSONAddText(doc, "role", CalendarRoleToText(Role));
  // Top-level members other than kind, etag, id, scope and role follow last.
  CalendarJSONAddOtherMembers(doc, ReadMembers(), ACLNames());
}

void TduxGoogleCalendarResource_ACL::DoReadJSON() {
  TduxGoogleCalendarResource::DoReadJSON();
  // An absent or unknown role reads as gcrNone.
  Role = TextToCalendarRole(CalendarMemberText(CalendarFindMember(ReadMembers(), "role")));
  const TduxJSONMember scope = CalendarFindMember(ReadMembers(), "scope");
  TduxGoogleCalendarScope& s = GetScope();
  // An unknown or absent scope type maps to gcstDefault.
  s._type = TextToCalendarScopeType(CalendarMemberText(CalendarFindMember(scope.First(), "type")));
  s.Value = CalendarMemberText(CalendarFindMember(scope.First(), "value"));
}

// ---- TduxGoogleCalendarWatch -------------------------------------------------------------------

std::string TduxGoogleCalendarWatch::WriteJSON() {
  const IduxJSON doc = GetJSONDocument();
  // This class reads nothing, so its document is simply cleared and rebuilt on each call.
  doc->Clear();
  CalendarJSONAddText(doc, "id", ID());
  CalendarJSONAddText(doc, "token", token);
  CalendarJSONAddText(doc, "type", _type);
  CalendarJSONAddText(doc, "address", address);
  // ttl is nested in a params object and written as a string.
  CalendarJSONAddText(CalendarJSONAddObject(doc, "params"), "ttl", ttl);
  return doc->Text();
}

// ---- TduxGoogleCalendarError -------------------------------------------------------------------

void TduxGoogleCalendarError::ReadJSON(std::string_view aReply) {
  // Fields are reset before parsing, so a reply without an error object, or a parse that throws,
  // leaves 0 and empty texts.
  Code = 0;
  Description.clear();
  Errors.clear();
  // A local document with default flags is used; the error is not a resource and keeps no
  // document.
  const IduxJSON doc = TduxJSON::Create();
  doc->Read(aReply);
  const IduxObjectJSON error = doc->GetNode("error");
  // MemberOf on a null error node returns null, which ValueOfNode turns into an unassigned value
  // read as 0; a non-integer code throws.
  Code = ValueOfNode(MemberOf(error, "code")).AsInteger();
  Description = ValueOfNode(MemberOf(error, "message")).AsText();
  // Each element of errors adds one item; members an element lacks stay empty.
  for (const IduxObjectJSON& element : ChildNodes(MemberOf(error, "errors"))) {
    TduxGoogleCalendarErrorItem item;
    item.Domain = ValueOfNode(MemberOf(element, "domain")).AsText();
    item.Reason = ValueOfNode(MemberOf(element, "reason")).AsText();
    item._Message = ValueOfNode(MemberOf(element, "message")).AsText();
    item.LocationType = ValueOfNode(MemberOf(element, "locationType")).AsText();
    item.Location = ValueOfNode(MemberOf(element, "location")).AsText();
    Errors.push_back(std::move(item));
  }
}

// ---- TduxGoogleCalendarScopes ------------------------------------------------------------------

void TduxGoogleCalendarScopes::Assign(const TduxGoogleCalendarScopes& aSource) {
  // Copies each of the six switches from aSource.
  CalendarsReadWrite = aSource.CalendarsReadWrite;
  CalendarsReadOnly = aSource.CalendarsReadOnly;
  EventsReadWrite = aSource.EventsReadWrite;
  EventsReadOnly = aSource.EventsReadOnly;
  Settings = aSource.Settings;
  CalendarAddOn = aSource.CalendarAddOn;
}
