#include "duxJSON.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <memory>
#include <charconv>
#include <cstring>
#include <mutex>
#include <stdexcept>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendHex4(std::string& aOut, unsigned aUnit) {
  const char buf[6] = {'\\', 'u', kHexDigits[(aUnit >> 12) & 15], kHexDigits[(aUnit >> 8) & 15],
                       kHexDigits[(aUnit >> 4) & 15], kHexDigits[aUnit & 15]};
  aOut.append(buf, 6);
}

void AppendUTF8(std::string& aOut, char32_t aCP) {
  if (aCP < 0x80) {
    aOut += static_cast<char>(aCP);
  } else if (aCP < 0x800) {
    const char buf[2] = {static_cast<char>(0xC0 | (aCP >> 6)), static_cast<char>(0x80 | (aCP & 0x3F))};
    aOut.append(buf, 2);
  } else if (aCP < 0x10000) {
    const char buf[3] = {static_cast<char>(0xE0 | (aCP >> 12)), static_cast<char>(0x80 | ((aCP >> 6) & 0x3F)),
                         static_cast<char>(0x80 | (aCP & 0x3F))};
    aOut.append(buf, 3);
  } else {
    const char buf[4] = {static_cast<char>(0xF0 | (aCP >> 18)), static_cast<char>(0x80 | ((aCP >> 12) & 0x3F)),
                         static_cast<char>(0x80 | ((aCP >> 6) & 0x3F)), static_cast<char>(0x80 | (aCP & 0x3F))};
    aOut.append(buf, 4);
  }
}

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when it is not well formed.
// Overlong forms, surrogates and code points past U+10FFFF are not well formed.
int UTF8SequenceLength(const unsigned char* p, const unsigned char* aEnd) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](int k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + k < aEnd && p[k] >= lo && p[k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

char32_t DecodeUTF8(const unsigned char* p, int aLen) {
  switch (aLen) {
    case 1: return p[0];
    case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
             (p[3] & 0x3F);
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hexadecimal digits at aRaw[i..i+3] as a number, or -1.
int Hex4At(std::string_view aRaw, std::size_t i) {
  if (i + 4 > aRaw.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const int d = HexValue(aRaw[k]);
    if (d < 0) return -1;
    v = (v << 4) | d;
  }
  return v;
}

void AppendValueText(std::string& aOut, const TduxJSONValue& aValue) {
  switch (aValue.index()) {
    case 0:
      aOut += *std::get_if<std::string>(&aValue);
      break;
    case 1: {
      char buf[16];
      const auto r = std::to_chars(buf, buf + sizeof buf, *std::get_if<int32_t>(&aValue));
      aOut.append(buf, r.ptr);
      break;
    }
    case 2: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, *std::get_if<int64_t>(&aValue));
      aOut.append(buf, r.ptr);
      break;
    }
    default: {
      // to_chars ignores the locale, so the decimal separator is always a full stop.
      char buf[64];
      const auto r =
          std::to_chars(buf, buf + sizeof buf, *std::get_if<double>(&aValue), std::chars_format::general, 15);
      aOut.append(buf, r.ptr);
      break;
    }
  }
}

bool IsEmbeddedJSON(std::string_view aText) { return !aText.empty() && (aText[0] == '{' || aText[0] == '['); }

}  // namespace

// ---- The reading: shared text, index and node memory -------------------------------------------------

// One per Read: a copy of the text that every node read refers to, the index of its structure, and the
// memory of the nodes and child documents made from the index, handed out in blocks. The reading lives
// as long as any of those: each node and child document holds one reference through its shared_ptr
// control block (the allocator below), and each document still to make its nodes holds one more.
struct TduxJSONReading {
  explicit TduxJSONReading(std::string aText) : FOwned(std::move(aText)), FText(FOwned.data()), FSize(FOwned.size()) {}
  TduxJSONReading(const TduxJSONReading&) = delete;
  TduxJSONReading& operator=(const TduxJSONReading&) = delete;
  ~TduxJSONReading() {
    for (void* block : FBlocks) ::operator delete(block);
  }

  // Documents of one reading may make their nodes on different threads at once; the block memory is the
  // one thing they share that changes, so it is taken under FLock. The references handed out meanwhile
  // join the count when the lock is left (TMaking), before any of them can be released.
  void* Allocate(std::size_t aBytes) {
    aBytes = (aBytes + kAlign - 1) & ~(kAlign - 1);
    if (static_cast<std::size_t>(FLimit - FNext) < aBytes) NewBlock(aBytes);
    void* p = FNext;
    FNext += aBytes;
    ++FNewRefs;
    return p;
  }

  // One more document still to make its nodes (a copy of one); the caller already holds a reference.
  void Hold() { FRefs.fetch_add(1, std::memory_order_relaxed); }

  // One node, child document or document still to make its nodes has gone; any thread.
  void Release() {
    if (FRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Holds the lock while one document makes its nodes, and counts the references taken meanwhile.
  class TMaking {
  public:
    explicit TMaking(TduxJSONReading& aReading) : FReading(aReading), FLock(aReading.FLock) {}
    ~TMaking() {
      FReading.FRefs.fetch_add(FReading.FNewRefs, std::memory_order_relaxed);
      FReading.FNewRefs = 0;
    }
    // A child document that will make its own nodes keeps the reading too.
    void Keep() { ++FReading.FNewRefs; }

  private:
    TduxJSONReading& FReading;
    std::lock_guard<std::mutex> FLock;
  };

  std::string FOwned;  // never changed after construction, so FText stays valid
  const char* FText;
  std::size_t FSize;
  std::vector<TduxJSONTapeEntry> FTape;  // filled by Read, never changed after

private:
  static constexpr std::size_t kAlign = alignof(std::max_align_t) < 16 ? alignof(std::max_align_t) : 16;
  static constexpr std::size_t kBlock = 64 * 1024 - 64;  // stays below the allocator's mapping threshold

  void NewBlock(std::size_t aAtLeast) {
    const std::size_t size = aAtLeast > kBlock ? aAtLeast : kBlock;
    FBlocks.reserve(FBlocks.size() + 1);
    char* block = static_cast<char*>(::operator new(size));
    FBlocks.push_back(block);
    FNext = block;
    FLimit = block + size;
  }

  std::mutex FLock;
  std::vector<void*> FBlocks;  // guarded by FLock, as are the three below
  char* FNext = nullptr;
  char* FLimit = nullptr;
  int64_t FNewRefs = 0;
  std::atomic<int64_t> FRefs{1};  // the document read
};

namespace {

template <class T>
class TArenaAllocator {
public:
  using value_type = T;
  explicit TArenaAllocator(TduxJSONReading* aArena) noexcept : FArena(aArena) {}
  template <class U>
  TArenaAllocator(const TArenaAllocator<U>& aOther) noexcept : FArena(aOther.Arena()) {}

  T* allocate(std::size_t n) { return static_cast<T*>(FArena->Allocate(n * sizeof(T))); }
  void deallocate(T*, std::size_t) noexcept { FArena->Release(); }
  TduxJSONReading* Arena() const noexcept { return FArena; }
  template <class U>
  bool operator==(const TArenaAllocator<U>& aOther) const noexcept {
    return FArena == aOther.Arena();
  }

private:
  TduxJSONReading* FArena;
};

}  // namespace

// ---- Reader and writer ---------------------------------------------------------------------------

struct TduxJSONIO {
  const char* FPos;
  const char* FEnd;
  int FDepth;
  std::vector<TduxJSONTapeEntry>& FTape;

  static bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f'; }

  // Blanks are TAB, LF, FF, CR and SPACE (not VT); '#' starts a comment up to the next LF.
  void SkipBlanks() {
    while (FPos < FEnd) {
      const char c = *FPos;
      if (static_cast<unsigned char>(c) > ' ' && c != '#') return;
      if (c == '#') {
        const void* lf = std::memchr(FPos, '\n', static_cast<std::size_t>(FEnd - FPos));
        FPos = lf ? static_cast<const char*>(lf) : FEnd;
      } else if (IsBlank(c)) {
        ++FPos;
        if (c != '\n') continue;
        // A line break and its indentation: the usual run, spaces taken eight at a time.
        if constexpr (std::endian::native == std::endian::little) {
          while (FEnd - FPos >= 8) {
            uint64_t w;
            std::memcpy(&w, FPos, 8);
            w ^= 0x2020202020202020ULL;
            if (w) {
              FPos += std::countr_zero(w) >> 3;
              break;
            }
            FPos += 8;
          }
        }
      } else {
        return;
      }
    }
  }

  // First double quote or reverse solidus at or after s, or aEnd.
  static const char* FindQuoteOrBackslash(const char* s, const char* aEnd) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (aEnd - s >= 16) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      const unsigned hit = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash))));
      if (hit) return s + std::countr_zero(hit);
      s += 16;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
      constexpr uint64_t kOnes = 0x0101010101010101ULL;
      constexpr uint64_t kHigh = 0x8080808080808080ULL;
      while (aEnd - s >= 8) {
        uint64_t w;
        std::memcpy(&w, s, 8);
        const uint64_t q = w ^ (kOnes * '"');
        const uint64_t b = w ^ (kOnes * '\\');
        // The lowest flagged byte is exact: it is the first zero byte of q or b.
        const uint64_t hit = ((q - kOnes) & ~q & kHigh) | ((b - kOnes) & ~b & kHigh);
        if (hit) return s + (std::countr_zero(hit) >> 3);
        s += 8;
      }
    }
    while (s < aEnd && *s != '"' && *s != '\\') ++s;
    return s;
  }

  // A string token at FPos (a double quote); aRaw gets the characters between the quotes as they stand.
  bool ReadStringAtQuote(std::string_view& aRaw) {
    const char* start = FPos + 1;
    const char* s = start;
    for (;;) {
      s = FindQuoteOrBackslash(s, FEnd);
      if (s >= FEnd) return false;
      if (*s == '"') {
        aRaw = std::string_view(start, static_cast<std::size_t>(s - start));
        FPos = s + 1;
        return true;
      }
      if (FEnd - s < 2) return false;  // a reverse solidus as the last character
      if (s[1] != 'u') {
        s += 2;
        continue;
      }
      // "\u" steps over four more characters (UTF-16 code units), whatever they are, as long as there
      // are four; the fast path covers the usual four ASCII digits.
      s += 2;
      if (FEnd - s >= 4 && ((static_cast<unsigned char>(s[0]) | static_cast<unsigned char>(s[1]) |
                             static_cast<unsigned char>(s[2]) | static_cast<unsigned char>(s[3])) < 0x80)) {
        s += 4;
        continue;
      }
      int units = 0;
      while (units < 4 && s < FEnd) {
        const auto* u = reinterpret_cast<const unsigned char*>(s);
        int len = UTF8SequenceLength(u, reinterpret_cast<const unsigned char*>(FEnd));
        if (len == 0) len = 1;
        units += len == 4 ? 2 : 1;
        s += len;
      }
      if (units < 4) return false;
    }
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Optional sign, digits, optional fraction, optional exponent; every digit run must be present.
  bool ReadNumber(std::string_view& aRaw) {
    const char* s = FPos;
    if (*s == '+' || *s == '-') ++s;
    const char* d = s;
    while (s < FEnd && IsDigit(*s)) ++s;
    if (s == d) return false;
    if (s < FEnd && *s == '.') {
      d = ++s;
      while (s < FEnd && IsDigit(*s)) ++s;
      if (s == d) return false;
    }
    if (s < FEnd && (*s == 'e' || *s == 'E')) {
      ++s;
      if (s < FEnd && (*s == '+' || *s == '-')) ++s;
      d = s;
      while (s < FEnd && IsDigit(*s)) ++s;
      if (s == d) return false;
    }
    aRaw = std::string_view(FPos, static_cast<std::size_t>(s - FPos));
    FPos = s;
    return true;
  }

  bool MatchWord(std::string_view aWord) {
    if (static_cast<std::size_t>(FEnd - FPos) < aWord.size()) return false;
    for (std::size_t i = 0; i < aWord.size(); ++i) {
      if ((FPos[i] | 0x20) != aWord[i]) return false;
    }
    FPos += aWord.size();
    return true;
  }

  // aValue is a span of the reading's text, or one of the literal words (static text). Sizes fit: Read
  // takes texts below 4 GiB only.
  std::size_t Append(std::string_view aName, TduxJSONtype aType, std::string_view aValue) {
    FTape.push_back(TduxJSONTapeEntry{aName.data(), aValue.data(), static_cast<uint32_t>(aName.size()),
                                      static_cast<uint32_t>(aValue.size()), 1, aType});
    return FTape.size() - 1;
  }

  bool ReadValue(std::string_view aName, uint32_t& aCount) {
    SkipBlanks();
    if (FPos >= FEnd) return false;
    std::string_view raw;
    // Strings first: most values of a reply are.
    if (*FPos == '"') {
      if (!ReadStringAtQuote(raw)) return false;
      Append(aName, TduxJSONtype::duxJSONString, raw);
      ++aCount;
      return true;
    }
    switch (*FPos) {
      case '+': case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (!ReadNumber(raw)) return false;
        Append(aName, TduxJSONtype::duxJSONNumber, raw);
        break;
      case 'f': case 'F':
        if (!MatchWord("false")) return false;
        Append(aName, TduxJSONtype::duxJSONBoolean, "false");
        break;
      case 't': case 'T':
        if (!MatchWord("true")) return false;
        Append(aName, TduxJSONtype::duxJSONBoolean, "true");
        break;
      case 'n': case 'N':
        if (!MatchWord("null")) return false;
        Append(aName, TduxJSONtype::duxJSONNull, "null");
        break;
      case '[':
      case '{': {
        // The depth limit keeps hostile input from exhausting the stack; deeper text is a failure.
        if (FDepth >= TduxJSON::MaxDepth) return false;
        ++aCount;
        ++FDepth;
        const bool ok = ReadContainer(aName, *FPos == '[');
        --FDepth;
        return ok;
      }
      default:
        return false;
    }
    ++aCount;
    return true;
  }

  // A container at FPos ('{' or '['), or where one should be: its entry stays with whatever content was
  // read before a failure.
  bool ReadContainer(std::string_view aName, bool aIsArray) {
    const std::size_t at =
        Append(aName, aIsArray ? TduxJSONtype::duxJSONList : TduxJSONtype::duxJSONObject, std::string_view());
    uint32_t count = 0;
    const bool ok = aIsArray ? ReadElements(count) : ReadMembers(count);
    TduxJSONTapeEntry& entry = FTape[at];
    entry.FSize = count;
    entry.FSpan = static_cast<uint32_t>(FTape.size() - at);
    return ok;
  }

  bool ReadMembers(uint32_t& aCount) {
    SkipBlanks();
    if (FPos >= FEnd || *FPos != '{') return false;
    ++FPos;
    while (FPos < FEnd) {
      SkipBlanks();
      if (FPos >= FEnd) return false;
      if (*FPos == '}') {
        ++FPos;
        return true;
      }
      std::string_view name;
      if (*FPos != '"' || !ReadStringAtQuote(name)) return false;
      // The usual spacing, '"name": value,', is taken before asking SkipBlanks for more.
      if (FPos >= FEnd || *FPos != ':') {
        SkipBlanks();
        if (FPos >= FEnd || *FPos != ':') return false;
      }
      ++FPos;
      if (FPos < FEnd && *FPos == ' ') ++FPos;
      if (!ReadValue(name, aCount)) return false;
      if (FPos < FEnd && *FPos != ',') SkipBlanks();
      if (FPos < FEnd && *FPos == ',') ++FPos;
    }
    return false;
  }

  bool ReadElements(uint32_t& aCount) {
    SkipBlanks();
    if (FPos >= FEnd || *FPos != '[') return false;
    ++FPos;
    while (FPos < FEnd) {
      SkipBlanks();
      if (FPos >= FEnd) return false;
      if (*FPos == ']') {
        ++FPos;
        return true;
      }
      if (!ReadValue(std::string_view(), aCount)) return false;
      if (FPos < FEnd && *FPos != ',') SkipBlanks();
      if (FPos < FEnd && *FPos == ',') ++FPos;
    }
    return false;
  }

  // ---- making nodes from the index ----

  // aDoc's node list from its entry; from here on its nodes hold the reading, not aDoc.
  static void MakeNodes(const TduxJSON& aDoc) {
    const TduxJSONTapeEntry* container = aDoc.FTape;
    TduxJSONReading& reading = *aDoc.FReading;
    std::vector<IduxObjectJSON> nodes;
    nodes.reserve(container->FSize);
    {
      TduxJSONReading::TMaking making(reading);
      const TArenaAllocator<TduxObjectJSON> allocator(&reading);
      const TduxJSONTapeEntry* end = container + container->FSpan;
      for (const TduxJSONTapeEntry* entry = container + 1; entry < end; entry += entry->FSpan) {
        TduxObjectJSON& node = *nodes.emplace_back(std::allocate_shared<TduxObjectJSON>(allocator));
        if (entry->FNameSize) node.FName.assign(entry->FName, entry->FNameSize);
        node.FJSONType = entry->FType;
        if (entry->FType != TduxJSONtype::duxJSONObject && entry->FType != TduxJSONtype::duxJSONList) {
          node.FRaw = entry->FValue;
          node.FRawSize = entry->FSize;
          continue;
        }
        node.FJSONObject = std::allocate_shared<TduxJSON>(TArenaAllocator<TduxJSON>(&reading));
        TduxJSON& child = *node.FJSONObject;
        child.FIsArray = entry->FType == TduxJSONtype::duxJSONList;
        if (entry->FSize) {
          child.FTape = entry;
          child.FReading = &reading;
          making.Keep();
        }
      }
    }
    aDoc.FData = std::move(nodes);
    aDoc.DropReading();
  }

  // ---- writing ----

  static void WriteNamePrefix(std::string& aOut, std::string_view aName) {
    aOut += '"';
    aOut += aName;
    aOut.append("\":", 2);
  }

  // The content of a container still in the index, as its nodes would write it: nothing in the index
  // writes an empty text or ends with a comma, so every value gets one before it but the first.
  static void WriteTapeNodes(std::string& aOut, const TduxJSONTapeEntry* aContainer, bool aInArray) {
    const TduxJSONTapeEntry* first = aContainer + 1;
    const TduxJSONTapeEntry* end = aContainer + aContainer->FSpan;
    for (const TduxJSONTapeEntry* entry = first; entry < end; entry += entry->FSpan) {
      if (entry != first) aOut += ',';
      if (!aInArray) WriteNamePrefix(aOut, std::string_view(entry->FName, entry->FNameSize));
      switch (entry->FType) {
        case TduxJSONtype::duxJSONObject:
          aOut += '{';
          WriteTapeNodes(aOut, entry, false);
          aOut += '}';
          break;
        case TduxJSONtype::duxJSONList:
          aOut += '[';
          WriteTapeNodes(aOut, entry, true);
          aOut += ']';
          break;
        case TduxJSONtype::duxJSONString:
          aOut += '"';
          aOut.append(entry->FValue, entry->FSize);
          aOut += '"';
          break;
        default:
          aOut.append(entry->FValue, entry->FSize);
          break;
      }
    }
  }

  // Nodes separated by commas. A node that writes nothing (an undefined one) gets no comma either,
  // so the text stays valid JSON.
  static void WriteNodes(std::string& aOut, const std::vector<IduxObjectJSON>& aNodes, bool aInArray) {
    bool first = true;
    for (const IduxObjectJSON& node : aNodes) {
      const std::size_t mark = aOut.size();
      if (!first && aOut.back() != ',') aOut += ',';
      const std::size_t start = aOut.size();
      WriteNode(aOut, *node, aInArray);
      if (aOut.size() == start) {
        aOut.resize(mark);
      } else {
        first = false;
      }
    }
  }

  // A document's nodes, or its part of the index while it has made none.
  static void WriteContent(std::string& aOut, const TduxJSON& aDoc, bool aInArray) {
    if (aDoc.FTape) {
      WriteTapeNodes(aOut, aDoc.FTape, aInArray);
    } else {
      WriteNodes(aOut, aDoc.FData, aInArray);
    }
  }

  static void WriteDocument(std::string& aOut, const TduxJSON& aDoc) {
    aOut += aDoc.FIsArray ? '[' : '{';
    WriteContent(aOut, aDoc, aDoc.FIsArray);
    aOut += aDoc.FIsArray ? ']' : '}';
  }

  static void WriteNode(std::string& aOut, const TduxObjectJSON& aNode, bool aInArray) {
    switch (aNode.FJSONType) {
      case TduxJSONtype::duxJSONObject:
        if (!aInArray) WriteNamePrefix(aOut, aNode.FName);
        if (aNode.FJSONObject) {
          WriteDocument(aOut, *aNode.FJSONObject);
        } else {
          aOut.append("{}", 2);
        }
        break;
      case TduxJSONtype::duxJSONList:
        // Outside an array every member carries its name, the empty name too: {"":[1]} stays valid.
        if (!aInArray) WriteNamePrefix(aOut, aNode.FName);
        aOut += '[';
        if (aNode.FJSONObject) WriteContent(aOut, *aNode.FJSONObject, true);
        aOut += ']';
        break;
      case TduxJSONtype::duxJSONString: {
        if (!aInArray) WriteNamePrefix(aOut, aNode.FName);
        std::string converted;
        std::string_view text;
        if (aNode.FRaw || aNode.FValue.index() == 0) {
          text = aNode.TextView();
        } else {
          converted = JSONValueToText(aNode.FValue);
          text = converted;
        }
        if (aNode.FQuoted && (text.empty() || text[0] != '"')) {
          aOut += '"';
          aOut += text;
          aOut += '"';
        } else {
          aOut += text;
        }
        break;
      }
      case TduxJSONtype::duxJSONNumber: {
        if (!aInArray) WriteNamePrefix(aOut, aNode.FName);
        if (aNode.FRaw) {  // a number as read: digits, signs, a full stop and an exponent only
          aOut.append(aNode.FRaw, aNode.FRawSize);
          break;
        }
        const std::size_t at = aOut.size();
        AppendValueText(aOut, aNode.FValue);
        // A number stored as text with a decimal comma still goes out with a full stop.
        if (aNode.FValue.index() == 0) {
          for (std::size_t i = at; i < aOut.size(); ++i) {
            if (aOut[i] == ',') aOut[i] = '.';
          }
        }
        break;
      }
      case TduxJSONtype::duxJSONBoolean:
        if (!aInArray) WriteNamePrefix(aOut, aNode.FName);
        if (aNode.FRaw) {
          aOut.append(aNode.FRaw, aNode.FRawSize);
        } else {
          AppendValueText(aOut, aNode.FValue);
        }
        break;
      case TduxJSONtype::duxJSONNull:
        if (!aInArray) WriteNamePrefix(aOut, aNode.FName);
        aOut.append("null", 4);
        break;
      case TduxJSONtype::duxJSONUndefined:
        break;
    }
  }
};

