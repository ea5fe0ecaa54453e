// Decodes every encoder story and encodes every raw story of the shipped hpack-test-case corpus, with our HPACK
// context and with libnghttp2's inflater and deflater. The last line compares the medians:
//   hpack_decode_ratio=D hpack_encode_ratio=E      (our median CPU time / nghttp2's)

#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_console.h"
#include "duxHTTP2_HPACK.h"
#include "hpack_story_support.h"

namespace {

// Holds the corpus in two shapes. Encoded keeps one entry per encoder story, and every case in it
// carries one block to decode. Raw keeps the plain header lists, and RawNv mirrors it index for
// index: RawNv[i][j] is the nghttp2 view of Raw[i].Cases[j].Headers.
struct Corpus {
  std::vector<HpackStory> Encoded;  // blocks of other encoders, to decode
  std::vector<HpackStory> Raw;      // header lists, to encode
  // These entries point into the strings held by Raw. Raw is filled completely before they are
  // built and is not touched afterwards, so the pointers stay valid for as long as the corpus
  // lives.
  std::vector<std::vector<std::vector<nghttp2_nv>>> RawNv;  // the same lists for nghttp2
  // Counts the encoded blocks across all encoder stories. Both decode benchmarks report it as
  // their "blocks" counter.
  std::size_t Blocks = 0;
};

// Builds the corpus on the first call only, through a function-local static. main calls this
// before any benchmark runs, so reading the files never falls inside a timed loop.
const Corpus& GetCorpus() {
  static const Corpus corpus = [] {
    Corpus c;
    // Appends the stories of every encoder folder. Blocks grows by each story's case count: two
    // stories of 30 and 40 cases give 70.
    for (const auto& folder : HpackEncoderFolders())
      for (auto& s : LoadHpackStories(folder)) {
        c.Blocks += s.Cases.size();
        c.Encoded.push_back(std::move(s));
      }
    c.Raw = LoadHpackStories("raw-data");
    for (const auto& s : c.Raw) {
      std::vector<std::vector<nghttp2_nv>> cases;
      for (const auto& k : s.Cases) {
        std::vector<nghttp2_nv> nva;
        // The casts only fit nghttp2_nv's non-const uint8_t* fields. Lengths are passed
        // separately, so the names and values need no terminator.
        for (const auto& f : k.Headers)
          nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(f.Name.data())),
                         reinterpret_cast<uint8_t*>(const_cast<char*>(f.Value.data())), f.Name.size(), f.Value.size(),
                         NGHTTP2_NV_FLAG_NONE});
        cases.push_back(std::move(nva));
      }
      c.RawNv.push_back(std::move(cases));
    }
    return c;
  }();
  return corpus;
}

// Each pass decodes every story from a fresh context. Later blocks of a story refer to dynamic
// table entries that its earlier blocks added, so the blocks must run in story order on one
// context per story.
void BM_Decode_Vantrel(benchmark::State& state) {
  const Corpus& c = GetCorpus();
  TduxHTTP2_HeaderList headers;
  std::size_t fields = 0;
  for (auto _ : state) {
    for (const auto& story : c.Encoded) {
      TduxHTTP2_HPACK ctx;
      for (const auto& k : story.Cases) {
        // A negative HeaderTableSize means the case sets no table size. Any other value becomes
        // the limit before the block is decoded.
        if (k.HeaderTableSize >= 0) ctx.SetDynamicTableSizeLimit(static_cast<std::size_t>(k.HeaderTableSize));
        ctx.DecodeBlock(k.Wire.data(), k.Wire.size(), headers);
        // The field counts are summed and handed to DoNotOptimize, so the decoding cannot be
        // dropped as unused.
        fields += headers.Count();
      }
    }
  }
  benchmark::DoNotOptimize(fields);
  state.counters["blocks"] = static_cast<double>(c.Blocks);
}

// Does the same work with nghttp2: one inflater per story, and every block fed in whole.
void BM_Decode_Nghttp2(benchmark::State& state) {
  const Corpus& c = GetCorpus();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& story : c.Encoded) {
      nghttp2_hd_inflater* inflater = nullptr;
      nghttp2_hd_inflate_new(&inflater);
      for (const auto& k : story.Cases) {
        if (k.HeaderTableSize >= 0)
          nghttp2_hd_inflate_change_table_size(inflater, static_cast<std::size_t>(k.HeaderTableSize));
        const uint8_t* in = k.Wire.data();
        std::size_t left = k.Wire.size();
        for (;;) {
          nghttp2_nv nv;
          int flags = 0;
          // The last argument tells the inflater that this is the whole block. Each call consumes
          // some input, returns how many bytes it took, and emits at most one header field.
          const auto rv = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
          // A negative result is an nghttp2 error code. Throwing ends the run instead of timing a
          // partial decode.
          if (rv < 0) throw std::runtime_error("nghttp2 refused a corpus block");
          in += rv;
          left -= static_cast<std::size_t>(rv);
          if (flags & NGHTTP2_HD_INFLATE_EMIT) bytes += nv.namelen + nv.valuelen;
          // FINAL means the block is done. end_headers must be called before the inflater takes
          // the next block of the story.
          if (flags & NGHTTP2_HD_INFLATE_FINAL) {
            nghttp2_hd_inflate_end_headers(inflater);
            break;
          }
          // When nothing was emitted and no input is left, no further call can make progress.
          // Stopping here keeps the loop from spinning.
          if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
        }
      }
      nghttp2_hd_inflate_del(inflater);
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["blocks"] = static_cast<double>(c.Blocks);
}

