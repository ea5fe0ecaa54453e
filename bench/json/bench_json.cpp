// Reading and writing a Calendar events listing with TduxJSON, against nlohmann::json, RapidJSON and
// simdjson in the same run.
//
// The listing is generated (2,500 events by default, about 3 MB, indented as the service sends it) with
// non-ASCII text, escape sequences and the nested members of real events: people, times, reminders,
// conference data, attachments. The last line of output is
//   json_read_ratio=R json_write_ratio=W rapid_read_ratio=RR rapid_write_ratio=RW simd_read_ratio=S
// each TduxJSON's median CPU time divided by that peer's: R and W against nlohmann, RR and RW against
// RapidJSON's DOM (read with its default flags, written with its compact writer), S against simdjson's
// DOM reader (a parser kept between reads, as simdjson is meant to be used). S is "absent" when the
// benchmark was built without simdjson.
//
// TduxJSON's Read only indexes the text; a document makes its nodes when first asked for them. So that
// the ratios above mislead nobody, the line before the last compares reading plus a walk over every node
// (count, item, name and the text of every value) with RapidJSON's parse plus the same walk:
//   rapid_read_walk_ratio=RW2
//
// --events=N changes the number of events (a small N keeps a sanitizer build quick) and
// --write-listing=FILE saves the generated listing; every other argument goes to Google Benchmark.

#include "bench_console.h"
#include "duxJSON.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#if VANTREL_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// ---- Generating the listing ------------------------------------------------------------------------

class TRandom {
public:
  // The same seed always gives the same sequence, so the generated listing is identical on every
  // run.
  explicit TRandom(uint64_t aSeed) : FState(aSeed) {}
  // Takes one 64-bit linear congruential step and returns bits 33 to 63 of the new state, a 31-bit
  // value.
  uint32_t Next() {
    FState = FState * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(FState >> 33);
  }
  // Reduces Next modulo aLimit, so the result lies in 0..aLimit-1. aLimit must not be zero.
  uint32_t Below(uint32_t aLimit) { return Next() % aLimit; }
  // Chance(30) is true when Below(100) falls in 0..29, which is 30 of the 100 outcomes.
  bool Chance(uint32_t aPercent) { return Below(100) < aPercent; }
  template <class T, std::size_t N>
  const T& Pick(const T (&aItems)[N]) {
    return aItems[Below(N)];
  }

private:
  uint64_t FState;
};

// Writes indented JSON the way the service does: one blank per level, "name": value.
class TPrettyWriter {
public:
  // Public so that MakeListing can reserve space in it up front and return it at the end.
  std::string Out;

  // Pass no name for array elements and for the root.
  void BeginObject(const char* aName = nullptr) { Open(aName, '{'); }
  void BeginArray(const char* aName = nullptr) { Open(aName, '['); }
  // The level is popped before Newline so the closing bracket is indented to the parent's depth. A
  // level with no members closes on the same line, which gives "[]" for regionCode.
  void End() {
    const char close = FStack.back().isArray ? ']' : '}';
    const bool empty = FStack.back().count == 0;
    FStack.pop_back();
    if (!empty) Newline();
    Out += close;
  }
  // aRawJSON is the string's content as it goes between the quotes (escapes included).
  void String(const char* aName, const std::string& aRawJSON) {
    Member(aName);
    Out += '"';
    Out += aRawJSON;
    Out += '"';
  }
  // Callers pass uint32_t values from Below, which widen to int64_t.
  void Number(const char* aName, int64_t aValue) {
    Member(aName);
    Out += std::to_string(aValue);
  }
  void Boolean(const char* aName, bool aValue) {
    Member(aName);
    Out += aValue ? "true" : "false";
  }

private:
  // count is the number of members written so far at this level, and it decides where commas go.
  struct TLevel {
    bool isArray;
    int count;
  };
  std::vector<TLevel> FStack;

