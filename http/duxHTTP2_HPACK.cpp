/*
 * Implements HPACK header compression for HTTP/2: a fixed static table, a size-bounded dynamic
 * table, Huffman coding of string literals, and an encoder and decoder that share one header
 * table. Both tables are looked up through open-addressed hash indexes (TduxHPackIndex) keyed by a
 * name hash and by a name-plus-value hash. An index slot's Seq names an entry, and Seq 0 marks an
 * empty slot. Encoding writes any pending table-size updates first, then each field as an index,
 * or as a literal that may also be added to the dynamic table. Decoding reads one representation
 * per Decode call; DecodeBlock resets the per-block size budget and the rule that size updates may
 * only lead a block. Errors in the compressed data are thrown as COMPRESSION_ERROR, and an
 * oversized header list is thrown as ENHANCE_YOUR_CALM.
 */
#include "duxHTTP2_HPACK.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace {

// ---- RFC 7541 Appendix A --------------------------------------------------------------------------------

struct StaticPair {
  const char* Name;
  const char* Value;
};

// Array slot i-1 holds static index i, because HPACK numbers the static table from 1 and
// StaticTable copies the pairs into Entries[1..kStaticTableLength].
constexpr StaticPair kStaticPairs[TduxHTTP2_HeaderTable::kStaticTableLength] = {
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
};

// ---- RFC 7541 Appendix B --------------------------------------------------------------------------------

constexpr TduxHTTP2_HuffmanCode kHuffmanCodes[257] = {
    {0x1ff8, 13},     {0x7fffd8, 23},   {0xfffffe2, 28}, {0xfffffe3, 28}, {0xfffffe4, 28},  {0xfffffe5, 28},
    {0xfffffe6, 28},  {0xfffffe7, 28},  {0xfffffe8, 28}, {0xffffea, 24},  {0x3ffffffc, 30}, {0xfffffe9, 28},
    {0xfffffea, 28},  {0x3ffffffd, 30}, {0xfffffeb, 28}, {0xfffffec, 28}, {0xfffffed, 28},  {0xfffffee, 28},
    {0xfffffef, 28},  {0xffffff0, 28},  {0xffffff1, 28}, {0xffffff2, 28}, {0x3ffffffe, 30}, {0xffffff3, 28},
    {0xffffff4, 28},  {0xffffff5, 28},  {0xffffff6, 28}, {0xffffff7, 28}, {0xffffff8, 28},  {0xffffff9, 28},
    {0xffffffa, 28},  {0xffffffb, 28},  {0x14, 6},       {0x3f8, 10},     {0x3f9, 10},      {0xffa, 12},
    {0x1ff9, 13},     {0x15, 6},        {0xf8, 8},       {0x7fa, 11},     {0x3fa, 10},      {0x3fb, 10},
    {0xf9, 8},        {0x7fb, 11},      {0xfa, 8},       {0x16, 6},       {0x17, 6},        {0x18, 6},
    {0x0, 5},         {0x1, 5},         {0x2, 5},        {0x19, 6},       {0x1a, 6},        {0x1b, 6},
    {0x1c, 6},        {0x1d, 6},        {0x1e, 6},       {0x1f, 6},       {0x5c, 7},        {0xfb, 8},
    {0x7ffc, 15},     {0x20, 6},        {0xffb, 12},     {0x3fc, 10},     {0x1ffa, 13},     {0x21, 6},
    {0x5d, 7},        {0x5e, 7},        {0x5f, 7},       {0x60, 7},       {0x61, 7},        {0x62, 7},
    {0x63, 7},        {0x64, 7},        {0x65, 7},       {0x66, 7},       {0x67, 7},        {0x68, 7},
    {0x69, 7},        {0x6a, 7},        {0x6b, 7},       {0x6c, 7},       {0x6d, 7},        {0x6e, 7},
    {0x6f, 7},        {0x70, 7},        {0x71, 7},       {0x72, 7},       {0xfc, 8},        {0x73, 7},
    {0xfd, 8},        {0x1ffb, 13},     {0x7fff0, 19},   {0x1ffc, 13},    {0x3ffc, 14},     {0x22, 6},
    {0x7ffd, 15},     {0x3, 5},         {0x23, 6},       {0x4, 5},        {0x24, 6},        {0x5, 5},
    {0x25, 6},        {0x26, 6},        {0x27, 6},       {0x6, 5},        {0x74, 7},        {0x75, 7},
    {0x28, 6},        {0x29, 6},        {0x2a, 6},       {0x7, 5},        {0x2b, 6},        {0x76, 7},
    {0x2c, 6},        {0x8, 5},         {0x9, 5},        {0x2d, 6},       {0x77, 7},        {0x78, 7},
    {0x79, 7},        {0x7a, 7},        {0x7b, 7},       {0x7ffe, 15},    {0x7fc, 11},      {0x3ffd, 14},
    {0x1ffd, 13},     {0xffffffc, 28},  {0xfffe6, 20},   {0x3fffd2, 22},  {0xfffe7, 20},    {0xfffe8, 20},
    {0x3fffd3, 22},   {0x3fffd4, 22},   {0x3fffd5, 22},  {0x7fffd9, 23},  {0x3fffd6, 22},   {0x7fffda, 23},
    {0x7fffdb, 23},   {0x7fffdc, 23},   {0x7fffdd, 23},  {0x7fffde, 23},  {0xffffeb, 24},   {0x7fffdf, 23},
    {0xffffec, 24},   {0xffffed, 24},   {0x3fffd7, 22},  {0x7fffe0, 23},  {0xffffee, 24},   {0x7fffe1, 23},
    {0x7fffe2, 23},   {0x7fffe3, 23},   {0x7fffe4, 23},  {0x1fffdc, 21},  {0x3fffd8, 22},   {0x7fffe5, 23},
    {0x3fffd9, 22},   {0x7fffe6, 23},   {0x7fffe7, 23},  {0xffffef, 24},  {0x3fffda, 22},   {0x1fffdd, 21},
    {0xfffe9, 20},    {0x3fffdb, 22},   {0x3fffdc, 22},  {0x7fffe8, 23},  {0x7fffe9, 23},   {0x1fffde, 21},
    {0x7fffea, 23},   {0x3fffdd, 22},   {0x3fffde, 22},  {0xfffff0, 24},  {0x1fffdf, 21},   {0x3fffdf, 22},
    {0x7fffeb, 23},   {0x7fffec, 23},   {0x1fffe0, 21},  {0x1fffe1, 21},  {0x3fffe0, 22},   {0x1fffe2, 21},
    {0x7fffed, 23},   {0x3fffe1, 22},   {0x7fffee, 23},  {0x7fffef, 23},  {0xfffea, 20},    {0x3fffe2, 22},
    {0x3fffe3, 22},   {0x3fffe4, 22},   {0x7ffff0, 23},  {0x3fffe5, 22},  {0x3fffe6, 22},   {0x7ffff1, 23},
    {0x3ffffe0, 26},  {0x3ffffe1, 26},  {0xfffeb, 20},   {0x7fff1, 19},   {0x3fffe7, 22},   {0x7ffff2, 23},
    {0x3fffe8, 22},   {0x1ffffec, 25},  {0x3ffffe2, 26}, {0x3ffffe3, 26}, {0x3ffffe4, 26},  {0x7ffffde, 27},
    {0x7ffffdf, 27},  {0x3ffffe5, 26},  {0xfffff1, 24},  {0x1ffffed, 25}, {0x7fff2, 19},    {0x1fffe3, 21},
    {0x3ffffe6, 26},  {0x7ffffe0, 27},  {0x7ffffe1, 27}, {0x3ffffe7, 26}, {0x7ffffe2, 27},  {0xfffff2, 24},
    {0x1fffe4, 21},   {0x1fffe5, 21},   {0x3ffffe8, 26}, {0x3ffffe9, 26}, {0xffffffd, 28},  {0x7ffffe3, 27},
    {0x7ffffe4, 27},  {0x7ffffe5, 27},  {0xfffec, 20},   {0xfffff3, 24},  {0xfffed, 20},    {0x1fffe6, 21},
    {0x3fffe9, 22},   {0x1fffe7, 21},   {0x1fffe8, 21},  {0x7ffff3, 23},  {0x3fffea, 22},   {0x3fffeb, 22},
    {0x1ffffee, 25},  {0x1ffffef, 25},  {0xfffff4, 24},  {0xfffff5, 24},  {0x3ffffea, 26},  {0x7ffff4, 23},
    {0x3ffffeb, 26},  {0x7ffffe6, 27},  {0x3ffffec, 26}, {0x3ffffed, 26}, {0x7ffffe7, 27},  {0x7ffffe8, 27},
    {0x7ffffe9, 27},  {0x7ffffea, 27},  {0x7ffffeb, 27}, {0xffffffe, 28}, {0x7ffffec, 27},  {0x7ffffed, 27},
    {0x7ffffee, 27},  {0x7ffffef, 27},  {0x7fffff0, 27}, {0x3ffffee, 26}, {0x3fffffff, 30},
};

