#pragma once
// Free helpers for text, bytes, encodings, digests, time, ticks and the hand-over to the main thread.
// Text is UTF-8 std::string throughout; rules that count UTF-16 code units decode to them first.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "duxWebSocket_Classes_SyncObjs.h"

using TBytes = std::vector<uint8_t>;
// Days since 1899-12-30 with the time of day as fraction, local time; 0 means "not set".
using TDateTime = double;

// ---- Freeing ---------------------------------------------------------------------------------

// Clears the reference first, then destroys the object. (The object is deleted here rather than by
// unique_ptr::reset, which is noexcept: a destructor that throws must reach the caller, not terminate.)
template <class T>
void FreeObject(std::unique_ptr<T>& aRef) {
  T* object = aRef.release();
  delete object;
}
// As FreeObject; a destructor that throws is swallowed.
template <class T>
void FreeObjectQuiet(std::unique_ptr<T>& aRef) noexcept {
  try {
    FreeObject(aRef);
  } catch (...) {
  }
}

// The message of a captured exception ("Unknown error." for one that is not a std::exception; empty for none).
std::string ExceptionMessage(const std::exception_ptr& aException);

// ---- Main-thread hand-over -------------------------------------------------------------------

// The program (the Qt app, or a test) installs one dispatcher that runs calls on its main thread.
class IMainThreadDispatcher {
public:
  virtual ~IMainThreadDispatcher() = default;
  // Queues the call to the main thread and returns at once.
  virtual void Post(std::function<void()> aCall) = 0;
  // True when the calling thread is the main thread.
  virtual bool IsMainThread() const = 0;
};

// Installs (or, with nullptr, removes) the process-wide dispatcher.
void SetMainThreadDispatcher(std::shared_ptr<IMainThreadDispatcher> aDispatcher);
std::shared_ptr<IMainThreadDispatcher> GetMainThreadDispatcher();
// neAsynchronous when a dispatcher is installed (an executable with a main loop), else neNoSync.
TwsNotifyEvent DefaultNotifyEvents();

// Hands the call to the main thread and returns at once. Without a dispatcher the call runs here.
void QueueToMainThread(std::function<void()> aCall);
// Runs the call on the main thread and waits for it. Runs it directly when called on the main
// thread or when no dispatcher is installed. An exception raised by the call is rethrown here.
void SynchronizeWithMainThread(std::function<void()> aCall);

// ---- Text ------------------------------------------------------------------------------------

std::string ReplaceText(const std::string& aText, const std::string& aSearch, const std::string& aReplace);
bool TextContainsIgnoreCase(const std::string& aText, const std::string& aPart);
bool TextStartsIgnoreCase(const std::string& aText, const std::string& aPrefix);
// File-mask match: '*' any run, '?' one character, [set] / [!set] / [a-z]; case-insensitive.
bool TextMatchesMask(const std::string& aText, const std::string& aMask);
std::string UpperCase(const std::string& aText);  // ASCII letters only
std::string LowerCase(const std::string& aText);  // ASCII letters only
std::string Trim(const std::string& aText);        // blanks and control characters at both ends
// A decimal number of digits only (no sign, no blanks): false for an empty text, another character, more than
// aMaxDigits digits, or a value above UINT64_MAX. Protocol fields ("content-length", ":status", a port) that a
// peer controls are read with this one rule.
bool TryParseDecimal(std::string_view aText, uint64_t& aValue, std::size_t aMaxDigits = 19);

// 32 upper-case hexadecimal digits of a random (version 4) GUID, from a cryptographically strong generator.
std::string NewGuidText();
// Folder of the running executable with a trailing '/'.
std::string GetApplicationFolder();
// Kept as a process-wide setting; OpenSSL is linked directly, so it changes nothing that is loaded.
void SetOpenSSLLibraryFolder(const std::string& aFolder);
std::string GetOpenSSLLibraryFolder();

// ---- UTF-8 / UTF-16 --------------------------------------------------------------------------

