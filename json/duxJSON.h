#pragma once
// duxJSON: the small JSON library behind every body the client sends and every reply it reads.
//
// A document (TduxJSON) is an ordered list of nodes written either as an object or as an array. A node
// (TduxObjectJSON) has a name, a kind and a value; an object or array node carries a child document of
// its own. Both are reached through shared handles (IduxJSON, IduxObjectJSON): a node lives while its
// document or any handle holds it, so a node taken out of a reply stays valid after the reply's document
// is gone. An empty handle means "no node" / "no document".
//
// The library is lenient and literal:
// - Read never throws. It accepts '#' comments up to the end of the line, optional and trailing commas
//   and literal words in any case, and stops where the text no longer fits, keeping every node read
//   up to there. Nesting deeper than TduxJSON::MaxDepth levels is such a stop.
// - Strings are kept exactly as written between their quotes (escape sequences are not decoded); take
//   a string out of a reply with JSONUnescape(node->AsText()) when its characters are needed.
// - Text writes compact JSON (no blanks, no line breaks), with names and string values exactly as
//   stored. Escaping happens once, when a name or value is added while EscapeStrings is on.
//
// Read copies the text once and indexes its structure in one pass; it makes no node yet. A document read
// from text makes its nodes from that index the first time they are asked for (Count and Text need none),
// one level at a time: an object or array node gets a child document that makes its own nodes when asked.
// The nodes hold their values as spans of the one copy of the text, and they and their child documents
// live in memory taken in blocks for the whole reading; the copy, the index and the blocks go when the
// last document, node or child document of the reading goes. A node given a new value owns it. A text
// of 4 GiB or more is not read (the document stays empty).
//
// A document and its nodes belong to one thread at a time; a document locks nothing of its own. (Even
// StoredValue of a node read from text fills in the node's own text the first time, and a document read
// from text fills in its node list the first time.) Nodes and child documents of one reading handed to
// different threads may be used and released there independently.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Kinds of node, in this order (stored in one byte).
enum class TduxJSONtype : unsigned char {
  duxJSONUndefined,  // no value yet; written as nothing
  duxJSONObject,     // members in the child document
  duxJSONList,       // elements in the child document
  duxJSONString,
  duxJSONNumber,
  duxJSONBoolean,
  duxJSONNull
};

// The scalar value of a node. Nodes made by the reader always hold text: the raw characters of a
// string or number, or "true", "false", "null".
using TduxJSONValue = std::variant<std::string, int32_t, int64_t, double>;

// The text form of a value: text unchanged, integers in decimal, a double in general format with at
// most 15 significant digits and a full stop as decimal separator, whatever the locale.
std::string JSONValueToText(const TduxJSONValue& aValue);

// Escapes a name or string value for a JSON text, per UTF-16 code unit of the (UTF-8) input:
// \b \t \n \f \r for those controls, \u00XX for the other controls, a reverse solidus before '"', '/'
// and '\', every other unit below U+0080 unchanged, and U+0080 and above as \uXXXX with upper-case
// digits (a character beyond U+FFFF as two escapes, one per surrogate). Invalid UTF-8 gives \uFFFD.
// The result is pure ASCII. This is what AddPair applies while EscapeStrings is on.
std::string EscapeJSONString(std::string_view aText);

// Turns the raw text of a JSON string value (the characters between its quotes, as the reader keeps
// them) into its characters, as UTF-8: \" \\ \/ \b \f \n \r \t and \uXXXX are decoded, a \u surrogate
// pair becomes one character, a lone surrogate becomes U+FFFD. An escape that is not valid (an unknown
// letter, \u without four hexadecimal digits, a reverse solidus at the end) is kept as written.
// Everything else is copied unchanged. EscapeJSONString is its inverse for building bodies.
std::string JSONUnescape(std::string_view aRaw);

// Where a text stops being strict JSON: the 1-based line and column of the first byte that does not fit (or
// of the end, when the text ends too soon) and what was wrong there. Lines end at LF, CR LF or a lone CR;
// columns count characters, so they match what an editor shows for UTF-8 text.
struct TduxJSONSyntaxError {
  uint32_t Line = 0;
  uint32_t Column = 0;
  std::string Message;  // "expected a value", "expected ',' or '}'", "invalid escape", ...
};

