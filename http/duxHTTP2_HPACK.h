#pragma once
// HPACK header compression (RFC 7541): static and dynamic tables, the Huffman code, the encoder and the
// decoder. One context per direction of a connection: the writer's context only encodes, the reader's only
// decodes, and each keeps its dynamic table for the life of the connection.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "duxBase_Helpers.h"
#include "duxHTTP2_Protocol.h"

// ---- Errors shared with the frame layer --------------------------------------------------------------

// How the connection answers an error: GOAWAY and close, or RST_STREAM on one stream.
enum class Th2ErrorResponse : unsigned char { h2errGO_AWAY, h2errRST_STREAM };

class TduxHTTP2Exception : public std::runtime_error {
public:
  TduxHTTP2Exception(Th2ErrorCodes aErrorCode, const std::string& aMessage,
                     Th2ErrorResponse aErrorResponse = Th2ErrorResponse::h2errGO_AWAY,
                     uint32_t aStreamIdentifier = 0)
      : std::runtime_error(aMessage),
        FErrorCode(aErrorCode),
        FErrorResponse(aErrorResponse),
        FStreamIdentifier(aStreamIdentifier) {}

  Th2ErrorCodes ErrorCode() const { return FErrorCode; }
  Th2ErrorResponse ErrorResponse() const { return FErrorResponse; }
  uint32_t StreamIdentifier() const { return FStreamIdentifier; }

private:
  Th2ErrorCodes FErrorCode;
  Th2ErrorResponse FErrorResponse;
  uint32_t FStreamIdentifier;
};

// A response body that cannot be taken as sent: its content-encoding does not decode, or it inflates past the
// bound of what a reply may hold. A stream error: the stream is reset, the connection goes on.
class TduxHTTP2BodyException : public TduxHTTP2Exception {
public:
  TduxHTTP2BodyException(const std::string& aMessage, uint32_t aStreamIdentifier)
      : TduxHTTP2Exception(Th2ErrorCodes::h2erCANCEL, aMessage, Th2ErrorResponse::h2errRST_STREAM,
                           aStreamIdentifier) {}
};

// ---- Header lists -----------------------------------------------------------------------------------

struct TduxHTTP2_HeaderField {
  std::string Name;
  std::string Value;
};

// An ordered list of name=value entries. Names may repeat. Clearing keeps the storage of the entries so
// that a list decoded into again and again does not allocate once it has warmed up.
class TduxHTTP2_HeaderList {
public:
  TduxHTTP2_HeaderList() = default;
  TduxHTTP2_HeaderList(std::initializer_list<std::pair<std::string, std::string>> aFields);

  std::size_t Count() const { return FCount; }
  bool Empty() const { return FCount == 0; }
  void Clear() { FCount = 0; }
  void Add(std::string_view aName, std::string_view aValue);
  // Adds a blank entry and returns it for filling in place.
  TduxHTTP2_HeaderField& AddEmpty();
  void Delete(std::size_t aIndex);

  const TduxHTTP2_HeaderField& operator[](std::size_t aIndex) const { return FItems[aIndex]; }
  TduxHTTP2_HeaderField& operator[](std::size_t aIndex) { return FItems[aIndex]; }
  const std::string& Names(std::size_t aIndex) const { return FItems[aIndex].Name; }
  const std::string& ValueFromIndex(std::size_t aIndex) const { return FItems[aIndex].Value; }
  // The entry as one "name=value" text.
  std::string Strings(std::size_t aIndex) const { return FItems[aIndex].Name + "=" + FItems[aIndex].Value; }
  // Index of the first entry with that name (exact, case-sensitive), or -1.
  int IndexOfName(std::string_view aName) const;
  // Value of the first entry with that name, or an empty text.
  std::string Values(std::string_view aName) const;

  const TduxHTTP2_HeaderField* begin() const { return FItems.data(); }
  const TduxHTTP2_HeaderField* end() const { return FItems.data() + FCount; }

  bool operator==(const TduxHTTP2_HeaderList& aOther) const;
  bool operator!=(const TduxHTTP2_HeaderList& aOther) const { return !(*this == aOther); }

private:
  std::vector<TduxHTTP2_HeaderField> FItems;
  std::size_t FCount = 0;
};

// ---- Table entries and tables -----------------------------------------------------------------------

class TduxHTTP2_TableEntry {
public:
  TduxHTTP2_TableEntry() = default;
  TduxHTTP2_TableEntry(std::string aName, std::string aValue, bool aSensitive = false)
      : FName(std::move(aName)), FSensitive(aSensitive), FValue(std::move(aValue)) {}