// Symbol number of the end-of-string code, which is the last of the 257 Huffman entries and may
// never appear inside a decoded string.
constexpr int kEOS = 256;

const char* const kMsgInvalidHuffman = "Invalid huffman code";
const char* const kMsgEOS = "Encountered EOS in huffman code";
const char* const kMsgPaddingTooLong = "Padding exceeds 7 bits";
const char* const kMsgInvalidPadding = "Invalid padding";
const char* const kMsgItemNotFound = "Table Header item not found.";
const char* const kMsgTableSizeLimit = "Table size limit exceeded";
const char* const kMsgMaxString = "Maximum string length exceeded";
const char* const kMsgEmptyName = "HPACK: field name cannot be empty.";
const char* const kMsgTruncated = "HPACK: header block ends inside a field.";
const char* const kMsgLateSizeUpdate = "HPACK: table size update must come first in a header block.";
const char* const kMsgIntegerTooLarge = "HPACK: integer value is too large.";

// Every malformed-input path funnels through here, so callers can rely on it never returning.
[[noreturn]] void CompressionError(const char* aMessage) {
  throw TduxHTTP2Exception(Th2ErrorCodes::h2erCOMPRESSION_ERROR, aMessage);
}

// The size a field counts for in a header list (RFC 9113 section 6.5.2).
constexpr std::size_t kFieldOverhead = 32;

// ---- Hashing --------------------------------------------------------------------------------------------

constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMul2 = 0xE7037ED1A0B428DBull;

inline uint64_t Mix(uint64_t aValue) {
  aValue ^= aValue >> 33;
  aValue *= 0xff51afd7ed558ccdull;
  aValue ^= aValue >> 33;
  return aValue;
}

// 128-bit multiply folded to 64 bits: a fast, well-mixing step for whole 8-byte words.
inline uint64_t Mum(uint64_t aA, uint64_t aB) {
  // The full 128-bit product is folded by XOR of its halves, so both the low and the high bits of
  // the product affect the result.
  const unsigned __int128 r = static_cast<unsigned __int128>(aA) * aB;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t Load64(const char* p) {
  uint64_t k;
  std::memcpy(&k, p, 8);
  return k;
}

// Consumes 16 bytes per round, then a tail: 8 to 15 remaining bytes are read as two possibly
// overlapping words (the first 8 and the last 8), and 1 to 7 bytes are copied into the low end of
// a zeroed word. For example, 12 leftover bytes read bytes 0..7 and 4..11.
uint64_t HashBytes(std::string_view aText, uint64_t aSeed) {
  const char* p = aText.data();
  std::size_t n = aText.size();
  // The length is folded into the starting state, so inputs that differ only by trailing zero
  // bytes still hash apart.
  uint64_t h = aSeed ^ (static_cast<uint64_t>(n) * kMul);
  while (n >= 16) {
    h = Mum(Load64(p) ^ kMul, Load64(p + 8) ^ h);
    p += 16;
    n -= 16;
  }
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = Load64(p);
    b = Load64(p + n - 8);
  } else if (n > 0) {
    std::memcpy(&a, p, n);
  }
  return Mum(a ^ kMul2, b ^ h ^ n);
}

inline uint64_t HashName(std::string_view aName) { return HashBytes(aName, 0x2545F4914F6CDD1Dull); }
// Seeding the value hash with the name hash makes the full key depend on both strings, and lets
// callers that already hold the name hash skip hashing the name again.
inline uint64_t HashFull(uint64_t aNameHash, std::string_view aValue) { return HashBytes(aValue, aNameHash); }

// ---- Static table lookups -------------------------------------------------------------------------------

struct StaticTable {
  std::array<TduxHTTP2_TableEntry, TduxHTTP2_HeaderTable::kStaticTableLength + 1> Entries;  // [0] unused
  TduxHPackIndex Full;  // seq = static index of the first entry with that name and value
  TduxHPackIndex Name;  // seq = static index of the first entry with that name

  // Each index starts with 256 slots, so it stays under half full for every static entry and
  // Insert never has to grow it.
  StaticTable() {
    Full.Reset(256);
    Name.Reset(256);
    for (int i = 1; i <= TduxHTTP2_HeaderTable::kStaticTableLength; ++i) {
      Entries[i] = TduxHTTP2_TableEntry(kStaticPairs[i - 1].Name, kStaticPairs[i - 1].Value);
      const uint64_t nh = HashName(Entries[i].Name());
      // Only the first static index of each key is stored. For example, ":method" appears at 2 and
      // 3, so the name index maps ":method" to 2, and a duplicate key is never inserted twice.
      if (FindFull(Entries[i].Name(), Entries[i].Value(), nh, HashFull(nh, Entries[i].Value())) == 0)
        Full.Insert(HashFull(nh, Entries[i].Value()), static_cast<uint64_t>(i));
      if (FindName(Entries[i].Name(), nh) == 0) Name.Insert(nh, static_cast<uint64_t>(i));
    }
  }
  // The probe loop ends only at an empty slot (Seq 0), and that relies on the index never being
  // full. The name hash parameter is accepted but not used. Returns 0 when the pair is not in the
  // static table.
  int FindFull(std::string_view aName, std::string_view aValue, uint64_t /*aNameHash*/, uint64_t aFullHash) const {
    for (std::size_t pos = Full.Start(aFullHash);; pos = Full.Next(pos)) {
      const auto& slot = Full.At(pos);
      if (slot.Seq == 0) return 0;
      if (slot.Hash == aFullHash) {
        const auto& e = Entries[slot.Seq];
        if (e.Name() == aName && e.Value() == aValue) return static_cast<int>(slot.Seq);
      }
    }
  }
  // The stored hash is compared before the string, so most non-matching slots are skipped without
  // a string comparison. Returns 0 when no static entry has this name.
  int FindName(std::string_view aName, uint64_t aNameHash) const {
    for (std::size_t pos = Name.Start(aNameHash);; pos = Name.Next(pos)) {
      const auto& slot = Name.At(pos);
      if (slot.Seq == 0) return 0;
      if (slot.Hash == aNameHash && Entries[slot.Seq].Name() == aName) return static_cast<int>(slot.Seq);
    }
  }
};

const StaticTable& GetStaticTable() {
  // A function-local static is built once on first use; construction is thread-safe under C++11
  // rules, and the table is read-only after that.
  static const StaticTable table;
  return table;
}

