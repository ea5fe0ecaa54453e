#pragma once
// Reads the gzip-compressed hpack-test-case stories shipped under tests/data/hpack-test-case.

#include <cstdint>
#include <string>
#include <vector>

#include "duxHTTP2_HPACK.h"

struct HpackStoryCase {
  int64_t HeaderTableSize = -1;  // -1: the case does not change it
  TBytes Wire;                   // empty for raw-data stories
  TduxHTTP2_HeaderList Headers;
};

struct HpackStory {
  std::string Name;  // "<folder>/<file>"
  std::vector<HpackStoryCase> Cases;
};

// Folder of the shipped corpus.
std::string HpackCorpusDir();
// Every story of one folder ("raw-data", "nghttp2-change-table-size", ...), sorted by file name.
std::vector<HpackStory> LoadHpackStories(const std::string& aFolder);
// The encoder folders shipped with the corpus.
std::vector<std::string> HpackEncoderFolders();

std::string ReadGzipFile(const std::string& aPath);
TBytes HexToBytes(const std::string& aHex);
