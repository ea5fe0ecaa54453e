// The tuned reader against the reference reader (the reader as it was before): the whole node tree of
// every reading must be the same, whatever the text.

#include "duxJSON.h"
#include "json_reference_reader.h"
#include "json_random_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReferenceDump(std::string_view aText) {
  json_reference::TDoc doc;
  json_reference::Read(doc, aText);
  return json_reference::Dump(doc);
}

// Asks aDoc for its nodes, then every other child document of those for theirs, and so on: the rest stay
// in the reading's index, so that a text written afterwards mixes nodes and index at every level.
void AskEveryOther(const TduxJSON& aDoc) {
  const std::vector<IduxObjectJSON>& nodes = aDoc.Nodes();
  for (std::size_t i = 0; i < nodes.size(); i += 2) {
    if (const IduxJSON& child = nodes[i]->ChildDocument()) AskEveryOther(*child);
  }
}

// Reads aText, then checks the tree twice: as read, and through handles that outlive the document (the
// nodes must not depend on the document or on the caller's text). The text written straight after
// reading, before any node is made, must be what the nodes write, and so must a text written when only
// part of the nodes were made.
void ExpectSameTree(const std::string& aText) {
  const std::string expected = ReferenceDump(aText);
  std::vector<IduxObjectJSON> held;
  bool isArray = false;
  std::string written;
  {
    std::string copy = aText;  // the caller's text goes before the nodes are looked at again
    IduxJSON doc = TduxJSON::Create();
    ASSERT_NO_THROW(doc->Read(copy));
    const int32_t count = doc->Count();
    written = doc->Text();
    const std::string dump = json_reference::Dump(*doc);
    ASSERT_EQ(dump, expected) << "input: " << aText;
    held = doc->Nodes();
    ASSERT_EQ(count, static_cast<int32_t>(held.size())) << "input: " << aText;
    isArray = doc->IsArray();
  }
  TduxJSON rebuilt;
  rebuilt.SetIsArray(isArray);
  for (std::size_t i = 0; i < held.size(); ++i) {
    rebuilt.AddPair(std::to_string(i));  // a slot, replaced at once
    rebuilt.SetItem(static_cast<int32_t>(i), held[i]);
  }
  held.clear();
  ASSERT_EQ(json_reference::Dump(rebuilt), expected) << "input (held nodes): " << aText;
  ASSERT_EQ(rebuilt.Text(), written) << "input (written before the nodes were made): " << aText;
  TduxJSON partly;
  partly.Read(aText);
  AskEveryOther(partly);
  ASSERT_EQ(partly.Text(), written) << "input (written with part of the nodes made): " << aText;
}

// ---- Fixed texts ---------------------------------------------------------------------------------------

const char* const kLenient[] = {
    "", " ", "{", "[", "}", "]", "{}", "[]", " [1]", "\t{}", "x", "null",
    R"({"a":1,})", R"({"a":1 "b":2})", R"({"a":TRUE,"b":Null,"c":FaLsE})", R"([tRuE,NULL,fAlSe])",
    "# note\n{\"a\":1}", "#only a comment", "# c\n# d\n[1]", "{\"a\":1, # comment\n \"b\":2} # no LF",
    "{\"a\"#x\n:#y\n1#z\n,#w\n}", "[1#\n,2]", "{\r\n\t\"a\" :\f 1 ,\n  \"b\": [ 1 , 2 ]\n}", "{\v\"a\":1}",
    R"({"s":"x\u00e9\n"})", R"({"q":"a\"b","r":"x\\","t":"\/"})", R"({"u":"\uZZZZ"})",
    R"({"a":"ok","u":"\u12"})", R"({"a":"\"})", R"({"a":"\)", R"({"a":"\u)", R"({"a":"\u1)",
    R"({"a":1,"a":2})", R"({"a":1, "b":)", R"([1,[2,3],{"x":null}])", R"([1 2 "x"])", "[,1]",
    "[1,,2]", "{,}", "{a:1}", "{\"a\"}", "{\"a\" 1}", "{\"a\":}", "{\"a\"::1}", "[:]", "[1:2]",
    R"({"a":+1,"b":01,"c":-1.5e+3,"d":2E-2,"e":0.25,"f":-0,"g":1E5,"h":+0.0e-0})",
    R"({"a":1,"b":1.})", R"({"a":.5})", R"({"a":-})", R"({"a":+})", R"({"a":1e})", R"({"a":1e+})",
    R"({"a":1.e5})", R"({"a":--1})", R"({"a":1.5.5})", R"({"a":1e5e5})", R"([1-2])", R"([1+2])",
    R"({"a":tru})", R"({"a":nul})", R"({"a":fals})", R"({"a":truex})", R"({"a":nullnull})", R"([true1])",
    R"({"a":1}xyz)", R"({"a":1x})", R"({"a":[1,2)", R"({"a":{"b":1,"c")", R"({"a":{"b":[1,2,{"c":"d"}],"e":{}},"f":[],"g":[[]]})",
    R"({"":[1],"":{"":""}})", "{\"name\":\"K\xC3\xA4se \xF0\x9F\x93\x85\"}",
    "{\"a\":\"\\u\xC3\xA9" "ab\"c\"}", "{\"a\":\"\\u\xC3\xA9" "ab\"}", "{\"a\":\"\\u\xF0\x9F\x93\x85" "a\"b\"}",
    "{\"a\":\"\\u\xF0\x9F\x93\x85\xF0\x9F\x93\x85\"", "{\"a\":\"\\u\xF0\x9F\x93\"}", "{\"a\":\"\\u\xFF\xFE\xFD\xFC\"}",
    "{\"a\":\"\\u\xE2\x82\"x\"}", "[\"\\u\xC3\"]", "{\"a\":\"\0\"}", "[\"\x01\x1F\x7F\"]",
    "{\"a\":1}\0garbage", "[\"a\\\"\",\"b\\\\\",\"\\\\\\\"\"]", R"({"a":"x"}})", R"({"a":"x"]})",
    R"({"a":[1}])", "[{]", "[{\"a\":[}]", "{\"a\":\"b\" \"c\":\"d\",,\"e\":1}",
};

