/*
 * Tests the lenient JSON reader and writer TduxJSON and its nodes: reading text into a node tree
 * and writing it back, building documents with AddPair, AddObject and AddArray, replacing nodes,
 * and sharing nodes through handles. It also tests the escape helpers EscapeJSONString and
 * JSONUnescape, the nesting limit, stability on truncated and random input, the strict checker
 * CheckJSONText and IndentJSONText. Most reading tests go through ReadWrite. Stability tests
 * require that written text reads back to the same text. Random tests use fixed seeds, so every
 * run sees the same inputs.
 */
#include "duxJSON.h"
#include "json_random_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <random>
#include <sstream>

namespace {

// Reads aText into a fresh document and returns what Text() writes for it. When aIsArray is given,
// it also receives the array flag that the read set; the default null pointer skips that.
std::string ReadWrite(std::string_view aText, bool* aIsArray = nullptr) {
  TduxJSON doc;
  doc.Read(aText);
  if (aIsArray) *aIsArray = doc.IsArray();
  return doc.Text();
}

// ---- Reading and writing back ------------------------------------------------------------------

struct RoundTrip {
  // Text handed to Read.
  const char* input;
  // What Text() must give after that read.
  const char* written;
};

// Each row shows one rule of the lenient reader: hash comments, missing or trailing commas,
// literals in any case, and a member that fails to parse is dropped while those before it stay.
// For example, {"a":1, "b": gives {"a":1}, because "b" has no value.
const RoundTrip kRoundTrips[] = {
    RoundTrip{"", "{}"},
    RoundTrip{" [1]", "{}"},  // only a first character '[' makes an array
    RoundTrip{R"({"a":1,})", R"({"a":1})"},
    RoundTrip{R"({"a":1 "b":2})", R"({"a":1,"b":2})"},
    RoundTrip{R"({"a":TRUE,"b":Null,"c":FaLsE})", R"({"a":true,"b":null,"c":false})"},
    RoundTrip{"# note\n{\"a\":1}", R"({"a":1})"},
    RoundTrip{"{\"a\":1, # comment\n \"b\":2} # trailing comment without LF", R"({"a":1,"b":2})"},
    RoundTrip{"{\r\n\t\"a\" :\f 1 ,\n  \"b\": [ 1 , 2 ]\n}", R"({"a":1,"b":[1,2]})"},
    RoundTrip{"{\v\"a\":1}", "{}"},  // VT is not a blank
    RoundTrip{R"({"s":"x\u00e9\n"})", R"({"s":"x\u00e9\n"})"},
    RoundTrip{R"({"q":"a\"b","r":"x\\","t":"\/"})", R"({"q":"a\"b","r":"x\\","t":"\/"})"},
    RoundTrip{R"({"u":"\uZZZZ"})", R"({"u":"\uZZZZ"})"},  // the four characters need not be digits
    RoundTrip{R"({"a":"ok","u":"\u12"})", R"({"a":"ok"})"},  // "\u" swallows the closing quote
    RoundTrip{R"({"a":"\"})", "{}"},
    RoundTrip{R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
    RoundTrip{R"({"a":1, "b":)", R"({"a":1})"},
    RoundTrip{R"([1,[2,3],{"x":null}])", R"([1,[2,3],{"x":null}])"},
    RoundTrip{R"([1 2 "x"])", R"([1,2,"x"])"},
    RoundTrip{"[,1]", "[]"},
    RoundTrip{"[1,,2]", "[1]"},
    RoundTrip{"{,}", "{}"},
    RoundTrip{"{a:1}", "{}"},
    RoundTrip{R"({"a":+1,"b":01,"c":-1.5e+3,"d":2E-2,"e":0.25})", R"({"a":+1,"b":01,"c":-1.5e+3,"d":2E-2,"e":0.25})"},
    RoundTrip{R"({"a":1,"b":1.})", R"({"a":1})"},
    RoundTrip{R"({"a":.5})", "{}"},
    RoundTrip{R"({"a":-})", "{}"},
    RoundTrip{R"({"a":1e})", "{}"},
    RoundTrip{R"({"a":1e+})", "{}"},
    RoundTrip{R"({"a":tru})", "{}"},
    RoundTrip{R"({"a":1}xyz)", R"({"a":1})"},
    RoundTrip{R"({"a":1x})", R"({"a":1})"},
    RoundTrip{R"({"a":[1,2)", R"({"a":[1,2]})"},  // incomplete containers keep what they read
    RoundTrip{R"({"a":{"b":1,"c")", R"({"a":{"b":1}})"},
    RoundTrip{R"({"a":{"b":[1,2,{"c":"d"}],"e":{}},"f":[],"g":[[]]})",
              R"({"a":{"b":[1,2,{"c":"d"}],"e":{}},"f":[],"g":[[]]})"},
    RoundTrip{R"({"":[1],"":{"":""}})", R"({"":[1],"":{"":""}})"},
    RoundTrip{"{\"name\":\"K\xC3\xA4se \xF0\x9F\x93\x85\"}", "{\"name\":\"K\xC3\xA4se \xF0\x9F\x93\x85\"}"},
    // "\u" steps over four UTF-16 code units, not bytes: here they are é, a, b and the quote.
    RoundTrip{"{\"a\":\"\\u\xC3\xA9" "ab\"c\"}", "{\"a\":\"\\u\xC3\xA9" "ab\"c\"}"},
    RoundTrip{"{\"a\":\"\\u\xC3\xA9" "ab\"}", "{}"},
    // A character beyond U+FFFF counts as two code units.
    RoundTrip{"{\"a\":\"\\u\xF0\x9F\x93\x85" "a\"b\"}", "{\"a\":\"\\u\xF0\x9F\x93\x85" "a\"b\"}"},
    RoundTrip{"{\"a\":\"\\u\xF0\x9F\x93\x85\xF0\x9F\x93\x85\"", "{\"a\":\"\\u\xF0\x9F\x93\x85\xF0\x9F\x93\x85\"}"},
};

// Besides the expected text, each row is checked for a fixed point: reading the written text again
// must give the same text.
TEST(JSONRead, WritesWhatWasRead) {
  for (const RoundTrip& c : kRoundTrips) {
    // All rows run inside one test, so the trace names the input of the failing row.
    SCOPED_TRACE(c.input);
    std::string written;
    // ASSERT returns from the test body, so a throwing row ends the test at the first such input.
    ASSERT_NO_THROW(written = ReadWrite(c.input));
    EXPECT_EQ(written, c.written);
    // What the writer gives is read back to the same text.
    EXPECT_EQ(ReadWrite(written), written);
  }
}

TEST(JSONRead, ArrayAndObjectFlags) {
  bool isArray = false;
  // Only a first character '[' makes an array document. The leading blank in " [1]" makes it an
  // object, which the table shows as "{}".
  ReadWrite("[1]", &isArray);
  EXPECT_TRUE(isArray);
  ReadWrite(" [1]", &isArray);
  EXPECT_FALSE(isArray);

  TduxJSON doc;
  // The second Read must reset the flag that the first one set.
  doc.Read("[1]");
  doc.Read("{}");
  EXPECT_FALSE(doc.IsArray());  // Read sets the flag from the text
  doc.SetIsArray(true);
  // Clear empties the nodes but keeps the array flag, so the empty document writes "[]".
  doc.Clear();
  EXPECT_TRUE(doc.IsArray());  // Clear leaves it
  EXPECT_EQ(doc.Text(), "[]");
}

// Nodes keep the raw text of strings, with escapes left undecoded. Literals are stored in lower
// case whatever their case in the input. Container nodes report the text their child document
// writes.
TEST(JSONRead, NodesHoldRawTextAndKinds) {
  TduxJSON doc;
  doc.Read(R"({"s":"x\u00e9\n","n":-1.5e3,"t":True,"f":false,"z":NULL,"o":{"k":"v"},"l":[1,"two"]})");
  // Seven members in the input, each checked below in order by index.
  ASSERT_EQ(doc.Count(), 7);
  struct Expect {
    const char* name;
    TduxJSONtype type;
    const char* text;
  };
  const Expect expected[] = {
      {"s", TduxJSONtype::duxJSONString, R"(x\u00e9\n)"},
      {"n", TduxJSONtype::duxJSONNumber, "-1.5e3"},
      {"t", TduxJSONtype::duxJSONBoolean, "true"},
      {"f", TduxJSONtype::duxJSONBoolean, "false"},
      {"z", TduxJSONtype::duxJSONNull, "null"},
      {"o", TduxJSONtype::duxJSONObject, R"({"k":"v"})"},
      {"l", TduxJSONtype::duxJSONList, R"([1,"two"])"},
  };
  for (int i = 0; i < 7; ++i) {
    IduxObjectJSON node = doc.GetItem(i);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->Name(), expected[i].name);
    EXPECT_EQ(node->JSONType(), expected[i].type) << expected[i].name;
    EXPECT_EQ(node->AsText(), expected[i].text) << expected[i].name;
  }
  EXPECT_EQ(std::get<std::string>(doc.GetNode("s")->Value()).size(), 9u);
  // Elements of an array have no names; the array's child document is an array.
  IduxObjectJSON list = doc.GetNode("l");
  EXPECT_EQ(list->Count(), 2);
  // Array elements carry an empty name.
  EXPECT_EQ(list->GetItem(1)->Name(), "");
  EXPECT_EQ(list->GetItem(1)->AsText(), "two");
  // The child document of a list node is itself in array form.
  EXPECT_EQ(list->JSONObject()->Text(), R"([1,"two"])");
  EXPECT_EQ(doc.GetNode("o")->GetNode("k")->AsText(), "v");
}

