#pragma once
// HTTP/2 framing (RFC 7540 sections 4 and 6): one class per frame type that reads and writes its payload, and
// the frame processor that cuts an incoming byte stream into frames, checks them, accumulates header blocks and
// bodies per stream and hands each finished frame to its owner (the connection).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "duxBase_Helpers.h"
#include "duxHTTP2_HPACK.h"
#include "duxHTTP2_Protocol.h"

enum class Th2FrameRole : unsigned char { h2frClientRead, h2frClientWrite, h2frServerRead, h2frServerWrite };
enum class TduxHTTP2ReadState : unsigned char { h2rsHeader, h2rsPayload, h2rsHeaderWait, h2rsPayloadWait };
enum class Th2FragmentedData : unsigned char { h2fdOnlyBuffer, h2fdOnlyFragmented, h2fdAll };

const char* FrameTypeName(Th2FrameType aType);
bool IsReadRole(Th2FrameRole aRole);

class TduxHTTP2_Frame_Base;
class TduxHTTP2_Frame;
class TduxHTTP2_StreamResponse;
class TduxHTTP2_StreamResponses;
class TduxHTTP2_Read_Stream_Frames;
class TduxHTTP2_Write_Data_Frames;
class TduxHTTP2Request;

using TduxHTTP2WriteBytesEvent = std::function<void(TduxHTTP2_Frame_Base* Sender, const TBytes& aBytes)>;

// ---- Stream identifiers -------------------------------------------------------------------------------------

class TduxHTTP2_StreamIdentifierCounter {
public:
  explicit TduxHTTP2_StreamIdentifierCounter(Th2FrameRole aRole) : FFrameRole(aRole) {}
  // Writer roles number 1, 3, 5, ..., reader roles 2, 4, 6, ...
  uint32_t GetNewIdentifier();
  uint32_t LastStreamIdentifier() const { return FNewStreamIdentifier; }
  Th2FrameRole FrameRole() const { return FFrameRole; }

private:
  uint32_t FNewStreamIdentifier = 0;
  Th2FrameRole FFrameRole;
};

// ---- Frame classes ------------------------------------------------------------------------------------------

class TduxHTTP2_Frame_Base {
public:
  explicit TduxHTTP2_Frame_Base(Th2FrameRole aRole) : FFrameRole(aRole) {}
  virtual ~TduxHTTP2_Frame_Base() = default;
  TduxHTTP2_Frame_Base(const TduxHTTP2_Frame_Base&) = delete;
  TduxHTTP2_Frame_Base& operator=(const TduxHTTP2_Frame_Base&) = delete;

  virtual Th2FrameType FrameType() const = 0;

  void Clear() { DoClear(); }
  void ClearFlags() { DoClearFlags(); }
  void ReadFlags(uint8_t aByte) { DoReadFlags(aByte); }
  // Checks the payload, then parses it.
  void ReadPayload(const uint8_t* aData, std::size_t aLength);
  void ReadPayload(const TBytes& aBytes) { ReadPayload(aBytes.data(), aBytes.size()); }
  // Writes the frame through OnWriteBytes; returns the payload bytes still unsent.
  int64_t WriteBytes() { return DoWriteBytes(); }
  // The flags byte this frame carries when written.
  virtual uint8_t Flags() const { return 0; }
  // Copies flags and fields of a frame of the same class (stream and length through the base).
  virtual void Assign(const TduxHTTP2_Frame_Base& aSource);

  uint32_t StreamIdentifier() const { return FStreamIdentifier; }
  void SetStreamIdentifier(uint32_t aValue) { FStreamIdentifier = aValue & 0x7FFFFFFFu; }
  uint32_t FrameLength() const { return FFrameLength; }
  void SetFrameLength(uint32_t aValue) { FFrameLength = aValue; }
  Th2FrameRole FrameRole() const { return FFrameRole; }
  std::size_t Offset() const { return FOffset; }
  void SetOffset(std::size_t aValue) { FOffset = aValue; }
  TduxHTTP2_StreamIdentifierCounter* StreamIdentifierCounter() const { return FStreamIdentifierCounter; }
  void SetStreamIdentifierCounter(TduxHTTP2_StreamIdentifierCounter* aValue) { FStreamIdentifierCounter = aValue; }
  const TduxHTTP2WriteBytesEvent& OnWriteBytes() const { return FOnWriteBytes; }
  void SetOnWriteBytes(TduxHTTP2WriteBytesEvent aValue) { FOnWriteBytes = std::move(aValue); }

protected:
  // The generic writer: frames of at most 16384 payload bytes from FOffset on. With a positive limit, frames
  // follow each other until the limit is used up; without one, one frame is written. Every type but DATA
  // starts again at offset 0. All frames of one call reach OnWriteBytes as one byte array.
  int64_t DoWriteFrame(Th2FrameType aType, uint8_t aFlags, int64_t aLimit, const TBytes& aPayload,
                       uint32_t aStreamIdentifier, uint8_t aNonFinalFlags);
  // A header block: one HEADERS or PUSH_PROMISE frame, followed by CONTINUATION frames when the block does not
  // fit into one; END_HEADERS goes on the last frame. aPrefix (promised stream) precedes the block.
  void DoWriteHeaderBlock(Th2FrameType aType, uint8_t aFlags, const TBytes& aPrefix, const TBytes& aBlock,
                          uint32_t aStreamIdentifier);
  virtual void DoClearFlags() {}
  virtual void DoClear() {}
  virtual void DoReadFlags(uint8_t) {}
  virtual void DoReadPayload(const uint8_t* aData, std::size_t aLength);
  virtual void DoValidatePayload(const uint8_t*, std::size_t) {}
  virtual void DoParsePayload(const uint8_t*, std::size_t) {}
  virtual int64_t DoWriteBytes() { return 0; }
  void Emit(const TBytes& aBytes);

