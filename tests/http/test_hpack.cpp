/*
 * Checks the HPACK layer: the Huffman code table and its two decoders, which must agree on every
 * input including their error messages; prefix integers; and decoding of the standard example
 * blocks as the dynamic table fills and evicts across blocks. It also checks that malformed or
 * oversized blocks are refused with COMPRESSION_ERROR or ENHANCE_YOUR_CALM, both answered by
 * GOAWAY, and covers the encoder's choices of indexing, Huffman and pending size updates, and the
 * hashed table lookup against a plain scan. A context keeps its dynamic table between calls, so an
 * encoder and a decoder paired in a test must see the same blocks in the same order.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "duxHTTP2_HPACK.h"
#include "hpack_story_support.h"

namespace {

std::string Hex(const TBytes& aBytes) { return BytesToHex(aBytes); }

// Decodes the block from offset 0 to its end, adding to the context's dynamic table whatever the
// block indexes.
TduxHTTP2_HeaderList Decode(TduxHTTP2_HPACK& aContext, const std::string& aHex) {
  const TBytes block = HexToBytes(aHex);
  TduxHTTP2_HeaderList headers;
  aContext.Decode(block, 0, block.size(), headers);
  return headers;
}

// The checks tie used to the block size and count to the number of fields, so every field went
// into the block and no slack is left at the end.
TBytes Encode(TduxHTTP2_HPACK& aContext, const TduxHTTP2_HeaderList& aHeaders) {
  TBytes block;
  std::size_t used = 0, count = 0;
  aContext.Encode(block, 0, aHeaders, used, count);
  EXPECT_EQ(used, block.size());
  EXPECT_EQ(count, aHeaders.Count());
  return block;
}

// Outcome of a Huffman decode: the text, or the error message.
std::string HuffmanOutcome(bool aFast, const TBytes& aData) {
  // The tree is built once and shared by every call. Exceptions from either decoder become "error:
  // " text, so both outcomes, messages included, compare as plain strings.
  static const auto root = BuildHuffmanTree();
  std::string out;
  try {
    if (aFast)
      HuffmanDecodeFast(aData.data(), aData.size(), out);
    else
      HuffmanDecodeTree(*root, aData.data(), aData.size(), out);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
  return "ok: " + out;
}

}  // namespace

// ---- Huffman code ---------------------------------------------------------------------------------------

TEST(HpackHuffman, CodeTableIsTheCanonicalCompleteCodeOfItsLengths) {
  // A typo in a code or a length breaks either completeness or canonical order.
  double kraft = 0;
  // Sorting the (bits, symbol) pairs gives canonical order: shorter codes first, symbols ascending
  // within a length.
  std::vector<std::pair<int, int>> byLength;  // (bits, symbol)
  for (int s = 0; s <= 256; ++s) {
    // The Kraft sum adds 2^-bits for each of the 257 symbols, 256 bytes plus EOS, and reaches
    // exactly 1 only for a complete code. Every term is a power of two, so the double sum stays
    // exact.
    kraft += 1.0 / static_cast<double>(1ull << HuffmanCodeOf(s).Bits);
    byLength.emplace_back(HuffmanCodeOf(s).Bits, s);
  }
  EXPECT_DOUBLE_EQ(kraft, 1.0);
  std::sort(byLength.begin(), byLength.end());
  uint64_t code = 0;
  int bits = byLength.front().first;
  for (std::size_t i = 0; i < byLength.size(); ++i) {
    if (i > 0) {
      // Canonical rule: the next code is the previous code plus one, shifted left by the growth in
      // length. For example, moving from 5 to 6 bits, code c becomes (c + 1) << 1.
      code = (code + 1) << (byLength[i].first - bits);
      bits = byLength[i].first;
    }
    EXPECT_EQ(HuffmanCodeOf(byLength[i].second).Code, code) << "symbol " << byLength[i].second;
  }
  // EOS, symbol 256, is 30 one-bits, which is why a run of ones longer than padding has to be
  // refused.
  EXPECT_EQ(HuffmanCodeOf(256).Code, 0x3fffffffu);
  EXPECT_EQ(HuffmanCodeOf(256).Bits, 30);
}

TEST(HpackHuffman, EncodesTheRfcExamples) {
  std::string out;
  // The encoded bytes are appended to out, so out is cleared between cases. HuffmanEncodedLength
  // gives the byte count without writing any bytes.
  HuffmanEncode("www.example.com", out);
  EXPECT_EQ(BytesToHex(TBytes(out.begin(), out.end())), "f1e3c2e5f23a6ba0ab90f4ff");
  out.clear();
  HuffmanEncode("no-cache", out);
  EXPECT_EQ(BytesToHex(TBytes(out.begin(), out.end())), "a8eb10649cbf");
  EXPECT_EQ(HuffmanEncodedLength("custom-key"), 8u);
}

// All 256 byte values in one string, NUL and the longest codes included, must come back unchanged
// from both decoders.
TEST(HpackHuffman, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  TBytes encoded;
  HuffmanEncode(all, encoded);
  EXPECT_EQ(HuffmanOutcome(true, encoded), "ok: " + all);
  EXPECT_EQ(HuffmanOutcome(false, encoded), "ok: " + all);
}

// The padding at the end of the last byte must be all 1-bits and shorter than 8 bits. 'a' followed
// by eleven 1-bits breaks the length rule, and the empty input decodes to empty text.
TEST(HpackHuffman, DecodingErrorsFollowTheBitByBitRule) {
  struct Case {
    const char* Hex;
    const char* Outcome;
  } cases[] = {
      {"1f", "ok: a"},                                    // 00011 + 111
      {"18", "error: Invalid padding"},                   // 00011 + 000
      {"1fff", "error: Padding exceeds 7 bits"},          // 'a' then eleven 1-bits
      {"ffffffff", "error: Encountered EOS in huffman code"},
      {"", "ok: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HuffmanOutcome(false, HexToBytes(c.Hex)), c.Outcome) << c.Hex;
    EXPECT_EQ(HuffmanOutcome(true, HexToBytes(c.Hex)), c.Outcome) << c.Hex;
  }
}

// Every 1-byte and 2-byte input, 256 + 65536 cases, goes through both decoders. ASSERT stops at
// the first difference, so a broken table reports one input rather than thousands.
TEST(HpackHuffman, TableDecoderMatchesBitByBitDecoderOnEveryShortInputAndRandomOnes) {
  TBytes data;
  for (int a = 0; a < 256; ++a) {
    data = {static_cast<uint8_t>(a)};
    ASSERT_EQ(HuffmanOutcome(true, data), HuffmanOutcome(false, data));
    for (int b = 0; b < 256; ++b) {
      data = {static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
      ASSERT_EQ(HuffmanOutcome(true, data), HuffmanOutcome(false, data)) << a << "," << b;
    }
  }
  // The fixed seed makes the random inputs the same on every run.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Half valid encodings with a damaged tail, half plain noise.
    std::string text(rng() % 20, '\0');
    // Odd rounds use any byte value and even rounds printable ASCII 32..126.
    for (auto& ch : text) ch = static_cast<char>(i % 2 ? rng() % 256 : 32 + rng() % 95);
    data.clear();
    HuffmanEncode(text, data);
    // Half the time bits of the last byte are flipped, and a quarter of the time a random byte is
    // appended, so padding errors and errors in the middle of a code are both common.
    if (!data.empty() && rng() % 2) data.back() ^= static_cast<uint8_t>(rng() % 256);
    if (rng() % 4 == 0) data.push_back(static_cast<uint8_t>(rng()));
    ASSERT_EQ(HuffmanOutcome(true, data), HuffmanOutcome(false, data)) << BytesToHex(data);
  }
}

// ---- Integers and the RFC 7541 appendix C examples ------------------------------------------------------

TEST(HpackIntegers, PrefixEncodingOfTheRfcExamples) {
  // The arguments are the bits already in the first byte, the prefix width and the value. 10 fits
  // the 5-bit prefix. 1337 fills the prefix with 31 and sends the remaining 1306 in 7-bit groups,
  // low first: 26 with the continuation bit (0x9a), then 10.
  TBytes out;
  TduxHTTP2_HPACK::EncodeInteger(out, 0, 5, 10);
  EXPECT_EQ(Hex(out), "0a");
  out.clear();
  TduxHTTP2_HPACK::EncodeInteger(out, 0, 5, 1337);
  EXPECT_EQ(Hex(out), "1f9a0a");
  out.clear();
  TduxHTTP2_HPACK::EncodeInteger(out, 0, 8, 42);
  EXPECT_EQ(Hex(out), "2a");
  out.clear();
  // 127 equals the 7-bit prefix maximum, so it still needs a zero continuation byte, and the 0x80
  // flag bit stays in the first byte.
  TduxHTTP2_HPACK::EncodeInteger(out, 0x80, 7, 127);
  EXPECT_EQ(Hex(out), "ff00");
}

// All three blocks share one context, so later blocks refer to entries that earlier ones added.
TEST(HpackDecoder, RequestsWithoutHuffmanShareTheTable) {
  TduxHTTP2_HPACK ctx;
  EXPECT_EQ(Decode(ctx, "828684410f7777772e6578616d706c652e636f6d"),
            (TduxHTTP2_HeaderList{{":method", "GET"}, {":scheme", "http"}, {":path", "/"},
                                  {":authority", "www.example.com"}}));
  // Entry size is name + value + 32: 10 + 15 + 32 = 57 for :authority.
  EXPECT_EQ(ctx.DynamicTableUsedSize(), 57u);
  EXPECT_EQ(Decode(ctx, "828684be58086e6f2d6361636865"),
            (TduxHTTP2_HeaderList{{":method", "GET"}, {":scheme", "http"}, {":path", "/"},
                                  {":authority", "www.example.com"}, {"cache-control", "no-cache"}}));
  EXPECT_EQ(Decode(ctx, "828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565"),
            (TduxHTTP2_HeaderList{{":method", "GET"}, {":scheme", "https"}, {":path", "/index.html"},
                                  {":authority", "www.example.com"}, {"custom-key", "custom-value"}}));
  EXPECT_EQ(ctx.DynamicTableLength(), 3u);
  // The total is 57 + 53 for cache-control (13 + 8 + 32) + 54 for custom-key (10 + 12 + 32) = 164.
  EXPECT_EQ(ctx.DynamicTableUsedSize(), 164u);
  // Dynamic indices start at 62 with the newest entry, so 62 is the last one added and 64 the
  // first.
  EXPECT_EQ(ctx.HeaderTable().GetItem(62)->Name(), "custom-key");
  EXPECT_EQ(ctx.HeaderTable().GetItem(64)->Value(), "www.example.com");
}

TEST(HpackDecoder, ResponsesEvictFromASmallTable) {
  // Turns text into the hex of its raw bytes, so literal strings can be written readably inside
  // the blocks.
  auto text = [](const std::string& aText) { return BytesToHex(TBytes(aText.begin(), aText.end())); };
  const std::string cookie = "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";
  TduxHTTP2_HPACK ctx;
  ctx.SetDynamicTableSizeLimit(256);
  EXPECT_EQ(ctx.DynamicTableSize(), 256u);
  const TduxHTTP2_HeaderList first = Decode(ctx, "4803" + text("302") + "5807" + text("private") + "611d" +
                                                     text("Mon, 21 Oct 2013 20:13:21 GMT") + "6e17" +
                                                     text("https://www.example.com"));
  EXPECT_EQ(first.Values(":status"), "302");
  EXPECT_EQ(first.Values("location"), "https://www.example.com");
  // 42 (:status 302) + 52 (cache-control) + 65 (date) + 63 (location) = 222, under the 256 limit.
  EXPECT_EQ(ctx.DynamicTableUsedSize(), 222u);
  const TduxHTTP2_HeaderList second = Decode(ctx, "4803333037c1c0bf");
  EXPECT_EQ(second.Values(":status"), "307");
  EXPECT_EQ(second.Values("date"), "Mon, 21 Oct 2013 20:13:21 GMT");
  // The new 42-byte :status 307 entry needs the oldest entry, :status 302 of the same size, to go,
  // so the total stays 222.
  EXPECT_EQ(ctx.DynamicTableUsedSize(), 222u);
  const TduxHTTP2_HeaderList third = Decode(ctx, "88c1611d" + text("Mon, 21 Oct 2013 20:13:22 GMT") + "c05a04" +
                                                     text("gzip") + "7738" + text(cookie));
  EXPECT_EQ(third, (TduxHTTP2_HeaderList{{":status", "200"},
                                         {"cache-control", "private"},
                                         {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
                                         {"location", "https://www.example.com"},
                                         {"content-encoding", "gzip"},
                                         {"set-cookie", cookie}}));
  EXPECT_EQ(ctx.DynamicTableLength(), 3u);
  // The last block inserts date (65), content-encoding (52) and set-cookie with its 56-byte value
  // (98). Each insertion evicts from the oldest end until only these three remain: 65 + 52 + 98 =
  // 215.
  EXPECT_EQ(ctx.DynamicTableUsedSize(), 215u);
}

// ---- Decoder errors ---------------------------------------------------------------------------------------

TEST(HpackDecoder, RefusesMalformedBlocksWithCompressionError) {
  // Every decoding failure leaves the table out of step with the peer's: a connection error COMPRESSION_ERROR.
  struct Case {
    const char* Name;
    const char* Hex;
    const char* Message;
  } cases[] = {
      {"index 0", "80", "Table Header item not found."},
      {"index past the tables", "be", "Table Header item not found."},
      {"name index past the tables", "7f0001", "Table Header item not found."},
      {"literal name index past the tables", "0f2f0161", "Table Header item not found."},
      {"size update above the limit", "3fe21f", "Table size limit exceeded"},
      {"size update after a field", "8220", "HPACK: table size update must come first in a header block."},
      {"block ends inside a string", "410f7777", "HPACK: header block ends inside a field."},
      {"block ends inside an integer", "ff", "HPACK: header block ends inside a field."},
      {"integer too large", "ffffffffffffff7f", "HPACK: integer value is too large."},
      {"empty name", "40000161", "HPACK: field name cannot be empty."},
      {"huffman padded with zeros", "40016181 18", "Invalid padding"},
      {"huffman with EOS", "400161 84ffffffff", "Encountered EOS in huffman code"},
  };
  // Each case gets a fresh context, so no earlier failure leaves state behind. The spaces in the
  // hex only mark field boundaries and are removed before decoding.
  for (const auto& c : cases) {
    TduxHTTP2_HPACK ctx;
    std::string hex = c.Hex;
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    try {
      Decode(ctx, hex);
      ADD_FAILURE() << c.Name << ": accepted";
    } catch (const TduxHTTP2Exception& e) {
      EXPECT_EQ(e.ErrorCode(), Th2ErrorCodes::h2erCOMPRESSION_ERROR) << c.Name;
      EXPECT_EQ(e.ErrorResponse(), Th2ErrorResponse::h2errGO_AWAY) << c.Name;
      EXPECT_STREQ(e.what(), c.Message) << c.Name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.Name << ": not an HTTP/2 error: " << e.what();
    }
  }
}

TEST(HpackDecoder, StringLengthLimit) {
  TduxHTTP2_HPACK ctx;
  // A string of exactly 3 bytes is allowed and 4 bytes are refused.
  ctx.SetMaxStringLength(3);
  EXPECT_EQ(Decode(ctx, "00016103616263"), (TduxHTTP2_HeaderList{{"a", "abc"}}));
  try {
    Decode(ctx, "0001610461626364");
    ADD_FAILURE() << "accepted";
  } catch (const TduxHTTP2Exception& e) {
    EXPECT_EQ(e.ErrorCode(), Th2ErrorCodes::h2erCOMPRESSION_ERROR);
    EXPECT_STREQ(e.what(), "Maximum string length exceeded");
  }
}

// A header list is refused at the field that would pass the limit, before that field is copied: a block that
// names one large table entry again and again cannot make the decoder hold more than the limit.
TEST(HpackDecoder, HeaderListSizeLimitStopsAtTheField) {
  struct Case {
    const char* Name;
    std::size_t Limit;
    std::string Hex;
    std::size_t FieldsBefore;  // decoded before the refusal; -1 = accepted
  };
  const std::string add = "4001610162";  // a=b, added to the table (size 34)
  // Each field counts name + value + 32 against the limit. In case two, three fields reach 102 and
  // the fourth would make 136. In case three, 68 + 10 + 32 = 110 passes 78 on the name alone. In
  // case four, 34 + 1 + 10 + 32 = 77 passes 74.
  const Case cases[] = {
      {"exactly at the limit", 34 * 3, add + "be" + "be", static_cast<std::size_t>(-1)},
      {"indexed field past the limit", 34 * 3, add + "be" + "be" + "be", 3},
      {"literal name past the limit", 34 * 2 + 10, add + "be" + "00" + "0a" + "61616161616161616161" + "00", 2},
      {"literal value past the limit", 34 + 40, add + "0001610a" + "62626262626262626262", 1},
  };
  for (const auto& c : cases) {
    TduxHTTP2_HPACK ctx;
    ctx.SetMaxHeaderListSize(static_cast<int64_t>(c.Limit));
    TBytes block;
    // Parses the hex two digits at a time into bytes.
    for (std::size_t i = 0; i + 1 < c.Hex.size(); i += 2) block.push_back(std::stoi(c.Hex.substr(i, 2), nullptr, 16));
    TduxHTTP2_HeaderList headers;
    try {
      ctx.DecodeBlock(block.data(), block.size(), headers);
      EXPECT_EQ(c.FieldsBefore, static_cast<std::size_t>(-1)) << c.Name << ": accepted";
    } catch (const TduxHTTP2Exception& e) {
      EXPECT_EQ(e.ErrorCode(), Th2ErrorCodes::h2erENHANCE_YOUR_CALM) << c.Name;
      EXPECT_EQ(e.ErrorResponse(), Th2ErrorResponse::h2errGO_AWAY) << c.Name;
      EXPECT_EQ(headers.Count(), c.FieldsBefore) << c.Name;
      // The decoder's running total never passes the limit, even when it refuses.
      EXPECT_LE(ctx.DecoderHeaderSize(), c.Limit) << c.Name;
    }
  }
}

TEST(HpackDecoder, SizeUpdateOfZeroAtTheStartEmptiesTheTable) {
  TduxHTTP2_HPACK ctx;
  // Three 34-byte entries fill the table first.
  Decode(ctx, "400161016240016301644001650166");  // a=b, c=d, e=f, all indexed
  EXPECT_EQ(ctx.DynamicTableLength(), 3u);
  // Two updates in a row are allowed before the first field: down to 0, then back to 4096.
  EXPECT_EQ(Decode(ctx, "203fe11f82"), (TduxHTTP2_HeaderList{{":method", "GET"}}));
  EXPECT_EQ(ctx.DynamicTableLength(), 0u);
  EXPECT_EQ(ctx.DynamicTableUsedSize(), 0u);
  // The update to 0 evicted everything. The later update restores the size but not the entries.
  EXPECT_EQ(ctx.DynamicTableSize(), 4096u);
}

TEST(HpackDecoder, EntryLargerThanTheTableEmptiesIt) {
  TduxHTTP2_HPACK ctx;
  // A 64-byte table with a=b (34 bytes) in it.
  ctx.SetDynamicTableSizeLimit(64);
  Decode(ctx, "4001610162");  // a=b, 34 bytes
  EXPECT_EQ(ctx.DynamicTableLength(), 1u);
  // name "n", value of 40 bytes: 73 > 64
  const std::string value(40, 'v');
  std::string hex = "40016e28";
  for (char c : value) hex += BytesToHex(TBytes{static_cast<uint8_t>(c)});
  // The 73-byte entry cannot fit even in an empty table, so the table is emptied and nothing is
  // added, yet the field itself is still returned.
  EXPECT_EQ(Decode(ctx, hex), (TduxHTTP2_HeaderList{{"n", value}}));
  EXPECT_EQ(ctx.DynamicTableLength(), 0u);
  EXPECT_EQ(ctx.DynamicTableUsedSize(), 0u);
}

TEST(HpackDecoder, NameOfAnEntryEvictedByItsOwnInsertionIsKept) {
  TduxHTTP2_HPACK ctx;
  ctx.SetDynamicTableSizeLimit(100);
  Decode(ctx, "400461616161057878787878");  // aaaa=xxxxx: 41 bytes
  Decode(ctx, "400462626262057979797979");  // bbbb=yyyyy: 41 bytes, table 82
  // Literal with indexing, name index 63 (aaaa, the oldest), value of 20 bytes: inserting it evicts aaaa.
  std::string hex = "7f0014";
  for (int i = 0; i < 20; ++i) hex += "7a";
  // 82 + 56 (4 + 20 + 32) = 138 > 100, so aaaa (41) is evicted and 97 remains. The name read from
  // index 63 must survive that eviction.
  EXPECT_EQ(Decode(ctx, hex), (TduxHTTP2_HeaderList{{"aaaa", std::string(20, 'z')}}));
  EXPECT_EQ(ctx.DynamicTableLength(), 2u);
  // The new aaaa entry is newest at 62, and bbbb moves to 63.
  EXPECT_EQ(ctx.HeaderTable().GetItem(62)->Name(), "aaaa");
  EXPECT_EQ(ctx.HeaderTable().GetItem(63)->Name(), "bbbb");
}

TEST(HpackDecoder, LoweringTheLimitShrinksTheTableAtOnce) {
  TduxHTTP2_HPACK ctx;
  Decode(ctx, "400161016240016301644001650166");
  // Three 34-byte entries make 102. A 70-byte limit keeps the two newest (68), with e=f at 62.
  ctx.SetDynamicTableSizeLimit(70);
  EXPECT_EQ(ctx.DynamicTableSize(), 70u);
  EXPECT_EQ(ctx.DynamicTableLength(), 2u);
  EXPECT_EQ(ctx.HeaderTable().GetItem(62)->Name(), "e");
}

// ---- Encoder ------------------------------------------------------------------------------------------------

TEST(HpackEncoder, PseudoHeadersOfARequestUseStaticEntries) {
  TduxHTTP2_HPACK ctx;
  // Each field is a full static match and takes one byte; nothing goes into the dynamic table.
  EXPECT_EQ(Hex(Encode(ctx, {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}})), "828784");
  EXPECT_EQ(ctx.DynamicTableLength(), 0u);
}

TEST(HpackEncoder, FirstRequestIndexesLiteralNamesAndTheSecondIsAlmostAllIndexed) {
  const TduxHTTP2_HeaderList request{{":method", "GET"},
                                     {":scheme", "https"},
                                     {":path", "/calendar/v3/users/me/calendarList"},
                                     {":authority", "www.googleapis.com"},
                                     {"accept", "text/html"},
                                     {"user-agent", "Mozilla/5.0 (Vantrel 2022.9.0)"},
                                     {"authorization", "Bearer ya29.secret"}};
  TduxHTTP2_HPACK encoder, decoder;
  // Five of the seven fields have no full static match and are inserted.
  const TBytes first = Encode(encoder, request);
  // Names with a static entry of another value go as literal names with incremental indexing.
  TBytes acceptLiteral{0x40, static_cast<uint8_t>(0x80 | HuffmanEncodedLength("accept"))};
  HuffmanEncode("accept", acceptLiteral);
  EXPECT_NE(Hex(first).find(Hex(acceptLiteral)), std::string::npos) << Hex(first);
  EXPECT_EQ(encoder.DynamicTableLength(), 5u);  // path, authority, accept, user-agent, authorization
  // authorization was inserted last, so it is newest at 62.
  EXPECT_EQ(encoder.HeaderTable().GetItem(62)->Name(), "authorization");
  TduxHTTP2_HeaderList out;
  decoder.DecodeBlock(first.data(), first.size(), out);
  EXPECT_EQ(out, request);

  const TBytes second = Encode(encoder, request);
  // Every field now has a full static or dynamic match, so each takes one byte.
  EXPECT_EQ(second.size(), request.Count());  // one byte per field
  decoder.DecodeBlock(second.data(), second.size(), out);
  EXPECT_EQ(out, request);
}

TEST(HpackEncoder, HuffmanStrategies) {
  const TduxHTTP2_HeaderList letters{{"x-a", "abcdefghij"}};
  const TduxHTTP2_HeaderList rare{{"x-b", "\x01\x02\x03\x04"}};
  struct Case {
    TduxHPackHuffmanStrategy Strategy;
    const TduxHTTP2_HeaderList* Headers;
    bool ValueHuffman;
  } cases[] = {
      {TduxHPackHuffmanStrategy::h2huIfSmaller, &letters, true},
      {TduxHPackHuffmanStrategy::h2huIfSmaller, &rare, false},
      {TduxHPackHuffmanStrategy::h2huAlways, &rare, true},
      {TduxHPackHuffmanStrategy::h2huNever, &letters, false},
  };
  // IfSmaller uses Huffman for common letters, which shrink, and not for control bytes, whose long
  // codes would grow the value. Always and Never ignore size.
  for (const auto& c : cases) {
    TduxHTTP2_HPACK encoder, decoder;
    encoder.SetHuffmanStrategy(c.Strategy);
    const TBytes block = Encode(encoder, *c.Headers);
    // 0x40, the name's length byte and its three bytes (Huffman or not, "x-a" and "x-b" take three), then
    // the value's length byte with its H bit.
    ASSERT_GT(block.size(), 5u);
    EXPECT_EQ((block[5] & 0x80) != 0, c.ValueHuffman) << Hex(block);
    TduxHTTP2_HeaderList out;
    decoder.DecodeBlock(block.data(), block.size(), out);
    EXPECT_EQ(out, *c.Headers);
  }
}

TEST(HpackEncoder, SensitiveAndOversizedFieldsAreNotIndexed) {
  TduxHTTP2_HPACK ctx;
  ctx.SetHuffmanStrategy(TduxHPackHuffmanStrategy::h2huNever);
  TBytes block;
  std::size_t used = 0, count = 0;
  // The third argument marks the entry sensitive. 0x10 starts a never-indexed literal with a new
  // name, and the table stays empty.
  ctx.Encode(block, 0, TduxHTTP2_TableEntries{TduxHTTP2_TableEntry("x-secret", "1", true)}, used, count);
  EXPECT_EQ(block[0], 0x10);
  EXPECT_EQ(ctx.DynamicTableLength(), 0u);
  // x-big is 5 + 10 + 32 = 47 bytes, more than the new 40-byte table, so it is not indexed. The
  // size 40 is written as 0x3f then 9 (31 + 9).
  ctx.SetDynamicTableSize(40);
  ctx.Encode(block, 0, TduxHTTP2_TableEntries{TduxHTTP2_TableEntry("x-big", "0123456789")}, used, count);
  // A pending size update comes first, then a literal without indexing.
  EXPECT_EQ(Hex(block).substr(0, 6), "3f0900");
  EXPECT_EQ(ctx.DynamicTableLength(), 0u);
}

TEST(HpackEncoder, PendingSizeUpdatesEmitTheMinimumThenTheFinalValue) {
  TduxHTTP2_HPACK encoder, decoder;
  Encode(encoder, {{"a", "b"}});
  // Two changes come before the next block, so the decoder must see the smallest, 0, which evicts
  // everything, then the final 4096.
  encoder.SetDynamicTableSize(0);
  encoder.SetDynamicTableSize(4096);
  const TBytes block = Encode(encoder, {{"a", "b"}});
  EXPECT_EQ(Hex(block).substr(0, 8), "203fe11f");
  TduxHTTP2_HeaderList out;
  decoder.DecodeBlock(block.data(), block.size(), out);
  EXPECT_EQ(out, (TduxHTTP2_HeaderList{{"a", "b"}}));
  // Size 0 emptied the encoder's table too, so a=b is sent as a literal again and re-inserted,
  // leaving the decoder with one entry.
  EXPECT_EQ(decoder.DynamicTableLength(), 1u);
  // Nothing pending any more.
  EXPECT_EQ(Encode(encoder, {{"a", "b"}}).size(), 1u);
}

TEST(HpackEncoder, TableSizePolicyRaisesToTheLimitThenHalves) {
  TduxHTTP2_HPACK ctx;
  ctx.SetDynamicTableSizeLimit(8192);
  const std::string value(200, 'v');
  // Fill past 90% of the default 4096 bytes (3686) with 200-byte values.
  for (int i = 0; ctx.DynamicTableUsedSize() <= 4096 * 9 / 10; ++i) Encode(ctx, {{"x-" + std::to_string(i), value}});
  // Past 90% of the current size, the policy raises the size to the 8192 limit.
  ctx.ApplyTableSizePolicy();
  EXPECT_EQ(ctx.DynamicTableSize(), 8192u);
  for (int i = 100; ctx.DynamicTableUsedSize() <= 8192 * 9 / 10; ++i) Encode(ctx, {{"x-" + std::to_string(i), value}});
  // At the limit and past 90% again, the policy halves the size to 4096 and the table is trimmed
  // to fit.
  ctx.ApplyTableSizePolicy();
  EXPECT_EQ(ctx.DynamicTableSize(), 4096u);
  EXPECT_LE(ctx.DynamicTableUsedSize(), 4096u);
}

TEST(HpackEncoder, BlocksLargerThanTheInitialBufferGrowIt) {
  TduxHTTP2_HPACK encoder, decoder;
  encoder.SetHuffmanStrategy(TduxHPackHuffmanStrategy::h2huNever);
  TduxHTTP2_HeaderList big;
  // Ten 1000-byte values with Huffman off make a block of over 10000 bytes, which must exceed the
  // initial encode buffer.
  for (int i = 0; i < 10; ++i) big.Add("x-field-" + std::to_string(i), std::string(1000, static_cast<char>('a' + i)));
  const TBytes block = Encode(encoder, big);
  EXPECT_GT(block.size(), TduxHTTP2_HPACK::kEncodeBufferSize);
  TduxHTTP2_HeaderList out;
  decoder.DecodeBlock(block.data(), block.size(), out);
  EXPECT_EQ(out, big);
}

TEST(HpackEncoder, RandomHeaderListsRoundTripThroughOurDecoder) {
  std::mt19937 rng(11);
  const TduxHPackHuffmanStrategy strategies[] = {TduxHPackHuffmanStrategy::h2huNever,
                                                 TduxHPackHuffmanStrategy::h2huAlways,
                                                 TduxHPackHuffmanStrategy::h2huIfSmaller};
  // Each strategy gets fresh contexts with matching 2048-byte limits and 400 random blocks.
  for (auto strategy : strategies) {
    TduxHTTP2_HPACK encoder, decoder;
    encoder.SetHuffmanStrategy(strategy);
    encoder.SetDynamicTableSizeLimit(2048);
    decoder.SetDynamicTableSizeLimit(2048);
    for (int block = 0; block < 400; ++block) {
      TduxHTTP2_HeaderList headers;
      const int n = 1 + static_cast<int>(rng() % 12);
      for (int i = 0; i < n; ++i) {
        // Small pools so that fields repeat and hit the dynamic table.
        std::string name = "h" + std::to_string(rng() % 9);
        // Values are mostly 0 to 3 bytes and one in three is up to 299 bytes. Characters are
        // mostly a..c with occasional arbitrary bytes, so Huffman sees input that both shrinks and
        // grows.
        std::string value(rng() % 3 == 0 ? rng() % 300 : rng() % 4, '\0');
        for (auto& c : value) c = static_cast<char>(rng() % 4 ? 'a' + rng() % 3 : rng() % 256);
        headers.Add(name, value);
      }
      // Occasional size changes up to the limit leave size updates pending, and the policy runs
      // before every block.
      if (rng() % 17 == 0) encoder.SetDynamicTableSize(rng() % 2049);
      encoder.ApplyTableSizePolicy();
      const TBytes bytes = Encode(encoder, headers);
      TduxHTTP2_HeaderList out;
      decoder.DecodeBlock(bytes.data(), bytes.size(), out);
      ASSERT_EQ(out, headers) << "block " << block;
      // Equal used sizes after every block show that the two tables stay in step.
      ASSERT_EQ(decoder.DynamicTableUsedSize(), encoder.DynamicTableUsedSize());
    }
  }
}

// ---- Lookups ------------------------------------------------------------------------------------------------

namespace {

// The lookup as a plain scan: static table from 1 upward, then the dynamic table newest first.
int ScanLookup(const TduxHTTP2_HeaderTable& aTable, const std::string& aName, const std::string& aValue, bool& aFull) {
  // Full matches are searched first: the static table, then the dynamic table newest first at 62 +
  // position.
  for (int i = 1; i <= TduxHTTP2_HeaderTable::kStaticTableLength; ++i) {
    const auto& e = TduxHTTP2_HeaderTable::StaticItem(static_cast<std::size_t>(i));
    if (e.Name() == aName && e.Value() == aValue) {
      aFull = true;
      return i;
    }
  }
  const auto& dyn = aTable.DynamicTable();
  for (std::size_t p = 0; p < dyn.Count(); ++p) {
    if (dyn.GetItem(p).Name() == aName && dyn.GetItem(p).Value() == aValue) {
      aFull = true;
      return 62 + static_cast<int>(p);
    }
  }
  // A name-only match in the static table yields 0, and the dynamic table is then not searched.
  // Only names absent from the static table get a dynamic name index.
  aFull = false;
  for (int i = 1; i <= TduxHTTP2_HeaderTable::kStaticTableLength; ++i)
    if (TduxHTTP2_HeaderTable::StaticItem(static_cast<std::size_t>(i)).Name() == aName) return 0;
  for (std::size_t p = 0; p < dyn.Count(); ++p)
    if (dyn.GetItem(p).Name() == aName) return 62 + static_cast<int>(p);
  return 0;
}

}  // namespace

TEST(HpackLookup, StaticEntries) {
  TduxHTTP2_HeaderTable table;
  bool full = false;
  // full reports a match of both name and value.
  EXPECT_EQ(table.GetBestMatchingIndex(":method", "GET", full), 2);
  EXPECT_TRUE(full);
  EXPECT_EQ(table.GetBestMatchingIndex(":status", "500", full), 14);
  EXPECT_TRUE(full);
  EXPECT_EQ(table.GetBestMatchingIndex("accept-encoding", "gzip, deflate", full), 16);
  EXPECT_EQ(table.GetBestMatchingIndex(":authority", "", full), 1);
  // user-agent matches only as a static name, which gives 0 with full false.
  EXPECT_EQ(table.GetBestMatchingIndex("user-agent", "x", full), 0);
  EXPECT_FALSE(full);
  EXPECT_EQ(table.GetBestMatchingIndex("User-Agent", "", full), 0);  // names compare exactly
  EXPECT_FALSE(full);
}

TEST(HpackLookup, HashIndexReturnsWhatTheScanReturns) {
  std::mt19937 rng(3);
  const std::vector<std::string> names = {"a", "b", "c", "accept", "user-agent", ":path", "cookie", "x-long-name"};
  const std::vector<std::string> values = {"", "1", "2", "text/html", "/", "gzip, deflate", std::string(50, 'q')};
  TduxHTTP2_HeaderTable table;
  // The 3000 random operations are 85% adds, 10% resizes to 0..599 bytes and 5% deletes at a
  // random position. After each, every name and value pair is looked up both ways.
  for (int op = 0; op < 3000; ++op) {
    const int r = static_cast<int>(rng() % 100);
    if (r < 85) {
      table.AddItem(names[rng() % names.size()], values[rng() % values.size()]);
    } else if (r < 95) {
      table.SetMaxDynamicTableSize(rng() % 600);
    } else if (table.DynamicTableLength() > 0) {
      table.DynamicTable().DeleteItem(rng() % table.DynamicTableLength());
    }
    for (const auto& n : names) {
      for (const auto& v : values) {
        bool fullA = false, fullB = false;
        const int a = table.GetBestMatchingIndex(n, v, fullA);
        const int b = ScanLookup(table, n, v, fullB);
        ASSERT_EQ(a, b) << "op " << op << " " << n << "=" << v;
        ASSERT_EQ(fullA, fullB);
      }
    }
    std::size_t used = 0;
    // The used size must equal the sum of the entry sizes and stay within the maximum.
    for (std::size_t p = 0; p < table.DynamicTableLength(); ++p) used += table.DynamicTable().GetItem(p).Size();
    ASSERT_EQ(used, table.UsedDynamicTableSize());
    ASSERT_LE(used, table.MaxDynamicTableSize());
  }
}

TEST(HpackHeaderList, ClearKeepsStorageAndEntriesCompareByContent) {
  // Values gives the first value under a name, Strings(i) formats name=value, and Delete shifts
  // later entries down.
  TduxHTTP2_HeaderList list{{"a", "1"}, {"b", "2"}, {"a", "3"}};
  EXPECT_EQ(list.Values("a"), "1");
  EXPECT_EQ(list.IndexOfName("b"), 1);
  EXPECT_EQ(list.Strings(2), "a=3");
  list.Delete(0);
  EXPECT_EQ(list, (TduxHTTP2_HeaderList{{"b", "2"}, {"a", "3"}}));
  list.Clear();
  EXPECT_TRUE(list.Empty());
  list.Add("z", "9");
  EXPECT_EQ(list, (TduxHTTP2_HeaderList{{"z", "9"}}));
}

TEST(HpackLookup, AddingAnEntryNamedAfterTheOneItEvictsKeepsTheName) {
  TduxHTTP2_DynamicTable table;
  // 32 entries of 35 bytes fill the table (and its first ring of slots) exactly.
  table.SetMaxTableSize(32 * 35);
  // n00..n09 and n10..n31 all have three characters, so each entry is 3 + 0 + 32 = 35 bytes.
  for (int i = 0; i < 32; ++i) table.AddItem((i < 10 ? "n0" : "n") + std::to_string(i), "");
  ASSERT_EQ(table.Count(), 32u);
  const TduxHTTP2_TableEntry& oldest = table.GetItem(31);
  ASSERT_EQ(oldest.Name(), "n00");
  // The view points into the entry that has to go, whose storage the new entry takes over.
  table.AddItem(oldest.Name(), "v");
  // The new 36-byte entry needs 1 byte more than the 35 freed by n00, so n01 goes too: 30 old
  // entries plus the new one remain.
  ASSERT_EQ(table.Count(), 31u);
  EXPECT_EQ(table.GetItem(0).Name(), "n00");
  EXPECT_EQ(table.GetItem(0).Value(), "v");
  EXPECT_EQ(table.GetItem(30).Name(), "n02");
  bool full = false;
  EXPECT_EQ(table.GetBestMatchingIndex(TduxHTTP2_TableEntry("n00", "v"), full), 0);
  EXPECT_TRUE(full);
  // An absent entry gives -1 from the dynamic table's own lookup, not 0.
  EXPECT_EQ(table.GetBestMatchingIndex(TduxHTTP2_TableEntry("n01", ""), full), -1);
}
