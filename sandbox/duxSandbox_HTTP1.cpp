// HTTP/1.1 on one connection: requests with Content-Length or chunked bodies, "Expect: 100-continue",
// keep-alive and pipelining (one request is answered at a time; the next waits in the input buffer).

#include <charconv>
#include <cstdio>
#include <cstring>

#include "duxSandbox_Compression.h"
#include "duxSandbox_Server.h"
#include "duxSandbox_Session.h"

namespace {

// Serves HTTP/1.0 and HTTP/1.1 requests on one connection as a state machine. Receive appends
// bytes to FIn, and Parse moves FState through the head, a Content-Length body or the chunk states
// until Complete hands the request to the host's Dispatch. A reply with a Delay or Commit parks in
// Waiting until Timer returns the matching sequence token; otherwise StartResponse builds the head
// at once. Produce then writes the head and body, plain or gzip-chunked, into the caller's buffer.
// When a reply is fully out, NextRequest either closes or returns to Head and parses pipelined
// bytes already buffered.
constexpr std::size_t kMaxHead = 64 * 1024;
// Bounds a single chunk-size, chunk-end or trailer line; kMaxHead bounds a whole request head and
// also how many consumed bytes may stay in front of FIn before Receive erases them.
constexpr std::size_t kMaxLine = 8 * 1024;

// Only spaces and tabs are stripped, never CR or LF, so callers remove a line's '\r' themselves.
std::string_view TrimBlanks(std::string_view aText) {
  while (!aText.empty() && (aText.front() == ' ' || aText.front() == '\t')) aText.remove_prefix(1);
  while (!aText.empty() && (aText.back() == ' ' || aText.back() == '\t')) aText.remove_suffix(1);
  return aText;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the literal's terminating NUL, so the '\0' test keeps a NUL byte from
  // passing as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view aText) {
  // An empty name is no token, so a request line or header field with nothing before its separator
  // is refused.
  if (aText.empty()) return false;
  for (char c : aText)
    if (!IsTokenChar(c)) return false;
  return true;
}

// True when the comma-separated list holds the item (case-insensitive).
bool ListHas(std::string_view aList, std::string_view aItem) {
  // Only the item is lower-cased, so aItem must already be lower case; e.g. "Keep-Alive , Upgrade"
  // holds "keep-alive". The last item is checked before the loop breaks on a missing comma.
  while (!aList.empty()) {
    std::size_t comma = aList.find(',');
    std::string_view item = TrimBlanks(aList.substr(0, comma));
    if (SandboxLowerCase(item) == aItem) return true;
    if (comma == std::string_view::npos) break;
    aList.remove_prefix(comma + 1);
  }
  return false;
}

class THTTP1Session : public TduxSandboxSession {
public:
  THTTP1Session(IduxSandboxHost& aHost, uint64_t aConnectionId)
      : FHost(aHost), FConnectionId(aConnectionId), FMaxBody(aHost.ServerOptions().MaxRequestBody) {}

  bool Receive(const uint8_t* aData, std::size_t aSize) override;
  void Produce(std::string& aOut, std::size_t aTarget) override;
  void Timer(uint64_t aToken) override;
  // An aborted session does not count as finished; it reports through Aborted instead.
  bool Finished() const override { return FState == TState::Closing && !FAbort; }
  bool Aborted() const override { return FAbort; }

private:
  // Parse returns at once in Waiting, Responding and Closing, which is how a pipelined request
  // waits in FIn until the current reply is out.
  enum class TState { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, Waiting, Responding, Closing };

  void Parse();
  bool ParseHead(std::string_view aHead);
  // Takes one line (without its line end) from the input; false when the line is not complete yet.
  bool TakeLine(std::string_view& aLine, bool& aTooLong);
  // Moves up to FLeft buffered bytes into the request body; true once all FLeft have come.
  bool TakeBody();
  void Complete();
  void Fail(int aStatus, const std::string& aMessage);
  void StartResponse();
  // Sends the compressed body in chunks; true once its last chunk is out.
  bool ProduceGzip(std::string& aOut, std::size_t aTarget);
  void NextRequest();

  IduxSandboxHost& FHost;
  uint64_t FConnectionId;
  uint64_t FMaxBody;
  TState FState = TState::Head;
  std::string FIn;
  // Consumed bytes are not erased one by one: FInPos marks how far FIn has been parsed, and
  // Receive compacts the buffer later.
  std::size_t FInPos = 0;

  TduxSandboxRequest FRequest;
  uint64_t FLeft = 0;  // body or chunk bytes still to come
  // Decided per request in ParseHead; Fail and mixed framing clear it, so NextRequest closes after
  // the reply.
  bool FKeepAlive = true;
  bool FSendContinue = false;

