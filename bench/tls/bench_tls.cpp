// Sequential small requests and one large download over HTTP/2 and TLS against the local sandbox with our HTTP
// client, once over each TLS handler, each on one reused connection. The last line compares the two:
//   gnutls_seq_ratio=S gnutls_bulk_ratio=B
// S: requests per second with the handler over the system's TLS provider (GnuTLS) over those with the OpenSSL
// handler; B: the same for MB/s.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "bench_console.h"
#include "duxHTTP_Client.h"
#include "duxSandbox_Server.h"

namespace {

constexpr int kSequentialRequests = 2000;
constexpr uint64_t kBulkBytes = 50ull * 1024 * 1024;

TduxSandboxServer* gServer = nullptr;
double gOpenSSLSeqRate = 0, gSystemSeqRate = 0;    // requests per second (best run)
double gOpenSSLBulkRate = 0, gSystemBulkRate = 0;  // MB per second (best run)

std::string URL(const std::string& aPath) { return gServer->BaseURL() + aPath; }

std::unique_ptr<TduxHTTPClient> NewClient(TwsTLSIOHandler aHandler) {
  auto client = std::make_unique<TduxHTTPClient>();
  auto tls = client->TLSOptions();
  tls.RootCertFile = gServer->CAFile();
  tls.IOHandler = aHandler;
  client->SetTLSOptions(tls);
  return client;
}

double Seconds(std::chrono::steady_clock::time_point aStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - aStart).count();
}

// Requests per second of kSequentialRequests on one connection; 0 on a wrong reply.
double SequentialRate(TduxHTTPClient& aClient, const std::string& aURL) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSequentialRequests; ++i) {
    if (aClient.Get(aURL).size() != 1024) return 0;
  }
  return kSequentialRequests / Seconds(start);
}

// MB per second of one download into a stream that already has the room; 0 when it is incomplete.
double BulkRate(TduxHTTPClient& aClient, const std::string& aURL, TduxBytesStream& aBody) {
  aBody.SetPosition(0);
  const auto start = std::chrono::steady_clock::now();
  aClient.Get(aURL, &aBody);
  const double seconds = Seconds(start);
  return aBody.Size() == kBulkBytes ? kBulkBytes / 1048576.0 / seconds : 0;
}

// Each iteration runs both handlers, one after the other, so a change in the machine's load during the run
// falls on both alike; the best run of each counts. aRate measures one run of a client (0: it went wrong).
template <class TRate>
void RunBoth(benchmark::State& state, TRate aRate, double& aBestOpenSSL, double& aBestSystem, const char* aUnit) {
  auto openssl = NewClient(TwsTLSIOHandler::iohOpenSSL);
  auto system = NewClient(TwsTLSIOHandler::iohSChannel);
  // Untimed runs first: the connections stand and the buffers a download reuses are there.
  for (int i = 0; i < 2; ++i) {
    aRate(*openssl);
    aRate(*system);
  }
  for (auto _ : state) {
    const double a = aRate(*openssl);
    const double b = aRate(*system);
    if (a == 0 || b == 0) {
      state.SkipWithError("wrong or incomplete reply");
      return;
    }
    aBestOpenSSL = std::max(aBestOpenSSL, a);
    aBestSystem = std::max(aBestSystem, b);
  }
  state.counters[std::string("openssl_") + aUnit] = aBestOpenSSL;
  state.counters[std::string("gnutls_") + aUnit] = aBestSystem;
}

void BM_Sequential(benchmark::State& state) {
  const std::string url = URL("/json/1024");
  RunBoth(state, [&](TduxHTTPClient& aClient) { return SequentialRate(aClient, url); }, gOpenSSLSeqRate, gSystemSeqRate,
          "req/s");
}

void BM_Bulk(benchmark::State& state) {
  const std::string url = URL("/bytes/" + std::to_string(kBulkBytes));
  // One stream per client, reused: the client keeps two buffers in turn when the same stream is reused.
  std::map<TduxHTTPClient*, TduxBytesStream> bodies;
  RunBoth(state, [&](TduxHTTPClient& aClient) { return BulkRate(aClient, url, bodies[&aClient]); }, gOpenSSLBulkRate,
          gSystemBulkRate, "MB/s");
}

}  // namespace

BENCHMARK(BM_Sequential)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bulk)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  TduxSandboxServer server;
  server.Start();
  gServer = &server;
  const bool ran = vantrel_bench::RunWithConsole(argc, argv);
  gServer = nullptr;
  server.Stop();
  if (!ran) return 1;
  const double seq = gOpenSSLSeqRate > 0 ? gSystemSeqRate / gOpenSSLSeqRate : 0;
  const double bulk = gOpenSSLBulkRate > 0 ? gSystemBulkRate / gOpenSSLBulkRate : 0;
  std::printf("gnutls_seq_ratio=%.2f gnutls_bulk_ratio=%.2f\n", seq, bulk);
  return 0;
}