  std::size_t FOffset = 0;
  TduxHTTP2_StreamIdentifierCounter* FStreamIdentifierCounter = nullptr;
  uint32_t FFrameLength = 0;
  Th2FrameRole FFrameRole;
  uint32_t FStreamIdentifier = 0;
  TduxHTTP2WriteBytesEvent FOnWriteBytes;
};

class TduxHTTP2_Frame_Data;
// Takes the frame over for sending (the flow-control queue); returns the bytes it still holds back.
using TduxHTTP2WriteDataFrameEvent = std::function<int64_t(TduxHTTP2_Frame_Data* Sender)>;

class TduxHTTP2_Frame_Data : public TduxHTTP2_Frame_Base {
public:
  using TduxHTTP2_Frame_Base::TduxHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return Th2FrameType::h2ftDATA; }
  uint8_t Flags() const override;
  void Assign(const TduxHTTP2_Frame_Base& aSource) override;

  // Takes the whole stream from position 0 as the body and marks it as the last DATA of the stream.
  void SetStream(const TduxBytesStream& aStream);
  // Writes frames from the current offset up to aLimit payload bytes (one frame when aLimit <= 0); returns the
  // bytes still unsent.
  int64_t WriteLimited(int64_t aLimit);
  std::size_t Remaining() const { return FData.size() > FOffset ? FData.size() - FOffset : 0; }

  const TBytes& Data() const { return FData; }
  TBytes& Data() { return FData; }
  void SetData(TBytes aValue) { FData = std::move(aValue); }
  bool EndStream() const { return FEndStream; }
  void SetEndStream(bool aValue) { FEndStream = aValue; }
  bool Padded() const { return FPadded; }
  uint8_t PadLength() const { return FPadLength; }
  uint32_t StreamIdentifierRequest() const { return FStreamIdentifierRequest; }
  void SetStreamIdentifierRequest(uint32_t aValue) { FStreamIdentifierRequest = aValue; }
  const TduxHTTP2WriteDataFrameEvent& OnWriteDataFrame() const { return FOnWriteDataFrame; }
  void SetOnWriteDataFrame(TduxHTTP2WriteDataFrameEvent aValue) { FOnWriteDataFrame = std::move(aValue); }

protected:
  void DoClearFlags() override;
  void DoClear() override;
  void DoReadFlags(uint8_t aByte) override;
  void DoValidatePayload(const uint8_t* aData, std::size_t aLength) override;
  void DoParsePayload(const uint8_t* aData, std::size_t aLength) override;
  // Hands the frame to the flow-control queue when one is attached, else writes one frame.
  int64_t DoWriteBytes() override;

private:
  TBytes FPayLoad;
  TBytes FData;
  bool FEndStream = false;
  bool FPadded = false;
  uint8_t FPadLength = 0;
  uint32_t FStreamIdentifierRequest = 0;
  TduxHTTP2WriteDataFrameEvent FOnWriteDataFrame;
};

class TduxHTTP2_Frame_HPACK_Base : public TduxHTTP2_Frame_Base {
public:
  using TduxHTTP2_Frame_Base::TduxHTTP2_Frame_Base;
  TduxHTTP2_HPACK* HPACK() const { return FHPACK; }
  void SetHPACK(TduxHTTP2_HPACK* aValue) { FHPACK = aValue; }

  // Header lines ("name: value") to a header block: names lower-cased, values trimmed, the writer's table-size
  // policy applied, then encoded with the frame's HPACK context.
  void BuildHeaderBlock(const std::vector<std::string>& aLines, TBytes& aBlock);
  // Splits one header line into name and value; false when no name can be taken from it.
  static bool SplitHeaderLine(const std::string& aLine, std::string& aName, std::string& aValue);

protected:
  void DecodeBlock(const uint8_t* aData, std::size_t aLength, TduxHTTP2_HeaderList& aHeaders);
  TduxHTTP2_HPACK* FHPACK = nullptr;
};

class TduxHTTP2_Frame_Headers : public TduxHTTP2_Frame_HPACK_Base {
public:
  using TduxHTTP2_Frame_HPACK_Base::TduxHTTP2_Frame_HPACK_Base;
  Th2FrameType FrameType() const override { return Th2FrameType::h2ftHEADERS; }
  uint8_t Flags() const override;
  void Assign(const TduxHTTP2_Frame_Base& aSource) override;

