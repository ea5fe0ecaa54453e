#pragma once
// Real peers for the transport tests, all on loopback and on free ports: a plain echo server, a TLS
// server over OpenSSL with a test PKI made at run time, a SOCKS 4A stub, the Debian proxies (tinyproxy,
// microsocks, dante) as child processes, and a recorder for the client's events.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "../base/test_dispatcher.h"
#include "duxTCP_Client.h"

namespace transport_test {

// A port on 127.0.0.1 that was free a moment ago. Anyone may take it before it is used: only for a port
// the caller binds itself at once.
uint16_t FreePort();

// A port on 127.0.0.1 held for the test: bound (with SO_REUSEADDR) but not listening. While it is held,
// a connection to it is refused and no other socket of any program gets it as a free port, but a server
// of the test (or a child program) that binds it with SO_REUSEADDR can listen on it.
class ReservedPort {
public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(ReservedPort&& aOther) noexcept;
  ReservedPort& operator=(ReservedPort&& aOther) noexcept;
  uint16_t Port() const { return FPort; }

private:
  int FFd = -1;
  uint16_t FPort = 0;
};

// A fresh folder under the system's temp folder, removed again by the destructor.
class TempDir {
public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& aName) const { return FPath + "/" + aName; }

private:
  std::string FPath;
};

std::string ReadFile(const std::string& aPath);
// Threads of this process right now.
int ThreadCount();
// Whether the process aPid itself has a listening TCP socket on 127.0.0.1:aPort.
bool ProcessListensOn(int aPid, uint16_t aPort);

// ---- Test PKI --------------------------------------------------------------------------------

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

struct TestIdentity {
  X509Ptr Cert;
  PKeyPtr Key;
};

// Made once per test run: a trusted CA, a second CA nobody trusts, and certificates issued by them.
class TestPKI {
public:
  static TestPKI& Instance();

  TestIdentity CA;          // trusted by the client through RootCertFile
  TestIdentity RogueCA;     // not trusted
  TestIdentity Localhost;   // CA-issued, DNS:localhost and IP:127.0.0.1
  TestIdentity WrongName;   // CA-issued, DNS:wrong.example only
  TestIdentity Untrusted;   // RogueCA-issued, DNS:localhost
  TestIdentity ClientCA;    // issues client certificates
  TestIdentity Client;      // CN=vantrel-client, issued by ClientCA
  TestIdentity Expired;     // CA-issued, DNS:localhost, valid until yesterday
  TestIdentity SelfSigned;  // signed by its own key, DNS:localhost
  TestIdentity ClientAuthOnly;  // CA-issued, DNS:localhost, but for TLS clients only (extended key usage)
  TestIdentity WeakKey;         // CA-issued, DNS:localhost, an RSA key of 1024 bits

  std::string CAFile;             // PEM of CA
  std::string ClientCertFile;     // PEM of Client
  std::string ClientKeyFile;      // PEM of Client's key, encrypted with ClientKeyPassword
  std::string ClientKeyPassword = "client-key-pass";
  std::string ClientP12File;            // PKCS#12 of Client, with ClientKeyPassword
  std::string ClientP12NoPasswordFile;  // PKCS#12 of Client without a password
  std::string ClientCertHash;           // SHA-1 fingerprint of Client, 40 upper-case hex digits
  std::string ClientCAFile;             // PEM of ClientCA
  std::string LocalhostCertFile;        // PEM of Localhost
  std::string LocalhostKeyFile;         // PEM of Localhost's key, not encrypted

  // Puts aIdentity into a certificate store folder as "<fingerprint>.pem", its key in the same file or
  // beside it in "<fingerprint>.key".
  void WriteStoreEntry(const std::string& aFolder, const TestIdentity& aIdentity, bool aKeyBeside) const;

private:
  TestPKI();
  TempDir FDir;
};

// ---- Servers ---------------------------------------------------------------------------------

