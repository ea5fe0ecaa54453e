#pragma once

#include <stdexcept>
#include <string>
#include <vector>

// A request refused before any of it went out: a header value (or name) holds CR, LF or NUL, which would end
// the line early on HTTP/1.1 (the rest posing as headers of its own) and which HTTP/2 forbids in a field.
// The message is "Invalid header value: <name>".
class EduxHTTPInvalidHeader : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Raises EduxHTTPInvalidHeader for the first of aLines ("name: value", pseudo-headers as ":path: /") that
// holds CR, LF or NUL.
void CheckHeaderLines(const std::vector<std::string>& aLines);