  // Checks padding and priority and finds the header block fragment in the payload (read side).
  void ReadPayloadPrefix(const uint8_t* aData, std::size_t aLength, std::size_t& aBlockOffset,
                         std::size_t& aBlockLength);
  // Decodes a whole header block into Headers and checks the fields for the frame's role.
  void ReadHeaderBlock(const uint8_t* aData, std::size_t aLength);
  // Checks decoded fields (pseudo-headers, connection fields, case, te) for the role.
  void CheckHeaders() const;

  bool EndHeaders() const { return FEndHeaders; }
  void SetEndHeaders(bool aValue) { FEndHeaders = aValue; }
  bool EndStream() const { return FEndStream; }
  void SetEndStream(bool aValue) { FEndStream = aValue; }
  bool Padded() const { return FPadded; }
  bool Priority() const { return FPriority; }
  uint8_t PadLength() const { return FPadLength; }
  uint32_t StreamDependency() const { return FStreamDependency; }
  uint8_t Weight() const { return FWeight; }
  // Decoded fields (read side).
  const TduxHTTP2_HeaderList& Headers() const { return FHeaders; }
  TduxHTTP2_HeaderList& Headers() { return FHeaders; }
  // Header lines to write ("name: value").
  const std::vector<std::string>& HeaderLines() const { return FHeaderLines; }
  std::vector<std::string>& HeaderLines() { return FHeaderLines; }

protected:
  void DoClearFlags() override;
  void DoClear() override;
  void DoReadFlags(uint8_t aByte) override;
  void DoValidatePayload(const uint8_t* aData, std::size_t aLength) override;
  void DoParsePayload(const uint8_t* aData, std::size_t aLength) override;
  int64_t DoWriteBytes() override;

private:
  bool FEndHeaders = false;
  bool FEndStream = false;
  bool FPadded = false;
  bool FPriority = false;
  uint8_t FPadLength = 0;
  uint32_t FStreamDependency = 0;
  uint8_t FWeight = 0;
  TduxHTTP2_HeaderList FHeaders;
  std::vector<std::string> FHeaderLines;
};

class TduxHTTP2_Frame_Priority : public TduxHTTP2_Frame_Base {
public:
  using TduxHTTP2_Frame_Base::TduxHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return Th2FrameType::h2ftPRIORITY; }
  void Assign(const TduxHTTP2_Frame_Base& aSource) override;
  uint32_t StreamDependency() const { return FStreamDependency; }
  void SetStreamDependency(uint32_t aValue) { FStreamDependency = aValue & 0x7FFFFFFFu; }
  uint8_t Weight() const { return FWeight; }
  void SetWeight(uint8_t aValue) { FWeight = aValue; }

protected:
  void DoClear() override;
  void DoValidatePayload(const uint8_t* aData, std::size_t aLength) override;
  void DoParsePayload(const uint8_t* aData, std::size_t aLength) override;
  int64_t DoWriteBytes() override;

private:
  uint32_t FStreamDependency = 0;
  uint8_t FWeight = 0;
};

class TduxHTTP2_Frame_RSTStream : public TduxHTTP2_Frame_Base {
public:
  using TduxHTTP2_Frame_Base::TduxHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return Th2FrameType::h2ftRST_STREAM; }
  void Assign(const TduxHTTP2_Frame_Base& aSource) override;
  Th2ErrorCodes ErrorCode() const { return FErrorCode; }
  void SetErrorCode(Th2ErrorCodes aValue) { FErrorCode = aValue; }

protected:
  void DoClear() override;
  void DoValidatePayload(const uint8_t* aData, std::size_t aLength) override;
  void DoParsePayload(const uint8_t* aData, std::size_t aLength) override;
  int64_t DoWriteBytes() override;

private:
  Th2ErrorCodes FErrorCode = Th2ErrorCodes::h2erNO_ERROR;
};

class TduxHTTP2_Frame_Settings : public TduxHTTP2_Frame_Base {
public:
  static constexpr uint32_t kDefaultHeaderTableSize = H2_DEFAULT_HEADER_TABLE_SIZE;
  static constexpr uint32_t kDefaultInitialWindowSize = static_cast<uint32_t>(H2_DEFAULT_WINDOW_SIZE);
  static constexpr uint32_t kDefaultMaxFrameSize = H2_DEFAULT_MAX_FRAME_SIZE;

  explicit TduxHTTP2_Frame_Settings(Th2FrameRole aRole) : TduxHTTP2_Frame_Base(aRole) { DoClear(); }
  Th2FrameType FrameType() const override { return Th2FrameType::h2ftSETTINGS; }
  uint8_t Flags() const override { return FACK ? H2_FLAG_ACK : 0; }
  void Assign(const TduxHTTP2_Frame_Base& aSource) override;
  // The non-default parameters in identifier order 1, 2, 3, 4, 5, 6, 8 (empty for an ACK).
  TBytes BuildPayload() const;