  TduxSandboxResponse FResponse;
  bool FHTTP11 = true;
  // Set when the reply goes out compressed, in chunks, as it is compressed.
  std::unique_ptr<TduxSandboxGzipStream> FGzip;
  bool FGzipEnded = false;
  std::string FHead;
  bool FHeadSent = false;
  uint64_t FSent = 0;
  // FTotal is the number of body bytes Produce still writes; FSent counts those written so far.
  uint64_t FTotal = 0;
  uint64_t FSequence = 0;  // tells a stale timer from the one of the waiting request
  bool FAbort = false;
};

bool THTTP1Session::Receive(const uint8_t* aData, std::size_t aSize) {
  // If everything is consumed the buffer is emptied. Otherwise, once more than kMaxHead consumed
  // bytes sit in front, they are erased so a long pipelined stream cannot grow FIn without bound.
  if (FInPos == FIn.size()) {
    FIn.clear();
    FInPos = 0;
  } else if (FInPos > kMaxHead) {
    FIn.erase(0, FInPos);
    FInPos = 0;
  }
  // Bodies are copied straight into the request when nothing else is buffered.
  if (FState == TState::Body && FInPos == FIn.size()) {
    std::size_t n = aSize < FLeft ? aSize : static_cast<std::size_t>(FLeft);
    FRequest.Body.append(reinterpret_cast<const char*>(aData), n);
    FLeft -= n;
    aData += n;
    aSize -= n;
    if (FLeft == 0) Complete();
  }
  FIn.append(reinterpret_cast<const char*>(aData), aSize);
  Parse();
  // Always true: malformed input ends in an error reply through Fail, not in a refused read.
  return true;
}

bool THTTP1Session::TakeBody() {
  const std::size_t avail = FIn.size() - FInPos;
  // Takes the smaller of what is buffered and what is owed; e.g. 10 buffered with FLeft 4 takes 4
  // and leaves 6 for the next state.
  const std::size_t n = avail < FLeft ? avail : static_cast<std::size_t>(FLeft);
  FRequest.Body.append(FIn, FInPos, n);
  FInPos += n;
  FLeft -= n;
  return FLeft == 0;
}

bool THTTP1Session::TakeLine(std::string_view& aLine, bool& aTooLong) {
  aTooLong = false;
  std::size_t end = FIn.find('\n', FInPos);
  if (end == std::string::npos) {
    // A line with no newline yet is flagged only once more than kMaxLine bytes are pending; a bare
    // LF ends a line as well as CRLF.
    aTooLong = FIn.size() - FInPos > kMaxLine;
    return false;
  }
  aLine = std::string_view(FIn).substr(FInPos, end - FInPos);
  if (!aLine.empty() && aLine.back() == '\r') aLine.remove_suffix(1);
  FInPos = end + 1;
  aTooLong = aLine.size() > kMaxLine;
  return true;
}

void THTTP1Session::Parse() {
  for (;;) {
    switch (FState) {
      case TState::Head: {
        // Empty lines before a request are allowed (RFC 9112 2.2).
        while (FInPos < FIn.size() && (FIn[FInPos] == '\r' || FIn[FInPos] == '\n')) ++FInPos;
        std::size_t end = FIn.find("\r\n\r\n", FInPos);
        std::size_t skip = 4;
        std::size_t bare = FIn.find("\n\n", FInPos);
        // Whichever ending comes first wins; e.g. "GET / HTTP/1.1\n\n" ends at the bare pair and
        // skips 2 bytes instead of 4.
        if (bare != std::string::npos && (end == std::string::npos || bare < end)) {
          end = bare;
          skip = 2;
        }
        if (end == std::string::npos) {
          // With no end found yet, the client may still be sending, so the error is raised only
          // once more than kMaxHead bytes are pending.
          if (FIn.size() - FInPos > kMaxHead) Fail(431, "Request header fields too large.");
          return;
        }
        if (end - FInPos > kMaxHead) {
          Fail(431, "Request header fields too large.");
          return;
        }
        std::string_view head = std::string_view(FIn).substr(FInPos, end - FInPos);
        // FInPos moves past the blank line before ParseHead runs, so a body state starts reading
        // at the first body byte.
        FInPos = end + skip;
        // On false, Fail has already moved the session to Responding or Closing, and the loop must
        // not parse further.
        if (!ParseHead(head)) return;
        break;
      }
      case TState::Body:
        if (!TakeBody()) return;
        Complete();
        break;
      case TState::ChunkSize: {
        std::string_view line;
        bool tooLong = false;
        if (!TakeLine(line, tooLong)) {
          if (tooLong) Fail(400, "Invalid chunk size.");
          return;
        }
        // Chunk extensions after ';' are ignored; e.g. "1A;name=x" yields a size of 26.
        std::string_view digits = TrimBlanks(line.substr(0, line.find(';')));
        uint64_t size = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
        if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size()) {
          Fail(400, "Invalid chunk size.");
          return;
        }
        // Each chunk is checked against the room left, so the sum of the chunks never passes
        // FMaxBody; since the body never exceeds it, the subtraction cannot wrap.
        if (size > FMaxBody - FRequest.Body.size()) {
          Fail(413, "Request body too large.");
          return;
        }
        FLeft = size;
        // A zero-size chunk ends the data, and only trailer lines follow.
        FState = size == 0 ? TState::Trailer : TState::ChunkData;
        break;
      }
      case TState::ChunkData:
        if (!TakeBody()) return;
        FState = TState::ChunkEnd;
        break;
      case TState::ChunkEnd: {
        std::string_view line;
        bool tooLong = false;
        if (!TakeLine(line, tooLong)) {
          if (tooLong) Fail(400, "Invalid chunk.");
          return;
        }
        // The CRLF after each chunk's data must be empty; any bytes left there mean the chunk size
        // was wrong.
        if (!line.empty()) {
          Fail(400, "Invalid chunk.");
          return;
        }
        FState = TState::ChunkSize;
        break;
      }
      case TState::Trailer: {
        std::string_view line;
        bool tooLong = false;
        if (!TakeLine(line, tooLong)) {
          if (tooLong) Fail(431, "Request header fields too large.");
          return;
        }
        // TakeLine also flags a complete line that is too long, so this is checked separately from
        // the incomplete case.
        if (tooLong) {
          Fail(431, "Request header fields too large.");
          return;
        }
        // Trailer fields are accepted and dropped.
        if (line.empty()) Complete();
        break;
      }
      case TState::Waiting:
      case TState::Responding:
      case TState::Closing:
        return;
    }
  }
}