// ---- Huffman decoding table -----------------------------------------------------------------------------

enum : uint8_t { kFlagEmit = 1, kFlagFailEOS = 2, kFlagFailInvalid = 4 };

// Result of feeding one 4-bit nibble from a given decoder state: the state to continue in, whether
// a symbol was emitted or an error was hit, and the emitted byte.
struct NibbleStep {
  uint8_t Next;
  uint8_t Flags;
  uint8_t Symbol;
};

struct HuffmanStateTable {
  // State = an inner node of the tree; 0 is the root. One step consumes four bits, most significant first.
  std::vector<std::array<NibbleStep, 16>> Steps;
  std::vector<uint8_t> Depth;   // bits walked since the last symbol
  std::vector<uint8_t> AllOnes; // whether all of those bits were 1

  // Turns the bitwise Huffman tree into a table-driven automaton. Each state is an inner tree
  // node, and each entry says what four more bits do from that node.
  HuffmanStateTable() {
    auto root = BuildHuffmanTree();
    std::vector<const TduxHTTP2_Huffman_TreeNode*> nodes;
    std::vector<uint8_t> depth, ones;
    // Number the inner nodes breadth-first, the root first.
    nodes.push_back(root.get());
    depth.push_back(0);
    ones.push_back(1);
    // Breadth-first numbering: the vector grows while it is walked, so every inner node is reached
    // once, and its depth and all-ones flag come from its parent's values.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const TduxHTTP2_Huffman_TreeNode* kids[2] = {nodes[i]->FChild0.get(), nodes[i]->FChild1.get()};
      for (int b = 0; b < 2; ++b) {
        if (kids[b] != nullptr && kids[b]->FValue < 0) {
          nodes.push_back(kids[b]);
          depth.push_back(static_cast<uint8_t>(depth[i] + 1));
          // A node is all ones only when every edge from the root to it was a 1 bit. Only such
          // nodes are valid places for the padding at the end of a string.
          ones.push_back(static_cast<uint8_t>(ones[i] && b == 1));
        }
      }
    }
    // Next is stored as uint8_t, so the tree may have at most 256 inner nodes for these indexes to
    // fit.
    auto indexOf = [&nodes](const TduxHTTP2_Huffman_TreeNode* n) {
      return static_cast<uint8_t>(std::find(nodes.begin(), nodes.end(), n) - nodes.begin());
    };
    Steps.resize(nodes.size());
    for (std::size_t s = 0; s < nodes.size(); ++s) {
      for (int nib = 0; nib < 16; ++nib) {
        NibbleStep step{0, 0, 0};
        const TduxHTTP2_Huffman_TreeNode* node = nodes[s];
        // Walks the four bits most significant first. After a leaf, the walk restarts at the root,
        // so a nibble can finish one code and begin the next.
        for (int bit = 3; bit >= 0; --bit) {
          node = ((nib >> bit) & 1) ? node->FChild1.get() : node->FChild0.get();
          if (node == nullptr) {
            step.Flags |= kFlagFailInvalid;
            break;
          }
          if (node->FValue >= 0) {
            if (node->FValue == kEOS) {
              step.Flags |= kFlagFailEOS;
              break;
            }
            step.Flags |= kFlagEmit;
            step.Symbol = static_cast<uint8_t>(node->FValue);
            node = root.get();
          }
        }
        // On failure Next stays 0. This does not matter, because the decoder throws before it uses
        // Next.
        if ((step.Flags & (kFlagFailEOS | kFlagFailInvalid)) == 0) step.Next = indexOf(node);
        Steps[s][nib] = step;
      }
    }
    Depth = depth;
    AllOnes = ones;
  }
};

// Built lazily on the first Huffman decode and shared by all decoders.
const HuffmanStateTable& GetHuffmanStateTable() {
  static const HuffmanStateTable table;
  return table;
}

[[noreturn]] void HuffmanStepFailure(uint8_t aFlags) {
  CompressionError((aFlags & kFlagFailInvalid) ? kMsgInvalidHuffman : kMsgEOS);
}

}  // namespace

// ---- TduxHTTP2_HeaderList -------------------------------------------------------------------------------

TduxHTTP2_HeaderList::TduxHTTP2_HeaderList(std::initializer_list<std::pair<std::string, std::string>> aFields) {
  for (const auto& f : aFields) Add(f.first, f.second);
}

// Slots past FCount keep their old strings for reuse, so the caller must assign both Name and
// Value of the returned field. The vector grows only when every slot is live.
TduxHTTP2_HeaderField& TduxHTTP2_HeaderList::AddEmpty() {
  if (FCount == FItems.size()) FItems.emplace_back();
  return FItems[FCount++];
}

void TduxHTTP2_HeaderList::Add(std::string_view aName, std::string_view aValue) {
  auto& f = AddEmpty();
  f.Name.assign(aName);
  f.Value.assign(aValue);
}

// std::rotate keeps the order of the remaining fields. For example, deleting index 1 of [a,b,c]
// gives [a,c] live with b parked at slot 2.
void TduxHTTP2_HeaderList::Delete(std::size_t aIndex) {
  if (aIndex >= FCount) throw std::out_of_range("List index out of bounds (" + std::to_string(aIndex) + ")");
  // Rotate the removed entry past the live ones so its storage stays for reuse.
  std::rotate(FItems.begin() + static_cast<std::ptrdiff_t>(aIndex),
              FItems.begin() + static_cast<std::ptrdiff_t>(aIndex) + 1,
              FItems.begin() + static_cast<std::ptrdiff_t>(FCount));
  --FCount;
}

int TduxHTTP2_HeaderList::IndexOfName(std::string_view aName) const {
  for (std::size_t i = 0; i < FCount; ++i)
    if (FItems[i].Name == aName) return static_cast<int>(i);
  return -1;
}

// Returns only the first field with this name, or an empty string when there is none; repeated
// headers are not joined.
std::string TduxHTTP2_HeaderList::Values(std::string_view aName) const {
  const int i = IndexOfName(aName);
  return i < 0 ? std::string() : FItems[static_cast<std::size_t>(i)].Value;
}

// Compares only the live fields, in order; spare storage past FCount is ignored.
bool TduxHTTP2_HeaderList::operator==(const TduxHTTP2_HeaderList& aOther) const {
  if (FCount != aOther.FCount) return false;
  for (std::size_t i = 0; i < FCount; ++i)
    if (FItems[i].Name != aOther.FItems[i].Name || FItems[i].Value != aOther.FItems[i].Value) return false;
  return true;
}

// ---- TduxHPackIndex -------------------------------------------------------------------------------------

void TduxHPackIndex::Reset(std::size_t aMinCapacity) {
  // Rounds up to a power of two of at least 16, so FMask can replace a modulo. For example, 100
  // gives 128 and 256 stays 256.
  std::size_t cap = 16;
  while (cap < aMinCapacity) cap <<= 1;
  FSlots.assign(cap, Slot{0, 0});
  FMask = cap - 1;
  FUsed = 0;
}

// Doubles the slot count and reinserts every live slot. At the new size the table is under a
// quarter full, so Insert will not call Grow again from inside this loop.
void TduxHPackIndex::Grow() {
  std::vector<Slot> old;
  old.swap(FSlots);
  Reset(old.size() * 2);
  for (const auto& s : old)
    if (s.Seq != 0) Insert(s.Hash, s.Seq);
}

