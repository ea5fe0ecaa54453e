// Nodes read from text refer to one shared copy of it, in memory shared by the whole reading: what is read,
// then changed, grown or kept after the document is gone must stay right (the sanitizers watch the memory).

#include "duxJSON.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

IduxJSON ReadCopy(const std::string& aText) {
  std::string copy = aText;  // the caller's text goes at once
  IduxJSON doc = TduxJSON::Create();
  doc->Read(copy);
  return doc;
}

TEST(JSONSharedText, ReadListsGrowAndShrinkAfterReading) {
  IduxJSON doc = ReadCopy(R"({"a":{"x":"1"},"l":[1,2]})");
  const IduxJSON object = doc->GetNode("a")->JSONObject();
  const IduxJSON list = doc->GetNode("l")->JSONObject();
  for (int i = 0; i < 100; ++i) object->AddPair("k" + std::to_string(i), "v" + std::to_string(i));
  list->AddPair("third", int32_t(3));
  doc.reset();
  EXPECT_EQ(object->Count(), 101);
  EXPECT_EQ(object->GetNode("x")->AsText(), "1");
  EXPECT_EQ(object->GetNode("k99")->AsText(), "v99");
  EXPECT_EQ(list->Text(), "[1,2,3]");
  object->Clear();
  EXPECT_EQ(object->Text(), "{}");
}

TEST(JSONSharedText, ChangedNodesOwnTheirText) {
  IduxJSON doc = ReadCopy(R"({"s":"read","n":12,"b":TRUE,"z":null})");
  const IduxObjectJSON s = doc->GetNode("s");
  const IduxObjectJSON n = doc->GetNode("n");
  const IduxObjectJSON b = doc->GetNode("b");
  s->SetValue(std::string("changed"));
  n->SetValue(int32_t(7));
  EXPECT_EQ(std::get<std::string>(b->StoredValue()), "true");  // taken out of the shared text once
  doc->AddPair("s", std::string_view("again"));            // AddPair updates the node read
  doc.reset();
  EXPECT_EQ(s->AsText(), "again");
  EXPECT_EQ(n->AsText(), "7");
  EXPECT_EQ(std::get<std::string>(b->Value()), "true");
}

TEST(JSONSharedText, RereadingKeepsNodesOfTheEarlierReading) {
  TduxJSON doc;
  doc.Read(R"({"first":{"v":"one"}})");
  const IduxObjectJSON first = doc.GetNode("first");
  doc.Read(R"({"second":"two"})");
  doc.Read("");
  EXPECT_EQ(first->AsText(), R"({"v":"one"})");
}

TEST(JSONSharedText, NodesOfOneReadingReleasedOnSeveralThreads) {
  std::string text = "[";
  for (int i = 0; i < 2000; ++i) text += R"({"id":")" + std::to_string(i) + R"(","tags":["a","b"]},)";
  text += "{}]";
  std::vector<IduxObjectJSON> left, right;
  {
    IduxJSON doc = ReadCopy(text);
    for (int i = 0; i < doc->Count(); ++i) (i % 2 ? left : right).push_back(doc->GetItem(i));
  }
  std::string lastLeft;
  std::thread a([&] {
    lastLeft = left[998]->GetNode("id")->AsText();
    left.clear();
  });
  std::thread b([&] { right.clear(); });
  a.join();
  b.join();
  EXPECT_EQ(lastLeft, "1997");
}

// Child documents of one reading handed to two threads before any made its nodes: both make them at the
// same time, from the one reading, after the document read is gone.
TEST(JSONSharedText, ChildDocumentsMakeTheirNodesOnSeveralThreads) {
  std::string text = "[";
  for (int i = 0; i < 2000; ++i) {
    text += R"({"id":")" + std::to_string(i) + R"(","tags":["a","b"],"more":{"x":[)" + std::to_string(i) + "]}},";
  }
  text += "{}]";
  std::vector<IduxJSON> left, right;
  {
    IduxJSON doc = ReadCopy(text);
    for (int i = 0; i < doc->Count(); ++i) (i % 2 ? left : right).push_back(doc->GetItem(i)->ChildDocument());
  }
  auto walk = [](std::vector<IduxJSON>& aDocs, std::string& aSeen) {
    for (const IduxJSON& doc : aDocs) {
      if (doc->Count() == 0) continue;
      aSeen += doc->GetNode("id")->AsText() + doc->GetNode("more")->GetNode("x")->AsText() +
               doc->GetNode("tags")->AsText() + ";";
    }
    aDocs.clear();
  };
  std::string seenLeft, seenRight;
  std::thread a([&] { walk(left, seenLeft); });
  std::thread b([&] { walk(right, seenRight); });
  a.join();
  b.join();
  std::string expectLeft, expectRight;
  for (int i = 0; i < 2000; ++i) {
    (i % 2 ? expectLeft : expectRight) += std::to_string(i) + "[" + std::to_string(i) + "][\"a\",\"b\"];";
  }
  EXPECT_EQ(seenLeft, expectLeft);
  EXPECT_EQ(seenRight, expectRight);
}