TEST(JSONDifferential, LenientAndBrokenTexts) {
  for (const char* text : kLenient) ExpectSameTree(text);
  // Texts with a NUL inside (the table above stops at the first one).
  ExpectSameTree(std::string("{\"a\":\"x\0y\"}", 11));
  ExpectSameTree(std::string("{\"a\":1,\0\"b\":2}", 14));
  ExpectSameTree(std::string("[1\0]", 4));
}

TEST(JSONDifferential, DepthLimit) {
  const int limit = TduxJSON::MaxDepth;
  for (int depth : {limit - 1, limit, limit + 1, limit + 50}) {
    ExpectSameTree(std::string(depth, '[') + std::string(depth, ']'));
    ExpectSameTree(std::string(depth, '['));
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += R"({"a":)";
    ExpectSameTree(objects + "1" + std::string(depth, '}'));
    ExpectSameTree(objects);
    std::string mixed;
    for (int i = 0; i < depth; ++i) mixed += i % 2 ? R"({"k":)" : "[1,";
    ExpectSameTree(mixed + "null");
  }
  ExpectSameTree(std::string(100000, '['));
  ExpectSameTree(std::string(100000, ']'));
}

std::string LoadFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(JSONDifferential, ServiceDocumentAndItsTruncations) {
  const std::string text = LoadFile(VANTREL_REFERENCE_DIR "/calendar-v3-discovery.json");
  ASSERT_FALSE(text.empty()) << "missing test data";
  ExpectSameTree(text);
  // Cut at forty spread positions (every position of the whole document would take too long here).
  const std::size_t step = text.size() / 40 + 1;
  for (std::size_t n = 0; n < text.size(); n += step) ExpectSameTree(text.substr(0, n + n % 7));
}

// ---- Generated texts -------------------------------------------------------------------------------------

// Documents of every shape the reader knows, strict and lenient, with the lenient forms, escapes, UTF-8
// (valid and not), numbers of every form, and now and then a fault.
class TGenerator {
public:
  explicit TGenerator(uint32_t aSeed) : FRandom(aSeed) {}

  std::string Document() {
    std::string out;
    if (Chance(10)) Blank(out);
    if (Chance(50)) {
      Array(out, 0);
    } else {
      Object(out, 0);
    }
    if (Chance(20)) Blank(out);
    if (Chance(5)) out += Pick({"x", "}", "]", ",", "{}"});
    return out;
  }

private:
  std::mt19937 FRandom;

  uint32_t Below(uint32_t aLimit) { return FRandom() % aLimit; }
  bool Chance(uint32_t aPercent) { return Below(100) < aPercent; }
  const char* Pick(std::initializer_list<const char*> aItems) { return aItems.begin()[Below(aItems.size())]; }

  void Blank(std::string& aOut) {
    switch (Below(8)) {
      case 0: aOut += " "; break;
      case 1: aOut += "\n  "; break;
      case 2: aOut += "\t"; break;
      case 3: aOut += "\r\n"; break;
      case 4: aOut += "\f"; break;
      case 5: aOut += " # comment, \"quoted\" { [\n"; break;
      case 6: aOut += "#\n"; break;
      default: aOut += Chance(10) ? "\v" : " "; break;  // VT is not a blank: a fault
    }
  }
  void MaybeBlank(std::string& aOut) {
    if (Chance(25)) Blank(aOut);
  }