void TduxHPackIndex::Insert(uint64_t aHash, uint64_t aSeq) {
  if (FSlots.empty()) Reset(16);
  // Keeps the table at most half full, which guarantees an empty slot to end every probe. For
  // example, with 16 slots and 8 used, (8+1)*2 = 18 > 16 triggers growth to 32.
  if ((FUsed + 1) * 2 > FSlots.size()) Grow();
  std::size_t pos = Start(aHash);
  while (FSlots[pos].Seq != 0) pos = Next(pos);
  FSlots[pos] = Slot{aHash, aSeq};
  ++FUsed;
}

// Lookups stop at the first empty slot, so erasing must not leave a hole inside another key's
// probe chain. Later entries are shifted back into the hole until an empty slot is met.
void TduxHPackIndex::Erase(std::size_t aPos) {
  std::size_t i = aPos;
  for (;;) {
    std::size_t j = i;
    for (;;) {
      j = Next(j);
      // Reaching an empty slot means nothing after i depends on it, so i can be cleared and the
      // erase is done.
      if (FSlots[j].Seq == 0) {
        FSlots[i].Seq = 0;
        --FUsed;
        return;
      }
      const std::size_t k = Start(FSlots[j].Hash);
      // The entry at j may move back to i only when its home slot is not cyclically within (i, j].
      const bool stays = (i <= j) ? (i < k && k <= j) : (i < k || k <= j);
      if (!stays) break;
    }
    // The entry at j moves into the hole and j becomes the new hole, so the scan goes on from
    // there.
    FSlots[i] = FSlots[j];
    i = j;
  }
}

// ---- TduxHTTP2_DynamicTable -----------------------------------------------------------------------------

TduxHTTP2_DynamicTable::TduxHTTP2_DynamicTable() {
  // The ring size must stay a power of two, because ItemAt and EvictOldest wrap positions with a
  // mask of size-1. It starts at 32 and GrowRing only doubles it.
  FRing.resize(32);
  FFullIndex.Reset(64);
  FNameIndex.Reset(64);
}

const TduxHTTP2_DynamicTable::Item& TduxHTTP2_DynamicTable::ItemAt(std::size_t aPosition) const {
  // FHead is the oldest entry, and position 0 is the newest: position p is FCount-1-p slots after
  // the head. For example, with FHead=30, FCount=5 and size 32, position 0 is slot (30+4)&31 = 2.
  return FRing[(FHead + FCount - 1 - aPosition) & (FRing.size() - 1)];
}

const TduxHTTP2_TableEntry& TduxHTTP2_DynamicTable::GetItem(std::size_t aIndex) const {
  if (aIndex >= FCount) throw std::out_of_range("List index out of bounds (" + std::to_string(aIndex) + ")");
  return ItemAt(aIndex).Entry;
}

// Unrolls the ring into the new vector, oldest first at slot 0, so FHead resets to 0 while every
// position keeps its meaning.
void TduxHTTP2_DynamicTable::GrowRing() {
  std::vector<Item> bigger(FRing.size() * 2);
  for (std::size_t i = 0; i < FCount; ++i) bigger[i] = std::move(FRing[(FHead + i) & (FRing.size() - 1)]);
  FRing.swap(bigger);
  FHead = 0;
}

// Removes the oldest entry's index slots by Seq. If a newer entry with the same key already took
// over the slot, no slot holds old.Seq, the search ends at an empty slot, and the newer mapping is
// kept.
void TduxHTTP2_DynamicTable::EvictOldest() {
  Item& old = FRing[FHead];
  for (std::size_t pos = FFullIndex.Start(old.FullHash);; pos = FFullIndex.Next(pos)) {
    const auto& slot = FFullIndex.At(pos);
    if (slot.Seq == 0) break;
    if (slot.Seq == old.Seq) {
      FFullIndex.Erase(pos);
      break;
    }
  }
  for (std::size_t pos = FNameIndex.Start(old.NameHash);; pos = FNameIndex.Next(pos)) {
    const auto& slot = FNameIndex.At(pos);
    if (slot.Seq == 0) break;
    if (slot.Seq == old.Seq) {
      FNameIndex.Erase(pos);
      break;
    }
  }
  FUsedSize -= old.Entry.Size();
  FHead = (FHead + 1) & (FRing.size() - 1);
  --FCount;
  // An empty table always reports zero used bytes.
  if (FCount == 0) FUsedSize = 0;
}

void TduxHTTP2_DynamicTable::AddItem(std::string_view aName, std::string_view aValue) {
  const uint64_t nameHash = HashName(aName);
  AddItemHashed(aName, aValue, nameHash, HashFull(nameHash, aValue));
}

void TduxHTTP2_DynamicTable::AddItemHashed(std::string_view aName, std::string_view aValue, uint64_t aNameHash,
                                           uint64_t aFullHash) {
  // Entry size is name plus value plus 32 bytes of overhead. For example, "age"/"10" counts 3+2+32
  // = 37.
  const std::size_t size = aName.size() + aValue.size() + 32;
  // An entry bigger than the whole table is not an error: the table is emptied and nothing is
  // added.
  if (size > FMaxTableSize) {
    Clear();
    return;
  }
  std::string nameCopy, valueCopy;
  // Evicts from the oldest end until the new entry fits. If the table becomes empty first, the
  // entry still fits, because its size is at most FMaxTableSize.
  while (FCount > 0 && FUsedSize + size > FMaxTableSize) {
    // The new entry may name an entry that is about to go (RFC 7541 section 4.4): keep its text first.
    const Item& old = FRing[FHead];
    auto inside = [](std::string_view v, const std::string& s) {
      return !v.empty() && v.data() >= s.data() && v.data() < s.data() + s.size() + 1;
    };
    if (inside(aName, old.Entry.Name()) || inside(aName, old.Entry.Value())) {
      nameCopy.assign(aName);
      aName = nameCopy;
    }
    if (inside(aValue, old.Entry.Name()) || inside(aValue, old.Entry.Value())) {
      valueCopy.assign(aValue);
      aValue = valueCopy;
    }
    EvictOldest();
  }
  // Grows only when every ring slot is live, so the slot written next is never occupied. The
  // slot's strings are reused through SetName and SetValue.
  if (FCount == FRing.size()) GrowRing();
  Item& item = FRing[(FHead + FCount) & (FRing.size() - 1)];
  item.Entry.SetName(aName);
  item.Entry.SetValue(aValue);
  item.Entry.SetSensitive(false);
  item.NameHash = aNameHash;
  item.FullHash = aFullHash;
  item.Seq = FNextSeq++;
  ++FCount;
  FUsedSize += size;

  // Point both indexes at the newest entry with this key.
  bool found = false;
  // Seq is unique, so an existing slot with an equal hash and a different Seq may belong to an
  // older entry with the same name and value. Repointing that slot to the new entry keeps one slot
  // per key, always naming the newest entry.
  for (std::size_t pos = FFullIndex.Start(item.FullHash);; pos = FFullIndex.Next(pos)) {
    auto& slot = FFullIndex.At(pos);
    if (slot.Seq == 0) break;
    if (slot.Hash == item.FullHash && slot.Seq != item.Seq) {
      // Because FNextSeq-1 is now item.Seq, a slot's position is item.Seq minus its Seq. For
      // example, with FNextSeq=10 a slot with Seq 7 is position 2.
      const Item& other = ItemAt(static_cast<std::size_t>(FNextSeq - 1 - slot.Seq));
      if (other.Entry.Name() == item.Entry.Name() && other.Entry.Value() == item.Entry.Value()) {
        slot.Seq = item.Seq;
        found = true;
        break;
      }
    }
  }
  if (!found) FFullIndex.Insert(item.FullHash, item.Seq);
  found = false;
  for (std::size_t pos = FNameIndex.Start(item.NameHash);; pos = FNameIndex.Next(pos)) {
    auto& slot = FNameIndex.At(pos);
    if (slot.Seq == 0) break;
    if (slot.Hash == item.NameHash && slot.Seq != item.Seq) {
      const Item& other = ItemAt(static_cast<std::size_t>(FNextSeq - 1 - slot.Seq));
      if (other.Entry.Name() == item.Entry.Name()) {
        slot.Seq = item.Seq;
        found = true;
        break;
      }
    }
  }
  if (!found) FNameIndex.Insert(item.NameHash, item.Seq);
}

