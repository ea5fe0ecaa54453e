#pragma once
// TLS over the system's TLS provider, GnuTLS: a channel that runs the client side of one TLS session over a
// connected non-blocking socket, and the I/O handler that opens such a channel once the socket (and any proxy
// tunnel) stands and routes the handler's reads and writes through it.
//
// Client certificates come from a PKCS#12 file, or, selected by their SHA-1 fingerprint, from a certificate
// store. A store is a folder of PEM files, each holding a certificate and, for one that can sign in, its
// private key (in the same file or in a ".key" file of the same base name):
//   current user:   $XDG_DATA_HOME/vantrel/certs/<store>/   ($XDG_DATA_HOME defaults to ~/.local/share)
//   local machine:  /etc/vantrel/certs/<store>/, except "root" and "ca", which are the system's /etc/ssl/certs
// where <store> is "my", "root", "trust" or "ca".

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "duxSocket_Classes.h"

// The prefix of every failure to open a channel.
inline constexpr const char* RSTLSSystemInitError = "TLS initialization error: ";
inline constexpr const char* RSCannotImportCertificate = "Cannot import the certificate.";
inline constexpr const char* RSCannotOpenCertStore = "Cannot Open Certificate Store.";
inline constexpr const char* RSInvalidCertHashLength = "Invalid Certificate Hash Length, must be %d.";
inline constexpr const char* RSInvalidCertHash = "Invalid Certificate Hash.";
inline constexpr const char* RSCertNotFoundInStore = "Certificate not found in Store %s with Hash %s";

// A failed opening: the text says why; CertStatus holds GnuTLS's verification status bits when the server's
// certificate was refused, else 0.
class EduxTLSSystemError : public EIdException {
public:
  EduxTLSSystemError(const std::string& aMessage, uint32_t aCertStatus)
      : EIdException(aMessage), CertStatus(aCertStatus) {}
  uint32_t CertStatus;
};

// Where client certificates and the server check come from.
class TduxTLSSystemCertificate {
public:
  std::string CertFile;          // PKCS#12 file (DER or PEM armoured)
  std::string CertFilePassword;
  std::string CertHash;          // SHA-1 fingerprint, 40 hex digits
  TduxSChannelCertStoreName CertStoreName = TduxSChannelCertStoreName::scsnMY;
  TduxSChannelCertStorePath CertStorePath = TduxSChannelCertStorePath::scspStoreCurrentUser;
  bool VerifyCertificate = true;
  void Assign(const TduxTLSSystemCertificate& aSource) { *this = aSource; }
};

// What was agreed in the handshake; strengths in bits (0 where the algorithm has none, such as the MAC of an
// AEAD cipher).
struct TduxTLSConnectionInfo {
  TwsTLSVersions Protocol = TwsTLSVersions::tlsUndefined;
  std::string Cipher, Hash, Exchange;
  uint32_t CipherStrength = 0;
  uint32_t HashStrength = 0;
  uint32_t ExchangeStrength = 0;
};

// The folder a store name and place map to (see the top of this file).
std::string TLSCertStoreFolder(TduxSChannelCertStoreName aName, TduxSChannelCertStorePath aPath);

// The GnuTLS priority string for a Version and a CipherList. The list names algorithms as the options do
// ("CALG_AES_256:CALG_SHA_256", split at ":"); each known name narrows its group (ciphers, MACs, key
// exchanges) to the names given; unknown names are passed over; an empty list keeps the provider's defaults.
std::string TLSPriorityString(TwsTLSVersions aVersion, const std::string& aCipherList);

class TduxTLSChannel;
class TduxIdSSLIOHandlerSocketSystem;

// Raised while the handshake looks for a client certificate, before any store is searched; the handler may
// still change its Certificate settings here.
using TduxTLSCredentialsEvent = std::function<void(TduxIdSSLIOHandlerSocketSystem* Sender)>;

// The TLS I/O handler over GnuTLS. Settings are read when a channel opens.
class TduxIdSSLIOHandlerSocketSystem : public TduxIdSSLIOHandlerSocketBase {
public:
  TduxIdSSLIOHandlerSocketSystem();
  ~TduxIdSSLIOHandlerSocketSystem() override;

  TwsTLSVersions TLSVersion = TwsTLSVersions::tlsUndefined;
  std::vector<std::string> ALPNProtocols;
  std::string CipherList;
  std::string RootCertFile;  // empty: the system trust store
  TduxTLSSystemCertificate Certificate;
  TduxTLSCredentialsEvent OnCredentials;

  std::string GetALPNProtocol() const override;
  // What the open channel agreed; null without one.
  std::shared_ptr<const TduxTLSConnectionInfo> GetInfo() const;

protected:
  void StartSession(const std::string& aHost) override;
  void EndSession() override;
  void BeforeClose() override;
  long RecvSome(uint8_t* aBuffer, std::size_t aCount) override;
  long SendSome(const uint8_t* aBuffer, std::size_t aCount, bool& aWaitForRead) override;
  bool HasPendingInput() override;

private:
  mutable std::mutex FLock;  // the channel: one GnuTLS call on the session at a time
  std::unique_ptr<TduxTLSChannel> FChannel;
  std::string FALPN;
  std::shared_ptr<const TduxTLSConnectionInfo> FInfo;
};
