/*
 * Reads and writes HTTP/2 frames. Each frame class takes its flag byte through ReadFlags, then
 * ReadPayload runs its DoValidatePayload before DoParsePayload. Writes build a payload that
 * DoWriteFrame or DoWriteHeaderBlock cuts into frames of at most 16384 bytes, handed on through
 * the frame's write callback. TduxHTTP2_Frame holds one lazily made, wired object per frame type,
 * and one HPACK context and stream-identifier counter that HEADERS and PUSH_PROMISE share. Its
 * ReadBytes alternates StepHeader and StepPayload, checks each frame header in CheckHeader before
 * the payload is taken, and lets ProcessFrame gather bodies and header blocks in per-stream
 * records. Outgoing DATA is copied into a queue released under connection and stream windows,
 * incoming DATA earns credit back through WINDOW_UPDATE, and the locking methods of
 * TduxHTTP2_Frame call one another while holding FLock, so that lock is re-entered.
 */
#include "duxHTTP2_Frame.h"

#include <algorithm>
#include <cstring>

#include "duxHTTP2_Classes.h"

namespace {

// Largest payload placed in any one outgoing frame, 16384 bytes (2^14, the HTTP/2 default maximum
// frame size). Writes use this constant rather than any larger frame size the peer may allow, so a
// bigger payload is split or left for a later call.
constexpr std::size_t kMaxWritePayload = 16384;

// Raises PROTOCOL_ERROR without a stream response, in contrast to the stream errors below that
// pass h2errRST_STREAM and a stream identifier.
[[noreturn]] void ProtocolError(const std::string& aMessage) {
  throw TduxHTTP2Exception(Th2ErrorCodes::h2erPROTOCOL_ERROR, aMessage);
}

// Raises FRAME_SIZE_ERROR in the same form, used when a payload length does not suit its frame
// type.
[[noreturn]] void FrameSizeError(const std::string& aMessage) {
  throw TduxHTTP2Exception(Th2ErrorCodes::h2erFRAME_SIZE_ERROR, aMessage);
}

// Reads four bytes as a big-endian value, so 00 00 01 00 gives 256. Callers make sure beforehand
// that four bytes are there.
inline uint32_t ReadUInt32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Appends aValue most significant byte first, so ReadUInt32 of the result gives aValue back.
inline void PutUInt32(TBytes& aOut, uint32_t aValue) {
  aOut.push_back(static_cast<uint8_t>(aValue >> 24));
  aOut.push_back(static_cast<uint8_t>(aValue >> 16));
  aOut.push_back(static_cast<uint8_t>(aValue >> 8));
  aOut.push_back(static_cast<uint8_t>(aValue));
}

// Appends the frame header: a 24-bit length, the type byte, the flag byte and the stream
// identifier with its top reserved bit cleared. A length of 16384 goes out as 00 40 00; the
// callers in this file never pass more than 16384, so the 24 bits always suffice.
inline void PutFrameHeader(TBytes& aOut, std::size_t aLength, Th2FrameType aType, uint8_t aFlags,
                           uint32_t aStreamIdentifier) {
  aOut.push_back(static_cast<uint8_t>(aLength >> 16));
  aOut.push_back(static_cast<uint8_t>(aLength >> 8));
  aOut.push_back(static_cast<uint8_t>(aLength));
  aOut.push_back(static_cast<uint8_t>(aType));
  aOut.push_back(aFlags);
  PutUInt32(aOut, aStreamIdentifier & 0x7FFFFFFFu);
}

// Characters that end a header name in a "name: value" line given to SplitHeaderLine.
bool IsSeparator(char c) { return c == ':' || c == ' ' || c == '\t'; }

// Connection-specific field names that CheckHeaders refuses in a received header block. They are
// compared exactly, in lower case.
const char* const kConnectionFields[] = {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                                         "upgrade"};

// Padding check shared by DATA, HEADERS and PUSH_PROMISE: the pad length must leave room for itself.
void CheckPadding(bool aPadded, const uint8_t* aData, std::size_t aLength) {
  // The pad-length byte must be below the payload length. With a 10-byte payload, a pad length of
  // 9 leaves no data but passes, and 10 is refused. A PADDED frame with an empty payload is
  // refused because it has no pad-length byte at all.
  if (aPadded && (aLength == 0 || aData[0] >= aLength)) ProtocolError("Padding Length is invalid.");
}

}  // namespace

// Gives the frame type's name for messages; h2ftUNKNOWN and any value outside the listed cases
// give "UNKNOWN".
const char* FrameTypeName(Th2FrameType aType) {
  switch (aType) {
    case Th2FrameType::h2ftDATA: return "DATA";
    case Th2FrameType::h2ftHEADERS: return "HEADERS";
    case Th2FrameType::h2ftPRIORITY: return "PRIORITY";
    case Th2FrameType::h2ftRST_STREAM: return "RST_STREAM";
    case Th2FrameType::h2ftSETTINGS: return "SETTINGS";
    case Th2FrameType::h2ftPUSH_PROMISE: return "PUSH_PROMISE";
    case Th2FrameType::h2ftPING: return "PING";
    case Th2FrameType::h2ftGOAWAY: return "GOAWAY";
    case Th2FrameType::h2ftWINDOW_UPDATE: return "WINDOW_UPDATE";
    case Th2FrameType::h2ftCONTINUATION: return "CONTINUATION";
    case Th2FrameType::h2ftUNKNOWN: break;
  }
  return "UNKNOWN";
}

// True for both receiving roles; the stream-identifier counter uses it to pick its numbering.
bool IsReadRole(Th2FrameRole aRole) {
  return aRole == Th2FrameRole::h2frClientRead || aRole == Th2FrameRole::h2frServerRead;
}

// ---- TduxHTTP2_StreamIdentifierCounter ------------------------------------------------------------------

uint32_t TduxHTTP2_StreamIdentifierCounter::GetNewIdentifier() {
  // The first call picks the start, 2 for a reading role and 1 otherwise; each later call adds 2,
  // giving 1, 3, 5 or 2, 4, 6. A zero value therefore means no identifier has been handed out yet.
  if (FNewStreamIdentifier == 0)
    FNewStreamIdentifier = IsReadRole(FFrameRole) ? 2 : 1;
  else
    FNewStreamIdentifier += 2;
  return FNewStreamIdentifier;
}

// ---- TduxHTTP2_Frame_Base ---------------------------------------------------------------------------------

void TduxHTTP2_Frame_Base::ReadPayload(const uint8_t* aData, std::size_t aLength) {
  // The length is recorded before validation, so FrameLength is set even when the payload is then
  // refused.
  FFrameLength = static_cast<uint32_t>(aLength);
  DoReadPayload(aData, aLength);
}

// Validation runs first so each parser can index the payload at fixed offsets without bounds
// checks of its own.
void TduxHTTP2_Frame_Base::DoReadPayload(const uint8_t* aData, std::size_t aLength) {
  DoValidatePayload(aData, aLength);
  DoParsePayload(aData, aLength);
}

// Copies only the stream identifier and frame length. Each subclass's Assign static_casts aSource
// to its own type, so the source must be of the same frame class.
void TduxHTTP2_Frame_Base::Assign(const TduxHTTP2_Frame_Base& aSource) {
  FStreamIdentifier = aSource.FStreamIdentifier;
  FFrameLength = aSource.FFrameLength;
}

// An empty byte vector, or a frame with no write callback set, emits nothing and the bytes are
// dropped.
void TduxHTTP2_Frame_Base::Emit(const TBytes& aBytes) {
  if (!aBytes.empty() && FOnWriteBytes) FOnWriteBytes(this, aBytes);
}

// Writes aPayload from FOffset as frames of at most 16384 bytes and returns the bytes still
// unsent. Only DATA keeps FOffset between calls, so a partly sent body resumes where it stopped;
// other types start at the beginning. Without a limit (aLimit 0 or below) the loop ends after one
// frame. With a limit, frames follow until it is spent: 40000 bytes under a limit of 20000 give
// frames of 16384 and 3616 and return 20000. An empty payload still yields one header-only frame.
int64_t TduxHTTP2_Frame_Base::DoWriteFrame(Th2FrameType aType, uint8_t aFlags, int64_t aLimit, const TBytes& aPayload,
                                           uint32_t aStreamIdentifier, uint8_t aNonFinalFlags) {
  if (aType != Th2FrameType::h2ftDATA) FOffset = 0;
  // Clamps an offset left beyond a payload that has since shrunk, so remaining cannot wrap below
  // zero.
  if (FOffset > aPayload.size()) FOffset = aPayload.size();
  std::size_t remaining = aPayload.size() - FOffset;
  const bool limited = aLimit > 0;
  TBytes out;
  // Only a size hint: the slice to be written plus room for frame headers.
  out.reserve(std::min<std::size_t>(remaining, limited ? static_cast<std::size_t>(aLimit) : kMaxWritePayload) + 64);
  for (;;) {
    std::size_t n = std::min(remaining, kMaxWritePayload);
    if (limited) {
      n = std::min<std::size_t>(n, static_cast<std::size_t>(aLimit));
      aLimit -= static_cast<int64_t>(n);
    }
    // Only the frame that ends the payload gets aFlags, so END_STREAM appears once, on the last
    // frame. Earlier frames carry aNonFinalFlags.
    const uint8_t flags = (remaining - n == 0) ? aFlags : aNonFinalFlags;
    PutFrameHeader(out, n, aType, flags, aStreamIdentifier);
    out.insert(out.end(), aPayload.begin() + static_cast<std::ptrdiff_t>(FOffset),
               aPayload.begin() + static_cast<std::ptrdiff_t>(FOffset + n));
    FOffset += n;
    remaining -= n;
    // Stops when the payload is done, after the single frame of an unlimited write, or when the
    // limit is spent.
    if (remaining == 0 || !limited || aLimit <= 0) break;
  }
  // Every frame of the call goes out in one callback, in order.
  Emit(out);
  return static_cast<int64_t>(remaining);
}