// Index 0 is the newest entry and FCount-1 the oldest. Only the oldest can be removed in place;
// any other entry forces a rebuild.
void TduxHTTP2_DynamicTable::DeleteItem(std::size_t aIndex) {
  if (aIndex >= FCount) throw std::out_of_range("List index out of bounds (" + std::to_string(aIndex) + ")");
  if (aIndex == FCount - 1) {
    EvictOldest();
    return;
  }
  // A middle entry: rebuild from the oldest to the newest without it.
  std::vector<std::pair<std::string, std::string>> keep;
  // Collects the kept entries from oldest to newest, so re-adding them in that order gives the
  // same relative order. They get new Seq numbers and new hashes.
  for (std::size_t p = FCount; p-- > 0;)
    if (p != aIndex) keep.emplace_back(ItemAt(p).Entry.Name(), ItemAt(p).Entry.Value());
  Clear();
  for (const auto& e : keep) AddItem(e.first, e.second);
}

void TduxHTTP2_DynamicTable::Clear() {
  while (FCount > 0) EvictOldest();
  FUsedSize = 0;
}

// Lowering the limit evicts oldest entries until the table fits, and 0 empties it. Raising the
// limit evicts nothing.
void TduxHTTP2_DynamicTable::SetMaxTableSize(std::size_t aValue) {
  FMaxTableSize = aValue;
  while (FCount > 0 && FUsedSize > FMaxTableSize) EvictOldest();
}

int TduxHTTP2_DynamicTable::FindFull(std::string_view aName, std::string_view aValue, uint64_t aNameHash) const {
  return FindFullHashed(aName, aValue, HashFull(aNameHash, aValue));
}

int TduxHTTP2_DynamicTable::FindFullHashed(std::string_view aName, std::string_view aValue, uint64_t aFullHash) const {
  if (FCount == 0) return -1;
  const uint64_t h = aFullHash;
  for (std::size_t pos = FFullIndex.Start(h);; pos = FFullIndex.Next(pos)) {
    const auto& slot = FFullIndex.At(pos);
    if (slot.Seq == 0) return -1;
    if (slot.Hash == h) {
      // Converts the slot's Seq to a position counted from the newest entry. That position is what
      // the caller adds to the static table length to form an HPACK index.
      const std::size_t p = static_cast<std::size_t>(FNextSeq - 1 - slot.Seq);
      const Item& it = ItemAt(p);
      if (it.Entry.Name() == aName && it.Entry.Value() == aValue) return static_cast<int>(p);
    }
  }
}

int TduxHTTP2_DynamicTable::FindName(std::string_view aName, uint64_t aNameHash) const {
  if (FCount == 0) return -1;
  for (std::size_t pos = FNameIndex.Start(aNameHash);; pos = FNameIndex.Next(pos)) {
    const auto& slot = FNameIndex.At(pos);
    if (slot.Seq == 0) return -1;
    if (slot.Hash == aNameHash) {
      const std::size_t p = static_cast<std::size_t>(FNextSeq - 1 - slot.Seq);
      if (ItemAt(p).Entry.Name() == aName) return static_cast<int>(p);
    }
  }
}

// Returns a position in this table only, or -1 when not even the name is present. A full match is
// tried before a name-only match.
int TduxHTTP2_DynamicTable::GetBestMatchingIndex(const TduxHTTP2_TableEntry& aField, bool& aIsFullMatch) const {
  const uint64_t nh = HashName(aField.Name());
  int p = FindFull(aField.Name(), aField.Value(), nh);
  if (p >= 0) {
    aIsFullMatch = true;
    return p;
  }
  aIsFullMatch = false;
  return FindName(aField.Name(), nh);
}

// ---- TduxHTTP2_HeaderTable ------------------------------------------------------------------------------

const TduxHTTP2_TableEntry& TduxHTTP2_HeaderTable::StaticItem(std::size_t aIndex) {
  // Static indexes run from 1 to kStaticTableLength; 0 and anything above are rejected with
  // out_of_range.
  if (aIndex < 1 || aIndex > static_cast<std::size_t>(kStaticTableLength))
    throw std::out_of_range("List index out of bounds (" + std::to_string(aIndex) + ")");
  return GetStaticTable().Entries[aIndex];
}

// Uses the single HPACK index space: 1..kStaticTableLength is static, and the next index is the
// newest dynamic entry. Returns null for 0 or past the last dynamic entry instead of throwing, so
// the decoder can report its own error.
const TduxHTTP2_TableEntry* TduxHTTP2_HeaderTable::GetItem(std::size_t aIndex) const {
  if (aIndex == 0) return nullptr;
  if (aIndex <= static_cast<std::size_t>(kStaticTableLength)) return &GetStaticTable().Entries[aIndex];
  // For example, index kStaticTableLength+1 gives p = 0, the newest dynamic entry.
  const std::size_t p = aIndex - kStaticTableLength - 1;
  if (p >= FDynamicTable.Count()) return nullptr;
  return &FDynamicTable.GetItem(p);
}

int TduxHTTP2_HeaderTable::GetBestMatchingIndex(const TduxHTTP2_TableEntry& aField, bool& aIsFullMatch) const {
  return GetBestMatchingIndex(aField.Name(), aField.Value(), aIsFullMatch);
}

int TduxHTTP2_HeaderTable::GetBestMatchingIndex(std::string_view aName, std::string_view aValue,
                                                bool& aIsFullMatch) const {
  uint64_t nameHash = 0, fullHash = 0;
  return GetBestMatchingIndex(aName, aValue, aIsFullMatch, nameHash, fullHash);
}

// Priority order: static full match, dynamic full match, static name, dynamic name. A result of 0
// with aIsFullMatch false means the name must be sent as a literal. Both hashes are handed back so
// the encoder can add the field without hashing again.
int TduxHTTP2_HeaderTable::GetBestMatchingIndex(std::string_view aName, std::string_view aValue, bool& aIsFullMatch,
                                                uint64_t& aNameHash, uint64_t& aFullHash) const {
  const StaticTable& st = GetStaticTable();
  const uint64_t nh = HashName(aName);
  const uint64_t fh = HashFull(nh, aValue);
  aNameHash = nh;
  aFullHash = fh;
  int i = st.FindFull(aName, aValue, nh, fh);
  if (i > 0) {
    aIsFullMatch = true;
    return i;
  }
  const int p = FDynamicTable.FindFullHashed(aName, aValue, fh);
  if (p >= 0) {
    aIsFullMatch = true;
    return kStaticTableLength + 1 + p;
  }
  aIsFullMatch = false;
  // A static name wins over the dynamic table, and is not used as a name index either.
  if (st.FindName(aName, nh) > 0) return 0;
  const int q = FDynamicTable.FindName(aName, nh);
  return q >= 0 ? kStaticTableLength + 1 + q : 0;
}

// ---- Huffman --------------------------------------------------------------------------------------------

const TduxHTTP2_HuffmanCode& HuffmanCodeOf(int aSymbol) {
  // Valid symbols are the 256 byte values plus kEOS; anything else throws out_of_range.
  if (aSymbol < 0 || aSymbol > kEOS) throw std::out_of_range("Huffman symbol out of range");
  return kHuffmanCodes[aSymbol];
}

