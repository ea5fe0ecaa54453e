/*
 * Holds the whole state of the sandbox Calendar service in memory: calendars with their access
 * rules and events, each user's calendar list, watch channels, and a record of the mail the
 * service would have sent. The API operations go through Run, which takes the one lock, makes sure
 * the caller has a primary calendar, runs the operation, and turns a thrown TError into an error
 * result. Calendars, rules, list entries and events take their change stamps from one growing
 * counter. Etags, sync tokens and the change journal given to the change hook are all derived from
 * these stamps, and listings of several pages keep snapshots of their ids. Recurring series are
 * expanded on demand into instances, which become stored events only when written on their own.
 * SaveState and LoadState write and read the kept state as JSON, and derived texts and times are
 * rebuilt on load.
 */
#include "duxSandbox_CalendarStore.h"

#include "duxSandbox_CalendarRecurrence.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>
#include <set>
#include <unordered_map>

using json = nlohmann::json;
using TRole = TduxSandboxCalendarStore::TRole;
using TResult = TduxSandboxCalendarResult;

namespace {

// An operation's failure, caught at the boundary of the public call and turned into its result.
struct TError {
  // Carries everything a Calendar API error reply names. Domain defaults to "global", and
  // LocationType and Location stay empty unless the error is about one parameter.
  TError(int aStatus, std::string aMessage, std::string aReason, std::string aDomain = "global",
         std::string aLocationType = {}, std::string aLocation = {})
      : Status(aStatus), Message(std::move(aMessage)), Reason(std::move(aReason)), Domain(std::move(aDomain)),
        LocationType(std::move(aLocationType)), Location(std::move(aLocation)) {}
  int Status;
  std::string Message, Reason;
  std::string Domain;
  std::string LocationType, Location;
};

// Operations report failure by throwing, and Run catches the TError and makes it the result. Code
// after a Fail call never runs, and nothing changed before it is undone unless a guard such as
// TExceptionWrite does so, so checks must come before writes.
[[noreturn]] void Fail(int aStatus, std::string aMessage, std::string aReason) {
  throw TError{aStatus, std::move(aMessage), std::move(aReason)};
}
// An error of the Calendar API's own domain ("calendar") rather than the generic one.
[[noreturn]] void FailCalendar(int aStatus, std::string aMessage, std::string aReason) {
  throw TError{aStatus, std::move(aMessage), std::move(aReason), "calendar"};
}
// An error about one query parameter, which the reply names as its location.
[[noreturn]] void FailParameter(int aStatus, std::string aMessage, std::string aReason, std::string aParameter) {
  throw TError{aStatus, std::move(aMessage), std::move(aReason), "global", "parameter", std::move(aParameter)};
}
[[noreturn]] void TimeRangeEmpty() { FailCalendar(400, "The specified time range is empty.", "timeRangeEmpty"); }
[[noreturn]] void NotFound() { Fail(404, "Not Found", "notFound"); }
// The message names the offending parameter or member: Invalid("maxResults") gives "Invalid value
// for: maxResults".
[[noreturn]] void Invalid(const std::string& aWhat) { Fail(400, "Invalid value for: " + aWhat, "invalid"); }
// These 403 replies follow only once the caller is known to have some access; Calendar turns no
// access at all into 404 first.
[[noreturn]] void NeedWriter() { Fail(403, "You need to have writer access to this calendar.", "requiredAccessLevel"); }
[[noreturn]] void NeedOwner() { Fail(403, "You need to have owner access to this calendar.", "requiredAccessLevel"); }

// Compact JSON. Invalid UTF-8 in a member is replaced rather than making dump throw, so a stored
// event can always be rendered.
std::string Dump(const json& aValue) { return aValue.dump(-1, ' ', false, json::error_handler_t::replace); }

// ---- Times ----

bool Digits(const std::string& s, std::size_t pos, std::size_t count, int& value) {
  // Reads exactly count decimal digits at pos and fails when the text is too short or a character
  // is not a digit; "0930" read at 0 with count 4 gives 930.
  if (pos + count > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// aNeedOffset false: a date-time without offset is read as UTC (the event's own timeZone names its zone).
bool ParseRFC3339(const std::string& s, int64_t& aMs, bool aAllowDate, bool aNeedOffset) {
  // Layout is checked by fixed position: year at 0-3, month at 5-6, day at 8-9, hour at 11-12,
  // minute at 14-15, second at 17-18, with '-', 'T' or 't' and ':' between them.
  int y, mo, d;
  if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return false;
  int64_t days = SandboxDaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // A bare date (exactly ten characters) is midnight UTC of that day; callers that want the
  // calendar's midnight shift it afterwards.
  if (s.size() == 10) {
    if (!aAllowDate) return false;
    aMs = days * 86400000;
    return true;
  }
  int h, mi, se;
  if (s.size() < 19 || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return false;
  // A second of 60 is accepted and counts as 60 seconds past the minute.
  if (h > 23 || mi > 59 || se > 60) return false;
  std::size_t pos = 19;
  int64_t fraction = 0;
  // Fraction digits are weighted 100, 10 and 1 ms, and from the fourth digit on scale is 0, so
  // ".123456" gives 123 ms: extra digits are read but add nothing. A dot with no digit fails.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int scale = 100, count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      ++count;
    }
    if (count == 0) return false;
  }
  int64_t offset = 0;
  // Three endings are allowed: none (only when aNeedOffset is false, and then read as UTC), Z, or
  // ±hh:mm. Anything else, such as "+0530" without a colon, fails.
  if (pos == s.size()) {
    if (aNeedOffset) return false;
  } else if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
  } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || !Digits(s, pos + 4, 2, om)) return false;
    // The offset is subtracted below to reach UTC: "-05:00" gives -18,000,000 ms, so 10:00-05:00
    // becomes 15:00 UTC.
    offset = (oh * 60 + om) * 60000LL * (s[pos] == '-' ? -1 : 1);
  } else {
    return false;
  }
  // Days, hours, minutes, seconds and milliseconds are summed into milliseconds since 1970, then
  // the offset is removed.
  aMs = ((days * 24 + h) * 60 + mi) * 60000LL + se * 1000LL + fraction - offset;
  return true;
}

// ---- Time zones ----

// UTC offsets of one named zone, read from the system's zone database (TZif files, RFC 8536).
struct TZone {
  std::vector<int64_t> Times;    // transitions, seconds since 1970
  std::vector<int32_t> Offsets;  // the offset in seconds from each transition on
  int32_t Initial = 0;           // before the first transition

  int64_t OffsetAt(int64_t aUtcSeconds) const {
    // upper_bound finds the first transition strictly after the instant, so the one before it
    // applies. With Times {100, 200}, the instant 150 takes Offsets[0], 200 takes Offsets[1], and
    // 50 takes Initial.
    auto it = std::upper_bound(Times.begin(), Times.end(), aUtcSeconds);
    return it == Times.begin() ? Initial : Offsets[static_cast<std::size_t>(it - Times.begin() - 1)];
  }
  // A wall-clock time of the zone to UTC; in a gap or an overlap the offset before the change decides.
  int64_t LocalToUtcMs(int64_t aLocalMs) const {
    // Floor division to whole seconds, so -1 ms becomes -1 s rather than 0. The wall-clock value
    // is first treated as UTC to find a nearby offset, and then the offset at the resulting guess
    // decides. In a zone at +3600 s, local 7200 s guesses 3600 s UTC, whose offset +3600 gives
    // 3600 s UTC.
    int64_t local = aLocalMs >= 0 ? aLocalMs / 1000 : -((-aLocalMs + 999) / 1000);
    int64_t guess = local - OffsetAt(local);
    return aLocalMs - OffsetAt(guess) * 1000;
  }
};

// Zone names are looked up as files under this folder; each name is validated before it is
// appended.
constexpr const char* kZoneFolder = "/usr/share/zoneinfo/";
// No more than this many bytes are read from a zone file. A longer file is cut at this size, and
// its record bounds then decide whether it is usable.
constexpr std::size_t kMaxZoneFile = 1024 * 1024;

bool ReadZone(const std::string& aName, TZone& aZone) {
  // aZone is reset first, so a false result never leaves a half-filled zone.
  aZone = TZone{};
  // The UTC names need no database: if their file cannot be opened, the empty zone (offset 0
  // everywhere) is returned. If it can be opened, it is read like any other zone.
  if (aName == "UTC" || aName == "Etc/UTC" || aName == "GMT" || aName == "Etc/GMT") {
    std::ifstream probe(kZoneFolder + aName, std::ios::binary);
    if (!probe) return true;  // no database: these need none
  }
  // Refuses names that could leave the folder (a leading slash or "..") and any character other
  // than letters, digits, '/', '_', '-' and '+'.
  if (aName.empty() || aName.size() > 64 || aName.front() == '/' || aName.find("..") != std::string::npos)
    return false;
  for (char c : aName)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '+')) return false;
  std::ifstream in(kZoneFolder + aName, std::ios::binary);
  if (!in) return false;
  std::string data;
  data.resize(kMaxZoneFile);
  // gcount gives the bytes actually read, so data ends at the file's real size when the file is
  // below the limit.
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  // All numbers in a zone file are big-endian; this reads 32 bits at byte p.
  auto u32 = [&](std::size_t p) {
    return static_cast<uint32_t>(static_cast<unsigned char>(data[p])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(data[p + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(data[p + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(data[p + 3]));
  };
  uint32_t counts[6];
  // A header is 44 bytes beginning with "TZif", and its six 32-bit counts start at byte 20.
  // counts[3] is taken as the number of transitions and counts[4] as the number of local time
  // types; the others only size the first data block.
  auto header = [&](std::size_t p) {
    if (p + 44 > data.size() || data.compare(p, 4, "TZif") != 0) return false;
    for (int i = 0; i < 6; ++i) counts[i] = u32(p + 20 + 4 * static_cast<std::size_t>(i));
    return true;
  };
  if (!header(0)) return false;
  std::size_t base = 0, timeSize = 4;
  // A version byte of '2' or more means a second header with 64-bit transition times follows the
  // first data block. That block's size is summed from its counts (5 bytes per transition, 6 per
  // type, 8 per leap record, one per abbreviation character and per indicator) to find the second
  // header.
  if (data[4] >= '2') {
    uint64_t v1 = 44 + uint64_t{counts[3]} * 5 + uint64_t{counts[4]} * 6 + counts[5] + uint64_t{counts[2]} * 8 +
                  counts[1] + counts[0];
    if (v1 > data.size() || !header(static_cast<std::size_t>(v1))) return false;
    base = static_cast<std::size_t>(v1);
    timeSize = 8;
  }
  // The transitions, one type index byte per transition, and the six-byte type records must all
  // fit in what was read; a zone with no types is refused.
  uint64_t timeCount = counts[3], typeCount = counts[4];
  std::size_t p = base + 44;
  if (typeCount == 0 || p + timeCount * (timeSize + 1) + typeCount * 6 > data.size()) return false;
  std::vector<int32_t> types(static_cast<std::size_t>(typeCount));
  std::size_t typeAt = p + static_cast<std::size_t>(timeCount * (timeSize + 1));
  // Only the first four bytes of each type record, the signed offset from UTC in seconds, are
  // used.
  for (std::size_t i = 0; i < types.size(); ++i) types[i] = static_cast<int32_t>(u32(typeAt + i * 6));
  for (std::size_t i = 0; i < timeCount; ++i) {
    int64_t t;
    // A 64-bit time is two big-endian halves. A 32-bit one is sign-extended through int32_t, so
    // times before 1970 stay negative.
    if (timeSize == 8)
      t = static_cast<int64_t>(uint64_t{u32(p + i * 8)} << 32 | u32(p + i * 8 + 4));
    else
      t = static_cast<int32_t>(u32(p + i * 4));
    auto index = static_cast<unsigned char>(data[p + static_cast<std::size_t>(timeCount) * timeSize + i]);
    // An index that names no type makes the whole file invalid rather than skipping the
    // transition.
    if (index >= typeCount) return false;
    aZone.Times.push_back(t);
    aZone.Offsets.push_back(types[index]);
  }
  // Type 0 gives the offset before the first transition; with no transitions at all every instant
  // has that offset.
  aZone.Initial = types[0];
  return true;
}

// ---- Random ids and tokens ----

std::mt19937_64& Random() {
  // One engine per thread, seeded once from random_device, so ids can be drawn on any thread
  // without sharing generator state.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// Event ids are base32hex (lower case), as the service requires of ids a client chooses.
std::string RandomBase32Hex(std::size_t aLength) {
  static const char kChars[] = "0123456789abcdefghijklmnopqrstuv";
  std::string result(aLength, '0');
  // 32 divides 2^64, so the modulo picks every character equally often.
  for (char& c : result) c = kChars[Random()() % 32];
  return result;
}

bool ValidEventId(const std::string& aId) {
  // Ids a client chooses must be 5 to 1024 characters, each a digit or a lower-case letter from a
  // to v. Ids made here (26 characters of the same alphabet) always pass.
  if (aId.size() < 5 || aId.size() > 1024) return false;
  for (char c : aId)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v'))) return false;
  return true;
}

const char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Base64 with the URL-safe alphabet and no padding. Bits go through a buffer and come out six at a
// time, and a trailing 2 or 4 bits are filled with zeros into one more character, so 1 byte gives
// 2 characters and 3 bytes give 4.
std::string Base64Url(const std::string& aIn) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : aIn) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kBase64Url[(buffer >> bits) & 63];
    }
  }
  if (bits > 0) out += kBase64Url[(buffer << (6 - bits)) & 63];
  return out;
}

// Reverses Base64Url, and a leftover of fewer than 8 bits at the end is dropped. strchr also finds
// the terminating NUL of the alphabet, hence the separate check for a zero character.
bool Base64UrlDecode(const std::string& aIn, std::string& aOut) {
  aOut.clear();
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : aIn) {
    const char* p = std::strchr(kBase64Url, c);
    if (!p || c == 0) return false;
    buffer = (buffer << 6) | static_cast<uint32_t>(p - kBase64Url);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      aOut += static_cast<char>((buffer >> bits) & 255);
    }
  }
  return true;
}

// Keeps empty parts: "a||b" gives {"a", "", "b"}, and an empty text gives one empty part. The
// token readers then count the parts exactly.
std::vector<std::string> Split(const std::string& aText, char aSep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = aText.find(aSep, start);
    parts.push_back(aText.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

// The whole text must be decimal digits; an empty text, a sign or a trailing character fails.
bool ParseU64(const std::string& aText, uint64_t& aValue) {
  auto [p, ec] = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
  return ec == std::errc() && p == aText.data() + aText.size() && !aText.empty();
}

// Lower-cases byte by byte through std::tolower. Emails, acl values and search text are compared
// in this form.
std::string Lower(std::string aText) {
  for (char& c : aText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return aText;
}

// ---- Roles ----

const char* RoleName(TRole aRole) {
  // Any value outside the four named roles reads as "none".
  switch (aRole) {
    case TRole::FreeBusyReader: return "freeBusyReader";
    case TRole::Reader: return "reader";
    case TRole::Writer: return "writer";
    case TRole::Owner: return "owner";
    default: return "none";
  }
}

// Exact, case-sensitive names. On false aRole is left unchanged.
bool ParseRole(const std::string& aName, TRole& aRole) {
  static const std::pair<const char*, TRole> kRoles[] = {{"none", TRole::None},
                                                         {"freeBusyReader", TRole::FreeBusyReader},
                                                         {"reader", TRole::Reader},
                                                         {"writer", TRole::Writer},
                                                         {"owner", TRole::Owner}};
  for (auto& [name, role] : kRoles)
    if (aName == name) {
      aRole = role;
      return true;
    }
  return false;
}

// The calendar colours of the service's palette (colorId "1" to "24"); text is black on every one.
const char* const kCalendarColors[] = {"#ac725e", "#d06b64", "#f83a22", "#fa573c", "#ff7537", "#ffad46",
                                       "#42d692", "#16a765", "#7bd148", "#b3dc6c", "#fbe983", "#fad165",
                                       "#92e1c0", "#9fe1e7", "#9fc6e7", "#4986e7", "#9a9cff", "#b99aff",
                                       "#c2c2c2", "#cabdbf", "#cca6ac", "#f691b2", "#cd74e6", "#a47ae2"};

// Accepts exactly "#rrggbb" with hex digits in either case; "#FF8000" gives {255, 128, 0}.
bool ParseRgb(const std::string& aText, int aRgb[3]) {
  if (aText.size() != 7 || aText[0] != '#') return false;
  for (int i = 0; i < 3; ++i) {
    int v = 0;
    for (int j = 0; j < 2; ++j) {
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(aText[1 + i * 2 + j])));
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return false;
      v = v * 16 + digit;
    }
    aRgb[i] = v;
  }
  return true;
}

// The palette entry nearest to an RGB colour, as the service picks colorId for custom colours.
int NearestColorId(const int aRgb[3]) {
  // Uses the squared RGB distance to each palette entry, and the strict comparison keeps the
  // lowest id on a tie. "#ff0000" is nearest to "#f83a22", colorId 3, at 7^2 + 58^2 + 34^2 = 4569.
  int best = 1;
  long bestDistance = -1;
  for (int i = 0; i < 24; ++i) {
    int c[3];
    ParseRgb(kCalendarColors[i], c);
    long distance = 0;
    for (int k = 0; k < 3; ++k) distance += static_cast<long>(c[k] - aRgb[k]) * (c[k] - aRgb[k]);
    if (bestDistance < 0 || distance < bestDistance) {
      bestDistance = distance;
      best = i + 1;
    }
  }
  return best;
}

// ---- Query parameters ----

class TQuery {
public:
  // A view over the request's parameters, held by reference, so it must not outlive them. For a
  // repeated name, Has and Get see the first occurrence, and All returns every one in order.
  explicit TQuery(const TduxSandboxCalendarParams& aParams) : FParams(aParams) {}
  bool Has(const std::string& aName) const {
    for (auto& p : FParams)
      if (p.first == aName) return true;
    return false;
  }
  std::string Get(const std::string& aName) const {
    for (auto& p : FParams)
      if (p.first == aName) return p.second;
    return {};
  }
  std::vector<std::string> All(const std::string& aName) const {
    std::vector<std::string> values;
    for (auto& p : FParams)
      if (p.first == aName) values.push_back(p.second);
    return values;
  }
  // An absent parameter is false. Only true/1 and false/0 are taken, and anything else throws 400
  // naming the parameter.
  bool Bool(const std::string& aName) const {
    if (!Has(aName)) return false;
    std::string v = Get(aName);
    if (v == "true" || v == "1") return true;
    if (v == "false" || v == "0") return false;
    Invalid(aName);
  }
  // Values above aMax are lowered to it, as the service does; below 1 are refused.
  std::size_t MaxResults(std::size_t aDefault, std::size_t aMax) const {
    // "5000" with aMax 250 gives 250; "0", "-1" or "ten" throw 400.
    if (!Has("maxResults")) return aDefault;
    uint64_t v;
    if (!ParseU64(Get("maxResults"), v) || v < 1) Invalid("maxResults");
    return static_cast<std::size_t>(std::min<uint64_t>(v, aMax));
  }
  // A whole number from aMin on; aDefault when absent.
  int64_t Int(const std::string& aName, int64_t aMin, int64_t aMax, int64_t aDefault) const {
    // The whole text must parse and lie within [aMin, aMax]. conferenceDataVersion=2 against a
    // range of 0-1 is refused, not clamped.
    if (!Has(aName)) return aDefault;
    int64_t v = 0;
    std::string text = Get(aName);
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || v < aMin || v > aMax) Invalid(aName);
    return v;
  }
  int64_t Time(const std::string& aName) const {
    // Query times must carry Z or an offset, and a date alone is refused, unlike event times.
    int64_t ms;
    if (!ParseRFC3339(Get(aName), ms, false, true)) Invalid(aName);
    return ms;
  }

private:
  const TduxSandboxCalendarParams& FParams;
};

// Members of a body the service sets itself; a client's values for them are dropped.
void DropReadOnly(json& aBody, std::initializer_list<const char*> aNames) {
  // Erasing a name the body lacks does nothing.
  for (const char* name : aNames) aBody.erase(name);
}

// Writes replace members one by one; nested objects merge and null removes (the service's patch semantics).
void MergePatch(json& aTarget, const json& aPatch) {
  // Arrays and scalars replace whole, so patching attendees replaces the list. Target
  // {"a":{"x":1,"y":2},"b":3} with patch {"a":{"y":null},"b":[1]} gives {"a":{"x":1},"b":[1]}.
  for (auto it = aPatch.begin(); it != aPatch.end(); ++it) {
    if (it.value().is_null())
      aTarget.erase(it.key());
    else if (it.value().is_object() && aTarget.contains(it.key()) && aTarget[it.key()].is_object())
      MergePatch(aTarget[it.key()], it.value());
    else
      aTarget[it.key()] = it.value();
  }
}

}  // namespace

// ---- Data ----------------------------------------------------------------------------------------