// Cuts a header block into a first frame of type aType, holding aPrefix and as much of the block
// as fits in 16384 bytes, then CONTINUATION frames of up to 16384 bytes each. END_HEADERS is taken
// off aFlags and set on whichever frame ends the block; CONTINUATION frames carry no other flag. A
// 40000-byte HEADERS block gives 16384 + 16384 + 7232; with a 4-byte PUSH_PROMISE prefix the first
// frame holds 16380 bytes of block.
void TduxHTTP2_Frame_Base::DoWriteHeaderBlock(Th2FrameType aType, uint8_t aFlags, const TBytes& aPrefix,
                                              const TBytes& aBlock, uint32_t aStreamIdentifier) {
  TBytes out;
  // Nine header bytes per frame, for the frames needed plus a spare.
  out.reserve(aPrefix.size() + aBlock.size() + 9 * (aBlock.size() / kMaxWritePayload + 2));
  // Room left in the first frame after the prefix. An empty block makes a single frame holding
  // only the prefix, marked END_HEADERS.
  const std::size_t first = std::min(aBlock.size(), kMaxWritePayload - aPrefix.size());
  uint8_t flags = static_cast<uint8_t>(aFlags & ~H2_FLAG_END_HEADERS);
  if (first == aBlock.size()) flags |= H2_FLAG_END_HEADERS;
  PutFrameHeader(out, aPrefix.size() + first, aType, flags, aStreamIdentifier);
  out.insert(out.end(), aPrefix.begin(), aPrefix.end());
  out.insert(out.end(), aBlock.begin(), aBlock.begin() + static_cast<std::ptrdiff_t>(first));
  std::size_t pos = first;
  while (pos < aBlock.size()) {
    const std::size_t n = std::min(aBlock.size() - pos, kMaxWritePayload);
    const bool last = pos + n == aBlock.size();
    PutFrameHeader(out, n, Th2FrameType::h2ftCONTINUATION, last ? H2_FLAG_END_HEADERS : 0, aStreamIdentifier);
    out.insert(out.end(), aBlock.begin() + static_cast<std::ptrdiff_t>(pos),
               aBlock.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
  // Leaves the offset at zero, as DoWriteFrame does for every type but DATA.
  FOffset = 0;
  Emit(out);
}

// ---- TduxHTTP2_Frame_Data ---------------------------------------------------------------------------------

uint8_t TduxHTTP2_Frame_Data::Flags() const { return FEndStream ? H2_FLAG_END_STREAM : 0; }

// FPayLoad and FOffset are not copied; QueueDataFrame sets the copy's offset to zero itself.
void TduxHTTP2_Frame_Data::Assign(const TduxHTTP2_Frame_Base& aSource) {
  TduxHTTP2_Frame_Base::Assign(aSource);
  const auto& s = static_cast<const TduxHTTP2_Frame_Data&>(aSource);
  FData = s.FData;
  FEndStream = s.FEndStream;
  FPadded = s.FPadded;
  FPadLength = s.FPadLength;
  FStreamIdentifierRequest = s.FStreamIdentifierRequest;
}

// Clears only the flags that DoReadFlags sets, leaving the body and pad length as they are.
void TduxHTTP2_Frame_Data::DoClearFlags() {
  FEndStream = false;
  FPadded = false;
}

// Clears the body and pad length but not the flags, which DoClearFlags handles.
void TduxHTTP2_Frame_Data::DoClear() {
  FData.clear();
  FPayLoad.clear();
  FPadLength = 0;
  FStreamIdentifierRequest = 0;
}

// Runs when the frame header arrives, before the payload, so DoValidatePayload and ProcessData
// know whether the first byte is a pad length.
void TduxHTTP2_Frame_Data::DoReadFlags(uint8_t aByte) {
  FEndStream = (aByte & H2_FLAG_END_STREAM) != 0;
  FPadded = (aByte & H2_FLAG_PADDED) != 0;
}

void TduxHTTP2_Frame_Data::DoValidatePayload(const uint8_t* aData, std::size_t aLength) {
  CheckPadding(FPadded, aData, aLength);
}

// With padding, the data lies between the pad-length byte and the trailing padding: a 10-byte
// payload with pad length 3 keeps bytes 1 to 6, six bytes. CheckPadding has ensured that 1 + pad
// length never exceeds the length.
void TduxHTTP2_Frame_Data::DoParsePayload(const uint8_t* aData, std::size_t aLength) {
  if (FPadded) {
    FPadLength = aData[0];
    FData.assign(aData + 1, aData + aLength - FPadLength);
  } else {
    FPadLength = 0;
    FData.assign(aData, aData + aLength);
  }
}

// Takes the whole content of aStream as the body, rewinds to its start and marks it as the
// stream's last DATA.
void TduxHTTP2_Frame_Data::SetStream(const TduxBytesStream& aStream) {
  FData = aStream.Data();
  FOffset = 0;
  FEndStream = true;
}

// Writes from the current offset and returns what is left. The offset advances by what was
// written, so repeated calls under the windows' limits send the body piece by piece.
int64_t TduxHTTP2_Frame_Data::WriteLimited(int64_t aLimit) {
  // The client never pads, so the payload written is the data itself.
  return DoWriteFrame(Th2FrameType::h2ftDATA, Flags(), aLimit, FData, FStreamIdentifier, 0);
}

// Once the connection has set the data-frame hook, the frame goes through the flow-controlled
// queue. The hook's return, the bytes still unsent across the whole queue, is passed on. Otherwise
// one unlimited frame is written at once.
int64_t TduxHTTP2_Frame_Data::DoWriteBytes() {
  if (FOnWriteDataFrame) return FOnWriteDataFrame(this);
  return WriteLimited(0);
}

// ---- TduxHTTP2_Frame_HPACK_Base ---------------------------------------------------------------------------

bool TduxHTTP2_Frame_HPACK_Base::SplitHeaderLine(const std::string& aLine, std::string& aName, std::string& aValue) {
  // Both outputs are cleared first, so a false return always leaves them empty.
  aName.clear();
  aValue.clear();
  if (aLine.empty()) return false;
  // A pseudo-header starts with ':', so the name scan begins after that colon instead of stopping
  // at it. ":path: /a" gives ":path" and "/a", while ":" or ": x" has no name and gives false.
  if (aLine[0] == ':') {
    std::size_t end = 1;
    while (end < aLine.size() && !IsSeparator(aLine[end])) ++end;
    if (end == 1) return false;
    aName = ":" + LowerCase(aLine.substr(1, end - 1));
  } else {
    std::size_t end = 0;
    while (end < aLine.size() && !IsSeparator(aLine[end])) ++end;
    // A line that starts with a blank has no name to send.
    if (end == 0) return false;
    // Names are lowered whatever case the line uses: "Content-Type: text/html" gives
    // "content-type".
    aName = LowerCase(aLine.substr(0, end));
  }
  // The value is everything after the first colon past position 0, passed through Trim, colons
  // included. A line with no such colon, such as "accept text" or ":path /a", gets an empty value.
  const std::size_t colon = aLine.find(':', 1);
  if (colon != std::string::npos) aValue = Trim(aLine.substr(colon + 1));
  return true;
}

// Turns text lines into one HPACK block. Lines that SplitHeaderLine rejects are skipped, and the
// rest are encoded in order from offset 0 after the context's ApplyTableSizePolicy. aBlock is then
// cut to the byte count the encoder reports as used.
void TduxHTTP2_Frame_HPACK_Base::BuildHeaderBlock(const std::vector<std::string>& aLines, TBytes& aBlock) {
  if (FHPACK == nullptr) throw std::logic_error("No HPACK context attached to the frame");
  TduxHTTP2_TableEntries entries;
  entries.reserve(aLines.size());
  std::string name, value;
  for (const auto& line : aLines)
    if (SplitHeaderLine(line, name, value)) entries.emplace_back(name, value);
  FHPACK->ApplyTableSizePolicy();
  std::size_t used = 0, count = 0;
  FHPACK->Encode(aBlock, 0, entries, used, count);
  aBlock.resize(used);
}

// Decodes into aHeaders through the shared context. Protocol exceptions pass through unchanged,
// and any other std::exception is turned into COMPRESSION_ERROR.
void TduxHTTP2_Frame_HPACK_Base::DecodeBlock(const uint8_t* aData, std::size_t aLength,
                                             TduxHTTP2_HeaderList& aHeaders) {
  if (FHPACK == nullptr) throw std::logic_error("No HPACK context attached to the frame");
  try {
    FHPACK->DecodeBlock(aData, aLength, aHeaders);
  } catch (const TduxHTTP2Exception&) {
    throw;
  } catch (const std::exception& e) {
    // Whatever stops the decoder leaves its table out of step with the peer's.
    throw TduxHTTP2Exception(Th2ErrorCodes::h2erCOMPRESSION_ERROR, e.what());
  }
}

// ---- TduxHTTP2_Frame_Headers ------------------------------------------------------------------------------

uint8_t TduxHTTP2_Frame_Headers::Flags() const {
  // Only END_STREAM and END_HEADERS are written; PADDED and PRIORITY are never set on an outgoing
  // HEADERS frame.
  return static_cast<uint8_t>((FEndStream ? H2_FLAG_END_STREAM : 0) | (FEndHeaders ? H2_FLAG_END_HEADERS : 0));
}

// The HPACK pointer is copied, so the copy decodes with the same context as its source.
void TduxHTTP2_Frame_Headers::Assign(const TduxHTTP2_Frame_Base& aSource) {
  TduxHTTP2_Frame_Base::Assign(aSource);
  const auto& s = static_cast<const TduxHTTP2_Frame_Headers&>(aSource);
  FEndHeaders = s.FEndHeaders;
  FEndStream = s.FEndStream;
  FPadded = s.FPadded;
  FPriority = s.FPriority;
  FPadLength = s.FPadLength;
  FStreamDependency = s.FStreamDependency;
  FWeight = s.FWeight;
  FHeaders = s.FHeaders;
  FHeaderLines = s.FHeaderLines;
  FHPACK = s.FHPACK;
}

void TduxHTTP2_Frame_Headers::DoClearFlags() {
  FEndHeaders = false;
  FEndStream = false;
  FPadded = false;
  FPriority = false;
}

void TduxHTTP2_Frame_Headers::DoClear() {
  FHeaders.Clear();
  FHeaderLines.clear();
  FPadLength = 0;
  FStreamDependency = 0;
  FWeight = 0;
}

// All four flags come from the header byte before the payload is read; DoValidatePayload and
// ReadPayloadPrefix depend on FPadded and FPriority.
void TduxHTTP2_Frame_Headers::DoReadFlags(uint8_t aByte) {
  FEndStream = (aByte & H2_FLAG_END_STREAM) != 0;
  FEndHeaders = (aByte & H2_FLAG_END_HEADERS) != 0;
  FPadded = (aByte & H2_FLAG_PADDED) != 0;
  FPriority = (aByte & H2_FLAG_PRIORITY) != 0;
}

// With PRIORITY, the five bytes of dependency and weight must fit beside the pad-length byte and
// the padding. Padded with pad length 3, the frame needs at least 1 + 3 + 5 = 9 bytes. A shortfall
// is blamed on the padding when the frame is padded, otherwise on the frame size.
void TduxHTTP2_Frame_Headers::DoValidatePayload(const uint8_t* aData, std::size_t aLength) {
  CheckPadding(FPadded, aData, aLength);
  if (FPriority) {
    const std::size_t taken = FPadded ? 1u + aData[0] : 0u;
    if (aLength < taken + 5) {
      if (FPadded) ProtocolError("Padding Length is invalid.");
      FrameSizeError("Frame Size Error.");
    }
  }
}

// Reads padding and priority and returns where the header block fragment lies, so callers can keep
// only the fragment. Padded with pad length 2, PRIORITY and a 20-byte payload gives offset 6 and
// length 20 - 6 - 2 = 12. A dependency on the frame's own stream throws through ProtocolError
// here, unlike the stream error thrown for a PRIORITY frame.
void TduxHTTP2_Frame_Headers::ReadPayloadPrefix(const uint8_t* aData, std::size_t aLength, std::size_t& aBlockOffset,
                                                std::size_t& aBlockLength) {
  DoValidatePayload(aData, aLength);
  std::size_t pos = 0;
  // Reset first, so an unpadded frame does not keep the pad length of the previous one.
  FPadLength = 0;
  if (FPadded) {
    FPadLength = aData[0];
    pos = 1;
  }
  if (FPriority) {
    FStreamDependency = ReadUInt32(aData + pos) & 0x7FFFFFFFu;
    FWeight = aData[pos + 4];
    pos += 5;
    if (FStreamDependency == FStreamIdentifier) ProtocolError("Stream cannot depends on itself.");
  }
  aBlockOffset = pos;
  aBlockLength = aLength - pos - FPadLength;
}

// The decoded fields are checked at once; a block that fails CheckHeaders has still been through
// the decoder.
void TduxHTTP2_Frame_Headers::ReadHeaderBlock(const uint8_t* aData, std::size_t aLength) {
  DecodeBlock(aData, aLength, FHeaders);
  CheckHeaders();
}

// Used when a whole HEADERS frame is read through ReadPayload. The connection instead calls
// ReadPayloadPrefix and ReadHeaderBlock separately, so CONTINUATION fragments can be joined in
// between.
void TduxHTTP2_Frame_Headers::DoParsePayload(const uint8_t* aData, std::size_t aLength) {
  std::size_t offset = 0, length = 0;
  ReadPayloadPrefix(aData, aLength, offset, length);
  ReadHeaderBlock(aData + offset, length);
}

// Checks a decoded header list in one pass, then against the pseudo-headers the role expects. It
// refuses, in turn, a pseudo-header after a regular field, connection-specific fields, upper-case
// names, a te other than "trailers" and bad pseudo-header values. For the two reading roles only,
// it then refuses a missing required pseudo-header, a duplicate, or one the role does not list. A
// reading client requires :status; a reading server requires :method, :scheme, :path and
// :authority.
void TduxHTTP2_Frame_Headers::CheckHeaders() const {
  bool regularSeen = false;
  // Points at names inside FHeaders, which stays unchanged for the whole call.
  std::vector<const std::string*> pseudo;
  for (const auto& f : FHeaders) {
    const std::string& name = f.Name;
    const bool isPseudo = !name.empty() && name[0] == ':';
    if (isPseudo) {
      if (regularSeen) ProtocolError("PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field.");
    } else {
      regularSeen = true;
      // Exact comparison; an upper-case variant fails the upper-case rule just after.
      for (const char* c : kConnectionFields)
        if (name == c) ProtocolError("CONNECTION HEADER fields are not allowed.");
    }
    if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
      ProtocolError("HEADER name cannot contain UPPERCASE letters.");
    // Only the exact value "trailers" passes; any other value, including a list that contains it,
    // is refused.
    if (!isPseudo && name == "te" && f.Value != "trailers")
      ProtocolError("TE HEADER must not contain any value other than \"trailers\".");
    if (isPseudo) {
      bool valid = true;
      Th2Methods method;
      uint64_t status = 0;
      // :method must name a method TryMethodFromName knows, :scheme, :path and :authority must be
      // non-empty, and :status must pass TryParseDecimal. Any other pseudo-header passes this
      // check and is refused by the role lists below.
      if (name == ":method")
        valid = TryMethodFromName(f.Value, method);
      else if (name == ":scheme" || name == ":path" || name == ":authority")
        valid = !f.Value.empty();
      else if (name == ":status")
        valid = TryParseDecimal(f.Value, status, 9);
      if (!valid) ProtocolError("PSEUDO-HEADER " + name + " value \"" + f.Value + "\" is invalid.");
      pseudo.push_back(&name);
    }
  }
  static const std::vector<std::string> kClient = {":status"};
  static const std::vector<std::string> kServer = {":method", ":scheme", ":path", ":authority"};
  const std::vector<std::string>* known = nullptr;
  // Roles other than the two reading ones get no list and skip the remaining checks.
  if (FFrameRole == Th2FrameRole::h2frClientRead)
    known = &kClient;
  else if (FFrameRole == Th2FrameRole::h2frServerRead)
    known = &kServer;
  if (known == nullptr) return;
  // A reading client whose block lacks :status is refused here even when every field is well
  // formed.
  for (const auto& required : *known) {
    if (std::none_of(pseudo.begin(), pseudo.end(), [&](const std::string* p) { return *p == required; }))
      ProtocolError("PSEUDO-HEADER " + required + " not found.");
  }
  // Pairwise comparison over the pseudo list, which holds only the ':' names of the block.
  for (std::size_t i = 0; i < pseudo.size(); ++i)
    for (std::size_t j = i + 1; j < pseudo.size(); ++j)
      if (*pseudo[i] == *pseudo[j]) ProtocolError("PSEUDO-HEADER field cannot be duplicated.");
  // Refuses names outside the role's list, for example :method in a response read by a client.
  for (const auto* p : pseudo)
    if (std::find(known->begin(), known->end(), *p) == known->end()) ProtocolError("PSEUDO-HEADER field is Unknown.");
}

// Encodes FHeaderLines when there are any, otherwise FHeaders; with both empty, an empty block is
// built from the lines. A zero stream identifier is filled from the shared counter, so a frame
// without a stream takes the role's next identifier. END_HEADERS is marked on the object because
// DoWriteHeaderBlock always ends the block, and 0 is returned since nothing is left pending.
int64_t TduxHTTP2_Frame_Headers::DoWriteBytes() {
  TBytes block;
  if (!FHeaderLines.empty() || FHeaders.Empty()) {
    BuildHeaderBlock(FHeaderLines, block);
  } else {
    if (FHPACK == nullptr) throw std::logic_error("No HPACK context attached to the frame");
    FHPACK->ApplyTableSizePolicy();
    std::size_t used = 0, count = 0;
    // The list is encoded as it stands, with no SplitHeaderLine step.
    FHPACK->Encode(block, 0, FHeaders, used, count);
  }
  if (FStreamIdentifier == 0 && FStreamIdentifierCounter != nullptr)
    FStreamIdentifier = FStreamIdentifierCounter->GetNewIdentifier();
  FEndHeaders = true;
  DoWriteHeaderBlock(Th2FrameType::h2ftHEADERS, Flags(), TBytes(), block, FStreamIdentifier);
  return 0;
}

// ---- TduxHTTP2_Frame_Priority -----------------------------------------------------------------------------

void TduxHTTP2_Frame_Priority::Assign(const TduxHTTP2_Frame_Base& aSource) {
  TduxHTTP2_Frame_Base::Assign(aSource);
  const auto& s = static_cast<const TduxHTTP2_Frame_Priority&>(aSource);
  FStreamDependency = s.FStreamDependency;
  FWeight = s.FWeight;
}

void TduxHTTP2_Frame_Priority::DoClear() {
  FStreamDependency = 0;
  FWeight = 0;
}

// The payload is exactly the 4-byte dependency followed by the weight byte.
void TduxHTTP2_Frame_Priority::DoValidatePayload(const uint8_t*, std::size_t aLength) {
  if (aLength != 5) FrameSizeError("Frame Size Error.");
}

void TduxHTTP2_Frame_Priority::DoParsePayload(const uint8_t* aData, std::size_t) {
  // The top bit is masked off, so the stored dependency is always below 2^31.
  FStreamDependency = ReadUInt32(aData) & 0x7FFFFFFFu;
  FWeight = aData[4];
  // A stream error of the stream alone (RFC 9113 section 5.3.1).
  if (FStreamDependency == FStreamIdentifier)
    throw TduxHTTP2Exception(Th2ErrorCodes::h2erPROTOCOL_ERROR, "Stream cannot depends on itself.",
                             Th2ErrorResponse::h2errRST_STREAM, FStreamIdentifier);
}

// The dependency goes out as stored, followed by the weight, on the frame's own stream.
int64_t TduxHTTP2_Frame_Priority::DoWriteBytes() {
  TBytes payload;
  PutUInt32(payload, FStreamDependency);
  payload.push_back(FWeight);
  return DoWriteFrame(Th2FrameType::h2ftPRIORITY, 0, 0, payload, FStreamIdentifier, 0);
}

// ---- TduxHTTP2_Frame_RSTStream ----------------------------------------------------------------------------

void TduxHTTP2_Frame_RSTStream::Assign(const TduxHTTP2_Frame_Base& aSource) {
  TduxHTTP2_Frame_Base::Assign(aSource);
  FErrorCode = static_cast<const TduxHTTP2_Frame_RSTStream&>(aSource).FErrorCode;
}

// Back to NO_ERROR for a cleared frame.
void TduxHTTP2_Frame_RSTStream::DoClear() { FErrorCode = Th2ErrorCodes::h2erNO_ERROR; }

// The payload is only the 4-byte error code.
void TduxHTTP2_Frame_RSTStream::DoValidatePayload(const uint8_t*, std::size_t aLength) {
  if (aLength != 4) FrameSizeError("Frame Size Error.");
}

// The code is cast unchecked, so a value the enum does not list is kept as its number.
void TduxHTTP2_Frame_RSTStream::DoParsePayload(const uint8_t* aData, std::size_t) {
  FErrorCode = static_cast<Th2ErrorCodes>(ReadUInt32(aData));
}

int64_t TduxHTTP2_Frame_RSTStream::DoWriteBytes() {
  TBytes payload;
  PutUInt32(payload, static_cast<uint32_t>(FErrorCode));
  return DoWriteFrame(Th2FrameType::h2ftRST_STREAM, 0, 0, payload, FStreamIdentifier, 0);
}

// ---- TduxHTTP2_Frame_Settings -----------------------------------------------------------------------------

void TduxHTTP2_Frame_Settings::Assign(const TduxHTTP2_Frame_Base& aSource) {
  TduxHTTP2_Frame_Base::Assign(aSource);
  const auto& s = static_cast<const TduxHTTP2_Frame_Settings&>(aSource);
  FACK = s.FACK;
  FEnableConnectProtocol = s.FEnableConnectProtocol;
  FEnablePush = s.FEnablePush;
  FHeaderTableSize = s.FHeaderTableSize;
  FInitialWindowSize = s.FInitialWindowSize;
  FMaxConcurrentStreams = s.FMaxConcurrentStreams;
  FMaxFrameSize = s.FMaxFrameSize;
  FMaxHeaderListSize = s.FMaxHeaderListSize;
}

// Defaults. The two fields set to H2_UNLIMITED are sent by BuildPayload only when they hold zero
// or more.
void TduxHTTP2_Frame_Settings::DoClear() {
  FHeaderTableSize = kDefaultHeaderTableSize;
  FEnablePush = true;
  FMaxConcurrentStreams = H2_UNLIMITED;
  FInitialWindowSize = kDefaultInitialWindowSize;
  FMaxFrameSize = kDefaultMaxFrameSize;
  FMaxHeaderListSize = H2_UNLIMITED;
  FEnableConnectProtocol = false;
}

// An ACK must be empty, and any SETTINGS payload must be a whole number of 6-byte entries: 12
// bytes pass, 13 fail.
void TduxHTTP2_Frame_Settings::DoValidatePayload(const uint8_t*, std::size_t aLength) {
  if (FACK && aLength > 0) FrameSizeError("When Settings FRAME has ACK enabled, payload must be empty.");
  if (aLength % 6 != 0) FrameSizeError("SETTINGS FRAME: Payload must be multiple of 6 octets.");
}

// Each 6-byte entry is a 2-byte identifier and a 4-byte value, both big-endian. Entries apply in
// order, so a repeated identifier keeps its last value. Fields the payload does not name keep
// whatever they held before.
void TduxHTTP2_Frame_Settings::DoParsePayload(const uint8_t* aData, std::size_t aLength) {
  for (std::size_t pos = 0; pos + 6 <= aLength; pos += 6) {
    const unsigned id = (static_cast<unsigned>(aData[pos]) << 8) | aData[pos + 1];
    const uint32_t value = ReadUInt32(aData + pos + 2);
    switch (id) {
      // Taken as sent, without a range check, as is MAX_HEADER_LIST_SIZE below.
      case H2_SETTINGS_HEADER_TABLE_SIZE:
        FHeaderTableSize = value;
        break;
      case H2_SETTINGS_ENABLE_PUSH:
        // Only 0 and 1 are accepted.
        if (value > 1) ProtocolError("Invalid value Enable Push");
        FEnablePush = value == 1;
        break;
      case H2_SETTINGS_MAX_CONCURRENT_STREAMS:
        FMaxConcurrentStreams = value;
        break;
      case H2_SETTINGS_INITIAL_WINDOW_SIZE:
        // A window above H2_MAX_WINDOW_SIZE raises FLOW_CONTROL_ERROR, not a protocol error.
        if (value > static_cast<uint32_t>(H2_MAX_WINDOW_SIZE))
          throw TduxHTTP2Exception(Th2ErrorCodes::h2erFLOW_CONTROL_ERROR, "Invalid Initial Window Size");
        FInitialWindowSize = value;
        break;
      case H2_SETTINGS_MAX_FRAME_SIZE:
        // Must lie between H2_DEFAULT_MAX_FRAME_SIZE and H2_MAX_FRAME_SIZE_LIMIT inclusive.
        if (value < H2_DEFAULT_MAX_FRAME_SIZE || value > H2_MAX_FRAME_SIZE_LIMIT)
          ProtocolError("Invalid Max Frame Size");
        FMaxFrameSize = value;
        break;
      case H2_SETTINGS_MAX_HEADER_LIST_SIZE:
        FMaxHeaderListSize = value;
        break;
      case H2_SETTINGS_ENABLE_CONNECT_PROTOCOL:
        // Any non-zero value turns it on.
        FEnableConnectProtocol = value != 0;
        break;
      default:
        break;  // unknown identifiers are ignored
    }
  }
}

// Builds entries only for values that differ from the defaults DoClear sets, so a default set goes
// out as an empty payload, and an ACK is always empty. ENABLE_PUSH is sent only to turn push off.
// The two fields that can be unlimited are sent only when they hold zero or more.
TBytes TduxHTTP2_Frame_Settings::BuildPayload() const {
  TBytes payload;
  if (FACK) return payload;
  auto put = [&payload](unsigned aId, uint32_t aValue) {
    payload.push_back(static_cast<uint8_t>(aId >> 8));
    payload.push_back(static_cast<uint8_t>(aId));
    PutUInt32(payload, aValue);
  };
  if (FHeaderTableSize != kDefaultHeaderTableSize) put(H2_SETTINGS_HEADER_TABLE_SIZE, FHeaderTableSize);
  if (!FEnablePush) put(H2_SETTINGS_ENABLE_PUSH, 0);
  if (FMaxConcurrentStreams >= 0) put(H2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<uint32_t>(FMaxConcurrentStreams));
  if (FInitialWindowSize != kDefaultInitialWindowSize) put(H2_SETTINGS_INITIAL_WINDOW_SIZE, FInitialWindowSize);
  if (FMaxFrameSize != kDefaultMaxFrameSize) put(H2_SETTINGS_MAX_FRAME_SIZE, FMaxFrameSize);
  if (FMaxHeaderListSize >= 0) put(H2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(FMaxHeaderListSize));
  if (FEnableConnectProtocol) put(H2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1);
  return payload;
}

int64_t TduxHTTP2_Frame_Settings::DoWriteBytes() {
  // SETTINGS always go out on stream 0.
  return DoWriteFrame(Th2FrameType::h2ftSETTINGS, Flags(), 0, BuildPayload(), 0, 0);
}

// ---- TduxHTTP2_Frame_PushPromise --------------------------------------------------------------------------

void TduxHTTP2_Frame_PushPromise::Assign(const TduxHTTP2_Frame_Base& aSource) {
  TduxHTTP2_Frame_Base::Assign(aSource);
  const auto& s = static_cast<const TduxHTTP2_Frame_PushPromise&>(aSource);
  FEndHeaders = s.FEndHeaders;
  FHeaders = s.FHeaders;
  FHeaderLines = s.FHeaderLines;
  FPadded = s.FPadded;
  FPadLength = s.FPadLength;
  FPromisedStreamid = s.FPromisedStreamid;
  FHPACK = s.FHPACK;
}

void TduxHTTP2_Frame_PushPromise::DoClearFlags() {
  FEndHeaders = false;
  FPadded = false;
}

void TduxHTTP2_Frame_PushPromise::DoClear() {
  FHeaders.Clear();
  FHeaderLines.clear();
  FPadLength = 0;
  FPromisedStreamid = 0;
}

// Only END_HEADERS and PADDED are read for PUSH_PROMISE.
void TduxHTTP2_Frame_PushPromise::DoReadFlags(uint8_t aByte) {
  FEndHeaders = (aByte & H2_FLAG_END_HEADERS) != 0;
  FPadded = (aByte & H2_FLAG_PADDED) != 0;
}

// The 4-byte promised stream must fit beside the pad-length byte and the padding, so a frame
// padded with pad length 5 needs at least 10 bytes.
void TduxHTTP2_Frame_PushPromise::DoValidatePayload(const uint8_t* aData, std::size_t aLength) {
  CheckPadding(FPadded, aData, aLength);
  const std::size_t taken = FPadded ? 1u + aData[0] : 0u;
  if (aLength < taken + 4) {
    if (FPadded) ProtocolError("Padding Length is invalid.");
    FrameSizeError("Frame Size Error.");
  }
}

// Like the HEADERS version, but with the promised stream in place of priority. Padded with pad
// length 2 and 12 bytes, the promised stream is bytes 1 to 4, the offset is 5 and the block length
// is 12 - 5 - 2 = 5.
void TduxHTTP2_Frame_PushPromise::ReadPayloadPrefix(const uint8_t* aData, std::size_t aLength,
                                                    std::size_t& aBlockOffset, std::size_t& aBlockLength) {
  DoValidatePayload(aData, aLength);
  std::size_t pos = 0;
  FPadLength = 0;
  if (FPadded) {
    FPadLength = aData[0];
    pos = 1;
  }
  // Reserved top bit masked off.
  FPromisedStreamid = ReadUInt32(aData + pos) & 0x7FFFFFFFu;
  pos += 4;
  aBlockOffset = pos;
  aBlockLength = aLength - pos - FPadLength;
}

// Unlike HEADERS, the decoded fields are not put through CheckHeaders.
void TduxHTTP2_Frame_PushPromise::ReadHeaderBlock(const uint8_t* aData, std::size_t aLength) {
  DecodeBlock(aData, aLength, FHeaders);
}

void TduxHTTP2_Frame_PushPromise::DoParsePayload(const uint8_t* aData, std::size_t aLength) {
  std::size_t offset = 0, length = 0;
  ReadPayloadPrefix(aData, aLength, offset, length);
  ReadHeaderBlock(aData + offset, length);
}

// When the hook is set, it picks the promised stream before anything is built. Only FHeaderLines
// are encoded here; FHeaders is not used. The promised identifier is the 4-byte prefix of the
// first frame. FStreamIdentifier is used as it stands, and the counter plays no part.
int64_t TduxHTTP2_Frame_PushPromise::DoWriteBytes() {
  if (FOnRequestPromisedStreamId) SetPromisedStreamid(FOnRequestPromisedStreamId(this));
  TBytes block, prefix;
  BuildHeaderBlock(FHeaderLines, block);
  PutUInt32(prefix, FPromisedStreamid);
  FEndHeaders = true;
  DoWriteHeaderBlock(Th2FrameType::h2ftPUSH_PROMISE, H2_FLAG_END_HEADERS, prefix, block, FStreamIdentifier);
  return 0;
}

// ---- TduxHTTP2_Frame_Ping ---------------------------------------------------------------------------------

void TduxHTTP2_Frame_Ping::Assign(const TduxHTTP2_Frame_Base& aSource) {
  TduxHTTP2_Frame_Base::Assign(aSource);
  const auto& s = static_cast<const TduxHTTP2_Frame_Ping&>(aSource);
  FACK = s.FACK;
  FPayLoad = s.FPayLoad;
}

// CheckHeader also checks this from the frame header, before the payload is read.
void TduxHTTP2_Frame_Ping::DoValidatePayload(const uint8_t*, std::size_t aLength) {
  if (aLength != 8) FrameSizeError("PING FRAME: Frame size must be 8 octets.");
}

// Copies exactly the 8 validated bytes into FPayLoad.
void TduxHTTP2_Frame_Ping::DoParsePayload(const uint8_t* aData, std::size_t) {
  std::copy(aData, aData + 8, FPayLoad.begin());
}

// Sent on stream 0 with the 8 bytes of FPayLoad and the object's flags.
int64_t TduxHTTP2_Frame_Ping::DoWriteBytes() {
  const TBytes payload(FPayLoad.begin(), FPayLoad.end());
  return DoWriteFrame(Th2FrameType::h2ftPING, Flags(), 0, payload, 0, 0);
}

// ---- TduxHTTP2_Frame_GoAway -------------------------------------------------------------------------------

void TduxHTTP2_Frame_GoAway::Assign(const TduxHTTP2_Frame_Base& aSource) {
  TduxHTTP2_Frame_Base::Assign(aSource);
  const auto& s = static_cast<const TduxHTTP2_Frame_GoAway&>(aSource);
  FAdditionalDebugData = s.FAdditionalDebugData;
  FErrorCode = s.FErrorCode;
  FLastStreamid = s.FLastStreamid;
}

void TduxHTTP2_Frame_GoAway::DoClear() {
  FAdditionalDebugData.clear();
  FErrorCode = Th2ErrorCodes::h2erNO_ERROR;
  FLastStreamid = 0;
}

void TduxHTTP2_Frame_GoAway::DoValidatePayload(const uint8_t*, std::size_t aLength) {
  // Last stream and error code must be there before any debug data.
  if (aLength < 8) FrameSizeError("Frame Size Error.");
}

// The reserved bit of the last stream is masked off. The bytes after the two fixed fields are kept
// as text, which may be empty.
void TduxHTTP2_Frame_GoAway::DoParsePayload(const uint8_t* aData, std::size_t aLength) {
  FLastStreamid = ReadUInt32(aData) & 0x7FFFFFFFu;
  FErrorCode = static_cast<Th2ErrorCodes>(ReadUInt32(aData + 4));
  FAdditionalDebugData.assign(reinterpret_cast<const char*>(aData + 8), aLength - 8);
}

int64_t TduxHTTP2_Frame_GoAway::DoWriteBytes() {
  TBytes payload;
  PutUInt32(payload, FLastStreamid);
  PutUInt32(payload, static_cast<uint32_t>(FErrorCode));
  // One frame only: the debug text is cut to what fits.
  const std::size_t n = std::min(FAdditionalDebugData.size(), kMaxWritePayload - 8);
  payload.insert(payload.end(), FAdditionalDebugData.begin(),
                 FAdditionalDebugData.begin() + static_cast<std::ptrdiff_t>(n));
  return DoWriteFrame(Th2FrameType::h2ftGOAWAY, 0, 0, payload, 0, 0);
}

// ---- TduxHTTP2_Frame_Continuation -------------------------------------------------------------------------

void TduxHTTP2_Frame_Continuation::Assign(const TduxHTTP2_Frame_Base& aSource) {
  TduxHTTP2_Frame_Base::Assign(aSource);
  const auto& s = static_cast<const TduxHTTP2_Frame_Continuation&>(aSource);
  FEndHeaders = s.FEndHeaders;
  FPayLoad = s.FPayLoad;
}

// ---- TduxHTTP2_Frame_WindowUpdate -------------------------------------------------------------------------

void TduxHTTP2_Frame_WindowUpdate::Assign(const TduxHTTP2_Frame_Base& aSource) {
  TduxHTTP2_Frame_Base::Assign(aSource);
  FWindowSizeIncrement = static_cast<const TduxHTTP2_Frame_WindowUpdate&>(aSource).FWindowSizeIncrement;
}

// The length must be a non-zero multiple of 4, and only the first 4 bytes are read. An increment
// of zero, or one with the top bit set, is a PROTOCOL_ERROR.
void TduxHTTP2_Frame_WindowUpdate::DoValidatePayload(const uint8_t* aData, std::size_t aLength) {
  if (aLength == 0 || aLength % 4 != 0) FrameSizeError("WINDOW UPDATE FRAME: Payload must be multiple of 4 octets.");
  const uint32_t increment = ReadUInt32(aData);
  if (increment == 0 || (increment & 0x80000000u) != 0)
    ProtocolError("WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30");
}

void TduxHTTP2_Frame_WindowUpdate::DoParsePayload(const uint8_t* aData, std::size_t) {
  // Stored as read, already checked to lie between 1 and 2^31 - 1.
  FWindowSizeIncrement = ReadUInt32(aData);
}

int64_t TduxHTTP2_Frame_WindowUpdate::DoWriteBytes() {
  TBytes payload;
  PutUInt32(payload, FWindowSizeIncrement);
  // Goes out on the frame's stream; 0 addresses the connection window.
  return DoWriteFrame(Th2FrameType::h2ftWINDOW_UPDATE, 0, 0, payload, FStreamIdentifier, 0);
}

// Makes a frame object of the given type, and h2ftUNKNOWN gives nullptr. Unlike the
// TduxHTTP2_Frame accessors, no write callback, HPACK context or counter is attached here.
std::shared_ptr<TduxHTTP2_Frame_Base> CreateFrameObject(Th2FrameType aType, Th2FrameRole aRole) {
  switch (aType) {
    case Th2FrameType::h2ftDATA: return std::make_shared<TduxHTTP2_Frame_Data>(aRole);
    case Th2FrameType::h2ftHEADERS: return std::make_shared<TduxHTTP2_Frame_Headers>(aRole);
    case Th2FrameType::h2ftPRIORITY: return std::make_shared<TduxHTTP2_Frame_Priority>(aRole);
    case Th2FrameType::h2ftRST_STREAM: return std::make_shared<TduxHTTP2_Frame_RSTStream>(aRole);
    case Th2FrameType::h2ftSETTINGS: return std::make_shared<TduxHTTP2_Frame_Settings>(aRole);
    case Th2FrameType::h2ftPUSH_PROMISE: return std::make_shared<TduxHTTP2_Frame_PushPromise>(aRole);
    case Th2FrameType::h2ftPING: return std::make_shared<TduxHTTP2_Frame_Ping>(aRole);
    case Th2FrameType::h2ftGOAWAY: return std::make_shared<TduxHTTP2_Frame_GoAway>(aRole);
    case Th2FrameType::h2ftWINDOW_UPDATE: return std::make_shared<TduxHTTP2_Frame_WindowUpdate>(aRole);
    case Th2FrameType::h2ftCONTINUATION: return std::make_shared<TduxHTTP2_Frame_Continuation>(aRole);
    case Th2FrameType::h2ftUNKNOWN: break;
  }
  return nullptr;
}

// ---- TduxHTTP2_Frame: construction and frame objects --------------------------------------------------------

TduxHTTP2_Frame::TduxHTTP2_Frame(Th2FrameRole aRole)
    : FStreamIdentifierCounter(aRole),
      FHPACK(std::make_unique<TduxHTTP2_HPACK>()),
      FStreams(std::make_unique<TduxHTTP2_StreamResponses>()),
      FWriteDataFrames(std::make_unique<TduxHTTP2_Write_Data_Frames>()),
      FReadStreamFrames(std::make_unique<TduxHTTP2_Read_Stream_Frames>()),
      FFrameRole(aRole) {}

TduxHTTP2_Frame::~TduxHTTP2_Frame() = default;

// Routes the frame's output into this connection's OnWriteBytes. The lambda keeps a raw this, so a
// wired frame, queued copies included, must not write after the connection is destroyed.
void TduxHTTP2_Frame::Wire(TduxHTTP2_Frame_Base& aFrame) {
  aFrame.SetOnWriteBytes([this](TduxHTTP2_Frame_Base*, const TBytes& aBytes) { EmitBytes(aBytes); });
}

// Same rule as Emit: empty output or no handler sends nothing.
void TduxHTTP2_Frame::EmitBytes(const TBytes& aBytes) {
  if (!aBytes.empty() && OnWriteBytes) OnWriteBytes(this, aBytes);
}

namespace {

// Makes the frame on first use and runs aSetup on it once; later calls return the same object.
// Callers hold FLock, so two threads cannot both create it.
template <class F>
F* LazyFrame(std::shared_ptr<F>& aSlot, Th2FrameRole aRole, const std::function<void(F&)>& aSetup) {
  if (!aSlot) {
    aSlot = std::make_shared<F>(aRole);
    aSetup(*aSlot);
  }
  return aSlot.get();
}

}  // namespace

// The DATA frame's write hook sends the frame through the flow-controlled queue. QueueDataFrame
// stores a copy and sends what the windows allow. The hook then returns the bytes still unsent,
// summed over every queued entry, not just this frame. When this is reached from
// TduxHTTP2_Frame::WriteBytes, FLock is already held and is re-entered.
TduxHTTP2_Frame_Data* TduxHTTP2_Frame::Frame_Data() {
  std::lock_guard guard(FLock);
  return LazyFrame<TduxHTTP2_Frame_Data>(FFrame_Data, FFrameRole, [this](TduxHTTP2_Frame_Data& f) {
    Wire(f);
    f.SetOnWriteDataFrame([this](TduxHTTP2_Frame_Data* aFrame) {
      QueueDataFrame(aFrame);
      std::lock_guard inner(FLock);
      int64_t left = 0;
      for (std::size_t i = 0; i < FWriteDataFrames->Count(); ++i)
        left += static_cast<int64_t>(FWriteDataFrames->GetItem(i)->Frame_Data()->Remaining());
      return left;
    });
  });
}

// HEADERS get the connection's HPACK context and stream-identifier counter, so blocks share one
// table and new streams are numbered in sequence.
TduxHTTP2_Frame_Headers* TduxHTTP2_Frame::Frame_Headers() {
  std::lock_guard guard(FLock);
  return LazyFrame<TduxHTTP2_Frame_Headers>(FFrame_Headers, FFrameRole, [this](TduxHTTP2_Frame_Headers& f) {
    Wire(f);
    f.SetHPACK(FHPACK.get());
    f.SetStreamIdentifierCounter(&FStreamIdentifierCounter);
  });
}

TduxHTTP2_Frame_Priority* TduxHTTP2_Frame::Frame_Priority() {
  std::lock_guard guard(FLock);
  return LazyFrame<TduxHTTP2_Frame_Priority>(FFrame_Priority, FFrameRole, [this](auto& f) { Wire(f); });
}

TduxHTTP2_Frame_RSTStream* TduxHTTP2_Frame::Frame_RSTStream() {
  std::lock_guard guard(FLock);
  return LazyFrame<TduxHTTP2_Frame_RSTStream>(FFrame_RSTStream, FFrameRole, [this](auto& f) { Wire(f); });
}

TduxHTTP2_Frame_Settings* TduxHTTP2_Frame::Frame_Settings() {
  std::lock_guard guard(FLock);
  return LazyFrame<TduxHTTP2_Frame_Settings>(FFrame_Settings, FFrameRole, [this](auto& f) { Wire(f); });
}

// PUSH_PROMISE gets the same HPACK context and counter as HEADERS.
TduxHTTP2_Frame_PushPromise* TduxHTTP2_Frame::Frame_PushPromise() {
  std::lock_guard guard(FLock);
  return LazyFrame<TduxHTTP2_Frame_PushPromise>(FFrame_PushPromise, FFrameRole,
                                                [this](TduxHTTP2_Frame_PushPromise& f) {
                                                  Wire(f);
                                                  f.SetHPACK(FHPACK.get());
                                                  f.SetStreamIdentifierCounter(&FStreamIdentifierCounter);
                                                });
}

TduxHTTP2_Frame_Ping* TduxHTTP2_Frame::Frame_Ping() {
  std::lock_guard guard(FLock);
  return LazyFrame<TduxHTTP2_Frame_Ping>(FFrame_Ping, FFrameRole, [this](auto& f) { Wire(f); });
}

TduxHTTP2_Frame_GoAway* TduxHTTP2_Frame::Frame_GoAway() {
  std::lock_guard guard(FLock);
  return LazyFrame<TduxHTTP2_Frame_GoAway>(FFrame_GoAway, FFrameRole, [this](auto& f) { Wire(f); });
}

TduxHTTP2_Frame_Continuation* TduxHTTP2_Frame::Frame_Continuation() {
  std::lock_guard guard(FLock);
  return LazyFrame<TduxHTTP2_Frame_Continuation>(FFrame_Continuation, FFrameRole, [this](auto& f) { Wire(f); });
}

TduxHTTP2_Frame_WindowUpdate* TduxHTTP2_Frame::Frame_WindowUpdate() {
  std::lock_guard guard(FLock);
  return LazyFrame<TduxHTTP2_Frame_WindowUpdate>(FFrame_WindowUpdate, FFrameRole, [this](auto& f) { Wire(f); });
}

// Writes the frame object matching FFrameType, whether that type was set by the caller or last
// read by StepHeader, and returns what its WriteBytes returns. CONTINUATION and unknown types
// write nothing and give 0; CONTINUATION frames come only out of DoWriteHeaderBlock.
int64_t TduxHTTP2_Frame::WriteBytes() {
  std::lock_guard guard(FLock);
  switch (FFrameType) {
    case Th2FrameType::h2ftDATA: return Frame_Data()->WriteBytes();
    case Th2FrameType::h2ftHEADERS: return Frame_Headers()->WriteBytes();
    case Th2FrameType::h2ftPRIORITY: return Frame_Priority()->WriteBytes();
    case Th2FrameType::h2ftRST_STREAM: return Frame_RSTStream()->WriteBytes();
    case Th2FrameType::h2ftSETTINGS: return Frame_Settings()->WriteBytes();
    case Th2FrameType::h2ftPUSH_PROMISE: return Frame_PushPromise()->WriteBytes();
    case Th2FrameType::h2ftPING: return Frame_Ping()->WriteBytes();
    case Th2FrameType::h2ftGOAWAY: return Frame_GoAway()->WriteBytes();
    case Th2FrameType::h2ftWINDOW_UPDATE: return Frame_WindowUpdate()->WriteBytes();
    case Th2FrameType::h2ftCONTINUATION:
    case Th2FrameType::h2ftUNKNOWN: break;
  }
  return 0;
}

// ---- TduxHTTP2_Frame: stream records ----------------------------------------------------------------------

void TduxHTTP2_Frame::NoteStream(uint32_t aStreamIdentifier) {
  // Keeps the highest identifier seen for each parity, index 0 for even and 1 for odd, so noting 7
  // and then 5 leaves 7. IsClosedStream and CheckPushPromise compare against these.
  uint32_t& highest = FHighestStream[aStreamIdentifier & 1];
  if (aStreamIdentifier > highest) highest = aStreamIdentifier;
}

// The identifier is noted before the request is added, so the stream counts as used for
// IsClosedStream.
TduxHTTP2_StreamResponse* TduxHTTP2_Frame::AddStreamRequest(uint32_t aStreamIdentifier,
                                                            const TduxHTTP2Request* aRequest) {
  std::lock_guard guard(FLock);
  NoteStream(aStreamIdentifier);
  return FStreams->AddRequest(aStreamIdentifier, aRequest);
}

TduxHTTP2_StreamResponse* TduxHTTP2_Frame::GetStreamResponse(uint32_t aStreamIdentifier) {
  std::lock_guard guard(FLock);
  return FStreams->GetStream(aStreamIdentifier);
}

// Removes any header-block or body record of the stream as well as its response record. If the
// identifier was noted, IsClosedStream then reports the stream closed, since it has no record and
// is at or below the highest noted.
void TduxHTTP2_Frame::DeleteStreamRequest(uint32_t aStreamIdentifier) {
  std::lock_guard guard(FLock);
  // Each frame type has at most one record per stream, found by its key.
  for (int type = 0; type < static_cast<int>(Th2FrameType::h2ftUNKNOWN); ++type)
    FReadStreamFrames->DeleteItem(
        TduxHTTP2_Read_Stream_Frame::MakeKey(aStreamIdentifier, static_cast<Th2FrameType>(type)));
  FStreams->DeleteStream(aStreamIdentifier);
}

void TduxHTTP2_Frame::DeleteReadStreamFrameById(const std::string& aId) {
  std::lock_guard guard(FLock);
  FReadStreamFrames->DeleteItem(aId);
}

// Only the most recent explicitly closed identifier is kept; noting it also counts it for the
// highest-identifier test.
void TduxHTTP2_Frame::AddClosedStream(uint32_t aStreamIdentifier) {
  std::lock_guard guard(FLock);
  FClosedStream = aStreamIdentifier;
  NoteStream(aStreamIdentifier);
}

// Stream 0 is never closed. With 9 as the highest odd stream noted, 5 without a record counts as
// closed and 11 does not.
bool TduxHTTP2_Frame::IsClosedStream(uint32_t aStreamIdentifier) const {
  std::lock_guard guard(FLock);
  if (aStreamIdentifier == 0) return false;
  if (aStreamIdentifier == FClosedStream) return true;
  // A stream that had a record and lost it has been released.
  return aStreamIdentifier <= FHighestStream[aStreamIdentifier & 1] && FStreams->GetStream(aStreamIdentifier) == nullptr;
}

// Takes no lock; its callers in the read path already hold FLock through ReadBytes.
TduxHTTP2_StreamResponse* TduxHTTP2_Frame::AddFrameToStream(const std::shared_ptr<TduxHTTP2_Frame_Base>& aFrame) {
  NoteStream(aFrame->StreamIdentifier());
  return FStreams->AddFrame(aFrame);
}

int64_t TduxHTTP2_Frame::ReadWindowSize() const {
  std::lock_guard guard(FLock);
  return FReadWindowSize;
}

// ---- TduxHTTP2_Frame: flow control on the writing side ------------------------------------------------------

int64_t TduxHTTP2_Frame::ConnectionWindowSize() const {
  std::lock_guard guard(FLock);
  return FWriteDataFrames->ConnectionWindowSize();
}

// Queues a copy, so the shared DATA object can take the next body while this one waits for window.
// The copy starts at offset 0 and is wired like the shared object. StreamWindow is touched for its
// stream, as OpenWriteStream does, and the queue is served at once.
void TduxHTTP2_Frame::QueueDataFrame(TduxHTTP2_Frame_Data* aFrame) {
  std::lock_guard guard(FLock);
  auto copy = std::make_unique<TduxHTTP2_Frame_Data>(FFrameRole);
  copy->Assign(*aFrame);
  copy->SetOffset(0);
  Wire(*copy);
  FWriteDataFrames->StreamWindow(copy->StreamIdentifier());
  FWriteDataFrames->Add(std::make_unique<TduxHTTP2_Write_Data_Frame>(std::move(copy)));
  SendWriteDataFrames();
}

void TduxHTTP2_Frame::OpenWriteStream(uint32_t aStreamIdentifier) {
  std::lock_guard guard(FLock);
  FWriteDataFrames->StreamWindow(aStreamIdentifier);
}

// Walks the queue from the end, so deleting an entry leaves the unvisited indices in place. Every
// entry of the stream is removed and its window closed, and the result says whether any entry
// went.
bool TduxHTTP2_Frame::DropWriteStream(uint32_t aStreamIdentifier) {
  std::lock_guard guard(FLock);
  bool dropped = false;
  for (std::size_t i = FWriteDataFrames->Count(); i-- > 0;) {
    if (FWriteDataFrames->GetItem(i)->Frame_Data()->StreamIdentifier() == aStreamIdentifier) {
      FWriteDataFrames->DeleteItem(i);
      dropped = true;
    }
  }
  FWriteDataFrames->CloseStreamWindow(aStreamIdentifier);
  return dropped;
}

// Sending resumes only on the change from held to released; holding again, or releasing twice,
// sends nothing.
void TduxHTTP2_Frame::HoldWriteData(bool aHold) {
  std::lock_guard guard(FLock);
  const bool was = FWriteDataFrames->Held();
  FWriteDataFrames->SetHeld(aHold);
  if (was && !aHold) SendWriteDataFrames();
}

// Serves only the head of the queue. If it cannot move, later entries wait even when their own
// streams have window. Each pass sends up to the smaller of the connection and stream windows and
// charges both: with 10000 and 30000 and 40000 bytes left, one 10000-byte frame goes out, both
// windows drop by 10000, and the loop stops until an update. A finished entry carrying END_STREAM
// closes its stream's window before it is removed.
void TduxHTTP2_Frame::SendWriteDataFrames() {
  std::lock_guard guard(FLock);
  if (FWriteDataFrames->Held()) return;
  while (FWriteDataFrames->Count() > 0) {
    TduxHTTP2_Write_Data_Frame* entry = FWriteDataFrames->GetItem(static_cast<std::size_t>(0));
    TduxHTTP2_Frame_Data* frame = entry->Frame_Data();
    const uint32_t id = frame->StreamIdentifier();
    const auto before = static_cast<int64_t>(frame->Remaining());
    int64_t limit = 0;
    if (before > 0) {
      // Nothing goes out beyond what both windows allow as they stand now; entries are served strictly in
      // order. (An empty final frame needs no window.)
      const int64_t connection = FWriteDataFrames->ConnectionWindowSize();
      const int64_t stream = FWriteDataFrames->StreamWindow(id);
      if (connection <= 0 || stream <= 0) break;
      limit = std::min(connection, stream);
    }
    // A zero limit is unlimited in DoWriteFrame, which then writes one frame; for an empty entry
    // that frame is the empty final DATA.
    const int64_t left = frame->WriteLimited(limit);
    const int64_t sent = before - left;
    FWriteDataFrames->StreamWindow(id) -= sent;
    FWriteDataFrames->SetConnectionWindowSize(FWriteDataFrames->ConnectionWindowSize() - sent);
    // A partial send leaves the entry at the head, its offset advanced for the next round.
    if (left > 0) break;
    if (frame->EndStream()) FWriteDataFrames->CloseStreamWindow(id);
    FWriteDataFrames->DeleteItem(static_cast<std::size_t>(0));
  }
}

// The first loop checks every window before any is changed, so a refused value leaves all of them
// as they were. Raising the setting from 65535 to 100000 gives a delta of 34465, so a window at 10
// becomes 34475. Only an increase can unblock the queue, so only then is it served.
void TduxHTTP2_Frame::SetWriteDataFramesInitialWindowSize(int64_t aValue) {
  std::lock_guard guard(FLock);
  // Every stream window moves by the difference and may go negative (RFC 9113 section 6.9.2); one pushed
  // beyond the largest window is a connection error.
  const int64_t delta = aValue - FWriteDataFrames->InitialWindowSize();
  auto& windows = FWriteDataFrames->StreamWindows();
  for (const auto& [id, window] : windows) {
    if (window + delta > H2_MAX_WINDOW_SIZE)
      throw TduxHTTP2Exception(Th2ErrorCodes::h2erFLOW_CONTROL_ERROR, "Invalid Initial Window Size");
  }
  for (auto& [id, window] : windows) window += delta;
  FWriteDataFrames->SetInitialWindowSize(aValue);
  if (delta > 0) SendWriteDataFrames();
}

// Stream 0 updates the connection window, any other stream its own. A connection window pushed
// above H2_MAX_WINDOW_SIZE throws FLOW_CONTROL_ERROR without a stream response and changes
// nothing. An update for a stream with no window entry is ignored, and any update that succeeds
// lets the queue be served.
void TduxHTTP2_Frame::SetWriteDataFramesWindowSize(uint32_t aStreamIdentifier, int64_t aWindowSizeIncrement) {
  std::lock_guard guard(FLock);
  const char* const message = "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30.";
  if (aStreamIdentifier == 0) {
    const int64_t window = FWriteDataFrames->ConnectionWindowSize() + aWindowSizeIncrement;
    if (window > H2_MAX_WINDOW_SIZE) throw TduxHTTP2Exception(Th2ErrorCodes::h2erFLOW_CONTROL_ERROR, message);
    FWriteDataFrames->SetConnectionWindowSize(window);
  } else {
    // Only a stream that still has a body to send keeps a window.
    int64_t* window = FWriteDataFrames->FindStreamWindow(aStreamIdentifier);
    if (window == nullptr) return;
    if (*window + aWindowSizeIncrement > H2_MAX_WINDOW_SIZE) {
      // The stream is reset; what it still had to send goes with it.
      DropWriteStream(aStreamIdentifier);
      throw TduxHTTP2Exception(Th2ErrorCodes::h2erFLOW_CONTROL_ERROR, message, Th2ErrorResponse::h2errRST_STREAM,
                               aStreamIdentifier);
    }
    *window += aWindowSizeIncrement;
  }
  SendWriteDataFrames();
}

// ---- TduxHTTP2_Frame: reading -------------------------------------------------------------------------------

void TduxHTTP2_Frame::ReadBytes(const uint8_t* aData, std::size_t aLength) {
  // Feeds received bytes to the frame parser. FView and FViewSize describe the bytes being parsed
  // and FReadPos the first unread one. FReadState says whether a frame header or a payload comes
  // next, so a frame split across calls resumes where it stopped. Events raised while parsing may
  // call ReadBytes again; those bytes are only queued and are parsed before this call returns.
  std::lock_guard guard(FLock);
  if (FInRead) {
    // Called from one of our own events: the payload in use must not move, so the bytes wait their turn.
    FPendingInput.insert(FPendingInput.end(), aData, aData + aLength);
    return;
  }
  // A buffer fully consumed by earlier calls is emptied first, so the direct path can apply.
  if (FReadPos > 0 && FReadPos == FReadBuffer.size()) {
    FReadBuffer.clear();
    FReadPos = 0;
  }
  // With nothing left over from earlier reads, frames are taken straight from the caller's bytes; only an
  // incomplete rest is copied, at the end. A large body is then copied once less on its way in.
  bool direct = FReadBuffer.empty() && aLength > 0;
  if (direct) {
    FView = aData;
    FViewSize = aLength;
  } else {
    if (aLength > 0) FReadBuffer.insert(FReadBuffer.end(), aData, aData + aLength);
    FView = FReadBuffer.data();
    FViewSize = FReadBuffer.size();
  }
  // Runs on every exit, including an exception from a frame check, so FInRead is cleared and
  // unread bytes are saved. On the direct path, the unread tail of the caller's bytes is copied
  // into the buffer, for example 20 bytes of a split frame out of 100. A fully read buffer is
  // emptied, and one read past 65536 bytes is compacted. Bytes queued by nested calls are appended
  // last.
  struct Guard {
    TduxHTTP2_Frame& F;
    bool& Direct;
    ~Guard() {
      F.FInRead = false;
      if (Direct) {
        F.FReadBuffer.assign(F.FView + F.FReadPos, F.FView + F.FViewSize);
        F.FReadPos = 0;
      } else if (F.FReadPos == F.FReadBuffer.size()) {
        F.FReadBuffer.clear();
        F.FReadPos = 0;
      } else if (F.FReadPos >= 65536) {
        F.FReadBuffer.erase(F.FReadBuffer.begin(), F.FReadBuffer.begin() + static_cast<std::ptrdiff_t>(F.FReadPos));
        F.FReadPos = 0;
      }
      F.FReadBuffer.insert(F.FReadBuffer.end(), F.FPendingInput.begin(), F.FPendingInput.end());
      F.FPendingInput.clear();
      // The view is dropped, so the caller's memory is not referenced after return.
      F.FView = nullptr;
      F.FViewSize = 0;
    }
  } guard2{*this, direct};
  // Set only once the guard exists, so every exit clears it again.
  FInRead = true;
  for (;;) {
    // Bytes queued by a nested call join the buffer before the next step, and the view is moved
    // onto the buffer to include them.
    if (!FPendingInput.empty()) {
      if (direct) {
        // The caller's bytes are left behind: what is unread of them moves into the buffer first.
        FReadBuffer.assign(FView + FReadPos, FView + FViewSize);
        FReadPos = 0;
        direct = false;
      }
      FReadBuffer.insert(FReadBuffer.end(), FPendingInput.begin(), FPendingInput.end());
      FPendingInput.clear();
      FView = FReadBuffer.data();
      FViewSize = FReadBuffer.size();
    }
    // A frame is one header step followed by one payload step; each returns false when its bytes
    // are not all there yet.
    const bool progressed = (FReadState == TduxHTTP2ReadState::h2rsHeader ||
                             FReadState == TduxHTTP2ReadState::h2rsHeaderWait)
                                ? StepHeader()
                                : StepPayload();
    // Ends only when no step made progress and no nested bytes wait; pending bytes keep the loop
    // going even after a step had to wait.
    if (!progressed && FPendingInput.empty()) break;
  }
}

// Needs a whole frame header in the view; otherwise the state records the wait and the bytes stay
// for the next call.
bool TduxHTTP2_Frame::StepHeader() {
  if (FViewSize - FReadPos < H2_FRAME_HEADER_SIZE) {
    FReadState = TduxHTTP2ReadState::h2rsHeaderWait;
    return false;
  }
  const uint8_t* h = FView + FReadPos;
  // The header is consumed before CheckHeader, so after a refusal the read position is already
  // past it.
  FReadPos += H2_FRAME_HEADER_SIZE;
  // The 24-bit length: bytes 00 40 00 give 16384.
  FFrameLength = (static_cast<uint32_t>(h[0]) << 16) | (static_cast<uint32_t>(h[1]) << 8) | h[2];
  // Every type byte above 9 counts as unknown; 0 to 9 map straight onto Th2FrameType.
  FFrameType = h[3] > 9 ? Th2FrameType::h2ftUNKNOWN : static_cast<Th2FrameType>(h[3]);
  FFrameFlags = h[4];
  FStreamIdentifier = ReadUInt32(h + 5) & 0x7FFFFFFFu;
  FReadState = TduxHTTP2ReadState::h2rsPayload;
  FSkipPayload = false;
  try {
    CheckHeader();
  } catch (...) {
    // The frame is consumed whole even when it is refused.
    FSkipPayload = true;
    throw;
  }
  return true;
}

// Waits until the whole payload is in the view, so ProcessFrame always gets a complete payload. A
// payload marked for skipping is stepped over unprocessed.
bool TduxHTTP2_Frame::StepPayload() {
  if (FViewSize - FReadPos < FFrameLength) {
    FReadState = TduxHTTP2ReadState::h2rsPayloadWait;
    return false;
  }
  const std::size_t start = FReadPos;
  // Position and state move on before processing, so an exception from ProcessFrame still leaves
  // the parser at the next frame header.
  FReadPos += FFrameLength;
  FReadState = TduxHTTP2ReadState::h2rsHeader;
  if (FSkipPayload) {
    FSkipPayload = false;
    return true;
  }
  ProcessFrame(FView + start, FFrameLength);
  return true;
}

// Validates a frame header before its payload is read. Unknown types are ignored, but only outside
// a header block, and their payload is skipped. The size bound and the PING length apply to every
// type. The flags then go into the shared object of each flag-carrying type, so its payload
// validation sees them, and the stream, block-order and block-size checks follow.
void TduxHTTP2_Frame::CheckHeader() {
  if (FFrameType == Th2FrameType::h2ftUNKNOWN) {
    if (!FLastFrame.EndHeaders) ProtocolError("UNKNOWN frame must be preceded by Frame with no EndHeaders.");
    // FSkipPayload set here survives the early return below, so the payload is passed over.
    FSkipPayload = true;
  }
  // Frames longer than FMaxFrameSize are refused from their header, before any payload byte
  // arrives.
  if (FFrameLength > FMaxFrameSize) FrameSizeError("Frame size greater than MaxFrameSize: " + std::to_string(FMaxFrameSize));
  if (FFrameType == Th2FrameType::h2ftPING && FFrameLength != 8)
    FrameSizeError("PING FRAME: Frame size must be 8 octets.");
  switch (FFrameType) {
    case Th2FrameType::h2ftDATA: Frame_Data()->ReadFlags(FFrameFlags); break;
    case Th2FrameType::h2ftHEADERS: Frame_Headers()->ReadFlags(FFrameFlags); break;
    case Th2FrameType::h2ftSETTINGS: Frame_Settings()->ReadFlags(FFrameFlags); break;
    case Th2FrameType::h2ftPUSH_PROMISE: Frame_PushPromise()->ReadFlags(FFrameFlags); break;
    case Th2FrameType::h2ftPING: Frame_Ping()->ReadFlags(FFrameFlags); break;
    case Th2FrameType::h2ftCONTINUATION: Frame_Continuation()->ReadFlags(FFrameFlags); break;
    default: break;
  }
  // Unknown frames leave stream bookkeeping and the header-block state untouched.
  if (FFrameType == Th2FrameType::h2ftUNKNOWN) return;
  CheckStream();
  CheckHeaderBlockSequence();
  CheckHeaderBlockLimits();
}

// Two passes. The first covers frame types that carry a stream. A reading client refuses an
// identifier above 100 before any such frame has come, a reading server refuses one below the last
// received, and the identifier is then remembered. The second pass checks, per type, whether
// stream 0 is required or forbidden, plus the DATA and HEADERS stream-state rules.
void TduxHTTP2_Frame::CheckStream() {
  const uint32_t id = FStreamIdentifier;
  switch (FFrameType) {
    case Th2FrameType::h2ftDATA:
    case Th2FrameType::h2ftHEADERS:
    case Th2FrameType::h2ftPUSH_PROMISE:
    case Th2FrameType::h2ftCONTINUATION:
      if (FFrameRole == Th2FrameRole::h2frClientRead) {
        if (!FStreamFrameReceived && id > 100) ProtocolError("StreamIdentifier is Unexpected.");
      } else if (FFrameRole == Th2FrameRole::h2frServerRead) {
        if (id < FLastStreamIdentifierRecv) ProtocolError("StreamIdentifier is lower than LAST Stream Received.");
      }
      FStreamFrameReceived = true;
      FLastStreamIdentifierRecv = id;
      break;
    default:
      break;
  }
  const bool client = FFrameRole == Th2FrameRole::h2frClientRead;
  switch (FFrameType) {
    case Th2FrameType::h2ftDATA: {
      if (id == 0) ProtocolError("DATA FRAME: Stream Identifier can not be zero.");
      // A stream error (RFC 9113 section 5.4.2): the stream is reset, the connection goes on. The payload still
      // counts against the connection's window, so the peer gets its share back.
      auto streamError = [this, id](Th2ErrorCodes aCode, const char* aMessage) {
        // Credit is returned before the throw, with end-of-stream set so that no stream update is
        // sent.
        ReadWindowStep(id, FFrameLength, true);
        throw TduxHTTP2Exception(aCode, aMessage, Th2ErrorResponse::h2errRST_STREAM, id);
      };
      if (IsClosedStream(id))
        streamError(Th2ErrorCodes::h2erSTREAM_CLOSED, "DATA FRAME: Stream Identifier already closed.");
      // A response is its HEADERS first (RFC 9113 section 8.1): DATA before them is a malformed response.
      const TduxHTTP2_StreamResponse* stream = client ? FStreams->GetStream(id) : nullptr;
      // A stream in reserved-remote state is exempt from this rule.
      if (stream != nullptr && stream->Frame_Headers() == nullptr &&
          stream->StreamState() != Th2StreamState::h2ssReservedRemote)
        streamError(Th2ErrorCodes::h2erPROTOCOL_ERROR, "DATA FRAME: received before the HEADERS of the stream.");
      break;
    }
    case Th2FrameType::h2ftHEADERS:
      // A released stream is refused once its header block has been decoded (FinishHeaderBlock): the block must
      // still pass through the decoder to keep the header table in step with the peer's.
      if (id == 0) ProtocolError("HEADER FRAME: Stream Identifier can not be zero.");
      // The server answers streams we opened and the streams it promised; it opens none by HEADERS (RFC 9113
      // section 5.1.1: an unexpected stream identifier is a connection error).
      if (client && FStreams->GetStream(id) == nullptr && !IsClosedStream(id)) {
        // An even identifier is reported as never promised, an odd one as never opened. A closed
        // stream passes here and is refused later in FinishHeaderBlock.
        if ((id & 1) == 0) ProtocolError("HEADER FRAME: Stream " + std::to_string(id) + " was not promised.");
        ProtocolError("HEADER FRAME: Stream " + std::to_string(id) + " was not opened.");
      }
      break;
    case Th2FrameType::h2ftPRIORITY:
      if (id == 0) ProtocolError("PRIORITY FRAME: Stream Identifier can not be zero.");
      break;
    case Th2FrameType::h2ftRST_STREAM:
      if (id == 0) ProtocolError("RST_STREAM FRAME: Stream Identifier can not be zero.");
      break;
    case Th2FrameType::h2ftSETTINGS:
      if (id != 0) ProtocolError("SETTINGS FRAME: Stream Identifier can not be greater than zero.");
      break;
    case Th2FrameType::h2ftPUSH_PROMISE:
      if (id == 0) ProtocolError("PUSH PROMISE FRAME: Stream Identifier can not be zero.");
      break;
    case Th2FrameType::h2ftPING:
      if (id != 0) ProtocolError("PING FRAME: Stream Identifier can not be greater than zero.");
      break;
    case Th2FrameType::h2ftGOAWAY:
      if (id != 0) ProtocolError("GO AWAY: Stream Identifier can not be greater than zero.");
      break;
    case Th2FrameType::h2ftCONTINUATION:
      if (id == 0) ProtocolError("CONTINUATION FRAME: Stream Identifier can not be zero.");
      break;
    default:
      break;
  }
}

// FLastFrame remembers whether the previous frame left a header block open. While one is open,
// only a CONTINUATION on the same stream is allowed: after HEADERS on stream 3 without
// END_HEADERS, a DATA frame or a CONTINUATION on stream 5 is refused. With no block open, a
// CONTINUATION is refused.
void TduxHTTP2_Frame::CheckHeaderBlockSequence() {
  if (!FLastFrame.EndHeaders) {
    // Only CONTINUATION frames of the same stream may follow until the block ends: anything else would mix
    // two header blocks in one decoding context.
    if (FFrameType != Th2FrameType::h2ftCONTINUATION || FStreamIdentifier != FLastFrame.StreamIdentifier)
      ProtocolError("CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION.");
  } else if (FFrameType == Th2FrameType::h2ftCONTINUATION) {
    ProtocolError("CONTINUATION frame must be preceded by Frame with no EndHeaders.");
  }
  FLastFrame.FrameType = FFrameType;
  FLastFrame.StreamIdentifier = FStreamIdentifier;
  // Only the three block frame types can leave a block open; every other frame accepted here
  // counts as ended.
  switch (FFrameType) {
    case Th2FrameType::h2ftHEADERS:
    case Th2FrameType::h2ftPUSH_PROMISE:
    case Th2FrameType::h2ftCONTINUATION:
      FLastFrame.EndHeaders = (FFrameFlags & H2_FLAG_END_HEADERS) != 0;
      break;
    default:
      FLastFrame.EndHeaders = true;
      break;
  }
}

void TduxHTTP2_Frame::CheckHeaderBlockLimits() {
  // Counted from the frame headers, so a block that grows past a bound is refused before its bytes are kept.
  if (FFrameType == Th2FrameType::h2ftHEADERS || FFrameType == Th2FrameType::h2ftPUSH_PROMISE) {
    // A new block restarts both counts from its opening frame. With a list limit of 8192, HEADERS
    // of 6000 followed by a CONTINUATION of 3000 reach 9000 and are refused from the frame header
    // alone.
    FBlockBytes = FFrameLength;
    FBlockContinuations = 0;
  } else if (FFrameType == Th2FrameType::h2ftCONTINUATION) {
    FBlockBytes += FFrameLength;
    ++FBlockContinuations;
    // The count covers CONTINUATION frames only: with a limit of 32, the 33rd CONTINUATION of a
    // block is refused.
    if (FBlockContinuations > MaxContinuationFrames())
      throw TduxHTTP2Exception(Th2ErrorCodes::h2erENHANCE_YOUR_CALM,
                               "CONTINUATION FRAME: more than " + std::to_string(MaxContinuationFrames()) +
                                   " frames in one header block.");
  } else {
    return;
  }
  // A header block is never larger than the header list it decodes to (each field costs 32 bytes more than
  // its literal form), so the list's limit bounds the block too.
  if (FMaxHeaderListSize >= 0 && FBlockBytes > static_cast<uint64_t>(FMaxHeaderListSize))
    throw TduxHTTP2Exception(Th2ErrorCodes::h2erENHANCE_YOUR_CALM,
                             "Header block larger than " + std::to_string(FMaxHeaderListSize) + " bytes.");
}

int64_t TduxHTTP2_Frame::MaxHeaderListSize() const {
  std::lock_guard guard(FLock);
  return FMaxHeaderListSize;
}

// The decoder gets the same limit, so the block-size check and the decoded list share one bound. A
// negative value disables the block-size check.
void TduxHTTP2_Frame::SetMaxHeaderListSize(int64_t aValue) {
  std::lock_guard guard(FLock);
  FMaxHeaderListSize = aValue;
  FHPACK->SetMaxHeaderListSize(aValue);
}

// A setting above zero wins. Otherwise the limit is 16 + min(list limit, 64 MiB) / 4096, so a list
// limit of 65536 gives 16 + 16 = 32, and no list limit uses 1 MiB and gives 16 + 256 = 272.
uint32_t TduxHTTP2_Frame::MaxContinuationFrames() const {
  std::lock_guard guard(FLock);
  if (FMaxContinuationFrames > 0) return FMaxContinuationFrames;
  // Room for a block of the largest allowed size even when its frames are small; without a size limit the
  // count alone bounds a block (at most this many frames of MaxFrameSize).
  const int64_t list = FMaxHeaderListSize >= 0 ? FMaxHeaderListSize : 1024 * 1024;
  return static_cast<uint32_t>(16 + std::min<int64_t>(list, 64 * 1024 * 1024) / 4096);
}

// Zero brings back the derived value, since MaxContinuationFrames uses only a setting above zero.
void TduxHTTP2_Frame::SetMaxContinuationFrames(uint32_t aValue) {
  std::lock_guard guard(FLock);
  FMaxContinuationFrames = aValue;
}

int64_t TduxHTTP2_Frame::MaxPushedStreams() const {
  std::lock_guard guard(FLock);
  return FMaxPushedStreams;
}

// A negative value removes the limit on accepted push promises that FinishHeaderBlock applies.
void TduxHTTP2_Frame::SetMaxPushedStreams(int64_t aValue) {
  std::lock_guard guard(FLock);
  FMaxPushedStreams = aValue;
}

// ReportStreamResponse treats a negative value as meaning no GOAWAY has set it.
int64_t TduxHTTP2_Frame::GoAwayLastStream() const {
  std::lock_guard guard(FLock);
  return FGoAwayLastStream;
}

// Gives the shared object of a control frame its stream identifier, parses the payload into it and
// decides whether the frame joins a stream's record. The event runs last, after any record is
// made, and does not run if validation throws. GOAWAY also stores its last-stream identifier for
// ReportStreamResponse.
template <class F>
void TduxHTTP2_Frame::ProcessControl(const std::shared_ptr<F>& aFrame, const TduxHTTP2ReadFrameEvent<F>& aEvent,
                                     const uint8_t* aPayload, std::size_t aLength) {
  const uint32_t id = FStreamIdentifier;
  aFrame->SetStreamIdentifier(id);
  aFrame->ReadPayload(aPayload, aLength);
  bool record = false;
  switch (FFrameType) {
    case Th2FrameType::h2ftPRIORITY:
      // A PRIORITY leaves an idle stream idle: no record is made for it.
      record = FStreams->GetStream(id) != nullptr;
      break;
    case Th2FrameType::h2ftRST_STREAM:
      // A reset for a stream already closed is not recorded.
      record = !IsClosedStream(id);
      break;
    case Th2FrameType::h2ftWINDOW_UPDATE:
      // Updates for a stream already released are late but harmless.
      record = id != 0 && !IsClosedStream(id);
      break;
    case Th2FrameType::h2ftGOAWAY:
      // aFrame is this same shared object, so the value just parsed is the one read.
      FGoAwayLastStream = Frame_GoAway()->LastStreamid();
      break;
    default:
      break;
  }
  if (record) AddFrameToStream(aFrame);
  if (aEvent) aEvent(this, aFrame.get());
}

// Hands the complete payload to the handler of its type. For control frames the accessor runs
// first, so the shared_ptr slot passed by reference is filled. After every frame, unknown ones
// included, the concurrent-stream limit is checked.
void TduxHTTP2_Frame::ProcessFrame(const uint8_t* aPayload, std::size_t aLength) {
  switch (FFrameType) {
    case Th2FrameType::h2ftDATA:
      ProcessData(aPayload, aLength);
      break;
    case Th2FrameType::h2ftHEADERS:
    case Th2FrameType::h2ftPUSH_PROMISE:
      ProcessHeaderBlockStart(aPayload, aLength);
      break;
    case Th2FrameType::h2ftCONTINUATION:
      ProcessContinuation(aPayload, aLength);
      break;
    case Th2FrameType::h2ftPRIORITY:
      Frame_Priority();
      ProcessControl(FFrame_Priority, OnReadFramePriority, aPayload, aLength);
      break;
    case Th2FrameType::h2ftRST_STREAM:
      Frame_RSTStream();
      ProcessControl(FFrame_RSTStream, OnReadFrameRSTStream, aPayload, aLength);
      break;
    case Th2FrameType::h2ftSETTINGS:
      Frame_Settings();
      ProcessControl(FFrame_Settings, OnReadFrameSettings, aPayload, aLength);
      break;
    case Th2FrameType::h2ftPING:
      Frame_Ping();
      ProcessControl(FFrame_Ping, OnReadFramePing, aPayload, aLength);
      break;
    case Th2FrameType::h2ftGOAWAY:
      Frame_GoAway();
      ProcessControl(FFrame_GoAway, OnReadFrameGoAway, aPayload, aLength);
      break;
    case Th2FrameType::h2ftWINDOW_UPDATE:
      Frame_WindowUpdate();
      ProcessControl(FFrame_WindowUpdate, OnReadFrameWindowUpdate, aPayload, aLength);
      break;
    case Th2FrameType::h2ftUNKNOWN:
      break;
  }
  CheckConcurrentStreams();
}

// Gathers a stream's DATA across frames into one record, keyed by stream and type. The shared DATA
// object only supplies the header flags; the record's own frame object carries the body. In
// h2fdOnlyFragmented mode each fragment goes to OnReadStreamResponseFragment and nothing is kept;
// h2fdOnlyBuffer keeps the body and raises no fragment events; any other mode does both. Window
// credit counts the whole frame, padding included.
void TduxHTTP2_Frame::ProcessData(const uint8_t* aPayload, std::size_t aLength) {
  const uint32_t id = FStreamIdentifier;
  TduxHTTP2_Frame_Data* shared = Frame_Data();
  shared->SetStreamIdentifier(id);
  shared->SetFrameLength(static_cast<uint32_t>(aLength));
  // Padding is taken off frame by frame, so only data reaches the body.
  CheckPadding(shared->Padded(), aPayload, aLength);
  // CheckPadding has confirmed the pad byte fits, so the data length cannot go below zero: 10
  // bytes with pad length 3 leave 6.
  const std::size_t pad = shared->Padded() ? aPayload[0] : 0;
  const uint8_t* data = aPayload + (shared->Padded() ? 1 : 0);
  const std::size_t dataLength = aLength - (shared->Padded() ? 1 : 0) - pad;
  const bool endStream = shared->EndStream();

  const std::string key = TduxHTTP2_Read_Stream_Frame::MakeKey(id, Th2FrameType::h2ftDATA);
  TduxHTTP2_Read_Stream_Frame* record = FReadStreamFrames->GetItem(key);
  // The first DATA of a stream creates the record with a fresh frame object.
  if (record == nullptr) {
    auto frame = std::make_shared<TduxHTTP2_Frame_Data>(FFrameRole);
    frame->SetStreamIdentifier(id);
    record = FReadStreamFrames->Add(std::make_unique<TduxHTTP2_Read_Stream_Frame>(key, frame));
  }
  auto frame = std::static_pointer_cast<TduxHTTP2_Frame_Data>(record->FrameRef());
  // Set on every frame, so the record's frame ends with the END_STREAM of the last one.
  frame->SetEndStream(endStream);
  TduxHTTP2_StreamResponse* stream = AddFrameToStream(frame);

  if (FFragmentedData != Th2FragmentedData::h2fdOnlyFragmented) {
    // The content-encoding of the stream's HEADERS is read once per record. Only when
    // TduxHTTP2_BodyInflater handles it does the body pass through an inflater, which is given
    // FMaxInflatedBodySize.
    if (FInflateBodies && !record->EncodingChecked()) {
      record->SetEncodingChecked();
      const TduxHTTP2_Frame_Headers* headers = stream ? stream->Frame_Headers() : nullptr;
      const std::string encoding = headers ? headers->Headers().Values("content-encoding") : std::string();
      if (TduxHTTP2_BodyInflater::Handles(encoding))
        record->Inflater() = std::make_unique<TduxHTTP2_BodyInflater>(encoding, FMaxInflatedBodySize, id);
    }
    if (record->BodyFailed()) {
      // Already reset for its body: the rest is only counted against the windows.
    } else if (record->Inflater()) {
      try {
        record->Inflater()->Inflate(data, dataLength, record->PayLoad());
        if (endStream) record->Inflater()->Finish(record->PayLoad().size());
      } catch (const TduxHTTP2BodyException&) {
        // The memory goes at once, and nothing more is inflated for this stream.
        record->SetBodyFailed();
        ReadWindowStep(id, aLength, true);
        throw;
      }
    } else {
      // With no inflater, the data bytes are appended as received.
      record->Append(data, dataLength);
    }
  }
  // Reached only when inflation did not throw, so each frame is counted once. A stream update is
  // sent only while the stream has not ended.
  ReadWindowStep(id, aLength, endStream);
  // The fragment event gets a copy of the data as received, before any inflating.
  if (FFragmentedData != Th2FragmentedData::h2fdOnlyBuffer && OnReadStreamResponseFragment)
    OnReadStreamResponseFragment(this, stream, TBytes(data, data + dataLength));
  // What follows runs once per stream, on its END_STREAM frame.
  if (!endStream) return;

  if (FFragmentedData != Th2FragmentedData::h2fdOnlyFragmented) {
    // A body that failed is never reported.
    if (record->BodyFailed()) return;
    // The stream learns the encoded length, which CheckContentLength compares with the announced
    // length.
    if (record->Inflater() && stream) stream->SetInflated(record->Inflater()->EncodedLength());
    record->Inflater().reset();
    // The body moves into the record's frame and the record's buffer is emptied; the record itself
    // is not deleted here.
    frame->Data() = std::move(record->PayLoad());
    record->ResetPayLoad();
  }
  // The frame length now gives the body size, capped at UINT32_MAX, rather than the length of any
  // frame on the wire.
  frame->SetFrameLength(static_cast<uint32_t>(std::min<std::size_t>(frame->Data().size(), UINT32_MAX)));
  if (OnReadFrameData) OnReadFrameData(this, frame.get());
  // With buffering, the whole response is reported; in fragment-only mode OnReadFrameData alone
  // marks the end.
  if (FFragmentedData != Th2FragmentedData::h2fdOnlyFragmented) ReportStreamResponse(stream);
}

// A promised identifier of 0 is refused in every role. For a reading client, the promised stream
// must be even and above every even identifier seen so far, so promising 4 after 4 fails and 6
// passes. The promise must also arrive on an odd, known stream in open or half-closed-local state.
void TduxHTTP2_Frame::CheckPushPromise(uint32_t aStreamIdentifier, uint32_t aPromised) {
  if (aPromised == 0) ProtocolError("PUSH PROMISE FRAME: Stream Identifier can not be zero.");
  if (FFrameRole != Th2FrameRole::h2frClientRead) return;
  // The server promises streams of its own numbering, each new (RFC 9113 sections 5.1.1 and 6.6), and only
  // on a stream we opened that it has not finished.
  if ((aPromised & 1) != 0 || aPromised <= FHighestStream[0])
    ProtocolError("PUSH PROMISE FRAME: Promised Stream Identifier " + std::to_string(aPromised) + " is invalid.");
  const TduxHTTP2_StreamResponse* associated = FStreams->GetStream(aStreamIdentifier);
  if ((aStreamIdentifier & 1) == 0 || associated == nullptr ||
      (associated->StreamState() != Th2StreamState::h2ssOpen &&
       associated->StreamState() != Th2StreamState::h2ssHalfClosedLocal))
    ProtocolError("PUSH PROMISE FRAME: Stream " + std::to_string(aStreamIdentifier) + " is not open.");
}

// Starts a header block from a HEADERS or PUSH_PROMISE frame. The shared object of the type reads
// padding, priority or the promised stream. A fresh object then copies it with its header list
// cleared, so fields of an earlier block cannot leak in. A block complete in this frame is decoded
// at once; otherwise the fragment goes into the record keyed by stream and type, and
// FOpenBlockType tells ProcessContinuation which record to extend.
void TduxHTTP2_Frame::ProcessHeaderBlockStart(const uint8_t* aPayload, std::size_t aLength) {
  const uint32_t id = FStreamIdentifier;
  const Th2FrameType type = FFrameType;
  std::shared_ptr<TduxHTTP2_Frame_Base> frame;
  std::size_t offset = 0, length = 0;
  bool endHeaders;
  // Every HEADERS or PUSH_PROMISE frame starts a new block; only its fragment is kept, padding, priority and
  // the promised stream are taken into the frame object.
  if (type == Th2FrameType::h2ftHEADERS) {
    TduxHTTP2_Frame_Headers* shared = Frame_Headers();
    shared->SetStreamIdentifier(id);
    shared->SetFrameLength(static_cast<uint32_t>(aLength));
    shared->ReadPayloadPrefix(aPayload, aLength, offset, length);
    auto headers = std::make_shared<TduxHTTP2_Frame_Headers>(FFrameRole);
    headers->SetHPACK(FHPACK.get());
    headers->Assign(*shared);
    headers->Headers().Clear();
    headers->HeaderLines().clear();
    endHeaders = headers->EndHeaders();
    frame = headers;
  } else {
    TduxHTTP2_Frame_PushPromise* shared = Frame_PushPromise();
    shared->SetStreamIdentifier(id);
    shared->SetFrameLength(static_cast<uint32_t>(aLength));
    shared->ReadPayloadPrefix(aPayload, aLength, offset, length);
    // The promise is checked before anything is stored or decoded.
    CheckPushPromise(id, shared->PromisedStreamid());
    auto promise = std::make_shared<TduxHTTP2_Frame_PushPromise>(FFrameRole);
    promise->SetHPACK(FHPACK.get());
    promise->Assign(*shared);
    promise->Headers().Clear();
    endHeaders = promise->EndHeaders();
    frame = promise;
  }
  if (endHeaders) {
    // The whole block is in this frame: decoded where it lies, nothing is kept for it.
    FinishHeaderBlock(type, id, frame, aPayload + offset, length);
    return;
  }
  const std::string key = TduxHTTP2_Read_Stream_Frame::MakeKey(id, type);
  TduxHTTP2_Read_Stream_Frame* record = FReadStreamFrames->GetItem(key);
  if (record == nullptr) {
    // A new record starts with this fragment; an existing one is first reset to this frame and an
    // empty payload.
    record = FReadStreamFrames->Add(std::make_unique<TduxHTTP2_Read_Stream_Frame>(key, frame));
  } else {
    record->SetFrame(frame);
    record->ResetPayLoad();
  }
  record->Append(aPayload + offset, length);
  FOpenBlockType = type;
}

// Adds a CONTINUATION fragment to the block its opener started on the same stream, found through
// FOpenBlockType. The continuation event runs for every fragment. At END_HEADERS the block is
// taken out of its record, the record is deleted, and the whole block is decoded.
void TduxHTTP2_Frame::ProcessContinuation(const uint8_t* aPayload, std::size_t aLength) {
  const uint32_t id = FStreamIdentifier;
  TduxHTTP2_Frame_Continuation* shared = Frame_Continuation();
  shared->SetStreamIdentifier(id);
  shared->ReadPayload(aPayload, aLength);
  const Th2FrameType opener = FOpenBlockType;
  TduxHTTP2_Read_Stream_Frame* block =
      opener == Th2FrameType::h2ftHEADERS || opener == Th2FrameType::h2ftPUSH_PROMISE
          ? FReadStreamFrames->GetItem(TduxHTTP2_Read_Stream_Frame::MakeKey(id, opener))
          : nullptr;
  // Refused when no record of an opening frame exists for this stream.
  if (block == nullptr) ProtocolError("CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION.");
  // The fragment joins the block of the frame that opened it at once: one copy of the block, whose size the
  // frame headers have already been checked for.
  block->Append(aPayload, aLength);
  if (OnReadFrameContinuation) OnReadFrameContinuation(this, shared);
  if (!shared->EndHeaders()) return;
  // The frame pointer and the moved bytes are taken before the record is deleted, so both outlive
  // it for FinishHeaderBlock.
  const std::shared_ptr<TduxHTTP2_Frame_Base> frame = block->FrameRef();
  TBytes whole = std::move(block->PayLoad());
  // The record is not needed once the block is complete (the stream's record takes the frame).
  FReadStreamFrames->DeleteItem(TduxHTTP2_Read_Stream_Frame::MakeKey(id, opener));
  FinishHeaderBlock(opener, id, frame, whole.data(), whole.size());
}

// Decodes a complete block and acts on it, clearing FOpenBlockType first so a later CONTINUATION
// finds no open block. A HEADERS block is decoded and checked, then refused as a stream error if
// its stream is closed. Otherwise its event runs, the frame joins its stream, and END_STREAM
// reports the response. A PUSH_PROMISE block is decoded, refused when the pushed-stream limit is
// reached, and otherwise filed under the promised stream.
void TduxHTTP2_Frame::FinishHeaderBlock(Th2FrameType aType, uint32_t aStreamIdentifier,
                                        const std::shared_ptr<TduxHTTP2_Frame_Base>& aFrame, const uint8_t* aBlock,
                                        std::size_t aLength) {
  FOpenBlockType = Th2FrameType::h2ftUNKNOWN;
  // The block is decoded whatever becomes of it afterwards: the decoder's table must stay in step with the
  // peer's.
  if (aType == Th2FrameType::h2ftHEADERS) {
    auto headers = std::static_pointer_cast<TduxHTTP2_Frame_Headers>(aFrame);
    headers->SetEndHeaders(true);
    headers->ReadHeaderBlock(aBlock, aLength);
    if (IsClosedStream(aStreamIdentifier))
      throw TduxHTTP2Exception(Th2ErrorCodes::h2erSTREAM_CLOSED, "HEADER FRAME: Stream Identifier already closed.",
                               Th2ErrorResponse::h2errRST_STREAM, aStreamIdentifier);
    if (OnReadFrameHeaders) OnReadFrameHeaders(this, headers.get());
    TduxHTTP2_StreamResponse* stream = AddFrameToStream(headers);
    if (headers->EndStream()) ReportStreamResponse(stream);
    return;
  }

  auto promise = std::static_pointer_cast<TduxHTTP2_Frame_PushPromise>(aFrame);
  promise->SetEndHeaders(true);
  promise->ReadHeaderBlock(aBlock, aLength);
  const uint32_t promised = promise->PromisedStreamid();
  // With a limit of 2 and two pushed streams already counted, a third promise is refused.
  if (FMaxPushedStreams >= 0 && FStreams->PushedStreams() >= FMaxPushedStreams) {
    // The promise is refused: the stream counts as used and released, so what still comes for it is refused
    // as for any closed stream.
    NoteStream(promised);
    // A set OnRefuseStream handles the refusal and no exception is thrown.
    if (OnRefuseStream) {
      OnRefuseStream(this, promised, Th2ErrorCodes::h2erREFUSED_STREAM);
      return;
    }
    throw TduxHTTP2Exception(Th2ErrorCodes::h2erREFUSED_STREAM,
                             "PUSH PROMISE FRAME: more than " + std::to_string(FMaxPushedStreams) +
                                 " pushed streams at once.",
                             Th2ErrorResponse::h2errRST_STREAM, promised);
  }
  // The promise is moved to the promised stream, so AddFrameToStream files it there rather than
  // under the stream it arrived on.
  promise->SetStreamIdentifier(promised);
  AddFrameToStream(promise);
  if (OnReadFramePushPromise) OnReadFramePushPromise(this, promise.get());
}

// Returns read credit for the connection and, when the stream has a DATA record, for the stream
// too. With W = H2_DEFAULT_WINDOW_SIZE, once frames lower a window to W / 2 or below, an update of
// W minus the window goes out and the window is set back to W. Each update therefore returns
// exactly what was consumed. Zero-length frames change nothing, so an empty END_STREAM frame sends
// no update.
void TduxHTTP2_Frame::ReadWindowStep(uint32_t aStreamIdentifier, std::size_t aFrameLength, bool aEndStream) {
  if (aFrameLength == 0) return;
  // Give back what was consumed once half of a window is used, so the peer's view stays at the initial window.
  const auto length = static_cast<int64_t>(aFrameLength);
  FReadWindowSize -= length;
  if (FReadWindowSize <= H2_DEFAULT_WINDOW_SIZE / 2) {
    SendWindowUpdate(0, H2_DEFAULT_WINDOW_SIZE - FReadWindowSize);
    FReadWindowSize = H2_DEFAULT_WINDOW_SIZE;
  }
  TduxHTTP2_Read_Stream_Frame* record =
      FReadStreamFrames->GetItem(TduxHTTP2_Read_Stream_Frame::MakeKey(aStreamIdentifier, Th2FrameType::h2ftDATA));
  if (record == nullptr) return;
  record->SetWindowSize(record->WindowSize() - length);
  // A stream that has ended needs no more credit.
  if (!aEndStream && record->WindowSize() <= H2_DEFAULT_WINDOW_SIZE / 2) {
    SendWindowUpdate(aStreamIdentifier, H2_DEFAULT_WINDOW_SIZE - record->WindowSize());
    record->SetWindowSize(H2_DEFAULT_WINDOW_SIZE);
  }
}

// Caps the increment at H2_MAX_WINDOW_SIZE. A set OnWindowConsumed receives the update instead of
// it being written; otherwise the shared WINDOW_UPDATE object is overwritten with it and written.
void TduxHTTP2_Frame::SendWindowUpdate(uint32_t aStreamIdentifier, int64_t aIncrement) {
  const auto increment = static_cast<uint32_t>(std::min(aIncrement, H2_MAX_WINDOW_SIZE));
  if (OnWindowConsumed) {
    OnWindowConsumed(this, aStreamIdentifier, increment);
    return;
  }
  TduxHTTP2_Frame_WindowUpdate* f = Frame_WindowUpdate();
  f->SetStreamIdentifier(aStreamIdentifier);
  f->SetWindowSizeIncrement(increment);
  f->WriteBytes();
}

void TduxHTTP2_Frame::ReportStreamResponse(TduxHTTP2_StreamResponse* aStream) {
  const uint32_t id = aStream->StreamIdentifier();
  // A stream of ours above the last-stream-id of a GOAWAY was never processed by the server (RFC 9113 section
  // 6.8): whatever arrives on it is no reply.
  if (FFrameRole == Th2FrameRole::h2frClientRead && (id & 1) != 0 && FGoAwayLastStream >= 0 && id > FGoAwayLastStream)
    return;
  // The announced length is checked before OnReadStreamResponse, so a mismatch throws and the
  // event does not run.
  CheckContentLength(aStream);
  if (OnReadStreamResponse) OnReadStreamResponse(this, aStream);
}

// Compares content-length with the body received. Without HEADERS or without the field there is
// nothing to check, and the first field IndexOfName finds is used. A value that does not parse, or
// differs from the body length, throws through ProtocolError: "10" passes for a 10-byte body,
// while "10" for 9 bytes, or "ten", fails.
void TduxHTTP2_Frame::CheckContentLength(TduxHTTP2_StreamResponse* aStream) {
  const TduxHTTP2_Frame_Headers* headers = aStream->Frame_Headers();
  if (headers == nullptr) return;
  const int index = headers->Headers().IndexOfName("content-length");
  if (index < 0) return;
  // A reply to HEAD, a 204 and a 304 carry no body, whatever length they announce.
  if (aStream->HasRequest() && aStream->Request().Method == Th2Methods::h2meHead) return;
  const std::string status = headers->Headers().Values(":status");
  if (status == "204" || status == "304") return;
  const std::string& value = headers->Headers().ValueFromIndex(static_cast<std::size_t>(index));
  // The length as sent: of an inflated body, its encoded bytes.
  const uint64_t body = aStream->Inflated() ? aStream->EncodedLength()
                        : aStream->Frame_Data() != nullptr ? aStream->Frame_Data()->Data().size()
                                                           : 0;
  uint64_t length = 0;
  if (!TryParseDecimal(value, length) || length != body)
    ProtocolError("CONTENT-LENGTH is not equal the DATA frame payload length");
}

// Runs after each processed frame. With a limit of 100, the frame that brings the count to 101 is
// refused; a negative limit disables the check.
void TduxHTTP2_Frame::CheckConcurrentStreams() {
  if (FMaxConcurrentStreams >= 0 && FStreams->ConcurrentStreams() > FMaxConcurrentStreams)
    ProtocolError("CONCURRENT STREAM limit has been exceeded.");
}