// ---- Free functions ------------------------------------------------------------------------------

std::string JSONValueToText(const TduxJSONValue& aValue) {
  if (const std::string* s = std::get_if<std::string>(&aValue)) return *s;
  std::string out;
  AppendValueText(out, aValue);
  return out;
}

std::string EscapeJSONString(std::string_view aText) {
  std::string out;
  out.reserve(aText.size() + aText.size() / 8 + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(aText.data());
  const auto* end = p + aText.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x80) {
      const int len = UTF8SequenceLength(p, end);
      if (len == 0) {
        AppendHex4(out, 0xFFFD);
        ++p;
        continue;
      }
      char32_t cp = DecodeUTF8(p, len);
      p += len;
      if (cp >= 0x10000) {
        cp -= 0x10000;
        AppendHex4(out, 0xD800 + (cp >> 10));
        AppendHex4(out, 0xDC00 + (cp & 0x3FF));
      } else {
        AppendHex4(out, cp);
      }
      continue;
    }
    ++p;
    switch (c) {
      case '\b': out.append("\\b", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '"':
      case '/':
      case '\\':
        out += '\\';
        out += static_cast<char>(c);
        break;
      default:
        if (c < 0x20) {
          AppendHex4(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string JSONUnescape(std::string_view aRaw) {
  std::string out;
  out.reserve(aRaw.size());
  std::size_t i = 0;
  const std::size_t n = aRaw.size();
  while (i < n) {
    const std::size_t bs = aRaw.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(aRaw.data() + i, n - i);
      break;
    }
    out.append(aRaw.data() + i, bs - i);
    i = bs;
    if (i + 1 >= n) {  // a reverse solidus at the very end stays
      out += '\\';
      break;
    }
    const char c = aRaw[i + 1];
    char simple = 0;
    switch (c) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      default: break;
    }
    if (simple) {
      out += simple;
      i += 2;
      continue;
    }
    if (c != 'u') {  // unknown escape: kept as written
      out.append(aRaw.data() + i, 2);
      i += 2;
      continue;
    }
    const int unit = Hex4At(aRaw, i + 2);
    if (unit < 0) {  // "\u" without four hexadecimal digits: kept as written
      out.append(aRaw.data() + i, 2);
      i += 2;
      continue;
    }
    i += 6;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < n && aRaw[i] == '\\' && aRaw[i + 1] == 'u') {
        const int low = Hex4At(aRaw, i + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          AppendUTF8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00));
          i += 6;
          continue;
        }
      }
      AppendUTF8(out, 0xFFFD);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      AppendUTF8(out, 0xFFFD);
    } else {
      AppendUTF8(out, static_cast<char32_t>(unit));
    }
  }
  return out;
}

