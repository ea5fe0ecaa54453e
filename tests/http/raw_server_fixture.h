#pragma once
// What the suites that run the HTTP client against the scripted raw-frame server share: the frame-type bytes
// the scripts look for, the big-endian reads of payloads, and a fixture that starts the server and a client
// that trusts its CA, and stops both so that a script's failure fails the case.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "duxHTTP2_Protocol.h"
#include "duxHTTP_Client.h"
#include "h2client_test_support.h"

constexpr uint8_t kDATA = H2TypeByte(Th2FrameType::h2ftDATA);
constexpr uint8_t kHEADERS = H2TypeByte(Th2FrameType::h2ftHEADERS);
constexpr uint8_t kPRIORITY = H2TypeByte(Th2FrameType::h2ftPRIORITY);
constexpr uint8_t kRST_STREAM = H2TypeByte(Th2FrameType::h2ftRST_STREAM);
constexpr uint8_t kSETTINGS = H2TypeByte(Th2FrameType::h2ftSETTINGS);
constexpr uint8_t kPUSH_PROMISE = H2TypeByte(Th2FrameType::h2ftPUSH_PROMISE);
constexpr uint8_t kPING = H2TypeByte(Th2FrameType::h2ftPING);
constexpr uint8_t kGOAWAY = H2TypeByte(Th2FrameType::h2ftGOAWAY);
constexpr uint8_t kCONTINUATION = H2TypeByte(Th2FrameType::h2ftCONTINUATION);

inline uint32_t Be32At(const TBytes& aBytes, std::size_t aOffset) {
  return (static_cast<uint32_t>(aBytes[aOffset]) << 24) | (static_cast<uint32_t>(aBytes[aOffset + 1]) << 16) |
         (static_cast<uint32_t>(aBytes[aOffset + 2]) << 8) | aBytes[aOffset + 3];
}

inline TBytes Bytes(const std::string& aText) { return TBytes(aText.begin(), aText.end()); }

// The message of the no-reply error a call raises; "returned" when it returns instead.
template <class F>
std::string NoReplyOf(F&& aCall) {
  try {
    aCall();
  } catch (const EduxHTTP2NoReplyException& e) {
    return e.what();
  }
  return "returned";
}

class TRawServerTest : public ::testing::Test {
protected:
  // The server runs one script per accepted connection, in order.
  void StartServer(std::vector<TRawH2Server::TScript> aScripts, const std::string& aALPN = "h2") {
    Server = std::make_unique<TRawH2Server>(aALPN);
    Server->Start(std::move(aScripts));
    Client = std::make_unique<TduxHTTPClient>();
    auto tls = Client->TLSOptions();
    tls.RootCertFile = Server->CAFile();
    Client->SetTLSOptions(tls);
  }

  void TearDown() override {
    // The client goes first: its scripts see the connection close and end.
    Client.reset();
    if (Server) {
      Server->Stop();
      EXPECT_EQ(Server->Failure(), "");
    }
  }

  std::string URL(const std::string& aPath) const { return Server->URL(aPath); }

  TSignal Events;
  std::unique_ptr<TRawH2Server> Server;
  std::unique_ptr<TduxHTTPClient> Client;
};