// Checks that aText is exactly one JSON value as RFC 8259 has it, with nothing but blanks around it: none of
// the reader's leniencies (comments, trailing or missing commas, single quotes, words in other cases), no
// control characters or invalid UTF-8 in strings, no byte order mark, and nesting no deeper than
// TduxJSON::MaxDepth. Nothing when it is; otherwise where and why it is not.
std::optional<TduxJSONSyntaxError> CheckJSONText(std::string_view aText);

// A strict JSON text laid out for people: one member or element per line, aIndent spaces per level, ": "
// after each name, empty objects and arrays as {} and []. Names, strings and numbers stay exactly as
// written. A text CheckJSONText refuses comes back unchanged.
std::string IndentJSONText(std::string_view aText, int aIndent = 2);

class TduxJSON;
class TduxObjectJSON;
class TduxJSONMember;
struct TduxJSONIO;         // the reader and writer (duxJSON.cpp)
struct TduxJSONReading;    // one reading's copy of the text, its index and its node memory (duxJSON.cpp)
struct TduxJSONTapeEntry;  // one value in a reading's index (below)
using IduxJSON = std::shared_ptr<TduxJSON>;
using IduxObjectJSON = std::shared_ptr<TduxObjectJSON>;

// A node: name, kind, value and, for objects and arrays, a child document.
class TduxObjectJSON {
public:
  TduxObjectJSON() = default;
  TduxObjectJSON(const TduxObjectJSON&) = delete;
  TduxObjectJSON& operator=(const TduxObjectJSON&) = delete;

  static IduxObjectJSON Create() { return std::make_shared<TduxObjectJSON>(); }

  // The child document, created on first use; creating it makes the node an object unless it is
  // an array.
  IduxJSON JSONObject();
  // Replaces the child document (the kind stays as it is). An empty handle drops it, like Clear.
  void SetJSONObject(IduxJSON aValue) { FJSONObject = std::move(aValue); }
  // The child document when there is one, without creating it.
  const IduxJSON& ChildDocument() const { return FJSONObject; }

  TduxJSONtype JSONType() const { return FJSONType; }
  void SetJSONType(TduxJSONtype aValue) { FJSONType = aValue; }

  // The child document's GetNode/SetNode/GetItem/SetItem. They create the child document when it is
  // missing, so asking a scalar node for a member turns it into an empty object node.
  IduxObjectJSON GetNode(std::string_view aName);
  void SetNode(std::string_view aName, IduxObjectJSON aValue);
  IduxObjectJSON GetItem(int32_t i);
  void SetItem(int32_t i, IduxObjectJSON aValue);

  // An object gives its child document's text, an array its array text (the child document is
  // switched to array form first); every other kind gives the stored value.
  TduxJSONValue Value();
  // Stores the value unchanged (kind and quoting stay as they are). From here on the node owns its text.
  void SetValue(TduxJSONValue aValue) {
    FValue = std::move(aValue);
    FRaw = nullptr;
  }
  // The text form of Value(): what callers almost always want from a reply.
  std::string AsText();
  std::string ValueText() { return AsText(); }
  // The stored scalar value itself, without the object/array rule and without a copy. (A value read
  // from text is taken out of the reading's shared copy of the text here, once.)
  const TduxJSONValue& StoredValue() const;

  // Number of nodes of the child document; 0 when there is none.
  int32_t Count() const;

  const std::string& Name() const { return FName; }
  void SetName(std::string aName) { FName = std::move(aName); }

  // Whether a string value is written between double quotes (false for embedded JSON texts).
  bool Quoted() const { return FQuoted; }
  void SetQuoted(bool aValue) { FQuoted = aValue; }

  // Drops this node's reference to its child document.
  void Clear() { FJSONObject.reset(); }

private:
  friend class TduxJSON;
  friend class TduxJSONMember;
  friend struct TduxJSONIO;

  // The scalar value as text: the span read, or the stored text.
  std::string_view TextView() const;

  // A node made by the reader holds its value as a span of the reading's one shared copy of the text
  // (FRaw, FRawSize), which stays alive as long as the node does; FValue is used once the value is set
  // or asked for as StoredValue.
  mutable TduxJSONValue FValue;
  std::string FName;
  IduxJSON FJSONObject;
  mutable const char* FRaw = nullptr;
  std::size_t FRawSize = 0;
  bool FQuoted = true;
  TduxJSONtype FJSONType = TduxJSONtype::duxJSONUndefined;
};

