// libFuzzer target: the HPACK decoder on arbitrary blocks, the table-driven Huffman decoder against the
// bit-by-bit one, and every list that decodes must survive our encoder and decoder unchanged.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "duxHTTP2_HPACK.h"

namespace {

std::string Outcome(bool aFast, const uint8_t* aData, std::size_t aSize) {
  static const auto root = BuildHuffmanTree();
  std::string out;
  try {
    if (aFast)
      HuffmanDecodeFast(aData, aSize, out);
    else
      HuffmanDecodeTree(*root, aData, aSize, out);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
  return "ok: " + out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, std::size_t aSize) {
  if (aSize < 2) return 0;
  if (Outcome(true, aData + 1, aSize - 1) != Outcome(false, aData + 1, aSize - 1)) std::abort();

  const uint8_t options = aData[0];
  TduxHTTP2_HPACK decoder;
  decoder.SetDynamicTableSizeLimit((options & 1) ? 256 : 4096);
  if (options & 2) decoder.SetMaxStringLength(64);
  // Up to four blocks on one context: the second byte says where the cuts are.
  const uint8_t cuts = aData[1];
  const uint8_t* p = aData + 2;
  std::size_t left = aSize - 2;
  TduxHTTP2_HeaderList headers, again;
  for (int block = 0; block < 4 && left > 0; ++block) {
    std::size_t n = block == 3 ? left : std::min<std::size_t>(left, 1 + ((cuts >> (2 * block)) & 3) * (left / 4));
    try {
      decoder.DecodeBlock(p, n, headers);
    } catch (const std::exception&) {
      return 0;  // the context is spent after a failure, as the connection would be
    }
    p += n;
    left -= n;

    TduxHTTP2_HPACK encoder, check;
    encoder.SetHuffmanStrategy(static_cast<TduxHPackHuffmanStrategy>((options >> 2) % 3));
    TBytes encoded;
    std::size_t used = 0, count = 0;
    encoder.Encode(encoded, 0, headers, used, count);
    check.DecodeBlock(encoded.data(), encoded.size(), again);
    if (again != headers) std::abort();
  }
  return 0;
}