// Both members named "a" are kept as separate nodes. GetNode returns the first one.
TEST(JSONRead, DuplicateNamesStaySeparate) {
  TduxJSON doc;
  doc.Read(R"({"a":1,"a":2})");
  EXPECT_EQ(doc.Count(), 2);
  EXPECT_EQ(doc.GetNode("a")->AsText(), "1");
  // The lookup is case-sensitive, so "A" finds nothing.
  EXPECT_EQ(doc.GetNode("A"), nullptr);  // names compare exactly
}

TEST(JSONRead, ReadReplacesContent) {
  TduxJSON doc;
  doc.Read(R"({"a":1,"b":2})");
  doc.Read(R"({"c":3})");
  EXPECT_EQ(doc.Text(), R"({"c":3})");
  // Text that yields no member leaves an empty object, not the earlier content.
  doc.Read("not json");
  EXPECT_EQ(doc.Count(), 0);
  EXPECT_EQ(doc.Text(), "{}");
}

TEST(JSONRead, ServiceDocument) {
  // Reads the reference service document in binary mode, so line ends reach the reader unchanged.
  std::ifstream in(VANTREL_REFERENCE_DIR "/calendar-v3-discovery.json", std::ios::binary);
  ASSERT_TRUE(in) << "missing test data";
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();

  TduxJSON doc;
  doc.Read(text);
  EXPECT_EQ(doc.GetNode("kind")->AsText(), "discovery#restDescription");
  // Walks four levels of nested objects by name; each GetNode must succeed for the chain to be
  // usable.
  IduxObjectJSON list = doc.GetNode("resources")->GetNode("events")->GetNode("methods")->GetNode("list");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->GetNode("httpMethod")->AsText(), "GET");
  EXPECT_EQ(list->GetNode("parameterOrder")->JSONType(), TduxJSONtype::duxJSONList);

  // Strict JSON comes back as the same text without the blanks between tokens.
  std::string minified;
  // Builds the expected writer output by dropping space, LF, CR and tab outside strings. Inside a
  // string, a backslash copies the next character as well, so an escaped quote such as \" does not
  // end the string.
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      minified += c;
      if (c == '\\') {
        minified += text[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      minified += c;
    } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      minified += c;
    }
  }
  EXPECT_EQ(doc.Text(), minified);
}