TBytes TextToUTF8(const std::string& aText);
std::string UTF8ToText(const TBytes& aBytes);
std::string BytesToString(const TBytes& aBytes);
TBytes StringToBytes(std::string_view aText);
// Invalid UTF-8 sequences become U+FFFD.
std::u16string UTF8ToUTF16(std::string_view aText);
// Unpaired surrogates become U+FFFD.
std::string UTF16ToUTF8(std::u16string_view aText);
// Appends the UTF-8 form of one code point.
void AppendUTF8(std::string& aOut, char32_t aCodePoint);

// ---- Encodings and digests -------------------------------------------------------------------

// Base64 (standard alphabet, '=' padding, one line) of the text's UTF-8 bytes when aUTF8 is set,
// otherwise of its Latin-1 bytes (characters beyond U+00FF become '?').
std::string EncodeBase64Text(const std::string& aText, bool aUTF8);
std::string EncodeBase64(const TBytes& aBytes);
std::string EncodeBase64(std::string_view aBytes);
// Decodes standard Base64; blanks are skipped. Throws std::invalid_argument on bad input.
TBytes DecodeBase64(std::string_view aText);
// URL-safe alphabet without padding, and back (padding optional on input).
std::string EncodeBase64URL(const TBytes& aBytes);
std::string EncodeBase64URL(std::string_view aBytes);
TBytes DecodeBase64URL(std::string_view aText);
// Escapes one JSON string value into pure ASCII (the JWT's rules).
std::string EscapeJSONText(const std::string& aText);
// "%XX" escapes decoded (one that is not two hexadecimal digits stays as written); '+' becomes a blank when
// aPlusIsSpace is set (form and query values).
std::string PercentDecode(std::string_view aText, bool aPlusIsSpace);
// The text with & < > " ' written as character references, for HTML pages.
std::string HTMLEscape(std::string_view aText);
// The standard reason phrase of an HTTP status ("Not Found"), or "" for a code without one.
const char* HTTPReasonPhrase(int aStatus);
TBytes SHA256Digest(const TBytes& aBytes);
TBytes SHA384Digest(const TBytes& aBytes);
TBytes SHA512Digest(const TBytes& aBytes);
std::string BytesToHex(const TBytes& aBytes, bool aUpperCase = false);

// ---- Time ------------------------------------------------------------------------------------

TDateTime EncodeDate(int aYear, int aMonth, int aDay);
TDateTime EncodeTime(int aHour, int aMinute, int aSecond, int aMilliSecond);
TDateTime EncodeDateTime(int aYear, int aMonth, int aDay, int aHour, int aMinute, int aSecond, int aMilliSecond);
// EncodeDate, EncodeTime and EncodeDateTime throw std::invalid_argument for an impossible date or time
// ("Invalid argument to date encode" / "Invalid argument to time encode"); TryEncodeDateTime returns false.
// Years run from 1 to 9999. Before 1899-12-30 the fraction still reads as the time of day (-1.25 is
// 1899-12-29 06:00).
bool TryEncodeDateTime(int aYear, int aMonth, int aDay, int aHour, int aMinute, int aSecond, int aMilliSecond,
                       TDateTime& aResult);
void DecodeDate(TDateTime aValue, int& aYear, int& aMonth, int& aDay);
void DecodeTime(TDateTime aValue, int& aHour, int& aMinute, int& aSecond, int& aMilliSecond);
void DecodeDateTime(TDateTime aValue, int& aYear, int& aMonth, int& aDay, int& aHour, int& aMinute, int& aSecond,
                    int& aMilliSecond);
TDateTime DateOf(TDateTime aValue);
TDateTime TimeOf(TDateTime aValue);
TDateTime Now();      // local
TDateTime NowUTC();   // UTC
// Offset of local time from UTC, in minutes, in effect at the given local (or UTC) instant.
int LocalOffsetMinutesAtLocal(TDateTime aLocal);
int LocalOffsetMinutesAtUTC(TDateTime aUTC);
// Conversions with the offset in effect at the converted instant (the C library's zone rules, TZ).
// A local time that occurs twice (clocks turned back) is the earlier instant; one that never occurs
// (clocks turned forward) is read with the offset in effect before the change, as mktime does with
// tm_isdst = -1 (02:30 on a spring-forward night in Berlin is 01:30 UTC, shown as 03:30).
TDateTime LocalToUTC(TDateTime aLocal);
TDateTime UTCToLocal(TDateTime aUTC);
// Whole seconds since the Unix epoch (fraction cut off toward minus infinity).
int64_t DateTimeToUnix(TDateTime aValue, bool aInputIsUTC);
TDateTime UnixToDateTime(int64_t aSeconds, bool aReturnUTC);
std::string DateTimeToUnixText(TDateTime aValue, bool aInputIsUTC);
// "yyyy-mm-dd hh:nn:ss", the date and time form of the traffic log.
std::string DateTimeToLogText(TDateTime aValue);