bool THTTP1Session::ParseHead(std::string_view aHead) {
  // Resets the request for each head, so nothing carries over from an earlier pipelined request.
  FRequest = TduxSandboxRequest{};
  FRequest.Protocol = "http/1.1";
  std::size_t lineEnd = aHead.find('\n');
  std::string_view requestLine = aHead.substr(0, lineEnd);
  if (!requestLine.empty() && requestLine.back() == '\r') requestLine.remove_suffix(1);
  std::size_t sp1 = requestLine.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
  // Exactly two spaces are required; e.g. "GET /a b HTTP/1.1" has three and is refused.
  if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos) {
    Fail(400, "Invalid request line.");
    return false;
  }
  std::string_view method = requestLine.substr(0, sp1);
  std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = requestLine.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) {
    Fail(400, "Invalid request line.");
    return false;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    Fail(505, "HTTP version not supported.");
    return false;
  }
  FRequest.Method = method;
  FHTTP11 = version == "HTTP/1.1";
  // The absolute form ("https://host/path") names the authority itself.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    std::size_t start = target.find("://") + 3;
    std::size_t slash = target.find_first_of("/?", start);
    FRequest.Authority = target.substr(start, slash == std::string_view::npos ? slash : slash - start);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::size_t q = target.find('?');
  FRequest.Path = target.substr(0, q);
  // A target such as "?a=1" leaves an empty path, which becomes "/".
  if (FRequest.Path.empty()) FRequest.Path = "/";
  if (q != std::string_view::npos) FRequest.Query = target.substr(q + 1);

  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view{} : aHead.substr(lineEnd + 1);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t colon = line.find(':');
    // A continuation line (obsolete folding) or a name with blanks is refused, as RFC 9112 asks.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      Fail(400, "Invalid header field.");
      return false;
    }
    FRequest.Headers.emplace_back(SandboxLowerCase(line.substr(0, colon)), TrimBlanks(line.substr(colon + 1)));
  }
  if (FRequest.Authority.empty()) FRequest.Authority = FRequest.Header("host");

  std::string connection = SandboxLowerCase(FRequest.Header("connection"));
  // HTTP/1.1 stays open unless "close" is listed; HTTP/1.0 stays open only with "keep-alive".
  FKeepAlive = version == "HTTP/1.1" ? !ListHas(connection, "close") : ListHas(connection, "keep-alive");

  bool chunked = false;
  bool hasLength = false;
  uint64_t length = 0;
  for (const auto& [name, value] : FRequest.Headers) {
    if (name == "transfer-encoding") {
      std::string codings = SandboxLowerCase(value);
      // With no comma, rfind gives npos, and adding 1 wraps to 0, so the whole value is taken.
      // Only the last coding must be chunked: "gzip, chunked" passes, but "chunked, gzip" gets
      // 501.
      std::string_view last = TrimBlanks(std::string_view(codings).substr(codings.rfind(',') + 1));
      if (last != "chunked") {
        Fail(501, "Transfer coding not supported.");
        return false;
      }
      chunked = true;
    } else if (name == "content-length") {
      std::string_view digits = TrimBlanks(value);
      uint64_t v = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // A repeated Content-Length passes only with the same value; "5" then "5" is accepted, "5"
      // then "6" gets 400.
      if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size() ||
          (hasLength && v != length)) {
        Fail(400, "Invalid content length.");
        return false;
      }
      hasLength = true;
      length = v;
    }
  }
  // A request with both framings may be an attempt at request smuggling: answer it, then close.
  if (chunked && hasLength) FKeepAlive = false;
  // Chunked bodies are bounded chunk by chunk in Parse instead.
  if (!chunked && length > FMaxBody) {
    Fail(413, "Request body too large.");
    return false;
  }
  bool expectsBody = chunked || length > 0;
  // The interim 100 reply is queued only when a body is expected. Produce sends it before the body
  // arrives, and Complete and Fail cancel it.
  if (expectsBody && ListHas(SandboxLowerCase(FRequest.Header("expect")), "100-continue")) FSendContinue = true;
  if (chunked) {
    FState = TState::ChunkSize;
  } else if (length > 0) {
    // The reserve is bounded, because lengths above FMaxBody were refused just above.
    FRequest.Body.reserve(static_cast<std::size_t>(length));
    FLeft = length;
    FState = TState::Body;
  } else {
    Complete();
  }
  return true;
}

