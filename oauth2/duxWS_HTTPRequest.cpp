/*
 * Parses one HTTP/1.x request head from a byte buffer, with no I/O. It skips leading empty lines,
 * checks the request line's size and shape, then reads header lines one at a time against the size
 * and count limits. Along the way it notes Content-Length, Transfer-Encoding and Connection, and
 * finally splits the target into a decoded path and query parameters. The result is incomplete
 * (more bytes needed), complete with HeadLength marking where the body starts, or an error
 * carrying the status to answer with. RawHeader looks up a parsed header by name without regard to
 * case.
 */
#include "duxWS_HTTPRequest.h"

#include <algorithm>
#include <cctype>

namespace {

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// An empty text is not a token, so an empty method or a header line starting with ":" is refused.
bool IsToken(std::string_view aText) {
  return !aText.empty() && std::all_of(aText.begin(), aText.end(), [](char c) { return IsTokenChar(c); });
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool StartsWithNoCase(std::string_view aText, std::string_view aPrefix) {
  return aText.size() >= aPrefix.size() && EqualsNoCase(aText.substr(0, aPrefix.size()), aPrefix);
}

// Only blank and tab are trimmed; a CR inside a value is left for the control-character check.
std::string_view TrimBlanks(std::string_view aText) {
  while (!aText.empty() && (aText.front() == ' ' || aText.front() == '\t')) aText.remove_prefix(1);
  while (!aText.empty() && (aText.back() == ' ' || aText.back() == '\t')) aText.remove_suffix(1);
  return aText;
}

// Without its line end: CR LF, or a bare LF as RFC 9112 allows.
std::string_view StripCR(std::string_view aLine) {
  if (!aLine.empty() && aLine.back() == '\r') aLine.remove_suffix(1);
  return aLine;
}

TduxHTTPRequestHead Failed(int aStatus) {
  TduxHTTPRequestHead head;
  head.State = TduxHTTPParseState::hpsError;
  head.ErrorStatus = aStatus;
  return head;
}

// The path and query of the request target; false when it is neither origin-form, absolute-form nor "*".
bool SplitTarget(std::string_view aTarget, std::string_view& aPath, std::string_view& aQuery) {
  if (aTarget == "*") {
    aPath = aTarget;
    aQuery = {};
    return true;
  }
  if (aTarget.front() != '/') {
    std::size_t skip = 0;
    if (StartsWithNoCase(aTarget, "http://")) skip = 7;
    else if (StartsWithNoCase(aTarget, "https://")) skip = 8;
    else return false;
    const std::size_t end = aTarget.find_first_of("/?", skip);
    aTarget = end == std::string_view::npos ? std::string_view{} : aTarget.substr(end);
  }
  const std::size_t q = aTarget.find('?');
  aPath = aTarget.substr(0, q);
  // A target without "?" and one ending in "?" both give an empty query.
  aQuery = q == std::string_view::npos ? std::string_view{} : aTarget.substr(q + 1);
  if (aPath.empty()) aPath = "/";
  return true;
}

}  // namespace

TduxHTTPRequestHead ParseHTTPRequestHead(std::string_view aBuffer, const TduxHTTPRequestLimits& aLimits) {
  // Empty lines before the request line are ignored (RFC 9112, 2.2); they count toward the line's limit.
  std::size_t pos = 0;
  while (pos < aBuffer.size() && (aBuffer[pos] == '\r' || aBuffer[pos] == '\n')) ++pos;
  // More than MaxRequestLine leading CR/LF bytes give 414, even before any request line has
  // arrived.
  if (pos > aLimits.MaxRequestLine) return Failed(414);
  const std::size_t lineEnd = aBuffer.find('\n', pos);
  if (lineEnd == std::string_view::npos) {
    // One byte of slack for the CR of a line that is exactly at the limit.
    if (aBuffer.size() - pos > aLimits.MaxRequestLine + 1) return Failed(414);
    return {};
  }
  const std::string_view requestLine = StripCR(aBuffer.substr(pos, lineEnd - pos));
  if (requestLine.size() > aLimits.MaxRequestLine) return Failed(414);

  const std::size_t sp1 = requestLine.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
  // There must be exactly two spaces. "GET  / HTTP/1.1" yields an empty target, which is refused
  // just below, and a third space gives 400.
  if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos) return Failed(400);
  const std::string_view method = requestLine.substr(0, sp1);
  const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = requestLine.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) return Failed(400);
  if (std::any_of(target.begin(), target.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return Failed(400);
  }
  // Only 1.0 and 1.1 are served. A well-formed other version such as "HTTP/2.0" gives 505, and
  // anything malformed gives 400.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    const bool wellFormed = version.size() == 8 && version.substr(0, 5) == "HTTP/" &&
                            std::isdigit(static_cast<unsigned char>(version[5])) && version[6] == '.' &&
                            std::isdigit(static_cast<unsigned char>(version[7]));
    return Failed(wellFormed ? 505 : 400);
  }

  TduxHTTPRequestHead head;
  const std::size_t headerStart = lineEnd + 1;
  std::size_t p = headerStart;
  bool connectionClose = false;
  bool sawTransferEncoding = false;
  for (;;) {
    const std::size_t end = aBuffer.find('\n', p);
    if (end == std::string_view::npos) {
      // The header lines with their line ends count, the empty line that closes the block does not.
      if (aBuffer.size() - headerStart > aLimits.MaxHeaderBytes + 1) return Failed(431);
      return {};
    }
    // end + 1 - headerStart counts the bytes through this line's LF. A line that passes the limit
    // is refused unless it is the empty line that closes the block.
    if (end + 1 - headerStart > aLimits.MaxHeaderBytes && StripCR(aBuffer.substr(p, end - p)).size() > 0) {
      return Failed(431);
    }
    const std::string_view line = StripCR(aBuffer.substr(p, end - p));
    p = end + 1;
    if (line.empty()) break;
    // The count is checked before a header is added, so exactly MaxHeaderCount headers are
    // accepted and one more gives 431.
    if (head.Info.Headers.size() >= aLimits.MaxHeaderCount) return Failed(431);
    // Folded lines are obsolete and refused (RFC 9112, 5.2), as is whitespace before the colon.
    const std::size_t colon = line.find(':');
    // A folded line starts with a blank, and "Host :" has one before the colon. In both cases the
    // name is not a token, so the line gives 400.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return Failed(400);
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), [](char c) {
          const auto u = static_cast<unsigned char>(c);
          return (u < 0x20 && c != '\t') || u == 0x7f;
        })) {
      return Failed(400);
    }
    const std::string_view name = line.substr(0, colon);
    if (EqualsNoCase(name, "Content-Length")) {
      // Allowing only digits means stoll cannot throw, and at most 15 digits keeps the value far
      // below the int64 limit. Leading zeros are allowed, so "05" reads as 5.
      if (value.empty() || value.size() > 15 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return Failed(400);
      }
      const int64_t length = std::stoll(std::string(value));
      // Repeated Content-Length headers must agree: "5" then "5" passes, but "5" then "6" gives
      // 400.
      if (head.ContentLength >= 0 && head.ContentLength != length) return Failed(400);
      head.ContentLength = length;
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
      sawTransferEncoding = true;
    } else if (EqualsNoCase(name, "Connection")) {
      std::size_t start = 0;
      // Running through start == size also checks the piece after the last comma, so "keep-alive,
      // Close" sets connectionClose.
      while (start <= value.size()) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        if (EqualsNoCase(TrimBlanks(value.substr(start, comma - start)), "close")) connectionClose = true;
        start = comma + 1;
      }
    }
    // Every header is kept in arrival order, including the ones handled above.
    head.Info.Headers.emplace_back(std::string(name), std::string(value));
  }
  // Bodies are only read to be skipped, so only a length given up front is taken.
  if (sawTransferEncoding) return Failed(411);

  std::string_view path, query;
  if (!SplitTarget(target, path, query)) return Failed(400);
  head.Info.Command = std::string(method);
  head.Info.URI = std::string(target);
  head.Info.Version = std::string(version);
  head.Info.Document = PercentDecode(path, false);
  head.Info.QueryParams = std::string(query);
  std::size_t start = 0;
  // Pairs are split on "&" and empty pairs are skipped, as in "a=1&&b". A pair without "=" gets an
  // empty value, and only the first "=" splits, so "a=b=c" gives name "a" and value "b=c".
  while (!query.empty() && start <= query.size()) {
    const std::size_t amp = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      head.Info.Params.emplace_back(PercentDecode(pair, true), std::string());
    } else {
      head.Info.Params.emplace_back(PercentDecode(pair.substr(0, eq), true),
                                    PercentDecode(pair.substr(eq + 1), true));
    }
  }
  // HTTP/1.0 always closes the connection, whatever its headers say.
  head.KeepAlive = version == "HTTP/1.1" && !connectionClose;
  // p is just past the LF of the closing empty line. HeadLength therefore includes any leading
  // empty lines that were skipped.
  head.HeadLength = p;
  head.State = TduxHTTPParseState::hpsComplete;
  return head;
}

std::string TduxIdHTTPRequestInfo::RawHeader(const std::string& aName) const {
  for (const auto& [name, value] : Headers) {
    // The first match wins. A missing header reads as empty, the same as a header with an empty
    // value.
    if (EqualsNoCase(name, aName)) return value;
  }
  return {};
}