  bool ACK() const { return FACK; }
  void SetACK(bool aValue) { FACK = aValue; }
  bool EnableConnectProtocol() const { return FEnableConnectProtocol; }
  void SetEnableConnectProtocol(bool aValue) { FEnableConnectProtocol = aValue; }
  bool EnablePush() const { return FEnablePush; }
  void SetEnablePush(bool aValue) { FEnablePush = aValue; }
  uint32_t HeaderTableSize() const { return FHeaderTableSize; }
  void SetHeaderTableSize(uint32_t aValue) { FHeaderTableSize = aValue; }
  uint32_t InitialWindowSize() const { return FInitialWindowSize; }
  void SetInitialWindowSize(uint32_t aValue) { FInitialWindowSize = aValue; }
  // H2_UNLIMITED when the peer set no limit.
  int64_t MaxConcurrentStreams() const { return FMaxConcurrentStreams; }
  void SetMaxConcurrentStreams(int64_t aValue) { FMaxConcurrentStreams = aValue; }
  uint32_t MaxFrameSize() const { return FMaxFrameSize; }
  void SetMaxFrameSize(uint32_t aValue) { FMaxFrameSize = aValue; }
  int64_t MaxHeaderListSize() const { return FMaxHeaderListSize; }
  void SetMaxHeaderListSize(int64_t aValue) { FMaxHeaderListSize = aValue; }

protected:
  void DoClearFlags() override { FACK = false; }
  void DoClear() override;
  void DoReadFlags(uint8_t aByte) override { FACK = (aByte & H2_FLAG_ACK) != 0; }
  void DoValidatePayload(const uint8_t* aData, std::size_t aLength) override;
  void DoParsePayload(const uint8_t* aData, std::size_t aLength) override;
  int64_t DoWriteBytes() override;

private:
  bool FACK = false;
  bool FEnableConnectProtocol = false;
  bool FEnablePush = true;
  uint32_t FHeaderTableSize = kDefaultHeaderTableSize;
  uint32_t FInitialWindowSize = kDefaultInitialWindowSize;
  int64_t FMaxConcurrentStreams = H2_UNLIMITED;
  uint32_t FMaxFrameSize = kDefaultMaxFrameSize;
  int64_t FMaxHeaderListSize = H2_UNLIMITED;
};

class TduxHTTP2_Frame_PushPromise;
using TduxHTTP2RequestPromisedStreamIdEvent = std::function<uint32_t(TduxHTTP2_Frame_PushPromise* Sender)>;

class TduxHTTP2_Frame_PushPromise : public TduxHTTP2_Frame_HPACK_Base {
public:
  using TduxHTTP2_Frame_HPACK_Base::TduxHTTP2_Frame_HPACK_Base;
  Th2FrameType FrameType() const override { return Th2FrameType::h2ftPUSH_PROMISE; }
  uint8_t Flags() const override { return FEndHeaders ? H2_FLAG_END_HEADERS : 0; }
  void Assign(const TduxHTTP2_Frame_Base& aSource) override;

  // Checks padding, reads the promised stream and finds the header block fragment (read side).
  void ReadPayloadPrefix(const uint8_t* aData, std::size_t aLength, std::size_t& aBlockOffset,
                         std::size_t& aBlockLength);
  void ReadHeaderBlock(const uint8_t* aData, std::size_t aLength);

  bool EndHeaders() const { return FEndHeaders; }
  void SetEndHeaders(bool aValue) { FEndHeaders = aValue; }
  const TduxHTTP2_HeaderList& Headers() const { return FHeaders; }
  TduxHTTP2_HeaderList& Headers() { return FHeaders; }
  std::vector<std::string>& HeaderLines() { return FHeaderLines; }
  bool Padded() const { return FPadded; }
  uint8_t PadLength() const { return FPadLength; }
  uint32_t PromisedStreamid() const { return FPromisedStreamid; }
  void SetPromisedStreamid(uint32_t aValue) { FPromisedStreamid = aValue & 0x7FFFFFFFu; }
  void SetOnRequestPromisedStreamId(TduxHTTP2RequestPromisedStreamIdEvent aValue) {
    FOnRequestPromisedStreamId = std::move(aValue);
  }

protected:
  void DoClearFlags() override;
  void DoClear() override;
  void DoReadFlags(uint8_t aByte) override;
  void DoValidatePayload(const uint8_t* aData, std::size_t aLength) override;
  void DoParsePayload(const uint8_t* aData, std::size_t aLength) override;
  int64_t DoWriteBytes() override;

private:
  bool FEndHeaders = false;
  TduxHTTP2_HeaderList FHeaders;
  std::vector<std::string> FHeaderLines;
  bool FPadded = false;
  uint8_t FPadLength = 0;
  uint32_t FPromisedStreamid = 0;
  TduxHTTP2RequestPromisedStreamIdEvent FOnRequestPromisedStreamId;
};

class TduxHTTP2_Frame_Ping : public TduxHTTP2_Frame_Base {
public:
  using TduxHTTP2_Frame_Base::TduxHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return Th2FrameType::h2ftPING; }
  uint8_t Flags() const override { return FACK ? H2_FLAG_ACK : 0; }
  void Assign(const TduxHTTP2_Frame_Base& aSource) override;
  bool ACK() const { return FACK; }
  void SetACK(bool aValue) { FACK = aValue; }
  const std::array<uint8_t, 8>& PayLoad() const { return FPayLoad; }
  void SetPayLoad(const std::array<uint8_t, 8>& aValue) { FPayLoad = aValue; }