void THTTP1Session::Complete() {
  FSendContinue = false;  // the body is already here
  FHost.Dispatch(FRequest, FResponse);
  ++FSequence;
  // The timer is tagged with FSequence, so Timer ignores a timer left over from an earlier request
  // on this connection.
  if (FResponse.Delay.count() > 0 || FResponse.Commit != 0) {
    FState = TState::Waiting;
    FHost.ScheduleTimer(FConnectionId, FSequence, FResponse.Delay, FResponse.Commit);
    return;
  }
  StartResponse();
}

void THTTP1Session::Fail(int aStatus, const std::string& aMessage) {
  // After a framing error the rest of the input cannot be trusted: answer and close.
  FSendContinue = false;
  FKeepAlive = false;
  // Discards any response already built, so nothing from a handler mixes into the error reply.
  FResponse = TduxSandboxResponse{};
  FResponse.SetError(aStatus, aMessage);
  StartResponse();
}

void THTTP1Session::StartResponse() {
  // A Reset response sends nothing: the connection is dropped as aborted.
  if (FResponse.Reset) {
    FAbort = true;
    FState = TState::Closing;
    return;
  }
  int status = FResponse.Status;
  // Statuses outside 200..999 are replaced with a 500, since 1xx codes cannot end a request.
  if (status < 200 || status > 999) {
    FResponse = TduxSandboxResponse{};
    FResponse.SetError(500, "Invalid status code.");
    status = 500;
  }
  // 204 and 304 carry no body and no content-length field.
  bool noBody = status == 204 || status == 304;
  uint64_t size = noBody ? 0 : FResponse.BodySize();
  // The compressed length is known only once it has been sent, so the reply goes in chunks, which an
  // HTTP/1.0 peer does not read.
  FGzip.reset();
  FGzipEnded = false;
  // Compression needs chunked framing, so it is skipped for HTTP/1.0, HEAD and empty replies. If
  // the stream's constructor throws, the reply goes out plain.
  if (!noBody && FHTTP11 && FRequest.Method != "HEAD" && SandboxShouldGzip(FRequest, FResponse)) {
    try {
      FGzip = std::make_unique<TduxSandboxGzipStream>(FResponse);
    } catch (const std::exception&) {
      FGzip.reset();
    }
  }
  FHead = "HTTP/1.1 " + std::to_string(status) + " " + SandboxReasonPhrase(status) + "\r\n";
  for (const auto& [name, value] : FResponse.Headers) {
    std::string lower = SandboxLowerCase(name);
    // These fields are dropped from the handler's headers because the session sets the framing and
    // connection fields itself.
    if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection") continue;
    FHead += name + ": " + value + "\r\n";
  }
  if (FGzip)
    FHead += "content-encoding: gzip\r\ntransfer-encoding: chunked\r\n";
  else if (!noBody)
    FHead += "content-length: " + std::to_string(size) + "\r\n";
  if (!FKeepAlive) FHead += "connection: close\r\n";
  FHead += "\r\n";
  FHeadSent = false;
  FSent = 0;
  // For HEAD, the content-length still names the full size, but FTotal of 0 makes Produce send the
  // head alone.
  FTotal = FRequest.Method == "HEAD" ? 0 : size;
  FState = TState::Responding;
}