// A document: an ordered list of nodes, written as an object or (IsArray) as an array.
class TduxJSON {
public:
  // Deeper nesting is a read failure (the reader stops there and keeps what it read).
  static constexpr int MaxDepth = 512;

  TduxJSON() = default;
  TduxJSON(const TduxJSON&) = delete;
  TduxJSON& operator=(const TduxJSON&) = delete;
  ~TduxJSON();

  static IduxJSON Create() { return std::make_shared<TduxJSON>(); }

  int32_t Count() const;

  // First node whose name equals aName exactly (case-sensitive), or an empty handle.
  IduxObjectJSON GetNode(std::string_view aName) const;
  // Puts aValue in place of the first node with that name; nothing happens when there is none (or
  // when aValue is empty).
  void SetNode(std::string_view aName, IduxObjectJSON aValue);
  // Node at position i (from 0), or an empty handle at or past Count. A negative index throws
  // std::out_of_range.
  IduxObjectJSON GetItem(int32_t i) const;
  // Puts aValue at position i; nothing happens at or past Count (or when aValue is empty). A negative
  // index throws std::out_of_range.
  void SetItem(int32_t i, IduxObjectJSON aValue);
  // All nodes in order, for iteration.
  const std::vector<IduxObjectJSON>& Nodes() const { return Data(); }

  bool IsArray() const { return FIsArray; }
  void SetIsArray(bool aValue) { FIsArray = aValue; }

  // Escape names and string values as they are added (EscapeJSONString).
  bool EscapeStrings() const { return FEscapeStrings; }
  void SetEscapeStrings(bool aValue) { FEscapeStrings = aValue; }

  // Adding a member. When a node of that name exists (looked up by the name as it would be stored),
  // that node is updated and returned: its value becomes the new value, converted as for a new node;
  // its name, kind, quoting and place stay. Otherwise a new node is appended and returned:
  // - text: a string; escaped while EscapeStrings is on. A text beginning with '{' or '[' is embedded
  //   JSON: written without quotes and never escaped.
  // - int32/int64/double: a number keeping its type.
  // - bool: a boolean holding "true" or "false".
  // - name only: null.
  IduxObjectJSON AddPair(std::string_view aName, std::string_view aValue);
  IduxObjectJSON AddPair(std::string_view aName, const char* aValue) {
    return AddPair(aName, std::string_view(aValue ? aValue : ""));
  }
  IduxObjectJSON AddPair(std::string_view aName, const std::string& aValue) {
    return AddPair(aName, std::string_view(aValue));
  }
  IduxObjectJSON AddPair(std::string_view aName, int32_t aValue);
  IduxObjectJSON AddPair(std::string_view aName, int64_t aValue);
  IduxObjectJSON AddPair(std::string_view aName, double aValue);
  IduxObjectJSON AddPair(std::string_view aName, bool aValue);
  IduxObjectJSON AddPair(std::string_view aName);
  // An object (or array) member whose content is read from aValue: an empty text gives an empty
  // object; a text beginning with '[' gives an array document even under AddObject. On an existing
  // member of that name the member becomes an object (array) and its content is read anew.
  IduxObjectJSON AddObject(std::string_view aName, std::string_view aValue);
  IduxObjectJSON AddArray(std::string_view aName, std::string_view aValue);

  // Removes every node (IsArray stays as it is).
  void Clear();

  // Replaces the content with what is read from aText (UTF-8). A text whose very first character is
  // '[' is read as an array, anything else as an object. Never throws; malformed text leaves every
  // node read before the point of failure.
  void Read(std::string_view aText);
  // The same, keeping aText itself rather than a copy of it (a large reply is read where it arrived).
  void Read(std::string&& aText);
  void Read(const char* aText) { Read(std::string_view(aText)); }

  // The document as compact JSON; an empty document is "{}" (or "[]" as an array).
  std::string Text() const;

  // The first member (element) for a walk that makes no nodes; see TduxJSONMember.
  TduxJSONMember FirstMember() const;

