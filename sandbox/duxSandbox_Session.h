#pragma once
// Internal to the sandbox server: the wire protocol spoken on one TLS connection after the handshake.
// Sessions only see plaintext; the server's loop moves it through TLS and owns sockets and timers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "duxSandbox_Router.h"

struct TduxSandboxServerOptions;

// What a session needs of the server that runs it. Called on the server thread only.
class IduxSandboxHost {
public:
  virtual ~IduxSandboxHost() = default;
  // Routes one complete request.
  virtual void Dispatch(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) = 0;
  // Calls the session's Timer(aToken) after the delay and once the response's Commit is on disk, unless its
  // connection has gone by then.
  virtual void ScheduleTimer(uint64_t aConnectionId, uint64_t aToken, std::chrono::milliseconds aDelay,
                             uint64_t aCommit = 0) = 0;
  virtual const TduxSandboxServerOptions& ServerOptions() const = 0;
};

class TduxSandboxSession {
public:
  virtual ~TduxSandboxSession() = default;
  // Plaintext from the peer. False when the connection cannot go on and must close at once.
  virtual bool Receive(const uint8_t* aData, std::size_t aSize) = 0;
  // Appends what is ready to send until aOut holds at least aTarget bytes or nothing more is ready.
  virtual void Produce(std::string& aOut, std::size_t aTarget) = 0;
  // A timer scheduled through the host has come due.
  virtual void Timer(uint64_t aToken) = 0;
  // True when the connection should close once everything produced has been sent.
  virtual bool Finished() const = 0;
  // True when the connection must close at once, dropping what is not yet sent.
  virtual bool Aborted() const { return false; }
  // The server is stopping: say goodbye if the protocol has a way to.
  virtual void Shutdown() {}
};

std::unique_ptr<TduxSandboxSession> NewSandboxHTTP2Session(IduxSandboxHost& aHost, uint64_t aConnectionId);
std::unique_ptr<TduxSandboxSession> NewSandboxHTTP1Session(IduxSandboxHost& aHost, uint64_t aConnectionId);