// ---- Ticks -----------------------------------------------------------------------------------

// Milliseconds of a monotonic clock, low 32 bits.
uint32_t GetTicks();
// (new - old) modulo 2^32.
uint32_t GetTickDiff(uint32_t aOld, uint32_t aNew);

// ---- Bytes and streams -----------------------------------------------------------------------

void CopyBytes(const uint8_t* aSource, uint8_t* aDestination, std::size_t aCount);
void AppendBytes(const TBytes& aAdd, TBytes& aBytes);
void AppendBytes(const uint8_t* aAdd, std::size_t aCount, TBytes& aBytes);

// A memory stream holding a copy of the bytes it was created from, positioned at 0.
// Copies of a stream, and streams given bytes by Share, use one buffer until one of them writes: the writer
// then takes a copy of its own, so sharing is never visible.
class TduxBytesStream {
public:
  TduxBytesStream() = default;
  explicit TduxBytesStream(const TBytes& aBytes) : FData(std::make_shared<TBytes>(aBytes)) {}
  std::size_t Size() const { return FData ? FData->size() : 0; }
  std::size_t Position() const { return FPosition; }
  void SetPosition(std::size_t aPos) { FPosition = aPos > Size() ? Size() : aPos; }
  std::size_t Read(uint8_t* aBuffer, std::size_t aCount);
  void Write(const uint8_t* aBuffer, std::size_t aCount);
  // Sets the output to the stream's size and reads the whole stream into it from the current position.
  void GetBytes(TBytes& aOut);
  const TBytes& Data() const;
  // The stream's bytes become aBytes, without a copy, positioned at 0. Returns the buffer it held before
  // (null if none), so a caller may reuse its memory once nobody else holds it.
  std::shared_ptr<TBytes> Share(std::shared_ptr<TBytes> aBytes);

private:
  std::shared_ptr<TBytes> FData;
  std::size_t FPosition = 0;
};

// A list of texts joined and split by one delimiter; only the delimiter separates items.
class TduxDelimitedStringList {
public:
  char Delimiter = ',';
  bool StrictDelimiter = true;  // kept as a setting; splitting is always strict
  std::vector<std::string> Items;

  void SetDelimitedText(const std::string& aText);
  std::string DelimitedText() const;
  std::size_t Count() const { return Items.size(); }
  void Add(const std::string& aText) { Items.push_back(aText); }
  void Clear() { Items.clear(); }
  const std::string& operator[](std::size_t i) const { return Items[i]; }
};

// ---- Credential masking ----------------------------------------------------------------------

// Replaces credentials in one chunk of traffic by a run of asterisks: the value of every
// authorization header (HTTP/1.1 text, and literal values inside HPACK-coded header blocks), and the
// values of "client_secret", "code", "refresh_token", "access_token", "assertion" and "id_token" in
// form bodies, JSON bodies and URL queries. Everything else is returned as it stands.
// Inside HTTP/2 HEADERS/PUSH_PROMISE/CONTINUATION frames (a chunk that starts with a frame or the client
// preface) the values of authorization fields and of "never indexed" fields are masked whether
// Huffman-coded or not; elsewhere the value after "Bearer " or "Basic " is masked wherever it appears.
// Each masked octet becomes one '*', so the result keeps the chunk's length and any binary framing.
// A chunk is masked on its own: a value cut by the chunk's end is masked as far as the chunk holds it;
// its rest at the start of the next chunk is not recognised.
std::string MaskCredentials(std::string_view aChunk);
