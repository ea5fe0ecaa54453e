// The strict check and the indented layout of JSON texts: what a person wrote is checked before it is sent
// (the reader would quietly take a slip and drop what follows it), and what a service answered is shown
// readable. Neither builds nodes.

#include <cstring>

#include "duxJSON.h"

namespace {

// Only the four blanks RFC 8259 allows; a form feed or vertical tab outside a string fails as
// "expected a value".
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A recursive descent over RFC 8259's grammar that stops at the first byte that does not fit.
class TStrictReader {
public:
  explicit TStrictReader(std::string_view aText) : FText(aText) {}

  // Trailing text is checked only when a whole value was read, and the line and column are worked
  // out only on failure, from FPos where Fail left it.
  std::optional<TduxJSONSyntaxError> Check() {
    SkipBlanks();
    if (Value(0)) {
      SkipBlanks();
      if (!AtEnd()) Fail("expected the end of the text");
    }
    if (!FMessage) return std::nullopt;
    return Position();
  }

private:
  bool AtEnd() const { return FPos >= FText.size(); }
  char Peek() const { return AtEnd() ? '\0' : FText[FPos]; }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(FText[FPos])) ++FPos;
  }
  // FPos is left at the offending byte.
  bool Fail(const char* aMessage) {
    FMessage = aMessage;
    return false;
  }

  // At the end of the text Peek gives '\0', so a text that ends where a value is due fails at its
  // end with "expected a value"; a capital "True" also lands in the default case.
  bool Value(int aDepth) {
    switch (Peek()) {
      case '{': return Container(aDepth, '}', "expected ',' or '}'");
      case '[': return Container(aDepth, ']', "expected ',' or ']'");
      case '"': return String();
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default: return Peek() == '-' || IsDigit(Peek()) ? Number() : Fail("expected a value");
    }
  }

  // The outermost container is depth 0, so 512 nested levels pass and the 513th opening bracket
  // fails, matching the reader's MaxDepth.
  bool Container(int aDepth, char aClose, const char* aAfterItem) {
    // As deep as the reader goes and no deeper: a checked text is read whole.
    if (aDepth >= TduxJSON::MaxDepth) return Fail("nested too deeply");
    const bool object = aClose == '}';
    ++FPos;
    SkipBlanks();
    // An empty container closes at once; the loop below needs a member or element first.
    if (Peek() == aClose) {
      ++FPos;
      return true;
    }
    for (;;) {
      if (object) {
        if (Peek() != '"') return Fail("expected a member name");
        if (!String()) return false;
        SkipBlanks();
        if (Peek() != ':') return Fail("expected ':'");
        ++FPos;
        SkipBlanks();
      }
      if (!Value(aDepth + 1)) return false;
      SkipBlanks();
      if (Peek() == aClose) {
        ++FPos;
        return true;
      }
      // After a comma the loop demands another item, so "[1,]" fails at ']' with "expected a
      // value" and {"a":1,} with "expected a member name".
      if (Peek() != ',') return Fail(aAfterItem);
      ++FPos;
      SkipBlanks();
    }
  }

  // FPos moves with each matching byte, so a mismatch is reported at the first differing byte:
  // "nul!" fails at '!'.
  bool Word(const char* aWord) {
    const std::size_t size = std::strlen(aWord);
    for (std::size_t i = 0; i < size; ++i, ++FPos)
      if (Peek() != aWord[i]) return Fail(aWord[0] == 't' ? "expected true" : aWord[0] == 'f' ? "expected false"
                                                                                               : "expected null");
    return true;
  }

  bool Digits() {
    if (!IsDigit(Peek())) return Fail("expected a digit");
    while (IsDigit(Peek())) ++FPos;
    return true;
  }

  bool Number() {
    if (Peek() == '-') ++FPos;
    // A leading zero must stand alone: "01" fails at '1', while "-" alone or "1." fails in Digits
    // with "expected a digit".
    if (Peek() == '0') {
      ++FPos;
      if (IsDigit(Peek())) return Fail("invalid number");
    } else if (!Digits()) {
      return false;
    }
    if (Peek() == '.') {
      ++FPos;
      if (!Digits()) return false;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++FPos;
      if (Peek() == '+' || Peek() == '-') ++FPos;
      if (!Digits()) return false;
    }
    return true;
  }

  bool String() {
    ++FPos;  // the opening quote
    for (;;) {
      if (AtEnd()) return Fail("unterminated string");
      const auto c = static_cast<unsigned char>(FText[FPos]);
      if (c == '"') {
        ++FPos;
        return true;
      }
      // Raw tabs and line breaks inside a string are refused too; they must be written as escapes.
      if (c < 0x20) return Fail("control character in a string");
      if (c == '\\') {
        ++FPos;
        if (AtEnd()) return Fail("unterminated string");
        const char e = FText[FPos];
        if (e == 'u') {
          ++FPos;
          for (int i = 0; i < 4; ++i, ++FPos)
            if (!IsHexDigit(Peek())) return Fail("expected four hexadecimal digits");
        } else if (std::strchr("\"\\/bfnrt", e) && e != '\0') {
          ++FPos;
        } else {
          return Fail("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        ++FPos;
        continue;
      }
      if (!Character()) return false;
    }
  }

  // One UTF-8 character of two to four bytes (RFC 3629: no overlong forms, no surrogates, nothing past
  // U+10FFFF).
  bool Character() {
    // Lead bytes C0, C1 and F5 and above never start a character, and only the first follow byte
    // has a narrowed range: E0 from A0 and F0 from 90 refuse overlong forms, ED up to 9F refuses
    // surrogates, F4 up to 8F stops at U+10FFFF.
    const auto lead = static_cast<unsigned char>(FText[FPos]);
    int follow = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the byte after the lead
    if (lead >= 0xC2 && lead <= 0xDF) {
      follow = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      follow = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return Fail("invalid UTF-8");
    }
    ++FPos;
    for (int i = 0; i < follow; ++i, ++FPos) {
      const auto b = static_cast<unsigned char>(Peek());
      // At the end Peek gives '\0', which is below any low bound, so a cut-off character fails at
      // the end of the text.
      if (AtEnd() || b < low || b > high) return Fail("invalid UTF-8");
      low = 0x80;
      high = 0xBF;
    }
    return true;
  }

  TduxJSONSyntaxError Position() const {
    TduxJSONSyntaxError error;
    error.Line = 1;
    error.Column = 1;
    error.Message = FMessage;
    for (std::size_t i = 0; i < FPos; ++i) {
      const char c = FText[i];
      if (c == '\n' || (c == '\r' && (i + 1 >= FText.size() || FText[i + 1] != '\n'))) {
        ++error.Line;
        error.Column = 1;
      } else if (c != '\r' && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        ++error.Column;
      }
    }
    return error;
  }

  std::string_view FText;
  std::size_t FPos = 0;
  const char* FMessage = nullptr;
};

}  // namespace