// ---- Building documents --------------------------------------------------------------------------

TEST(JSONBuild, PairsOfEveryKind) {
  // Strings that begin with '{' or '[' are embedded as JSON rather than quoted ("j" and "a").
  // AddPair without a value gives null, and an empty string stays a quoted "".
  TduxJSON doc;
  doc.AddPair("s", "text");
  doc.AddPair("i", int32_t{-7});
  doc.AddPair("l", int64_t{9223372036854775807});
  doc.AddPair("d", 1.5);
  doc.AddPair("t", true);
  doc.AddPair("f", false);
  doc.AddPair("z");
  doc.AddPair("e", "");
  doc.AddPair("j", R"({"k":1})");
  doc.AddPair("a", "[1,2]");
  EXPECT_EQ(doc.Text(),
            R"({"s":"text","i":-7,"l":9223372036854775807,"d":1.5,"t":true,"f":false,"z":null,"e":"",)"
            R"("j":{"k":1},"a":[1,2]})");
  // Numbers keep their type.
  EXPECT_EQ(doc.GetNode("i")->StoredValue().index(), 1u);
  // The stored value's variant index follows the C++ type passed: 1 for int32_t, 2 for int64_t and
  // 3 for double.
  EXPECT_EQ(doc.GetNode("l")->StoredValue().index(), 2u);
  EXPECT_EQ(doc.GetNode("d")->StoredValue().index(), 3u);
  EXPECT_EQ(doc.GetNode("z")->JSONType(), TduxJSONtype::duxJSONNull);
  // Embedded JSON is written without quotes.
  EXPECT_FALSE(doc.GetNode("j")->Quoted());
}

// Doubles must be written with a full stop even when LC_NUMERIC uses a decimal comma.
TEST(JSONBuild, DoublesInGeneralFormatWithFullStop) {
  // A decimal-comma locale must not reach the text (tried when the machine has one).
  const char* const commaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"};
  // The name is copied into a std::string because a later setlocale call may overwrite the buffer
  // that setlocale returns. The copy is used to restore the locale at the end.
  std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  // Takes the first locale name the machine accepts. If none is accepted, the test runs in the
  // current locale.
  for (const char* name : commaLocales) {
    if (std::setlocale(LC_NUMERIC, name)) break;
  }
  struct Case {
    double value;
    const char* text;
  };
  // The expected texts show a general format with fifteen significant digits: 1.0/3 gives
  // 0.333333333333333, and 123456789012345678.0 gives 1.23456789012346e+17. Exponents have at
  // least two digits, as in 1e-07.
  const Case cases[] = {
      {1.5, "1.5"},     {0.1, "0.1"},     {100.0, "100"}, {1.0 / 3, "0.333333333333333"},
      {-2.25, "-2.25"}, {1e20, "1e+20"}, {1e-7, "1e-07"}, {123456789012345678.0, "1.23456789012346e+17"},
  };
  for (const Case& c : cases) {
    TduxJSON doc;
    doc.AddPair("d", c.value);
    EXPECT_EQ(doc.Text(), std::string(R"({"d":)") + c.text + "}");
  }
  std::setlocale(LC_NUMERIC, previous.c_str());

  // A number stored as text with a decimal comma is written with a full stop.
  TduxJSON doc;
  // AddPair returns the node, so its stored text can be replaced directly. A number node's text
  // "1,5" is written with a full stop.
  doc.AddPair("n", 1)->SetValue(std::string("1,5"));
  EXPECT_EQ(doc.Text(), R"({"n":1.5})");
}

TEST(JSONBuild, AddPairUpdatesTheExistingMember) {
  TduxJSON doc;
  // A second AddPair with the same name returns the same node and only overwrites its value.
  IduxObjectJSON first = doc.AddPair("a", "x");
  IduxObjectJSON second = doc.AddPair("a", "y");
  EXPECT_EQ(first, second);
  EXPECT_EQ(doc.Count(), 1);
  EXPECT_EQ(doc.Text(), R"({"a":"y"})");

  // The kind, quoting and place stay; only the value changes.
  doc.AddPair("b", 1);
  // "a" was created as a quoted string, so the int32 value 5 is written as "5" in quotes.
  doc.AddPair("a", int32_t{5});
  EXPECT_EQ(doc.Text(), R"({"a":"5","b":1})");
  // The kind stays Number even though the new value is a boolean. The value is still written as
  // true.
  doc.AddPair("b", true);
  EXPECT_EQ(doc.GetNode("b")->JSONType(), TduxJSONtype::duxJSONNumber);
  EXPECT_EQ(doc.Text(), R"({"a":"5","b":true})");
  // With no value, a quoted member gets an empty string rather than null.
  doc.AddPair("a");
  EXPECT_EQ(doc.Text(), R"({"a":"","b":true})");
  doc.AddPair("c", "{}");
  doc.AddPair("c", "plain");  // stays unquoted: the quoting of the member does not change
  EXPECT_EQ(doc.Text(), R"({"a":"","b":true,"c":plain})");
}