void THTTP1Session::NextRequest() {
  FGzip.reset();
  FResponse = TduxSandboxResponse{};
  FRequest = TduxSandboxRequest{};
  FHead.clear();
  // Once the reply is out, the connection either closes or goes back to reading heads.
  if (!FKeepAlive) {
    FState = TState::Closing;
    return;
  }
  FState = TState::Head;
  // Parses pipelined bytes already in FIn, since no new Receive may come for them.
  Parse();
}

void THTTP1Session::Produce(std::string& aOut, std::size_t aTarget) {
  // aTarget is a soft limit: the head and the 100 reply are appended whole and may overshoot it.
  // One call can finish several pipelined replies.
  while (aOut.size() < aTarget) {
    // This check runs before the Responding test, so the interim reply also goes out while the
    // session is still in Body state waiting for the body.
    if (FSendContinue) {
      aOut += "HTTP/1.1 100 Continue\r\n\r\n";
      FSendContinue = false;
    }
    if (FState != TState::Responding) return;
    if (!FHeadSent) {
      aOut += FHead;
      FHeadSent = true;
    }
    if (FGzip) {
      if (!ProduceGzip(aOut, aTarget)) return;
      NextRequest();
      continue;
    }
    while (FSent < FTotal && aOut.size() < aTarget) {
      uint64_t left = FTotal - FSent;
      std::size_t room = aTarget - aOut.size();
      // Example: aTarget 16384, aOut.size() 100 and 50000 bytes left copy 16284 bytes in this
      // pass.
      std::size_t n = left < room ? static_cast<std::size_t>(left) : room;
      if (FResponse.BodySource) {
        std::size_t old = aOut.size();
        aOut.resize(old + n);
        std::size_t got = FResponse.BodySource->Read(FSent, reinterpret_cast<uint8_t*>(aOut.data() + old), n);
        aOut.resize(old + got);
        // A source that runs dry cannot honour the length already announced: drop the connection.
        if (got == 0) {
          FAbort = true;
          FState = TState::Closing;
          return;
        }
        n = got;
      } else {
        aOut.append(FResponse.Body, static_cast<std::size_t>(FSent), n);
      }
      FSent += n;
    }
    // Stops mid-body when the target is reached; the next Produce resumes at FSent.
    if (FSent < FTotal) return;
    NextRequest();
  }
}

bool THTTP1Session::ProduceGzip(std::string& aOut, std::size_t aTarget) {
  constexpr std::size_t kChunk = 16 * 1024;
  uint8_t buffer[kChunk];
  // Each pass emits one chunk: the size in hex, CRLF, the data, CRLF. For example, 300 bytes are
  // framed as "12c\r\n".
  while (!FGzipEnded && aOut.size() < aTarget) {
    std::size_t n = FGzip->Read(buffer, kChunk);
    if (FGzip->Failed()) {
      // The chunks already sent cannot be taken back: the peer sees the reply cut short.
      FAbort = true;
      FState = TState::Closing;
      return false;
    }
    if (n > 0) {
      char size[20];
      int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
      aOut.append(size, static_cast<std::size_t>(len));
      aOut.append(reinterpret_cast<const char*>(buffer), n);
      aOut += "\r\n";
    }
    if (FGzip->Done()) {
      // The zero-size chunk ends the body, and no trailer fields are sent.
      aOut += "0\r\n\r\n";
      FGzipEnded = true;
    }
  }
  // Returns false both when the target stopped the loop and after a failure; the caller tells
  // these apart by FState.
  return FGzipEnded;
}

void THTTP1Session::Timer(uint64_t aToken) {
  // Only the timer for the request now waiting starts a reply; earlier tokens and any other state
  // are ignored.
  if (FState == TState::Waiting && aToken == FSequence) StartResponse();
}

}  // namespace

// Each call gives a fresh session in the Head state for the given connection.
std::unique_ptr<TduxSandboxSession> NewSandboxHTTP1Session(IduxSandboxHost& aHost, uint64_t aConnectionId) {
  return std::make_unique<THTTP1Session>(aHost, aConnectionId);
}
