/*
 * Parses JSON text into a plain tree of TNode and TDoc with the recursive-descent TReader, and
 * writes that tree or a TduxJSON document as one canonical line per node, so two readings compare
 * as two strings. ReadObject and ReadArray call ReadValue, which recurses into child documents
 * while FDepth counts nesting. Parsing stops at the first bad token but keeps every node appended
 * before it; strings and numbers keep their raw text.
 */
#include "json_reference_reader.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <variant>

namespace json_reference {

namespace {

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when it is not well formed.
int UTF8SequenceLength(const unsigned char* p, const unsigned char* aEnd) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  // Byte k must lie before aEnd and within lo..hi, by default the continuation range.
  auto cont = [&](int k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + k < aEnd && p[k] >= lo && p[k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0 the second byte must be at least A0 (no overlong forms) and after ED at most 9F (no
    // surrogates); E0 80 80 gives 0.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // F0 needs a second byte of at least 90 against overlong forms; F4 allows at most 8F, which
    // keeps the code point at or below U+10FFFF.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

struct TReader {
  const char* FPos;
  const char* FEnd;
  int FDepth;

  // Form feed counts as a blank, and '#' starts a comment running to the end of the line.
  void SkipBlanks() {
    while (FPos < FEnd) {
      const char c = *FPos;
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f') {
        ++FPos;
      } else if (c == '#') {
        const void* lf = std::memchr(FPos, '\n', static_cast<std::size_t>(FEnd - FPos));
        FPos = lf ? static_cast<const char*>(lf) : FEnd;
      } else {
        return;
      }
    }
  }

  // Gives the bytes between the quotes as written, with no escape decoded; a backslash takes the
  // next character with it, so an escaped quote does not end the string.
  bool ReadString(std::string_view& aRaw) {
    SkipBlanks();
    if (FPos >= FEnd || *FPos != '"') return false;
    const char* start = FPos + 1;
    const char* s = start;
    for (;;) {
      while (s < FEnd && *s != '"' && *s != '\\') ++s;
      if (s >= FEnd) return false;
      if (*s == '"') {
        aRaw = std::string_view(start, static_cast<std::size_t>(s - start));
        FPos = s + 1;
        return true;
      }
      if (FEnd - s < 2) return false;
      if (s[1] != 'u') {
        s += 2;
        continue;
      }
      s += 2;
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

  // Accepts an optional sign, '+' included, then digits (leading zeros allowed), an optional
  // fraction and an optional exponent, each of which needs a digit. -1.5e3 is taken whole, 1. and
  // 2e fail, and whatever follows is left to the caller.
  bool ReadNumber(std::string_view& aRaw) {
    const char* s = FPos;
    if (s < FEnd && (*s == '+' || *s == '-')) ++s;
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
      // OR-ing with 0x20 folds ASCII capitals to lower case, so TRUE and True match; aWord must be
      // lower case, and the character after the word is not checked.
      if ((FPos[i] | 0x20) != aWord[i]) return false;
    }
    FPos += aWord.size();
    return true;
  }

  // The returned reference points into aDoc.nodes and lasts only until the next append there.
  static TNode& Append(TDoc& aDoc, std::string_view aName, TduxJSONtype aType, std::string_view aValue = {}) {
    TNode& node = aDoc.nodes.emplace_back();
    node.name.assign(aName);
    node.type = aType;
    node.value.assign(aValue);
    return node;
  }

  bool ReadValue(TDoc& aDoc, std::string_view aName) {
    SkipBlanks();
    if (FPos >= FEnd) return false;
    std::string_view raw;
    switch (*FPos) {
      case '"':
        if (!ReadString(raw)) return false;
        Append(aDoc, aName, TduxJSONtype::duxJSONString, raw);
        return true;
      case '+': case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (!ReadNumber(raw)) return false;
        Append(aDoc, aName, TduxJSONtype::duxJSONNumber, raw);
        return true;
      case 'f': case 'F':
        if (!MatchWord("false")) return false;
        Append(aDoc, aName, TduxJSONtype::duxJSONBoolean, "false");
        return true;
      case 't': case 'T':
        if (!MatchWord("true")) return false;
        Append(aDoc, aName, TduxJSONtype::duxJSONBoolean, "true");
        return true;
      case 'n': case 'N':
        if (!MatchWord("null")) return false;
        Append(aDoc, aName, TduxJSONtype::duxJSONNull, "null");
        return true;
      case '[':
      case '{': {
        // Read starts FDepth at 1, so the top level counts as one level; a container reaching
        // TduxJSON::MaxDepth returns false, and the whole read ends there.
        if (FDepth >= TduxJSON::MaxDepth) return false;
        const bool isArray = *FPos == '[';
        TNode& node = Append(aDoc, aName, isArray ? TduxJSONtype::duxJSONList : TduxJSONtype::duxJSONObject);
        node.child = std::make_unique<TDoc>();
        // The child TDoc sits behind unique_ptr, so it stays put if aDoc.nodes reallocates; a
        // failure inside keeps the node with whatever was read.
        TDoc& child = *node.child;
        child.isArray = isArray;
        ++FDepth;
        const bool ok = isArray ? ReadArray(child) : ReadObject(child);
        --FDepth;
        return ok;
      }
      default:
        return false;
    }
  }

  bool ReadObject(TDoc& aDoc) {
    SkipBlanks();
    if (FPos >= FEnd || *FPos != '{') return false;
    ++FPos;
    while (FPos < FEnd) {
      SkipBlanks();
      if (FPos < FEnd && *FPos == '}') {
        ++FPos;
        return true;
      }
      std::string_view name;
      if (!ReadString(name)) return false;
      SkipBlanks();
      if (FPos >= FEnd || *FPos != ':') return false;
      ++FPos;
      if (!ReadValue(aDoc, name)) return false;
      SkipBlanks();
      // A comma is skipped when present but never required, so a missing or trailing comma still
      // reads.
      if (FPos < FEnd && *FPos == ',') ++FPos;
    }
    return false;
  }

  bool ReadArray(TDoc& aDoc) {
    SkipBlanks();
    if (FPos >= FEnd || *FPos != '[') return false;
    ++FPos;
    while (FPos < FEnd) {
      SkipBlanks();
      if (FPos < FEnd && *FPos == ']') {
        ++FPos;
        return true;
      }
      if (!ReadValue(aDoc, std::string_view())) return false;
      SkipBlanks();
      if (FPos < FEnd && *FPos == ',') ++FPos;
    }
    return false;
  }
};

// Each name and value is prefixed by its byte length, so blanks or newlines inside them cannot
// blur the line. A top-level string member a holding x gives 0, its kind, q, 1:a 1:x -1.
void DumpLine(std::string& aOut, int aDepth, TduxJSONtype aType, bool aQuoted, std::string_view aName,
              std::string_view aValue, int aChild) {
  aOut += std::to_string(aDepth);
  aOut += ' ';
  aOut += std::to_string(static_cast<int>(aType));
  aOut += aQuoted ? " q " : " u ";
  aOut += std::to_string(aName.size());
  aOut += ':';
  aOut += aName;
  aOut += ' ';
  aOut += std::to_string(aValue.size());
  aOut += ':';
  aOut += aValue;
  // -1: no child document; 0 or 1: a child document written as an object or an array.
  aOut += ' ';
  aOut += std::to_string(aChild);
  aOut += '\n';
}

void DumpDoc(std::string& aOut, const TDoc& aDoc, int aDepth) {
  for (const TNode& n : aDoc.nodes) {
    // The reference tree keeps no quoting flag, so its lines always say q.
    DumpLine(aOut, aDepth, n.type, true, n.name, n.value, n.child ? int(n.child->isArray) : -1);
    if (n.child) DumpDoc(aOut, *n.child, aDepth + 1);
  }
}

void DumpDoc(std::string& aOut, const TduxJSON& aDoc, int aDepth) {
  for (const IduxObjectJSON& n : aDoc.Nodes()) {
    const IduxJSON& child = n->ChildDocument();
    // Only a value held as text is compared; other variant alternatives show as <not text>.
    const std::string* value = std::get_if<std::string>(&n->StoredValue());
    // Containers made by the reader hold no scalar value; compare what the scalar nodes hold.
    std::string_view v = value ? std::string_view(*value) : std::string_view("<not text>");
    if (n->JSONType() == TduxJSONtype::duxJSONObject || n->JSONType() == TduxJSONtype::duxJSONList) v = {};
    DumpLine(aOut, aDepth, n->JSONType(), n->Quoted(), n->Name(), v, child ? int(child->IsArray()) : -1);
    if (child) DumpDoc(aOut, *child, aDepth + 1);
  }
}

}  // namespace

// Clears aDoc first, so a tree can be read into again. Only '[' as the very first character
// chooses an array: blanks before it send the text to ReadObject, which fails and leaves an empty
// object. The result of the parse is dropped.
void Read(TDoc& aDoc, std::string_view aText) {
  aDoc.nodes.clear();
  aDoc.isArray = false;
  TReader reader{aText.data(), aText.data() + aText.size(), 1};
  if (!aText.empty() && aText[0] == '[') {
    aDoc.isArray = true;
    reader.ReadArray(aDoc);
  } else {
    reader.ReadObject(aDoc);
  }
}

std::string Dump(const TDoc& aDoc) {
  std::string out = aDoc.isArray ? "array\n" : "object\n";
  DumpDoc(out, aDoc, 0);
  return out;
}

std::string Dump(const TduxJSON& aDoc) {
  std::string out = aDoc.IsArray() ? "array\n" : "object\n";
  DumpDoc(out, aDoc, 0);
  return out;
}

}  // namespace json_reference
