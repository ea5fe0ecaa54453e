/*
 * Provides the shared helpers: UTF-8, UTF-16 and Latin-1 text conversion, Base64 and hex, SHA-2
 * digests through OpenSSL, a day-count date-time with local and UTC conversion by the C library's
 * zone rules, tick counting, byte streams, and masking of credentials in logged traffic. Private
 * pieces in the anonymous namespace (a UTF-8 decoder, calendar arithmetic, an HPACK walker) are
 * used by the public functions further down. Main-thread hand-over keeps one dispatcher behind a
 * mutex; calls are posted to it when one is set and run on the calling thread otherwise.
 * Credential masking runs an HTTP/2 frame pass first and then text rules over the whole chunk,
 * each rule only overwriting bytes with '*', so the chunk keeps its length.
 */
#include "duxBase_Helpers.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <future>
#include <mutex>
#include <stdexcept>

namespace {

// ---- Process-wide settings -------------------------------------------------------------------

std::mutex gDispatcherLock;
// Receives calls meant for the main thread; null means none is set, and the hand-over functions
// then run calls on the calling thread. Read and written only under gDispatcherLock.
std::shared_ptr<IMainThreadDispatcher> gDispatcher;

std::mutex gOpenSSLFolderLock;
// Only stored and read back by the two accessors below, each under gOpenSSLFolderLock.
std::string gOpenSSLFolder;

// ---- Small text tools ------------------------------------------------------------------------

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// ASCII-only case mapping, independent of the locale, so bytes of multibyte UTF-8 sequences are
// never altered.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Decodes one code point at aPos and moves past it. An invalid sequence yields U+FFFD and consumes
// its maximal valid prefix (at least one byte), the replacement practice of the Unicode standard.
char32_t DecodeUTF8At(std::string_view s, std::size_t& aPos) {
  const auto c = static_cast<unsigned char>(s[aPos]);
  ++aPos;
  if (c < 0x80) return c;
  int need;
  char32_t cp;
  // lo and hi bound only the first continuation byte; the branches narrow them per lead byte to
  // refuse overlong forms, surrogates and values past U+10FFFF, and the loop resets them to 80..BF
  // after that byte.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c == 0xE0) {
    need = 2;
    cp = c & 0x0F;
    lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    need = 2;
    cp = c & 0x0F;
  } else if (c == 0xED) {  // excludes the surrogate range
    need = 2;
    cp = c & 0x0F;
    hi = 0x9F;
  } else if (c == 0xF0) {
    need = 3;
    cp = c & 0x07;
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
    cp = c & 0x07;
  } else if (c == 0xF4) {  // nothing above U+10FFFF
    need = 3;
    cp = c & 0x07;
    hi = 0x8F;
  } else {
    // C0, C1 and F5..FF never start a sequence, and a stray continuation byte 80..BF also lands
    // here: one byte consumed, one U+FFFD.
    return 0xFFFD;
  }
  for (int k = 0; k < need; ++k) {
    // A sequence cut short by the end of the text yields U+FFFD after consuming its valid bytes,
    // e.g. E2 82 at the end consumes both.
    if (aPos >= s.size()) return 0xFFFD;
    const auto d = static_cast<unsigned char>(s[aPos]);
    // The offending byte is not consumed, so it starts the next decode: for E0 80, E0 becomes
    // U+FFFD on its own and 80 is then a second U+FFFD.
    if (d < lo || d > hi) return 0xFFFD;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (d & 0x3F);
    ++aPos;
  }
  return cp;
}

std::u32string ToCodePoints(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  // Each invalid sequence contributes exactly one U+FFFD, so the result holds at most as many code
  // points as the text has bytes.
  for (std::size_t i = 0; i < s.size();) out.push_back(DecodeUTF8At(s, i));
  return out;
}

// Upper case by the C library's wide-character rules (the locale's; ASCII at least).
std::u32string UpperCodePoints(std::string_view s) {
  std::u32string out = ToCodePoints(s);
  for (char32_t& c : out) {
    // ASCII is mapped without the locale; other code points go through towupper, so their result
    // depends on the current C locale.
    if (c < 0x80)
      c = static_cast<char32_t>(AsciiUpper(static_cast<char>(c)));
    else
      c = static_cast<char32_t>(std::towupper(static_cast<wint_t>(c)));
  }
  return out;
}

const char kHexUpper[] = "0123456789ABCDEF";
const char kHexLower[] = "0123456789abcdef";

// ---- Base64 ----------------------------------------------------------------------------------

std::string Base64Encode(const uint8_t* aData, std::size_t aCount) {
  std::string out;
  if (aCount == 0) return out;
  // Every 3 input bytes give 4 characters, the last group padded: 4 bytes give 8 characters.
  out.resize(4 * ((aCount + 2) / 3));
  // EVP_EncodeBlock takes an int count: feed it in slices that are whole multiples of 3.
  constexpr std::size_t kSlice = 3 * (1u << 20);
  std::size_t inPos = 0, outPos = 0;
  while (inPos < aCount) {
    const std::size_t n = std::min(kSlice, aCount - inPos);
    // One extra byte because EVP_EncodeBlock writes a terminating NUL after its output, which is
    // not copied into out. Since each slice but the last is a multiple of 3, no padding appears
    // mid-output.
    std::string tmp(4 * ((n + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(tmp.data()), aData + inPos, static_cast<int>(n));
    std::memcpy(out.data() + outPos, tmp.data(), static_cast<std::size_t>(written));
    outPos += static_cast<std::size_t>(written);
    inPos += n;
  }
  return out;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Decodes standard Base64 text that holds no blanks; padding is optional.
TBytes Base64DecodeStrict(std::string text) {
  std::size_t pad = 0;
  // At most two '=' are stripped; a third stays and then fails the character check below.
  while (!text.empty() && text.back() == '=' && pad < 2) {
    text.pop_back();
    ++pad;
  }
  for (char c : text)
    if (!IsBase64Char(c)) throw std::invalid_argument("Invalid Base64 text.");
  // A lone character in the last group carries only 6 bits, not a whole byte, so lengths such as 5
  // or 9 are refused.
  if (text.size() % 4 == 1) throw std::invalid_argument("Invalid Base64 text.");
  // Given padding must complete a 4-character group: 'QQ=' fails, 'QQ==' passes.
  if (pad > 0 && (text.size() + pad) % 4 != 0) throw std::invalid_argument("Invalid Base64 text.");
  // Padding is stripped and put back so padded and unpadded input both reach EVP_DecodeBlock as
  // whole groups, and one subtraction below serves both.
  const std::size_t missing = (4 - text.size() % 4) % 4;
  text.append(missing, '=');
  TBytes out;
  if (text.empty()) return out;
  out.resize(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) throw std::invalid_argument("Invalid Base64 text.");
  // EVP_DecodeBlock counts 3 bytes per group including padded positions, so the padding is taken
  // off: 'QQ' becomes 'QQ==', n is 3, result 1 byte.
  out.resize(static_cast<std::size_t>(n) - missing);
  return out;
}

// ---- Digests ---------------------------------------------------------------------------------

TBytes Digest(const EVP_MD* aMD, const TBytes& aBytes) {
  // Gives a valid pointer for empty input, since aBytes.data() may be null then.
  static const uint8_t kNothing = 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (aMD == nullptr ||
      EVP_Digest(aBytes.empty() ? &kNothing : aBytes.data(), aBytes.size(), md, &len, aMD, nullptr) != 1)
    throw std::runtime_error("OpenSSL digest failed.");
  // len is the digest's own size, e.g. 32 bytes for SHA-256.
  return TBytes(md, md + len);
}

// ---- Calendar arithmetic ---------------------------------------------------------------------

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kUnixEpochDay = 25569;  // 1970-01-01 as a day count since 1899-12-30

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is shifted to begin in March so the leap day ends it, and 400-year eras of 146097
  // days keep the division exact for negative years. Trace for 1970-01-01: y 1969, era 4, yoe 369,
  // doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& aYear, int& aMonth, int& aDay) {
  // The inverse of DaysFromCivil: adding 719468 moves the origin to 0000-03-01, and January and
  // February get the following year back because the computed year starts in March.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  aDay = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  aMonth = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  aYear = static_cast<int>(yoe + era * 400 + (aMonth <= 2 ? 1 : 0));
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && IsLeapYear(y)) ? 29 : kDays[m - 1];
}

// The month is checked before DaysInMonth indexes its table, relying on && evaluating left to
// right; years outside 1..9999 are refused.
bool ValidDate(int y, int m, int d) { return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m); }