  // Indents one blank per open level. At the root's first member the stack holds one level, so
  // that member is indented by one blank.
  void Newline() {
    Out += '\n';
    Out.append(FStack.size(), ' ');
  }
  // The post-increment means the first member of a level sees 0 and gets no comma, while every
  // later one gets a comma before its newline. At the root, with an empty stack, nothing at all is
  // written before the value.
  void Member(const char* aName) {
    if (!FStack.empty()) {
      if (FStack.back().count++ > 0) Out += ',';
      Newline();
    }
    if (aName) {
      Out += '"';
      Out += aName;
      Out += "\": ";
    }
  }
  // Member runs before the push, so the new bracket counts as a member of the parent level, not of
  // itself.
  void Open(const char* aName, char aBracket) {
    Member(aName);
    Out += aBracket;
    FStack.push_back({aBracket == '[', 0});
  }
};

const char* const kSummaries[] = {
    "Besprechung \u00fcber K\u00e4se-Export",
    "R\u00e9union d'\u00e9quipe \u2013 budget 2025",
    "\u0412\u0441\u0442\u0440\u0435\u0447\u0430 \u0441 \u043a\u043b\u0438\u0435\u043d\u0442\u043e\u043c",
    "\u4f1a\u8bae\uff1a\u5b63\u5ea6\u56de\u987e",
    "Team lunch \U0001F355",
    "Zahnarzt (Dr. M\u00fcller)",
    "Sprint planning",
    "1:1 with \u0141ukasz",
    "\u03a4\u03b1\u03be\u03af\u03b4\u03b9 \u03c3\u03c4\u03b7\u03bd \u0391\u03b8\u03ae\u03bd\u03b1",
    "Weekly sync \\\"Platform\\\"",
    "Quarterly review \\u2013 numbers",
    "Yoga \U0001F9D8",
};
// The empty entry is never written, because Event skips a description that is empty.
const char* const kDescriptions[] = {
    "Agenda:\\n1. Review \\\"Q3\\\" numbers\\n2. Plan \\u003cb\\u003enext\\u003c/b\\u003e steps\\n3. AOB",
    "Bitte Unterlagen mitbringen. R\u00fcckfragen an das B\u00fcro \u2013 Danke!",
    "Join with Google Meet: https://meet.google.com/abc-defg-hij\\nJoin by phone\\n(US) +1 502-632-8531 PIN: 123456789#",
    "\u0412\u043e\u043f\u0440\u043e\u0441\u044b \u043a \u043e\u0431\u0441\u0443\u0436\u0434\u0435\u043d\u0438\u044e:\\n\u2022 \u0431\u044e\u0434\u0436\u0435\u0442\\n\u2022 \u0441\u0440\u043e\u043a\u0438",
    "",
    "Notes from last time: C:\\\\Shared\\\\Minutes\\\\2024 \\/ see \\\"Minutes\\\"\\tTabbed",
    "\u6ce8\u610f\uff1a\u8bf7\u63d0\u524d\u5341\u5206\u949f\u5230\u8fbe\u3002\U0001F600",
};
const char* const kLocations[] = {
    "Konferenzraum \u201eM\u00fcnchen\u201c, 3. OG",
    "Salle Lumi\u00e8re, B\u00e2timent B",
    "https://meet.google.com/abc-defg-hij",
    "Caf\u00e9 Central, Herrengasse 14, 1010 Wien",
    "Room 4.12 \\u0026 online",
};
// Each pair is an email address at index 0 and a display name at index 1.
const char* const kPeople[][2] = {
    {"anna.schmidt@example.com", "Anna Schmidt"},
    {"jose.garcia@example.org", "Jos\u00e9 Garc\u00eda"},
    {"lukasz.nowak@example.net", "\u0141ukasz Nowak"},
    {"chen.wei@example.cn", "\u9648\u4f1f"},
    {"olga.ivanova@example.ru", "\u041e\u043b\u044c\u0433\u0430 \u0418\u0432\u0430\u043d\u043e\u0432\u0430"},
    {"meeting-room-1@resource.calendar.google.com", "Raum 1 (8 Pl\u00e4tze)"},
    {"bob@example.com", "Bob \\\"The Builder\\\" Smith"},
    {"francoise.dupont@example.fr", "Fran\u00e7oise Dupont"},
};
const char* const kZones[] = {"Europe/Berlin", "Europe/Paris", "America/New_York", "Asia/Shanghai", "UTC"};
const char* const kResponses[] = {"accepted", "needsAction", "tentative", "declined"};

