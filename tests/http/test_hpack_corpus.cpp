// The hpack-test-case stories: every encoder's blocks decode to the published header lists, and our encoder's
// blocks for the raw stories decode back both with our decoder and with libnghttp2's inflater.

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <memory>
#include <string>

#include "duxHTTP2_HPACK.h"
#include "hpack_story_support.h"

namespace {

// libnghttp2's inflater, one context per story.
class NghttpInflater {
public:
  // The inflater starts with a 4096-byte table limit, so it is changed only when the story runs
  // with another peer table size; the result of that call is not checked.
  explicit NghttpInflater(std::size_t aTableSize) {
    if (nghttp2_hd_inflate_new(&FInflater) != 0) throw std::runtime_error("nghttp2_hd_inflate_new failed");
    if (aTableSize != 4096) nghttp2_hd_inflate_change_table_size(FInflater, aTableSize);
  }
  ~NghttpInflater() { nghttp2_hd_inflate_del(FInflater); }
  NghttpInflater(const NghttpInflater&) = delete;
  NghttpInflater& operator=(const NghttpInflater&) = delete;

  // False when the inflater refuses the block.
  bool Inflate(const TBytes& aBlock, TduxHTTP2_HeaderList& aOut) {
    aOut.Clear();
    const uint8_t* in = aBlock.data();
    std::size_t left = aBlock.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      // The final argument 1 marks the block as complete. The return value is the number of bytes
      // consumed, and `in` and `left` move forward by that amount so the next call starts where
      // this one stopped.
      const auto rv = nghttp2_hd_inflate_hd2(FInflater, &nv, &flags, in, left, 1);
      if (rv < 0) return false;
      in += rv;
      left -= static_cast<std::size_t>(rv);
      if (flags & NGHTTP2_HD_INFLATE_EMIT)
        aOut.Add(std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen),
                 std::string_view(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      // At the end of the block, the inflater must be told the header block is over before the
      // next block of the story is inflated.
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(FInflater);
        return true;
      }
      // Stops the loop once all input is consumed and nothing more was produced, so a block that
      // never reports FINAL cannot keep the loop spinning.
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return true;
    }
  }

private:
  nghttp2_hd_inflater* FInflater = nullptr;
};

class HpackCorpusDecode : public ::testing::TestWithParam<std::string> {};

TEST_P(HpackCorpusDecode, EveryCaseOfEveryStoryDecodesToItsHeaderList) {
  const auto stories = LoadHpackStories(GetParam());
  std::size_t cases = 0;
  for (const auto& story : stories) {
    TduxHTTP2_HPACK ctx;  // the table lives across the cases of one story
    TduxHTTP2_HeaderList out;
    for (std::size_t i = 0; i < story.Cases.size(); ++i) {
      const auto& c = story.Cases[i];
      // A negative size means the case sets no table size. Otherwise the limit is applied before
      // the block is decoded.
      if (c.HeaderTableSize >= 0) ctx.SetDynamicTableSizeLimit(static_cast<std::size_t>(c.HeaderTableSize));
      try {
        ctx.DecodeBlock(c.Wire.data(), c.Wire.size(), out);
      } catch (const std::exception& e) {
        // FAIL() and the ASSERT below return from the whole test. Later cases depend on the table
        // left by earlier ones, so checking them after a failure would tell nothing.
        FAIL() << story.Name << " case " << i << ": " << e.what();
      }
      ASSERT_EQ(out, c.Headers) << story.Name << " case " << i;
      ++cases;
    }
  }
  EXPECT_GT(cases, 0u);
}

// Test names may hold only letters, digits and underscores, so each hyphen in a folder name
// becomes an underscore: "a-b" becomes "a_b".
INSTANTIATE_TEST_SUITE_P(Encoders, HpackCorpusDecode, ::testing::ValuesIn(HpackEncoderFolders()),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

struct EncodeVariant {
  TduxHPackHuffmanStrategy Strategy;
  std::size_t PeerTableSize;
  const char* Name;
};

class HpackCorpusEncode : public ::testing::TestWithParam<EncodeVariant> {};

TEST_P(HpackCorpusEncode, RawStoriesRoundTripThroughOurDecoderAndNghttp2) {
  const EncodeVariant v = GetParam();
  const auto stories = LoadHpackStories("raw-data");
  for (const auto& story : stories) {
    TduxHTTP2_HPACK encoder, decoder;
    encoder.SetHuffmanStrategy(v.Strategy);
    // The encoder, our decoder and the inflater all get the same table limit, so all three keep
    // dynamic tables of the same size.
    encoder.SetDynamicTableSizeLimit(v.PeerTableSize);
    decoder.SetDynamicTableSizeLimit(v.PeerTableSize);
    NghttpInflater inflater(v.PeerTableSize);
    TBytes block;
    TduxHTTP2_HeaderList ours, theirs;
    for (std::size_t i = 0; i < story.Cases.size(); ++i) {
      const auto& c = story.Cases[i];
      encoder.ApplyTableSizePolicy();
      std::size_t used = 0, count = 0;
      // The block is written from offset 0. `count` must equal the header count, which means the
      // whole list went into this one block.
      encoder.Encode(block, 0, c.Headers, used, count);
      ASSERT_EQ(count, c.Headers.Count());
      decoder.DecodeBlock(block.data(), block.size(), ours);
      ASSERT_EQ(ours, c.Headers) << story.Name << " case " << i;
      ASSERT_TRUE(inflater.Inflate(block, theirs)) << story.Name << " case " << i << ": " << BytesToHex(block);
      ASSERT_EQ(theirs, c.Headers) << story.Name << " case " << i;
    }
    // Equal used sizes at the end of a story show the decoder's dynamic table stayed in step with
    // the encoder's through every case.
    EXPECT_EQ(decoder.DynamicTableUsedSize(), encoder.DynamicTableUsedSize()) << story.Name;
  }
}

// The three Huffman strategies are each run at 4096, and IfSmaller is also run with a larger
// (16384) and a smaller (256) peer table.
INSTANTIATE_TEST_SUITE_P(
    Strategies, HpackCorpusEncode,
    ::testing::Values(EncodeVariant{TduxHPackHuffmanStrategy::h2huIfSmaller, 4096, "IfSmaller"},
                      EncodeVariant{TduxHPackHuffmanStrategy::h2huAlways, 4096, "Always"},
                      EncodeVariant{TduxHPackHuffmanStrategy::h2huNever, 4096, "Never"},
                      EncodeVariant{TduxHPackHuffmanStrategy::h2huIfSmaller, 16384, "IfSmallerLargePeerTable"},
                      EncodeVariant{TduxHPackHuffmanStrategy::h2huIfSmaller, 256, "IfSmallerSmallPeerTable"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