TEST(JSONBuild, AddObjectAndAddArray) {
  // An empty text gives an empty container: {} for AddObject and [] for AddArray.
  TduxJSON doc;
  doc.AddObject("o", "");
  doc.AddObject("p", R"({"k":[1,{"m":"n"}]})");
  doc.AddObject("q", "[1,2]");  // an array text gives an array document even here
  doc.AddArray("l", "");
  doc.AddArray("m", R"([1,"x",true,null])");
  EXPECT_EQ(doc.Text(), R"({"o":{},"p":{"k":[1,{"m":"n"}]},"q":[1,2],"l":[],"m":[1,"x",true,null]})");
  EXPECT_EQ(doc.GetNode("p")->GetNode("k")->GetItem(1)->GetNode("m")->AsText(), "n");

  // A second AddObject of the same name replaces the member's content; a handle on the old content keeps it.
  IduxJSON old = doc.GetNode("p")->JSONObject();
  // Replaces the member's child document while it keeps its position. The handle taken just before
  // still holds the old child document, which keeps the old text.
  doc.AddObject("p", R"({"z":0})");
  EXPECT_EQ(doc.Count(), 5);
  EXPECT_EQ(doc.GetNode("p")->AsText(), R"({"z":0})");
  EXPECT_EQ(old->Text(), R"({"k":[1,{"m":"n"}]})");
  // AddArray on the existing object member "o" switches its kind to List and keeps it first in the
  // order.
  doc.AddArray("o", "[3]");
  EXPECT_EQ(doc.GetNode("o")->JSONType(), TduxJSONtype::duxJSONList);
  EXPECT_EQ(doc.Text(), R"({"o":[3],"p":{"z":0},"q":[1,2],"l":[],"m":[1,"x",true,null]})");
}

TEST(JSONBuild, ArrayDocumentWritesValuesOnly) {
  TduxJSON doc;
  doc.AddPair("a", 1);
  doc.AddPair("b", "x");
  doc.AddObject("c", R"({"k":1})");
  doc.AddArray("d", "[2]");
  // In array form, member names are left out, and embedded objects and arrays are written as
  // elements.
  doc.SetIsArray(true);
  EXPECT_EQ(doc.Text(), R"([1,"x",{"k":1},[2]])");
}

TEST(JSONBuild, EscapeStringsEscapesNamesAndValuesOnce) {
  TduxJSON doc;
  doc.SetEscapeStrings(true);
  doc.AddPair("p", "a/b\"c");
  doc.AddPair("\xC3\xA9", "\xC3\xA9");
  EXPECT_EQ(doc.Text(), R"({"p":"a\/b\"c","\u00E9":"\u00E9"})");
  // The member is found again by the name it was added with.
  doc.AddPair("\xC3\xA9", "e");
  EXPECT_EQ(doc.Count(), 2);
  EXPECT_EQ(doc.Text(), R"({"p":"a\/b\"c","\u00E9":"e"})");
  // Embedded JSON stays as it is.
  doc.AddPair("j", R"({"k":"a/b"})");
  EXPECT_EQ(doc.GetNode("j")->AsText(), R"({"k":"a/b"})");

  TduxJSON plain;
  plain.AddPair("p", "a/b\"c");
  // The plain document stores the text unchanged.
  EXPECT_EQ(plain.GetNode("p")->AsText(), "a/b\"c");  // no escaping while the switch is off
}

// ---- Nodes -----------------------------------------------------------------------------------------

TEST(JSONNode, ChildDocumentOnFirstUse) {
  TduxJSON doc;
  IduxObjectJSON s = doc.AddPair("s", "x");
  // Count on a scalar node reports 0 and leaves the kind as it is.
  EXPECT_EQ(s->Count(), 0);  // counting creates nothing
  EXPECT_EQ(s->JSONType(), TduxJSONtype::duxJSONString);
  // GetItem gives a scalar node an empty object child, so its kind and its written text both
  // change to an object.
  EXPECT_EQ(s->GetItem(0), nullptr);  // asking for an element makes it an empty object
  EXPECT_EQ(s->JSONType(), TduxJSONtype::duxJSONObject);
  EXPECT_EQ(doc.Text(), R"({"s":{}})");

  IduxObjectJSON list = TduxObjectJSON::Create();
  list->SetJSONType(TduxJSONtype::duxJSONList);
  // Creating the child of a List node keeps the List kind.
  list->JSONObject();
  EXPECT_EQ(list->JSONType(), TduxJSONtype::duxJSONList);  // an array stays an array

  IduxObjectJSON other = doc.AddPair("o", 1);
  // SetJSONObject only swaps the child document and leaves the Number kind.
  other->SetJSONObject(TduxJSON::Create());  // replacing the child document keeps the kind
  EXPECT_EQ(other->JSONType(), TduxJSONtype::duxJSONNumber);
  // Clear drops the child document.
  other->Clear();
  EXPECT_EQ(other->ChildDocument(), nullptr);
}

TEST(JSONNode, ValueOfContainersIsTheirText) {
  TduxJSON doc;
  doc.Read(R"({"o":{"a":[1]},"l":[{"b":2},3]})");
  // For containers, Value() gives the written text of the child document as a std::string.
  EXPECT_EQ(std::get<std::string>(doc.GetNode("o")->Value()), R"({"a":[1]})");
  EXPECT_EQ(std::get<std::string>(doc.GetNode("l")->Value()), R"([{"b":2},3])");
  IduxObjectJSON built = TduxObjectJSON::Create();
  built->SetJSONType(TduxJSONtype::duxJSONList);
  // A List node that has no child document yet writes "[]".
  EXPECT_EQ(built->AsText(), "[]");
}