class TduxSandboxCalendarStore::TImpl {
public:
  // A stored event: a single event, a series, or an instance changed on its own. Refresh
  // recomputes every member besides Data from Data after each change.
  struct TEvent {
    json Data;
    std::string Text;  // Data rendered; replaced on every change
    std::string ETag;
    // The counter value of its last change; the etag is derived from it, and event syncs compare
    // it.
    uint64_t Change = 0;
    // Deleted events stay stored with status cancelled, so that syncs and instance listings still
    // see them.
    bool Cancelled = false;
    // False when the stored times could not be read; such events never match a time window.
    bool HasTimes = false;
    // UTC milliseconds since 1970.
    int64_t StartMs = 0, EndMs = 0, UpdatedMs = 0;
    std::string Search;  // lower-case text q looks through
    // Read off Data with Text, so that a listing's walk over every event need not search the JSON.
    bool Series = false;       // IsSeries
    bool HasSeriesId = false;  // recurringEventId is a text: an instance of the series SeriesId
    std::string SeriesId;
  };
  // A deleted rule is kept with Deleted set, so an acl sync can report its removal.
  struct TRule {
    std::string Type, Value;
    TRole Role = TRole::None;
    std::string ETag;
    uint64_t Change = 0;
    bool Deleted = false;
  };
  // Calendars are never erased from FCalendars; deletion only sets Deleted and empties Events.
  struct TCalendar {
    std::string Id;
    json Data;  // summary, description, location, timeZone
    std::string ETag;
    uint64_t Change = 0;
    uint64_t EventsChange = 0;  // the last change of any of its events
    int64_t UpdatedMs = 0;      // the last change of it or its events, in milliseconds since 1970
    bool Deleted = false;
    bool Primary = false;
    std::map<std::string, TEvent> Events;
    std::map<std::string, TRule> Acl;
  };
  // One calendar in one user's list. The calendar's own members are merged in when it is rendered,
  // so Data holds only the user's.
  struct TEntry {
    json Data;  // the user's own members: summaryOverride, colorId, colours, hidden, selected, reminders ...
    uint64_t Change = 0;
    bool Deleted = false;
  };
  // Entries are keyed by calendar id.
  struct TUser {
    std::map<std::string, TEntry> Entries;
  };
  // The ids a multi-page listing matched, so that later pages walk the same sequence.
  struct TSnapshot {
    // A page token is valid only for the scope it was made for, such as "e:" plus the calendar id
    // for an event listing.
    std::string Scope;
    std::vector<std::string> Ids;
    // An event listing's stored event of each id (null for a generated instance), good while no event has
    // been erased since (FEventsErased still Erased); empty for other listings.
    std::vector<TEvent*> Events;
    uint64_t Erased = 0;
    // The counter at the first page. The final page's sync token carries it, so changes made while
    // the pages were read are reported by the next sync.
    uint64_t Change = 0;
    bool IncludeDeleted = false;  // deleted items belong to the listing (sync, showDeleted ...)
  };
  struct TChannel {
    // Owner is the email that opened the channel; only that caller may stop it.
    std::string Id, ResourceId, Owner;
  };
  // What one page of a listing holds.
  struct TPage {
    // The ids of this page only, in listing order.
    std::vector<std::string> Ids;
    std::vector<TEvent*> Events;  // as TSnapshot's, for these ids; empty when unknown
    // At most one of the two tokens is set.
    std::string NextPageToken, NextSyncToken;
    // False: items deleted since the listing began are left out of its later pages.
    bool IncludeDeleted = true;
  };

  // The clock is the system clock until SetClock replaces it. The epoch is fixed from it at
  // construction, in microseconds, and the store id is ten random characters, so etags and tokens
  // of another store do not match this one's.
  TImpl(TduxSandboxCalendarStoreOptions aOptions) : FOptions(std::move(aOptions)) {
    FNowMs = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    FEpoch = static_cast<uint64_t>(FNowMs()) * 1000;
    FStoreId = RandomBase32Hex(10);
  }

  // Guards every member. The public methods take it once, and the TImpl methods assume it is held.
  std::mutex FLock;
  TduxSandboxCalendarStoreOptions FOptions;
  std::function<int64_t()> FNowMs;
  uint64_t FEpoch = 0;  // etags count on from the store's birth in microseconds, so runs do not share them
  std::string FStoreId;  // tokens of another store (another run) are unknown here
  // The one counter all change stamps come from. It only grows, and every etag is FEpoch plus one
  // of its values.
  uint64_t FChange = 0;
  // Numbers snapshots from 1, so 0 in Page means no snapshot yet.
  uint64_t FSnapshotSerial = 0;
  uint64_t FEventsErased = 0;  // counts the erasures of stored events, which void the events snapshots keep
  std::map<std::string, TCalendar> FCalendars;
  std::map<std::string, TUser> FUsers;
  // Ordered by serial, so the oldest are dropped first when there are more than MaxPageSnapshots.
  std::map<uint64_t, TSnapshot> FSnapshots;
  std::map<std::string, TChannel> FChannels;  // by id + " " + resource id
  std::function<void(const json&)> FOnChange;  // told (under the lock) what an operation changed
  // What the current operation changed beyond the change stamps say (see CollectChange): the events it
  // rendered anew, the calendars whose events it dropped all at once, the channels it added or dropped.
  std::set<std::pair<std::string, std::string>> FTouchedEvents;
  std::set<std::string> FClearedEvents;
  std::set<std::string> FTouchedChannels;
  std::deque<json> FMail;           // the last kMaxMailRecords records of mail the service would have sent
  // Receives one text line for each mail record, called under the lock.
  std::function<void(const std::string&)> FOnMail;

  // Pre-increment, so the first change is 1. A stamp of 0 is older than every change.
  uint64_t NextChange() { return ++FChange; }
  // A quoted decimal of epoch plus change: FEpoch 1000 and change 7 give "1007" in quotes.
  std::string ETagFor(uint64_t aChange) const {
    std::string tag(1, '"');
    tag += std::to_string(FEpoch + aChange);
    tag += '"';
    return tag;
  }
  // Formatted by FormatTime, so the text ends in milliseconds and Z.
  std::string Now() const { return FormatTime(FNowMs()); }

  // ---- Users, calendars, access ----

  void EnsureUser(const std::string& aEmail) {
    // Returns at once for a known user who has a primary calendar. Otherwise it creates the
    // primary calendar under the email as its id, owned through a user rule, and the user's own
    // list entry with a 30-minute popup reminder and email notifications. Each creation takes its
    // own change value.
    if (FUsers.count(aEmail) && FCalendars.count(aEmail)) return;
    if (!FCalendars.count(aEmail)) {
      TCalendar& cal = FCalendars[aEmail];
      cal.Id = aEmail;
      cal.Primary = true;
      cal.Data = {{"summary", aEmail}, {"timeZone", FOptions.DefaultTimeZone}};
      cal.UpdatedMs = FNowMs();
      cal.Change = NextChange();
      cal.ETag = ETagFor(cal.Change);
      TRule& rule = cal.Acl["user:" + aEmail];
      rule.Type = "user";
      rule.Value = aEmail;
      rule.Role = TRole::Owner;
      rule.Change = NextChange();
      rule.ETag = ETagFor(rule.Change);
    }
    TUser& user = FUsers[aEmail];
    if (!user.Entries.count(aEmail)) {
      json data = {{"selected", true}, {"defaultReminders", json::array({{{"method", "popup"}, {"minutes", 30}}})}};
      data["notificationSettings"] = {
          {"notifications", json::array({{{"type", "eventCreation"}, {"method", "email"}},
                                         {{"type", "eventChange"}, {"method", "email"}},
                                         {{"type", "eventCancellation"}, {"method", "email"}},
                                         {{"type", "eventResponse"}, {"method", "email"}}})}};
      AddEntry(user, aEmail, std::move(data));
    }
  }

  // An entry without colorId takes the next palette colour in turn. After insertion the map holds
  // n entries, so the entry gets (n - 1) mod 24 + 1: the first gets 1 and the 25th wraps back to
  // 1. A re-added entry is undeleted and takes a new change.
  void AddEntry(TUser& aUser, const std::string& aCalendarId, json aData) {
    TEntry& entry = aUser.Entries[aCalendarId];
    if (!aData.contains("colorId")) {
      int colorId = static_cast<int>(aUser.Entries.size() - 1) % 24 + 1;
      aData["colorId"] = std::to_string(colorId);
    }
    if (!aData.contains("selected")) aData["selected"] = true;
    if (!aData.contains("defaultReminders")) aData["defaultReminders"] = json::array();
    SetPaletteColors(aData);
    entry.Data = std::move(aData);
    entry.Deleted = false;
    entry.Change = NextChange();
  }

  // A missing, non-numeric or out-of-range colorId falls back to palette entry 1, since atoi gives
  // 0 for non-numeric text. The foreground is always black.
  static void SetPaletteColors(json& aData) {
    int index = std::atoi(aData.value("colorId", std::string("1")).c_str());
    if (index < 1 || index > 24) index = 1;
    aData["backgroundColor"] = kCalendarColors[index - 1];
    aData["foregroundColor"] = "#000000";
  }

  // The highest role among live rules that apply: the default rule for everyone, a user rule by
  // case-insensitive email, and a domain rule by the part after the last '@'. A user who is a
  // reader through a domain rule and a writer through a user rule is a writer.
  TRole RoleOf(const TCalendar& aCal, const std::string& aEmail) const {
    TRole best = TRole::None;
    std::string domain;
    if (auto at = aEmail.rfind('@'); at != std::string::npos) domain = Lower(aEmail.substr(at + 1));
    for (auto& [id, rule] : aCal.Acl) {
      if (rule.Deleted) continue;
      bool applies = rule.Type == "default" || (rule.Type == "user" && Lower(rule.Value) == Lower(aEmail)) ||
                     (rule.Type == "domain" && Lower(rule.Value) == domain);
      if (applies && rule.Role > best) best = rule.Role;
    }
    return best;
  }

  // The calendar as the caller may see it: 404 for a missing or deleted one and for one the caller has no
  // access to (the service does not tell which).
  TCalendar& Calendar(const std::string& aCaller, const std::string& aCalendarId, TRole aNeed) {
    // "primary" resolves to the caller's own email before the lookup.
    std::string id = ResolveCalendarId(aCaller, aCalendarId);
    auto it = FCalendars.find(id);
    if (it == FCalendars.end() || it->second.Deleted) NotFound();
    TRole role = RoleOf(it->second, aCaller);
    // No access reads as 404, like a missing calendar; only a caller with some access learns,
    // through 403, that more is needed.
    if (role == TRole::None) NotFound();
    if (role < aNeed) {
      if (aNeed == TRole::Owner) NeedOwner();
      if (aNeed == TRole::Writer) NeedWriter();
      Fail(403, "Forbidden", "forbidden");
    }
    return it->second;
  }

  // Each condition text is a comma list whose items are trimmed of spaces and lose a "W/" prefix,
  // and "*" matches any etag. A failed If-Match is 412, and a matching If-None-Match is 304 on a
  // read and 412 on a write. If-None-Match: W/"12", "15" against etag "15" gives 304 for a get.
  static void CheckConditions(const std::string& aETag, const TduxSandboxCalendarConditions& aCond, bool aRead) {
    auto matches = [&](const std::string& aList) {
      for (std::string tag : Split(aList, ',')) {
        tag.erase(0, tag.find_first_not_of(' '));
        tag.erase(tag.find_last_not_of(' ') + 1);
        if (tag.rfind("W/", 0) == 0) tag.erase(0, 2);
        if (tag == "*" || tag == aETag) return true;
      }
      return false;
    };
    if (!aCond.IfMatch.empty() && !matches(aCond.IfMatch)) Fail(412, "Precondition Failed", "conditionNotMet");
    if (!aCond.IfNoneMatch.empty() && matches(aCond.IfNoneMatch)) {
      if (aRead) throw TError{304, "Not Modified", "notModified"};
      Fail(412, "Precondition Failed", "conditionNotMet");
    }
  }

  // ---- Tokens ----

  std::string MakeSyncToken(const std::string& aScope, uint64_t aChange) {
    // The token text is "s|store id|scope|change|issued ms" in Base64Url. The issue time lets
    // ReadSyncToken expire it after SyncTokenLifetime.
    return Base64Url("s|" + FStoreId + "|" + aScope + "|" + std::to_string(aChange) + "|" +
                     std::to_string(FNowMs()));
  }

  // Every failure, from bad encoding to another scope or store, is the same 410, which tells a
  // client to list everything again. A change above the current counter is refused as well.
  uint64_t ReadSyncToken(const std::string& aScope, const std::string& aToken) {
    std::string text;
    auto expired = [] {
      FailCalendar(410, "Sync token is no longer valid, a full sync is required.", "fullSyncRequired");
    };
    if (!Base64UrlDecode(aToken, text)) expired();
    std::vector<std::string> parts = Split(text, '|');
    uint64_t change, issued;
    if (parts.size() != 5 || parts[0] != "s" || parts[1] != FStoreId || parts[2] != aScope ||
        !ParseU64(parts[3], change) || !ParseU64(parts[4], issued) || change > FChange)
      expired();
    // A token whose issue time lies after the current clock (age below 0), as after SetClock moves
    // time back, is refused too.
    int64_t age = FNowMs() - static_cast<int64_t>(issued);
    if (age < 0 || age >= std::chrono::duration_cast<std::chrono::milliseconds>(FOptions.SyncTokenLifetime).count())
      expired();
    return change;
  }

  // One page of a listing. aMatch gives the ids (in order) the query matches now, and for an event listing
  // may fill aEvents with their stored events; with a page token the snapshot named by it decides instead.
  TPage Page(const std::string& aScope, const std::string& aPageToken, std::size_t aMax,
             const std::function<std::vector<std::string>()>& aMatch, bool aIncludeDeleted,
             std::vector<TEvent*>* aEvents = nullptr) {
    // Without a page token the match runs now, and its ids (and event pointers, when given) are
    // used from offset 0. With a page token the snapshot's ids, change and IncludeDeleted are
    // reused, so later pages walk the list as it was at the first page.
    TPage page;
    std::vector<std::string> local;
    const std::vector<std::string>* ids = nullptr;
    std::vector<TEvent*> localEvents;
    const std::vector<TEvent*>* events = &localEvents;
    std::size_t offset = 0;
    uint64_t change = FChange;
    uint64_t serial = 0;
    if (!aPageToken.empty()) {
      std::string text;
      std::vector<std::string> parts;
      uint64_t off = 0;
      // Page tokens read "p|store id|scope|serial|offset". An offset equal to the list size is
      // allowed and gives an empty last page with the sync token.
      if (Base64UrlDecode(aPageToken, text)) parts = Split(text, '|');
      if (parts.size() != 5 || parts[0] != "p" || parts[1] != FStoreId || parts[2] != aScope ||
          !ParseU64(parts[3], serial) || !ParseU64(parts[4], off) || !FSnapshots.count(serial) ||
          FSnapshots[serial].Ids.size() < off)
        Fail(400, "Invalid page token value.", "invalid");
      const TSnapshot& snap = FSnapshots[serial];
      ids = &snap.Ids;
      // The snapshot's event pointers are used only while no stored event has been erased since.
      // Otherwise events stays the empty local list, the page carries no pointers, and callers
      // look the events up again.
      if (snap.Erased == FEventsErased) events = &snap.Events;
      offset = static_cast<std::size_t>(off);
      change = snap.Change;
      aIncludeDeleted = snap.IncludeDeleted;
    } else {
      local = aMatch();
      ids = &local;
      if (aEvents) localEvents = std::move(*aEvents);
    }
    // Example: 600 matched ids and aMax 250 give pages 0-249, 250-499 and 500-599. The first two
    // carry page tokens with offsets 250 and 500, and the third carries a sync token.
    std::size_t end = std::min(ids->size(), offset + aMax);
    page.Ids.assign(ids->begin() + static_cast<std::ptrdiff_t>(offset), ids->begin() + static_cast<std::ptrdiff_t>(end));
    if (events->size() == ids->size())
      page.Events.assign(events->begin() + static_cast<std::ptrdiff_t>(offset),
                         events->begin() + static_cast<std::ptrdiff_t>(end));
    if (end < ids->size()) {
      // serial is still 0 only for a first page, whose ids are moved into a new snapshot; later
      // pages reuse the serial from their token.
      if (serial == 0) {
        serial = ++FSnapshotSerial;
        TSnapshot& snap = FSnapshots[serial];
        snap.Scope = aScope;
        snap.Ids = std::move(local);
        if (localEvents.size() == snap.Ids.size()) {
          snap.Events = std::move(localEvents);
          snap.Erased = FEventsErased;
        }
        snap.Change = change;
        // The map is ordered by serial, so the trim below drops the oldest snapshots. A token
        // naming a dropped one is then refused as invalid.
        snap.IncludeDeleted = aIncludeDeleted;
        while (FSnapshots.size() > FOptions.MaxPageSnapshots) FSnapshots.erase(FSnapshots.begin());
      }
      page.NextPageToken = Base64Url("p|" + FStoreId + "|" + aScope + "|" + std::to_string(serial) + "|" +
                                     std::to_string(end));
    } else {
      // The sync token carries the change at the listing's start, not the current one.
      page.NextSyncToken = MakeSyncToken(aScope, change);
    }
    page.IncludeDeleted = aIncludeDeleted;
    return page;
  }

  // ---- Rendering ----

  json RenderCalendar(const TCalendar& aCal) const {
    // Stored members follow the fixed head, and every calendar lists hangoutsMeet as its only
    // conference solution type.
    json out = {{"kind", "calendar#calendar"}, {"etag", aCal.ETag}, {"id", aCal.Id}};
    for (auto it = aCal.Data.begin(); it != aCal.Data.end(); ++it) out[it.key()] = it.value();
    out["conferenceProperties"] = {{"allowedConferenceSolutionTypes", json::array({"hangoutsMeet"})}};
    return out;
  }

  // An entry's etag moves when either the user's entry or the calendar itself changes: entry
  // change 5 and calendar change 9 give the etag of 9.
  uint64_t EntryChange(const TEntry& aEntry, const TCalendar& aCal) const {
    return std::max(aEntry.Change, aCal.Change);
  }

  // Calendar members come first, then the user's own, which win on a clash. hidden and selected
  // are shown only when true. accessRole is worked out from the acl at render time, which is why
  // acl writes give every entry of the calendar a new change.
  json RenderEntry(const std::string& aUser, const std::string& aId, const TEntry& aEntry) const {
    const TCalendar& cal = FCalendars.at(aId);
    json out = {{"kind", "calendar#calendarListEntry"}, {"etag", ETagFor(EntryChange(aEntry, cal))}, {"id", aId}};
    for (auto it = cal.Data.begin(); it != cal.Data.end(); ++it) out[it.key()] = it.value();
    for (auto it = aEntry.Data.begin(); it != aEntry.Data.end(); ++it) out[it.key()] = it.value();
    if (out.contains("hidden") && !out["hidden"].get<bool>()) out.erase("hidden");
    if (out.contains("selected") && !out["selected"].get<bool>()) out.erase("selected");
    out["accessRole"] = RoleName(RoleOf(cal, aUser));
    if (cal.Primary && cal.Id == aUser) out["primary"] = true;
    if (aEntry.Deleted || cal.Deleted) out["deleted"] = true;
    out["conferenceProperties"] = {{"allowedConferenceSolutionTypes", json::array({"hangoutsMeet"})}};
    return out;
  }

  // "default" alone, or type and value joined by ':', such as "domain:example.com".
  static std::string RuleId(const TRule& aRule) {
    return aRule.Type == "default" ? std::string("default") : aRule.Type + ":" + aRule.Value;
  }

  json RenderRule(const TRule& aRule) const {
    // A deleted rule renders with role "none", which is how an acl sync reports its removal.
    json scope = {{"type", aRule.Type}};
    if (aRule.Type != "default") scope["value"] = aRule.Value;
    return {{"kind", "calendar#aclRule"},
            {"etag", aRule.ETag},
            {"id", RuleId(aRule)},
            {"scope", scope},
            {"role", aRule.Deleted ? "none" : RoleName(aRule.Role)}};
  }

  // ---- Events ----

  std::map<std::string, TZone> FZones;  // zones read so far (only existing ones, so the map stays small)

  // Zone files are read once and cached. A name that cannot be read is not cached, so it is looked
  // up on disk again each time. Pointers into the map stay valid because std::map never moves its
  // elements.
  const TZone* Zone(const std::string& aName) {
    auto it = FZones.find(aName);
    if (it != FZones.end()) return &it->second;
    TZone zone;
    if (!ReadZone(aName, zone)) return nullptr;
    return &FZones.emplace(aName, std::move(zone)).first->second;
  }

  // One of an event's times in milliseconds since 1970. A date is midnight in the calendar's zone; a
  // date-time without offset is read in its own timeZone.
  void EventTime(const json& aTime, const char* aWhich, const std::string& aCalendarZone, bool& aAllDay,
                 int64_t& aMs) {
    // Error messages name aWhich ("start" or "end").
    if (!aTime.is_object()) Fail(400, std::string("Missing ") + aWhich + " time.", "required");
    const TZone* own = nullptr;
    if (aTime.contains("timeZone") && !aTime["timeZone"].is_null()) {
      // A timeZone, when given, must be a readable zone even if the time itself carries an offset.
      if (!aTime["timeZone"].is_string() || !(own = Zone(aTime["timeZone"].get<std::string>())))
        Fail(400, std::string("Invalid time zone definition for ") + aWhich + " time.", "invalid");
    }
    // A date wins when it is a string, and a dateTime next to it is refused. The date's UTC
    // midnight is moved to midnight on the calendar's clock when that zone can be read, so in a
    // calendar at +01:00 the date starts one hour earlier in UTC.
    if (aTime.contains("date") && aTime["date"].is_string()) {
      if (aTime.contains("dateTime") && !aTime["dateTime"].is_null()) Invalid(aWhich);
      aAllDay = true;
      std::string date = aTime["date"].get<std::string>();
      if (date.size() != 10 || !ParseRFC3339(date, aMs, true, false)) Invalid(std::string(aWhich) + ".date");
      if (const TZone* zone = Zone(aCalendarZone)) aMs = zone->LocalToUtcMs(aMs);
      return;
    }
    if (aTime.contains("dateTime") && aTime["dateTime"].is_string()) {
      aAllDay = false;
      std::string text = aTime["dateTime"].get<std::string>();
      // A dateTime with an offset is taken as it is. One without an offset needs the time's own
      // timeZone, on whose clock it is read.
      if (ParseRFC3339(text, aMs, false, true)) return;
      if (!ParseRFC3339(text, aMs, false, false)) Invalid(std::string(aWhich) + ".dateTime");
      if (!own) Fail(400, std::string("Missing time zone definition for ") + aWhich + " time.", "required");
      aMs = own->LocalToUtcMs(aMs);
      return;
    }
    Fail(400, std::string("Missing ") + aWhich + " time.", "required");
  }

  // Dates in both times use the calendar's zone, and a date start with a dateTime end is refused.
  void CheckTimes(const json& aEvent, const TCalendar& aCal, int64_t& aStart, int64_t& aEnd) {
    bool startAllDay = false, endAllDay = false;
    if (!aEvent.contains("start")) Fail(400, "Missing start time.", "required");
    if (!aEvent.contains("end")) Fail(400, "Missing end time.", "required");
    std::string zone = aCal.Data.value("timeZone", std::string("UTC"));
    EventTime(aEvent["start"], "start", zone, startAllDay, aStart);
    EventTime(aEvent["end"], "end", zone, endAllDay, aEnd);
    if (startAllDay != endAllDay)
      Fail(400, "Start and end times must either both be date or both be dateTime.", "invalid");
    // An event may last no time at all; one that ends before it begins is refused.
    if (aEnd < aStart) TimeRangeEmpty();
  }

  // Whether two of an event's times (as EventDateTime objects) stand for the same instant or the same day,
  // however each is written. One that is not a time at all matches nothing.
  bool SameTime(const json& aA, const json& aB, const TCalendar& aCal) {
    // Both sides go through EventTime, so "10:00:00Z" and "11:00:00+01:00" of the same day match.
    // An error from either side makes them differ.
    std::string zone = aCal.Data.value("timeZone", std::string("UTC"));
    bool allDayA = false, allDayB = false;
    int64_t a = 0, b = 0;
    try {
      EventTime(aA, "originalStart", zone, allDayA, a);
      EventTime(aB, "originalStart", zone, allDayB, b);
    } catch (const TError&) {
      return false;
    }
    return allDayA == allDayB && a == b;
  }