// Builds a binary trie from the code table, one path per symbol with 0 going to FChild0. Inner
// nodes keep FValue below 0 (relied on by the state table builder), and leaves get their symbol
// number.
std::unique_ptr<TduxHTTP2_Huffman_TreeNode> BuildHuffmanTree() {
  auto root = std::make_unique<TduxHTTP2_Huffman_TreeNode>();
  for (int sym = 0; sym <= kEOS; ++sym) {
    const auto& c = kHuffmanCodes[sym];
    TduxHTTP2_Huffman_TreeNode* node = root.get();
    for (int bit = c.Bits - 1; bit >= 0; --bit) {
      auto& child = ((c.Code >> bit) & 1) ? node->FChild1 : node->FChild0;
      if (!child) child = std::make_unique<TduxHTTP2_Huffman_TreeNode>();
      node = child.get();
    }
    node->FValue = sym;
  }
  return root;
}

// Sums the code lengths and rounds up to whole bytes. For example, 13 bits of codes need 2 bytes,
// with 3 padding bits.
std::size_t HuffmanEncodedLength(std::string_view aText) {
  uint64_t bits = 0;
  for (unsigned char c : aText) bits += kHuffmanCodes[c].Bits;
  return static_cast<std::size_t>((bits + 7) / 8);
}

namespace {

// Writes the Huffman form to aOut, which must have room for HuffmanEncodedLength bytes.
void HuffmanEncodeTo(std::string_view aText, uint8_t* aOut) {
  // Codes are shifted into a 64-bit accumulator and flushed 32 bits at a time. Since a code has at
  // most 30 bits and fewer than 32 are kept after a flush, the accumulator never overflows.
  uint64_t acc = 0;
  int bits = 0;
  for (unsigned char c : aText) {
    const auto& code = kHuffmanCodes[c];
    acc = (acc << code.Bits) | code.Code;
    bits += code.Bits;
    if (bits >= 32) {
      // Four whole bytes at a time; at most 31 + 30 bits are ever held.
      bits -= 32;
      const auto word = static_cast<uint32_t>(acc >> bits);
      aOut[0] = static_cast<uint8_t>(word >> 24);
      aOut[1] = static_cast<uint8_t>(word >> 16);
      aOut[2] = static_cast<uint8_t>(word >> 8);
      aOut[3] = static_cast<uint8_t>(word);
      aOut += 4;
    }
  }
  while (bits >= 8) {
    bits -= 8;
    *aOut++ = static_cast<uint8_t>(acc >> bits);
  }
  // The last partial byte is padded with 1 bits. For example, 3 leftover bits are shifted up by 5
  // and ORed with 0x1F.
  if (bits > 0) *aOut = static_cast<uint8_t>((acc << (8 - bits)) | ((1u << (8 - bits)) - 1));
}

}  // namespace

// Appends to aOut after resizing it for the exact encoded length, so existing contents stay in
// place.
void HuffmanEncode(std::string_view aText, std::string& aOut) {
  const std::size_t start = aOut.size();
  aOut.resize(start + HuffmanEncodedLength(aText));
  HuffmanEncodeTo(aText, reinterpret_cast<uint8_t*>(aOut.data()) + start);
}

void HuffmanEncode(std::string_view aText, TBytes& aOut) {
  const std::size_t start = aOut.size();
  aOut.resize(start + HuffmanEncodedLength(aText));
  HuffmanEncodeTo(aText, aOut.data() + start);
}

// Bit-by-bit decoder over the pointer tree, with the same rules as HuffmanDecodeFast. It tracks
// how many bits since the last symbol were read, and whether they were all ones, to check the
// padding at the end.
void HuffmanDecodeTree(const TduxHTTP2_Huffman_TreeNode& aRoot, const uint8_t* aData, std::size_t aLength,
                       std::string& aOut) {
  aOut.clear();
  const TduxHTTP2_Huffman_TreeNode* node = &aRoot;
  int depth = 0;
  bool allOnes = true;
  for (std::size_t i = 0; i < aLength; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool one = ((aData[i] >> bit) & 1) != 0;
      node = one ? node->FChild1.get() : node->FChild0.get();
      if (node == nullptr) CompressionError(kMsgInvalidHuffman);
      ++depth;
      if (!one) allOnes = false;
      if (node->FValue >= 0) {
        if (node->FValue == kEOS) CompressionError(kMsgEOS);
        aOut.push_back(static_cast<char>(node->FValue));
        node = &aRoot;
        depth = 0;
        allOnes = true;
      }
    }
  }
  // After the last byte, the unfinished bits must be padding: fewer than 8 bits, all 1s. This
  // equals a partial end-of-string code.
  if (depth > 7) CompressionError(kMsgPaddingTooLong);
  if (!allOnes) CompressionError(kMsgInvalidPadding);
}

void HuffmanDecodeFast(const uint8_t* aData, std::size_t aLength, std::string& aOut) {
  const HuffmanStateTable& t = GetHuffmanStateTable();
  // At most one symbol per nibble: the shortest code has five bits.
  aOut.resize(aLength * 2);
  char* out = aOut.data();
  uint8_t state = 0;
  for (std::size_t i = 0; i < aLength; ++i) {
    const uint8_t b = aData[i];
    // Each byte runs as two table steps, high nibble then low nibble. Failures are checked before
    // anything is written.
    const NibbleStep& hi = t.Steps[state][b >> 4];
    if (hi.Flags & (kFlagFailEOS | kFlagFailInvalid)) HuffmanStepFailure(hi.Flags);
    if (hi.Flags & kFlagEmit) *out++ = static_cast<char>(hi.Symbol);
    const NibbleStep& lo = t.Steps[hi.Next][b & 15];
    if (lo.Flags & (kFlagFailEOS | kFlagFailInvalid)) HuffmanStepFailure(lo.Flags);
    if (lo.Flags & kFlagEmit) *out++ = static_cast<char>(lo.Symbol);
    state = lo.Next;
  }
  aOut.resize(static_cast<std::size_t>(out - aOut.data()));
  // The final state encodes the unfinished bits, so its precomputed depth and all-ones flag give
  // the same padding check as the tree decoder.
  if (t.Depth[state] > 7) CompressionError(kMsgPaddingTooLong);
  if (!t.AllOnes[state]) CompressionError(kMsgInvalidPadding);
}

// ---- TduxHTTP2_HPACK ------------------------------------------------------------------------------------

TduxHTTP2_HPACK::TduxHTTP2_HPACK() = default;
TduxHTTP2_HPACK::~TduxHTTP2_HPACK() = default;

// The pointer tree is built on first use and kept for this object's lifetime; only
// HuffmanDecodeTree-style decoding needs it.
const TduxHTTP2_Huffman_TreeNode& TduxHTTP2_HPACK::HuffmanRoot() {
  if (!FHuffmanRoot) FHuffmanRoot = BuildHuffmanTree();
  return *FHuffmanRoot;
}

// Applies the new size to the local table at once and records the smallest and the last size since
// the previous block. The next Encode reports both, so the peer's table shrinks at least as far as
// ours did.
void TduxHTTP2_HPACK::SetDynamicTableSize(std::size_t aValue) {
  FHeaderTable.SetMaxDynamicTableSize(aValue);
  const auto v = static_cast<int64_t>(aValue);
  // A negative minimum means no update is pending, so the first call always sets it.
  if (FTableSizeUpdateMinValue < 0 || v < FTableSizeUpdateMinValue) FTableSizeUpdateMinValue = v;
  FTableSizeUpdateFinalValue = v;
}

