// Sequential small requests and one large download over HTTP/2 and TLS against the local sandbox, with our
// HTTP client and with libcurl, each on one reused connection. The last line compares the two:
//   h2_seq_ratio=S h2_bulk_ratio=B
// S: our requests per second over libcurl's; B: our MB/s over libcurl's.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_console.h"
#include "duxHTTP_Client.h"
#include "duxSandbox_Server.h"

namespace {

constexpr int kSequentialRequests = 2000;
constexpr uint64_t kBulkBytes = 50ull * 1024 * 1024;

TduxSandboxServer* gServer = nullptr;
double gOurSeqRate = 0, gCurlSeqRate = 0;  // requests per second (best run)
double gOurBulkRate = 0, gCurlBulkRate = 0;  // MB per second (best run)

std::string URL(const std::string& aPath) { return gServer->BaseURL() + aPath; }

std::unique_ptr<TduxHTTPClient> NewClient() {
  auto client = std::make_unique<TduxHTTPClient>();
  auto tls = client->TLSOptions();
  tls.RootCertFile = gServer->CAFile();
  client->SetTLSOptions(tls);
  return client;
}

size_t CurlWrite(char* aData, size_t aSize, size_t aCount, void* aUser) {
  static_cast<std::string*>(aUser)->append(aData, aSize * aCount);
  return aSize * aCount;
}

struct TCurl {
  CURL* Handle = nullptr;
  std::string Body;
  TCurl() {
    Handle = curl_easy_init();
    if (!Handle) throw std::runtime_error("curl_easy_init failed");
    curl_easy_setopt(Handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(Handle, CURLOPT_CAINFO, gServer->CAFile().c_str());
    curl_easy_setopt(Handle, CURLOPT_WRITEFUNCTION, CurlWrite);
    curl_easy_setopt(Handle, CURLOPT_WRITEDATA, &Body);
  }
  ~TCurl() { curl_easy_cleanup(Handle); }
  long Get(const std::string& aURL) {
    Body.clear();
    curl_easy_setopt(Handle, CURLOPT_URL, aURL.c_str());
    if (curl_easy_perform(Handle) != CURLE_OK) throw std::runtime_error("curl request failed");
    long status = 0;
    curl_easy_getinfo(Handle, CURLINFO_RESPONSE_CODE, &status);
    long version = 0;
    curl_easy_getinfo(Handle, CURLINFO_HTTP_VERSION, &version);
    if (version != CURL_HTTP_VERSION_2_0) throw std::runtime_error("curl did not use HTTP/2");
    return status;
  }
};

double Seconds(std::chrono::steady_clock::time_point aStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - aStart).count();
}

// Each iteration runs both clients, one after the other, so a change in the machine's load during the run
// falls on both alike; the best run of each counts.
void BM_Sequential(benchmark::State& state) {
  auto client = NewClient();
  TCurl curl;
  const std::string url = URL("/json/1024");
  if (client->Get(url).size() != 1024) state.SkipWithError("warm-up request failed");
  curl.Get(url);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSequentialRequests; ++i) {
      if (client->Get(url).size() != 1024) {
        state.SkipWithError("wrong reply");
        return;
      }
    }
    gOurSeqRate = std::max(gOurSeqRate, kSequentialRequests / Seconds(start));
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSequentialRequests; ++i) {
      if (curl.Get(url) != 200 || curl.Body.size() != 1024) {
        state.SkipWithError("wrong reply (libcurl)");
        return;
      }
    }
    gCurlSeqRate = std::max(gCurlSeqRate, kSequentialRequests / Seconds(start));
  }
  state.counters["vantrel_req/s"] = gOurSeqRate;
  state.counters["curl_req/s"] = gCurlSeqRate;
}

void BM_Bulk(benchmark::State& state) {
  auto client = NewClient();
  TCurl curl;
  const std::string url = URL("/bytes/" + std::to_string(kBulkBytes));
  // Both write into memory that is already there: two untimed downloads each first, as our client keeps two
  // buffers in turn when the same stream is reused (the one it fills and the one the stream holds).
  TduxBytesStream body;
  curl.Body.reserve(kBulkBytes);
  for (int i = 0; i < 2; ++i) {
    body.SetPosition(0);
    client->Get(url, &body);
    curl.Get(url);
  }
  for (auto _ : state) {
    body.SetPosition(0);
    auto start = std::chrono::steady_clock::now();
    client->Get(url, &body);
    double seconds = Seconds(start);
    if (body.Size() != kBulkBytes) {
      state.SkipWithError("incomplete download");
      return;
    }
    gOurBulkRate = std::max(gOurBulkRate, kBulkBytes / 1048576.0 / seconds);
    start = std::chrono::steady_clock::now();
    curl.Get(url);
    seconds = Seconds(start);
    if (curl.Body.size() != kBulkBytes) {
      state.SkipWithError("incomplete download (libcurl)");
      return;
    }
    gCurlBulkRate = std::max(gCurlBulkRate, kBulkBytes / 1048576.0 / seconds);
  }
  state.counters["vantrel_MB/s"] = gOurBulkRate;
  state.counters["curl_MB/s"] = gCurlBulkRate;
}

}  // namespace

BENCHMARK(BM_Sequential)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bulk)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TduxSandboxServer server;
  server.Start();
  gServer = &server;
  const bool ran = vantrel_bench::RunWithConsole(argc, argv);
  gServer = nullptr;
  server.Stop();
  curl_global_cleanup();
  if (!ran) return 1;
  const double seq = gCurlSeqRate > 0 ? gOurSeqRate / gCurlSeqRate : 0;
  const double bulk = gCurlBulkRate > 0 ? gOurBulkRate / gCurlBulkRate : 0;
  std::printf("h2_seq_ratio=%.2f h2_bulk_ratio=%.2f\n", seq, bulk);
  return 0;
}