protected:
  void DoClearFlags() override { FACK = false; }
  void DoClear() override { FPayLoad.fill(0); }
  void DoReadFlags(uint8_t aByte) override { FACK = (aByte & H2_FLAG_ACK) != 0; }
  void DoValidatePayload(const uint8_t* aData, std::size_t aLength) override;
  void DoParsePayload(const uint8_t* aData, std::size_t aLength) override;
  int64_t DoWriteBytes() override;

private:
  bool FACK = false;
  std::array<uint8_t, 8> FPayLoad{};
};

class TduxHTTP2_Frame_GoAway : public TduxHTTP2_Frame_Base {
public:
  using TduxHTTP2_Frame_Base::TduxHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return Th2FrameType::h2ftGOAWAY; }
  void Assign(const TduxHTTP2_Frame_Base& aSource) override;
  // Debug data as received (its bytes kept as they are) or to send.
  const std::string& AdditionalDebugData() const { return FAdditionalDebugData; }
  void SetAdditionalDebugData(const std::string& aValue) { FAdditionalDebugData = aValue; }
  Th2ErrorCodes ErrorCode() const { return FErrorCode; }
  void SetErrorCode(Th2ErrorCodes aValue) { FErrorCode = aValue; }
  uint32_t LastStreamid() const { return FLastStreamid; }
  void SetLastStreamid(uint32_t aValue) { FLastStreamid = aValue & 0x7FFFFFFFu; }

protected:
  void DoClear() override;
  void DoValidatePayload(const uint8_t* aData, std::size_t aLength) override;
  void DoParsePayload(const uint8_t* aData, std::size_t aLength) override;
  int64_t DoWriteBytes() override;

private:
  std::string FAdditionalDebugData;
  Th2ErrorCodes FErrorCode = Th2ErrorCodes::h2erNO_ERROR;
  uint32_t FLastStreamid = 0;
};

class TduxHTTP2_Frame_Continuation : public TduxHTTP2_Frame_Base {
public:
  using TduxHTTP2_Frame_Base::TduxHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return Th2FrameType::h2ftCONTINUATION; }
  uint8_t Flags() const override { return FEndHeaders ? H2_FLAG_END_HEADERS : 0; }
  void Assign(const TduxHTTP2_Frame_Base& aSource) override;
  bool EndHeaders() const { return FEndHeaders; }
  void SetEndHeaders(bool aValue) { FEndHeaders = aValue; }
  const TBytes& PayLoad() const { return FPayLoad; }

protected:
  void DoClearFlags() override { FEndHeaders = false; }
  void DoClear() override { FPayLoad.clear(); }
  void DoReadFlags(uint8_t aByte) override { FEndHeaders = (aByte & H2_FLAG_END_HEADERS) != 0; }
  void DoParsePayload(const uint8_t* aData, std::size_t aLength) override { FPayLoad.assign(aData, aData + aLength); }

private:
  bool FEndHeaders = false;
  TBytes FPayLoad;
};

class TduxHTTP2_Frame_WindowUpdate : public TduxHTTP2_Frame_Base {
public:
  using TduxHTTP2_Frame_Base::TduxHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return Th2FrameType::h2ftWINDOW_UPDATE; }
  void Assign(const TduxHTTP2_Frame_Base& aSource) override;
  uint32_t WindowSizeIncrement() const { return FWindowSizeIncrement; }
  void SetWindowSizeIncrement(uint32_t aValue) { FWindowSizeIncrement = aValue; }

protected:
  void DoClear() override { FWindowSizeIncrement = 0; }
  void DoValidatePayload(const uint8_t* aData, std::size_t aLength) override;
  void DoParsePayload(const uint8_t* aData, std::size_t aLength) override;
  int64_t DoWriteBytes() override;

private:
  uint32_t FWindowSizeIncrement = 0;
};

// A fresh frame object of the type (nullptr for h2ftUNKNOWN).
std::shared_ptr<TduxHTTP2_Frame_Base> CreateFrameObject(Th2FrameType aType, Th2FrameRole aRole);

// ---- The processor ------------------------------------------------------------------------------------------

template <class F>
using TduxHTTP2ReadFrameEvent = std::function<void(TduxHTTP2_Frame* Sender, F* Frame)>;
using TduxHTTP2FrameWriteBytesEvent = std::function<void(TduxHTTP2_Frame* Sender, const TBytes& aBytes)>;
using TduxHTTP2StreamResponseEvent = std::function<void(TduxHTTP2_Frame* Sender, TduxHTTP2_StreamResponse* Stream)>;
using TduxHTTP2StreamResponseFragmentEvent =
    std::function<void(TduxHTTP2_Frame* Sender, TduxHTTP2_StreamResponse* Stream, const TBytes& aBytes)>;