bool ValidTime(int h, int n, int s, int ms) {
  // No leap second: a second of 60 is refused, as is 24:00.
  return h >= 0 && h < 24 && n >= 0 && n < 60 && s >= 0 && s < 60 && ms >= 0 && ms < 1000;
}

// A date-time from its day count (since 1899-12-30) and the milliseconds of its time of day.
// Before 1899-12-30 the fraction counts away from zero, so it still reads as the time of day.
TDateTime MakeDateTime(int64_t aDays, int64_t aMsOfDay) {
  const double frac = static_cast<double>(aMsOfDay) / static_cast<double>(kMsPerDay);
  // Example: MakeDateTime(-1, 6 h) is -1.25, not -0.75, so the fraction still reads as 06:00 of
  // the day before the epoch day.
  return aDays >= 0 ? static_cast<double>(aDays) + frac : static_cast<double>(aDays) - frac;
}

// The inverse of MakeDateTime, rounded to whole milliseconds first so that date and time agree.
void SplitDateTime(TDateTime aValue, int64_t& aDays, int64_t& aMsOfDay) {
  // NaN and infinities become 0, and huge values are clamped so the millisecond count fits in
  // int64.
  if (!std::isfinite(aValue)) aValue = 0;
  aValue = std::clamp(aValue, -1.0e9, 1.0e9);
  const int64_t total = std::llround(aValue * static_cast<double>(kMsPerDay));
  // Example: -1.25 gives total -108000000, days -1 and 21600000 ms (06:00), undoing MakeDateTime.
  aDays = total / kMsPerDay;  // toward zero: the date part of a negative value
  aMsOfDay = (total < 0 ? -total : total) % kMsPerDay;
}

// Milliseconds since 1970-01-01 00:00 of the wall-clock reading the value holds.
int64_t WallMs(TDateTime aValue) {
  int64_t days, ms;
  SplitDateTime(aValue, days, ms);
  // kUnixEpochDay moves the origin from 1899-12-30 to 1970-01-01; no zone is applied, the value is
  // taken as a wall-clock reading.
  return (days - kUnixEpochDay) * kMsPerDay + ms;
}

