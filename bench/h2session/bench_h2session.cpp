// The HTTP/2 session reading one large reply from memory: the server's bytes (SETTINGS, HEADERS with the length,
// 16 KiB DATA frames) handed over in 64 KiB reads, as a socket would, until the reply is complete. Beside it the
// connection's reading frame processor (TduxHTTP2_Frame) on the same bytes. The result line gives both rates in
// MB/s and their ratio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>

#include "bench_console.h"
#include "duxHTTP2_Classes.h"
#include "duxHTTP2_Frame.h"
#include "h2/duxH2_Session.h"

namespace {

// 64 MiB is exactly 4096 DATA frames of 16,384 bytes, so the last frame's `sent + chunk.size() ==
// kBody` test matches. With a size that is not a multiple of 16,384, no frame would carry
// END_STREAM.
constexpr std::size_t kBody = 64u * 1024 * 1024;
constexpr std::size_t kRead = 64 * 1024;

// Writes the 9-byte HTTP/2 frame header: a 24-bit big-endian length, the type, the flags and a
// 32-bit big-endian stream id. Lengths above 2^24-1 lose their high bits. With aLength 0 the
// payload may be null.
TBytes Frame(uint8_t aType, uint8_t aFlags, uint32_t aStream, const uint8_t* aPayload, std::size_t aLength) {
  TBytes out{static_cast<uint8_t>(aLength >> 16), static_cast<uint8_t>(aLength >> 8), static_cast<uint8_t>(aLength),
             aType, aFlags, static_cast<uint8_t>(aStream >> 24), static_cast<uint8_t>(aStream >> 16),
             static_cast<uint8_t>(aStream >> 8), static_cast<uint8_t>(aStream)};
  out.insert(out.end(), aPayload, aPayload + aLength);
  return out;
}

// SETTINGS, the reply's HEADERS (":status: 200" and its content-length) and its DATA on stream 1.
const TBytes& ServerBytes() {
  // Built once on first use and shared by both benchmarks and the reporter's rate. Types 4, 1 and
  // 0 are SETTINGS, HEADERS and DATA.
  static const TBytes bytes = [] {
    TBytes out = Frame(4, 0, 0, nullptr, 0);
    TduxHTTP2_HPACK encoder;
    TduxHTTP2_HeaderList fields = {{":status", "200"}, {"content-length", std::to_string(kBody)}};
    TBytes block;
    std::size_t used = 0, count = 0;
    // The header block is cut to the `used` length that Encode reports.
    encoder.Encode(block, 0, fields, used, count);
    block.resize(used);
    const TBytes headers = Frame(1, H2_FLAG_END_HEADERS, 1, block.data(), block.size());
    out.insert(out.end(), headers.begin(), headers.end());
    TBytes chunk(16384);
    // Bytes vary (i*31 mod 256, e.g. i=9 gives 23), so the body is not one repeated value.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 31);
    for (std::size_t sent = 0; sent < kBody; sent += chunk.size()) {
      const TBytes data = Frame(0, sent + chunk.size() == kBody ? H2_FLAG_END_STREAM : 0, 1, chunk.data(), chunk.size());
      out.insert(out.end(), data.begin(), data.end());
    }
    return out;
  }();
  return bytes;
}

// Set by TRateReporter and read by main after the run; each stays 0 when its benchmark did not
// run, and the printed ratio is then 0.
double gSessionRate = 0;
double gReaderRate = 0;

void BM_Session(benchmark::State& state) {
  const TBytes& bytes = ServerBytes();
  for (auto _ : state) {
    // A fresh session each iteration, so no stream or window state carries over between
    // iterations.
    TduxH2Session session;
    TduxH2Events events;
    TBytes out;
    session.Produce(out);
    // The server bytes are all on stream 1, so the request must get stream id 1.
    if (session.Submit(TRequest::Make("GET", "https://example.test/big")) != 1) throw std::runtime_error("no stream");
    for (std::size_t pos = 0; pos < bytes.size(); pos += kRead) {
      session.Receive(bytes.data() + pos, std::min(kRead, bytes.size() - pos), events);
      // The driver takes the answers (ACK, WINDOW_UPDATE) and the events as they come.
      out.clear();
      session.Produce(out);
      // Events are checked and dropped in batches, or as soon as the reply has arrived, so the
      // vector does not grow over the whole body.
      if (events.size() > 256 || events.back().Kind == Th2EventKind::h2evReply) {
        for (auto& e : events)
          if (e.Kind == Th2EventKind::h2evReply && e.Reply.Body.size() != kBody) throw std::runtime_error("short");
        events.clear();
      }
    }
    // Zero open streams means END_STREAM on the last DATA frame closed stream 1.
    if (session.OpenStreams() != 0) throw std::runtime_error("the reply did not complete");
  }
  // Counts every byte handed over, frame headers included, not only the body.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_FrameReader(benchmark::State& state) {
  const TBytes& bytes = ServerBytes();
  for (auto _ : state) {
    TduxHTTP2_Frame reader(Th2FrameRole::h2frClientRead);
    std::size_t body = 0;
    // Each call overwrites `body`, so the check below sees the last reported data size.
    reader.OnReadStreamResponse = [&body](TduxHTTP2_Frame*, TduxHTTP2_StreamResponse* aStream) {
      body = aStream->Frame_Data() ? aStream->Frame_Data()->Data().size() : 0;
    };
    TduxHTTP2Request request;
    // Registers stream 1 so that the reader matches the HEADERS and DATA frames to this request.
    reader.AddStreamRequest(1, &request);
    for (std::size_t pos = 0; pos < bytes.size(); pos += kRead)
      reader.ReadBytes(bytes.data() + pos, std::min(kRead, bytes.size() - pos));
    if (body != kBody) throw std::runtime_error("the reply did not complete");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

// A fixed 5 iterations on wall-clock time, because each iteration reads all 64 MiB.
BENCHMARK(BM_Session)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameReader)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The rates come from the timings the library reports.
class TRateReporter : public benchmark::ConsoleReporter {
public:
  using benchmark::ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& aRuns) override {
    for (const auto& run : aRuns) {
      // Adjusted real time is per iteration in the registered unit (ms). For example, 40 ms times
      // 5 iterations gives 0.2 s, and about 67.1 MB times 5 over 0.2 s gives about 1,680 MB/s.
      const double seconds = run.GetAdjustedRealTime() / 1e3 * static_cast<double>(run.iterations);
      if (seconds <= 0) continue;
      const double rate = static_cast<double>(ServerBytes().size()) * static_cast<double>(run.iterations) / seconds / 1e6;
      // Prefix match, since the reported name carries suffixes such as the iteration count.
      if (run.benchmark_name().find("BM_Session") == 0) gSessionRate = rate;
      if (run.benchmark_name().find("BM_FrameReader") == 0) gReaderRate = rate;
    }
    // Passed on so the console table still prints.
    benchmark::ConsoleReporter::ReportRuns(aRuns);
  }
};

int main(int argc, char** argv) {
  const bool color = vantrel_bench::ConsoleColor(argc, argv);
  std::vector<char*> args = vantrel_bench::Arguments(argc, argv, color);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  // An argument the library does not understand ends the program before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  TRateReporter reporter(vantrel_bench::ConsoleOptions(color));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A ratio above 1 means the session reads faster than the frame reader.
  std::printf("h2session_mb_s=%.0f frame_reader_mb_s=%.0f h2session_ratio=%.2f\n", gSessionRate, gReaderRate,
              gReaderRate > 0 ? gSessionRate / gReaderRate : 0.0);
  return 0;
}