// The alphabet has exactly 32 characters, so Below(32) can pick any one of them.
std::string Id(TRandom& aRandom, int aLength) {
  static const char alphabet[] = "abcdefghijklmnopqrstuv0123456789";
  std::string id;
  for (int i = 0; i < aLength; ++i) id += alphabet[aRandom.Below(32)];
  return id;
}

// Folds aDay into 12 months of 28 days, and aMinute into hours that wrap at 24. For example, aDay
// 30 and aMinute 510 give month 02, day 03, 08:30.
std::string Stamp(int aDay, int aMinute, const char* aSuffix) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "2024-%02d-%02dT%02d:%02d:00%s", 1 + (aDay / 28) % 12, 1 + aDay % 28,
                (aMinute / 60) % 24, aMinute % 60, aSuffix);
  return buf;
}

// A creator marked self gets a display name 30% of the time, while an organizer always gets one.
void Person(TPrettyWriter& w, TRandom& r, const char* aName, bool aSelf) {
  const auto& p = r.Pick(kPeople);
  w.BeginObject(aName);
  w.String("email", p[0]);
  if (!aSelf || r.Chance(30)) w.String("displayName", p[1]);
  if (aSelf) w.Boolean("self", true);
  w.End();
}

// Every field draws from r in a fixed order, and each event's draws shift the generator for all
// later events. Reordering, adding or removing any draw changes the rest of the listing.
void Event(TPrettyWriter& w, TRandom& r, int aIndex) {
  const std::string id = Id(r, 26);
  // Eight consecutive events share a day.
  const int day = aIndex / 8;
  // Below(44)*15 reaches at most 645, so a start falls between 420 (07:00) and 1065 (17:45) in
  // 15-minute steps.
  const int start = 7 * 60 + static_cast<int>(r.Below(11 * 4)) * 15;
  const char* zone = r.Pick(kZones);
  const bool recurring = r.Chance(20);

  w.BeginObject();
  w.String("kind", "calendar#event");
  // r.Next() is widened to 64 bits before the multiply, so the product cannot overflow. The \\\"
  // around the number become escaped quotes inside the JSON string.
  w.String("etag", "\\\"3" + std::to_string(100000000000000ULL + r.Next() * 7919ULL) + "\\\"");
  // A recurring instance's id takes an underscore plus the first eight characters of its start
  // stamp.
  w.String("id", recurring ? id + "_" + Stamp(day, start, "Z").substr(0, 8) : id);
  w.String("status", r.Chance(90) ? "confirmed" : "tentative");
  w.String("htmlLink", "https://www.google.com/calendar/event?eid=" + Id(r, 40));
  w.String("created", Stamp(day, start, ".000Z"));
  w.String("updated", Stamp(day + 1, start + 7, ".512Z"));
  w.String("summary", r.Pick(kSummaries));
  // No description 60% of the time; a draw of the table's empty entry also writes none.
  const char* description = r.Chance(60) ? "" : r.Pick(kDescriptions);
  if (*description) w.String("description", description);
  if (r.Chance(40)) w.String("location", r.Pick(kLocations));
  if (r.Chance(25)) w.String("colorId", std::to_string(1 + r.Below(11)));
  Person(w, r, "creator", true);
  if (r.Chance(20)) Person(w, r, "organizer", false);
  w.BeginObject("start");
  w.String("dateTime", Stamp(day, start, "+02:00"));
  w.String("timeZone", zone);
  w.End();
  w.BeginObject("end");
  // The end falls 30, 60, 90 or 120 minutes after the start.
  w.String("dateTime", Stamp(day, start + 30 + static_cast<int>(r.Below(4)) * 30, "+02:00"));
  w.String("timeZone", zone);
  w.End();
  // A recurring instance points back at its series. Only events that are not instances may carry a
  // recurrence array of their own.
  if (recurring) {
    w.String("recurringEventId", id);
    w.BeginObject("originalStartTime");
    w.String("dateTime", Stamp(day, start, "+02:00"));
    w.String("timeZone", zone);
    w.End();
  } else if (r.Chance(10)) {
    w.BeginArray("recurrence");
    w.String(nullptr, "RRULE:FREQ=WEEKLY;WKST=MO;UNTIL=20241231T225959Z;BYDAY=MO,WE");
    w.String(nullptr, "EXDATE;TZID=Europe/Berlin:20240515T100000");
    w.End();
  }
  if (r.Chance(20)) w.String("transparency", "transparent");
  if (r.Chance(15)) w.String("visibility", "private");
  w.String("iCalUID", id + "@google.com");
  w.Number("sequence", r.Below(4));
  // 78% of events have no attendees, and the rest have 2 or 3. The first attendee is always the
  // organizer, marked self and accepted.
  const int attendees = r.Chance(78) ? 0 : 2 + static_cast<int>(r.Below(2));
  // The array is opened, and later closed, only when there are attendees, so the Begin and End
  // calls stay paired.
  if (attendees > 0) w.BeginArray("attendees");
  for (int i = 0; i < attendees; ++i) {
    const auto& p = r.Pick(kPeople);
    w.BeginObject();
    w.String("email", p[0]);
    w.String("displayName", p[1]);
    if (i == 0) {
      w.Boolean("organizer", true);
      w.Boolean("self", true);
    }
    if (std::strstr(p[0], "resource.calendar")) w.Boolean("resource", true);
    if (r.Chance(15)) w.Boolean("optional", true);
    w.String("responseStatus", i == 0 ? "accepted" : r.Pick(kResponses));
    if (r.Chance(10)) w.String("comment", "Komme etwas sp\u00e4ter \\u2013 sorry!");
    if (r.Chance(5)) w.Number("additionalGuests", 1 + r.Below(3));
    w.End();
  }
  if (attendees > 0) w.End();
  if (r.Chance(10)) {
    // Builds an id in a 3-4-3 letter pattern, reused in the link, the entry points and
    // conferenceId.
    const std::string meet = Id(r, 3) + "-" + Id(r, 4) + "-" + Id(r, 3);
    w.String("hangoutLink", "https://meet.google.com/" + meet);
    w.BeginObject("conferenceData");
    w.BeginArray("entryPoints");
    w.BeginObject();
    w.String("entryPointType", "video");
    w.String("uri", "https://meet.google.com/" + meet);
    w.String("label", "meet.google.com/" + meet);
    w.End();
    w.BeginObject();
    w.String("entryPointType", "phone");
    // Below(8999999) keeps the number at seven digits, from 1000000 to 9998998.
    w.String("uri", "tel:+49-30-" + std::to_string(1000000 + r.Below(8999999)));
    w.String("label", "+49 30 " + std::to_string(1000000 + r.Below(8999999)));
    w.String("pin", std::to_string(100000000 + r.Below(899999999)));
    // End straight after BeginArray writes an empty "[]".
    w.BeginArray("regionCode");
    w.End();
    w.End();
    w.End();
    w.BeginObject("conferenceSolution");
    w.BeginObject("key");
    w.String("type", "hangoutsMeet");
    w.End();
    w.String("name", "Google Meet");
    w.String("iconUri", "https://fonts.gstatic.com/s/i/productlogos/meet_2020q4/v6/web-512dp/logo_meet_2020q4_color_2x_web_512dp.png");
    w.End();
    w.String("conferenceId", meet);
    w.End();
  }
  if (r.Chance(20)) w.Boolean("guestsCanModify", true);
  if (r.Chance(10)) w.Boolean("guestsCanInviteOthers", false);
  w.BeginObject("reminders");
  // Default reminders 75% of the time; otherwise an overrides array of one or two entries.
  const bool useDefault = r.Chance(75);
  w.Boolean("useDefault", useDefault);
  if (!useDefault) {
    w.BeginArray("overrides");
    w.BeginObject();
    w.String("method", "popup");
    w.Number("minutes", 10);
    w.End();
    if (r.Chance(50)) {
      w.BeginObject();
      w.String("method", "email");
      w.Number("minutes", 1440);
      w.End();
    }
    w.End();
  }
  w.End();
  if (r.Chance(15)) {
    w.BeginObject("extendedProperties");
    w.BeginObject("private");
    w.String("crmId", std::to_string(r.Next()));
    w.String("syncedBy", "Vantrel \u00e9dition");
    w.End();
    w.End();
  }
  if (r.Chance(5)) {
    w.BeginArray("attachments");
    w.BeginObject();
    w.String("fileUrl", "https://drive.google.com/open?id=" + Id(r, 33));
    w.String("title", "Pr\u00e4sentation Q3.pdf");
    w.String("mimeType", "application/pdf");
    w.String("iconLink", "https://drive-thirdparty.googleusercontent.com/16/type/application/pdf");
    w.String("fileId", Id(r, 33));
    w.End();
    w.End();
  }
  w.String("eventType", "default");
  w.End();
}