void TduxHTTP2_HPACK::SetDynamicTableSizeLimit(std::size_t aValue) {
  FDynamicTableSizeLimit = aValue;
  // The peer may already have shrunk its table (RFC 7541 section 4.2): follow at once.
  if (DynamicTableSize() > aValue) SetDynamicTableSize(aValue);
}

// Reacts when the table is more than 90% used. It grows to the configured limit if it is below it,
// otherwise it halves. For example, a max of 4096 at the limit with 3700 used (over 3686) becomes
// 2048.
void TduxHTTP2_HPACK::ApplyTableSizePolicy() {
  const std::size_t max = DynamicTableSize();
  if (DynamicTableUsedSize() > max * 9 / 10) {
    if (max < FDynamicTableSizeLimit)
      SetDynamicTableSize(FDynamicTableSizeLimit);
    else
      SetDynamicTableSize(max / 2);
  }
}

// HPACK prefix integer. A value below 2^N-1 fits in the prefix. Otherwise the prefix is all ones
// and the rest follows in 7-bit groups, low group first. For example, 1337 with 5 bits gives 31,
// then 0x9A (26 with the continue bit), then 10.
void TduxHTTP2_HPACK::EncodeInteger(TBytes& aOut, uint8_t aFirstByteBits, int aPrefixBits, uint64_t aValue) {
  const uint64_t max = (1u << aPrefixBits) - 1;
  if (aValue < max) {
    aOut.push_back(static_cast<uint8_t>(aFirstByteBits | aValue));
    return;
  }
  aOut.push_back(static_cast<uint8_t>(aFirstByteBits | max));
  aValue -= max;
  while (aValue >= 128) {
    aOut.push_back(static_cast<uint8_t>((aValue & 0x7f) | 0x80));
    aValue >>= 7;
  }
  aOut.push_back(static_cast<uint8_t>(aValue));
}

// The strategy decides Huffman use. h2huIfSmaller chooses Huffman only when it is strictly
// shorter, so equal lengths stay raw. The top bit of the length byte marks a Huffman string.
void TduxHTTP2_HPACK::EncodeString(TBytes& aOut, std::string_view aText) {
  bool huffman = false;
  std::size_t hlen = 0;
  switch (FHuffmanStrategy) {
    case TduxHPackHuffmanStrategy::h2huNever:
      break;
    case TduxHPackHuffmanStrategy::h2huAlways:
      huffman = true;
      hlen = HuffmanEncodedLength(aText);
      break;
    case TduxHPackHuffmanStrategy::h2huIfSmaller:
      hlen = HuffmanEncodedLength(aText);
      huffman = hlen < aText.size();
      break;
  }
  if (huffman) {
    EncodeInteger(aOut, 0x80, 7, hlen);
    const std::size_t start = aOut.size();
    aOut.resize(start + hlen);
    HuffmanEncodeTo(aText, aOut.data() + start);
  } else {
    EncodeInteger(aOut, 0x00, 7, aText.size());
    aOut.insert(aOut.end(), aText.begin(), aText.end());
  }
}

// Emits at most two updates: the minimum, when it differs from the final size, then the final
// size. For example, setting 0 then 4096 before a block emits 0 and then 4096, so the peer evicts
// everything. Both values are then cleared.
void TduxHTTP2_HPACK::EncodePendingSizeUpdates(TBytes& aOut) {
  if (FTableSizeUpdateMinValue >= 0 && FTableSizeUpdateMinValue != FTableSizeUpdateFinalValue)
    EncodeInteger(aOut, 0x20, 5, static_cast<uint64_t>(FTableSizeUpdateMinValue));
  if (FTableSizeUpdateFinalValue >= 0) EncodeInteger(aOut, 0x20, 5, static_cast<uint64_t>(FTableSizeUpdateFinalValue));
  FTableSizeUpdateMinValue = -1;
  FTableSizeUpdateFinalValue = -1;
}

// Writes one field with the cheapest form available. A full table match becomes a 7-bit index. A
// sensitive field is never indexed. A field that fits in the dynamic table gets incremental
// indexing. Anything else is a literal without indexing.
void TduxHTTP2_HPACK::EncodeField(TBytes& aOut, std::string_view aName, std::string_view aValue, bool aSensitive) {
  bool full = false;
  uint64_t nameHash = 0, fullHash = 0;
  const int index = FHeaderTable.GetBestMatchingIndex(aName, aValue, full, nameHash, fullHash);
  if (full) {
    EncodeInteger(aOut, 0x80, 7, static_cast<uint64_t>(index));
    return;
  }
  bool addToTable = false;
  if (aSensitive) {
    EncodeInteger(aOut, 0x10, 4, static_cast<uint64_t>(index));
  } else if (DynamicTableSize() >= aName.size() + aValue.size() + 32) {
    EncodeInteger(aOut, 0x40, 6, static_cast<uint64_t>(index));
    addToTable = true;
  } else {
    EncodeInteger(aOut, 0x00, 4, static_cast<uint64_t>(index));
  }
  // Index 0 means no usable name index was found, so the name is sent as a literal string.
  if (index == 0) EncodeString(aOut, aName);
  EncodeString(aOut, aValue);
  // Added after the bytes are written and with the same hashes, matching what the peer's decoder
  // does when it reads this field.
  if (addToTable) FHeaderTable.DynamicTable().AddItemHashed(aName, aValue, nameHash, fullHash);
}

// Discards anything in aBuffer past aOffset and writes the block there. Pending table-size updates
// must come first in the block. UsedBytes is the number of bytes written after aOffset.
void TduxHTTP2_HPACK::Encode(TBytes& aBuffer, std::size_t aOffset, const TduxHTTP2_TableEntries& aHeaders,
                             std::size_t& UsedBytes, std::size_t& FieldCount) {
  aBuffer.resize(aOffset);
  if (aBuffer.capacity() < aOffset + kEncodeBufferSize) aBuffer.reserve(aOffset + kEncodeBufferSize);
  EncodePendingSizeUpdates(aBuffer);
  FieldCount = 0;
  for (const auto& e : aHeaders) {
    EncodeField(aBuffer, e.Name(), e.Value(), e.Sensitive());
    ++FieldCount;
  }
  UsedBytes = aBuffer.size() - aOffset;
}

void TduxHTTP2_HPACK::Encode(TBytes& aBuffer, std::size_t aOffset, const TduxHTTP2_HeaderList& aHeaders,
                             std::size_t& UsedBytes, std::size_t& FieldCount) {
  aBuffer.resize(aOffset);
  if (aBuffer.capacity() < aOffset + kEncodeBufferSize) aBuffer.reserve(aOffset + kEncodeBufferSize);
  EncodePendingSizeUpdates(aBuffer);
  FieldCount = 0;
  for (const auto& f : aHeaders) {
    EncodeField(aBuffer, f.Name, f.Value, false);
    ++FieldCount;
  }
  UsedBytes = aBuffer.size() - aOffset;
}