  // After the calendar's zone changed: all-day events now begin at another instant.
  // Events are keyed by their id, which their data carries; the search is for an event whose data does not.
  void TouchEvent(const TCalendar& aCal, const TEvent& aEvent) {
    // The address comparison makes sure that the event found under the id is this very object
    // before its key is noted for the change journal.
    auto id = aEvent.Data.find("id");
    if (id != aEvent.Data.end() && id->is_string()) {
      auto it = aCal.Events.find(id->get<std::string>());
      if (it != aCal.Events.end() && &it->second == &aEvent) {
        FTouchedEvents.emplace(aCal.Id, it->first);
        return;
      }
    }
    for (const auto& [key, event] : aCal.Events)
      if (&event == &aEvent) FTouchedEvents.emplace(aCal.Id, key);
  }

  // Recomputes every event's stored instants from its data with the calendar's new zone; an event
  // whose times can no longer be read loses HasTimes. Change stamps and cached texts stay as they
  // were.
  void RetimeAllDay(TCalendar& aCal) {
    for (auto& [id, event] : aCal.Events) {
      try {
        CheckTimes(event.Data, aCal, event.StartMs, event.EndMs);
        event.HasTimes = true;
      } catch (const TError&) {
        event.HasTimes = false;
      }
    }
  }

  void CheckCalendarZone(const json& aData) {
    // An unknown zone name is refused with 400 before anything is stored.
    if (aData.contains("timeZone") && !Zone(aData["timeZone"].get<std::string>()))
      Fail(400, "Invalid time zone.", "invalid");
  }

  // Each string is added lower-cased and followed by a newline, which keeps the end of one member
  // and the start of the next from forming a word q could find.
  static void AppendSearch(std::string& aOut, const json& aValue) {
    if (aValue.is_string()) {
      aOut += Lower(aValue.get<std::string>());
      aOut += '\n';
    }
  }

  // Called after every change of Data, and on load with the stored change. It stamps the etag into
  // Data, notes the event for the journal, and rebuilds the cached text, times, search text and
  // series fields. A cancelled event's cached Text is its short form, so listings show it without
  // the rest.
  void Refresh(TCalendar& aCal, TEvent& aEvent, uint64_t aChange) {
    TouchEvent(aCal, aEvent);
    aEvent.Change = aChange;
    aEvent.ETag = ETagFor(aChange);
    aEvent.Data["etag"] = aEvent.ETag;
    aEvent.Cancelled = aEvent.Data.value("status", std::string()) == "cancelled";
    aEvent.HasTimes = false;
    try {
      CheckTimes(aEvent.Data, aCal, aEvent.StartMs, aEvent.EndMs);
      aEvent.HasTimes = true;
    } catch (const TError&) {
    }
    // updated is read back into UpdatedMs for orderBy=updated and updatedMin; an unreadable value
    // leaves the previous number.
    ParseRFC3339(aEvent.Data.value("updated", std::string()), aEvent.UpdatedMs, false, true);
    aEvent.Search.clear();
    for (const char* name : {"summary", "description", "location"})
      if (aEvent.Data.contains(name)) AppendSearch(aEvent.Search, aEvent.Data[name]);
    // q searches summary, description, location, and the email and display name of the organizer
    // and of every attendee.
    std::vector<const json*> people;
    if (aEvent.Data.contains("organizer")) people.push_back(&aEvent.Data["organizer"]);
    if (aEvent.Data.contains("attendees") && aEvent.Data["attendees"].is_array())
      for (const json& a : aEvent.Data["attendees"]) people.push_back(&a);
    for (const json* person : people)
      if (const json& a = *person; a.is_object())
        for (const char* name : {"email", "displayName"})
          if (a.contains(name)) AppendSearch(aEvent.Search, a[name]);
    aEvent.Text = Dump(aEvent.Cancelled ? CancelledForm(aEvent.Data) : aEvent.Data);
    aEvent.Series = IsSeries(aEvent);
    auto seriesId = aEvent.Data.find("recurringEventId");
    aEvent.HasSeriesId = seriesId != aEvent.Data.end() && seriesId->is_string();
    aEvent.SeriesId = aEvent.HasSeriesId ? seriesId->get<std::string>() : std::string();
    // Calendar-level stamps only grow, so the events listing's etag moves with any event change.
    aCal.EventsChange = std::max(aCal.EventsChange, aChange);
    aCal.UpdatedMs = std::max(aCal.UpdatedMs, aEvent.UpdatedMs);
  }

  // Members a client writes; the rest is the service's.
  static json CleanEventBody(const json& aBody) {
    // Works on a copy; the client's body is left untouched.
    json body = aBody;
    DropReadOnly(body, {"kind", "etag", "htmlLink", "created", "updated", "creator", "organizer", "recurringEventId"});
    return body;
  }

  // "self" marks the entry of the calendar this copy of the event lives on (not the caller's).
  void CompleteAttendees(json& aEvent, const std::string& aCalendarId) {
    // Every attendee must be an object with a string email, and responseStatus defaults to
    // needsAction. self is recomputed against the calendar this copy lives on, so a moved event
    // marks the attendee of its new calendar.
    if (!aEvent.contains("attendees") || !aEvent["attendees"].is_array()) return;
    for (json& a : aEvent["attendees"]) {
      if (!a.is_object()) Invalid("attendees");
      if (!a.contains("email") || !a["email"].is_string())
        Fail(400, "Missing attendee email.", "required");
      if (!a.contains("responseStatus")) a["responseStatus"] = "needsAction";
      std::string email = Lower(a["email"].get<std::string>());
      if (email == Lower(aCalendarId))
        a["self"] = true;
      else
        a.erase("self");
    }
  }

  // A cancelled event as listings show it: a deleted event only says that it is gone, a cancelled instance
  // also which one of its series it was. The event's other members stay kept (an instance's times still
  // decide where it stood) and a read of the event itself shows them.
  static json CancelledForm(const json& aData) {
    // Only members that are present are copied. A deleted single event shows kind, etag, id and
    // status, and an instance adds recurringEventId and originalStartTime.
    json out = json::object();
    for (const char* name : {"kind", "etag", "id", "status", "recurringEventId", "originalStartTime"})
      if (auto it = aData.find(name); it != aData.end()) out[name] = *it;
    return out;
  }

  // The event as a reply shows it, when that differs from its cached text (aWhole: the event itself is asked
  // for, so a cancelled one shows all its members): with maxAttendees beyond the limit only the caller's own
  // entry is listed (attendeesOmitted says so); with a time zone asked for (aZone, a known one) every
  // dateTime is written on that zone's clock. False when the cached text stands.
  bool ReplyText(const TEvent& aEvent, int64_t aMax, const std::string& aZone, std::string& aText,
                 bool aWhole = false) {
    // The first check covers the common case of no maxAttendees, no zone and no whole cancelled
    // event, so the cached Text is sent. The second check repeats it after learning whether the
    // attendee list is long enough to cut.
    if (aMax <= 0 && aZone.empty() && !(aWhole && aEvent.Cancelled)) return false;
    json cancelled;
    const json* source = &aEvent.Data;
    if (aEvent.Cancelled && !aWhole) source = &(cancelled = CancelledForm(aEvent.Data));
    const json& data = *source;
    auto attendees = data.find("attendees");
    // maxAttendees 2 against five attendees keeps only the entry marked self (possibly none) and
    // sets attendeesOmitted; against two attendees nothing is cut.
    bool limit = aMax > 0 && attendees != data.end() && attendees->is_array() &&
                 attendees->size() > static_cast<std::size_t>(aMax);
    if (!limit && aZone.empty() && !(aWhole && aEvent.Cancelled)) return false;
    json copy = data;
    if (limit) {
      json kept = json::array();
      for (const json& a : copy["attendees"])
        if (a.is_object() && a.value("self", false)) kept.push_back(a);
      copy["attendees"] = std::move(kept);
      copy["attendeesOmitted"] = true;
    }
    if (!aZone.empty()) Rezone(copy, aZone);
    aText = Dump(copy);
    return true;
  }

  // The event's times as the same instants on aZone's clock ("2026-03-01T04:00:00-05:00"); their own
  // timeZone members stay, as they name the zone the event was planned in.
  void Rezone(json& aEvent, const std::string& aZone) {
    // originalStartTime is rewritten too, so an instance's slot reads on the same clock as its
    // times. Times that cannot be read are left as written, and dates are never changed.
    for (const char* which : {"start", "end", "originalStartTime"}) {
      auto time = aEvent.find(which);
      if (time == aEvent.end() || !time->is_object()) continue;
      auto dateTime = time->find("dateTime");
      if (dateTime == time->end() || !dateTime->is_string()) continue;
      const std::string text = dateTime->get<std::string>();
      int64_t ms;
      if (!ParseRFC3339(text, ms, false, true)) {
        // Written without an offset: a wall-clock time of the event's own zone.
        auto own = time->find("timeZone");
        const TZone* zone = own != time->end() && own->is_string() ? Zone(own->get<std::string>()) : nullptr;
        if (!zone || !ParseRFC3339(text, ms, false, false)) continue;
        ms = zone->LocalToUtcMs(ms);
      }
      *dateTime = FormatZoned(ms, aZone);
    }
  }

  // Conference data and attachments change only for clients that say they handle them; otherwise the
  // service keeps what the event had.
  static void OptionalMembers(json& aBody, const json* aOld, const TQuery& aQuery, bool aReplace) {
    // conferenceDataVersion must be 0 or 1. Without the client's support the member is removed
    // from the body, and on a full replace the stored value is carried over so the write does not
    // lose it; a patch leaves it untouched.
    bool conference = aQuery.Int("conferenceDataVersion", 0, 1, 0) >= 1;
    bool attachments = aQuery.Bool("supportsAttachments");
    for (auto [name, supported] : {std::pair<const char*, bool>{"conferenceData", conference}, {"attachments", attachments}}) {
      if (supported) continue;
      aBody.erase(name);
      if (aReplace && aOld && aOld->contains(name)) aBody[name] = (*aOld)[name];
    }
  }

  static void CheckReminders(const json& aEvent) {
    // Besides reminders, this checks the event colorId, which must be the plain decimal 1 to 11:
    // "05" fails because it prints back as "5".
    if (aEvent.contains("colorId") && !aEvent["colorId"].is_null()) {
      std::string color = aEvent["colorId"].is_string() ? aEvent["colorId"].get<std::string>() : "";
      int index = std::atoi(color.c_str());
      if (index < 1 || index > 11 || std::to_string(index) != color) Invalid("colorId");
    }
    if (!aEvent.contains("reminders") || !aEvent["reminders"].is_object()) return;
    const json& reminders = aEvent["reminders"];
    const json* overrides = reminders.contains("overrides") ? &reminders["overrides"] : nullptr;
    if (!overrides || overrides->is_null()) return;
    if (!overrides->is_array()) Invalid("reminders.overrides");
    // useDefault true may come with an empty overrides list but not with entries. At most five
    // overrides are allowed, each email or popup, with minutes from 0 to 40320.
    if (reminders.value("useDefault", false) && !overrides->empty())
      Fail(400, "Cannot specify both default reminders and overrides at the same time.",
           "cannotUseDefaultRemindersAndSpecifyOverride");
    if (overrides->size() > 5) Fail(400, "Too many reminders.", "tooManyReminders");
    for (const json& r : *overrides) {
      std::string method = r.is_object() && r.contains("method") && r["method"].is_string() ? r["method"].get<std::string>() : "";
      if (method != "email" && method != "popup") Invalid("reminders.overrides.method");
      if (!r.contains("minutes") || !r["minutes"].is_number_integer() || r["minutes"].get<int64_t>() < 0 ||
          r["minutes"].get<int64_t>() > 40320)
        Invalid("reminders.overrides.minutes");
    }
  }

  static void CheckStatus(const json& aEvent) {
    // Runs the reminder and colour checks first, then allows only the three statuses; a missing
    // status is filled in by the callers.
    CheckReminders(aEvent);
    if (!aEvent.contains("status")) return;
    std::string status = aEvent["status"].is_string() ? aEvent["status"].get<std::string>() : "";
    if (status != "confirmed" && status != "tentative" && status != "cancelled") Invalid("status");
  }

  std::string HtmlLink(const std::string& aEventId, const std::string& aCalendarId) const {
    // The eid is the Base64Url of the event id and calendar id joined by a space, so each
    // calendar's copy has its own link.
    return "https://www.google.com/calendar/event?eid=" + Base64Url(aEventId + " " + aCalendarId);
  }

  // ---- Mail ----

  // Whom a write asks the service to notify: sendUpdates, else the older sendNotifications, else nobody.
  static std::string NotifyChoice(const TQuery& aQuery) {
    // sendUpdates wins when present, even next to sendNotifications, and an unknown value is 400.
    if (aQuery.Has("sendUpdates")) {
      std::string choice = aQuery.Get("sendUpdates");
      if (choice != "all" && choice != "externalOnly" && choice != "none") Invalid("sendUpdates");
      return choice;
    }
    return aQuery.Bool("sendNotifications") ? "all" : "none";
  }

  // The lower-cased text after the last '@', or empty when there is none.
  static std::string Domain(const std::string& aEmail) {
    std::size_t at = aEmail.rfind('@');
    return at == std::string::npos ? std::string() : Lower(aEmail.substr(at + 1));
  }

  // Records a change of an event and whom the service would have e-mailed about it: the attendees the event
  // has after the change (aNew) and those it lost (aOld; all of them for a deletion), but never its organizer
  // nor the one who made the change. A change that asked for no mail is not recorded.
  void RecordMail(const std::string& aCaller, const std::string& aCalendarId, const std::string& aEventId,
                  const char* aMethod, const char* aChange, const std::string& aChoice, const json* aOld,
                  const json* aNew) {
    // The organizer comes from the new data when present, else from the old. Recipients are
    // collected from the new attendees first, then the old, each email once case-insensitively.
    // The organizer, the caller and anyone flagged organizer or self are skipped, and with
    // externalOnly so is anyone in the organizer's domain. Organizer a@x with attendees b@x and
    // c@y and externalOnly mails only c@y.
    if (aChoice == "none") return;
    std::string organizer;
    for (const json* ev : {aNew, aOld})
      if (ev && organizer.empty() && ev->contains("organizer") && (*ev)["organizer"].is_object())
        organizer = Lower((*ev)["organizer"].value("email", std::string()));
    json recipients = json::array();
    {
      std::set<std::string> seen;
      for (const json* ev : {aNew, aOld}) {
        if (!ev || !ev->contains("attendees") || !(*ev)["attendees"].is_array()) continue;
        for (const json& a : (*ev)["attendees"]) {
          if (!a.is_object() || !a.contains("email") || !a["email"].is_string()) continue;
          std::string email = a["email"].get<std::string>(), key = Lower(email);
          if (!seen.insert(key).second) continue;
          if (key == organizer || key == Lower(aCaller) || a.value("organizer", false) || a.value("self", false))
            continue;
          if (aChoice == "externalOnly" && Domain(key) == Domain(organizer)) continue;
          recipients.push_back(email);
        }
      }
    }
    json record = {{"calendarId", aCalendarId}, {"eventId", aEventId},   {"method", aMethod},
                   {"change", aChange},         {"sendUpdates", aChoice}, {"recipients", recipients}};
    // The hook line lists the recipients, or says nobody. The record itself is kept either way,
    // trimmed to the last kMaxMailRecords.
    if (FOnMail) {
      std::string line = std::string("mail ") + aMethod + " " + aCalendarId + " " + aEventId + " " + aChange +
                         " sendUpdates=" + aChoice + " to";
      if (recipients.empty()) line += " nobody";
      for (const json& r : recipients) line += " " + r.get<std::string>();
      FOnMail(line);
    }
    FMail.push_back(std::move(record));
    while (FMail.size() > kMaxMailRecords) FMail.pop_front();
  }

  // ---- Recurring events ----

  // Instances one series may yield to one request: a series without end would otherwise run on for ever.
  static constexpr std::size_t kMaxInstances = 5000;

  // A non-empty recurrence array makes a series unless recurringEventId marks the event as an
  // instance.
  static bool IsSeries(const TEvent& aEvent) {
    const json& d = aEvent.Data;
    return d.contains("recurrence") && d["recurrence"].is_array() && !d["recurrence"].empty() &&
           !d.contains("recurringEventId");
  }
  static bool IsAllDay(const json& aEvent) {
    return aEvent.contains("start") && aEvent["start"].is_object() && aEvent["start"].contains("date") &&
           aEvent["start"]["date"].is_string();
  }
  // The zone a series repeats in: its start's own, else the calendar's.
  std::string SeriesZone(const json& aEvent, const TCalendar& aCal) const {
    // Only a string timeZone on start counts; otherwise the calendar's zone or UTC.
    if (aEvent.contains("start") && aEvent["start"].is_object() && aEvent["start"].contains("timeZone") &&
        aEvent["start"]["timeZone"].is_string())
      return aEvent["start"]["timeZone"].get<std::string>();
    return aCal.Data.value("timeZone", std::string("UTC"));
  }
  // A null zone (an unreadable name) means UTC, and the offset is the one at the instant, floored
  // to whole seconds.
  int64_t ToLocal(const TZone* aZone, int64_t aUtcMs) const {
    return aZone ? aUtcMs + aZone->OffsetAt(FloorDiv(aUtcMs, 1000)) * 1000 : aUtcMs;
  }
  static int64_t ToUtc(const TZone* aZone, int64_t aLocalMs) { return aZone ? aZone->LocalToUtcMs(aLocalMs) : aLocalMs; }
  // Rounds toward minus infinity for positive b: FloorDiv(-1, 1000) is -1, where plain division
  // gives 0.
  static int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

  // A write's recurrence lines: each one the service would take, and the zones they name known.
  void CheckRecurrence(const json& aEvent) {
    // Parse errors become 400 with the parser's own message; zones named by RDATE and EXDATE
    // values must be readable.
    if (!aEvent.contains("recurrence") || aEvent["recurrence"].is_null()) return;
    TduxSandboxRecurrence rec;
    std::string error;
    if (!TduxSandboxRecurrence::Parse(aEvent["recurrence"], rec, error)) Fail(400, error, "invalid");
    for (const auto* dates : {&rec.RDates, &rec.ExDates})
      for (const auto& d : *dates)
        if (!d.Zone.empty() && !Zone(d.Zone)) Fail(400, "Invalid time zone definition.", "invalid");
  }

  // A series repeats on the clock of a named zone (daylight saving moves its instants), so its timed start
  // and end must each name one; an offset alone does not say which zone's rules apply.
  static void CheckSeriesZones(const json& aEvent) {
    if (!aEvent.contains("recurrence") || !aEvent["recurrence"].is_array() || aEvent["recurrence"].empty()) return;
    for (const char* which : {"start", "end"}) {
      const json& time = aEvent[which];
      // All-day times (dates) need no zone and are skipped.
      if (!time.is_object() || !time.contains("dateTime") || !time["dateTime"].is_string()) continue;
      auto zone = time.find("timeZone");
      if (zone == time.end() || !zone->is_string() || zone->get<std::string>().empty())
        Fail(400, std::string("Missing time zone definition for ") + which + " time.", "required");
    }
  }

  // The original starts (instants) of a series' instances that begin in [aFromMs, aStopMs), in rising order.
  // Instances already replaced by an exception are among them. aCapped: kMaxInstances (or the walk from the
  // series' start to aFromMs) cut the list.
  std::vector<int64_t> Expand(const TCalendar& aCal, const TEvent& aEvent, int64_t aFromMs, int64_t aStopMs,
                              bool& aCapped) {
    // Rules are expanded on the series' wall clock (the calendar's for all-day series) from the
    // series' local start, with 86,400,000 ms of slack on each side of the window. The results are
    // turned back into UTC and cut exactly against [aFromMs, aStopMs). The series start is always
    // included, RDATEs add instants, and EXRULE and EXDATE instants are removed by exact equality.
    aCapped = false;
    std::vector<int64_t> out;
    if (!aEvent.HasTimes) return out;
    TduxSandboxRecurrence rec;
    std::string error;
    if (!TduxSandboxRecurrence::Parse(aEvent.Data["recurrence"], rec, error)) return out;
    bool allDay = IsAllDay(aEvent.Data);
    const TZone* zone = Zone(allDay ? aCal.Data.value("timeZone", std::string("UTC")) : SeriesZone(aEvent.Data, aCal));
    int64_t startLocal = ToLocal(zone, aEvent.StartMs);
    // An hour or two of slack on the wall clock; the instants are cut exactly below.
    int64_t stopLocal = aStopMs >= INT64_MAX - 2 * 86400000LL ? INT64_MAX : ToLocal(zone, aStopMs) + 86400000LL;
    // Near the int64 limits the slack would overflow, so an open end stays at the limit: INT64_MAX
    // with no stop and INT64_MIN with no start.
    int64_t fromLocal = aFromMs <= INT64_MIN + 2 * 86400000LL ? INT64_MIN : ToLocal(zone, aFromMs) - 86400000LL;
    auto toLocal = [&](int64_t aUtc) { return ToLocal(zone, aUtc); };
    auto dateUtc = [&](const TduxSandboxRecurrence::TDate& d) {
      if (d.Utc) return d.Ms;
      const TZone* own = d.Zone.empty() ? zone : Zone(d.Zone);
      return ToUtc(own, d.Ms);
    };
    // std::set keeps the instants sorted and without duplicates, which gives the rising order of
    // the result.
    std::set<int64_t> include{aEvent.StartMs}, exclude;
    // Each rule may yield kMaxInstances + 1 instants, one more than a request keeps, so the cap
    // below can notice that a list was cut.
    for (const std::string& rule : rec.RRules) {
      bool capped = false;
      for (int64_t local : SandboxExpandRule(rule, startLocal, allDay, fromLocal, stopLocal, kMaxInstances + 1, toLocal,
                                             capped))
        include.insert(ToUtc(zone, local));
      aCapped = aCapped || capped;
    }
    for (const std::string& rule : rec.ExRules) {
      bool capped = false;
      for (int64_t local : SandboxExpandRule(rule, startLocal, allDay, fromLocal, stopLocal, kMaxInstances + 1, toLocal,
                                             capped))
        exclude.insert(ToUtc(zone, local));
    }
    for (const auto& d : rec.RDates) include.insert(dateUtc(d));
    for (const auto& d : rec.ExDates) exclude.insert(dateUtc(d));
    for (int64_t t : include) {
      if (t < aFromMs) continue;
      if (t >= aStopMs) break;
      if (exclude.count(t)) continue;
      // Once kMaxInstances instants are kept and another is due, aCapped reports the list as cut.
      if (out.size() >= kMaxInstances) {
        aCapped = true;
        break;
      }
      out.push_back(t);
    }
    return out;
  }