// A fixed seed means every benchmark and every run reads the same text. The reserve is only a size
// estimate, and Out grows past it if needed.
std::string MakeListing(int aEvents) {
  TRandom r(20240501);
  TPrettyWriter w;
  w.Out.reserve(static_cast<std::size_t>(aEvents) * 1200 + 1024);
  w.BeginObject();
  w.String("kind", "calendar#events");
  w.String("etag", "\\\"p33k9lxqvq7ve80g\\\"");
  w.String("summary", "Team \u00c4rzte & Pflege \u2013 Dienstplan");
  w.String("description", "Gemeinsamer Kalender \\u2013 bitte \\\"Termine\\\" pflegen");
  w.String("updated", "2024-06-30T12:00:00.000Z");
  w.String("timeZone", "Europe/Berlin");
  w.String("accessRole", "owner");
  w.BeginArray("defaultReminders");
  w.BeginObject();
  w.String("method", "popup");
  w.Number("minutes", 10);
  w.End();
  w.End();
  w.String("nextSyncToken", "CPDAlvWDx70CEPDAlvWDx70CGAU=");
  w.BeginArray("items");
  for (int i = 0; i < aEvents; ++i) Event(w, r, i);
  w.End();
  w.End();
  // Ends the text with a newline after the root's closing brace.
  w.Out += '\n';
  return w.Out;
}

