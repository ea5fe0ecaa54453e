// Nodes read from text refer to one shared copy of it, in memory shared by the whole reading: what is read,
// then changed, grown or kept after the document is gone must stay right (the sanitizers watch the memory).

#include "duxJSON.h"

#include <gtest/gtest.h>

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

}  // namespace
