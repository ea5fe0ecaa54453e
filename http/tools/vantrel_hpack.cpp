// vantrel-hpack: one HPACK context per run, for debugging and for checks against other implementations.
//
//   vantrel-hpack decode [--table-size N]
//       reads header blocks as hex, one per line; prints each header list as a JSON array of [name, value]
//       pairs. A block that fails prints "error: <message>" and ends the run with exit status 1.
//   vantrel-hpack encode [--huffman always|never|ifsmaller] [--table-size N]
//       reads one JSON array of [name, value] pairs per line; prints each encoded block as lower-case hex.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "duxHTTP2_HPACK.h"

namespace {

// Asked for: the help goes to standard output and the run succeeds.
int Usage(bool aAsked = false) {
  (aAsked ? std::cout : std::cerr)
      << "usage: vantrel-hpack decode [--table-size N]\n"
         "       vantrel-hpack encode [--huffman always|never|ifsmaller] [--table-size N]\n"
         "       vantrel-hpack --help | --version\n"
         "Decodes HPACK header blocks to JSON, or encodes JSON header lists to HPACK, from standard input to\n"
         "standard output.\n";
  return aAsked ? 0 : 2;
}

bool ParseSize(const std::string& aText, std::size_t& aValue) {
  uint64_t v = 0;
  if (!TryParseDecimal(aText, v, 10) || v > 0xFFFFFFFFull) return false;
  aValue = static_cast<std::size_t>(v);
  return true;
}

bool HexToBytes(const std::string& aText, TBytes& aOut) {
  aOut.clear();
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int high = -1;
  for (char c : aText) {
    if (c == ' ' || c == '\t' || c == '\r') continue;
    const int n = nibble(c);
    if (n < 0) return false;
    if (high < 0) {
      high = n;
    } else {
      aOut.push_back(static_cast<uint8_t>(high * 16 + n));
      high = -1;
    }
  }
  return high < 0;
}

std::string ToJSONLine(const TduxHTTP2_HeaderList& aHeaders) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : aHeaders) list.push_back(nlohmann::json::array({f.Name, f.Value}));
  // Field bytes that are not UTF-8 come out as U+FFFD rather than breaking the JSON.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int RunDecode(std::size_t aTableSize, bool aTableSizeGiven) {
  TduxHTTP2_HPACK hpack;
  if (aTableSizeGiven) hpack.SetDynamicTableSizeLimit(aTableSize);
  TduxHTTP2_HeaderList headers;
  TBytes block;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!HexToBytes(line, block)) {
      std::cout << "error: Invalid hex text" << std::endl;
      return 1;
    }
    try {
      hpack.DecodeBlock(block.data(), block.size(), headers);
    } catch (const std::exception& e) {
      // The decoder's table is not to be trusted after a failure, so the run ends here.
      std::cout << "error: " << e.what() << std::endl;
      return 1;
    }
    std::cout << ToJSONLine(headers) << '\n';
  }
  std::cout.flush();
  return 0;
}

int RunEncode(TduxHPackHuffmanStrategy aStrategy, std::size_t aTableSize, bool aTableSizeGiven) {
  TduxHTTP2_HPACK hpack;
  hpack.SetHuffmanStrategy(aStrategy);
  if (aTableSizeGiven) hpack.SetDynamicTableSizeLimit(aTableSize);
  TduxHTTP2_HeaderList headers;
  TBytes block;
  std::string line;
  while (std::getline(std::cin, line)) {
    headers.Clear();
    try {
      const auto list = nlohmann::json::parse(line);
      if (!list.is_array()) throw std::runtime_error("a line must hold a JSON array of [name, value] pairs");
      for (const auto& pair : list) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
          throw std::runtime_error("a line must hold a JSON array of [name, value] pairs");
        headers.Add(pair[0].get<std::string>(), pair[1].get<std::string>());
      }
    } catch (const std::exception& e) {
      std::cout << "error: " << e.what() << std::endl;
      return 1;
    }
    // The same policy as the client's writer: the table grows toward the peer's limit as it fills.
    hpack.ApplyTableSizePolicy();
    std::size_t used = 0, count = 0;
    hpack.Encode(block, 0, headers, used, count);
    std::cout << BytesToHex(block) << '\n';
  }
  std::cout.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  if (mode == "--help" || mode == "-h") return Usage(true);
  if (mode == "--version") {
    std::cout << "vantrel-hpack " << VANTREL_VERSION << "\n";
    return 0;
  }
  if (mode != "decode" && mode != "encode") return Usage();
  std::size_t tableSize = TduxHTTP2_HPACK::kDefaultTableSize;
  bool tableSizeGiven = false;
  TduxHPackHuffmanStrategy strategy = TduxHPackHuffmanStrategy::h2huIfSmaller;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--table-size" && i + 1 < argc) {
      if (!ParseSize(argv[++i], tableSize)) return Usage();
      tableSizeGiven = true;
    } else if (arg == "--huffman" && i + 1 < argc && mode == "encode") {
      const std::string v = argv[++i];
      if (v == "always")
        strategy = TduxHPackHuffmanStrategy::h2huAlways;
      else if (v == "never")
        strategy = TduxHPackHuffmanStrategy::h2huNever;
      else if (v == "ifsmaller")
        strategy = TduxHPackHuffmanStrategy::h2huIfSmaller;
      else
        return Usage();
    } else {
      return Usage();
    }
  }
  std::ios::sync_with_stdio(false);
  return mode == "decode" ? RunDecode(tableSize, tableSizeGiven) : RunEncode(strategy, tableSize, tableSizeGiven);
}