// ---- Benchmarks -------------------------------------------------------------------------------------

std::string gListing;

void BM_Read_TduxJSON(benchmark::State& aState) {
  for (auto _ : aState) {
    TduxJSON doc;
    doc.Read(gListing);
    // Passing Count to DoNotOptimize keeps the read from being dropped as unused.
    benchmark::DoNotOptimize(doc.Count());
  }
  // Bytes processed lets the table show throughput next to the time.
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations()) * static_cast<int64_t>(gListing.size()));
}

void BM_Read_nlohmann(benchmark::State& aState) {
  for (auto _ : aState) {
    nlohmann::json doc = nlohmann::json::parse(gListing);
    benchmark::DoNotOptimize(doc.size());
  }
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations()) * static_cast<int64_t>(gListing.size()));
}

void BM_Write_TduxJSON(benchmark::State& aState) {
  // The document is read once, outside the loop, so only producing the text is timed.
  TduxJSON doc;
  doc.Read(gListing);
  std::size_t bytes = 0;
  for (auto _ : aState) {
    const std::string text = doc.Text();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // bytes comes from the last iteration, which is valid because every iteration writes the same
  // text.
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations() * bytes));
}

void BM_Write_nlohmann(benchmark::State& aState) {
  const nlohmann::json doc = nlohmann::json::parse(gListing);
  std::size_t bytes = 0;
  for (auto _ : aState) {
    const std::string text = doc.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations() * bytes));
}