  void StringBody(std::string& aOut) {
    const int parts = static_cast<int>(Below(8));
    for (int i = 0; i < parts; ++i) {
      switch (Below(14)) {
        case 0: aOut += "plain text"; break;
        case 1: aOut += Pick({"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\x"}); break;
        case 2: aOut += Pick({"\\u00e9", "\\uD83D\\uDE00", "\\u0000", "\\uZZZZ", "\\uFFFF"}); break;
        case 3: aOut += "\\u\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"; break;  // four characters, not digits
        case 4: aOut += "\\u\xF0\x9F\x98\x80\xF0\x9F\x98\x80"; break;   // four UTF-16 units in two characters
        case 5: aOut += "K\xC3\xA4se \xE2\x80\x93 \xE4\xBC\x9A\xE8\xAE\xAE"; break;
        case 6: aOut += "\xF0\x9F\x93\x85"; break;
        case 7: aOut += Pick({"\xC3", "\xFF", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80"}); break;  // not UTF-8
        case 8: aOut += std::string(1 + Below(40), 'a' + static_cast<char>(Below(26))); break;
        case 9: aOut += Pick({"{", "}", "[", "]", ":", ",", "#", " "}); break;
        case 10: aOut += Pick({"\x01", "\t", "\n", "\x7F"}); break;
        case 11: aOut += "\\u12"; break;
        case 12: aOut += "https://meet.google.com/abc-defg-hij?x=1&y=2"; break;
        default: aOut += "2024-05-01T10:00:00+02:00"; break;
      }
    }
  }

  void String(std::string& aOut) {
    aOut += '"';
    StringBody(aOut);
    if (!Chance(1)) aOut += '"';
  }

  void Number(std::string& aOut) {
    if (Chance(30)) aOut += Pick({"-", "+"});
    if (Chance(3)) return;  // a sign alone
    aOut += Pick({"0", "1", "00", "01", "42", "1234567890123456789012345", "9"});
    if (Chance(30)) {
      aOut += '.';
      if (!Chance(3)) aOut += Pick({"0", "5", "25", "000001", "14159265358979"});
    }
    if (Chance(25)) {
      aOut += Pick({"e", "E"});
      if (Chance(50)) aOut += Pick({"+", "-"});
      if (!Chance(3)) aOut += Pick({"0", "5", "10", "308", "999"});
    }
  }

  void Value(std::string& aOut, int aDepth) {
    const uint32_t pick = Below(aDepth > 6 ? 6 : 8);
    switch (pick) {
      case 0: case 1: String(aOut); break;
      case 2: Number(aOut); break;
      case 3: aOut += Pick({"true", "false", "null", "TRUE", "False", "nULL", "tru", "nul", "fals", "truex"}); break;
      case 4: String(aOut); break;
      case 5: Number(aOut); break;
      case 6: Object(aOut, aDepth + 1); break;
      default: Array(aOut, aDepth + 1); break;
    }
  }

  void Separator(std::string& aOut, bool aLast) {
    MaybeBlank(aOut);
    if (aLast) {
      if (Chance(10)) aOut += ',';  // trailing comma
    } else if (!Chance(8)) {
      aOut += ',';  // otherwise a missing comma
    }
    if (Chance(1)) aOut += ",";  // a doubled comma: a fault
    MaybeBlank(aOut);
  }

  void Object(std::string& aOut, int aDepth) {
    aOut += '{';
    MaybeBlank(aOut);
    const int n = static_cast<int>(Below(aDepth == 0 ? 10 : 6));
    for (int i = 0; i < n; ++i) {
      if (Chance(1)) {
        aOut += "name";  // an unquoted name: a fault
      } else {
        String(aOut);
      }
      MaybeBlank(aOut);
      if (!Chance(1)) aOut += ':';
      MaybeBlank(aOut);
      Value(aOut, aDepth);
      Separator(aOut, i + 1 == n);
    }
    if (!Chance(2)) aOut += '}';
  }

  void Array(std::string& aOut, int aDepth) {
    aOut += '[';
    MaybeBlank(aOut);
    const int n = static_cast<int>(Below(aDepth == 0 ? 10 : 6));
    for (int i = 0; i < n; ++i) {
      Value(aOut, aDepth);
      Separator(aOut, i + 1 == n);
    }
    if (!Chance(2)) aOut += ']';
  }
};

TEST(JSONDifferential, GeneratedDocuments) {
  TGenerator generator(20241216);
  for (int round = 0; round < 4000; ++round) {
    const std::string text = generator.Document();
    ExpectSameTree(text);
    if (HasFailure()) return;
  }
}

TEST(JSONDifferential, GeneratedDocumentsCutAtEveryPosition) {
  TGenerator generator(7);
  for (int round = 0; round < 6; ++round) {
    const std::string text = generator.Document();
    for (std::size_t n = 0; n <= text.size(); ++n) {
      ExpectSameTree(text.substr(0, n));
      if (HasFailure()) return;
    }
  }
}

TEST(JSONDifferential, RandomBytes) {
  std::mt19937 random(99);
  const std::string alphabet = "{}[]\":,#\\u0123456789eE+-.tTrRuUeEfFaAlLsSnN \n\t\r\v\f\xC3\xA9\xF0\x9F";
  for (int round = 0; round < 3000; ++round) {
    ExpectSameTree(RandomJSONText(random, round, 100, alphabet));
    if (HasFailure()) return;
  }
}

}  // namespace