  const std::string& Name() const { return FName; }
  const std::string& Value() const { return FValue; }
  bool Sensitive() const { return FSensitive; }
  void SetName(std::string_view aValue) { FName.assign(aValue); }
  void SetValue(std::string_view aValue) { FValue.assign(aValue); }
  void SetSensitive(bool aValue) { FSensitive = aValue; }
  // Byte counts: strings go on the wire as their UTF-8 bytes.
  std::size_t NameLength() const { return FName.size(); }
  std::size_t ValueLength() const { return FValue.size(); }
  // The size the entry takes in a dynamic table: name + value + 32.
  std::size_t Size() const { return FName.size() + FValue.size() + 32; }

  // Set on a copy of a static entry handed out by value (kept for callers that ask).
  bool FLocalVar = false;

private:
  std::string FName;
  bool FSensitive = false;
  std::string FValue;
};

using TduxHTTP2_TableEntries = std::vector<TduxHTTP2_TableEntry>;

// Open-addressing index from a 64-bit key hash to the sequence number of the newest entry with that key.
// Only used by the tables; the entry behind a slot is always compared for real, so hash collisions are harmless.
class TduxHPackIndex {
public:
  struct Slot {
    uint64_t Hash;
    uint64_t Seq;  // 0 = empty
  };
  void Reset(std::size_t aMinCapacity);
  std::size_t Capacity() const { return FSlots.size(); }
  std::size_t Used() const { return FUsed; }
  // Probing starts here; callers walk the slots until they see an empty one.
  std::size_t Start(uint64_t aHash) const { return static_cast<std::size_t>(aHash) & FMask; }
  std::size_t Next(std::size_t aPos) const { return (aPos + 1) & FMask; }
  Slot& At(std::size_t aPos) { return FSlots[aPos]; }
  const Slot& At(std::size_t aPos) const { return FSlots[aPos]; }
  void Insert(uint64_t aHash, uint64_t aSeq);  // into a free slot; grows first when needed
  void Erase(std::size_t aPos);                // backward-shift deletion

private:
  void Grow();
  std::vector<Slot> FSlots;
  std::size_t FMask = 0;
  std::size_t FUsed = 0;
};

// The dynamic table, newest entry first (index 0 = newest). Lookups go through two hash indexes (name and
// value, and name alone) that return the newest matching entry, as a newest-first scan would.
class TduxHTTP2_DynamicTable {
public:
  TduxHTTP2_DynamicTable();

  // Evicts from the oldest end until the new entry fits and inserts it as newest. An entry larger than the
  // whole table empties the table and is not stored (RFC 7541 section 4.4).
  void AddItem(std::string_view aName, std::string_view aValue);
  // The same with the hashes a lookup has already computed.
  void AddItemHashed(std::string_view aName, std::string_view aValue, uint64_t aNameHash, uint64_t aFullHash);
  void DeleteItem(std::size_t aIndex);  // only the oldest entry can go without breaking the indexes
  const TduxHTTP2_TableEntry& GetItem(std::size_t aIndex) const;
  std::size_t Count() const { return FCount; }
  // Position (0 = newest) of the newest entry matching name and value, or name alone when aIsFullMatch comes
  // back false; -1 when there is none.
  int GetBestMatchingIndex(const TduxHTTP2_TableEntry& aField, bool& aIsFullMatch) const;
  int FindFull(std::string_view aName, std::string_view aValue, uint64_t aNameHash) const;
  int FindFullHashed(std::string_view aName, std::string_view aValue, uint64_t aFullHash) const;
  int FindName(std::string_view aName, uint64_t aNameHash) const;

  std::size_t MaxTableSize() const { return FMaxTableSize; }
  // A smaller maximum evicts from the oldest end; a larger one only raises it.
  void SetMaxTableSize(std::size_t aValue);
  std::size_t UsedSize() const { return FUsedSize; }
  void Clear();

private:
  struct Item {
    TduxHTTP2_TableEntry Entry;
    uint64_t NameHash = 0;
    uint64_t FullHash = 0;
    uint64_t Seq = 0;
  };
  void EvictOldest();
  const Item& ItemAt(std::size_t aPosition) const;  // 0 = newest
  void GrowRing();

  std::size_t FMaxTableSize = 4096;
  std::size_t FUsedSize = 0;
  std::vector<Item> FRing;  // circular; storage of evicted entries is reused
  std::size_t FHead = 0;    // slot of the oldest entry
  std::size_t FCount = 0;
  uint64_t FNextSeq = 1;
  TduxHPackIndex FFullIndex;
  TduxHPackIndex FNameIndex;
};

// Static table (1..61) and dynamic table (62 = newest) behind one index space.
class TduxHTTP2_HeaderTable {
public:
  static constexpr int kStaticTableLength = 61;