// ---- TduxObjectJSON ------------------------------------------------------------------------------

IduxJSON TduxObjectJSON::JSONObject() {
  if (!FJSONObject) {
    FJSONObject = std::make_shared<TduxJSON>();
    if (FJSONType != TduxJSONtype::duxJSONList) FJSONType = TduxJSONtype::duxJSONObject;
  }
  return FJSONObject;
}

IduxObjectJSON TduxObjectJSON::GetNode(std::string_view aName) { return JSONObject()->GetNode(aName); }

void TduxObjectJSON::SetNode(std::string_view aName, IduxObjectJSON aValue) {
  JSONObject()->SetNode(aName, std::move(aValue));
}

IduxObjectJSON TduxObjectJSON::GetItem(int32_t i) { return JSONObject()->GetItem(i); }

void TduxObjectJSON::SetItem(int32_t i, IduxObjectJSON aValue) { JSONObject()->SetItem(i, std::move(aValue)); }

TduxJSONValue TduxObjectJSON::Value() {
  switch (FJSONType) {
    case TduxJSONtype::duxJSONObject:
    case TduxJSONtype::duxJSONList:
      return AsText();
    default:
      if (FRaw) return std::string(FRaw, FRawSize);
      return FValue;
  }
}

std::string TduxObjectJSON::AsText() {
  switch (FJSONType) {
    case TduxJSONtype::duxJSONObject:
      return JSONObject()->Text();
    case TduxJSONtype::duxJSONList: {
      const IduxJSON doc = JSONObject();
      doc->SetIsArray(true);
      return doc->Text();
    }
    default:
      if (FRaw) return std::string(FRaw, FRawSize);
      return JSONValueToText(FValue);
  }
}