TEST(JSONNode, SetNodeAndSetItem) {
  TduxJSON doc;
  doc.Read(R"({"a":1,"b":2,"a":3})");
  IduxObjectJSON replacement = TduxObjectJSON::Create();
  replacement->SetName("x");
  replacement->SetJSONType(TduxJSONtype::duxJSONString);
  replacement->SetValue(std::string("new"));
  // SetNode replaces the first node with that name by the given node, including its name "x".
  doc.SetNode("a", replacement);  // the first "a" only
  EXPECT_EQ(doc.Text(), R"({"x":"new","b":2,"a":3})");
  // An unknown name changes nothing.
  doc.SetNode("missing", replacement);
  doc.SetItem(3, replacement);  // past the end: nothing
  doc.SetItem(1, nullptr);      // no node: nothing
  EXPECT_EQ(doc.Count(), 3);
  // The same node now sits at index 0 and index 2, so both positions write "x":"new".
  doc.SetItem(2, replacement);
  EXPECT_EQ(doc.Text(), R"({"x":"new","b":2,"x":"new"})");
  EXPECT_EQ(doc.GetItem(3), nullptr);
  // A negative index throws std::out_of_range in both GetItem and SetItem. An index past the end
  // only gives null or does nothing.
  EXPECT_THROW(doc.GetItem(-1), std::out_of_range);
  EXPECT_THROW(doc.SetItem(-1, replacement), std::out_of_range);
}

TEST(JSONNode, UndefinedNodesAreLeftOutCleanly) {
  // A node that has only a name and no kind set is undefined, and the writer leaves it out.
  auto undefinedNode = [] {
    IduxObjectJSON n = TduxObjectJSON::Create();
    n->SetName("u");
    return n;
  };
  // undefined first, in the middle and last
  TduxJSON doc;
  doc.Read(R"({"p":0,"a":1,"q":0,"b":2,"r":0})");
  // "p", "q" and "r" are replaced in the first, middle and last positions. The output must have no
  // stray commas in either object or array form.
  doc.SetNode("p", undefinedNode());
  doc.SetNode("q", undefinedNode());
  doc.SetNode("r", undefinedNode());
  EXPECT_EQ(doc.Text(), R"({"a":1,"b":2})");
  doc.SetIsArray(true);
  EXPECT_EQ(doc.Text(), R"([1,2])");

  TduxJSON list;
  list.Read(R"({"l":[0,1,0]})");
  IduxObjectJSON l = list.GetNode("l");
  // Inside an array, undefined elements are left out the same way.
  l->SetItem(0, undefinedNode());
  l->SetItem(2, undefinedNode());
  EXPECT_EQ(list.Text(), R"({"l":[1]})");
}

// ---- Shared ownership --------------------------------------------------------------------------------

TEST(JSONOwnership, NodeOutlivesItsDocument) {
  IduxObjectJSON node;
  IduxJSON grandChild;
  {
    // The document handle exists only in this scope. The node and grandChild handles must keep
    // their subtrees alive after it goes.
    IduxJSON doc = TduxJSON::Create();
    doc->Read(R"({"a":{"b":"c","d":{"e":[1,2]}}})");
    node = doc->GetNode("a");
    grandChild = node->GetNode("d")->JSONObject();
  }
  ASSERT_TRUE(node);
  EXPECT_EQ(node->GetNode("b")->AsText(), "c");
  EXPECT_EQ(node->AsText(), R"({"b":"c","d":{"e":[1,2]}})");
  // After the node handle is released, grandChild still holds its own reference to the deeper
  // document.
  node.reset();
  EXPECT_EQ(grandChild->Text(), R"({"e":[1,2]})");
}

TEST(JSONOwnership, ClearAndReadKeepHeldNodes) {
  TduxJSON doc;
  doc.Read(R"({"items":[{"id":"1"},{"id":"2"}]})");
  // A handle on an array element taken before Clear and Read keeps its content afterwards.
  IduxObjectJSON second = doc.GetNode("items")->GetItem(1);
  doc.Clear();
  EXPECT_EQ(second->GetNode("id")->AsText(), "2");
  doc.Read(R"({"x":1})");
  EXPECT_EQ(second->AsText(), R"({"id":"2"})");

  // A node can be moved into another document and outlive the first.
  auto target = TduxJSON::Create();
  // AddPair without a value creates a null slot at index 0, and SetItem puts the held node there.
  // The member's name comes from the moved node, which as an array element has none, so the output
  // shows "".
  target->AddPair("slot");
  target->SetItem(0, second);
  doc.Clear();
  EXPECT_EQ(target->Text(), R"({"":{"id":"2"}})");
}

TEST(JSONOwnership, DocumentReleasedWhileHandleHoldsAChild) {
  IduxJSON doc = TduxJSON::Create();
  doc->Read(R"({"a":[{"b":"c"}]})");
  IduxObjectJSON element = doc->GetNode("a")->GetItem(0);
  // Releasing the only document handle must not invalidate the element handle.
  doc.reset();  // the whole tree except what the handle holds goes
  EXPECT_EQ(element->GetNode("b")->AsText(), "c");
}

// ---- Escaping and unescaping ---------------------------------------------------------------------------

struct EscapeCase {
  std::string input;
  std::string escaped;
};