// Reads a prefix integer and advances aPos. The shift check allows five continuation bytes, and
// the sum is then capped at 32 bits. For example, 5-bit prefix bytes 0x1F, 0x9A, 0x0A decode to 31
// + 26 + (10 << 7) = 1337.
uint64_t TduxHTTP2_HPACK::DecodeInteger(const uint8_t* aBuffer, std::size_t& aPos, std::size_t aEnd,
                                        int aPrefixBits) {
  if (aPos >= aEnd) CompressionError(kMsgTruncated);
  // The prefix bits come from the low end of the first byte; the flag bits above them are masked
  // off.
  const uint64_t max = (1u << aPrefixBits) - 1;
  uint64_t value = aBuffer[aPos++] & max;
  if (value < max) return value;
  for (int shift = 0;; shift += 7) {
    if (aPos >= aEnd) CompressionError(kMsgTruncated);
    if (shift > 28) CompressionError(kMsgIntegerTooLarge);
    const uint8_t b = aBuffer[aPos++];
    value += static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  if (value > 0xFFFFFFFFull) CompressionError(kMsgIntegerTooLarge);
  return value;
}

// A negative FMaxHeaderListSize turns the check off. Otherwise the running size of this block plus
// the new field may not exceed the limit.
void TduxHTTP2_HPACK::CheckHeaderListSize(std::size_t aFieldSize) const {
  if (FMaxHeaderListSize < 0) return;
  if (FDecoderHeaderSize + aFieldSize > static_cast<uint64_t>(FMaxHeaderListSize))
    throw TduxHTTP2Exception(Th2ErrorCodes::h2erENHANCE_YOUR_CALM,
                             "HPACK: header list larger than " + std::to_string(FMaxHeaderListSize) + " bytes.");
}

// aTaken is what the field already counts for (the overhead plus the name when a value is read),
// so the list-size check covers the whole field. The length is checked against FMaxStringLength
// and the bytes that remain before anything is decoded.
void TduxHTTP2_HPACK::DecodeString(const uint8_t* aBuffer, std::size_t& aPos, std::size_t aEnd, std::string& aOut,
                                   std::size_t aTaken) {
  if (aPos >= aEnd) CompressionError(kMsgTruncated);
  // The Huffman flag is read before DecodeInteger masks it out of the length prefix.
  const bool huffman = (aBuffer[aPos] & 0x80) != 0;
  const uint64_t length = DecodeInteger(aBuffer, aPos, aEnd, 7);
  if (length > FMaxStringLength) CompressionError(kMsgMaxString);
  if (length > aEnd - aPos) CompressionError(kMsgTruncated);
  const auto n = static_cast<std::size_t>(length);
  // A raw string is as long as its length says: refused before it is copied. A Huffman string is checked once
  // decoded (it is at most 8/5 of its bounded length).
  if (!huffman) CheckHeaderListSize(aTaken + n);
  if (huffman) {
    HuffmanDecodeFast(aBuffer + aPos, n, aOut);
    CheckHeaderListSize(aTaken + aOut.size());
  } else {
    aOut.assign(reinterpret_cast<const char*>(aBuffer + aPos), n);
  }
  aPos += n;
}

// Values beyond 32 bits, 0, and indexes past the dynamic table are all reported as a compression
// error rather than an out_of_range exception.
const TduxHTTP2_TableEntry& TduxHTTP2_HPACK::IndexedEntry(uint64_t aIndex) const {
  const TduxHTTP2_TableEntry* e =
      aIndex > 0xFFFFFFFFull ? nullptr : FHeaderTable.GetItem(static_cast<std::size_t>(aIndex));
  if (e == nullptr) CompressionError(kMsgItemNotFound);
  return *e;
}

// Decodes one field representation starting at aOffset and returns the bytes it used. The first
// byte picks the kind: 1xxxxxxx indexed, 001xxxxx size update, 01xxxxxx literal with indexing,
// 0000xxxx or 0001xxxx literal without indexing or never indexed.
std::size_t TduxHTTP2_HPACK::Decode(const uint8_t* aBuffer, std::size_t aOffset, std::size_t aEnd,
                                    TduxHTTP2_HeaderList& aHeaders) {
  std::size_t pos = aOffset;
  if (pos >= aEnd) CompressionError(kMsgTruncated);
  const uint8_t first = aBuffer[pos];
  if (first & 0x80) {
    // Indexed field.
    const TduxHTTP2_TableEntry& e = IndexedEntry(DecodeInteger(aBuffer, pos, aEnd, 7));
    // One small index can name a large entry again and again: the list's size is checked before the copy.
    CheckHeaderListSize(e.Size());
    auto& f = aHeaders.AddEmpty();
    f.Name.assign(e.Name());
    f.Value.assign(e.Value());
    FDecoderHeaderSize += f.Name.size() + f.Value.size() + kFieldOverhead;
    FDecoderAllowTableSizeUpdates = false;
    return pos - aOffset;
  }
  // A size update adds no field. It is rejected after the first field of a block and above
  // FDynamicTableSizeLimit, and otherwise resizes the table, evicting as needed.
  if ((first & 0xE0) == 0x20) {
    if (!FDecoderAllowTableSizeUpdates) CompressionError(kMsgLateSizeUpdate);
    const uint64_t size = DecodeInteger(aBuffer, pos, aEnd, 5);
    if (size > FDynamicTableSizeLimit) CompressionError(kMsgTableSizeLimit);
    FHeaderTable.SetMaxDynamicTableSize(static_cast<std::size_t>(size));
    return pos - aOffset;
  }
  int prefix;
  // Literal with incremental indexing uses a 6-bit name index. The other two literal forms use 4
  // bits and differ only by bit 0x10, which marks the field as never indexed.
  if ((first & 0xC0) == 0x40) {
    prefix = 6;
    FDecoderAddToTable = true;
    FDecoderSensitive = false;
  } else {
    prefix = 4;
    FDecoderAddToTable = false;
    FDecoderSensitive = (first & 0xF0) == 0x10;
  }
  const uint64_t nameIndex = DecodeInteger(aBuffer, pos, aEnd, prefix);
  // An indexed name is checked against the list-size limit, with the field overhead, before any
  // storage is taken.
  if (nameIndex != 0) CheckHeaderListSize(kFieldOverhead + IndexedEntry(nameIndex).NameLength());
  auto& f = aHeaders.AddEmpty();
  try {
    if (nameIndex == 0)
      DecodeString(aBuffer, pos, aEnd, f.Name, kFieldOverhead);
    else
      f.Name.assign(IndexedEntry(nameIndex).Name());
    DecodeString(aBuffer, pos, aEnd, f.Value, kFieldOverhead + f.Name.size());
  } catch (...) {
    // A field that is refused is not part of the list.
    aHeaders.Delete(aHeaders.Count() - 1);
    throw;
  }
  FDecoderHeaderSize += f.Name.size() + f.Value.size() + kFieldOverhead;
  FDecoderAllowTableSizeUpdates = false;
  // The field's own copies are added: the entry it names may be evicted on the way.
  if (FDecoderAddToTable) FHeaderTable.AddItem(f.Name, f.Value);
  return pos - aOffset;
}

// Decodes a whole header block into aHeaders after clearing it. It resets the list-size count and
// allows size updates again until the first field.
void TduxHTTP2_HPACK::DecodeBlock(const uint8_t* aData, std::size_t aSize, TduxHTTP2_HeaderList& aHeaders) {
  aHeaders.Clear();
  FDecoderHeaderSize = 0;
  FDecoderAllowTableSizeUpdates = true;
  std::size_t pos = 0;
  while (pos < aSize) {
    const std::size_t before = aHeaders.Count();
    pos += Decode(aData, pos, aSize, aHeaders);
    // Only a representation that added a field is checked, because size updates add none.
    if (aHeaders.Count() > before && aHeaders[aHeaders.Count() - 1].Name.empty()) CompressionError(kMsgEmptyName);
  }
}

// aLength is used as the end position in aBuffer, not as a count: the block is the bytes from
// aOffset up to aLength. Equal values decode an empty block, which only clears aHeaders.
void TduxHTTP2_HPACK::Decode(const TBytes& aBuffer, std::size_t aOffset, std::size_t aLength,
                             TduxHTTP2_HeaderList& aHeaders) {
  if (aLength > aBuffer.size() || aOffset > aLength) throw std::out_of_range("Header block range out of bounds");
  DecodeBlock(aBuffer.data() + aOffset, aLength - aOffset, aHeaders);
}