const TduxJSONValue& TduxObjectJSON::StoredValue() const {
  if (FRaw) {
    FValue = std::string(FRaw, FRawSize);
    FRaw = nullptr;
  }
  return FValue;
}

std::string_view TduxObjectJSON::TextView() const {
  if (FRaw) return std::string_view(FRaw, FRawSize);
  if (const std::string* s = std::get_if<std::string>(&FValue)) return *s;
  return {};
}

int32_t TduxObjectJSON::Count() const { return FJSONObject ? FJSONObject->Count() : 0; }

// ---- TduxJSON ------------------------------------------------------------------------------------

namespace {

[[noreturn]] void ThrowIndex(int32_t i) {
  throw std::out_of_range("List index out of bounds (" + std::to_string(i) + ")");
}

}  // namespace

TduxJSON::~TduxJSON() { DropReading(); }

void TduxJSON::MakeNodes() const { TduxJSONIO::MakeNodes(*this); }

void TduxJSON::DropReading() const {
  if (TduxJSONReading* reading = FReading) {
    FTape = nullptr;
    FReading = nullptr;
    reading->Release();
  }
}

int32_t TduxJSON::Count() const {
  return static_cast<int32_t>(FTape ? FTape->FSize : FData.size());
}

void TduxJSON::Clear() {
  FData.clear();
  DropReading();
}