TEST(JSONEscape, EveryRowOfTheTable) {
  const EscapeCase cases[] = {
      {"\b", R"(\b)"},
      {"\t", R"(\t)"},
      {"\n", R"(\n)"},
      {"\f", R"(\f)"},
      {"\r", R"(\r)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"\x07", R"(\u0007)"},
      {"\x0B", R"(\u000B)"},
      {"\x0E", R"(\u000E)"},
      {"\x1F", R"(\u001F)"},
      {"\"", R"(\")"},
      {"/", R"(\/)"},
      {"\\", R"(\\)"},
      {"\x7F", "\x7F"},
      {" azAZ09~!{}[]:,", " azAZ09~!{}[]:,"},
      {"\xC3\xA9", R"(\u00E9)"},
      {"\xE2\x82\xAC", R"(\u20AC)"},
      {"\xEF\xBF\xBF", R"(\uFFFF)"},
      {"\xF0\x9F\x93\x85", R"(\uD83D\uDCC5)"},
      {"K\xC3\xA4se \xF0\x9F\x93\x85!", R"(K\u00E4se \uD83D\uDCC5!)"},
      {"\xC3", R"(\uFFFD)"},          // truncated sequence
      {"\xFF" "a", R"(\uFFFDa)"},     // invalid byte
      {"\xED\xA0\x80", R"(\uFFFD\uFFFD\uFFFD)"},  // an encoded surrogate is not UTF-8
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(EscapeJSONString(c.input), c.escaped) << c.escaped;
  }
}

TEST(JSONUnescape, Escapes) {
  const EscapeCase cases[] = {
      // raw text -> characters
      {R"(a\"b)", "a\"b"},
      {R"(\\)", "\\"},
      {R"(\/)", "/"},
      {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
      {R"(x\u00e9y)", "x\xC3\xA9y"},
      {R"(\u00E9)", "\xC3\xA9"},
      {R"(\u20AC)", "\xE2\x82\xAC"},
      {R"(\u0041\u007F)", "A\x7F"},
      {R"(\uD83D\uDCC5)", "\xF0\x9F\x93\x85"},
      {R"(\ud83d\udcc5)", "\xF0\x9F\x93\x85"},
      {R"(\uD83D)", "\xEF\xBF\xBD"},                        // lone high surrogate
      {R"(\uD83Dx)", "\xEF\xBF\xBDx"},
      {R"(\uD83D\u0041)", "\xEF\xBF\xBD" "A"},             // high surrogate, then no low one
      {R"(\uD83D\uD83D\uDCC5)", "\xEF\xBF\xBD\xF0\x9F\x93\x85"},
      {R"(\uDCC5)", "\xEF\xBF\xBD"},                        // lone low surrogate
      {R"(\uDCC5\uD83D)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"(\u12G4)", R"(\u12G4)"},                           // not four hexadecimal digits: kept
      {R"(a\u12)", R"(a\u12)"},
      {R"(\x)", R"(\x)"},                                   // unknown escape: kept
      {"abc\\", "abc\\"},                                   // reverse solidus at the end
      {"K\xC3\xA4se", "K\xC3\xA4se"},                       // raw characters pass
      {"", ""},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(JSONUnescape(c.input), c.escaped) << c.input;
  }
  // The expected value is built with length 3 because the decoded NUL would end a C string.
  EXPECT_EQ(JSONUnescape(R"(a\u0000b)"), std::string("a\0b", 3));
}

TEST(JSONUnescape, InverseOfEscaping) {
  const std::string texts[] = {"", "plain", "a/b\"c\\d", std::string("\0\x01\x1F\x7F", 4),
                               "\b\t\n\f\r", "K\xC3\xA4se \xE2\x82\xAC \xF0\x9F\x93\x85 \xF4\x8F\xBF\xBF"};
  for (const std::string& text : texts) {
    // Unescaping must undo escaping for controls, NUL, DEL and characters up to U+10FFFF.
    EXPECT_EQ(JSONUnescape(EscapeJSONString(text)), text);
  }
  // A value taken out of a read reply.
  TduxJSON doc;
  doc.Read(R"({"summary":"Caf\u00e9 \"Z\" \ud83d\udcc5\nnext"})");
  // The reader keeps "summary" in raw form, so decoding is left to JSONUnescape.
  EXPECT_EQ(JSONUnescape(doc.GetNode("summary")->AsText()), "Caf\xC3\xA9 \"Z\" \xF0\x9F\x93\x85\nnext");
}

// ---- Hostile input ---------------------------------------------------------------------------------------

TEST(JSONHostile, NestingDepthIsLimited) {
  // The reader's nesting limit. Texts within it must round-trip, and texts beyond it are cut to
  // it.
  const int limit = TduxJSON::MaxDepth;
  const std::string fits = std::string(limit, '[') + std::string(limit, ']');
  EXPECT_EQ(ReadWrite(fits), fits);
  // One level more fails there and keeps the levels read so far.
  EXPECT_EQ(ReadWrite(std::string(limit + 1, '[') + std::string(limit + 1, ']')), fits);
  // A million unclosed brackets also stop at the limit and come out closed.
  EXPECT_EQ(ReadWrite(std::string(1000000, '[')), fits);

  std::string objects;
  // Unclosed {"a": openers stop at MaxDepth objects. The innermost object is empty because its
  // member would go one level deeper. With a limit of 3 the result would be {"a":{"a":{}}}: two
  // openers, then {}, then two closers.
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  const std::string kept = ReadWrite(objects);
  std::string expected;
  for (int i = 0; i < limit - 1; ++i) expected += R"({"a":)";
  expected += "{}" + std::string(limit - 1, '}');
  EXPECT_EQ(kept, expected);

  // Mixed brackets, unbalanced the other way.
  EXPECT_NO_THROW(ReadWrite(std::string(200000, ']')));
  std::string mixed;
  for (int i = 0; i < 300000; ++i) mixed += R"([{"":)";
  EXPECT_NO_THROW(ReadWrite(mixed));
}

// Whatever the input, reading does not throw and what is written reads back to itself.
void ExpectStable(const std::string& aText) {
  std::string written;
  // A failing ASSERT returns only from this helper, so the calling loop goes on with the next
  // input.
  ASSERT_NO_THROW(written = ReadWrite(aText));
  ASSERT_EQ(ReadWrite(written), written) << "input: " << aText;
}

// A lenient sample with a hash comment, an upper-case TRUE, a +10 and a trailing comma in an
// array, used as the base for truncation and mutation.
const char kSample[] = R"({
  "kind": "calendar#event", "etag": "\"3181159875584000\"", "id": "4u0c8h3lqk",
  "summary": "Caf\u00e9 \ud83d\udcc5 \"weekly\"", # a comment
  "start": {"dateTime": "2024-05-01T10:00:00+02:00", "timeZone": "Europe/Berlin"},
  "attendees": [{"email": "a@example.com", "responseStatus": "accepted", "optional": TRUE},
                {"email": "b@example.com", "additionalGuests": 2, "self": false, "comment": null}],
  "reminders": {"useDefault": false, "overrides": [{"method": "popup", "minutes": +10}, ]},
  "sequence": 1.5e-3, "recurrence": ["RRULE:FREQ=WEEKLY;BYDAY=MO"], "empty": [], "o": {}
})";