// One per direction of a connection. The reading processor parses incoming bytes, keeps the per-stream records
// and sends WINDOW_UPDATE frames as the body arrives; the writing processor serialises outgoing frames, numbers
// new streams and queues DATA under flow control. Every byte it produces goes to OnWriteBytes.
//
// The processor's state is guarded by one re-entrant lock; its events and OnWriteBytes run with the lock held,
// so a handler may call back into the processor, but must not wait for another thread that does.
class TduxHTTP2_Frame {
public:
  explicit TduxHTTP2_Frame(Th2FrameRole aRole);
  ~TduxHTTP2_Frame();
  TduxHTTP2_Frame(const TduxHTTP2_Frame&) = delete;
  TduxHTTP2_Frame& operator=(const TduxHTTP2_Frame&) = delete;

  // Appends the bytes and processes every complete frame. A check that fails raises TduxHTTP2Exception (or,
  // for header-block decoding, a plain exception) with the failing frame consumed; calling again (with more
  // bytes, or none) goes on with the bytes still buffered.
  void ReadBytes(const uint8_t* aData, std::size_t aLength);
  void ReadBytes(const TBytes& aBytes) { ReadBytes(aBytes.data(), aBytes.size()); }
  // Writes the processor's frame object of FrameType (DATA goes through the flow-control queue).
  int64_t WriteBytes();

  // Stream records (reading side).
  TduxHTTP2_StreamResponse* AddStreamRequest(uint32_t aStreamIdentifier, const TduxHTTP2Request* aRequest);
  TduxHTTP2_StreamResponse* GetStreamResponse(uint32_t aStreamIdentifier);
  // Forgets everything kept for the stream: its response record and its accumulated frames.
  void DeleteStreamRequest(uint32_t aStreamIdentifier);
  void DeleteReadStreamFrameById(const std::string& aId);
  void AddClosedStream(uint32_t aStreamIdentifier);
  // True for the last stream released and for any stream that had a record and no longer has one.
  bool IsClosedStream(uint32_t aStreamIdentifier) const;

  // Flow control (writing side).
  void SetWriteDataFramesInitialWindowSize(int64_t aValue);
  void SetWriteDataFramesWindowSize(uint32_t aStreamIdentifier, int64_t aWindowSizeIncrement);
  int64_t ConnectionWindowSize() const;
  // Opens the stream's send window (before its HEADERS go out), and drops the DATA still queued for the stream
  // with its window; true when DATA was dropped.
  void OpenWriteStream(uint32_t aStreamIdentifier);
  bool DropWriteStream(uint32_t aStreamIdentifier);
  // Holds queued DATA back (whatever the windows) until released; releasing sends what the windows allow.
  void HoldWriteData(bool aHold);

  // Shared frame objects, one per type, created on first use and wired to OnWriteBytes.
  TduxHTTP2_Frame_Data* Frame_Data();
  TduxHTTP2_Frame_Headers* Frame_Headers();
  TduxHTTP2_Frame_Priority* Frame_Priority();
  TduxHTTP2_Frame_RSTStream* Frame_RSTStream();
  TduxHTTP2_Frame_Settings* Frame_Settings();
  TduxHTTP2_Frame_PushPromise* Frame_PushPromise();
  TduxHTTP2_Frame_Ping* Frame_Ping();
  TduxHTTP2_Frame_GoAway* Frame_GoAway();
  TduxHTTP2_Frame_Continuation* Frame_Continuation();
  TduxHTTP2_Frame_WindowUpdate* Frame_WindowUpdate();

  TduxHTTP2_HPACK& HPACK() { return *FHPACK; }
  TduxHTTP2_StreamIdentifierCounter& StreamIdentifierCounter() { return FStreamIdentifierCounter; }
  TduxHTTP2_StreamResponses& Streams() { return *FStreams; }
  TduxHTTP2_Read_Stream_Frames& ReadStreamFrames() { return *FReadStreamFrames; }
  TduxHTTP2_Write_Data_Frames& WriteDataFrames() { return *FWriteDataFrames; }
  std::recursive_mutex& Lock() const { return FLock; }

  Th2FrameRole FrameRole() const { return FFrameRole; }
  Th2FrameType FrameType() const { return FFrameType; }
  void SetFrameType(Th2FrameType aValue) { FFrameType = aValue; }
  uint32_t FrameLength() const { return FFrameLength; }
  uint32_t StreamIdentifier() const { return FStreamIdentifier; }
  TduxHTTP2ReadState ReadState() const { return FReadState; }
  Th2FragmentedData FragmentedData() const { return FFragmentedData; }
  void SetFragmentedData(Th2FragmentedData aValue) { FFragmentedData = aValue; }
  uint32_t MaxFrameSize() const { return FMaxFrameSize; }
  void SetMaxFrameSize(uint32_t aValue) { FMaxFrameSize = aValue; }
  uint32_t MinFrameSize() const { return FMinFrameSize; }
  void SetMinFrameSize(uint32_t aValue) { FMinFrameSize = aValue; }
  int64_t MaxConcurrentStreams() const { return FMaxConcurrentStreams; }
  void SetMaxConcurrentStreams(int64_t aValue) { FMaxConcurrentStreams = aValue; }
  int64_t ReadWindowSize() const;
  uint32_t LastStreamIdentifierRecv() const { return FLastStreamIdentifierRecv; }