IduxObjectJSON TduxJSON::FindStored(std::string_view aStoredName) const {
  for (const IduxObjectJSON& node : Data()) {
    if (node->FName == aStoredName) return node;
  }
  return {};
}

IduxObjectJSON TduxJSON::GetNode(std::string_view aName) const { return FindStored(aName); }

IduxJSON TduxJSON::Copy() const {
  IduxJSON out = Create();
  out->Assign(*this);
  return out;
}

void TduxJSON::Assign(const TduxJSON& aSource) {
  if (&aSource == this) return;
  FIsArray = aSource.FIsArray;
  FEscapeStrings = aSource.FEscapeStrings;
  if (aSource.FTape) {
    // The index never changes after Read, so a document that has made no nodes yet is copied by sharing
    // its part of the index: the copy makes nodes of its own when asked. This is what keeps a page's items
    // from costing a copy of every value of the page.
    TduxJSONReading* reading = aSource.FReading;
    const TduxJSONTapeEntry* tape = aSource.FTape;
    reading->Hold();
    std::vector<IduxObjectJSON> old;
    old.swap(FData);
    DropReading();
    FTape = tape;
    FReading = reading;
    return;  // aSource may be held only through old: it goes no earlier than here
  }
  std::vector<IduxObjectJSON> data;
  data.reserve(aSource.FData.size());
  for (const IduxObjectJSON& node : aSource.FData) {
    IduxObjectJSON c = TduxObjectJSON::Create();
    c->FName = node->FName;
    c->FJSONType = node->FJSONType;
    c->FQuoted = node->FQuoted;
    if (node->FRaw) {
      c->FValue = std::string(node->FRaw, node->FRawSize);
    } else {
      c->FValue = node->FValue;
    }
    // The depth is bounded by what Read accepts (MaxDepth) or by what the caller built.
    if (node->FJSONObject) c->FJSONObject = node->FJSONObject->Copy();
    data.push_back(std::move(c));
  }
  // aSource may be held only through a node of this document: it goes no earlier than here.
  FData.swap(data);
  DropReading();
}

