#pragma once
// Random texts for the reader's robustness and differential tests: every third one raw bytes, the others drawn
// from an alphabet of JSON's own characters, and every second one opened with a bracket so that the reader
// gets past the first character.

#include <random>
#include <string>

inline std::string RandomJSONText(std::mt19937& aRandom, int aRound, unsigned aMaxLength,
                                  const std::string& aAlphabet) {
  std::string text;
  const int length = static_cast<int>(aRandom() % aMaxLength);
  const bool binary = aRound % 3 == 0;
  for (int i = 0; i < length; ++i) {
    text += binary ? static_cast<char>(aRandom() & 0xFF) : aAlphabet[aRandom() % aAlphabet.size()];
  }
  if (aRound % 2 == 0) text.insert(0, 1, aRandom() % 2 ? '{' : '[');
  return text;
}
