/*
 * Turns absolute URLs into a request's scheme, authority and path with libcurl's URL parser, and
 * gives failed replies their retry class and fixed message text. Make relies on SetURL and throws
 * when SetURL refuses the URL. Protocol codes inside messages are named by ErrorName. Header
 * lookups scan the pairs in order, so the first field of a name wins.
 */
#include "h2/duxH2_Message.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

// "NO_ERROR", "PROTOCOL_ERROR", ... for the codes 0 to 13; "0x" and the hexadecimal value for any other.
std::string ErrorName(Th2ErrorCodes aCode) {
  // Indexed by the code's numeric value, so the order must follow the codes; code 14 falls outside
  // and prints as "0xE".
  static const char* const kNames[] = {"NO_ERROR",          "PROTOCOL_ERROR",     "INTERNAL_ERROR",
                                       "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",   "STREAM_CLOSED",
                                       "FRAME_SIZE_ERROR",  "REFUSED_STREAM",     "CANCEL",
                                       "COMPRESSION_ERROR", "CONNECT_ERROR",      "ENHANCE_YOUR_CALM",
                                       "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
  const auto index = static_cast<uint32_t>(aCode);
  if (index < sizeof kNames / sizeof kNames[0]) return kNames[index];
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%X", index);
  return buffer;
}

// Only one trailing dot goes, so a Detail of "bad frame." reads "(…: bad frame)." inside the
// message's own sentence.
std::string WithoutFinalDot(std::string aText) {
  if (!aText.empty() && aText.back() == '.') aText.pop_back();
  return aText;
}

struct TCurlURL {
  CURLU* Handle = curl_url();
  ~TCurlURL() { curl_url_cleanup(Handle); }
  // The part, or an empty text when the URL has none.
  std::string Part(CURLUPart aPart, unsigned aFlags = 0) const {
    char* value = nullptr;
    // A part the URL lacks comes back as an error or null, and both become an empty text that
    // callers treat as absent.
    if (curl_url_get(Handle, aPart, &value, aFlags) != CURLUE_OK || value == nullptr) return {};
    std::string text(value);
    curl_free(value);
    return text;
  }
};

}  // namespace

bool TRequest::SetURL(const std::string& aURL) {
  TCurlURL url;
  // No base URL is set, so relative text fails here; CURLU_NON_SUPPORT_SCHEME lets schemes libcurl
  // cannot fetch through.
  if (url.Handle == nullptr || curl_url_set(url.Handle, CURLUPART_URL, aURL.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  const std::string scheme = url.Part(CURLUPART_SCHEME);
  const std::string host = url.Part(CURLUPART_HOST);
  if (scheme.empty() || host.empty()) return false;
  // The port only when the URL names one other than the scheme's own.
  const std::string port = url.Part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  std::string path = url.Part(CURLUPART_PATH);
  const std::string query = url.Part(CURLUPART_QUERY);
  if (path.empty()) path = "/";
  if (!query.empty()) path += "?" + query;
  // Members change only after every check has passed, so a refused URL leaves the request as it
  // was.
  Scheme = scheme;
  Authority = port.empty() ? host : host + ":" + port;
  Path = std::move(path);
  return true;
}

TRequest TRequest::Make(std::string aMethod, const std::string& aURL, TduxH2HeaderPairs aHeaders, TBytes aBody) {
  TRequest request;
  if (!request.SetURL(aURL)) throw std::invalid_argument("Not an absolute URL: " + aURL);
  request.Method = std::move(aMethod);
  request.Headers = std::move(aHeaders);
  request.Body = std::move(aBody);
  return request;
}

bool TResponse::NotProcessed() const {
  // Timeout, reset, protocol, decoding and missing-settings failures are in neither this list nor
  // MayHaveBeenProcessed's, so both return false for them.
  return Failure == Th2Failure::h2fRefused || Failure == Th2Failure::h2fNotProcessed ||
         Failure == Th2Failure::h2fNotSent;
}

bool TResponse::MayHaveBeenProcessed() const {
  return Failure == Th2Failure::h2fGoAway || Failure == Th2Failure::h2fLost;
}

std::string TResponse::Message() const {
  switch (Failure) {
    case Th2Failure::h2fNone: return {};
    case Th2Failure::h2fTimeout: return "No reply: the response timed out.";
    case Th2Failure::h2fReset:
    case Th2Failure::h2fRefused: return "No reply: the stream was reset by the server (" + ErrorName(Code) + ").";
    case Th2Failure::h2fNotProcessed:
      return "No reply: the server closed the connection without processing the request (GOAWAY " +
             ErrorName(Code) + ").";
    case Th2Failure::h2fGoAway: return "No reply: the server closed the connection (GOAWAY " + ErrorName(Code) + ").";
    case Th2Failure::h2fNotSent: return "No reply: the connection closed before the request was sent.";
    case Th2Failure::h2fLost: return "No reply: the connection was lost.";
    case Th2Failure::h2fProtocolError:
      return "No reply: the response broke the protocol (" + ErrorName(Code) + ": " + WithoutFinalDot(Detail) + ").";
    case Th2Failure::h2fSettingsMissing: return "No reply: the server never sent its SETTINGS.";
    case Th2Failure::h2fDecoding: return "No reply: the response body could not be decoded (" + WithoutFinalDot(Detail) + ").";
  }
  // Reached only when Failure holds a value outside the enumerators.
  return "No reply.";
}

std::string TResponse::Header(std::string_view aName) const {
  // The comparison is exact and case-sensitive, so aName must be lower case like the stored names.
  for (const auto& [name, value] : Headers)
    if (name == aName) return value;
  return {};
}

bool TResponse::HasHeader(std::string_view aName) const {
  for (const auto& field : Headers)
    if (field.first == aName) return true;
  return false;
}