TEST(JSONHostile, TruncatedTexts) {
  const std::string sample = kSample;
  // Every prefix from empty to the whole sample, each of which must read without throwing and
  // reach a fixed point.
  for (std::size_t n = 0; n <= sample.size(); ++n) {
    ExpectStable(sample.substr(0, n));
  }
  // Blanks and the comment are gone, and the escaped quotes of "etag" are kept in raw form.
  EXPECT_EQ(ReadWrite(sample).substr(0, 40), R"({"kind":"calendar#event","etag":"\"31811)");
}

TEST(JSONHostile, RandomAndMutatedTexts) {
  std::mt19937 random(20240501);
  // Structural characters, escape starters, the letters of literals in both cases, blanks
  // including VT, and some non-ASCII bytes.
  const std::string alphabet = "{}[]\":,#\\u0123456789eE+-.tTrRuUeEfFaAlLsSnN \n\t\r\v\f\xC3\xA9\xF0";
  for (int round = 0; round < 3000; ++round) {
    ExpectStable(RandomJSONText(random, round, 120, alphabet));
  }
  const std::string sample = kSample;
  for (int round = 0; round < 3000; ++round) {
    std::string text = sample;
    // One to four edits per round. An edit replaces a character from the alphabet, erases one to
    // eight characters (erase stops at the end), or inserts any byte.
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text[at] = alphabet[random() % alphabet.size()]; break;
        case 1: text.erase(at, 1 + random() % 8); break;
        default: text.insert(at, 1, static_cast<char>(random() & 0xFF)); break;
      }
      // Keeps the text non-empty, so that random() % text.size() in the next edit never divides by
      // zero.
      if (text.empty()) text = "{";
    }
    ExpectStable(text);
  }
}

// ---- The strict check and the indented layout -------------------------------------------------

TEST(JSONStrict, TakesWhatRFC8259Allows) {
  // Top-level scalars, all escapes, blanks around tokens and duplicate names are all accepted.
  for (const char* text : {"{}", "[]", " \t\r\n{ \"a\" : [ 1 , -0.5e+3 , 0 , 1E-2 , true , false , null ] }\r\n",
                           R"("text \" \\ \/ \b \f \n \r \t \u00e9 \uD83D\uDE00")", "0", "-12", "\"\xC3\xA9\xF0\x9F\x98\x80\"",
                           R"({"a":{"b":{"c":[[],{}]}},"a":2})"})
    EXPECT_EQ(CheckJSONText(text), std::nullopt) << text;
  // Exactly MaxDepth levels of nesting still pass the strict check.
  EXPECT_EQ(CheckJSONText(std::string(TduxJSON::MaxDepth, '[') + std::string(TduxJSON::MaxDepth, ']')), std::nullopt);
}