void BM_Read_RapidJSON(benchmark::State& aState) {
  for (auto _ : aState) {
    rapidjson::Document doc;
    doc.Parse(gListing.data(), gListing.size());
    benchmark::DoNotOptimize(doc.MemberCount());
  }
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations()) * static_cast<int64_t>(gListing.size()));
}

void BM_Write_RapidJSON(benchmark::State& aState) {
  rapidjson::Document doc;
  doc.Parse(gListing.data(), gListing.size());
  std::size_t bytes = 0;
  for (auto _ : aState) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    // TduxJSON's writer hands back a std::string; so does this one.
    const std::string text(buffer.GetString(), buffer.GetSize());
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations() * bytes));
}

// Every node visited as a caller taking a reply apart does: each document's count, each item, its name,
// and the text of every value.
std::size_t WalkTduxJSON(const TduxJSON& aDoc) {
  // Adds up the name and text lengths, so the walk produces a result that cannot be optimised
  // away. A node with a child document is walked recursively, and any other node gives its text.
  std::size_t seen = 0;
  const int32_t count = aDoc.Count();
  for (int32_t i = 0; i < count; ++i) {
    const IduxObjectJSON node = aDoc.GetItem(i);
    seen += node->Name().size();
    if (const IduxJSON& child = node->ChildDocument()) {
      seen += WalkTduxJSON(*child);
    } else {
      seen += node->AsText().size();
    }
  }
  return seen;
}

void BM_ReadWalk_TduxJSON(benchmark::State& aState) {
  for (auto _ : aState) {
    TduxJSON doc;
    doc.Read(gListing);
    benchmark::DoNotOptimize(WalkTduxJSON(doc));
  }
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations()) * static_cast<int64_t>(gListing.size()));
}

// The same walk; strings are copied out as TduxJSON's AsText does, numbers taken as RapidJSON holds them.
std::size_t WalkRapidJSON(const rapidjson::Value& aValue) {
  std::size_t seen = 0;
  if (aValue.IsObject()) {
    for (const auto& member : aValue.GetObject()) {
      seen += member.name.GetStringLength();
      seen += WalkRapidJSON(member.value);
    }
  } else if (aValue.IsArray()) {
    for (const auto& element : aValue.GetArray()) seen += WalkRapidJSON(element);
  } else if (aValue.IsString()) {
    // The string is copied into a std::string before its length is taken.
    seen += std::string(aValue.GetString(), aValue.GetStringLength()).size();
  } else if (aValue.IsInt64()) {
    // IsInt64 is tested before IsNumber, so integers are read as integers and only other numbers
    // reach GetDouble. Each adds no more than 1 to seen.
    seen += static_cast<std::size_t>(aValue.GetInt64() & 1);
  } else if (aValue.IsNumber()) {
    seen += aValue.GetDouble() > 0;
  } else if (aValue.IsBool()) {
    seen += aValue.GetBool();
  }
  return seen;
}

void BM_ReadWalk_RapidJSON(benchmark::State& aState) {
  for (auto _ : aState) {
    rapidjson::Document doc;
    doc.Parse(gListing.data(), gListing.size());
    benchmark::DoNotOptimize(WalkRapidJSON(doc));
  }
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations()) * static_cast<int64_t>(gListing.size()));
}

#if VANTREL_BENCH_SIMDJSON
void BM_Read_simdjson(benchmark::State& aState) {
  // The parser and the padded copy are made outside the loop, so every iteration reuses the same
  // parser buffers and times only the parse.
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(gListing);
  for (auto _ : aState) {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc) != simdjson::SUCCESS) {
      // The reporter skips runs that carry an error, so a refused listing yields no simdjson
      // ratio.
      aState.SkipWithError("simdjson refused the listing");
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations()) * static_cast<int64_t>(gListing.size()));
}
#endif