  // Reading side: bodies sent with content-encoding gzip or deflate are inflated as their DATA arrives (the
  // DATA frame's Data then holds the inflated body; the fragment event still gets the bytes as sent), up to
  // MaxInflatedBodySize bytes. Off unless set.
  bool InflateBodies() const { return FInflateBodies; }
  void SetInflateBodies(bool aValue) { FInflateBodies = aValue; }
  uint64_t MaxInflatedBodySize() const { return FMaxInflatedBodySize; }
  void SetMaxInflatedBodySize(uint64_t aValue) { FMaxInflatedBodySize = aValue; }

  // Limits on what a peer may make the reader hold (reading side).
  // The decoded header list (name + value + 32 per field, H2_UNLIMITED for none), also the most bytes one header
  // block may take over its HEADERS or PUSH_PROMISE and CONTINUATION frames. Past either: ENHANCE_YOUR_CALM.
  int64_t MaxHeaderListSize() const;
  void SetMaxHeaderListSize(int64_t aValue);
  // CONTINUATION frames one header block may have; past it: ENHANCE_YOUR_CALM. Follows MaxHeaderListSize
  // (16 + one frame per 4 KiB of the list limit) unless set.
  uint32_t MaxContinuationFrames() const;
  void SetMaxContinuationFrames(uint32_t aValue);
  // Promised streams held at once (H2_UNLIMITED for no limit); further promises are refused with RST_STREAM
  // REFUSED_STREAM once their header block is decoded.
  int64_t MaxPushedStreams() const;
  void SetMaxPushedStreams(int64_t aValue);
  // The last-stream-id of the GOAWAY received (H2_UNLIMITED before one): client streams above it were not
  // processed by the server, and no reply on them is accepted.
  int64_t GoAwayLastStream() const;

  TduxHTTP2FrameWriteBytesEvent OnWriteBytes;
  TduxHTTP2ReadFrameEvent<TduxHTTP2_Frame_Data> OnReadFrameData;
  TduxHTTP2ReadFrameEvent<TduxHTTP2_Frame_Headers> OnReadFrameHeaders;
  TduxHTTP2ReadFrameEvent<TduxHTTP2_Frame_Priority> OnReadFramePriority;
  TduxHTTP2ReadFrameEvent<TduxHTTP2_Frame_Settings> OnReadFrameSettings;
  TduxHTTP2ReadFrameEvent<TduxHTTP2_Frame_PushPromise> OnReadFramePushPromise;
  TduxHTTP2ReadFrameEvent<TduxHTTP2_Frame_Ping> OnReadFramePing;
  TduxHTTP2ReadFrameEvent<TduxHTTP2_Frame_GoAway> OnReadFrameGoAway;
  TduxHTTP2ReadFrameEvent<TduxHTTP2_Frame_WindowUpdate> OnReadFrameWindowUpdate;
  TduxHTTP2ReadFrameEvent<TduxHTTP2_Frame_RSTStream> OnReadFrameRSTStream;
  TduxHTTP2ReadFrameEvent<TduxHTTP2_Frame_Continuation> OnReadFrameContinuation;
  // When set, the receive window the reader gives back goes here (stream 0: the connection) instead of being
  // written as WINDOW_UPDATE frames: the owner decides when to send it.
  std::function<void(TduxHTTP2_Frame* Sender, uint32_t aStreamIdentifier, uint32_t aIncrement)> OnWindowConsumed;
  // When set, a stream the reader refuses (a promise past MaxPushedStreams) is reported here for RST_STREAM
  // instead of as a stream error: a peer that earns thousands of refusals costs no exception each.
  std::function<void(TduxHTTP2_Frame* Sender, uint32_t aStreamIdentifier, Th2ErrorCodes aCode)> OnRefuseStream;
  TduxHTTP2StreamResponseEvent OnReadStreamResponse;
  TduxHTTP2StreamResponseFragmentEvent OnReadStreamResponseFragment;
  // Server side only: a stream that takes DATA bytes directly. The client never sets one.
  TduxHTTP2StreamResponseEvent OnReadCreatePostStream;
  TduxHTTP2StreamResponseEvent OnReadDonePostStream;

private:
  struct LastFrame {
    Th2FrameType FrameType = Th2FrameType::h2ftUNKNOWN;
    uint32_t StreamIdentifier = 0;
    bool EndHeaders = true;
  };