// A listening socket on loopback served by a loop on its own thread; the loop watches FStopFd and returns
// when it is signalled. Derived servers stop in their destructor, before their own members go.
class LoopServer {
public:
  uint16_t Port() const { return FPort; }

protected:
  ~LoopServer() = default;
  void StartLoop(uint16_t aPort, std::function<void()> aLoop);
  // False when no loop was running.
  bool StopLoop();
  uint16_t FPort = 0;
  int FListen = -1;
  int FStopFd = -1;

private:
  std::thread FThread;
};

// Echoes every byte to every client (several at once). A chunk containing "CLOSE" makes it close that
// client instead. Can be stopped and started again on the same port.
class EchoServer : public LoopServer {
public:
  ~EchoServer() { Stop(); }
  void Start(uint16_t aPort = 0);
  void Stop() { StopLoop(); }
  int Accepted() const { return FAccepted.load(); }

private:
  void Loop();
  std::atomic<int> FAccepted{0};
};

struct TlsServerOptions {
  const TestIdentity* Identity = nullptr;
  std::vector<std::string> ALPN;  // the server's preference order; empty: no ALPN
  const TestIdentity* RequireClientCertFrom = nullptr;  // the CA client certificates must come from
  int MinVersion = 0;  // TLS1_2_VERSION ...; 0: OpenSSL's default
  int MaxVersion = 0;
  int SecurityLevel = -1;  // -1: the system default
  bool CloseMidHandshake = false;  // reads the ClientHello and closes
  // (A chunk containing "CUT" makes the server send "before-cut|" and then half a record, and close.)
  bool Silent = false;             // accepts and never answers
};

// A TLS echo server on its own thread; one client at a time.
class TlsServer : public LoopServer {
public:
  ~TlsServer() { Stop(); }
  void Start(const TlsServerOptions& aOptions);
  void Stop();
  int Accepted() const { return FAccepted.load(); }
  std::string LastALPN() const;
  std::string LastVersion() const;
  std::string LastClientCN() const;
  std::string LastError() const;
  // Clients that ended with close_notify.
  int Goodbyes() const { return FGoodbyes.load(); }

private:
  void Loop();
  void Serve(int aFd);
  TlsServerOptions FOptions;
  std::atomic<int> FAccepted{0};
  std::atomic<int> FGoodbyes{0};
  mutable std::mutex FLock;
  std::string FALPN, FVersion, FClientCN, FError;
  std::vector<int> FHeld;
};

// Answers one SOCKS 4A request per connection with "granted" and then echoes; records what it was asked.
class Socks4AStub : public LoopServer {
public:
  ~Socks4AStub() { Stop(); }
  void Start();
  void Stop() { StopLoop(); }
  std::string LastHost() const;
  uint16_t LastPort() const;
  std::string LastUser() const;

private:
  void Loop();
  mutable std::mutex FLock;
  std::string FHost, FUser;
  uint16_t FTargetPort = 0;
};

// ---- Child processes -------------------------------------------------------------------------

// A program started in its own process group, stopped (with its children) by the destructor.
class ChildProcess {
public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Returns an empty text on success, else why it failed.
  std::string Start(const std::vector<std::string>& aArgs, const std::string& aLogFile);
  // Starts a server program on a port reserved for it and waits until that very process listens there;
  // aArgs makes its command line for the port (and may write its configuration). A program that could
  // not bind the port (taken after all, by something that bound it explicitly) ends at once; it is then
  // started again on another port. Returns an empty text on success, else why it failed, with its log.
  std::string StartListening(const std::function<std::vector<std::string>(uint16_t aPort)>& aArgs,
                             const std::string& aLogFile);
  void Stop();
  bool Running() const { return FPid > 0; }
  // The port of StartListening; 0 before.
  uint16_t Port() const { return FPort ? FPort->Port() : 0; }

private:
  int FPid = -1;
  std::optional<ReservedPort> FPort;
};

// The proxy programs the tests need; each text is empty when the program is there, else a message.
std::string RequireProgram(const std::string& aPath, const std::string& aPackage);