// Keeps each benchmark's median for the ratio line while the console shows the usual table: the median
// aggregate when there are repetitions, otherwise the median of the single runs seen.
class TMedianReporter : public benchmark::ConsoleReporter {
public:
  explicit TMedianReporter(bool aColor) : ConsoleReporter(vantrel_bench::ConsoleOptions(aColor)) {}
  // Returns the median aggregate when one was reported. Otherwise it takes the median of the
  // single runs: 4, 1, 3 sorts to 1, 3, 4 and gives 3, while 1, 2, 3, 4 gives (2+3)/2 = 2.5. With
  // nothing recorded it returns -1.
  double Median(const std::string& aName) const {
    if (const auto it = FMedians.find(aName); it != FMedians.end()) return it->second;
    const auto it = FRuns.find(aName);
    if (it == FRuns.end() || it->second.empty()) return -1;
    std::vector<double> runs = it->second;
    std::sort(runs.begin(), runs.end());
    const std::size_t n = runs.size();
    return n % 2 ? runs[n / 2] : (runs[n / 2 - 1] + runs[n / 2]) / 2;
  }

  void ReportRuns(const std::vector<Run>& aReports) override {
    for (const Run& run : aReports) {
      // Errored runs are left out of both maps, so they never enter a median.
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") FMedians[run.run_name.function_name] = run.GetAdjustedCPUTime();
      } else {
        FRuns[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
      }
    }
    ConsoleReporter::ReportRuns(aReports);
  }

private:
  std::map<std::string, double> FMedians;
  std::map<std::string, std::vector<double>> FRuns;
};

// Both libraries must agree on what the listing holds, and on what our writer made of it.
bool CheckSameContent() {
  TduxJSON doc;
  doc.Read(gListing);
  const nlohmann::json theirs = nlohmann::json::parse(gListing);
  IduxObjectJSON items = doc.GetNode("items");
  // Fails when TduxJSON has no items node or counts a different number of events than nlohmann.
  if (!items || static_cast<std::size_t>(items->Count()) != theirs["items"].size()) {
    std::fprintf(stderr, "the two readers disagree on the number of events\n");
    return false;
  }
  // Round-trip check: nlohmann reparses TduxJSON's text and compares values, not formatting, with
  // its own parse of the listing.
  if (nlohmann::json::parse(doc.Text()) != theirs) {
    std::fprintf(stderr, "TduxJSON's text does not hold the listing\n");
    return false;
  }
  rapidjson::Document rapid;
  rapid.Parse(gListing.data(), gListing.size());
  // HasParseError is tested first, so items is only looked up in a document that parsed.
  if (rapid.HasParseError() || !rapid["items"].IsArray() || rapid["items"].Size() != theirs["items"].size()) {
    std::fprintf(stderr, "RapidJSON does not read the listing\n");
    return false;
  }
#if VANTREL_BENCH_SIMDJSON
  simdjson::dom::parser parser;
  simdjson::dom::array simdItems;
  if (parser.parse(gListing)["items"].get(simdItems) != simdjson::SUCCESS || simdItems.size() != theirs["items"].size()) {
    std::fprintf(stderr, "simdjson does not read the listing\n");
    return false;
  }
#endif
  return true;
}

}  // namespace

BENCHMARK(BM_Read_TduxJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_TduxJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_RapidJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_RapidJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWalk_TduxJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWalk_RapidJSON)->Unit(benchmark::kMillisecond);
#if VANTREL_BENCH_SIMDJSON
BENCHMARK(BM_Read_simdjson)->Unit(benchmark::kMillisecond);
#endif