  void AddItem(std::string_view aName, std::string_view aValue) { FDynamicTable.AddItem(aName, aValue); }
  // Entry at an HPACK index, or nullptr when the index is 0 or past both tables.
  const TduxHTTP2_TableEntry* GetItem(std::size_t aIndex) const;
  // Index of the best match, 0 when there is none. A full match is the first of the static table from 1 upward,
  // else the newest of the dynamic table. Without one, a dynamic entry with the same name is returned only when
  // the static table lacks that name.
  int GetBestMatchingIndex(const TduxHTTP2_TableEntry& aField, bool& aIsFullMatch) const;
  int GetBestMatchingIndex(std::string_view aName, std::string_view aValue, bool& aIsFullMatch) const;
  // Also hands back the hashes of the name and of name and value, for an insertion that follows.
  int GetBestMatchingIndex(std::string_view aName, std::string_view aValue, bool& aIsFullMatch, uint64_t& aNameHash,
                           uint64_t& aFullHash) const;

  std::size_t DynamicTableLength() const { return FDynamicTable.Count(); }
  std::size_t MaxDynamicTableSize() const { return FDynamicTable.MaxTableSize(); }
  void SetMaxDynamicTableSize(std::size_t aValue) { FDynamicTable.SetMaxTableSize(aValue); }
  std::size_t UsedDynamicTableSize() const { return FDynamicTable.UsedSize(); }
  TduxHTTP2_DynamicTable& DynamicTable() { return FDynamicTable; }
  const TduxHTTP2_DynamicTable& DynamicTable() const { return FDynamicTable; }

  static const TduxHTTP2_TableEntry& StaticItem(std::size_t aIndex);  // 1..61

private:
  TduxHTTP2_DynamicTable FDynamicTable;
};

// ---- Huffman code -----------------------------------------------------------------------------------

struct TduxHTTP2_Huffman_TreeNode {
  std::unique_ptr<TduxHTTP2_Huffman_TreeNode> FChild0;
  std::unique_ptr<TduxHTTP2_Huffman_TreeNode> FChild1;
  int FValue = -1;  // symbol, or -1 for an inner node
};

// The code of RFC 7541 Appendix B.
struct TduxHTTP2_HuffmanCode {
  uint32_t Code;
  uint8_t Bits;
};
const TduxHTTP2_HuffmanCode& HuffmanCodeOf(int aSymbol);  // 0..256 (256 = EOS)

// Length of the Huffman form of the bytes, in whole bytes.
std::size_t HuffmanEncodedLength(std::string_view aText);
// Appends the Huffman form, padded to a whole byte with 1-bits.
void HuffmanEncode(std::string_view aText, std::string& aOut);
void HuffmanEncode(std::string_view aText, TBytes& aOut);
// Decodes a Huffman string bit by bit through the decoding tree. Errors (COMPRESSION_ERROR): "Invalid huffman
// code", "Encountered EOS in huffman code", "Padding exceeds 7 bits", "Invalid padding".
void HuffmanDecodeTree(const TduxHTTP2_Huffman_TreeNode& aRoot, const uint8_t* aData, std::size_t aLength,
                       std::string& aOut);
// The same results and errors, four bits at a time through a state table built from the tree.
void HuffmanDecodeFast(const uint8_t* aData, std::size_t aLength, std::string& aOut);
// Builds the decoding tree from the code table.
std::unique_ptr<TduxHTTP2_Huffman_TreeNode> BuildHuffmanTree();

// ---- The context ------------------------------------------------------------------------------------

enum class TduxHPackHuffmanStrategy : unsigned char { h2huNever, h2huAlways, h2huIfSmaller };
enum class TduxHPackState : unsigned char { hpstStartDecode, hpstDecodeLength, hpstDecodeData };

class TduxHTTP2_HPACK {
public:
  static constexpr std::size_t kDefaultTableSize = 4096;
  static constexpr std::size_t kDefaultMaxStringLength = 1048576;
  static constexpr std::size_t kEncodeBufferSize = 4096;

  TduxHTTP2_HPACK();
  ~TduxHTTP2_HPACK();
  TduxHTTP2_HPACK(const TduxHTTP2_HPACK&) = delete;
  TduxHTTP2_HPACK& operator=(const TduxHTTP2_HPACK&) = delete;

  // ---- Encoding
  // Appends the block for the entries to aBuffer from aOffset (the buffer grows as needed; bytes past
  // aOffset are replaced). Reports the bytes written and the fields encoded.
  void Encode(TBytes& aBuffer, std::size_t aOffset, const TduxHTTP2_TableEntries& aHeaders, std::size_t& UsedBytes,
              std::size_t& FieldCount);
  void Encode(TBytes& aBuffer, std::size_t aOffset, const TduxHTTP2_HeaderList& aHeaders, std::size_t& UsedBytes,
              std::size_t& FieldCount);
  // The writer's table-size policy, run before each block it builds: when the table is more than 90 % full,
  // raise its maximum to the limit, or halve it when it is at the limit already.
  void ApplyTableSizePolicy();