// tinyproxy (HTTP CONNECT) and microsocks (SOCKS 5) on loopback, each on a port held for it (Port() of the
// process), with their configuration and log in aDir under aName. With aAuth, tinyproxy wants basic
// authentication as kProxyHttpUser / kProxyHttpPassword and microsocks a user name and password as
// kProxySocksUser / kProxySocksPassword. Each returns an empty text on success, else why it failed.
inline constexpr const char* kTinyproxyPath = "/usr/bin/tinyproxy";
inline constexpr const char* kMicrosocksPath = "/usr/bin/microsocks";
inline constexpr const char* kProxyHttpUser = "alice";
inline constexpr const char* kProxyHttpPassword = "s3cret";
inline constexpr const char* kProxySocksUser = "bob";
inline constexpr const char* kProxySocksPassword = "hunter2";
std::string StartTinyproxy(ChildProcess& aProcess, const TempDir& aDir, const std::string& aName, bool aAuth);
std::string StartMicrosocks(ChildProcess& aProcess, const TempDir& aDir, const std::string& aName, bool aAuth);
// dante (SOCKS 4 and 5, no authentication) on loopback, likewise.
inline constexpr const char* kDantedPath = "/usr/sbin/danted";
std::string StartDante(ChildProcess& aProcess, const TempDir& aDir, const std::string& aName);

// ---- Event recorder --------------------------------------------------------------------------

// Records a client's events from whatever thread they arrive on and lets the test wait for them,
// pumping the test's main-thread dispatcher meanwhile.
class Recorder {
public:
  explicit Recorder(std::shared_ptr<TestDispatcher> aDispatcher = nullptr) : FDispatcher(std::move(aDispatcher)) {}
  void Attach(TduxTCPCLient_Common& aClient);

  // Waits (up to aLimit) until aDone holds; aDone runs under the recorder's lock.
  bool Wait(const std::function<bool()>& aDone, std::chrono::milliseconds aLimit = std::chrono::seconds(20));
  bool WaitForData(const std::string& aText, std::chrono::milliseconds aLimit = std::chrono::seconds(20));
  bool WaitForConnects(int aCount, std::chrono::milliseconds aLimit = std::chrono::seconds(20));
  bool WaitForDisconnects(int aCount, std::chrono::milliseconds aLimit = std::chrono::seconds(20));
  bool WaitForErrors(int aCount, std::chrono::milliseconds aLimit = std::chrono::seconds(20));

  // The errors received as "[text] [text] ", for failure messages. Events may still be on their way
  // through the dispatcher when a step fails (Connect answers before its OnException is delivered), so
  // this waits up to aLimit for a first one.
  std::string ErrorText(std::chrono::milliseconds aLimit = std::chrono::seconds(2));

  // Snapshots.
  int Connects() const;
  int Disconnects() const;
  std::vector<std::string> Errors() const;
  std::string Data() const;
  std::vector<std::string> Order() const;  // "connect", "disconnect", "error", "data" as they came
  bool ErrorHadConnection(std::size_t aIndex) const;

  // Adds an entry from a handler of the test's own.
  void Note(const std::function<void()>& aChange);

private:
  void Changed();
  std::shared_ptr<TestDispatcher> FDispatcher;
  // Re-entrant: the predicates given to Wait may use the snapshots below.
  mutable std::recursive_mutex FLock;
  std::condition_variable_any FCond;
  int FConnects = 0, FDisconnects = 0;
  std::vector<std::string> FErrors;
  std::vector<bool> FErrorConnection;
  std::string FData;
  std::vector<std::string> FOrder;
};

// The mode's name, for the names of parameterised cases.
std::string ModeName(TduxTCPMode aMode);

}  // namespace transport_test

// Prints a mode parameter by its name, not as a dump of its bytes (found by argument-dependent lookup,
// hence outside the namespace, beside the enumeration).
void PrintTo(TduxTCPMode aMode, std::ostream* aOut);