void TduxJSON::SetNode(std::string_view aName, IduxObjectJSON aValue) {
  if (!aValue) return;
  for (IduxObjectJSON& node : Data()) {
    if (node->FName == aName) {
      node = std::move(aValue);
      return;
    }
  }
}

IduxObjectJSON TduxJSON::GetItem(int32_t i) const {
  if (i < 0) ThrowIndex(i);
  const std::vector<IduxObjectJSON>& nodes = Data();
  if (static_cast<std::size_t>(i) >= nodes.size()) return {};
  return nodes[static_cast<std::size_t>(i)];
}

void TduxJSON::SetItem(int32_t i, IduxObjectJSON aValue) {
  if (i < 0) ThrowIndex(i);
  std::vector<IduxObjectJSON>& nodes = Data();
  if (!aValue || static_cast<std::size_t>(i) >= nodes.size()) return;
  nodes[static_cast<std::size_t>(i)] = std::move(aValue);
}

IduxObjectJSON TduxJSON::AddScalar(std::string_view aName, TduxJSONtype aType, TduxJSONValue&& aValue) {
  std::string name = FEscapeStrings ? EscapeJSONString(aName) : std::string(aName);
  if (IduxObjectJSON found = FindStored(name)) {
    found->SetValue(std::move(aValue));
    return found;
  }
  IduxObjectJSON node = std::make_shared<TduxObjectJSON>();
  node->FName = std::move(name);
  node->FJSONType = aType;
  node->FValue = std::move(aValue);
  FData.push_back(node);
  return node;
}