// The error reports a 1-based line and column of the first byte that does not fit. For "   ", that
// is column 4, just past the three blanks.
TEST(JSONStrict, NamesTheFirstByteThatDoesNotFitWithItsLineAndColumn) {
  struct TCase {
    std::string Text;
    uint32_t Line, Column;
    const char* Message;
  };
  const std::vector<TCase> cases = {
      {"", 1, 1, "expected a value"},
      {"   ", 1, 4, "expected a value"},
      {R"({"summary": "A", "end": })", 1, 25, "expected a value"},
      {"{\"a\": 1,}", 1, 9, "expected a member name"},
      {"[1, 2,]", 1, 7, "expected a value"},
      {"{\"a\": 1 \"b\": 2}", 1, 9, "expected ',' or '}'"},
      {"[1 2]", 1, 4, "expected ',' or ']'"},
      {"{\"a\" 1}", 1, 6, "expected ':'"},
      {"{'a': 1}", 1, 2, "expected a member name"},
      {"['a']", 1, 2, "expected a value"},
      {"{\n  # note\n  \"a\": 1\n}", 2, 3, "expected a member name"},
      {"[1] // note", 1, 5, "expected the end of the text"},
      {"{} {}", 1, 4, "expected the end of the text"},
      {"{\"a\": True}", 1, 7, "expected a value"},
      {"[tru]", 1, 5, "expected true"},
      {"[nul", 1, 5, "expected null"},
      {"[fals e]", 1, 6, "expected false"},
      {"[01]", 1, 3, "invalid number"},
      {"[1.]", 1, 4, "expected a digit"},
      {"[-]", 1, 3, "expected a digit"},
      {"[1e+]", 1, 5, "expected a digit"},
      {"[+1]", 1, 2, "expected a value"},
      {"[.5]", 1, 2, "expected a value"},
      {"[NaN]", 1, 2, "expected a value"},
      {"[\"a\tb\"]", 1, 4, "control character in a string"},
      {"[\"a\nb\"]", 1, 4, "control character in a string"},
      {"[\"\\x\"]", 1, 4, "invalid escape"},
      {"[\"\\u12G4\"]", 1, 7, "expected four hexadecimal digits"},
      {"[\"abc", 1, 6, "unterminated string"},
      {"[\"abc\\", 1, 7, "unterminated string"},
      {"\xEF\xBB\xBF{}", 1, 1, "expected a value"},
      {"[\"\xC3\"]", 1, 4, "invalid UTF-8"},
      {"[\"\xC0\xAF\"]", 1, 3, "invalid UTF-8"},
      {"[\"\xED\xA0\x80\"]", 1, 4, "invalid UTF-8"},
      {"[\"\xF4\x90\x80\x80\"]", 1, 4, "invalid UTF-8"},
      // Columns count characters, lines end at LF, CR LF and a lone CR.
      {"[\"\xC3\xA9\xC3\xA9\", x]", 1, 8, "expected a value"},
      {"[\r\n1,\r2,\n x]", 4, 2, "expected a value"},
      {std::string(TduxJSON::MaxDepth + 1, '['), 1, TduxJSON::MaxDepth + 1, "nested too deeply"},
  };
  for (const TCase& c : cases) {
    // A valid text returns no value, so every row must produce an error.
    const std::optional<TduxJSONSyntaxError> error = CheckJSONText(c.Text);
    ASSERT_TRUE(error.has_value()) << c.Text;
    EXPECT_EQ(error->Message, c.Message) << c.Text;
    EXPECT_EQ(error->Line, c.Line) << c.Text;
    EXPECT_EQ(error->Column, c.Column) << c.Text;
  }
}

// Blanks outside strings taken out: what the layout may change and nothing else.
std::string WithoutBlanks(std::string_view aText) {
  // Removes blanks outside strings, so two layouts of one value compare equal.
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    // An escaped character is copied together with its backslash, so \" does not toggle the string
    // state.
    if (inString && c == '\\') {
      out += c;
      out += aText[++i];
      continue;
    }
    // The quote is toggled before the filter, so the quote itself is always copied.
    if (c == '"') inString = !inString;
    if (inString || (c != ' ' && c != '\t' && c != '\n' && c != '\r')) out += c;
  }
  return out;
}

// A strict JSON value with blanks here and there, nesting at most a few levels.
std::string RandomStrictJSON(std::mt19937& aRandom, int aDepth) {
  // The empty string appears twice, so two blanks in six are empty.
  static const char* const blanks[] = {"", "", " ", "\n  ", "\r\n", "\t"};
  static const char* const scalars[] = {"0", "-1.5e-3", "12", "true", "false", "null", R"("")", R"("a, b: [c] {d}")",
                                        R"("\"\\\/\u00e9")", "\"\xC3\xA9\""};
  auto blank = [&] { return std::string(blanks[aRandom() % std::size(blanks)]); };
  // From depth 4 on, only scalars are chosen, which bounds the nesting.
  const unsigned kind = aDepth >= 4 ? 2 : aRandom() % 3;
  if (kind == 2) return blank() + scalars[aRandom() % std::size(scalars)] + blank();
  const bool object = kind == 0;
  std::string text = blank() + (object ? "{" : "[") + blank();
  // Zero to three members, named n0, n1 and so on, with commas only between them.
  const unsigned count = aRandom() % 4;
  for (unsigned i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    if (object) text += blank() + "\"n" + std::to_string(i) + "\"" + blank() + ":";
    text += RandomStrictJSON(aRandom, aDepth + 1);
  }
  return text + (object ? "}" : "]") + blank();
}

TEST(JSONStrict, IndentLaysOutOneMemberPerLineAndChangesNothingElse) {
  // Each member or element goes on its own line with a two-space indent and ": " after the name.
  // Empty containers stay on one line, string contents are kept, and numbers keep their written
  // form, as -1.50e3 does.
  EXPECT_EQ(IndentJSONText(R"({"a":[1,{"b":"x: [y], {z}"}],"c":{},"d":[ ],"e":-1.50e3})"),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": \"x: [y], {z}\"\n"
            "    }\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": -1.50e3\n"
            "}");
  // Blanks around a top-level scalar are dropped.
  EXPECT_EQ(IndentJSONText("  \"a \\\" b\"  "), "\"a \\\" b\"");
  // The second argument sets the indent width.
  EXPECT_EQ(IndentJSONText("[1]", 4), "[\n    1\n]");
  // Not strict JSON (a proxy's page, a cut reply): shown as it came.
  for (const char* text : {"<html>Bad gateway</html>", "{\"a\": 1", "", "{\"a\":1,}"}) EXPECT_EQ(IndentJSONText(text), text);

  std::mt19937 random(20240502);
  // Each generated text must pass the check before and after layout, differ only in blanks, and
  // lay out to itself a second time.
  for (int round = 0; round < 500; ++round) {
    const std::string text = RandomStrictJSON(random, 0);
    ASSERT_EQ(CheckJSONText(text), std::nullopt) << text;
    const std::string laid = IndentJSONText(text);
    EXPECT_EQ(CheckJSONText(laid), std::nullopt) << text;
    EXPECT_EQ(WithoutBlanks(laid), WithoutBlanks(text)) << text;
    EXPECT_EQ(IndentJSONText(laid), laid) << text;
  }
}

}  // namespace
