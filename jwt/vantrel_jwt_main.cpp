// vantrel-jwt: signs one JWT with the client's own signer and prints the compact token.
//
//   vantrel-jwt --alg RS256 --key FILE [--kid K] [--iss I] [--sub S] [--aud A] [--lifetime SECONDS]
//               [--claim NAME=VALUE ...]
//
// The key file holds a PEM private key (RS and ES algorithms) or the secret itself (HS algorithms, taken
// byte for byte, a final line break included). Standard output gets the token and nothing else; any
// failure gets one line on standard error and exit status 1. The key never appears in any output.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "duxHTTP_JWT_Client.h"

namespace {

// Printed on --help, and after every usage error, where main sends it to standard error.
constexpr const char* kUsage =
    "usage: vantrel-jwt --alg ALG --key FILE [--kid K] [--iss I] [--sub S] [--aud A]\n"
    "                   [--lifetime SECONDS] [--claim NAME=VALUE ...]\n"
    "  ALG       HS256 HS384 HS512 RS256 RS384 RS512 ES256 ES384 ES512\n"
    "  FILE      a PEM private key (RS, ES) or the secret, byte for byte (HS)\n"
    "  SECONDS   sets iat to now and exp to now plus SECONDS\n"
    "  NAME=VALUE  a custom claim: true/false, whole numbers and {..}/[..] JSON keep their type\n"
    "  --help and --version print this help or the version and exit\n";

// Marks errors in the command line itself, the only ones that main follows with the usage text.
class TUsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The parsed command line. An option given twice keeps its last value, while claims keep every
// NAME=VALUE in the order given.
struct TArguments {
  std::string Algorithm;
  std::string KeyFile;
  std::string Kid, Iss, Sub, Aud;
  // Set by any --lifetime, 0 included, so that Run can tell an explicit value from none.
  bool HasLifetime = false;
  int32_t Lifetime = 0;
  std::vector<std::pair<std::string, std::string>> Claims;
  bool Help = false;
  bool Version = false;
};

// Only ASCII digits pass, so "-5", "+5" and "1e3" are usage errors. "3600" gives 3600, and
// anything above 2147483647 is refused as too large, including values strtoull cannot hold.
int32_t ParseLifetime(const std::string& aText) {
  if (aText.empty() || aText.find_first_not_of("0123456789") != std::string::npos)
    throw TUsageError("--lifetime needs a whole number of seconds, not \"" + aText + "\"");
  errno = 0;
  const unsigned long long value = std::strtoull(aText.c_str(), nullptr, 10);
  if (errno == ERANGE || value > static_cast<unsigned long long>(INT32_MAX))
    throw TUsageError("--lifetime is too large: " + aText);
  return static_cast<int32_t>(value);
}

TArguments ParseArguments(int argc, char** argv) {
  TArguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Help and version are flags wherever they appear, and they skip the required-option checks
    // after the loop.
    if (option == "--help" || option == "-h") {
      args.Help = true;
      continue;
    }
    if (option == "--version") {
      args.Version = true;
      continue;
    }
    // Takes the next argument as the value whatever it looks like, so "--kid --iss" makes the kid
    // "--iss".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw TUsageError(option + " needs a value");
      return argv[++i];
    };
    if (option == "--alg") {
      args.Algorithm = value();
    } else if (option == "--key") {
      args.KeyFile = value();
    } else if (option == "--kid") {
      args.Kid = value();
    } else if (option == "--iss") {
      args.Iss = value();
    } else if (option == "--sub") {
      args.Sub = value();
    } else if (option == "--aud") {
      args.Aud = value();
    } else if (option == "--lifetime") {
      args.HasLifetime = true;
      args.Lifetime = ParseLifetime(value());
    } else if (option == "--claim") {
      const std::string claim = value();
      // Split at the first "=": "role=a=b" gives name "role" and value "a=b", and "flag=" gives an
      // empty value. "=x" and "x" are refused.
      const std::size_t eq = claim.find('=');
      if (eq == std::string::npos || eq == 0) throw TUsageError("--claim needs NAME=VALUE, not \"" + claim + "\"");
      args.Claims.emplace_back(claim.substr(0, eq), claim.substr(eq + 1));
    } else {
      throw TUsageError("unknown argument \"" + option + "\"");
    }
  }
  if (args.Help || args.Version) return args;
  if (args.Algorithm.empty()) throw TUsageError("--alg is required");
  if (args.KeyFile.empty()) throw TUsageError("--key is required");
  return args;
}

// Read in binary mode so that an HS secret keeps every byte, line endings included. bad() catches
// a read that failed part way.
std::string ReadKeyFile(const std::string& aFileName) {
  std::ifstream file(aFileName, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read the key file \"" + aFileName + "\"");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw std::runtime_error("cannot read the key file \"" + aFileName + "\"");
  return text;
}

int Run(int argc, char** argv) {
  const TArguments args = ParseArguments(argc, argv);
  // Help wins when both --help and --version are given.
  if (args.Help) {
    std::cout << kUsage;
    return 0;
  }
  if (args.Version) {
    std::cout << "vantrel-jwt " << VANTREL_VERSION << "\n";
    return 0;
  }
  const TduxHTTP_JWT_Algorithm alg = TextToJWTAlgorithm(args.Algorithm);
  // TextToJWTAlgorithm answers jwtNone for a name it does not know, which is reported here as a
  // usage error.
  if (alg == TduxHTTP_JWT_Algorithm::jwtNone) throw TUsageError("unknown algorithm \"" + args.Algorithm + "\"");

  TduxHTTPComponentClient_JWT client;
  TduxHTTP_JWT_Client_Options& options = client.JWTOptions();
  options.Header.alg = alg;
  options.Header.kid = args.Kid;
  options.Payload.iss = args.Iss;
  options.Payload.sub = args.Sub;
  options.Payload.aud = args.Aud;
  if (args.HasLifetime) options.RefreshTokenAfter = args.Lifetime;
  for (const auto& [name, value] : args.Claims) options.Payload.AddKeyValue(name, value);

  std::string key = ReadKeyFile(args.KeyFile);
  // The algorithm decides where the key goes. Every algorithm left after the jwtNone check that is
  // neither HS nor RS goes to the ES signer.
  switch (alg) {
    case TduxHTTP_JWT_Algorithm::jwtHS256:
    case TduxHTTP_JWT_Algorithm::jwtHS384:
    case TduxHTTP_JWT_Algorithm::jwtHS512:
      options.Algorithms.HS.Secret = key;
      break;
    case TduxHTTP_JWT_Algorithm::jwtRS256:
    case TduxHTTP_JWT_Algorithm::jwtRS384:
    case TduxHTTP_JWT_Algorithm::jwtRS512:
      options.Algorithms.RS.SetPrivateKeyText(key);
      break;
    default:
      options.Algorithms.ES.SetPrivateKeyText(key);
      break;
  }
  const std::string token = client.Sign();
  if (token.empty()) throw std::runtime_error("no token was made");
  std::cout << token << '\n' << std::flush;
  // A failed write to standard output, such as a closed pipe, gives exit status 1 even though the
  // token was made.
  return std::cout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const TUsageError& e) {
    std::cerr << "vantrel-jwt: " << e.what() << "\n" << kUsage;
  } catch (const std::exception& e) {
    std::cerr << "vantrel-jwt: " << e.what() << "\n";
  }
  // Reached only after an exception, each of which has already printed its one line.
  return 1;
}
