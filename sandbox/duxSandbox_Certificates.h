#pragma once
// The test certificate authority and the server certificate of the local test server. Clients trust the
// server by naming the CA file as their root certificate file; verification stays on.

#include <string>

struct TduxSandboxCertificateFiles {
  std::string Folder;
  std::string CAFile;         // "ca.pem": the certificate clients trust
  std::string CAKeyFile;      // "ca-key.pem": kept so that a reload can issue a new server certificate
  std::string ServerCertFile; // "server.pem": for localhost, 127.0.0.1 and ::1, issued by the CA
  std::string ServerKeyFile;  // "server-key.pem"
  bool CreatedCA = false;     // a new CA was made (clients must pick up the new CA file)
  bool CreatedServer = false; // a new server certificate was issued
};

class TduxSandboxCertificates {
public:
  // Makes sure the folder (created when missing, mode 0700) holds a usable CA and server certificate:
  // files that load, match their keys, chain to each other, name the loopback hosts and stay valid for at
  // least another day are kept; a missing or unusable server certificate is issued anew by the CA; a
  // missing or unusable CA replaces both. Keys are written with mode 0600. Throws std::runtime_error.
  static TduxSandboxCertificateFiles Ensure(const std::string& aFolder);
};