int main(int argc, char** argv) {
  int events = 2500;
  const char* listingFile = nullptr;
  const bool color = vantrel_bench::ConsoleColor(argc, argv);
  std::vector<char*> args;
  // Looks for the text anywhere in any argument, so "--benchmark_repetitions=3" counts as giving
  // repetitions.
  auto given = [&](const char* aFlag) {
    for (int i = 1; i < argc; ++i) {
      if (std::strstr(argv[i], aFlag)) return true;
    }
    return false;
  };
  // This program's own flags are removed before Google Benchmark sees the arguments, while argv[0]
  // is always kept. A non-numeric --events value makes atoi return 0, which max raises to 1.
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], "--events=", 9) == 0) {
      events = std::max(1, std::atoi(argv[i] + 9));
    } else if (i > 0 && std::strncmp(argv[i], "--write-listing=", 16) == 0) {
      listingFile = argv[i] + 16;
    } else {
      args.push_back(argv[i]);
    }
  }
  args = vantrel_bench::Arguments(static_cast<int>(args.size()), args.data(), color);
  // Medians of repeated runs, interleaved so that a busy machine's noise falls on both libraries alike.
  static char repetitions[] = "--benchmark_repetitions=10";
  // These are static char arrays because argv entries must be non-const char* that stay valid for
  // as long as args is in use.
  static char aggregatesOnly[] = "--benchmark_display_aggregates_only=true";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  // Each default is added only when the user gave no such flag, so one given on the command line
  // wins.
  if (!given("benchmark_repetitions")) args.push_back(repetitions);
  if (!given("benchmark_display_aggregates_only") && !given("benchmark_report_aggregates_only")) {
    args.push_back(aggregatesOnly);
  }
  if (!given("benchmark_enable_random_interleaving")) args.push_back(interleave);
  int count = static_cast<int>(args.size());
  // count was taken before the terminating null, so it does not include it.
  args.push_back(nullptr);

  benchmark::Initialize(&count, args.data());
  // Arguments that neither this program nor Google Benchmark recognised make main exit with 1.
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  // The listing is built after the flags are parsed, so --events applies, and before any benchmark
  // runs, since they all read gListing.
  gListing = MakeListing(events);
  std::printf("listing: %d events, %zu bytes\n", events, gListing.size());
  if (listingFile) {
    // If the file cannot be opened, nothing is written and the run continues.
    if (FILE* f = std::fopen(listingFile, "wb")) {
      std::fwrite(gListing.data(), 1, gListing.size(), f);
      std::fclose(f);
    }
  }
  // On a mismatch main exits with 1 before anything is timed.
  if (!CheckSameContent()) return 1;
  // Flushing puts the listing line ahead of the reporter's table.
  std::fflush(stdout);

  TMedianReporter reporter(color);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto ratio = [&](const char* aOurs, const char* aTheirs) {
    const double ours = reporter.Median(aOurs);
    const double theirs = reporter.Median(aTheirs);
    // Yields -1 when either median is missing or when theirs is not positive.
    return ours < 0 || theirs <= 0 ? -1.0 : ours / theirs;
  };
  std::fflush(stdout);
#if VANTREL_BENCH_SIMDJSON
  // 32 characters hold any "%.3f" ratio here, including -1.000.
  char simd[32];
  std::snprintf(simd, sizeof simd, "%.3f", ratio("BM_Read_TduxJSON", "BM_Read_simdjson"));
#else
  const char* simd = "absent";
#endif
  // Printed one line ahead of the five ratios, so those stay on the last line.
  std::printf("rapid_read_walk_ratio=%.3f\n", ratio("BM_ReadWalk_TduxJSON", "BM_ReadWalk_RapidJSON"));
  std::printf("json_read_ratio=%.3f json_write_ratio=%.3f rapid_read_ratio=%.3f rapid_write_ratio=%.3f simd_read_ratio=%s\n",
              ratio("BM_Read_TduxJSON", "BM_Read_nlohmann"), ratio("BM_Write_TduxJSON", "BM_Write_nlohmann"),
              ratio("BM_Read_TduxJSON", "BM_Read_RapidJSON"), ratio("BM_Write_TduxJSON", "BM_Write_RapidJSON"), simd);
  return 0;
}