  // "<series id>_20260310T080000Z", or "<series id>_20260310" for an all-day series (its date).
  std::string InstanceId(const TCalendar& aCal, const std::string& aSeriesId, const TEvent& aSeries, int64_t aStart) {
    // Timed series use the UTC start: an aStart of 3,600,000 ms after a midnight writes "T010000Z"
    // after the date digits. All-day series write only the date on the calendar's clock.
    char text[32];
    int64_t y;
    unsigned m, d;
    if (IsAllDay(aSeries.Data)) {
      int64_t local = ToLocal(Zone(aCal.Data.value("timeZone", std::string("UTC"))), aStart);
      SandboxCivilFromDays(FloorDiv(local, 86400000), y, m, d);
      std::snprintf(text, sizeof text, "%04lld%02u%02u", static_cast<long long>(y), m, d);
    } else {
      int64_t days = FloorDiv(aStart, 86400000), rest = aStart - days * 86400000;
      SandboxCivilFromDays(days, y, m, d);
      std::snprintf(text, sizeof text, "%04lld%02u%02uT%02d%02d%02dZ", static_cast<long long>(y), m, d,
                    static_cast<int>(rest / 3600000), static_cast<int>(rest / 60000 % 60),
                    static_cast<int>(rest / 1000 % 60));
    }
    return aSeriesId + "_" + text;
  }

  // The series and original start an instance id names, when the series has that instance.
  TEvent* FindInstance(TCalendar& aCal, const std::string& aId, std::string& aSeriesId, int64_t& aStart) {
    // Expands exactly [aStart, aStart + 1), so only that instant can come back; the id is an
    // instance only if the series yields it and no exclusion removed it.
    TEvent* series = ParseInstanceId(aCal, aId, aSeriesId, aStart);
    if (!series) return nullptr;
    bool capped;
    std::vector<int64_t> starts = Expand(aCal, *series, aStart, aStart + 1, capped);
    return !starts.empty() && starts.back() == aStart ? series : nullptr;
  }

  // The generated instances among aIds (ids of stored events are not), rendered; an id its series no longer
  // has is left out. Each series is expanded once.
  std::map<std::string, json> RenderGenerated(TCalendar& aCal, const std::vector<std::string>& aIds) {
    // Ids are grouped by series so that each series is expanded once, over the span from its
    // earliest to its latest asked start. binary_search works because Expand returns rising
    // instants.
    std::map<std::string, std::pair<TEvent*, std::vector<std::pair<std::string, int64_t>>>> bySeries;
    for (const std::string& id : aIds) {
      if (aCal.Events.count(id)) continue;
      std::string seriesId;
      int64_t start;
      if (TEvent* series = ParseInstanceId(aCal, id, seriesId, start)) {
        auto& entry = bySeries[seriesId];
        entry.first = series;
        entry.second.push_back({id, start});
      }
    }
    std::map<std::string, json> out;
    for (auto& [seriesId, entry] : bySeries) {
      int64_t first = INT64_MAX, last = INT64_MIN;
      for (auto& item : entry.second) {
        first = std::min(first, item.second);
        last = std::max(last, item.second);
      }
      bool capped;
      std::vector<int64_t> starts = Expand(aCal, *entry.first, first, last + 1, capped);
      for (auto& [id, start] : entry.second)
        if (std::binary_search(starts.begin(), starts.end(), start))
          out[id] = RenderInstance(aCal, seriesId, *entry.first, start);
    }
    return out;
  }

  // The live series an instance id names and the original start it stands for, not yet checked against the
  // series' rules.
  TEvent* ParseInstanceId(TCalendar& aCal, const std::string& aId, std::string& aSeriesId, int64_t& aStart) {
    // The series id is everything before the last '_', and a cancelled series has no instances.
    // The suffix is a date read on the calendar's clock for all-day series, or 15 date-and-time
    // characters plus 'Z', read as UTC.
    std::size_t cut = aId.rfind('_');
    if (cut == std::string::npos) return nullptr;
    aSeriesId = aId.substr(0, cut);
    auto it = aCal.Events.find(aSeriesId);
    if (it == aCal.Events.end() || !IsSeries(it->second) || it->second.Cancelled) return nullptr;
    std::string stamp = aId.substr(cut + 1);
    bool allDay = IsAllDay(it->second.Data);
    int64_t local;
    if (allDay) {
      if (!SandboxParseICalTime(stamp, true, local)) return nullptr;
      aStart = ToUtc(Zone(aCal.Data.value("timeZone", std::string("UTC"))), local);
    } else {
      if (stamp.size() != 16 || stamp.back() != 'Z' || !SandboxParseICalTime(stamp.substr(0, 15), false, local))
        return nullptr;
      aStart = local;
    }
    return &it->second;
  }

  // An instant as the event's times show it: "2026-03-10T09:00:00+01:00" on the zone's clock.
  std::string FormatZoned(int64_t aUtcMs, const std::string& aZone) {
    // An offset of -18000 s ends the text in "-05:00", +19800 s in "+05:30", and 0 in "Z"; an
    // unknown zone writes UTC.
    const TZone* zone = Zone(aZone);
    int64_t offset = zone ? zone->OffsetAt(FloorDiv(aUtcMs, 1000)) : 0;
    int64_t local = aUtcMs + offset * 1000;
    int64_t days = FloorDiv(local, 86400000), rest = local - days * 86400000;
    int64_t y;
    unsigned m, d;
    SandboxCivilFromDays(days, y, m, d);
    char text[48];
    int n = std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                          static_cast<int>(rest / 3600000), static_cast<int>(rest / 60000 % 60),
                          static_cast<int>(rest / 1000 % 60));
    if (offset == 0) {
      std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "Z");
    } else {
      int64_t a = offset < 0 ? -offset : offset;
      std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%c%02d:%02d", offset < 0 ? '-' : '+',
                    static_cast<int>(a / 3600), static_cast<int>(a / 60 % 60));
    }
    return text;
  }

  json EventTimeAt(int64_t aUtcMs, bool aAllDay, const TCalendar& aCal, const json& aLike) {
    if (aAllDay) {
      int64_t local = ToLocal(Zone(aCal.Data.value("timeZone", std::string("UTC"))), aUtcMs);
      int64_t y;
      unsigned m, d;
      SandboxCivilFromDays(FloorDiv(local + 43200000, 86400000), y, m, d);  // the nearest midnight: days may be 23 or 25 h
      char text[16];
      std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
      return {{"date", text}};
    }
    // A timed instance keeps the series' timeZone member and is written on that zone's clock, else
    // on the calendar's.
    std::string zone = aLike.is_object() && aLike.contains("timeZone") && aLike["timeZone"].is_string()
                           ? aLike["timeZone"].get<std::string>()
                           : aCal.Data.value("timeZone", std::string("UTC"));
    json out = {{"dateTime", FormatZoned(aUtcMs, zone)}};
    if (aLike.is_object() && aLike.contains("timeZone")) out["timeZone"] = aLike["timeZone"];
    return out;
  }

  // One generated instance: the series' members at the instance's times.
  json RenderInstance(const TCalendar& aCal, const std::string& aSeriesId, const TEvent& aSeries, int64_t aStart) {
    // Every member of the series is copied, its etag included, so a write to the instance checks
    // conditions against the series' etag. recurrence is removed, and id, link, recurringEventId
    // and times are replaced. The instance lasts as long as the series' first occurrence.
    json out = aSeries.Data;
    out.erase("recurrence");
    bool allDay = IsAllDay(aSeries.Data);
    std::string id = InstanceId(aCal, aSeriesId, aSeries, aStart);
    out["id"] = id;
    out["htmlLink"] = HtmlLink(id, aCal.Id);
    out["recurringEventId"] = aSeriesId;
    json start = EventTimeAt(aStart, allDay, aCal, aSeries.Data["start"]);
    out["originalStartTime"] = start;
    out["start"] = start;
    out["end"] = EventTimeAt(aStart + (aSeries.EndMs - aSeries.StartMs), allDay, aCal, aSeries.Data["end"]);
    return out;
  }

  // The event a write changes. An instance that has not changed on its own yet becomes an exception of its
  // series (checked against the series' etag, which its generated form carries); should the write fail,
  // the new exception goes again.
  class TExceptionWrite {
  public:
    // A stored event is used as it is after its etag check, and deleting one already cancelled is
    // 410. Otherwise the id must name an instance the series yields. Its rendered form is stored
    // under the instance id with FMade set, so the destructor erases it again unless Keep is
    // called.
    TExceptionWrite(TImpl& aImpl, TCalendar& aCal, const std::string& aId, const TduxSandboxCalendarConditions& aCond,
                    bool aDelete = false)
        : FImpl(aImpl), FCal(aCal), FId(aId) {
      auto it = aCal.Events.find(aId);
      if (it != aCal.Events.end()) {
        FEvent = &it->second;
        if (aDelete && FEvent->Cancelled) Fail(410, "Resource has been deleted", "deleted");
        aImpl.CheckConditions(FEvent->ETag, aCond, false);
        return;
      }
      std::string seriesId;
      int64_t start;
      TEvent* series = aImpl.FindInstance(aCal, aId, seriesId, start);
      if (!series) NotFound();
      aImpl.CheckConditions(series->ETag, aCond, false);
      json data = aImpl.RenderInstance(aCal, seriesId, *series, start);
      // The sequence is taken from the series, so EventUpdate counts up from the series' value.
      data["sequence"] = series->Data.value("sequence", int64_t{0});
      // Inserting into the map leaves pointers to other events valid. The new event has no Change
      // or Text until Refresh runs.
      FEvent = &aCal.Events[aId];
      FEvent->Data = std::move(data);
      FEvent->ETag = series->ETag;
      FMade = true;
    }
    // An exception left behind by a failed write is erased, and the erasure counter moves so page
    // snapshots drop their event pointers, which might name it.
    ~TExceptionWrite() {
      if (FMade) {
        FCal.Events.erase(FId);
        ++FImpl.FEventsErased;
      }
    }
    TEvent& Event() { return *FEvent; }
    // Called after Refresh has run; from then on the exception stays stored.
    void Keep() { FMade = false; }

  private:
    TImpl& FImpl;
    TCalendar& FCal;
    std::string FId;
    TEvent* FEvent = nullptr;
    bool FMade = false;
  };
};

// ---- Store -----------------------------------------------------------------------------------

namespace {
// Declared here because TChangeWatch's destructor needs it before its definition next to the save
// functions.
json CollectChange(TduxSandboxCalendarStore::TImpl& aImpl, uint64_t aBefore);

// Tells the change hook what the guarded operation changed, when it changed anything (every change of kept
// data takes a new change value or adds or drops a channel).
class TChangeWatch {
public:
  // Remembers the counter at the start of the operation; the destructor compares against it.
  explicit TChangeWatch(TduxSandboxCalendarStore::TImpl& aImpl) : FImpl(aImpl), FChange(aImpl.FChange) {}
  // This runs before the lock_guard in Run is released, because it is declared after it. The noted
  // sets are cleared whether or not a hook is set, so they only ever cover one operation.
  ~TChangeWatch() {
    if (FImpl.FOnChange && (FImpl.FChange != FChange || !FImpl.FTouchedChannels.empty() ||
                            !FImpl.FClearedEvents.empty()))
      FImpl.FOnChange(CollectChange(FImpl, FChange));
    FImpl.FTouchedEvents.clear();
    FImpl.FClearedEvents.clear();
    FImpl.FTouchedChannels.clear();
  }

private:
  TduxSandboxCalendarStore::TImpl& FImpl;
  uint64_t FChange;
};

// The body runs under the lock. EnsureUser runs inside the try, so a new caller's primary calendar
// exists before the body looks it up (CalendarInsert reads it with at). A json::type_error from a
// member of the wrong type becomes 400 instead of escaping. Changes made before a failure still
// reach the change hook.
template <class F>
TResult Run(TduxSandboxCalendarStore::TImpl& aImpl, const std::string& aCaller, F&& aBody) {
  std::lock_guard lock(aImpl.FLock);
  TChangeWatch watch(aImpl);
  try {
    if (!aCaller.empty()) aImpl.EnsureUser(aCaller);
    return aBody();
  } catch (const TError& e) {
    TResult r = TResult::Error(e.Status, e.Message, e.Reason);
    r.Domain = e.Domain;
    r.LocationType = e.LocationType;
    r.Location = e.Location;
    return r;
  } catch (const json::type_error& e) {
    // A member of the body with the wrong type ("id": 5 where a text belongs).
    return TResult::Error(400, "Invalid value: " + std::string(e.what()), "invalid");
  }
}

// The result's ETag is copied from the body's etag when that is a string.
TResult JsonResult(const json& aValue) {
  TResult r;
  r.Body = Dump(aValue);
  if (aValue.contains("etag") && aValue["etag"].is_string()) r.ETag = aValue["etag"].get<std::string>();
  return r;
}

// 204 with an empty body.
TResult NoContent() {
  TResult r;
  r.Status = 204;
  return r;
}
}  // namespace

TduxSandboxCalendarStore::TduxSandboxCalendarStore(TduxSandboxCalendarStoreOptions aOptions)
    : FImpl(std::make_unique<TImpl>(std::move(aOptions))) {}

TduxSandboxCalendarStore::~TduxSandboxCalendarStore() = default;

// Replaces the clock for every later timestamp, token age and channel expiry; FEpoch, fixed at
// construction, does not change.
void TduxSandboxCalendarStore::SetClock(std::function<int64_t()> aNowMs) {
  std::lock_guard lock(FImpl->FLock);
  FImpl->FNowMs = std::move(aNowMs);
}

// Applies to tokens already issued too, since the age is checked when a token is read.
void TduxSandboxCalendarStore::SetSyncTokenLifetime(std::chrono::seconds aLifetime) {
  std::lock_guard lock(FImpl->FLock);
  FImpl->FOptions.SyncTokenLifetime = aLifetime;
}

// Goes through TChangeWatch, so a user created here reaches the change hook.
void TduxSandboxCalendarStore::EnsureUser(const std::string& aEmail) {
  std::lock_guard lock(FImpl->FLock);
  TChangeWatch watch(*FImpl);
  FImpl->EnsureUser(aEmail);
}

// Only the exact text "primary" is mapped to the caller.
std::string TduxSandboxCalendarStore::ResolveCalendarId(const std::string& aCaller, const std::string& aCalendarId) {
  return aCalendarId == "primary" ? aCaller : aCalendarId;
}

// The text must carry Z or an offset; aAllowDate also lets a bare date through as midnight UTC.
bool TduxSandboxCalendarStore::ParseTime(const std::string& aText, int64_t& aMs, bool aAllowDate) {
  return ParseRFC3339(aText, aMs, aAllowDate, true);
}

// Floor division keeps times before 1970 correct: -1 ms gives "23:59:59.999Z" of the previous day.
std::string TduxSandboxCalendarStore::FormatTime(int64_t aMs) {
  int64_t days = aMs >= 0 ? aMs / 86400000 : -((-aMs + 86399999) / 86400000);
  int64_t rest = aMs - days * 86400000;
  int64_t y;
  unsigned m, d;
  SandboxCivilFromDays(days, y, m, d);
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m, d,
                static_cast<int>(rest / 3600000), static_cast<int>(rest / 60000 % 60),
                static_cast<int>(rest / 1000 % 60), static_cast<int>(rest % 1000));
  return text;
}

// Counts stored events, cancelled ones and exceptions included; generated instances are not
// stored.
std::size_t TduxSandboxCalendarStore::EventCount(const std::string& aCalendarId) const {
  std::lock_guard lock(FImpl->FLock);
  auto it = FImpl->FCalendars.find(aCalendarId);
  return it == FImpl->FCalendars.end() ? 0 : it->second.Events.size();
}

std::size_t TduxSandboxCalendarStore::ChannelCount() const {
  std::lock_guard lock(FImpl->FLock);
  return FImpl->FChannels.size();
}

// ---- calendars ----

TResult TduxSandboxCalendarStore::CalendarGet(const std::string& aCaller, const std::string& aCalendarId,
                                              const TduxSandboxCalendarConditions& aCond) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    // Any access at all is enough to read a calendar's metadata.
    auto& cal = s.Calendar(aCaller, aCalendarId, TRole::FreeBusyReader);
    s.CheckConditions(cal.ETag, aCond, true);
    return JsonResult(s.RenderCalendar(cal));
  });
}

namespace {
// Only the four members a calendar stores are taken, each of which must be a string. Null ones are
// skipped, so a patch erases them separately.
json CalendarMembers(const json& aBody) {
  json data = json::object();
  for (const char* name : {"summary", "description", "location", "timeZone"})
    if (aBody.contains(name) && !aBody[name].is_null()) {
      if (!aBody[name].is_string()) Invalid(name);
      data[name] = aBody[name];
    }
  return data;
}
}  // namespace

TResult TduxSandboxCalendarStore::CalendarInsert(const std::string& aCaller, const json& aBody) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    json data = CalendarMembers(aBody);
    // A new calendar needs a non-empty summary.
    if (!data.contains("summary") || data["summary"].get<std::string>().empty())
      Fail(400, "Missing summary.", "required");
    // The new calendar takes the zone of the creator's primary calendar when none is given; Run's
    // EnsureUser made sure that calendar exists, so at() finds it.
    if (!data.contains("timeZone")) data["timeZone"] = s.FCalendars.at(aCaller).Data.value("timeZone", "UTC");
    s.CheckCalendarZone(data);
    // The id is 26 random base32hex characters plus the group calendar suffix.
    std::string id = RandomBase32Hex(26) + "@group.calendar.google.com";
    TImpl::TCalendar& cal = s.FCalendars[id];
    cal.Id = id;
    cal.Data = std::move(data);
    cal.UpdatedMs = s.FNowMs();
    cal.Change = s.NextChange();
    cal.ETag = s.ETagFor(cal.Change);
    // The creator owns the calendar through a user rule and gets a list entry with the next
    // rotating colour.
    TImpl::TRule& rule = cal.Acl["user:" + aCaller];
    rule.Type = "user";
    rule.Value = aCaller;
    rule.Role = TRole::Owner;
    rule.Change = s.NextChange();
    rule.ETag = s.ETagFor(rule.Change);
    s.AddEntry(s.FUsers[aCaller], id, json::object());
    return JsonResult(s.RenderCalendar(cal));
  });
}

TResult TduxSandboxCalendarStore::CalendarUpdate(const std::string& aCaller, const std::string& aCalendarId,
                                                 const json& aBody, bool aPatch,
                                                 const TduxSandboxCalendarConditions& aCond) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    auto& cal = s.Calendar(aCaller, aCalendarId, TRole::Owner);
    s.CheckConditions(cal.ETag, aCond, false);
    json data = CalendarMembers(aBody);
    // A patch starts from the stored members, erases those the body sets to null, and lays the
    // rest over them. An update replaces them all and keeps only the zone when none is given.
    // Either way the result needs a non-empty summary.
    if (aPatch) {
      json merged = cal.Data;
      for (const char* name : {"summary", "description", "location", "timeZone"})
        if (aBody.contains(name) && aBody[name].is_null()) merged.erase(name);
      for (auto it = data.begin(); it != data.end(); ++it) merged[it.key()] = it.value();
      data = std::move(merged);
    }
    if (!data.contains("summary") || data["summary"].get<std::string>().empty())
      Fail(400, "Missing summary.", "required");
    if (!data.contains("timeZone")) data["timeZone"] = cal.Data.value("timeZone", "UTC");
    s.CheckCalendarZone(data);
    // Compared before the data is replaced; only a change of zone reinterprets the dates of
    // all-day events.
    bool rezoned = data["timeZone"] != cal.Data.value("timeZone", json());
    cal.Data = std::move(data);
    cal.Change = s.NextChange();
    cal.ETag = s.ETagFor(cal.Change);
    cal.UpdatedMs = std::max(cal.UpdatedMs, s.FNowMs());
    if (rezoned) s.RetimeAllDay(cal);
    return JsonResult(s.RenderCalendar(cal));
  });
}

TResult TduxSandboxCalendarStore::CalendarDelete(const std::string& aCaller, const std::string& aCalendarId,
                                                 const TduxSandboxCalendarConditions& aCond) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    auto& cal = s.Calendar(aCaller, aCalendarId, TRole::Owner);
    s.CheckConditions(cal.ETag, aCond, false);
    // Checked after the owner and condition checks.
    if (cal.Primary) Fail(400, "The primary calendar cannot be deleted; clear it instead.", "cannotDeletePrimaryCalendar");
    // The calendar record stays, marked deleted, so list syncs can report it. Its events are
    // dropped at once and noted as cleared for the journal, and the erasure counter voids snapshot
    // event pointers.
    cal.Deleted = true;
    cal.Change = s.NextChange();
    cal.Events.clear();
    s.FClearedEvents.insert(cal.Id);
    ++s.FEventsErased;
    // Every user's entry for the calendar is marked deleted with a new change, so each list sync
    // reports it gone.
    for (auto& [email, user] : s.FUsers) {
      auto it = user.Entries.find(cal.Id);
      if (it != user.Entries.end() && !it->second.Deleted) {
        it->second.Deleted = true;
        it->second.Change = s.NextChange();
      }
    }
    return NoContent();
  });
}

TResult TduxSandboxCalendarStore::CalendarClear(const std::string& aCaller, const std::string& aCalendarId) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    auto& cal = s.Calendar(aCaller, aCalendarId, TRole::Owner);
    // Clearing applies only to a primary calendar; owner access is checked first.
    if (!cal.Primary) Fail(400, "Only the primary calendar can be cleared.", "invalid");
    std::string now = s.Now();
    // Each live event is cancelled with its own change and kept, so an event sync sees every one
    // go; events already cancelled keep their stamps.
    for (auto& [id, event] : cal.Events) {
      if (event.Cancelled) continue;
      event.Data["status"] = "cancelled";
      event.Data["updated"] = now;
      s.Refresh(cal, event, s.NextChange());
    }
    return NoContent();
  });
}

// ---- calendarList ----

