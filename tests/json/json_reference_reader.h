#pragma once
// The reader as it stood before it was tuned for speed, kept here only as the reference the tuned reader
// is compared with. It builds a plain tree of its own; Dump gives the same canonical text for that tree
// and for a TduxJSON document, so two readings compare as two strings.

#include "duxJSON.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace json_reference {

struct TDoc;

struct TNode {
  TduxJSONtype type = TduxJSONtype::duxJSONUndefined;
  std::string name;
  std::string value;
  std::unique_ptr<TDoc> child;  // objects and arrays
};

struct TDoc {
  bool isArray = false;
  std::vector<TNode> nodes;
};

// Reads aText exactly as TduxJSON::Read did: lenient, never throws, keeps what it read.
void Read(TDoc& aDoc, std::string_view aText);

// One line per node: depth, kind, quoting, name and value with their lengths, and the child document's
// form; the whole tree of nodes, not only what the writer would make of it.
std::string Dump(const TDoc& aDoc);
std::string Dump(const TduxJSON& aDoc);

}  // namespace json_reference
