#pragma once
// Reading one HTTP/1.1 request head from the bytes a client sent, without any I/O: the listener's connection
// threads and the fuzz target share it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "duxBase_Helpers.h"  // PercentDecode, HTTPReasonPhrase
#include "duxWS_HTTPServer.h"

struct TduxHTTPRequestLimits {
  std::size_t MaxRequestLine = 8192;
  std::size_t MaxHeaderBytes = 16384;
  std::size_t MaxHeaderCount = 100;
};

enum class TduxHTTPParseState : unsigned char { hpsIncomplete, hpsComplete, hpsError };

struct TduxHTTPRequestHead {
  TduxHTTPParseState State = TduxHTTPParseState::hpsIncomplete;
  // hpsError: the status to answer with before closing (400, 411, 414, 431, 505).
  int ErrorStatus = 0;
  // hpsComplete: the bytes of the head, up to and including its empty line.
  std::size_t HeadLength = 0;
  // Content-Length of the body; -1 when absent.
  int64_t ContentLength = -1;
  // The client asked to keep the connection (HTTP/1.1 without "Connection: close").
  bool KeepAlive = false;
  TduxIdHTTPRequestInfo Info;
};

// Reads the request head at the start of aBuffer. hpsIncomplete means more bytes are needed and none of the
// limits is broken yet; a request line over MaxRequestLine gives 414 as soon as that is certain, a header block
// over MaxHeaderBytes or MaxHeaderCount gives 431, so a caller never needs to hold more than
// MaxRequestLine + MaxHeaderBytes + 4 bytes of head.
TduxHTTPRequestHead ParseHTTPRequestHead(std::string_view aBuffer, const TduxHTTPRequestLimits& aLimits);