namespace {
// Applies the members of a calendar-list body to an entry's own members.
void ApplyEntryBody(json& aData, const json& aBody, bool aPatch, bool aRgb) {
  // A patch starts from the entry's members. An update starts fresh, resetting selected to false
  // and reminders to empty while keeping colorId and notificationSettings. A null summaryOverride
  // or colorId removes it.
  json next = aPatch ? aData : json::object();
  if (!aPatch) {
    next["selected"] = false;
    next["defaultReminders"] = json::array();
    if (aData.contains("colorId")) next["colorId"] = aData["colorId"];
    if (aData.contains("notificationSettings")) next["notificationSettings"] = aData["notificationSettings"];
  }
  for (const char* name : {"summaryOverride", "colorId"})
    if (aBody.contains(name)) {
      if (aBody[name].is_null()) {
        next.erase(name);
        continue;
      }
      if (!aBody[name].is_string()) Invalid(name);
      next[name] = aBody[name];
    }
  for (const char* name : {"hidden", "selected"})
    if (aBody.contains(name) && !aBody[name].is_null()) {
      if (!aBody[name].is_boolean()) Invalid(name);
      next[name] = aBody[name];
    }
  if (aBody.contains("defaultReminders") && !aBody["defaultReminders"].is_null()) {
    const json& list = aBody["defaultReminders"];
    if (!list.is_array()) Invalid("defaultReminders");
    for (const json& r : list) {
      if (!r.is_object() || !r.contains("method") || !r.contains("minutes"))
        Fail(400, "Missing reminder method or minutes.", "required");
      std::string method = r["method"].is_string() ? r["method"].get<std::string>() : "";
      if (method != "email" && method != "popup") Invalid("defaultReminders.method");
      if (!r["minutes"].is_number_integer() || r["minutes"].get<int64_t>() < 0 || r["minutes"].get<int64_t>() > 40320)
        Invalid("defaultReminders.minutes");
    }
    next["defaultReminders"] = list;
  }
  if (aBody.contains("notificationSettings") && aBody["notificationSettings"].is_object())
    next["notificationSettings"] = aBody["notificationSettings"];
  // colorId must be the plain decimal 1 to 24, so "007" fails.
  if (next.contains("colorId")) {
    int index = std::atoi(next["colorId"].get<std::string>().c_str());
    if (index < 1 || index > 24 || std::to_string(index) != next["colorId"].get<std::string>()) Invalid("colorId");
  }
  // The palette's colours follow colorId, but a patch that names no colour keeps the ones the entry has (custom
  // ones included): a patch changes only what it names.
  const bool keepColours = aPatch && !aBody.contains("colorId") && next.contains("backgroundColor") &&
                           next.contains("foregroundColor");
  if (!keepColours) TduxSandboxCalendarStore::TImpl::SetPaletteColors(next);
  // With colorRgbFormat, both colours in the body must be valid "#rrggbb"; a body giving only one
  // fails on the other. colorId becomes the nearest palette entry, and the exact colours are kept
  // lower-cased.
  if (aRgb && (aBody.contains("backgroundColor") || aBody.contains("foregroundColor"))) {
    int bg[3], fg[3];
    std::string background = aBody.value("backgroundColor", std::string());
    std::string foreground = aBody.value("foregroundColor", std::string());
    if (!ParseRgb(background, bg)) Invalid("backgroundColor");
    if (!ParseRgb(foreground, fg)) Invalid("foregroundColor");
    next["colorId"] = std::to_string(NearestColorId(bg));
    next["backgroundColor"] = Lower(background);
    next["foregroundColor"] = Lower(foreground);
  }
  aData = std::move(next);
}
}  // namespace

TResult TduxSandboxCalendarStore::CalendarListList(const std::string& aCaller,
                                                   const TduxSandboxCalendarParams& aParams) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    TQuery q(aParams);
    // Default page of 100, at most 250.
    std::size_t max = q.MaxResults(100, 250);
    std::string syncToken = q.Get("syncToken");
    TRole minRole = TRole::None;
    if (q.Has("minAccessRole") && (!ParseRole(q.Get("minAccessRole"), minRole) || minRole == TRole::None))
      Invalid("minAccessRole");
    bool showDeleted = q.Bool("showDeleted"), showHidden = q.Bool("showHidden");
    std::string scope = "l:" + aCaller;
    uint64_t since = 0;
    bool sync = !syncToken.empty();
    if (sync) {
      // A sync cannot be narrowed by role.
      if (q.Has("minAccessRole"))
        Fail(400, "The minAccessRole parameter cannot be used with a sync token.", "invalid");
      since = s.ReadSyncToken(scope, syncToken);
    }
    TImpl::TUser& user = s.FUsers[aCaller];
    // A sync takes every entry changed since the token, deleted or hidden ones included,
    // regardless of the filters. A normal listing drops deleted entries unless showDeleted, hidden
    // ones unless showHidden, and those below minAccessRole. Deleted items belong to the listing
    // only for a sync or showDeleted.
    TImpl::TPage page = s.Page(scope, q.Get("pageToken"), max, [&] {
      std::vector<std::string> ids;
      for (auto& [id, entry] : user.Entries) {
        const TImpl::TCalendar& cal = s.FCalendars.at(id);
        bool deleted = entry.Deleted || cal.Deleted;
        if (sync) {
          if (s.EntryChange(entry, cal) <= since) continue;
        } else {
          if (deleted && !showDeleted) continue;
          if (entry.Data.value("hidden", false) && !showHidden) continue;
          if (s.RoleOf(cal, aCaller) < minRole) continue;
        }
        ids.push_back(id);
      }
      return ids;
    }, sync || showDeleted);
    // The collection etag is the store's current counter, so it moves with any change anywhere.
    json out = {{"kind", "calendar#calendarList"}, {"etag", s.ETagFor(s.FChange)}};
    if (!page.NextPageToken.empty()) out["nextPageToken"] = page.NextPageToken;
    if (!page.NextSyncToken.empty()) out["nextSyncToken"] = page.NextSyncToken;
    json items = json::array();
    for (const std::string& id : page.Ids) {
      auto it = user.Entries.find(id);
      if (it == user.Entries.end()) continue;
      // On later pages, entries deleted since the first page are left out unless the listing
      // includes deleted ones.
      if (!page.IncludeDeleted && (it->second.Deleted || s.FCalendars.at(id).Deleted)) continue;
      items.push_back(s.RenderEntry(aCaller, id, it->second));
    }
    out["items"] = std::move(items);
    return JsonResult(out);
  });
}

TResult TduxSandboxCalendarStore::CalendarListGet(const std::string& aCaller, const std::string& aCalendarId,
                                                  const TduxSandboxCalendarConditions& aCond) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    // No acl check is made: a user sees whatever is in their own list. Conditions are checked
    // against the rendered etag, which combines entry and calendar changes.
    std::string id = ResolveCalendarId(aCaller, aCalendarId);
    auto& entries = s.FUsers[aCaller].Entries;
    auto it = entries.find(id);
    if (it == entries.end() || it->second.Deleted || s.FCalendars.at(id).Deleted) NotFound();
    json out = s.RenderEntry(aCaller, id, it->second);
    s.CheckConditions(out["etag"].get<std::string>(), aCond, true);
    return JsonResult(out);
  });
}

TResult TduxSandboxCalendarStore::CalendarListInsert(const std::string& aCaller, const json& aBody,
                                                     const TduxSandboxCalendarParams& aParams) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    TQuery q(aParams);
    bool rgb = q.Bool("colorRgbFormat");
    if (!aBody.contains("id") || !aBody["id"].is_string() || aBody["id"].get<std::string>().empty())
      Fail(400, "Missing calendar id.", "required");
    std::string id = ResolveCalendarId(aCaller, aBody["id"].get<std::string>());
    // The caller needs some access to the calendar; the call only serves to fail with 404 or 403.
    s.Calendar(aCaller, id, TRole::FreeBusyReader);
    TImpl::TUser& user = s.FUsers[aCaller];
    json data = json::object();
    auto it = user.Entries.find(id);
    if (it != user.Entries.end()) data = it->second.Data;
    // An entry already in the list, even a deleted one, is treated as a patch of its members; a
    // new one as an update starting from nothing.
    ApplyEntryBody(data, aBody, it != user.Entries.end(), rgb);
    if (!aBody.contains("selected")) data["selected"] = true;
    // With no colour chosen, colorId stays absent, so AddEntry gives the next rotating colour and
    // SetPaletteColors the matching background.
    if (it == user.Entries.end() && !aBody.contains("colorId") && !(rgb && aBody.contains("backgroundColor")))
      data.erase("colorId");
    s.AddEntry(user, id, std::move(data));
    if (rgb && aBody.contains("backgroundColor")) {
      // AddEntry set the palette colours of the chosen id; the caller's own colours win.
      json& stored = user.Entries[id].Data;
      stored["backgroundColor"] = Lower(aBody.value("backgroundColor", std::string()));
      stored["foregroundColor"] = Lower(aBody.value("foregroundColor", std::string()));
    }
    return JsonResult(s.RenderEntry(aCaller, id, user.Entries[id]));
  });
}

TResult TduxSandboxCalendarStore::CalendarListUpdate(const std::string& aCaller, const std::string& aCalendarId,
                                                     const json& aBody, bool aPatch,
                                                     const TduxSandboxCalendarParams& aParams,
                                                     const TduxSandboxCalendarConditions& aCond) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    TQuery q(aParams);
    bool rgb = q.Bool("colorRgbFormat");
    std::string id = ResolveCalendarId(aCaller, aCalendarId);
    auto& entries = s.FUsers[aCaller].Entries;
    auto it = entries.find(id);
    if (it == entries.end() || it->second.Deleted || s.FCalendars.at(id).Deleted) NotFound();
    // Conditions use the same combined etag RenderEntry shows.
    s.CheckConditions(s.ETagFor(s.EntryChange(it->second, s.FCalendars.at(id))), aCond, false);
    ApplyEntryBody(it->second.Data, aBody, aPatch, rgb);
    it->second.Change = s.NextChange();
    return JsonResult(s.RenderEntry(aCaller, id, it->second));
  });
}

TResult TduxSandboxCalendarStore::CalendarListDelete(const std::string& aCaller, const std::string& aCalendarId,
                                                     const TduxSandboxCalendarConditions& aCond) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    std::string id = ResolveCalendarId(aCaller, aCalendarId);
    auto& entries = s.FUsers[aCaller].Entries;
    auto it = entries.find(id);
    if (it == entries.end() || it->second.Deleted || s.FCalendars.at(id).Deleted) NotFound();
    s.CheckConditions(s.ETagFor(s.EntryChange(it->second, s.FCalendars.at(id))), aCond, false);
    // The check is on the resolved id, so "primary" is covered too.
    if (id == aCaller) Fail(400, "The primary calendar cannot be removed from the calendar list.", "invalid");
    it->second.Deleted = true;
    it->second.Change = s.NextChange();
    return NoContent();
  });
}

// ---- acl ----

TResult TduxSandboxCalendarStore::AclList(const std::string& aCaller, const std::string& aCalendarId,
                                          const TduxSandboxCalendarParams& aParams) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    // Only owners may list the rules.
    auto& cal = s.Calendar(aCaller, aCalendarId, TRole::Owner);
    TQuery q(aParams);
    std::size_t max = q.MaxResults(100, 250);
    bool showDeleted = q.Bool("showDeleted");
    std::string scope = "a:" + cal.Id;
    bool sync = q.Has("syncToken") && !q.Get("syncToken").empty();
    uint64_t since = sync ? s.ReadSyncToken(scope, q.Get("syncToken")) : 0;
    TImpl::TPage page = s.Page(scope, q.Get("pageToken"), max, [&] {
      std::vector<std::string> ids;
      for (auto& [id, rule] : cal.Acl) {
        // A sync takes every rule changed since the token, deleted ones included; otherwise
        // deleted rules appear only with showDeleted. Deleted items belong to the listing for a
        // sync or showDeleted.
        if (sync ? rule.Change <= since : (rule.Deleted && !showDeleted)) continue;
        ids.push_back(id);
      }
      return ids;
    }, sync || showDeleted);
    json out = {{"kind", "calendar#acl"}, {"etag", s.ETagFor(s.FChange)}};
    if (!page.NextPageToken.empty()) out["nextPageToken"] = page.NextPageToken;
    if (!page.NextSyncToken.empty()) out["nextSyncToken"] = page.NextSyncToken;
    json items = json::array();
    for (const std::string& id : page.Ids)
      if (auto it = cal.Acl.find(id); it != cal.Acl.end() && (page.IncludeDeleted || !it->second.Deleted))
        items.push_back(s.RenderRule(it->second));
    out["items"] = std::move(items);
    return JsonResult(out);
  });
}

TResult TduxSandboxCalendarStore::AclGet(const std::string& aCaller, const std::string& aCalendarId,
                                         const std::string& aRuleId, const TduxSandboxCalendarConditions& aCond) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    auto& cal = s.Calendar(aCaller, aCalendarId, TRole::Owner);
    // Rule ids are exact keys; stored values of user, group and domain rules are lower-case.
    auto it = cal.Acl.find(aRuleId);
    if (it == cal.Acl.end() || it->second.Deleted) NotFound();
    s.CheckConditions(it->second.ETag, aCond, true);
    return JsonResult(s.RenderRule(it->second));
  });
}

namespace {
// role is required and must be one of the five names, "none" included.
TRole BodyRole(const json& aBody) {
  if (!aBody.contains("role") || aBody["role"].is_null()) Fail(400, "Missing role.", "required");
  TRole role;
  if (!aBody["role"].is_string() || !ParseRole(aBody["role"].get<std::string>(), role)) Invalid("role");
  return role;
}
}  // namespace

TResult TduxSandboxCalendarStore::AclInsert(const std::string& aCaller, const std::string& aCalendarId,
                                            const json& aBody) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    auto& cal = s.Calendar(aCaller, aCalendarId, TRole::Owner);
    if (!aBody.contains("scope") || !aBody["scope"].is_object()) Fail(400, "Missing scope.", "required");
    const json& scope = aBody["scope"];
    std::string type = scope.value("type", std::string());
    if (type.empty()) Fail(400, "Missing scope type.", "required");
    // Four scope types are known; every one except default needs a value.
    if (type != "default" && type != "user" && type != "group" && type != "domain") Invalid("scope.type");
    std::string value;
    if (type != "default") {
      value = scope.value("value", std::string());
      if (value.empty()) Fail(400, "Missing scope value.", "required");
    }
    TRole role = BodyRole(aBody);
    TImpl::TRule rule;
    rule.Type = type;
    // Values of user, group and domain rules are stored lower-cased, so "user:X@Y" and "user:x@y"
    // are the same rule.
    rule.Value = type == "user" || type == "group" || type == "domain" ? Lower(value) : value;
    std::string id = TImpl::RuleId(rule);
    // The caller cannot give themselves a user rule, whatever its role.
    if (type == "user" && Lower(value) == Lower(aCaller)) Fail(403, "Cannot change your own access level.", "cannotChangeOwnAcl");
    // A rule for a scope that already has one overwrites it and undeletes it, with a new change.
    TImpl::TRule& stored = cal.Acl[id];
    stored.Type = rule.Type;
    stored.Value = rule.Value;
    stored.Role = role;
    stored.Deleted = false;
    stored.Change = s.NextChange();
    stored.ETag = s.ETagFor(stored.Change);
    // A user granted access finds the calendar in their list.
    if (type == "user" && role > TRole::None) {
      s.EnsureUser(rule.Value);
      TImpl::TUser& user = s.FUsers[rule.Value];
      auto it = user.Entries.find(cal.Id);
      if (it == user.Entries.end() || it->second.Deleted) s.AddEntry(user, cal.Id, json::object());
    }
    // Every list entry of this calendar gets a new change, since the accessRole those entries show
    // may have changed.
    for (auto& [email, user] : s.FUsers)
      if (auto it = user.Entries.find(cal.Id); it != user.Entries.end()) it->second.Change = s.NextChange();
    return JsonResult(s.RenderRule(stored));
  });
}

TResult TduxSandboxCalendarStore::AclUpdate(const std::string& aCaller, const std::string& aCalendarId,
                                            const std::string& aRuleId, const json& aBody, bool aPatch,
                                            const TduxSandboxCalendarConditions& aCond) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    auto& cal = s.Calendar(aCaller, aCalendarId, TRole::Owner);
    auto it = cal.Acl.find(aRuleId);
    if (it == cal.Acl.end() || it->second.Deleted) NotFound();
    TImpl::TRule& rule = it->second;
    s.CheckConditions(rule.ETag, aCond, false);
    if (aBody.contains("scope") && aBody["scope"].is_object()) {
      const json& scope = aBody["scope"];
      // The body may repeat the scope but not change it; values are compared lower-cased, and for
      // the default rule only the type.
      if (scope.value("type", rule.Type) != rule.Type ||
          (rule.Type != "default" && Lower(scope.value("value", rule.Value)) != rule.Value))
        Fail(400, "The scope of a rule cannot be changed.", "invalid");
    }
    TRole role = rule.Role;
    // A patch without role keeps the old one; an update must give a role.
    if (!aPatch || aBody.contains("role")) role = BodyRole(aBody);
    // Changing one's own role is refused, but restating it is allowed.
    if (rule.Type == "user" && rule.Value == Lower(aCaller) && role != rule.Role)
      Fail(403, "Cannot change your own access level.", "cannotChangeOwnAcl");
    rule.Role = role;
    rule.Change = s.NextChange();
    rule.ETag = s.ETagFor(rule.Change);
    for (auto& [email, user] : s.FUsers)
      if (auto e = user.Entries.find(cal.Id); e != user.Entries.end()) e->second.Change = s.NextChange();
    return JsonResult(s.RenderRule(rule));
  });
}

TResult TduxSandboxCalendarStore::AclDelete(const std::string& aCaller, const std::string& aCalendarId,
                                            const std::string& aRuleId, const TduxSandboxCalendarConditions& aCond) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    auto& cal = s.Calendar(aCaller, aCalendarId, TRole::Owner);
    auto it = cal.Acl.find(aRuleId);
    if (it == cal.Acl.end() || it->second.Deleted) NotFound();
    TImpl::TRule& rule = it->second;
    s.CheckConditions(rule.ETag, aCond, false);
    // The caller's own user rule cannot be deleted.
    if (rule.Type == "user" && rule.Value == Lower(aCaller))
      Fail(403, "Cannot change your own access level.", "cannotChangeOwnAcl");
    rule.Deleted = true;
    rule.Change = s.NextChange();
    rule.ETag = s.ETagFor(rule.Change);
    for (auto& [email, user] : s.FUsers)
      if (auto e = user.Entries.find(cal.Id); e != user.Entries.end()) {
        // Only the user the deleted rule named can lose the entry, and only when no default or
        // domain rule still gives access.
        e->second.Change = s.NextChange();
        // Without access the calendar leaves the user's list.
        if (rule.Type == "user" && email == rule.Value && s.RoleOf(cal, email) == TRole::None)
          e->second.Deleted = true;
      }
    return NoContent();
  });
}

// ---- events ----