std::optional<TduxJSONSyntaxError> CheckJSONText(std::string_view aText) { return TStrictReader(aText).Check(); }

// Laying out {"a":[1,2]} with indent 2 gives each of "a": [, 1, 2 and ] on its own line, the
// numbers four spaces in and the closing bracket back at two.
std::string IndentJSONText(std::string_view aText, int aIndent) {
  if (CheckJSONText(aText)) return std::string(aText);
  // A zero or negative indent still breaks the lines, with no spaces.
  const std::size_t step = aIndent > 0 ? static_cast<std::size_t>(aIndent) : 0;
  std::string out;
  out.reserve(aText.size() + aText.size() / 2);
  std::size_t level = 0;
  auto newLine = [&] {
    out += '\n';
    out.append(level * step, ' ');
  };
  // The text is strict JSON: every string ends, every bracket is closed.
  for (std::size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    switch (c) {
      case '"': {
        // A string is copied whole, stepping over each escaped character so that \" does not end
        // it; the check above guarantees the closing quote.
        const std::size_t start = i++;
        while (aText[i] != '"') i += aText[i] == '\\' ? 2 : 1;
        out.append(aText.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[': {
        // Looking past the blanks finds an empty container, written as {} or [] with the index
        // moved onto its closing bracket.
        std::size_t next = i + 1;
        while (IsBlank(aText[next])) ++next;
        out += c;
        if (aText[next] == (c == '{' ? '}' : ']')) {
          out += aText[next];
          i = next;
        } else {
          ++level;
          newLine();
        }
        break;
      }
      case '}':
      case ']':
        // The level drops before the line break so the closing bracket lines up with the line that
        // opened it.
        --level;
        newLine();
        out += c;
        break;
      case ',':
        out += c;
        newLine();
        break;
      case ':': out += ": "; break;
      default:
        // Blanks outside strings are dropped; numbers and literal words are copied byte by byte.
        if (!IsBlank(c)) out += c;
    }
  }
  return out;
}
