// libFuzzer target: TduxJSON::Read against the reference reader (the reader as it was) on any input. The
// whole node tree must be the same, and what the writer makes of it must read back to the same text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "duxJSON.h"
#include "json_reference_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, std::size_t aSize) {
  const std::string text(reinterpret_cast<const char*>(aData), aSize);
  json_reference::TDoc expected;
  json_reference::Read(expected, text);

  std::string written;
  {
    IduxJSON doc = TduxJSON::Create();
    doc->Read(text);
    if (json_reference::Dump(*doc) != json_reference::Dump(expected)) std::abort();
    written = doc->Text();
  }
  TduxJSON again;
  again.Read(written);
  if (again.Text() != written) std::abort();
  return 0;
}