IduxObjectJSON TduxJSON::AddPair(std::string_view aName, std::string_view aValue) {
  // Embedded JSON is written as it stands; escaping it would break it.
  const bool embedded = IsEmbeddedJSON(aValue);
  std::string value = FEscapeStrings && !embedded ? EscapeJSONString(aValue) : std::string(aValue);
  const std::size_t before = Data().size();
  IduxObjectJSON node = AddScalar(aName, TduxJSONtype::duxJSONString, std::move(value));
  if (FData.size() != before && embedded) node->FQuoted = false;
  return node;
}

IduxObjectJSON TduxJSON::AddPair(std::string_view aName, int32_t aValue) {
  return AddScalar(aName, TduxJSONtype::duxJSONNumber, aValue);
}

IduxObjectJSON TduxJSON::AddPair(std::string_view aName, int64_t aValue) {
  return AddScalar(aName, TduxJSONtype::duxJSONNumber, aValue);
}

IduxObjectJSON TduxJSON::AddPair(std::string_view aName, double aValue) {
  return AddScalar(aName, TduxJSONtype::duxJSONNumber, aValue);
}

IduxObjectJSON TduxJSON::AddPair(std::string_view aName, bool aValue) {
  return AddScalar(aName, TduxJSONtype::duxJSONBoolean, std::string(aValue ? "true" : "false"));
}

IduxObjectJSON TduxJSON::AddPair(std::string_view aName) {
  return AddScalar(aName, TduxJSONtype::duxJSONNull, std::string());
}

IduxObjectJSON TduxJSON::AddContainer(std::string_view aName, TduxJSONtype aType, std::string_view aText) {
  std::string name = FEscapeStrings ? EscapeJSONString(aName) : std::string(aName);
  IduxObjectJSON node = FindStored(name);
  if (!node) {
    node = std::make_shared<TduxObjectJSON>();
    node->FName = std::move(name);
    FData.push_back(node);
  }
  // A fresh child document: a handle still held on the old content keeps that content.
  node->FJSONType = aType;
  node->FJSONObject = std::make_shared<TduxJSON>();
  node->FJSONObject->Read(aText);
  return node;
}