TResult TduxSandboxCalendarStore::EventList(const std::string& aCaller, const std::string& aCalendarId,
                                            const TduxSandboxCalendarParams& aParams) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    // Events need at least reader access; a free/busy reader gets 403 forbidden.
    auto& cal = s.Calendar(aCaller, aCalendarId, TRole::Reader);
    TQuery q(aParams);
    // Default page of 250, at most 2500.
    std::size_t max = q.MaxResults(250, 2500);
    std::string syncToken = q.Get("syncToken");
    bool sync = !syncToken.empty();
    // A sync continues a change feed, so every filter that shapes a listing is refused with it.
    if (sync)
      for (const char* name : {"iCalUID", "orderBy", "privateExtendedProperty", "q", "sharedExtendedProperty",
                               "timeMin", "timeMax", "updatedMin"})
        if (q.Has(name))
          Fail(400, std::string("The parameter ") + name + " cannot be used together with a sync token.", "invalid");
    bool showDeleted = q.Bool("showDeleted");
    bool singleEvents = q.Bool("singleEvents");
    // showHiddenInvitations is only checked to be a valid boolean.
    q.Bool("showHiddenInvitations");
    std::string orderBy = q.Get("orderBy");
    if (q.Has("orderBy") && orderBy != "startTime" && orderBy != "updated") Invalid("orderBy");
    // startTime order needs singleEvents.
    if (orderBy == "startTime" && !singleEvents)
      FailParameter(400, "The requested ordering is not available for the particular query.", "invalid", "orderBy");
    bool hasMin = q.Has("timeMin"), hasMax = q.Has("timeMax"), hasUpdated = q.Has("updatedMin");
    int64_t timeMin = hasMin ? q.Time("timeMin") : 0, timeMax = hasMax ? q.Time("timeMax") : 0;
    int64_t updatedMin = hasUpdated ? q.Time("updatedMin") : 0;
    // A window is half-open: one that ends where it begins holds nothing.
    if (hasMin && hasMax && timeMax <= timeMin) TimeRangeEmpty();
    std::string iCalUID = q.Get("iCalUID");
    bool hasICal = q.Has("iCalUID");
    std::vector<std::string> words;
    {
      // q is split on spaces and tabs into lower-case words, and an event matches only if every
      // word occurs in its Search text, so "team sync" finds "Sync of the team".
      std::string text = Lower(q.Get("q")), word;
      for (char c : text + " ") {
        if (c == ' ' || c == '\t') {
          if (!word.empty()) words.push_back(word);
          word.clear();
        } else {
          word += c;
        }
      }
    }
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> props;
    // Each filter is name=value with a non-empty name, and every filter must match the event's
    // private or shared extendedProperties exactly.
    for (const char* kind : {"private", "shared"})
      for (const std::string& filter : q.All(std::string(kind) + "ExtendedProperty")) {
        std::size_t eq = filter.find('=');
        if (eq == std::string::npos || eq == 0) Invalid(std::string(kind) + "ExtendedProperty");
        props.push_back({kind, {filter.substr(0, eq), filter.substr(eq + 1)}});
      }
    std::vector<std::string> eventTypes = q.All("eventTypes");
    // 0, used when the parameter is absent, means no attendee is cut.
    int64_t maxAttendees = q.Int("maxAttendees", 1, INT32_MAX, 0);
    std::string zone = q.Get("timeZone");
    // The zone must be readable before any listing is built.
    if (q.Has("timeZone") && !s.Zone(zone)) Invalid("timeZone");
    std::string scope = "e:" + cal.Id;
    uint64_t since = sync ? s.ReadSyncToken(scope, syncToken) : 0;

    // Listed items: stored events, or with singleEvents the generated instances of series too.
    struct TMatch {
      std::string Id;
      int64_t StartMs, UpdatedMs;
      TImpl::TEvent* Event;  // null for a generated instance
    };
    // The stored series an instance belongs to, found through the id Refresh cached; null for
    // other events or when the series is not stored.
    auto seriesOf = [&](const TImpl::TEvent& aEvent) -> const TImpl::TEvent* {
      if (!aEvent.HasSeriesId) return nullptr;
      auto it = cal.Events.find(aEvent.SeriesId);
      return it == cal.Events.end() ? nullptr : &it->second;
    };
    std::vector<TImpl::TEvent*> matchedEvents;
    // This match runs only for a first page; later pages take their ids from the snapshot.
    TImpl::TPage page = s.Page(scope, q.Get("pageToken"), max, [&] {
      std::vector<TMatch> matched;
      matched.reserve(cal.Events.size());
      for (auto& item : cal.Events) {
        TImpl::TEvent& ev = item.second;
        if (sync) {
          // A sync reports every stored event changed since the token, cancelled or not, with no
          // filter and no expansion.
          if (ev.Change <= since) continue;
          matched.push_back({item.first, ev.StartMs, ev.UpdatedMs, &ev});
          continue;
        }
        const TImpl::TEvent* series = seriesOf(ev);
        // An instance counts as cancelled when its series is.
        bool cancelled = ev.Cancelled || (series && series->Cancelled);
        // Without singleEvents the cancelled instances of a live series belong to it and are listed.
        bool keepCancelled = showDeleted || hasUpdated || (!singleEvents && ev.Cancelled && series && !series->Cancelled);
        if (cancelled && !keepCancelled) continue;
        if (hasUpdated && ev.UpdatedMs < updatedMin) continue;
        // An event without readable times cannot fall in a window.
        if ((hasMin || hasMax) && !ev.HasTimes) continue;
        bool isSeries = ev.Series;
        bool expand = isSeries && singleEvents && !ev.Cancelled;
        std::vector<int64_t> starts;
        // A live series is expanded when instances are listed, and also when only a window is
        // asked, to learn whether any occurrence falls in it. The walk starts one event length
        // before timeMin, so an occurrence that began earlier but still runs into the window is
        // found, and those ending at or before timeMin are then dropped. With a one-hour daily
        // series and timeMin 10:30, the 10:00 occurrence stays.
        if (isSeries && !ev.Cancelled && (expand || hasMin || hasMax)) {
          bool capped = false;
          int64_t length = ev.EndMs - ev.StartMs;
          starts = s.Expand(cal, ev, hasMin ? timeMin - length : INT64_MIN, hasMax ? timeMax : INT64_MAX, capped);
          if (hasMin)
            starts.erase(std::remove_if(starts.begin(), starts.end(), [&](int64_t t) { return t + length <= timeMin; }),
                         starts.end());
          // Without singleEvents a series is listed as one item when some occurrence lies in the
          // window, or when the walk was capped and could not tell.
          if (!expand && starts.empty() && !capped) continue;
        } else {
          // Window test for single items: it starts before timeMax and ends after timeMin, so a
          // zero-length event exactly at timeMin is left out.
          if (hasMax && !(ev.StartMs < timeMax)) continue;
          if (hasMin && !(ev.EndMs > timeMin)) continue;
        }
        if (hasICal && ev.Data.value("iCalUID", std::string()) != iCalUID) continue;
        bool all = true;
        for (const std::string& w : words)
          if (ev.Search.find(w) == std::string::npos) {
            all = false;
            break;
          }
        if (!all) continue;
        for (auto& [kind, nv] : props) {
          const json* ext = ev.Data.contains("extendedProperties") ? &ev.Data["extendedProperties"] : nullptr;
          if (!ext || !ext->is_object() || !ext->contains(kind) || !(*ext)[kind].is_object() ||
              !(*ext)[kind].contains(nv.first) || (*ext)[kind][nv.first] != nv.second) {
            all = false;
            break;
          }
        }
        if (!all) continue;
        if (!eventTypes.empty() &&
            std::find(eventTypes.begin(), eventTypes.end(), ev.Data.value("eventType", std::string("default"))) ==
                eventTypes.end())
          continue;
        if (!expand) {
          matched.push_back({item.first, ev.StartMs, ev.UpdatedMs, &ev});
          continue;
        }
        // Instances changed on their own are stored events and listed as such.
        for (int64_t start : starts) {
          // An occurrence whose exception is stored is skipped here; the exception is listed as a
          // stored event of its own if it passes the filters.
          std::string id = s.InstanceId(cal, item.first, ev, start);
          if (!cal.Events.count(id)) matched.push_back({std::move(id), start, ev.UpdatedMs, nullptr});
        }
      }
      // Ties break on id, so the order is total and later pages stay stable. Without orderBy items
      // come in id order, each series' generated instances right after the series' own place.
      if (orderBy == "startTime")
        std::stable_sort(matched.begin(), matched.end(), [](const TMatch& a, const TMatch& b) {
          return std::tie(a.StartMs, a.Id) < std::tie(b.StartMs, b.Id);
        });
      else if (orderBy == "updated")
        std::stable_sort(matched.begin(), matched.end(), [](const TMatch& a, const TMatch& b) {
          return std::tie(a.UpdatedMs, a.Id) < std::tie(b.UpdatedMs, b.Id);
        });
      std::vector<std::string> ids;
      ids.reserve(matched.size());
      // matchedEvents is filled beside the ids, one pointer or null per id, and handed to Page,
      // which keeps it in the snapshot.
      matchedEvents.reserve(matched.size());
      for (TMatch& item : matched) {
        ids.push_back(std::move(item.Id));
        matchedEvents.push_back(item.Event);
      }
      return ids;
    }, sync || showDeleted || hasUpdated, &matchedEvents);

    // The etag moves with any event change and with a change of the calendar itself.
    json head = {{"kind", "calendar#events"},
                 {"etag", s.ETagFor(std::max(cal.EventsChange, cal.Change))},
                 {"summary", cal.Data.value("summary", std::string())},
                 {"updated", FormatTime(cal.UpdatedMs)},
                 {"timeZone", q.Has("timeZone") ? q.Get("timeZone") : cal.Data.value("timeZone", std::string("UTC"))},
                 {"accessRole", RoleName(s.RoleOf(cal, aCaller))}};
    if (cal.Data.contains("description")) head["description"] = cal.Data["description"];
    json reminders = json::array();
    if (auto& entries = s.FUsers[aCaller].Entries; entries.count(cal.Id))
      reminders = entries[cal.Id].Data.value("defaultReminders", json::array());
    head["defaultReminders"] = reminders;
    if (!page.NextPageToken.empty()) head["nextPageToken"] = page.NextPageToken;
    // Only a listing a sync may go on from gives a token: not one in an order of its own or of expanded
    // instances, which a sync (changed events in no order) could not continue.
    bool continuable = sync || (!q.Has("orderBy") && !singleEvents);
    if (!page.NextSyncToken.empty() && continuable) head["nextSyncToken"] = page.NextSyncToken;
    TResult r;
    r.ETag = head["etag"].get<std::string>();
    // The head is dumped without items; its closing brace is cut off below so items can be
    // appended as text.
    std::string text = Dump(head);
    // The body is built by hand: the head without its last brace, then ,"items":[, the item texts
    // joined by commas, and "]}". size estimates the final length so the body is reserved once.
    std::size_t size = text.size() + 16;
    std::vector<const std::string*> texts;
    texts.reserve(page.Ids.size());
    std::deque<std::string> limited;  // items whose attendees maxAttendees cut
    // The stored event of each id, null for a generated instance: as the listing's snapshot knows them, and
    // an id it knew none for looked up again (an instance may have changed on its own meanwhile). Otherwise
    // one lookup per id; without orderBy a page's ids come in the map's own order, so the event after the
    // last one found is usually the next id's and the tree need not be searched again.
    std::vector<TImpl::TEvent*> stored = std::move(page.Events);
    // Pointers are known only when the page carries one for every id.
    bool known = stored.size() == page.Ids.size();
    stored.resize(page.Ids.size());
    std::vector<std::string> unstored;
    auto next = cal.Events.end();
    for (std::size_t i = 0; i < page.Ids.size(); ++i) {
      // A pointer already known is used as it is; the others, including nulls from the snapshot,
      // are looked up again.
      if (known && stored[i]) continue;
      const std::string& id = page.Ids[i];
      // When the previous lookup's successor holds the wanted id, it is used without a search.
      auto it = next != cal.Events.end() && next->first == id ? next : cal.Events.lower_bound(id);
      next = it;
      if (it != cal.Events.end() && it->first == id) {
        stored[i] = &it->second;
        ++next;
      } else {
        stored[i] = nullptr;
        unstored.push_back(id);
      }
    }
    // All generated instances of the page are rendered together, each series expanded once.
    std::map<std::string, json> generated = s.RenderGenerated(cal, unstored);
    // The events lie scattered over the heap: ask for the next ones' memory before it is needed.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < page.Ids.size(); ++i) {
      if (i + kAhead < stored.size() && stored[i + kAhead]) {
        // Prefetch hints (a GCC and Clang builtin) for two cache lines of an event eight items
        // ahead; they change no result.
        __builtin_prefetch(stored[i + kAhead]);
        __builtin_prefetch(reinterpret_cast<const char*>(stored[i + kAhead]) + 64);
      }
      const std::string& id = page.Ids[i];
      // A stored event is shown when deleted items belong to the listing, when it is live, or when
      // singleEvents is off and it is an instance of a stored series.
      if (TImpl::TEvent* ev = stored[i];
          ev && (page.IncludeDeleted || !ev->Cancelled || (!singleEvents && seriesOf(*ev)))) {
        std::string cut;
        if (s.ReplyText(*ev, maxAttendees, zone, cut)) {
          limited.push_back(std::move(cut));
          texts.push_back(&limited.back());
        } else {
          texts.push_back(&ev->Text);
        }
        size += texts.back()->size() + 1;
      } else if (!ev) {
        // A generated instance, made again from its series (gone when the series lost it meanwhile).
        if (auto found = generated.find(id); found != generated.end()) {
          TImpl::TEvent instance;
          instance.Data = std::move(found->second);
          std::string cut;
          // A generated instance has no cached text, so it is dumped here unless ReplyText already
          // made its reply form.
          limited.push_back(s.ReplyText(instance, maxAttendees, zone, cut) ? std::move(cut) : Dump(instance.Data));
          texts.push_back(&limited.back());
          size += texts.back()->size() + 1;
        }
      }
    }
    r.Body.reserve(size);
    // Appends all of the head but its closing brace.
    r.Body.append(text, 0, text.size() - 1);
    r.Body += ",\"items\":[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i + 2 < texts.size()) __builtin_prefetch(texts[i + 2]->data());
      if (i) r.Body += ',';
      r.Body += *texts[i];
    }
    r.Body += "]}";
    return r;
  });
}

TResult TduxSandboxCalendarStore::EventGet(const std::string& aCaller, const std::string& aCalendarId,
                                           const std::string& aEventId, const TduxSandboxCalendarConditions& aCond,
                                           const TduxSandboxCalendarParams& aParams) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    TQuery q(aParams);
    // Parameters are checked before the calendar, so a bad one is 400 even on a calendar the
    // caller cannot see.
    int64_t maxAttendees = q.Int("maxAttendees", 1, INT32_MAX, 0);
    std::string zone = q.Get("timeZone");
    if (q.Has("timeZone") && !s.Zone(zone)) Invalid("timeZone");
    auto& cal = s.Calendar(aCaller, aCalendarId, TRole::Reader);
    auto it = cal.Events.find(aEventId);
    // An id not stored may name a generated instance; its etag is the series'.
    if (it == cal.Events.end()) {
      // An instance of a series that has not changed on its own: made from the series as asked.
      std::string seriesId;
      int64_t start;
      TImpl::TEvent* series = s.FindInstance(cal, aEventId, seriesId, start);
      if (!series) NotFound();
      TImpl::TEvent instance;
      instance.Data = s.RenderInstance(cal, seriesId, *series, start);
      instance.ETag = series->ETag;
      s.CheckConditions(instance.ETag, aCond, true);
      TResult r;
      if (!s.ReplyText(instance, maxAttendees, zone, r.Body)) r.Body = Dump(instance.Data);
      r.ETag = instance.ETag;
      return r;
    }
    s.CheckConditions(it->second.ETag, aCond, true);
    TResult r;
    // Asked for directly, a cancelled event shows all its members, not the short form listings
    // use.
    if (!s.ReplyText(it->second, maxAttendees, zone, r.Body, true)) r.Body = it->second.Text;
    r.ETag = it->second.ETag;
    return r;
  });
}

namespace {
// The id of a new event: the client's own when it gave a valid one that is free, a made one otherwise.
std::string NewEventId(const TduxSandboxCalendarStore::TImpl::TCalendar& aCal, const json& aEvent) {
  std::string id;
  // An empty id is no id: clients that write every member of the resource send one.
  if (aEvent.contains("id") && !aEvent["id"].is_null() && aEvent["id"] != "") {
    // Ids must be base32hex. A cancelled event still holds its id, so a deleted event's id cannot
    // be used again here.
    if (!aEvent["id"].is_string() || !ValidEventId(aEvent["id"].get<std::string>()))
      Fail(400, "Invalid resource id value.", "invalid");
    id = aEvent["id"].get<std::string>();
    if (aCal.Events.count(id)) Fail(409, "The requested identifier already exists.", "duplicate");
  } else {
    do id = RandomBase32Hex(26);
    while (aCal.Events.count(id));
  }
  return id;
}

// The organizer of the events a calendar makes: the calendar itself.
json CalendarOrganizer(const TduxSandboxCalendarStore::TImpl::TCalendar& aCal) {
  // A secondary calendar adds its summary as display name; a primary one is named only by its
  // email.
  json organizer = {{"email", aCal.Id}, {"self", true}};
  if (!aCal.Primary) organizer["displayName"] = aCal.Data.value("summary", std::string());
  return organizer;
}

// Checks a new event's members and adds those the service owns (insert, import and quick add). An
// organizer already in aEvent stays.
void CompleteNewEvent(TduxSandboxCalendarStore::TImpl& s, const TduxSandboxCalendarStore::TImpl::TCalendar& cal,
                      json& ev, const std::string& id, const std::string& aCaller) {
  // All checks run before any member is added. iCalUID defaults to the id plus "@google.com",
  // sequence to 0, reminders to useDefault, and eventType to default. creator is the caller,
  // marked self when writing to their own calendar.
  int64_t start, end;
  s.CheckTimes(ev, cal, start, end);
  s.CheckRecurrence(ev);
  TduxSandboxCalendarStore::TImpl::CheckSeriesZones(ev);
  TduxSandboxCalendarStore::TImpl::CheckStatus(ev);
  s.CompleteAttendees(ev, cal.Id);
  std::string now = s.Now();
  ev["kind"] = "calendar#event";
  ev["id"] = id;
  if (!ev.contains("status")) ev["status"] = "confirmed";
  ev["htmlLink"] = s.HtmlLink(id, cal.Id);
  ev["created"] = now;
  ev["updated"] = now;
  ev["creator"] = {{"email", aCaller}};
  if (Lower(aCaller) == Lower(cal.Id)) ev["creator"]["self"] = true;
  if (!ev.contains("organizer")) ev["organizer"] = CalendarOrganizer(cal);
  if (!ev.contains("iCalUID") || !ev["iCalUID"].is_string() || ev["iCalUID"].get<std::string>().empty())
    ev["iCalUID"] = id + "@google.com";
  if (!ev.contains("sequence") || !ev["sequence"].is_number_integer()) ev["sequence"] = 0;
  if (!ev.contains("reminders")) ev["reminders"] = {{"useDefault", true}};
  if (!ev.contains("eventType")) ev["eventType"] = "default";
}
}  // namespace

TResult TduxSandboxCalendarStore::EventInsert(const std::string& aCaller, const std::string& aCalendarId,
                                              const json& aBody, const TduxSandboxCalendarParams& aParams) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    TQuery q(aParams);
    // All parameters are read and checked before the calendar is looked up.
    int64_t maxAttendees = q.Int("maxAttendees", 1, INT32_MAX, 0);
    std::string notify = TImpl::NotifyChoice(q);
    auto& cal = s.Calendar(aCaller, aCalendarId, TRole::Writer);
    json ev = TImpl::CleanEventBody(aBody);
    // conferenceData and attachments are dropped unless the client declared support; an insert has
    // nothing to carry over.
    TImpl::OptionalMembers(ev, nullptr, q, false);
    std::string id = NewEventId(cal, ev);
    CompleteNewEvent(s, cal, ev, id, aCaller);
    // The event enters the map only after every check has passed, so a refused insert leaves no
    // trace.
    TImpl::TEvent& stored = cal.Events[id];
    stored.Data = std::move(ev);
    s.Refresh(cal, stored, s.NextChange());
    // Every attendee except the organizer and the caller is a recipient; there is no earlier data.
    s.RecordMail(aCaller, cal.Id, id, "insert", "created", notify, nullptr, &stored.Data);
    TResult r;
    if (!s.ReplyText(stored, maxAttendees, {}, r.Body, true)) r.Body = stored.Text;
    r.ETag = stored.ETag;
    return r;
  });
}

TResult TduxSandboxCalendarStore::EventUpdate(const std::string& aCaller, const std::string& aCalendarId,
                                              const std::string& aEventId, const json& aBody, bool aPatch,
                                              const TduxSandboxCalendarConditions& aCond,
                                              const TduxSandboxCalendarParams& aParams) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    TQuery q(aParams);
    int64_t maxAttendees = q.Int("maxAttendees", 1, INT32_MAX, 0);
    std::string notify = TImpl::NotifyChoice(q);
    auto& cal = s.Calendar(aCaller, aCalendarId, TRole::Writer);
    // A generated instance becomes a stored exception here, and if anything below throws,
    // TExceptionWrite removes it again.
    TImpl::TExceptionWrite made(s, cal, aEventId, aCond);
    TImpl::TEvent& stored = made.Event();
    // Who was invited before the change, for the mail to those it leaves out.
    json before = json::object();
    for (const char* name : {"organizer", "attendees"})
      if (stored.Data.contains(name)) before[name] = stored.Data[name];
    json body = TImpl::CleanEventBody(aBody);
    // An update never changes id or iCalUID; a full update copies them back from the stored event
    // below.
    body.erase("id");
    body.erase("iCalUID");
    const json& old = stored.Data;
    TImpl::OptionalMembers(body, &old, q, !aPatch);
    json next;
    // A patch merges into the stored data; an update takes the body as the whole event.
    if (aPatch) {
      next = old;
      // Times are replaced whole: a date and a dateTime side by side would be neither.
      for (const char* name : {"start", "end", "originalStartTime"})
        if (body.contains(name) && body[name].is_object()) {
          next[name] = body[name];
          body.erase(name);
        }
      MergePatch(next, body);
    } else {
      next = body;
      // On a full update the members the service owns are copied from the stored event. Anything
      // else the body does not name is gone, and status, reminders and eventType are defaulted.
      for (const char* name : {"kind", "id", "htmlLink", "created", "creator", "organizer", "iCalUID",
                               "recurringEventId"})
        if (old.contains(name)) next[name] = old[name];
      if (!next.contains("status")) next["status"] = "confirmed";
      if (!next.contains("reminders")) next["reminders"] = {{"useDefault", true}};
      if (!next.contains("eventType")) next["eventType"] = old.value("eventType", std::string("default"));
    }
    // An instance keeps the slot it was made for and never repeats on its own. A body that names another
    // slot is refused rather than overruled: it was meant for another instance.
    if (old.contains("recurringEventId")) {
      next.erase("recurrence");
      auto given = aBody.find("originalStartTime");
      if (given != aBody.end() && !given->is_null() && old.contains("originalStartTime") &&
          !s.SameTime(*given, old["originalStartTime"], cal))
        Invalid("originalStartTime");
      if (old.contains("originalStartTime")) next["originalStartTime"] = old["originalStartTime"];
    }
    // The checks run on the merged result, so a patch that changes only end is checked against the
    // stored start.
    int64_t start, end;
    s.CheckTimes(next, cal, start, end);
    s.CheckRecurrence(next);
    TImpl::CheckSeriesZones(next);
    TImpl::CheckStatus(next);
    s.CompleteAttendees(next, cal.Id);
    // The sequence counts changes that matter to attendees: anything but the service's bookkeeping.
    json a = old, b = next;
    // Example: sequence 2 and a changed summary give 3, and a body that also sends sequence 7
    // gives 7. A body equal to the stored event apart from etag, updated and sequence keeps 2,
    // whatever sequence it sends.
    for (json* j : {&a, &b}) DropReadOnly(*j, {"etag", "updated", "sequence"});
    int64_t sequence = old.value("sequence", int64_t{0});
    int64_t given = next.contains("sequence") && next["sequence"].is_number_integer() ? next["sequence"].get<int64_t>()
                                                                                     : sequence;
    if (a != b) sequence = std::max(sequence + 1, given);
    next["sequence"] = sequence;
    next["updated"] = s.Now();
    // Data is replaced only now, after every check; Refresh gives it a new change and etag, and
    // Keep makes an instance exception permanent.
    stored.Data = std::move(next);
    s.Refresh(cal, stored, s.NextChange());
    made.Keep();
    // Mail goes to the attendees after the change and to those the change removed, taken from the
    // copy made before.
    s.RecordMail(aCaller, cal.Id, aEventId, aPatch ? "patch" : "update", "updated", notify, &before, &stored.Data);
    TResult r;
    if (!s.ReplyText(stored, maxAttendees, {}, r.Body, true)) r.Body = stored.Text;
    r.ETag = stored.ETag;
    return r;
  });
}

TResult TduxSandboxCalendarStore::EventDelete(const std::string& aCaller, const std::string& aCalendarId,
                                              const std::string& aEventId, const TduxSandboxCalendarConditions& aCond,
                                              const TduxSandboxCalendarParams& aParams) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    // sendUpdates is read before the calendar, so a bad value is 400 first.
    std::string notify = TImpl::NotifyChoice(TQuery(aParams));
    auto& cal = s.Calendar(aCaller, aCalendarId, TRole::Writer);
    TImpl::TExceptionWrite made(s, cal, aEventId, aCond, true);
    TImpl::TEvent& stored = made.Event();
    // The event is kept as cancelled with a new change. Deleting a generated instance stores a
    // cancelled exception, which removes that occurrence from the series.
    stored.Data["status"] = "cancelled";
    stored.Data["updated"] = s.Now();
    s.Refresh(cal, stored, s.NextChange());
    made.Keep();
    // The old data, now cancelled, lists every attendee as losing the event.
    s.RecordMail(aCaller, cal.Id, aEventId, "delete", "cancelled", notify, &stored.Data, nullptr);
    return NoContent();
  });
}

