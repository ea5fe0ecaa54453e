#include "duxHTTP_HeaderCheck.h"

#include <string_view>

void CheckHeaderLines(const std::vector<std::string>& aLines) {
  static constexpr std::string_view kBreaks("\r\n\0", 3);
  for (const std::string& line : aLines) {
    if (line.find_first_of(kBreaks) == std::string::npos) continue;
    // A pseudo-header's name begins with its own colon.
    std::string name = line.substr(0, line.find(':', line.empty() ? 0 : 1));
    // The name goes into a message: what made the line bad stays out of it.
    std::erase_if(name, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    throw EduxHTTPInvalidHeader("Invalid header value: " + name);
  }
}
