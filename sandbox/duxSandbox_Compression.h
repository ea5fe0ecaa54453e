#pragma once
// Compressed replies and an emulated network link, shared by both wire protocols and the server's loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "duxSandbox_Router.h"

// Google compresses a reply only for a client that asks in both of the ways its performance guide names: an
// Accept-Encoding that takes gzip, and a User-Agent that contains "gzip". A reply a route has encoded already,
// and one without a body, goes out as it is.
bool SandboxAcceptsGzip(const TduxSandboxRequest& aRequest);
bool SandboxShouldGzip(const TduxSandboxRequest& aRequest, const TduxSandboxResponse& aResponse);

// The body of a reply compressed piece by piece as it is sent: the plain body is read in slices from the
// response (its Body or its BodySource), so the whole body never exists a second time, compressed, in memory.
class TduxSandboxGzipStream {
public:
  // Keeps a reference to the response, which must outlive the stream.
  explicit TduxSandboxGzipStream(const TduxSandboxResponse& aResponse);
  ~TduxSandboxGzipStream();
  TduxSandboxGzipStream(const TduxSandboxGzipStream&) = delete;
  TduxSandboxGzipStream& operator=(const TduxSandboxGzipStream&) = delete;

  // Copies up to aCount compressed bytes; 0 only once Done() (or after a failure, see Failed()).
  std::size_t Read(uint8_t* aBuffer, std::size_t aCount);
  bool Done() const { return FDone; }
  // The plain body ran dry before its stated size, or the compressor failed.
  bool Failed() const { return FFailed; }
  // Plain bytes not yet compressed.
  uint64_t PlainLeft() const { return FPlainSize - FPlainRead; }

private:
  bool Refill();

  struct TZStream;
  std::unique_ptr<TZStream> FZ;
  const TduxSandboxResponse& FResponse;
  uint64_t FPlainSize = 0;
  uint64_t FPlainRead = 0;
  std::string FSlice;  // plain bytes handed to the compressor, for bodies produced by a BodySource
  bool FDone = false;
  bool FFailed = false;
};

// The emulated link of one connection: what the server writes passes a token bucket of the link's bandwidth,
// and what the peer sends is taken in one round trip after it came. Time is given by the caller, so the
// arithmetic is the same in tests as in the server's loop.
class TduxSandboxLink {
public:
  using TClock = std::chrono::steady_clock;

  // aBitsPerSecond 0: no bandwidth limit. aRoundTrip 0: no delay.
  TduxSandboxLink(uint64_t aBitsPerSecond, std::chrono::microseconds aRoundTrip, TClock::time_point aNow);

  bool Limited() const { return FBytesPerSecond > 0; }
  bool Delayed() const { return FRoundTrip.count() > 0; }

  // How many of aWanted bytes may be written now; takes them from the bucket.
  std::size_t Take(TClock::time_point aNow, std::size_t aWanted);
  // Returns what Take gave but the socket did not take.
  void GiveBack(std::size_t aCount) { FTokens += static_cast<double>(aCount); }
  // When the bucket will hold enough for the next write of aWanted bytes (at most half a burst): the moment to
  // try again after Take gave less than was wanted.
  TClock::time_point ReadyAt(TClock::time_point aNow, std::size_t aWanted) const;
  // The most a write may take at once; a fuller bucket does not grow.
  std::size_t Burst() const { return FBurst; }

  // Input that came now and is taken in once it has crossed the link.
  void Arrive(TClock::time_point aNow, const uint8_t* aData, std::size_t aSize);
  // Input whose time has come, in order, appended to aOut; returns whether any was due.
  bool Due(TClock::time_point aNow, std::string& aOut);
  // When the next held input comes due (none: nothing held).
  bool NextDue(TClock::time_point& aWhen) const;
  std::size_t HeldInput() const { return FHeldBytes; }

private:
  void Fill(TClock::time_point aNow);

  double FBytesPerSecond = 0;
  std::chrono::microseconds FRoundTrip{0};
  std::size_t FBurst = 0;
  double FTokens = 0;
  TClock::time_point FFilled;
  struct THeld {
    TClock::time_point Due;
    std::string Bytes;
  };
  std::deque<THeld> FHeld;
  std::size_t FHeldBytes = 0;
};