TResult TduxSandboxCalendarStore::EventInstances(const std::string& aCaller, const std::string& aCalendarId,
                                                 const std::string& aEventId, const TduxSandboxCalendarParams& aParams) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    auto& cal = s.Calendar(aCaller, aCalendarId, TRole::Reader);
    TQuery q(aParams);
    std::size_t max = q.MaxResults(250, 2500);
    bool showDeleted = q.Bool("showDeleted");
    int64_t maxAttendees = q.Int("maxAttendees", 1, INT32_MAX, 0);
    bool hasMin = q.Has("timeMin"), hasMax = q.Has("timeMax"), hasOriginal = q.Has("originalStart");
    int64_t timeMin = hasMin ? q.Time("timeMin") : 0, timeMax = hasMax ? q.Time("timeMax") : 0;
    int64_t original = hasOriginal ? q.Time("originalStart") : 0;
    // A window is half-open: one that ends where it begins holds nothing.
    if (hasMin && hasMax && timeMax <= timeMin) TimeRangeEmpty();
    std::string zone = q.Get("timeZone");
    if (q.Has("timeZone") && !s.Zone(zone)) Invalid("timeZone");
    auto it = cal.Events.find(aEventId);
    // Only stored events can be asked for; the id of a generated occurrence is 404 here.
    if (it == cal.Events.end()) NotFound();
    TImpl::TEvent& series = it->second;
    // A deleted series is 410 unless showDeleted.
    if (series.Cancelled && !showDeleted) Fail(410, "Resource has been deleted", "deleted");
    std::string scope = "i:" + cal.Id + "/" + aEventId;
    // Deleted items always belong to this listing; on later pages the ids come from the snapshot.
    TImpl::TPage page = s.Page(scope, q.Get("pageToken"), max, [&] {
      std::vector<std::string> ids;
      // A single event lists just itself.
      if (!TImpl::IsSeries(series)) {
        ids.push_back(aEventId);
        return ids;
      }
      bool capped;
      // originalStart narrows the walk to exactly that instant.
      int64_t stop = hasOriginal ? original + 1 : hasMax ? timeMax : INT64_MAX;
      // Exceptions moved into the window from further away are not looked for.
      int64_t from = hasOriginal ? original : hasMin ? timeMin - (series.EndMs - series.StartMs) : INT64_MIN;
      for (int64_t start : s.Expand(cal, series, from, stop, capped)) {
        if (hasOriginal && start != original) continue;
        std::string id = s.InstanceId(cal, aEventId, series, start);
        auto exception = cal.Events.find(id);
        int64_t begin = start, end = start + (series.EndMs - series.StartMs);
        // A stored exception replaces the occurrence: its own times decide the window test, and a
        // cancelled one is skipped unless showDeleted.
        if (exception != cal.Events.end()) {
          if (exception->second.Cancelled && !showDeleted) continue;
          begin = exception->second.StartMs;
          end = exception->second.EndMs;
        }
        if (hasMin && !(end > timeMin)) continue;
        if (hasMax && !(begin < timeMax)) continue;
        ids.push_back(std::move(id));
      }
      return ids;
    }, true);
    // The listing changes with the series and with each instance that changed on its own.
    uint64_t change = series.Change;
    for (auto& [eventId, ev] : cal.Events)
      if (ev.Data.contains("recurringEventId") && ev.Data["recurringEventId"] == aEventId)
        change = std::max(change, ev.Change);
    // The etag is the newest change among the series and its stored exceptions.
    json head = {{"kind", "calendar#events"},
                 {"etag", s.ETagFor(change)},
                 {"summary", cal.Data.value("summary", std::string())},
                 {"updated", FormatTime(series.UpdatedMs)},
                 {"timeZone", q.Has("timeZone") ? q.Get("timeZone") : cal.Data.value("timeZone", std::string("UTC"))},
                 {"accessRole", RoleName(s.RoleOf(cal, aCaller))}};
    json reminders = json::array();
    if (auto& entries = s.FUsers[aCaller].Entries; entries.count(cal.Id))
      reminders = entries[cal.Id].Data.value("defaultReminders", json::array());
    head["defaultReminders"] = reminders;
    if (!page.NextPageToken.empty()) head["nextPageToken"] = page.NextPageToken;
    json items = json::array();
    // The page's generated instances are rendered once; stored ids in the list are skipped by
    // RenderGenerated.
    std::map<std::string, json> generated = s.RenderGenerated(cal, page.Ids);
    for (const std::string& id : page.Ids) {
      TImpl::TEvent instance;
      if (auto found = cal.Events.find(id); found != cal.Events.end()) {
        std::string text;
        // Stored items are parsed back from their text, because this reply is built as JSON rather
        // than joined text.
        items.push_back(json::parse(s.ReplyText(found->second, maxAttendees, zone, text) ? text : found->second.Text));
        continue;
      } else if (auto made = generated.find(id); made != generated.end()) {
        instance.Data = std::move(made->second);
      } else {
        continue;
      }
      std::string cut;
      items.push_back(s.ReplyText(instance, maxAttendees, zone, cut) ? json::parse(cut) : instance.Data);
    }
    head["items"] = std::move(items);
    TResult r = JsonResult(head);
    return r;
  });
}

namespace {
// Members that only events of the other types carry.
const char* const kEventTypeMembers[] = {"birthdayProperties", "focusTimeProperties", "outOfOfficeProperties",
                                         "workingLocationProperties"};
}  // namespace

TResult TduxSandboxCalendarStore::EventImport(const std::string& aCaller, const std::string& aCalendarId,
                                              const json& aBody, const TduxSandboxCalendarParams& aParams) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    TQuery q(aParams);
    auto& cal = s.Calendar(aCaller, aCalendarId, TRole::Writer);
    // Import needs a non-empty iCalUID.
    if (!aBody.contains("iCalUID") || !aBody["iCalUID"].is_string() || aBody["iCalUID"].get<std::string>().empty())
      Fail(400, "Missing iCalUID", "required");
    std::string uid = aBody["iCalUID"].get<std::string>();
    json ev = TImpl::CleanEventBody(aBody);
    // The copy keeps the organizer of the event it copies; "self" is this calendar's mark.
    if (aBody.contains("organizer") && aBody["organizer"].is_object()) {
      json organizer = aBody["organizer"];
      if (organizer.contains("email") && organizer["email"].is_string() &&
          Lower(organizer["email"].get<std::string>()) == Lower(cal.Id))
        organizer["self"] = true;
      else
        organizer.erase("self");
      ev["organizer"] = std::move(organizer);
    }
    // Only default events are imported; the service still takes others and makes them default ones.
    if (ev.contains("eventType") && ev["eventType"] != "default") ev["eventType"] = "default";
    for (const char* name : kEventTypeMembers) ev.erase(name);

    // Importing an iCalUID again replaces the copy made before (a live one rather than a deleted one).
    std::string id;
    TImpl::TEvent* existing = nullptr;
    // Instances are skipped. Among stored events with the same iCalUID a live one wins, else the
    // first in id order: with a cancelled copy "aaa" and a live copy "bbb", the import replaces
    // "bbb".
    for (auto& [eventId, stored] : cal.Events) {
      if (stored.Data.contains("recurringEventId") || stored.Data.value("iCalUID", std::string()) != uid) continue;
      if (!existing || (existing->Cancelled && !stored.Cancelled)) {
        existing = &stored;
        id = eventId;
      }
    }
    // A first import creates a new event as insert does, using the client's id when it is valid
    // and free.
    if (!existing) {
      TImpl::OptionalMembers(ev, nullptr, q, false);
      id = NewEventId(cal, ev);
      CompleteNewEvent(s, cal, ev, id, aCaller);
    } else {
      // A re-import keeps id, link, creation time and creator and takes everything else from the
      // body; the organizer stays unless the body names one. A body without an integer sequence
      // keeps the stored one.
      const json& old = existing->Data;
      TImpl::OptionalMembers(ev, &old, q, true);
      for (const char* name : {"kind", "id", "htmlLink", "created", "creator"})
        if (old.contains(name)) ev[name] = old[name];
      if (!ev.contains("organizer") && old.contains("organizer")) ev["organizer"] = old["organizer"];
      if (!ev.contains("status")) ev["status"] = "confirmed";
      if (!ev.contains("reminders")) ev["reminders"] = {{"useDefault", true}};
      if (!ev.contains("eventType")) ev["eventType"] = "default";
      if (!ev.contains("sequence") || !ev["sequence"].is_number_integer())
        ev["sequence"] = old.value("sequence", int64_t{0});
      int64_t start, end;
      s.CheckTimes(ev, cal, start, end);
      s.CheckRecurrence(ev);
      TImpl::CheckSeriesZones(ev);
      TImpl::CheckStatus(ev);
      s.CompleteAttendees(ev, cal.Id);
      ev["updated"] = s.Now();
    }
    TImpl::TEvent& stored = cal.Events[id];
    stored.Data = std::move(ev);
    s.Refresh(cal, stored, s.NextChange());
    TResult r;
    // Import has no attendee limit, so the cached text is sent unless the event is cancelled.
    if (!s.ReplyText(stored, 0, {}, r.Body, true)) r.Body = stored.Text;
    r.ETag = stored.ETag;
    return r;
  });
}

TResult TduxSandboxCalendarStore::EventMove(const std::string& aCaller, const std::string& aCalendarId,
                                            const std::string& aEventId, const std::string& aDestination,
                                            const TduxSandboxCalendarParams& aParams) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    std::string notify = TImpl::NotifyChoice(TQuery(aParams));
    // The destination is required.
    if (aDestination.empty()) Fail(400, "Required parameter: destination", "required");
    auto& source = s.Calendar(aCaller, aCalendarId, TRole::Writer);
    auto it = source.Events.find(aEventId);
    // An instance, stored or generated, cannot be moved on its own; its series must be.
    if (it == source.Events.end()) {
      std::string seriesId;
      int64_t start;
      if (s.FindInstance(source, aEventId, seriesId, start))
        Fail(400, "Cannot change the organizer of an instance.", "cannotChangeOrganizerOfInstance");
      NotFound();
    }
    // A cancelled event is 404.
    if (it->second.Cancelled) NotFound();
    const json& data = it->second.Data;
    if (data.contains("recurringEventId"))
      Fail(400, "Cannot change the organizer of an instance.", "cannotChangeOrganizerOfInstance");
    std::string type = data.value("eventType", std::string("default"));
    // Only default events can be moved.
    if (type != "default") Fail(400, "Events of type " + type + " cannot be moved.", "eventTypeRestriction");
    auto& dest = s.Calendar(aCaller, aDestination, TRole::Writer);
    // Writer access is checked on both calendars; moving to the same calendar changes nothing and
    // returns the event.
    if (&dest == &source) {
      TResult r;
      if (!s.ReplyText(it->second, 0, {}, r.Body, true)) r.Body = it->second.Text;
      r.ETag = it->second.ETag;
      return r;
    }
    // A series takes its exceptions along; each keeps its id, which must be free at the destination.
    std::vector<std::string> ids{aEventId};
    // Exceptions are found by a recurringEventId equal to the moved event's id. A cancelled event
    // under the same id at the destination does not block the move.
    for (auto& [id, ev] : source.Events)
      if (ev.Data.contains("recurringEventId") && ev.Data["recurringEventId"] == aEventId) ids.push_back(id);
    for (const std::string& id : ids)
      if (auto there = dest.Events.find(id); there != dest.Events.end() && !there->second.Cancelled)
        Fail(409, "The requested identifier already exists.", "duplicate");
    std::string now = s.Now();
    std::vector<json> moved;
    for (const std::string& id : ids) {
      // The copies are built and checked before either calendar changes, so a refused attendee
      // list leaves both untouched.
      json copy = source.Events.at(id).Data;
      copy["organizer"] = CalendarOrganizer(dest);
      copy["htmlLink"] = s.HtmlLink(id, dest.Id);
      copy["updated"] = now;
      s.CompleteAttendees(copy, dest.Id);
      moved.push_back(std::move(copy));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      TImpl::TEvent& to = dest.Events[ids[i]];
      // The destination slot is reset, dropping any cancelled event that held the id.
      to = TImpl::TEvent{};
      to.Data = std::move(moved[i]);
      s.Refresh(dest, to, s.NextChange());
      // The source keeps the event as deleted, so that its sync sees it go.
      TImpl::TEvent& from = source.Events.at(ids[i]);
      from.Data["status"] = "cancelled";
      from.Data["updated"] = now;
      s.Refresh(source, from, s.NextChange());
    }
    const TImpl::TEvent& result = dest.Events.at(aEventId);
    // The mail compares the source's now cancelled copy with the moved one.
    s.RecordMail(aCaller, dest.Id, aEventId, "move", "moved", notify, &source.Events.at(aEventId).Data, &result.Data);
    TResult r;
    if (!s.ReplyText(result, 0, {}, r.Body, true)) r.Body = result.Text;
    r.ETag = result.ETag;
    return r;
  });
}

namespace {
// What a quick-add text names: a day, a time of day, and the words left for the summary.
struct TQuickText {
  std::string Summary;
  bool HasDay = false, HasTime = false;
  int64_t Day = 0;  // days since 1970 on the calendar's clock
  int Minutes = 0;  // after midnight
};

// At most four digits, so "12345" fails before any overflow; ("07", 1, 12) gives 7.
bool QuickNumber(const std::string& aText, int aMin, int aMax, int& aValue) {
  if (aText.empty() || aText.size() > 4) return false;
  aValue = 0;
  for (char c : aText) {
    if (c < '0' || c > '9') return false;
    aValue = aValue * 10 + (c - '0');
  }
  return aValue >= aMin && aValue <= aMax;
}

// Full names, their first three letters, and "sept"; 0 for anything else, which the callers treat
// as false.
int QuickMonth(const std::string& aWord) {
  static const char* const kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                        "july",    "august",   "september", "october", "november", "december"};
  for (int i = 0; i < 12; ++i)
    if (aWord == kMonths[i] || aWord == std::string(kMonths[i], 3) || (i == 8 && aWord == "sept")) return i + 1;
  return 0;
}

// "20", "20th", "1st" ...
bool QuickDayOfMonth(const std::string& aWord, int& aDay) {
  // A two-letter suffix is stripped only from words longer than two characters, and any of the
  // four is taken, so "20th" and "20st" both give 20, and "32" fails.
  std::string digits = aWord;
  for (const char* suffix : {"st", "nd", "rd", "th"})
    if (digits.size() > 2 && digits.compare(digits.size() - 2, 2, suffix) == 0) digits.resize(digits.size() - 2);
  return digits.size() <= 2 && QuickNumber(digits, 1, 31, aDay);
}

// A calendar date that exists, as days since 1970.
bool QuickDate(int64_t aYear, int aMonth, int aDay, int64_t& aDays) {
  // The date counts only if converting the day count back gives the same year, month and day.
  aDays = SandboxDaysFromCivil(aYear, static_cast<unsigned>(aMonth), static_cast<unsigned>(aDay));
  int64_t y;
  unsigned m, d;
  SandboxCivilFromDays(aDays, y, m, d);
  return y == aYear && static_cast<int>(m) == aMonth && static_cast<int>(d) == aDay;
}

// "3pm", "10:30am", "15:30", "noon"; "3 pm" takes the next word too (aUsed = 2).
bool QuickClock(const std::string& aWord, const std::string& aNext, int& aMinutes, int& aUsed) {
  // "3pm" gives 900 minutes, "12am" 0, "12pm" 720, "10:30am" 630, and "15:30" 930. A colon needs
  // exactly two minute digits, and "13pm" fails because 12-hour hours run from 1 to 12.
  aUsed = 1;
  if (aWord == "noon") {
    aMinutes = 12 * 60;
    return true;
  }
  std::string text = aWord, half;
  if (text.size() > 2 && (text.ends_with("am") || text.ends_with("pm"))) {
    half = text.substr(text.size() - 2);
    text.resize(text.size() - 2);
  } else if (aNext == "am" || aNext == "pm") {
    half = aNext;
    aUsed = 2;
  }
  int hour, minute = 0;
  std::size_t colon = text.find(':');
  if (colon != std::string::npos) {
    if (text.size() - colon != 3 || !QuickNumber(text.substr(colon + 1), 0, 59, minute)) return false;
    text.resize(colon);
  } else if (half.empty()) {
    return false;  // a bare number is no time ("10 apples")
  }
  if (text.size() > 2) return false;
  if (half.empty()) {
    if (!QuickNumber(text, 0, 23, hour)) return false;
  } else {
    if (!QuickNumber(text, 1, 12, hour)) return false;
    hour = hour % 12 + (half == "pm" ? 12 : 0);
  }
  aMinutes = hour * 60 + minute;
  return true;
}

// Reads the first day and the first time of day the text names. aToday: the calendar's date now; a month
// and day without a year is the next such date from today on.
TQuickText ParseQuickText(const std::string& aText, int64_t aToday) {
  // Words are split on whitespace. Their keys are lower-cased without trailing commas or periods
  // and are used for matching, while the summary keeps the words as typed.
  std::vector<std::string> words, keys;
  std::string word;
  for (char c : aText + " ") {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  for (const std::string& w : words) {
    std::string key = Lower(w);
    while (!key.empty() && (key.back() == ',' || key.back() == '.')) key.pop_back();
    keys.push_back(key);
  }
  int64_t year;
  unsigned month, day;
  SandboxCivilFromDays(aToday, year, month, day);
  TQuickText out;
  std::vector<bool> used(words.size(), false);
  // Marks the words read, and also a directly preceding "on" for days or "at" for times.
  auto take = [&](std::size_t aFrom, std::size_t aCount, const char* aLead) {
    for (std::size_t k = aFrom; k < aFrom + aCount; ++k) used[k] = true;
    if (aFrom > 0 && !used[aFrom - 1] && keys[aFrom - 1] == aLead) used[aFrom - 1] = true;
  };
  // Example: "Lunch at noon tomorrow": "lunch" and "at" are neither day nor time, "noon" sets 720
  // minutes and takes "at" with it, and "tomorrow" sets today + 1, leaving the summary "Lunch".
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (used[i]) continue;
    const std::string& key = keys[i];
    const std::string next = i + 1 < keys.size() ? keys[i + 1] : std::string();
    // Only the first day is read: today, tomorrow, a yyyy-mm-dd word, or a month and day in either
    // order with an optional four-digit year from 1970.
    if (!out.HasDay) {
      std::size_t count = 0;
      int64_t days = 0;
      int m = 0, d = 0, y = 0;
      int64_t ms;
      if (key == "today" || key == "tomorrow") {
        days = aToday + (key == "tomorrow" ? 1 : 0);
        count = 1;
      } else if (key.size() == 10 && ParseRFC3339(key, ms, true, false)) {
        days = ms / 86400000;
        count = 1;
      } else if (((m = QuickMonth(key)) && QuickDayOfMonth(next, d)) ||
                 (QuickDayOfMonth(key, d) && (m = QuickMonth(next)))) {
        count = 2;
        // Without a year the date is this year's, or next year's once it has passed. A date that
        // does not exist in the chosen year is no date, and its words stay in the summary.
        if (i + 2 < keys.size() && keys[i + 2].size() == 4 && QuickNumber(keys[i + 2], 1970, 9999, y)) {
          count = 3;
          if (!QuickDate(y, m, d, days)) count = 0;
        } else if (!QuickDate(year, m, d, days) || days < aToday) {
          if (!QuickDate(year + 1, m, d, days)) count = 0;
        }
      }
      if (count) {
        out.HasDay = true;
        out.Day = days;
        take(i, count, "on");
        // Moves i onto the last word taken; the loop's ++i then moves past it.
        i += count - 1;
        continue;
      }
    }
    int minutes, count;
    if (!out.HasTime && QuickClock(key, next, minutes, count)) {
      out.HasTime = true;
      out.Minutes = minutes;
      take(i, static_cast<std::size_t>(count), "at");
      i += static_cast<std::size_t>(count) - 1;
    }
  }
  // Every word not taken goes into the summary, in order, joined by single spaces.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (used[i]) continue;
    if (!out.Summary.empty()) out.Summary += ' ';
    out.Summary += words[i];
  }
  return out;
}

std::string DateText(int64_t aDays) {
  int64_t y;
  unsigned m, d;
  SandboxCivilFromDays(aDays, y, m, d);
  char text[24];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return text;
}
}  // namespace

TResult TduxSandboxCalendarStore::EventQuickAdd(const std::string& aCaller, const std::string& aCalendarId,
                                                const std::string& aText, const TduxSandboxCalendarParams& aParams) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    // sendUpdates is checked before the text and the calendar.
    std::string notify = TImpl::NotifyChoice(TQuery(aParams));
    if (aText.empty()) Fail(400, "Required parameter: text", "required");
    auto& cal = s.Calendar(aCaller, aCalendarId, TRole::Writer);
    std::string zoneName = cal.Data.value("timeZone", std::string("UTC"));
    const TZone* zone = s.Zone(zoneName);
    // Today is the calendar's date: the current instant on the calendar's clock, floored to days.
    int64_t localNow = s.ToLocal(zone, s.FNowMs());
    int64_t today = TImpl::FloorDiv(localNow, 86400000);
    TQuickText parsed = ParseQuickText(aText, today);
    json ev = json::object();
    if (!parsed.Summary.empty()) ev["summary"] = parsed.Summary;
    // A day without a time makes an all-day event whose end date is the following day.
    if (parsed.HasDay && !parsed.HasTime) {
      ev["start"] = {{"date", DateText(parsed.Day)}};
      ev["end"] = {{"date", DateText(parsed.Day + 1)}};
    } else {
      // A time without a day is today's. Without either, the event begins now, as the service places it,
      // with the seconds dropped so that its times read as a clock shows them. Either way it lasts an hour.
      int64_t startLocal = parsed.HasTime ? (parsed.HasDay ? parsed.Day : today) * 86400000 + parsed.Minutes * 60000LL
                                          : TImpl::FloorDiv(localNow, 60000) * 60000;
      // The wall-clock start is converted to UTC through the calendar's zone and written back on
      // its clock with the offset: 15:00 local in a +01:00 zone reads "T15:00:00+01:00".
      int64_t start = TImpl::ToUtc(zone, startLocal);
      ev["start"] = {{"dateTime", s.FormatZoned(start, zoneName)}};
      ev["end"] = {{"dateTime", s.FormatZoned(start + 3600000, zoneName)}};
    }
    // The body has no id, so a fresh one is drawn.
    std::string id = NewEventId(cal, ev);
    CompleteNewEvent(s, cal, ev, id, aCaller);
    TImpl::TEvent& stored = cal.Events[id];
    stored.Data = std::move(ev);
    s.Refresh(cal, stored, s.NextChange());
    s.RecordMail(aCaller, cal.Id, id, "quickAdd", "created", notify, nullptr, &stored.Data);
    TResult r;
    if (!s.ReplyText(stored, 0, {}, r.Body, true)) r.Body = stored.Text;
    r.ETag = stored.ETag;
    return r;
  });
}

