// libFuzzer target: the listener's request head reader on arbitrary bytes. Besides crashes and sanitizer
// reports it checks the reader's promises: a finished head reads the same from its own bytes, every shorter
// prefix of it asks for more, an unfinished head never holds more than the limits allow, and errors carry one
// of the statuses the listener answers with.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "duxWS_HTTPRequest.h"

namespace {

void Check(bool aCondition) {
  if (!aCondition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, std::size_t aSize) {
  if (aSize < 1) return 0;
  TduxHTTPRequestLimits limits;
  // Small limits half of the time, so that inputs of a few hundred bytes reach them.
  if (aData[0] & 1) {
    limits.MaxRequestLine = 24 + (aData[0] >> 4);
    limits.MaxHeaderBytes = 48 + (aData[0] >> 2);
    limits.MaxHeaderCount = 1 + (aData[0] >> 5);
  }
  const std::string_view text(reinterpret_cast<const char*>(aData + 1), aSize - 1);
  const TduxHTTPRequestHead head = ParseHTTPRequestHead(text, limits);
  switch (head.State) {
    case TduxHTTPParseState::hpsIncomplete:
      Check(text.size() <= 2 * limits.MaxRequestLine + limits.MaxHeaderBytes + 3);
      break;
    case TduxHTTPParseState::hpsError:
      Check(head.ErrorStatus == 400 || head.ErrorStatus == 411 || head.ErrorStatus == 414 ||
            head.ErrorStatus == 431 || head.ErrorStatus == 505);
      break;
    case TduxHTTPParseState::hpsComplete: {
      Check(head.HeadLength > 0 && head.HeadLength <= text.size());
      Check(!head.Info.Command.empty() && !head.Info.Document.empty());
      Check(head.Info.Headers.size() <= limits.MaxHeaderCount);
      const TduxHTTPRequestHead again = ParseHTTPRequestHead(text.substr(0, head.HeadLength), limits);
      Check(again.State == TduxHTTPParseState::hpsComplete && again.HeadLength == head.HeadLength &&
            again.Info.Params == head.Info.Params && again.Info.Headers == head.Info.Headers &&
            again.Info.Document == head.Info.Document);
      // A few prefixes, chosen by the input itself, must all ask for more bytes.
      for (std::size_t cut = aData[0] % 7; cut < head.HeadLength; cut += 1 + head.HeadLength / 5) {
        Check(ParseHTTPRequestHead(text.substr(0, cut), limits).State == TduxHTTPParseState::hpsIncomplete);
      }
      break;
    }
  }
  std::string decoded = PercentDecode(text, (aData[0] & 2) != 0);
  Check(decoded.size() <= text.size());
  return 0;
}