// Encodes every raw story on a fresh context per story, so the dynamic table carries over from one
// header list to the next, as it does on one connection.
void BM_Encode_Vantrel(benchmark::State& state) {
  const Corpus& c = GetCorpus();
  TBytes block;
  std::size_t total = 0;
  for (auto _ : state) {
    for (const auto& story : c.Raw) {
      TduxHTTP2_HPACK ctx;
      for (const auto& k : story.Cases) {
        ctx.ApplyTableSizePolicy();
        std::size_t used = 0, count = 0;
        ctx.Encode(block, 0, k.Headers, used, count);
        total += used;
      }
    }
  }
  benchmark::DoNotOptimize(total);
  // total sums over every iteration, so dividing by the iteration count gives the bytes out per
  // pass. For example, 600000 bytes over 3 iterations gives 200000.
  state.counters["bytes_out_per_iter"] = static_cast<double>(total) / static_cast<double>(state.iterations());
}

void BM_Encode_Nghttp2(benchmark::State& state) {
  const Corpus& c = GetCorpus();
  std::vector<uint8_t> buf;
  std::size_t total = 0;
  for (auto _ : state) {
    for (const auto& story : c.RawNv) {
      nghttp2_hd_deflater* deflater = nullptr;
      // A new deflater per story starts from an empty table. 4096 is passed as its table size
      // limit.
      nghttp2_hd_deflate_new(&deflater, 4096);
      for (const auto& nva : story) {
        // The bound is an upper limit on the output of this list. buf only ever grows, so once the
        // largest list has been seen it is not resized again.
        const std::size_t bound = nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size());
        if (buf.size() < bound) buf.resize(bound);
        // Returns the number of bytes written, or a negative error code.
        const auto rv = nghttp2_hd_deflate_hd(deflater, buf.data(), buf.size(), nva.data(), nva.size());
        if (rv < 0) throw std::runtime_error("nghttp2 could not encode a corpus list");
        total += static_cast<std::size_t>(rv);
      }
      nghttp2_hd_deflate_del(deflater);
    }
  }
  benchmark::DoNotOptimize(total);
  state.counters["bytes_out_per_iter"] = static_cast<double>(total) / static_cast<double>(state.iterations());
}

// Seven repetitions yield the median aggregate that MedianReporter keeps. Every benchmark reports
// in milliseconds, so the ratios need no unit conversion.
BENCHMARK(BM_Decode_Vantrel)->Unit(benchmark::kMillisecond)->Repetitions(7)->MinTime(0.2);
BENCHMARK(BM_Decode_Nghttp2)->Unit(benchmark::kMillisecond)->Repetitions(7)->MinTime(0.2);
BENCHMARK(BM_Encode_Vantrel)->Unit(benchmark::kMillisecond)->Repetitions(7)->MinTime(0.2);
BENCHMARK(BM_Encode_Nghttp2)->Unit(benchmark::kMillisecond)->Repetitions(7)->MinTime(0.2);

// Passes everything to the console and keeps the medians for the closing line. CPU time is compared: the
// work is single-threaded, and on a shared machine wall time mostly measures the neighbours.
class MedianReporter : public benchmark::ConsoleReporter {
public:
  explicit MedianReporter(bool aColor) : ConsoleReporter(vantrel_bench::ConsoleOptions(aColor)) {}
  // Only median aggregate rows are kept, keyed by the bare function name that main's ratio lambda
  // looks up.
  void ReportRuns(const std::vector<Run>& aRuns) override {
    for (const auto& run : aRuns)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        Medians[run.run_name.function_name] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(aRuns);
  }
  std::map<std::string, double> Medians;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of ours and theirs take turns, so a change of load on the machine hits both alike.
  const bool color = vantrel_bench::ConsoleColor(argc, argv);
  std::vector<char*> args = vantrel_bench::Arguments(argc, argv, color);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  // rfind with position 0 is a prefix test, so both "=true" and "=false" count as given.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--benchmark_enable_random_interleaving", 0) == 0) given = true;
  // The flag goes in at position 1 so that argv[0] stays the program name. interleave lives until
  // main returns, so the pointer stored in args stays valid.
  if (!given) args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  // Adds the terminating null that argv carries. count was taken before it, so it does not include
  // the null.
  args.push_back(nullptr);
  // Initialize removes the flags it recognises and lowers count to match.
  benchmark::Initialize(&count, args.data());
  argc = count;
  argv = args.data();
  // Any argument still left is unknown, and main exits with 1 before loading or timing anything.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  GetCorpus();  // loading is not measured
  MedianReporter reporter(color);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Yields -1 when either median is missing, for example when a filter skipped that benchmark, or
  // when the second median is not positive.
  auto ratio = [&reporter](const char* aOurs, const char* aTheirs) {
    const auto a = reporter.Medians.find(aOurs), b = reporter.Medians.find(aTheirs);
    if (a == reporter.Medians.end() || b == reporter.Medians.end() || b->second <= 0) return -1.0;
    return a->second / b->second;
  };
  // Flushing std::cout first keeps the reporter's table ahead of the printf line on the terminal.
  std::cout.flush();
  std::printf("hpack_decode_ratio=%.3f hpack_encode_ratio=%.3f\n", ratio("BM_Decode_Vantrel", "BM_Decode_Nghttp2"),
              ratio("BM_Encode_Vantrel", "BM_Encode_Nghttp2"));
  return 0;
}
