#pragma once
// Requests and replies of the HTTP/2 session as plain values: what goes in (verb, scheme, authority, path,
// header pairs, body) and what comes out (status, header pairs, body, or the reason no reply came). The body
// decoder interface lets a reply's content-encoding be undone while its DATA arrives.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "duxBase_Helpers.h"
#include "duxHTTP2_Protocol.h"

// Header fields in the order they are sent or arrived, names in lower case.
using TduxH2HeaderPairs = std::vector<std::pair<std::string, std::string>>;

class TRequest {
public:
  std::string Method = "GET";
  std::string Scheme = "https";
  // Host, and ":port" when the port is not the scheme's default.
  std::string Authority;
  // Path and query, "/" at least.
  std::string Path = "/";
  TduxH2HeaderPairs Headers;
  TBytes Body;

  // Takes Scheme, Authority and Path from an absolute URL ("https://host:8443/a?b"); false, with nothing
  // changed, when the text is not one.
  bool SetURL(const std::string& aURL);
  // A request with these parts; SetURL's rules for the URL (std::invalid_argument when it is not absolute).
  static TRequest Make(std::string aMethod, const std::string& aURL, TduxH2HeaderPairs aHeaders = {},
                       TBytes aBody = {});
};

// Why a reply did not come.
enum class Th2Failure : unsigned char {
  h2fNone,             // the reply arrived
  h2fTimeout,          // no byte of it for the idle limit, or the whole wait's limit ran out
  h2fReset,            // the server reset the stream
  h2fRefused,          // the server reset the stream with REFUSED_STREAM: it did not process it
  h2fNotProcessed,     // GOAWAY named a last stream below ours: the server did not process it
  h2fGoAway,           // GOAWAY with an error ended the connection; the server may have processed the request
  h2fNotSent,          // the session was closing before the request went out
  h2fLost,             // the connection went before the reply; the server may have processed the request
  h2fProtocolError,    // the reply broke the protocol (the stream or the connection was ended for it)
  h2fSettingsMissing,  // the server never sent its SETTINGS
  h2fDecoding,         // the body decoder refused the body
};

class TResponse {
public:
  uint32_t Stream = 0;
  // ":status"; 0 when no reply came.
  int Status = 0;
  // The regular fields; the pseudo-headers are taken out (":status" is Status).
  TduxH2HeaderPairs Headers;
  // The body as decoded, moved out of the session when the reply is complete.
  TBytes Body;
  Th2Failure Failure = Th2Failure::h2fNone;
  // The code of the RST_STREAM or GOAWAY that ended the stream, or of the protocol error found.
  Th2ErrorCodes Code = Th2ErrorCodes::h2erNO_ERROR;
  // The protocol error found, or the decoder's complaint.
  std::string Detail;
  // A pushed reply, and the request fields its PUSH_PROMISE named.
  bool Pushed = false;
  TduxH2HeaderPairs Promise;

  bool Ok() const { return Failure == Th2Failure::h2fNone; }
  // The server provably did not process the request: it may be sent again, whatever its method.
  bool NotProcessed() const;
  // The server may or may not have processed it: only an idempotent request may be sent again.
  bool MayHaveBeenProcessed() const;
  // The fixed text that names why no reply came, e.g. "No reply: the response timed out."; empty for a reply.
  std::string Message() const;
  // The value of the first field of that (lower-case) name, or an empty text.
  std::string Header(std::string_view aName) const;
  bool HasHeader(std::string_view aName) const;
};

// Undoes a content-encoding while the body arrives. One decoder per reply; a decoder that cannot go on raises,
// and the reply ends as h2fDecoding with the exception's text.
class TduxH2BodyDecoder {
public:
  virtual ~TduxH2BodyDecoder() = default;
  // Appends what the bytes decode to.
  virtual void Write(const uint8_t* aData, std::size_t aLength, TBytes& aBody) = 0;
  // The body is complete: appends what is still held back, or raises when the encoded form ended early.
  virtual void Finish(TBytes& aBody) = 0;
};

// Asked once per reply that names a content-encoding: a decoder for it, or none to keep the body as it came.
using TduxH2BodyDecoderFactory =
    std::function<std::unique_ptr<TduxH2BodyDecoder>(const std::string& aContentEncoding)>;