// A child document changed before it made its nodes ends as it would had its nodes been made first, and
// the reading goes with the last holder whatever was asked (the leak checker watches).
TEST(JSONSharedText, DocumentsChangedBeforeTheirNodesAreMade) {
  struct TCase {
    const char* what;
    std::function<void(TduxJSON&)> change;
    const char* expected;
  };
  const TCase cases[] = {
      {"written as an array", [](TduxJSON& d) { d.SetIsArray(true); }, R"({"a":[1,"two",[3]],"b":4})"},
      {"cleared", [](TduxJSON& d) { d.Clear(); }, R"({"a":{},"b":4})"},
      {"grown", [](TduxJSON& d) { d.AddPair("z", int32_t(5)); }, R"({"a":{"x":1,"y":"two","w":[3],"z":5},"b":4})"},
      {"member replaced", [](TduxJSON& d) { d.AddPair("y", std::string_view("2")); }, R"({"a":{"x":1,"y":"2","w":[3]},"b":4})"},
      {"read anew", [](TduxJSON& d) { d.Read("[7]"); }, R"({"a":[7],"b":4})"},
      {"item set", [](TduxJSON& d) { d.SetItem(2, d.GetItem(0)); }, R"({"a":{"x":1,"y":"two","x":1},"b":4})"},
  };
  for (const TCase& c : cases) {
    for (const bool askFirst : {false, true}) {
      IduxJSON doc = ReadCopy(R"({"a":{"x":1,"y":"two","w":[3]},"b":4})");
      IduxJSON child = doc->GetNode("a")->ChildDocument();
      if (askFirst) child->Nodes();
      c.change(*child);
      EXPECT_EQ(doc->Text(), c.expected) << c.what << (askFirst ? ", nodes made first" : "");
      doc.reset();
      EXPECT_EQ(std::string(c.expected).find(child->Text()), 5u) << c.what;
    }
  }
}

}  // namespace

namespace {

TEST(JSONSharedText, CopyIsAlikeAndIndependent) {
  const std::string text =
      R"({"s":"caf\u00E9 \"q\"","n":-1.5e3,"b":true,"z":null,"o":{"l":[1,"x",{"deep":[]}],"e":{}},"raw":"a\/b"})";
  IduxJSON doc = ReadCopy(text);
  doc->SetEscapeStrings(true);
  IduxJSON copy = doc->GetNode("o")->JSONObject()->Copy();
  const IduxJSON whole = doc->Copy();
  EXPECT_EQ(whole->Text(), doc->Text());
  EXPECT_TRUE(whole->EscapeStrings());
  EXPECT_EQ(copy->Text(), R"({"l":[1,"x",{"deep":[]}],"e":{}})");
  EXPECT_TRUE(copy->GetNode("l")->JSONObject()->IsArray());

  // Changing either side leaves the other as it was.
  copy->GetNode("l")->JSONObject()->GetItem(1)->SetValue(std::string("changed"));
  copy->Clear();
  EXPECT_EQ(doc->GetNode("o")->AsText(), R"({"l":[1,"x",{"deep":[]}],"e":{}})");
  doc->GetNode("s")->SetValue(std::string("other"));
  EXPECT_EQ(whole->GetNode("s")->AsText(), R"(caf\u00E9 \"q\")");

  // Assign refills a document in place, dropping what it held; its source may live inside it.
  IduxJSON target = ReadCopy(R"({"old":1,"inner":{"a":[true]}})");
  target->Assign(*whole);
  EXPECT_EQ(target->Text(), text);
  target->Assign(*target->GetNode("o")->JSONObject());
  EXPECT_EQ(target->Text(), R"({"l":[1,"x",{"deep":[]}],"e":{}})");

  // The copy outlives the reading it came from.
  doc.reset();
  EXPECT_EQ(whole->Text(), text);
}

// A member walk sees what the nodes hold (names as stored, kinds, texts), at every level, whether the document
// is still its reading's index, has made its nodes, or mixes both; the walk itself changes nothing.
void ExpectWalkEqualsNodes(TduxJSONMember aMember, const IduxJSON& aNodes) {
  for (const IduxObjectJSON& node : aNodes->Nodes()) {
    ASSERT_TRUE(aMember.Valid()) << node->Name();
    EXPECT_EQ(aMember.Name(), node->Name());
    EXPECT_EQ(aMember.JSONType(), node->JSONType());
    const bool container =
        node->JSONType() == TduxJSONtype::duxJSONObject || node->JSONType() == TduxJSONtype::duxJSONList;
    EXPECT_EQ(aMember.Text(), node->AsText());
    if (!container) EXPECT_EQ(aMember.Raw(), node->AsText());
    if (container) ExpectWalkEqualsNodes(aMember.First(), node->JSONObject());
    aMember.Next();
  }
  EXPECT_FALSE(aMember.Valid());
}

