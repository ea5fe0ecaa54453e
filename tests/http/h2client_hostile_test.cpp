// The HTTP client against servers that try to exhaust its memory or time: each case ends in the protocol's own
// error, within bounded time, with the client's peak resident memory bounded.

#include <gtest/gtest.h>

#include "duxHTTP_Client.h"
#include "h2client_test_support.h"
#include "peak_memory.h"

namespace {

TEST(PeakMemory, SeesAllocationsMadeAfterTheStart) {
  TPeakMemory peak;
  std::string big(64u << 20, 'x');
  EXPECT_GT(peak.GrowthMB(), 60.0);
  EXPECT_EQ(big[12345], 'x');
}

}  // namespace
