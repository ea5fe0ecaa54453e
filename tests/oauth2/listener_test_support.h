#pragma once
// A plain-socket HTTP/1.1 client for the listener tests: raw requests in, parsed answers out, every wait
// bounded.

#include <cstdint>
#include <string>
#include <string_view>

struct TTestReply {
  bool Received = false;  // a complete answer arrived
  int Status = 0;
  std::string Head;       // status line and headers
  std::string Body;
  // Value of the first header of that name (case-insensitive), empty when absent.
  std::string Header(std::string_view aName) const;
  bool HasHeader(std::string_view aName) const;
};

class TTestConnection {
public:
  explicit TTestConnection(uint16_t aPort, const char* aAddress = "127.0.0.1");
  ~TTestConnection();
  TTestConnection(const TTestConnection&) = delete;
  TTestConnection& operator=(const TTestConnection&) = delete;

  bool Connected() const { return FFd >= 0; }
  int Fd() const { return FFd; }
  // False when the server closed or reset the connection before everything was written.
  bool Send(std::string_view aData);
  // Reads one answer (no body for a HEAD request); gives up after aTimeoutMs.
  TTestReply Read(bool aHeadRequest = false, int aTimeoutMs = 10000);
  // True when the server closes the connection within aTimeoutMs; aReceived gets anything it sent first.
  bool WaitClosed(int aTimeoutMs, std::string* aReceived = nullptr);
  void Close();

private:
  int FFd = -1;
  std::string FPending;
};

// One request on a fresh connection.
TTestReply Fetch(uint16_t aPort, const std::string& aTarget, const std::string& aMethod = "GET");