TEST(JSONSharedText, MemberWalkSeesWhatTheNodesHold) {
  const std::string texts[] = {
      R"({"a":"x\"y","n":-1.5e3,"t":TRUE,"z":null,"o":{"p":[1,{"q":"\u00fc"},[]],"e":{}},"a":"again"})",
      R"([1,"two",{"three":[3]},[],{}])",
      R"({})",
      R"({"deep":[[[[{"k":"v"}]]]],"list":["a","b"]})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const IduxJSON reference = ReadCopy(text);
    const IduxJSON indexed = ReadCopy(text);
    ExpectWalkEqualsNodes(indexed->FirstMember(), reference);
    EXPECT_EQ(indexed->Text(), ReadCopy(text)->Text());

    // Top level made, the rest still in the index; then every level made.
    const IduxJSON mixed = ReadCopy(text);
    EXPECT_EQ(mixed->Nodes().size(), static_cast<std::size_t>(reference->Count()));
    ExpectWalkEqualsNodes(mixed->FirstMember(), reference);
    ExpectWalkEqualsNodes(reference->FirstMember(), reference);
  }

  // Values set by a program, not read: numbers and flags walk as the texts they write as.
  const IduxJSON built = TduxJSON::Create();
  built->AddPair("i", int32_t{42});
  built->AddPair("d", 0.5);
  built->AddPair("b", false);
  built->AddObject("o", R"({"k":"v"})");
  TduxJSONMember m = built->FirstMember();
  EXPECT_EQ(m.Raw(), "42");
  m.Next();
  EXPECT_EQ(m.Raw(), "0.5");
  m.Next();
  EXPECT_EQ(m.Raw(), "false");
  m.Next();
  EXPECT_EQ(m.Text(), R"({"k":"v"})");
  EXPECT_EQ(m.First().Raw(), "v");
  m.Next();
  EXPECT_FALSE(m.Valid());
  EXPECT_FALSE(TduxJSONMember().First().Valid());
}

}  // namespace

// A copy of a document that has made no nodes yet shares the reading's index: each side must still make
// and change its own nodes, and the copy must keep the reading after the source is gone.
TEST(JSONSharedText, CopyOfADocumentNotYetAskedIsIndependent) {
  const std::string text = R"({"a":{"x":1,"y":"two"},"b":[3,4]})";
  IduxJSON doc = ReadCopy(text);
  IduxJSON copy = doc->Copy();
  IduxJSON inner = doc->GetNode("a")->JSONObject()->Copy();
  doc->GetNode("a")->JSONObject()->AddPair("z", 5);
  doc->GetNode("b")->JSONObject()->Clear();
  EXPECT_EQ(copy->Text(), text);
  EXPECT_EQ(inner->Text(), R"({"x":1,"y":"two"})");

  copy->GetNode("a")->JSONObject()->GetNode("x")->SetValue(std::string("9"));
  EXPECT_EQ(doc->Text(), R"({"a":{"x":1,"y":"two","z":5},"b":[]})");
  doc.reset();
  EXPECT_EQ(copy->Text(), R"({"a":{"x":9,"y":"two"},"b":[3,4]})");
  EXPECT_EQ(inner->GetNode("y")->AsText(), "two");

  // The source may live inside the document it is assigned to.
  copy->Assign(*copy->GetNode("b")->JSONObject());
  EXPECT_EQ(copy->Text(), "[3,4]");
  inner->Assign(*copy);
  copy.reset();
  EXPECT_EQ(inner->Text(), "[3,4]");
  EXPECT_EQ(inner->GetItem(1)->AsText(), "4");
}

// A text handed over is kept rather than copied: the document must read and write exactly as one read from a
// copy, whatever the text, and must not depend on the moved-from string.
TEST(JSONSharedText, ATextHandedOverReadsLikeACopy) {
  const std::vector<std::string> texts = {
      "",
      "{}",
      "[1,2,[3,{\"a\":\"b\\\"c\"}]]",
      R"({"items":[{"id":"e1","summary":"Caf\u00e9"},{"id":"e2"}],"nextPageToken":"t"})",
      "{\"unterminated\": [1, 2",
      "  {\"lead\": true}",
      std::string(5000, ' ') + "{\"far\": \"" + std::string(70000, 'x') + "\"}",
  };
  for (const std::string& text : texts) {
    const IduxJSON copied = ReadCopy(text);
    std::string given = text;
    const IduxJSON kept = TduxJSON::Create();
    kept->Read(std::move(given));
    given.assign(text.size(), '#');  // whatever the caller does with its string afterwards
    EXPECT_EQ(kept->Count(), copied->Count()) << text.substr(0, 60);
    EXPECT_EQ(kept->IsArray(), copied->IsArray()) << text.substr(0, 60);
    EXPECT_EQ(kept->Text(), copied->Text()) << text.substr(0, 60);
    for (std::size_t i = 0; i < copied->Count(); ++i)
      EXPECT_EQ(kept->GetItem(static_cast<int>(i))->AsText(), copied->GetItem(static_cast<int>(i))->AsText());
  }
}
