#pragma once
// Shared helpers of the calendar tests: a time-zone switch, JSON access and an independent reader of
// the service's date-time texts (so that the code under test is not used to check itself).

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "duxHTTP_Google_Calendar.h"

// Switches the process's local zone for one test and restores it afterwards.
class ScopedTimeZone {
public:
  explicit ScopedTimeZone(const char* aZone) {
    if (const char* old = std::getenv("TZ")) FOld = old;
    setenv("TZ", aZone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (FOld) {
      setenv("TZ", FOld->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
  std::optional<std::string> FOld;
};

inline IduxJSON ParseJSON(const std::string& aText) {
  IduxJSON doc = TduxJSON::Create();
  doc->Read(aText);
  return doc;
}

// Member names of a document, in order.
inline std::vector<std::string> MemberNames(const IduxJSON& aDoc) {
  std::vector<std::string> names;
  for (const IduxObjectJSON& n : aDoc->Nodes()) names.push_back(n->Name());
  return names;
}

// The member's characters (escapes decoded) or nullopt when absent.
inline std::optional<std::string> MemberText(const IduxJSON& aDoc, const std::string& aName) {
  const IduxObjectJSON n = aDoc->GetNode(aName);
  if (!n) return std::nullopt;
  return n->JSONType() == TduxJSONtype::duxJSONString ? JSONUnescape(n->AsText()) : n->AsText();
}

// Seconds since 1970 (UTC) of "yyyy-mm-ddThh:mm:ss[.fff](Z|+hh:mm|-hh:mm)"; nullopt when the text has
// another form. Independent of the library's own reader.
inline std::optional<long long> InstantOfRFC3339(const std::string& aText) {
  int y, mo, d, h, mi, s, consumed = 0;
  if (std::sscanf(aText.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6)
    return std::nullopt;
  std::size_t p = static_cast<std::size_t>(consumed);
  if (p < aText.size() && aText[p] == '.') {
    ++p;
    while (p < aText.size() && aText[p] >= '0' && aText[p] <= '9') ++p;
  }
  long long offset = 0;
  if (p < aText.size() && aText[p] == 'Z') {
    ++p;
  } else if (p + 6 == aText.size() && (aText[p] == '+' || aText[p] == '-') && aText[p + 3] == ':') {
    const int oh = std::stoi(aText.substr(p + 1, 2));
    const int om = std::stoi(aText.substr(p + 4, 2));
    offset = (aText[p] == '-' ? -1 : 1) * (oh * 3600LL + om * 60);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != aText.size()) return std::nullopt;
  // Days from civil (proleptic Gregorian), after H. Hinnant.
  y -= mo <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days = era * 146097 + doe - 719468;
  return days * 86400 + h * 3600 + mi * 60 + s - offset;
}

// Seconds since 1970 (UTC) of a local date-time of the library, by the C library's own rules.
inline long long InstantOfLocal(TDateTime aLocal) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(aLocal, y, mo, d, h, mi, s, ms);
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<long long>(mktime(&tm));
}

inline std::string ReadTextFile(const std::string& aPath) {
  std::string text;
  if (FILE* f = std::fopen(aPath.c_str(), "rb")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}