TDateTime FromWallMs(int64_t aMs) {
  int64_t days = aMs / kMsPerDay;
  int64_t ms = aMs % kMsPerDay;
  // Floors toward minus infinity so the time of day is never negative: -1 ms becomes day -1 with
  // 86399999 ms, i.e. 1969-12-31 23:59:59.999.
  if (ms < 0) {
    ms += kMsPerDay;
    --days;
  }
  return MakeDateTime(days + kUnixEpochDay, ms);
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Rounds toward minus infinity: FloorDiv(-1, 1000) is -1, not 0, so instants before 1970 fall in
  // the right second.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Offset of local time from UTC, in seconds, at a UTC instant (the C library's zone rules).
long OffsetAtUTCSeconds(int64_t aUTCSeconds) {
  const time_t t = static_cast<time_t>(aUTCSeconds);
  struct tm tm {};
  // Falls back to offset 0 when the C library cannot convert the instant; tm_gmtoff is seconds
  // east of UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// Offset in effect at a local wall-clock reading (seconds since 1970-01-01 read as local time).
// A reading that occurs twice (clocks turned back) is taken as the earlier instant, i.e. with the
// offset in effect before the change. A reading that never occurs (clocks turned forward) is also
// read with the offset in effect before the change, which names the instant the clock showed that
// much later. Both rules match what mktime does with tm_isdst = -1 on glibc.
long OffsetAtLocalSeconds(int64_t aLocalSeconds) {
  constexpr int64_t kDay = 86400;
  const long before = OffsetAtUTCSeconds(aLocalSeconds - kDay);
  // Offsets a day either side catch a single zone change near the reading; each candidate is kept
  // only when converting back at its instant yields the same offset.
  const long candidates[] = {before, OffsetAtUTCSeconds(aLocalSeconds), OffsetAtUTCSeconds(aLocalSeconds + kDay)};
  bool found = false;
  long best = before;
  int64_t bestInstant = 0;
  for (long off : candidates) {
    const int64_t instant = aLocalSeconds - off;
    if (OffsetAtUTCSeconds(instant) != off) continue;
    // Example with a change from +7200 to +3600: a repeated reading is consistent with both, and
    // local - 7200 is the earlier instant, so +7200 wins.
    if (!found || instant < bestInstant) {
      found = true;
      best = off;
      bestInstant = instant;
    }
  }
  // When no candidate is consistent, as for a skipped reading, the offset one day before applies.
  return found ? best : before;
}

int64_t LocalWallMsToUTCMs(int64_t aLocalMs) {
  // Floors to whole seconds before looking up the offset, so -500 ms looks up second -1.
  return aLocalMs - static_cast<int64_t>(OffsetAtLocalSeconds(FloorDiv(aLocalMs, 1000))) * 1000;
}

int64_t UTCMsToLocalWallMs(int64_t aUTCMs) {
  return aUTCMs + static_cast<int64_t>(OffsetAtUTCSeconds(FloorDiv(aUTCMs, 1000))) * 1000;
}

int64_t SystemNowMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Wall-clock time, which jumps when the system clock is set, unlike the steady clock behind
  // GetTicks.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---- Credential masking ----------------------------------------------------------------------

bool EqualsIgnoreCaseAt(std::string_view s, std::size_t aPos, std::string_view aLowerWord) {
  // aLowerWord must already be lower case; only ASCII letters of s are folded.
  if (aPos + aLowerWord.size() > s.size()) return false;
  for (std::size_t i = 0; i < aLowerWord.size(); ++i)
    if (AsciiLower(s[aPos + i]) != aLowerWord[i]) return false;
  return true;
}

std::size_t FindIgnoreCase(std::string_view s, std::string_view aLowerWord, std::size_t aFrom) {
  if (aLowerWord.empty() || s.size() < aLowerWord.size()) return std::string_view::npos;
  // Starts at aFrom and returns npos when no full match fits before the end.
  for (std::size_t i = aFrom; i + aLowerWord.size() <= s.size(); ++i)
    if (EqualsIgnoreCaseAt(s, i, aLowerWord)) return i;
  return std::string_view::npos;
}

void Blank(std::string& s, std::size_t aFrom, std::size_t aTo) {
  // Overwrites in place with '*', keeping the length, and stops at the end of s.
  for (std::size_t i = aFrom; i < aTo && i < s.size(); ++i) s[i] = '*';
}

// RFC 7541 integer with an N-bit prefix. False when the block ends first or the value is absurd.
bool ReadHPackInt(const std::string& s, std::size_t& p, std::size_t aEnd, int aPrefix, uint64_t& aValue) {
  if (p >= aEnd) return false;
  // max is the all-ones prefix value, 31 for 5 bits; a smaller prefix value is the whole integer.
  const uint64_t max = (1u << aPrefix) - 1;
  aValue = static_cast<unsigned char>(s[p++]) & max;
  if (aValue < max) return true;
  int shift = 0;
  for (;;) {
    // At most eight continuation bytes are read (shifts 0 to 49), so the sum stays within 64 bits.
    if (p >= aEnd || shift > 49) return false;
    const auto b = static_cast<unsigned char>(s[p++]);
    // Trace for 1337 with a 5-bit prefix: bytes 1F 9A 0A give 31 + 26 + (10 << 7) = 1337.
    aValue += static_cast<uint64_t>(b & 0x7F) << shift;
    shift += 7;
    if ((b & 0x80) == 0) return true;
  }
}

// RFC 7541 string: reports where its octets lie (cut at the end of the block) and whether it is Huffman-coded.
bool ReadHPackString(const std::string& s, std::size_t& p, std::size_t aEnd, std::size_t& aFrom, std::size_t& aTo,
                     bool& aHuffman) {
  if (p >= aEnd) return false;
  // The Huffman flag is the top bit of the length's first byte, read before ReadHPackInt moves
  // past it.
  aHuffman = (static_cast<unsigned char>(s[p]) & 0x80) != 0;
  uint64_t len = 0;
  if (!ReadHPackInt(s, p, aEnd, 7, len)) return false;
  aFrom = p;
  // A length running past the block is cut at aEnd, so a value split off at the end of a chunk is
  // still masked as far as it goes.
  aTo = (len > aEnd - p) ? aEnd : p + static_cast<std::size_t>(len);
  p = aTo;
  return true;
}

// The two header names, Huffman-coded by RFC 7541 (padded with 1-bits), as a Huffman-coding
// encoder sends them when it spells the name out.
const std::string_view kHuffAuthorization("\x1d\xa9\x9c\xf6\x1b\xd8\xd2\x63\xd5", 9);
const std::string_view kHuffProxyAuthorization("\xae\xc3\xf9\xf4\xb0\xed\x4c\xe7\xb0\xde\xc6\x93\x1e\xaf", 14);
// Static-table indices the code treats as the authorization and proxy-authorization names; a field
// naming either by index counts as secret.
constexpr uint64_t kStaticAuthorization = 23;
constexpr uint64_t kStaticProxyAuthorization = 49;

bool IsAuthorizationName(std::string_view aName, bool aHuffman) {
  // Huffman names are compared byte for byte with the two fixed codes; plain names are compared
  // case-insensitively with an exact length.
  if (aHuffman) return aName == kHuffAuthorization || aName == kHuffProxyAuthorization;
  return (aName.size() == 13 && EqualsIgnoreCaseAt(aName, 0, "authorization")) ||
         (aName.size() == 19 && EqualsIgnoreCaseAt(aName, 0, "proxy-authorization"));
}

// Walks one HPACK header block and blanks the value octets of authorization fields and of fields
// marked "never indexed" (the encoder's own signal for a sensitive value), Huffman-coded or not.
void MaskHeaderBlock(std::string& s, std::size_t p, std::size_t aEnd) {
  while (p < aEnd) {
    const auto b = static_cast<unsigned char>(s[p]);
    uint64_t index = 0;
    if (b & 0x80) {  // indexed field: no octets of its own
      // A malformed or cut-off field ends the walk; what was blanked up to then stays blanked.
      if (!ReadHPackInt(s, p, aEnd, 7, index)) return;
      continue;
    }
    if ((b & 0xE0) == 0x20) {  // table size update
      if (!ReadHPackInt(s, p, aEnd, 5, index)) return;
      continue;
    }
    // Literal with incremental indexing has a 6-bit name index; the without-indexing and
    // never-indexed forms have a 4-bit one.
    const bool incremental = (b & 0xC0) == 0x40;
    const bool neverIndexed = (b & 0xF0) == 0x10;
    if (!ReadHPackInt(s, p, aEnd, incremental ? 6 : 4, index)) return;
    bool secret = neverIndexed || index == kStaticAuthorization || index == kStaticProxyAuthorization;
    std::size_t from = 0, to = 0;
    bool huffman = false;
    // Index 0 means the name follows as a literal string, which is then checked by its spelling.
    if (index == 0) {
      if (!ReadHPackString(s, p, aEnd, from, to, huffman)) return;
      secret = secret || IsAuthorizationName(std::string_view(s).substr(from, to - from), huffman);
    }
    // The value is read even when it is not secret, to move p to the next field.
    if (!ReadHPackString(s, p, aEnd, from, to, huffman)) return;
    if (secret) Blank(s, from, to);
  }
}

// When the chunk is a run of HTTP/2 frames (optionally after the client preface), masks the header
// blocks of its HEADERS and PUSH_PROMISE frames, joined with the CONTINUATION frames that carry the
// rest of a block. Anything else is left to the text rules.
void MaskHTTP2Frames(std::string& s) {
  static const std::string_view kPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  // The header block gathered so far, and where each of its octets sits in the chunk.
  std::string block;
  std::vector<std::size_t> origin;
  // Masks the gathered block as one unit and writes each octet back to its place in the chunk, so
  // a value split across frames is masked in every frame.
  const auto flush = [&] {
    if (block.empty()) return;
    MaskHeaderBlock(block, 0, block.size());
    for (std::size_t i = 0; i < block.size(); ++i) s[origin[i]] = block[i];
    block.clear();
    origin.clear();
  };
  const auto gather = [&](std::size_t aFrom, std::size_t aTo) {
    for (std::size_t i = aFrom; i < aTo; ++i) {
      block += s[i];
      origin.push_back(i);
    }
  };
  std::size_t pos = 0;
  // The client preface is skipped only when it opens the chunk.
  if (std::string_view(s).substr(0, kPreface.size()) == kPreface) pos = kPreface.size();
  // Each frame starts with a 9-byte header: 24-bit payload length, type, flags and a 31-bit stream
  // id.
  while (pos + 9 <= s.size()) {
    const auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    const std::size_t len = (static_cast<std::size_t>(u(0)) << 16) | (static_cast<std::size_t>(u(1)) << 8) | u(2);
    const unsigned type = u(3), flags = u(4);
    const uint32_t stream = (static_cast<uint32_t>(u(5) & 0x7F) << 24) | (static_cast<uint32_t>(u(6)) << 16) |
                            (static_cast<uint32_t>(u(7)) << 8) | u(8);
    if (type > 9 || (u(5) & 0x80) != 0) break;  // not a frame: the rest is something else
    const std::size_t start = pos + 9;
    // A frame longer than the rest of the chunk is still handled up to the chunk's end, after
    // which the walk stops.
    const bool complete = len <= s.size() - start;
    const std::size_t end = complete ? start + len : s.size();
    // HEADERS (1) and PUSH_PROMISE (5) start a header block; CONTINUATION (9) appends to the open
    // one.
    if (type == 1 || type == 5 || type == 9) {
      // A header frame on stream 0 is taken to mean the chunk is not HTTP/2 framing.
      if (stream == 0) break;
      if (type != 9) flush();  // a new block begins
      std::size_t p = start;
      std::size_t padding = 0;
      // With the PADDED flag (0x08) the first payload byte is the pad length; CONTINUATION frames
      // carry no padding.
      if (type != 9 && (flags & 0x08) != 0 && p < end) padding = static_cast<unsigned char>(s[p++]);
      if (type == 1 && (flags & 0x20) != 0) p += 5;  // stream dependency and weight
      if (type == 5) p += 4;                           // promised stream id
      // A cut-off frame's padding is not in the chunk; a complete one's is left out of the block.
      std::size_t fragmentEnd = end;
      // A pad length larger than what is left makes the fragment empty (fragmentEnd = p), and so
      // does a p pushed past end.
      if (complete) fragmentEnd = (p <= end && padding <= end - p) ? end - padding : p;
      if (p < fragmentEnd) gather(p, fragmentEnd);
      // END_HEADERS (0x04) closes the block; without it the following CONTINUATION frames add to
      // it.
      if ((flags & 0x04) != 0) flush();  // END_HEADERS
    } else {
      // Any other frame type ends an open block, which is masked at that point.
      flush();
    }
    if (!complete) break;
    pos = end;
  }
  // A block still open at the end of the chunk, cut off or awaiting CONTINUATION, is masked as far
  // as it goes.
  flush();
}

// "Authorization:" and "Proxy-Authorization:" header lines of HTTP/1.1 text: the whole value.
void MaskAuthorizationHeaders(std::string& s) {
  // Lower case with the colon; this also matches the tail of 'Proxy-Authorization:', so one search
  // covers both headers.
  static const std::string_view kName("authorization:");
  for (std::size_t at = FindIgnoreCase(s, kName, 0); at != std::string::npos; at = FindIgnoreCase(s, kName, at)) {
    std::size_t p = at + kName.size();
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
    std::size_t e = p;
    while (e < s.size() && s[e] != '\r' && s[e] != '\n') ++e;
    // Blanks to the end of the line, scheme included, and the search resumes after it.
    Blank(s, p, e);
    at = e;
  }
}

bool IsToken68Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

// Credentials after the "Bearer" and "Basic" schemes wherever they stand (JSON, HPACK literals, text).
void MaskSchemeCredentials(std::string& s) {
  // The trailing space ties a match to a scheme followed by its credentials.
  for (std::string_view scheme : {std::string_view("bearer "), std::string_view("basic ")}) {
    for (std::size_t at = FindIgnoreCase(s, scheme, 0); at != std::string::npos;
         at = FindIgnoreCase(s, scheme, at)) {
      std::size_t p = at + scheme.size();
      while (p < s.size() && s[p] == ' ') ++p;
      std::size_t e = p;
      while (e < s.size() && IsToken68Char(s[e])) ++e;
      Blank(s, p, e);
      // Moves on by at least one character even when no credential characters followed.
      at = std::max(e, at + 1);
    }
  }
}

// Parameter names whose values are masked in form, query and JSON text.
const std::string_view kSecretNames[] = {"client_secret", "code", "refresh_token", "access_token", "assertion",
                                         "id_token"};

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

bool EndsFormValue(char c) {
  // Blanks, control bytes, separators and quotes end a value, so a query inside a JSON string or
  // HTML attribute stops at its closing quote.
  return static_cast<unsigned char>(c) <= ' ' || c == '&' || c == '#' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == 0x7F;
}

// name=value pairs of form bodies and URL queries; the name must stand on its own ("country_code" is not "code").
void MaskFormValues(std::string& s) {
  for (std::string_view name : kSecretNames) {
    const std::string key = std::string(name) + "=";
    // Exact, case-sensitive search for 'name='.
    for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
      // A name character right before means a longer name, as in 'country_code='; a match at the
      // very start of the chunk counts.
      if (at > 0 && IsNameChar(s[at - 1])) continue;
      std::size_t p = at + key.size();
      std::size_t e = p;
      while (e < s.size() && !EndsFormValue(s[e])) ++e;
      Blank(s, p, e);
    }
  }
}

bool IsJSONBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "name": "value" members of JSON bodies; the quotes stay, the characters between them are masked.
void MaskJSONValues(std::string& s) {
  for (std::string_view name : kSecretNames) {
    std::string key(1, '"');  // built piecewise: g++ 12 warns falsely (-Wrestrict) on "\"" + name + "\""
    key.append(name).push_back('"');
    for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
      std::size_t p = at + key.size();
      while (p < s.size() && IsJSONBlank(s[p])) ++p;
      if (p >= s.size() || s[p] != ':') continue;
      ++p;
      while (p < s.size() && IsJSONBlank(s[p])) ++p;
      // Only string values are masked: blanks around the colon are allowed, while a number or null
      // after it is left alone.
      if (p >= s.size() || s[p] != '"') continue;
      const std::size_t from = ++p;
      while (p < s.size() && s[p] != '"') p += (s[p] == '\\') ? 2 : 1;
      Blank(s, from, std::min(p, s.size()));
    }
  }
}

}  // namespace