  // ---- Decoding
  // Decodes one field representation (or a table-size update) of the block aBuffer[aOffset, aEnd) and returns
  // the bytes consumed. The field goes to aHeaders (nothing for a size update). Blocks are always decoded whole,
  // so a field cut off by the end of the block is an error, not a state to resume from.
  std::size_t Decode(const uint8_t* aBuffer, std::size_t aOffset, std::size_t aEnd, TduxHTTP2_HeaderList& aHeaders);
  // Clears aHeaders and decodes the whole block aBuffer[aOffset, aLength) into name=value entries.
  void Decode(const TBytes& aBuffer, std::size_t aOffset, std::size_t aLength, TduxHTTP2_HeaderList& aHeaders);
  void DecodeBlock(const uint8_t* aData, std::size_t aSize, TduxHTTP2_HeaderList& aHeaders);

  // ---- Tables and settings
  std::size_t DynamicTableLength() const { return FHeaderTable.DynamicTableLength(); }
  std::size_t DynamicTableSize() const { return FHeaderTable.MaxDynamicTableSize(); }
  // Sets the table's maximum and queues a size update for the next block written.
  void SetDynamicTableSize(std::size_t aValue);
  std::size_t DynamicTableSizeLimit() const { return FDynamicTableSizeLimit; }
  // The peer's limit (SETTINGS_HEADER_TABLE_SIZE). A limit below the current maximum applies at once.
  void SetDynamicTableSizeLimit(std::size_t aValue);
  std::size_t DynamicTableUsedSize() const { return FHeaderTable.UsedDynamicTableSize(); }
  TduxHPackHuffmanStrategy HuffmanStrategy() const { return FHuffmanStrategy; }
  void SetHuffmanStrategy(TduxHPackHuffmanStrategy aValue) { FHuffmanStrategy = aValue; }
  std::size_t MaxStringLength() const { return FMaxStringLength; }
  void SetMaxStringLength(std::size_t aValue) { FMaxStringLength = aValue; }
  TduxHTTP2_HeaderTable& HeaderTable() { return FHeaderTable; }
  const TduxHTTP2_HeaderTable& HeaderTable() const { return FHeaderTable; }
  // Size (name + value + 32 per field) of the last block decoded.
  std::size_t DecoderHeaderSize() const { return FDecoderHeaderSize; }
  // The most a decoded header list may take (name + value + 32 per field); H2_UNLIMITED for no limit. Decoding
  // stops at the field that would pass it, before that field is copied out, with ENHANCE_YOUR_CALM: the block
  // is not decoded to its end, so the table is no longer in step with the peer's and the connection must end.
  int64_t MaxHeaderListSize() const { return FMaxHeaderListSize; }
  void SetMaxHeaderListSize(int64_t aValue) { FMaxHeaderListSize = aValue; }
  // The bit-by-bit decoding tree, built on first use.
  const TduxHTTP2_Huffman_TreeNode& HuffmanRoot();

  // Reusable helpers for the wire forms.
  static void EncodeInteger(TBytes& aOut, uint8_t aFirstByteBits, int aPrefixBits, uint64_t aValue);

private:
  void EncodeField(TBytes& aOut, std::string_view aName, std::string_view aValue, bool aSensitive);
  void EncodeString(TBytes& aOut, std::string_view aText);
  void EncodePendingSizeUpdates(TBytes& aOut);
  uint64_t DecodeInteger(const uint8_t* aBuffer, std::size_t& aPos, std::size_t aEnd, int aPrefixBits);
  void DecodeString(const uint8_t* aBuffer, std::size_t& aPos, std::size_t aEnd, std::string& aOut,
                    std::size_t aTaken);
  // Refuses a field of that size when the list would pass MaxHeaderListSize.
  void CheckHeaderListSize(std::size_t aFieldSize) const;
  const TduxHTTP2_TableEntry& IndexedEntry(uint64_t aIndex) const;

  std::unique_ptr<TduxHTTP2_Huffman_TreeNode> FHuffmanRoot;
  bool FDecoderAllowTableSizeUpdates = true;
  std::size_t FDecoderHeaderSize = 0;
  bool FDecoderAddToTable = false;
  bool FDecoderSensitive = false;
  TduxHTTP2_HeaderTable FHeaderTable;
  std::size_t FDynamicTableSizeLimit = kDefaultTableSize;
  int64_t FTableSizeUpdateMinValue = -1;
  int64_t FTableSizeUpdateFinalValue = -1;
  TduxHPackHuffmanStrategy FHuffmanStrategy = TduxHPackHuffmanStrategy::h2huIfSmaller;
  std::size_t FMaxStringLength = kDefaultMaxStringLength;
  int64_t FMaxHeaderListSize = H2_UNLIMITED;
};
