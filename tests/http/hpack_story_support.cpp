/*
 * Loads the hpack-test-case corpus. Each gzip-compressed JSON file in a folder under the test data
 * directory becomes one story, whose cases hold the header list and, when present, the encoded
 * wire bytes and the header table size. Files are read in sorted path order, so the stories come
 * in the same order on every run. A missing folder, an unreadable file, odd-length hex or a folder
 * with no stories throws instead of returning an empty set.
 */
#include "hpack_story_support.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

std::string HpackCorpusDir() { return std::string(VANTREL_TESTDATA_DIR) + "/hpack-test-case"; }

std::vector<std::string> HpackEncoderFolders() {
  return {"nghttp2-change-table-size", "haskell-http2-linear-huffman", "swift-nio-hpack-plain-text", "go-hpack"};
}

std::string ReadGzipFile(const std::string& aPath) {
  gzFile f = gzopen(aPath.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + aPath);
  std::string out;
  char buf[65536];
  for (;;) {
    // gzread returns the count of decompressed bytes, 0 at the end of the file, and a negative
    // value on error. The file is closed on both the error path and the normal path.
    const int n = gzread(f, buf, sizeof buf);
    if (n < 0) {
      gzclose(f);
      throw std::runtime_error("cannot read " + aPath);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  gzclose(f);
  return out;
}

TBytes HexToBytes(const std::string& aHex) {
  if (aHex.size() % 2 != 0) throw std::runtime_error("odd hex text");
  TBytes out(aHex.size() / 2);
  // Each pair of hex digits becomes one byte; for example, "3f82" gives 0x3f and 0x82.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(aHex.substr(2 * i, 2), nullptr, 16));
  return out;
}

std::vector<HpackStory> LoadHpackStories(const std::string& aFolder) {
  const std::filesystem::path dir = std::filesystem::path(HpackCorpusDir()) / aFolder;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".gz") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<HpackStory> stories;
  for (const auto& file : files) {
    const auto doc = nlohmann::json::parse(ReadGzipFile(file.string()));
    HpackStory story;
    story.Name = aFolder + "/" + file.filename().string();
    for (const auto& c : doc.at("cases")) {
      HpackStoryCase sc;
      // The value is taken only when it is a number; otherwise HeaderTableSize keeps its default.
      if (c.contains("header_table_size") && c.at("header_table_size").is_number())
        sc.HeaderTableSize = c.at("header_table_size").get<int64_t>();
      if (c.contains("wire")) sc.Wire = HexToBytes(c.at("wire").get<std::string>());
      // The headers array keeps the list's order, and each element's name/value pairs are added as
      // they are found.
      for (const auto& h : c.at("headers"))
        for (const auto& [name, value] : h.items()) sc.Headers.Add(name, value.get<std::string>());
      story.Cases.push_back(std::move(sc));
    }
    stories.push_back(std::move(story));
  }
  if (stories.empty()) throw std::runtime_error("no stories in " + dir.string());
  return stories;
}