  void Wire(TduxHTTP2_Frame_Base& aFrame);
  void EmitBytes(const TBytes& aBytes);
  bool StepHeader();
  bool StepPayload();
  void CheckHeader();
  void CheckStream();
  void CheckHeaderBlockSequence();
  void CheckHeaderBlockLimits();
  void ProcessFrame(const uint8_t* aPayload, std::size_t aLength);
  template <class F>
  void ProcessControl(const std::shared_ptr<F>& aFrame, const TduxHTTP2ReadFrameEvent<F>& aEvent,
                      const uint8_t* aPayload, std::size_t aLength);
  void ProcessData(const uint8_t* aPayload, std::size_t aLength);
  // HEADERS and PUSH_PROMISE: the frame that opens a header block, and the block once END_HEADERS has come.
  void ProcessHeaderBlockStart(const uint8_t* aPayload, std::size_t aLength);
  void ProcessContinuation(const uint8_t* aPayload, std::size_t aLength);
  void FinishHeaderBlock(Th2FrameType aType, uint32_t aStreamIdentifier,
                         const std::shared_ptr<TduxHTTP2_Frame_Base>& aFrame, const uint8_t* aBlock,
                         std::size_t aLength);
  void CheckPushPromise(uint32_t aStreamIdentifier, uint32_t aPromised);
  void ReportStreamResponse(TduxHTTP2_StreamResponse* aStream);
  void CheckContentLength(TduxHTTP2_StreamResponse* aStream);
  void CheckConcurrentStreams();
  void ReadWindowStep(uint32_t aStreamIdentifier, std::size_t aFrameLength, bool aEndStream);
  void SendWindowUpdate(uint32_t aStreamIdentifier, int64_t aIncrement);
  TduxHTTP2_StreamResponse* AddFrameToStream(const std::shared_ptr<TduxHTTP2_Frame_Base>& aFrame);
  void NoteStream(uint32_t aStreamIdentifier);
  void QueueDataFrame(TduxHTTP2_Frame_Data* aFrame);
  void SendWriteDataFrames();

  TduxHTTP2_StreamIdentifierCounter FStreamIdentifierCounter;
  std::unique_ptr<TduxHTTP2_HPACK> FHPACK;
  std::unique_ptr<TduxHTTP2_StreamResponses> FStreams;
  std::unique_ptr<TduxHTTP2_Write_Data_Frames> FWriteDataFrames;
  std::unique_ptr<TduxHTTP2_Read_Stream_Frames> FReadStreamFrames;
  uint32_t FClosedStream = 0;
  int64_t FReadWindowSize = H2_DEFAULT_WINDOW_SIZE;
  LastFrame FLastFrame;
  // The frame that opened the header block still waiting for CONTINUATION (HEADERS or PUSH_PROMISE).
  Th2FrameType FOpenBlockType = Th2FrameType::h2ftUNKNOWN;
  TBytes FReadBuffer;
  std::size_t FReadPos = 0;
  // The bytes being read: FReadBuffer, or the caller's bytes while none are left over (FReadPos indexes them).
  const uint8_t* FView = nullptr;
  std::size_t FViewSize = 0;
  // Bytes handed in by an event handler while a frame is being processed; taken up after that frame.
  bool FInRead = false;
  TBytes FPendingInput;
  TduxHTTP2ReadState FReadState = TduxHTTP2ReadState::h2rsHeader;
  bool FSkipPayload = false;
  std::shared_ptr<TduxHTTP2_Frame_Data> FFrame_Data;
  std::shared_ptr<TduxHTTP2_Frame_Headers> FFrame_Headers;
  std::shared_ptr<TduxHTTP2_Frame_Priority> FFrame_Priority;
  std::shared_ptr<TduxHTTP2_Frame_RSTStream> FFrame_RSTStream;
  std::shared_ptr<TduxHTTP2_Frame_Settings> FFrame_Settings;
  std::shared_ptr<TduxHTTP2_Frame_PushPromise> FFrame_PushPromise;
  std::shared_ptr<TduxHTTP2_Frame_Ping> FFrame_Ping;
  std::shared_ptr<TduxHTTP2_Frame_GoAway> FFrame_GoAway;
  std::shared_ptr<TduxHTTP2_Frame_Continuation> FFrame_Continuation;
  std::shared_ptr<TduxHTTP2_Frame_WindowUpdate> FFrame_WindowUpdate;
  Th2FrameType FFrameType = Th2FrameType::h2ftUNKNOWN;
  uint8_t FFrameFlags = 0;
  uint32_t FFrameLength = 0;
  uint32_t FMaxFrameSize = H2_DEFAULT_MAX_FRAME_SIZE;
  uint32_t FMinFrameSize = H2_DEFAULT_MAX_FRAME_SIZE;
  uint32_t FStreamIdentifier = 0;
  uint32_t FLastStreamIdentifierRecv = 0;
  bool FStreamFrameReceived = false;
  uint32_t FHighestStream[2] = {0, 0};  // highest stream with a record, by parity (even, odd)
  Th2FrameRole FFrameRole;
  int64_t FMaxConcurrentStreams = H2_UNLIMITED;
  int64_t FMaxHeaderListSize = H2_UNLIMITED;
  uint32_t FMaxContinuationFrames = 0;  // 0: follows FMaxHeaderListSize
  int64_t FMaxPushedStreams = H2_UNLIMITED;
  int64_t FGoAwayLastStream = H2_UNLIMITED;
  // The header block being read: its bytes so far and its CONTINUATION frames.
  std::size_t FBlockBytes = 0;
  uint32_t FBlockContinuations = 0;
  Th2FragmentedData FFragmentedData = Th2FragmentedData::h2fdOnlyBuffer;
  bool FInflateBodies = false;
  uint64_t FMaxInflatedBodySize = 512ull * 1024 * 1024;
  mutable std::recursive_mutex FLock;
};