// ---- free/busy ----

TResult TduxSandboxCalendarStore::FreeBusy(const std::string& aCaller, const json& aBody) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    // Both window ends are required and must carry Z or an offset.
    auto time = [&](const char* aName) {
      if (!aBody.contains(aName) || !aBody[aName].is_string()) Fail(400, std::string("Missing ") + aName + ".", "required");
      int64_t ms;
      if (!ParseRFC3339(aBody[aName].get<std::string>(), ms, false, true)) Invalid(aName);
      return ms;
    };
    int64_t timeMin = time("timeMin"), timeMax = time("timeMax");
    // An empty or inverted window is refused.
    if (timeMax <= timeMin) TimeRangeEmpty();
    if (aBody.contains("timeZone") && !(aBody["timeZone"].is_string() && s.Zone(aBody["timeZone"].get<std::string>())))
      Invalid("timeZone");
    // A limit must be a non-negative integer and is cut to its maximum: calendarExpansionMax 80
    // becomes 50.
    auto limit = [&](const char* aName, int64_t aMax) {
      if (!aBody.contains(aName)) return aMax;
      if (!aBody[aName].is_number_integer() || aBody[aName].get<int64_t>() < 0) Invalid(aName);
      return std::min(aBody[aName].get<int64_t>(), aMax);
    };
    limit("groupExpansionMax", 100);
    int64_t calendarMax = limit("calendarExpansionMax", 50);
    const json items = aBody.contains("items") ? aBody["items"] : json::array();
    if (!items.is_array()) Invalid("items");
    // More calendars than the limit makes the whole request fail.
    if (static_cast<int64_t>(items.size()) > calendarMax)
      Fail(400, "The number of calendars requested exceeds the limit.", "tooManyCalendarsRequested");
    json calendars = json::object();
    for (const json& item : items) {
      if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) Invalid("items.id");
      std::string id = item["id"].get<std::string>();
      // Reply keys are the ids as asked, so "primary" is answered under "primary".
      json& entry = calendars[id];
      auto found = s.FCalendars.find(ResolveCalendarId(aCaller, id));
      // A calendar the caller cannot see is reported as notFound with no busy times, the same as a
      // missing one; any access, free/busy reader included, is enough.
      if (found == s.FCalendars.end() || found->second.Deleted || s.RoleOf(found->second, aCaller) == TRole::None) {
        entry = {{"errors", json::array({{{"domain", "global"}, {"reason", "notFound"}}})}, {"busy", json::array()}};
        continue;
      }
      TImpl::TCalendar& cal = found->second;
      std::vector<std::pair<int64_t, int64_t>> spans;
      auto add = [&](int64_t aStart, int64_t aEnd) {
        // Spans are clipped to the window: an event from 09:00 to 11:00 against a window starting
        // at 10:00 adds 10:00-11:00.
        if (aStart < timeMax && aEnd > timeMin) spans.push_back({std::max(aStart, timeMin), std::min(aEnd, timeMax)});
      };
      // Cancelled events, transparent ones, those without readable times, and instances of a
      // cancelled series are not busy.
      for (auto& [eventId, ev] : cal.Events) {
        if (ev.Cancelled || !ev.HasTimes || ev.Data.value("transparency", std::string("opaque")) == "transparent")
          continue;
        if (ev.Data.contains("recurringEventId") && ev.Data["recurringEventId"].is_string()) {
          auto series = cal.Events.find(ev.Data["recurringEventId"].get<std::string>());
          if (series != cal.Events.end() && series->second.Cancelled) continue;
        }
        // Single events and stored exceptions add their own span; a series adds each generated
        // occurrence that no stored exception replaces.
        if (!TImpl::IsSeries(ev)) {
          add(ev.StartMs, ev.EndMs);
          continue;
        }
        bool capped;
        int64_t length = ev.EndMs - ev.StartMs;
        for (int64_t start : s.Expand(cal, ev, timeMin - length, timeMax, capped))
          if (!cal.Events.count(s.InstanceId(cal, eventId, ev, start))) add(start, start + length);
      }
      // Sorted spans merge when one starts at or before the end of the open one, so 09:00-10:00
      // and 10:00-11:00 become one block from 09:00 to 11:00.
      std::sort(spans.begin(), spans.end());
      json busy = json::array();
      int64_t curStart = 0, curEnd = 0;
      bool open = false;
      auto flush = [&] {
        std::string a = FormatTime(curStart), b = FormatTime(curEnd);
        // Busy times are written to the second in UTC; the milliseconds FormatTime adds are cut
        // off.
        busy.push_back({{"start", a.substr(0, 19) + "Z"}, {"end", b.substr(0, 19) + "Z"}});
      };
      for (auto [a, b] : spans) {
        if (open && a <= curEnd) {
          curEnd = std::max(curEnd, b);
          continue;
        }
        if (open) flush();
        curStart = a;
        curEnd = b;
        open = true;
      }
      if (open) flush();
      entry = {{"busy", busy}};
    }
    json out = {{"kind", "calendar#freeBusy"},
                {"timeMin", FormatTime(timeMin)},
                {"timeMax", FormatTime(timeMax)},
                {"calendars", calendars}};
    return JsonResult(out);
  });
}

// ---- channels ----

TResult TduxSandboxCalendarStore::Watch(const std::string& aCaller, const std::string& aCalendarId,
                                        const std::string& aResourceUri, const json& aBody) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    // With an empty calendar id no calendar access is checked.
    if (!aCalendarId.empty()) s.Calendar(aCaller, aCalendarId, TRole::Reader);
    std::string id = aBody.value("id", std::string());
    if (id.empty()) Fail(400, "Missing channel id.", "required");
    std::string type = aBody.value("type", std::string());
    if (type.empty()) Fail(400, "Missing channel type.", "required");
    if (type != "web_hook" && type != "webhook") Fail(400, "Unknown channel type: " + type, "invalid");
    std::string address = aBody.value("address", std::string());
    if (address.rfind("https://", 0) != 0)
      Fail(400, "WebHook callback must be HTTPS: " + address, "push.webhookUrlNotHttps");
    int64_t now = s.FNowMs();
    int64_t limit = now + 7LL * 24 * 3600 * 1000;
    int64_t expiration = limit;
    if (aBody.contains("expiration")) {
      const json& e = aBody["expiration"];
      uint64_t v = 0;
      if (e.is_string() && ParseU64(e.get<std::string>(), v)) expiration = static_cast<int64_t>(v);
      else if (e.is_number_integer()) expiration = e.get<int64_t>();
      else Invalid("expiration");
      // A requested expiration is clamped into [now, now + 7 days]: a past one becomes now and a
      // later one the seven-day limit.
      expiration = std::min(std::max(expiration, now), limit);
    }
    // Every watch gets a fresh random resource id, so the same channel id can be opened more than
    // once. The key joins id and resource id with a space.
    TImpl::TChannel channel{id, RandomBase32Hex(27), aCaller};
    s.FChannels[id + " " + channel.ResourceId] = channel;
    // Noted so the change journal carries the new channel.
    s.FTouchedChannels.insert(id + " " + channel.ResourceId);
    json out = {{"kind", "api#channel"},
                {"id", id},
                {"resourceId", channel.ResourceId},
                {"resourceUri", aResourceUri},
                {"expiration", std::to_string(expiration)}};
    if (aBody.contains("token") && aBody["token"].is_string()) out["token"] = aBody["token"];
    return JsonResult(out);
  });
}

TResult TduxSandboxCalendarStore::ChannelStop(const std::string& aCaller, const json& aBody) {
  TImpl& s = *FImpl;
  return Run(s, aCaller, [&] {
    std::string id = aBody.value("id", std::string());
    std::string resourceId = aBody.value("resourceId", std::string());
    if (id.empty()) Fail(400, "Missing channel id.", "required");
    // id and resourceId must both match a channel the caller opened; anyone else's channel is 404,
    // as if absent.
    auto it = s.FChannels.find(id + " " + resourceId);
    if (it == s.FChannels.end() || it->second.Owner != aCaller)
      Fail(404, "Channel '" + id + "' not found for project 'vantrel-sandbox'", "notFound");
    s.FTouchedChannels.insert(it->first);
    s.FChannels.erase(it);
    return NoContent();
  });
}

// ---- state kept across runs ----
//
// Each stored struct is written and read in one place below (SaveX / LoadX side by side): a member added to a
// struct gets its line in both. Values the store derives (rendered texts, search texts, event times) are not
// kept; Refresh makes them again on load.

namespace {

using TImpl = TduxSandboxCalendarStore::TImpl;

// LoadState refuses any other format name or version.
constexpr const char* kStateFormat = "vantrel-sandbox-calendar-store";
constexpr int kStateVersion = 1;

// Counters and times are whole numbers within what every JSON reader keeps exact (2^53): an etag adds the
// epoch and a change, which must neither wrap nor come from a fraction or a negative number.
constexpr uint64_t kMaxStateNumber = 1ull << 53;
// Accepts unsigned or non-negative signed JSON integers up to 2^53. Floats, negatives and larger
// numbers throw runtime_error naming the member.
uint64_t ReadCount(const json& aValue, const char* aName) {
  if (aValue.is_number_unsigned() && aValue.get<uint64_t>() <= kMaxStateNumber) return aValue.get<uint64_t>();
  if (aValue.is_number_integer() && aValue.get<int64_t>() >= 0 &&
      static_cast<uint64_t>(aValue.get<int64_t>()) <= kMaxStateNumber)
    return static_cast<uint64_t>(aValue.get<int64_t>());
  throw std::runtime_error(std::string(aName) + " is not a whole number from 0 to 2^53");
}
// Signed integers within ±2^53, whichever way the JSON stored them.
int64_t ReadTime(const json& aValue, const char* aName) {
  constexpr auto limit = static_cast<int64_t>(kMaxStateNumber);
  if (aValue.is_number_integer() && !aValue.is_number_unsigned() && aValue.get<int64_t>() >= -limit &&
      aValue.get<int64_t>() <= limit)
    return aValue.get<int64_t>();
  if (aValue.is_number_unsigned() && aValue.get<uint64_t>() <= kMaxStateNumber)
    return static_cast<int64_t>(aValue.get<uint64_t>());
  throw std::runtime_error(std::string(aName) + " is not a time in milliseconds");
}

// Only data and change are kept; Refresh rebuilds the etag from the change, plus the cached text,
// search text and times, on load.
json SaveEvent(const TImpl::TEvent& aEvent) { return {{"data", aEvent.Data}, {"change", aEvent.Change}}; }
void LoadEvent(const json& aIn, TImpl::TEvent& aEvent) {
  aEvent.Data = aIn.at("data");
  if (!aEvent.Data.is_object()) throw std::runtime_error("an event is not an object");
  aEvent.Change = ReadCount(aIn.at("change"), "an event's change");
}

json SaveRule(const TImpl::TRule& aRule) {
  return {{"type", aRule.Type},   {"value", aRule.Value},   {"role", RoleName(aRule.Role)},
          {"etag", aRule.ETag},   {"change", aRule.Change}, {"deleted", aRule.Deleted}};
}
// at() and get throw json exceptions on a missing or mistyped member, and LoadState reports them
// as an invalid state.
void LoadRule(const json& aIn, TImpl::TRule& aRule) {
  aRule.Type = aIn.at("type").get<std::string>();
  aRule.Value = aIn.at("value").get<std::string>();
  if (!ParseRole(aIn.at("role").get<std::string>(), aRule.Role)) throw std::runtime_error("unknown role");
  aRule.ETag = aIn.at("etag").get<std::string>();
  aRule.Change = ReadCount(aIn.at("change"), "a rule's change");
  aRule.Deleted = aIn.at("deleted").get<bool>();
}

// Without its events and rules, which SaveCalendarWhole adds.
json SaveCalendar(const TImpl::TCalendar& aCal) {
  return {{"id", aCal.Id},
          {"data", aCal.Data},
          {"etag", aCal.ETag},
          {"change", aCal.Change},
          {"eventsChange", aCal.EventsChange},
          {"updatedMs", aCal.UpdatedMs},
          {"deleted", aCal.Deleted},
          {"primary", aCal.Primary}};
}
// Every member must be present; the rules and events are read by LoadState.
void LoadCalendar(const json& aIn, TImpl::TCalendar& aCal) {
  aCal.Id = aIn.at("id").get<std::string>();
  aCal.Data = aIn.at("data");
  if (!aCal.Data.is_object()) throw std::runtime_error("a calendar is not an object");
  aCal.ETag = aIn.at("etag").get<std::string>();
  aCal.Change = ReadCount(aIn.at("change"), "a calendar's change");
  aCal.EventsChange = ReadCount(aIn.at("eventsChange"), "a calendar's eventsChange");
  aCal.UpdatedMs = ReadTime(aIn.at("updatedMs"), "a calendar's updatedMs");
  aCal.Deleted = aIn.at("deleted").get<bool>();
  aCal.Primary = aIn.at("primary").get<bool>();
}

json SaveEntry(const TImpl::TEntry& aEntry) {
  return {{"data", aEntry.Data}, {"change", aEntry.Change}, {"deleted", aEntry.Deleted}};
}
void LoadEntry(const json& aIn, TImpl::TEntry& aEntry) {
  aEntry.Data = aIn.at("data");
  if (!aEntry.Data.is_object()) throw std::runtime_error("a calendar list entry is not an object");
  aEntry.Change = ReadCount(aIn.at("change"), "a calendar list entry's change");
  aEntry.Deleted = aIn.at("deleted").get<bool>();
}

json SaveChannel(const TImpl::TChannel& aChannel) {
  return {{"id", aChannel.Id}, {"resourceId", aChannel.ResourceId}, {"owner", aChannel.Owner}};
}
void LoadChannel(const json& aIn, TImpl::TChannel& aChannel) {
  aChannel.Id = aIn.at("id").get<std::string>();
  aChannel.ResourceId = aIn.at("resourceId").get<std::string>();
  aChannel.Owner = aIn.at("owner").get<std::string>();
}

// What changed since the change value aBefore, in the pieces of SaveState, each whole (null: gone). The
// change stamps find calendars, rules and list entries (few); events and channels, the bulk, are those
// the operation noted, so the cost follows the change, not the size of the data.
json CollectChange(TImpl& s, uint64_t aBefore) {
  // Calendars are saved again when they or their events changed, and rules and list entries when
  // their stamps passed aBefore. Events and channels come from the sets the operation noted.
  json calendars = json::array(), acl = json::array(), entries = json::array(), events = json::array(),
       channels = json::array();
  for (const auto& [id, cal] : s.FCalendars) {
    if (cal.Change > aBefore || cal.EventsChange > aBefore) calendars.push_back(SaveCalendar(cal));
    for (const auto& [ruleId, rule] : cal.Acl)
      if (rule.Change > aBefore) acl.push_back({id, ruleId, SaveRule(rule)});
  }
  for (const auto& [email, user] : s.FUsers)
    for (const auto& [calendarId, entry] : user.Entries)
      if (entry.Change > aBefore) entries.push_back({email, calendarId, SaveEntry(entry)});
  // An event noted but no longer stored is written as null, which marks its removal; "cleared"
  // lists calendars whose events were all dropped at once.
  for (const auto& [calendarId, eventId] : s.FTouchedEvents) {
    json saved;  // null: the event is gone (an instance's write that failed)
    if (auto cal = s.FCalendars.find(calendarId); cal != s.FCalendars.end())
      if (auto event = cal->second.Events.find(eventId); event != cal->second.Events.end())
        saved = SaveEvent(event->second);
    events.push_back({calendarId, eventId, std::move(saved)});
  }
#ifndef NDEBUG
  // An event changed behind Refresh's back would be missing from the journal after a restart.
  for (const auto& [id, cal] : s.FCalendars)
    for (const auto& [eventId, event] : cal.Events)
      if (event.Change > aBefore && !s.FTouchedEvents.count({id, eventId})) {
        // In builds without NDEBUG this ends the process at once.
        std::fprintf(stderr, "vantrel-sandbox: event %s changed without being noted\n", eventId.c_str());
        std::abort();
      }
#endif
  // A channel noted but no longer present is written as null, marking it stopped.
  for (const std::string& key : s.FTouchedChannels) {
    auto it = s.FChannels.find(key);
    channels.push_back({key, it == s.FChannels.end() ? json() : SaveChannel(it->second)});
  }
  // meta carries the counters, so a reader of the journal can restore them along with the pieces.
  return {{"meta", {{"epoch", s.FEpoch}, {"storeId", s.FStoreId}, {"change", s.FChange}, {"snapshotSerial", s.FSnapshotSerial}}},
          {"calendars", std::move(calendars)},
          {"cleared", json(s.FClearedEvents)},
          {"events", std::move(events)},
          {"acl", std::move(acl)},
          {"entries", std::move(entries)},
          {"channels", std::move(channels)}};
}

}  // namespace

// A full copy taken under the lock: calendars with their events and rules keyed by id, every
// user's entries, channels, and the counters. Snapshots, cached zones, mail records and hooks are
// not saved.
json TduxSandboxCalendarStore::SaveState() const {
  std::lock_guard lock(FImpl->FLock);
  const TImpl& s = *FImpl;
  json calendars = json::array();
  for (const auto& [id, cal] : s.FCalendars) {
    json out = SaveCalendar(cal);
    json events = json::object(), acl = json::object();
    for (const auto& [eventId, event] : cal.Events) events[eventId] = SaveEvent(event);
    for (const auto& [ruleId, rule] : cal.Acl) acl[ruleId] = SaveRule(rule);
    out["events"] = std::move(events);
    out["acl"] = std::move(acl);
    calendars.push_back(std::move(out));
  }
  json users = json::object();
  for (const auto& [email, user] : s.FUsers) {
    json entries = json::object();
    for (const auto& [calendarId, entry] : user.Entries) entries[calendarId] = SaveEntry(entry);
    users[email] = {{"entries", std::move(entries)}};
  }
  json channels = json::array();
  for (const auto& [key, channel] : s.FChannels) channels.push_back(SaveChannel(channel));
  return {{"format", kStateFormat},
          {"version", kStateVersion},
          {"epoch", s.FEpoch},
          {"storeId", s.FStoreId},
          {"change", s.FChange},
          {"snapshotSerial", s.FSnapshotSerial},
          {"calendars", std::move(calendars)},
          {"users", std::move(users)},
          {"channels", std::move(channels)}};
}

// Options are copied under the lock, then the state is read into a separate TImpl without holding
// it. Only a state that reads completely is moved in under the lock. Any json or runtime error is
// rethrown as runtime_error with the prefix, and this store stays as it was.
void TduxSandboxCalendarStore::LoadState(const json& aState) {
  TduxSandboxCalendarStoreOptions options;
  {
    std::lock_guard lock(FImpl->FLock);
    options = FImpl->FOptions;
  }
  // Read into a store of its own first, so that a bad state leaves this one untouched.
  TImpl next(options);
  try {
    if (!aState.is_object() || aState.value("format", std::string()) != kStateFormat)
      throw std::runtime_error("not a calendar store state");
    if (aState.at("version").get<int>() != kStateVersion) throw std::runtime_error("unknown state version");
    next.FEpoch = ReadCount(aState.at("epoch"), "epoch");
    next.FStoreId = aState.at("storeId").get<std::string>();
    next.FChange = ReadCount(aState.at("change"), "change");
    next.FSnapshotSerial = ReadCount(aState.at("snapshotSerial"), "snapshotSerial");
    for (const json& in : aState.at("calendars")) {
      std::string id = in.at("id").get<std::string>();
      TImpl::TCalendar& cal = next.FCalendars[id];
      LoadCalendar(in, cal);
      for (const auto& [ruleId, rule] : in.at("acl").items()) LoadRule(rule, cal.Acl[ruleId]);
      for (const auto& [eventId, event] : in.at("events").items()) {
        TImpl::TEvent& stored = cal.Events[eventId];
        LoadEvent(event, stored);
        // No event may be newer than the saved counter, or later changes would reuse its stamp;
        // Refresh then rebuilds its derived members with the stored change.
        if (stored.Change > next.FChange) throw std::runtime_error("an event is newer than the store");
        next.Refresh(cal, stored, stored.Change);
      }
    }
    for (const auto& [email, user] : aState.at("users").items())
      for (const auto& [calendarId, entry] : user.at("entries").items()) {
        // A list entry must name a saved calendar, since rendering looks it up with at().
        if (!next.FCalendars.count(calendarId))
          throw std::runtime_error("a calendar list names an unknown calendar");
        LoadEntry(entry, next.FUsers[email].Entries[calendarId]);
      }
    for (const json& in : aState.at("channels")) {
      TImpl::TChannel channel;
      LoadChannel(in, channel);
      next.FChannels[channel.Id + " " + channel.ResourceId] = channel;
    }
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("Invalid calendar store state: ") + e.what());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("Invalid calendar store state: ") + e.what());
  }
  std::lock_guard lock(FImpl->FLock);
  TImpl& s = *FImpl;
  // The clock, options, hooks and mail records of this store stay. Snapshots are cleared, because
  // their ids and event pointers belong to the old data, so page tokens from before the load are
  // refused.
  s.FEpoch = next.FEpoch;
  s.FStoreId = std::move(next.FStoreId);
  s.FChange = next.FChange;
  s.FSnapshotSerial = next.FSnapshotSerial;
  s.FCalendars = std::move(next.FCalendars);
  s.FUsers = std::move(next.FUsers);
  s.FChannels = std::move(next.FChannels);
  s.FSnapshots.clear();
}

// A copy of the records as a JSON array, oldest first.
json TduxSandboxCalendarStore::MailRecords() const {
  std::lock_guard lock(FImpl->FLock);
  return json(FImpl->FMail);
}

void TduxSandboxCalendarStore::SetMailHook(std::function<void(const std::string& aLine)> aHook) {
  std::lock_guard lock(FImpl->FLock);
  FImpl->FOnMail = std::move(aHook);
}

// The hook is called while the lock is held, so it must not call back into the store.
void TduxSandboxCalendarStore::SetChangeHook(std::function<void(const json& aChange)> aHook) {
  std::lock_guard lock(FImpl->FLock);
  FImpl->FOnChange = std::move(aHook);
}

// Inserts one body at a time, each in its own locked operation with its own change. The first
// failure is returned, and the inserts before it stay.
TResult TduxSandboxCalendarStore::EventInsertBatch(const std::string& aCaller, const std::string& aCalendarId,
                                                   const std::vector<json>& aBodies) {
  for (const json& body : aBodies) {
    TResult r = EventInsert(aCaller, aCalendarId, body);
    if (!r.Ok()) return r;
  }
  return TResult{};
}