// ---- Main-thread hand-over -------------------------------------------------------------------

void SetMainThreadDispatcher(std::shared_ptr<IMainThreadDispatcher> aDispatcher) {
  std::lock_guard guard(gDispatcherLock);
  gDispatcher = std::move(aDispatcher);
}

std::shared_ptr<IMainThreadDispatcher> GetMainThreadDispatcher() {
  std::lock_guard guard(gDispatcherLock);
  return gDispatcher;
}

TwsNotifyEvent DefaultNotifyEvents() {
  // Asynchronous hand-over is the default only while a dispatcher is set.
  return GetMainThreadDispatcher() ? TwsNotifyEvent::neAsynchronous : TwsNotifyEvent::neNoSync;
}

void QueueToMainThread(std::function<void()> aCall) {
  if (!aCall) return;
  if (auto dispatcher = GetMainThreadDispatcher()) {
    dispatcher->Post(std::move(aCall));
    return;
  }
  // With no dispatcher the call runs at once on the calling thread.
  aCall();
}

void SynchronizeWithMainThread(std::function<void()> aCall) {
  if (!aCall) return;
  auto dispatcher = GetMainThreadDispatcher();
  // On the main thread itself the call runs inline; posting and then waiting there would wait on a
  // call that can only run after the wait.
  if (!dispatcher || dispatcher->IsMainThread()) {
    aCall();
    return;
  }
  // The posted call is the promise's only owner: a dispatcher that drops the call unrun breaks the
  // promise, so the wait below ends with an error instead of hanging.
  auto promise = std::make_shared<std::promise<void>>();
  std::future<void> done = promise->get_future();
  dispatcher->Post([promise = std::move(promise), call = std::move(aCall)]() {
    try {
      call();
      promise->set_value();
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  // Blocks until the call has run; an exception the call threw is rethrown here on the waiting
  // thread.
  done.get();
}

// ---- Text ------------------------------------------------------------------------------------

std::string ReplaceText(const std::string& aText, const std::string& aSearch, const std::string& aReplace) {
  // An empty search returns the text unchanged; matches are replaced left to right without
  // overlap: 'aaa' with 'aa' to 'b' gives 'ba'.
  if (aSearch.empty()) return aText;
  std::string out;
  out.reserve(aText.size());
  std::size_t from = 0;
  for (std::size_t at = aText.find(aSearch); at != std::string::npos; at = aText.find(aSearch, from)) {
    out.append(aText, from, at - from);
    out += aReplace;
    from = at + aSearch.size();
  }
  out.append(aText, from, std::string::npos);
  return out;
}

bool TextContainsIgnoreCase(const std::string& aText, const std::string& aPart) {
  // As the platform's text search: an empty part is never found.
  if (aPart.empty()) return false;
  // Both sides are upper-cased per code point, so invalid UTF-8 on either side compares as U+FFFD.
  return UpperCodePoints(aText).find(UpperCodePoints(aPart)) != std::u32string::npos;
}

bool TextStartsIgnoreCase(const std::string& aText, const std::string& aPrefix) {
  const std::u32string text = UpperCodePoints(aText), prefix = UpperCodePoints(aPrefix);
  // An empty prefix always matches; a text shorter than the prefix never does.
  return text.compare(0, prefix.size(), prefix) == 0 && text.size() >= prefix.size();
}

// Matches the whole text against a mask of '*', '?', '[...]' sets and literal characters,
// case-insensitively by code point.
bool TextMatchesMask(const std::string& aText, const std::string& aMask) {
  struct Token {
    enum Kind { Literal, One, Any, Set };
    explicit Token(Kind aKind, char32_t aCh = 0) : kind(aKind), ch(aCh) {}
    Kind kind;
    char32_t ch;
    bool negate = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };
  const std::u32string mask = UpperCodePoints(aMask);
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    const char32_t c = mask[i];
    if (c == U'*') {
      tokens.emplace_back(Token::Any);
    } else if (c == U'?') {
      tokens.emplace_back(Token::One);
    } else if (c == U'[' && mask.find(U']', i + 1) != std::u32string::npos) {
      Token t(Token::Set);
      std::size_t j = i + 1;
      // '!' right after '[' negates the set, so '[!]' matches any character while '[]' matches
      // none.
      if (j < mask.size() && mask[j] == U'!') {
        t.negate = true;
        ++j;
      }
      while (mask[j] != U']') {
        char32_t lo = mask[j], hi = lo;
        // 'a-z' forms a range; a '-' right before ']' is a literal member.
        if (j + 2 < mask.size() && mask[j + 1] == U'-' && mask[j + 2] != U']') {
          hi = mask[j + 2];
          j += 2;
        }
        t.ranges.emplace_back(lo, hi);
        ++j;
      }
      tokens.push_back(std::move(t));
      i = j;
    } else {
      // An unclosed '[' stands for itself.
      tokens.emplace_back(Token::Literal, c);
    }
  }
  const auto matchesOne = [](const Token& t, char32_t c) {
    switch (t.kind) {
      case Token::Literal:
        return t.ch == c;
      case Token::One:
        return true;
      case Token::Set: {
        bool in = false;
        for (const auto& [lo, hi] : t.ranges)
          if (c >= lo && c <= hi) in = true;
        return in != t.negate;
      }
      case Token::Any:
        break;
    }
    return false;
  };
  const std::u32string text = UpperCodePoints(aText);
  std::size_t ti = 0, pi = 0, starPi = std::string::npos, starTi = 0;
  // Greedy match that backtracks to the last '*': on a mismatch the star takes one more text
  // character and matching resumes after it. Mask 'A*C' on 'abxc' tries C at 'b', then 'x', then
  // matches at 'c'.
  while (ti < text.size()) {
    if (pi < tokens.size() && tokens[pi].kind == Token::Any) {
      starPi = pi++;
      starTi = ti;
    } else if (pi < tokens.size() && matchesOne(tokens[pi], text[ti])) {
      ++pi;
      ++ti;
    } else if (starPi != std::string::npos) {
      pi = starPi + 1;
      ti = ++starTi;
    } else {
      return false;
    }
  }
  while (pi < tokens.size() && tokens[pi].kind == Token::Any) ++pi;
  return pi == tokens.size();
}

std::string UpperCase(const std::string& aText) {
  std::string out(aText);
  // ASCII only; other bytes, including every byte of a multibyte UTF-8 character, pass through.
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

std::string LowerCase(const std::string& aText) {
  std::string out(aText);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string Trim(const std::string& aText) {
  std::size_t b = 0, e = aText.size();
  while (b < e && static_cast<unsigned char>(aText[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(aText[e - 1]) <= ' ') --e;
  return aText.substr(b, e - b);
}

bool TryParseDecimal(std::string_view aText, uint64_t& aValue, std::size_t aMaxDigits) {
  // Refuses empty text, signs, blanks and texts longer than aMaxDigits; aValue is left untouched
  // on failure.
  if (aText.empty() || aText.size() > aMaxDigits) return false;
  uint64_t value = 0;
  for (char c : aText) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so 18446744073709551616 fails instead of wrapping.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  aValue = value;
  return true;
}

std::string NewGuidText() {
  unsigned char b[16];
  // A failure of RAND_bytes throws rather than returning a GUID from unfilled bytes.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("Unable to create a random GUID.");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(32);
  // 32 upper-case hex digits, without dashes or braces.
  for (unsigned char c : b) {
    out += kHexUpper[c >> 4];
    out += kHexUpper[c & 0x0F];
  }
  return out;
}

std::string GetApplicationFolder() {
  std::string path(4096, '\0');
  // readlink writes no NUL, so the string is cut to the n bytes it reports.
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n > 0) {
    path.resize(static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    // Keeps the trailing slash, as the fallbacks below do.
    if (slash != std::string::npos) return path.substr(0, slash + 1);
  }
  char cwd[4096];
  // Falls back to the working directory, with a slash appended, and then to './'.
  if (getcwd(cwd, sizeof cwd) != nullptr) {
    std::string dir(cwd);
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
  }
  return "./";
}

void SetOpenSSLLibraryFolder(const std::string& aFolder) {
  std::lock_guard guard(gOpenSSLFolderLock);
  gOpenSSLFolder = aFolder;
}

std::string GetOpenSSLLibraryFolder() {
  std::lock_guard guard(gOpenSSLFolderLock);
  return gOpenSSLFolder;
}

// ---- UTF-8 / UTF-16 --------------------------------------------------------------------------

TBytes TextToUTF8(const std::string& aText) { return TBytes(aText.begin(), aText.end()); }

std::string UTF8ToText(const TBytes& aBytes) {
  const std::string_view raw(reinterpret_cast<const char*>(aBytes.data()), aBytes.size());
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t start = i;
    const char32_t cp = DecodeUTF8At(raw, i);
    // Invalid sequences become U+FFFD; a genuine U+FFFD (EF BF BD) in the input is copied as it
    // stands, told apart by its length and bytes.
    if (cp == 0xFFFD && !(i - start == 3 && raw.compare(start, 3, "\xEF\xBF\xBD") == 0))
      AppendUTF8(out, 0xFFFD);
    else
      out.append(raw, start, i - start);
  }
  return out;
}

std::string BytesToString(const TBytes& aBytes) { return std::string(aBytes.begin(), aBytes.end()); }

TBytes StringToBytes(std::string_view aText) { return TBytes(aText.begin(), aText.end()); }

std::u16string UTF8ToUTF16(std::string_view aText) {
  std::u16string out;
  out.reserve(aText.size());
  for (std::size_t i = 0; i < aText.size();) {
    const char32_t cp = DecodeUTF8At(aText, i);
    // Code points above U+FFFF become a surrogate pair: U+1F600 gives D83D DE00.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string UTF16ToUTF8(std::u16string_view aText) {
  std::string out;
  out.reserve(aText.size());
  for (std::size_t i = 0; i < aText.size(); ++i) {
    const char16_t u = aText[i];
    // A high surrogate followed by a low one joins into one code point; any other surrogate is
    // unpaired and becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < aText.size() && aText[i + 1] >= 0xDC00 && aText[i + 1] <= 0xDFFF) {
      AppendUTF8(out, 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (aText[i + 1] - 0xDC00)));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUTF8(out, 0xFFFD);
    } else {
      AppendUTF8(out, u);
    }
  }
  return out;
}

void AppendUTF8(std::string& aOut, char32_t aCodePoint) {
  char32_t c = aCodePoint;
  // Surrogates and values past U+10FFFF cannot be encoded, so they become U+FFFD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    aOut += static_cast<char>(c);
  } else if (c < 0x800) {
    aOut += static_cast<char>(0xC0 | (c >> 6));
    aOut += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    aOut += static_cast<char>(0xE0 | (c >> 12));
    aOut += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    aOut += static_cast<char>(0xF0 | (c >> 18));
    aOut += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    aOut += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// ---- Encodings and digests -------------------------------------------------------------------

std::string EncodeBase64Text(const std::string& aText, bool aUTF8) {
  // aUTF8 encodes the bytes as they are; otherwise each code point is narrowed to one Latin-1
  // byte, with '?' for those above U+00FF.
  if (aUTF8) return EncodeBase64(std::string_view(aText));
  std::string latin1;
  latin1.reserve(aText.size());
  for (char32_t cp : ToCodePoints(aText)) latin1 += cp <= 0xFF ? static_cast<char>(cp) : '?';
  return EncodeBase64(std::string_view(latin1));
}

std::string EncodeBase64(const TBytes& aBytes) { return Base64Encode(aBytes.data(), aBytes.size()); }

std::string EncodeBase64(std::string_view aBytes) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(aBytes.data()), aBytes.size());
}

TBytes DecodeBase64(std::string_view aText) {
  std::string compact;
  compact.reserve(aText.size());
  for (char c : aText)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  return Base64DecodeStrict(std::move(compact));
}

std::string EncodeBase64URL(const TBytes& aBytes) {
  return EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(aBytes.data()), aBytes.size()));
}

std::string EncodeBase64URL(std::string_view aBytes) {
  std::string out = EncodeBase64(aBytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

TBytes DecodeBase64URL(std::string_view aText) {
  std::string text(aText);
  for (char& c : text) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/')
      throw std::invalid_argument("Invalid Base64 text.");
  }
  return Base64DecodeStrict(std::move(text));
}

std::string EscapeJSONText(const std::string& aText) {
  std::string out;
  out.reserve(aText.size() + 8);
  for (char16_t u : UTF8ToUTF16(aText)) {
    switch (u) {
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '/':
        // '/' is escaped too, which JSON allows.
        out += "\\/";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (u < 0x20 || u > 0x7E) {
          out += "\\u";
          out += kHexUpper[(u >> 12) & 0xF];
          out += kHexUpper[(u >> 8) & 0xF];
          out += kHexUpper[(u >> 4) & 0xF];
          out += kHexUpper[u & 0xF];
        } else {
          out += static_cast<char>(u);
        }
    }
  }
  return out;
}

TBytes SHA256Digest(const TBytes& aBytes) { return Digest(EVP_sha256(), aBytes); }
TBytes SHA384Digest(const TBytes& aBytes) { return Digest(EVP_sha384(), aBytes); }
TBytes SHA512Digest(const TBytes& aBytes) { return Digest(EVP_sha512(), aBytes); }

std::string BytesToHex(const TBytes& aBytes, bool aUpperCase) {
  const char* digits = aUpperCase ? kHexUpper : kHexLower;
  std::string out;
  out.reserve(aBytes.size() * 2);
  for (uint8_t b : aBytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

// ---- Time ------------------------------------------------------------------------------------

TDateTime EncodeDate(int aYear, int aMonth, int aDay) {
  // The date part only: a whole day count, 1970-01-01 giving 25569.
  if (!ValidDate(aYear, aMonth, aDay)) throw std::invalid_argument("Invalid argument to date encode");
  return static_cast<double>(DaysFromCivil(aYear, aMonth, aDay) + kUnixEpochDay);
}

TDateTime EncodeTime(int aHour, int aMinute, int aSecond, int aMilliSecond) {
  if (!ValidTime(aHour, aMinute, aSecond, aMilliSecond)) throw std::invalid_argument("Invalid argument to time encode");
  // Day 0 plus the time fraction: 12:00 gives 0.5.
  return MakeDateTime(0, ((aHour * 60LL + aMinute) * 60 + aSecond) * 1000 + aMilliSecond);
}

TDateTime EncodeDateTime(int aYear, int aMonth, int aDay, int aHour, int aMinute, int aSecond, int aMilliSecond) {
  TDateTime result = 0;
  // The date is checked first so a bad date reports the date message; TryEncodeDateTime can then
  // fail only on the time.
  if (!ValidDate(aYear, aMonth, aDay)) throw std::invalid_argument("Invalid argument to date encode");
  if (!TryEncodeDateTime(aYear, aMonth, aDay, aHour, aMinute, aSecond, aMilliSecond, result))
    throw std::invalid_argument("Invalid argument to time encode");
  return result;
}

bool TryEncodeDateTime(int aYear, int aMonth, int aDay, int aHour, int aMinute, int aSecond, int aMilliSecond,
                       TDateTime& aResult) {
  // Never throws; aResult is written only on success.
  if (!ValidDate(aYear, aMonth, aDay) || !ValidTime(aHour, aMinute, aSecond, aMilliSecond)) return false;
  aResult = MakeDateTime(DaysFromCivil(aYear, aMonth, aDay) + kUnixEpochDay,
                         ((aHour * 60LL + aMinute) * 60 + aSecond) * 1000 + aMilliSecond);
  return true;
}

void DecodeDate(TDateTime aValue, int& aYear, int& aMonth, int& aDay) {
  int64_t days, ms;
  SplitDateTime(aValue, days, ms);
  // Days are taken toward zero by SplitDateTime, so -1.25 decodes to 1899-12-29.
  CivilFromDays(days - kUnixEpochDay, aYear, aMonth, aDay);
}

void DecodeTime(TDateTime aValue, int& aHour, int& aMinute, int& aSecond, int& aMilliSecond) {
  int64_t days, ms;
  SplitDateTime(aValue, days, ms);
  // ms is never negative and stays below one day, so hours stay in 0..23.
  aMilliSecond = static_cast<int>(ms % 1000);
  aSecond = static_cast<int>(ms / 1000 % 60);
  aMinute = static_cast<int>(ms / 60000 % 60);
  aHour = static_cast<int>(ms / 3600000);
}

void DecodeDateTime(TDateTime aValue, int& aYear, int& aMonth, int& aDay, int& aHour, int& aMinute, int& aSecond,
                    int& aMilliSecond) {
  DecodeDate(aValue, aYear, aMonth, aDay);
  DecodeTime(aValue, aHour, aMinute, aSecond, aMilliSecond);
}

TDateTime DateOf(TDateTime aValue) {
  int64_t days, ms;
  SplitDateTime(aValue, days, ms);
  // Truncates toward zero: -1.25 gives -1.
  return static_cast<double>(days);
}

TDateTime TimeOf(TDateTime aValue) {
  int64_t days, ms;
  SplitDateTime(aValue, days, ms);
  return MakeDateTime(0, ms);
}

// The UTC instant is shifted by the local offset in effect then, giving a local wall-clock
// reading.
TDateTime Now() { return FromWallMs(UTCMsToLocalWallMs(SystemNowMs())); }

TDateTime NowUTC() { return FromWallMs(SystemNowMs()); }

int LocalOffsetMinutesAtLocal(TDateTime aLocal) {
  // The value is read as a local wall-clock reading; repeated and skipped readings follow
  // OffsetAtLocalSeconds.
  return static_cast<int>(OffsetAtLocalSeconds(FloorDiv(WallMs(aLocal), 1000)) / 60);
}

int LocalOffsetMinutesAtUTC(TDateTime aUTC) {
  return static_cast<int>(OffsetAtUTCSeconds(FloorDiv(WallMs(aUTC), 1000)) / 60);
}

// Both directions go through wall-clock milliseconds since 1970, so the date and time of day carry
// over unchanged apart from the offset.
TDateTime LocalToUTC(TDateTime aLocal) { return FromWallMs(LocalWallMsToUTCMs(WallMs(aLocal))); }

TDateTime UTCToLocal(TDateTime aUTC) { return FromWallMs(UTCMsToLocalWallMs(WallMs(aUTC))); }

int64_t DateTimeToUnix(TDateTime aValue, bool aInputIsUTC) {
  const int64_t ms = aInputIsUTC ? WallMs(aValue) : LocalWallMsToUTCMs(WallMs(aValue));
  // Seconds are floored, so 1969-12-31 23:59:59.500 UTC gives -1.
  return FloorDiv(ms, 1000);
}

TDateTime UnixToDateTime(int64_t aSeconds, bool aReturnUTC) {
  const int64_t ms = aSeconds * 1000;
  return FromWallMs(aReturnUTC ? ms : UTCMsToLocalWallMs(ms));
}

std::string DateTimeToUnixText(TDateTime aValue, bool aInputIsUTC) {
  return std::to_string(DateTimeToUnix(aValue, aInputIsUTC));
}

std::string DateTimeToLogText(TDateTime aValue) {
  int y, m, d, h, n, s, ms;
  DecodeDateTime(aValue, y, m, d, h, n, s, ms);
  char buf[64];
  // Milliseconds are left out of the log text.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, h, n, s);
  return buf;
}

// ---- Ticks -----------------------------------------------------------------------------------

uint32_t GetTicks() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  // Truncated to 32 bits, so ticks wrap after about 49.7 days; elapsed times go through
  // GetTickDiff.
  return static_cast<uint32_t>(static_cast<uint64_t>(ms.count()));
}

// Unsigned subtraction stays right across one wrap: from 0xFFFFFFF0 to 0x10 gives 0x20, i.e. 32
// ms.
uint32_t GetTickDiff(uint32_t aOld, uint32_t aNew) { return aNew - aOld; }

// ---- Bytes and streams -----------------------------------------------------------------------

void CopyBytes(const uint8_t* aSource, uint8_t* aDestination, std::size_t aCount) {
  // memmove, so source and destination may overlap.
  if (aCount > 0) std::memmove(aDestination, aSource, aCount);
}

void AppendBytes(const TBytes& aAdd, TBytes& aBytes) { AppendBytes(aAdd.data(), aAdd.size(), aBytes); }

void AppendBytes(const uint8_t* aAdd, std::size_t aCount, TBytes& aBytes) {
  if (aCount == 0) return;
  aBytes.insert(aBytes.end(), aAdd, aAdd + aCount);
}

std::size_t TduxBytesStream::Read(uint8_t* aBuffer, std::size_t aCount) {
  // Reads at most what remains after the position and advances it by that much; at the end it
  // returns 0.
  const std::size_t n = std::min(aCount, Size() - FPosition);
  if (n > 0) std::memcpy(aBuffer, FData->data() + FPosition, n);
  FPosition += n;
  return n;
}

void TduxBytesStream::Write(const uint8_t* aBuffer, std::size_t aCount) {
  if (aCount == 0) return;
  // Copy on write: a buffer still held elsewhere through Share is copied before the first change,
  // so other holders keep the old bytes.
  if (!FData)
    FData = std::make_shared<TBytes>();
  else if (FData.use_count() > 1)
    FData = std::make_shared<TBytes>(*FData);  // another stream still reads these bytes
  // Writing past the end grows the buffer; a write inside it overwrites in place.
  if (FPosition + aCount > FData->size()) FData->resize(FPosition + aCount);
  std::memcpy(FData->data() + FPosition, aBuffer, aCount);
  FPosition += aCount;
}

void TduxBytesStream::GetBytes(TBytes& aOut) {
  aOut.assign(Size(), 0);
  if (!aOut.empty()) Read(aOut.data(), aOut.size());
}

const TBytes& TduxBytesStream::Data() const {
  static const TBytes empty;
  // A stream without a buffer reads as empty.
  return FData ? *FData : empty;
}

std::shared_ptr<TBytes> TduxBytesStream::Share(std::shared_ptr<TBytes> aBytes) {
  // Swaps in aBytes without copying, rewinds to the start and hands back the previous buffer.
  std::shared_ptr<TBytes> previous = std::move(FData);
  FData = std::move(aBytes);
  FPosition = 0;
  return previous;
}

void TduxDelimitedStringList::SetDelimitedText(const std::string& aText) {
  Items.clear();
  // Empty text gives no items; with ',' as delimiter, 'a,' gives 'a' and an empty item, and 'a,,b'
  // gives three items.
  if (aText.empty()) return;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = aText.find(Delimiter, from);
    if (at == std::string::npos) {
      Items.push_back(aText.substr(from));
      return;
    }
    Items.push_back(aText.substr(from, at - from));
    // Steps one character past the delimiter found.
    from = at + 1;
  }
}

std::string TduxDelimitedStringList::DelimitedText() const {
  std::string out;
  for (std::size_t i = 0; i < Items.size(); ++i) {
    if (i > 0) out += Delimiter;
    out += Items[i];
  }
  return out;
}

// ---- Credential masking ----------------------------------------------------------------------

std::string MaskCredentials(std::string_view aChunk) {
  std::string out(aChunk);
  // The HTTP/2 pass runs first, on intact header blocks; the text rules then run over the whole
  // chunk, binary frames included, since each only replaces bytes with '*'.
  MaskHTTP2Frames(out);
  MaskAuthorizationHeaders(out);
  MaskSchemeCredentials(out);
  MaskFormValues(out);
  MaskJSONValues(out);
  return out;
}

std::string ExceptionMessage(const std::exception_ptr& aException) {
  // An empty pointer gives an empty message; exceptions not derived from std::exception give a
  // fixed text.
  if (!aException) return {};
  try {
    std::rethrow_exception(aException);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error.";
  }
}

std::string PercentDecode(std::string_view aText, bool aPlusIsSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(aText.size());
  for (std::size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    // A '%' not followed by two hex digits is kept as it is.
    if (c == '%' && i + 2 < aText.size() && hex(aText[i + 1]) >= 0 && hex(aText[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(aText[i + 1]) * 16 + hex(aText[i + 2])));
      i += 2;
    } else {
      // '+' becomes a space only when aPlusIsSpace is set.
      out.push_back(c == '+' && aPlusIsSpace ? ' ' : c);
    }
  }
  return out;
}

std::string HTMLEscape(std::string_view aText) {
  std::string out;
  out.reserve(aText.size());
  for (char c : aText) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

const char* HTTPReasonPhrase(int aStatus) {
  switch (aStatus) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Unknown codes give an empty phrase, never null.
    default: return "";
  }
}