  // A deep copy: new nodes and child documents with the same names, kinds, quoting, values and flags.
  // Nothing done to the copy reaches this document, and nothing done to this document reaches the copy.
  // Copy()->Text() equals Text(). A document (or child document) that has made no nodes yet is copied by
  // sharing its reading's index, so such a copy keeps that reading alive (see Read); every other value is
  // copied into the new node.
  IduxJSON Copy() const;
  // Replaces the content and the flags with such a copy of aSource's (nothing happens when aSource is this).
  void Assign(const TduxJSON& aSource);

private:
  friend class TduxObjectJSON;
  friend class TduxJSONMember;
  friend struct TduxJSONIO;

  // The node list, made from the reading's index first when this document was read and not yet asked.
  std::vector<IduxObjectJSON>& Data() const {
    if (FTape) MakeNodes();
    return FData;
  }
  void MakeNodes() const;
  void DropReading() const;

  IduxObjectJSON FindStored(std::string_view aStoredName) const;
  IduxObjectJSON AddScalar(std::string_view aName, TduxJSONtype aType, TduxJSONValue&& aValue);
  IduxObjectJSON AddContainer(std::string_view aName, TduxJSONtype aType, std::string_view aText);

  mutable std::vector<IduxObjectJSON> FData;
  // While read and not yet asked for its nodes: this document's entry in the reading's index, and the
  // reading, kept alive by this document. Both are null once the nodes are made (or for a built document).
  mutable const TduxJSONTapeEntry* FTape = nullptr;
  mutable TduxJSONReading* FReading = nullptr;
  bool FIsArray = false;
  bool FEscapeStrings = false;
};

// One value of a reading's index, in document order: a container is followed by its whole content, so
// its next sibling is FSpan entries further on. Entry 0 is the document read.
struct TduxJSONTapeEntry {
  const char* FName;   // a member's name as written between its quotes (null in an array)
  const char* FValue;  // a scalar's raw text: a span of the reading's text, or a literal word (static text)
  uint32_t FNameSize;
  uint32_t FSize;  // a scalar's text length; a container's number of values
  uint32_t FSpan;  // entries taken by this value and its content
  TduxJSONtype FType;
};

// A read-only walk over the members of a document (the elements of an array), one at a time, that makes
// no nodes: a document still in its reading's index is walked in the index, one that made its nodes walks
// them. Reading a reply's items member by member this way costs no node, name copy or value copy. A member
// is valid while the document it came from lives and is not changed.
class TduxJSONMember {
public:
  TduxJSONMember() = default;

  // False past the last member (and for a default one).
  bool Valid() const { return FEntry != nullptr || FNode != nullptr; }
  // The name as stored (escapes kept); empty for an array element.
  std::string_view Name() const { return FEntry ? std::string_view(FEntry->FName, FEntry->FNameSize) : NodeName(); }
  TduxJSONtype JSONType() const { return FEntry ? FEntry->FType : NodeType(); }
  // A scalar's text exactly as the node's AsText gives it (a string's escapes kept); empty for an object
  // or array.
  std::string_view Raw() const {
    if (!FEntry) return NodeRaw();
    if (FEntry->FType == TduxJSONtype::duxJSONObject || FEntry->FType == TduxJSONtype::duxJSONList) return {};
    return {FEntry->FValue, FEntry->FSize};
  }
  // The node's AsText: the scalar's text, or an object's or array's JSON text.
  std::string Text() const;
  // The first member of an object (element of an array); an invalid one for a scalar or an empty container.
  TduxJSONMember First() const;
  // The next member of the same container.
  void Next() {
    if (!FEntry) return NextNode();
    FEntry += FEntry->FSpan;
    if (FEntry >= FEnd) FEntry = FEnd = nullptr;
  }

private:
  friend class TduxJSON;

  static TduxJSONMember OfDocument(const TduxJSON& aDoc);
  // The same walk among made nodes.
  std::string_view NodeName() const;
  TduxJSONtype NodeType() const;
  std::string_view NodeRaw() const;
  void NextNode();

  // In the index: the entry and the end of its container's content.
  const TduxJSONTapeEntry* FEntry = nullptr;
  const TduxJSONTapeEntry* FEnd = nullptr;
  // Among made nodes: the node list and the position.
  const std::vector<IduxObjectJSON>* FNodes = nullptr;
  const TduxObjectJSON* FNode = nullptr;
  std::size_t FIndex = 0;
  // A made node's value that is not stored as text (a number or boolean set by a program), as text.
  mutable std::string FConverted;
};