IduxObjectJSON TduxJSON::AddObject(std::string_view aName, std::string_view aValue) {
  return AddContainer(aName, TduxJSONtype::duxJSONObject, aValue);
}

IduxObjectJSON TduxJSON::AddArray(std::string_view aName, std::string_view aValue) {
  return AddContainer(aName, TduxJSONtype::duxJSONList, aValue);
}

void TduxJSON::Read(std::string_view aText) {
  // The index keeps sizes and positions in 32 bits; a larger text is not even copied.
  if (aText.size() > UINT32_MAX) {
    Clear();
    FIsArray = false;
    return;
  }
  Read(std::string(aText));
}

void TduxJSON::Read(std::string&& aText) {
  Clear();
  FIsArray = false;
  if (aText.size() > UINT32_MAX) return;
  // The text and its index, shared by every node made from them (see TduxJSONReading).
  auto reading = std::make_unique<TduxJSONReading>(std::move(aText));
  const std::string_view text(reading->FText, reading->FSize);
  std::vector<TduxJSONTapeEntry>& tape = reading->FTape;
  // About one value for every 24 characters of indented service replies; the vector grows if not.
  tape.reserve(text.size() / 24 + 16);
  TduxJSONIO reader{text.data(), text.data() + text.size(), 1, tape};
  // No blanks are skipped before this test: only a text that starts with '[' is an array.
  FIsArray = !text.empty() && text[0] == '[';
  reader.ReadContainer(std::string_view(), FIsArray);
  if (tape[0].FSize == 0) return;  // nothing read: no node will refer to the text
  FTape = tape.data();
  FReading = reading.release();
}

std::string TduxJSON::Text() const {
  std::string out;
  if (Count() == 0) {
    out = FIsArray ? "[]" : "{}";
    return out;
  }
  // A document still in its reading's index writes about as much as it took there.
  if (!FTape) {
    out.reserve(256);
  } else if (FTape == FReading->FTape.data()) {
    out.reserve(FReading->FSize);
  } else {
    out.reserve(std::size_t(FTape->FSpan) * 24);
  }
  TduxJSONIO::WriteDocument(out, *this);
  return out;
}

// ---- TduxJSONMember ------------------------------------------------------------------------------

TduxJSONMember TduxJSON::FirstMember() const { return TduxJSONMember::OfDocument(*this); }

TduxJSONMember TduxJSONMember::OfDocument(const TduxJSON& aDoc) {
  TduxJSONMember m;
  if (aDoc.FTape) {
    if (aDoc.FTape->FSpan > 1) {
      m.FEntry = aDoc.FTape + 1;
      m.FEnd = aDoc.FTape + aDoc.FTape->FSpan;
    }
  } else if (!aDoc.FData.empty()) {
    m.FNodes = &aDoc.FData;
    m.FNode = aDoc.FData.front().get();
  }
  return m;
}

std::string_view TduxJSONMember::NodeName() const {
  return FNode ? std::string_view(FNode->FName) : std::string_view();
}

TduxJSONtype TduxJSONMember::NodeType() const {
  return FNode ? FNode->FJSONType : TduxJSONtype::duxJSONUndefined;
}

std::string_view TduxJSONMember::NodeRaw() const {
  const TduxJSONtype type = NodeType();
  if (!FNode || type == TduxJSONtype::duxJSONObject || type == TduxJSONtype::duxJSONList) return {};
  if (FNode->FRaw || FNode->FValue.index() == 0) return FNode->TextView();
  FConverted = JSONValueToText(FNode->FValue);
  return FConverted;
}

std::string TduxJSONMember::Text() const {
  if (!Valid()) return {};
  if (FNode) return (*FNodes)[FIndex]->AsText();
  const bool list = FEntry->FType == TduxJSONtype::duxJSONList;
  if (!list && FEntry->FType != TduxJSONtype::duxJSONObject) return std::string(FEntry->FValue, FEntry->FSize);
  std::string out(1, list ? '[' : '{');
  TduxJSONIO::WriteTapeNodes(out, FEntry, list);
  out += list ? ']' : '}';
  return out;
}

TduxJSONMember TduxJSONMember::First() const {
  const TduxJSONtype type = JSONType();
  if (type != TduxJSONtype::duxJSONObject && type != TduxJSONtype::duxJSONList) return {};
  TduxJSONMember m;
  if (FEntry) {
    if (FEntry->FSpan > 1) {
      m.FEntry = FEntry + 1;
      m.FEnd = FEntry + FEntry->FSpan;
    }
    return m;
  }
  return FNode->FJSONObject ? OfDocument(*FNode->FJSONObject) : m;
}

void TduxJSONMember::NextNode() {
  if (FNode) FNode = ++FIndex < FNodes->size() ? (*FNodes)[FIndex].get() : nullptr;
}
