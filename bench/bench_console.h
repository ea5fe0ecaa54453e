#pragma once
// Console output of the benchmark programs: colours only on a terminal. Piped or redirected output carries no
// escape codes, so a program's last line is its plain `name=value` result line.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace vantrel_bench {

// Whether the console is coloured: as --benchmark_color says, and by default ("auto") only when standard output
// is a terminal.
inline bool ConsoleColor(int argc, char** argv) {
  static const char kFlag[] = "--benchmark_color=";
  std::string value = "auto";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], kFlag, sizeof kFlag - 1) == 0) value = argv[i] + sizeof kFlag - 1;
  if (value == "auto") return ::isatty(STDOUT_FILENO) == 1;
  for (const char* no : {"false", "f", "no", "n", "off", "0"})
    if (value == no) return false;
  return true;
}

// The program's arguments, argv[0] first, for benchmark::Initialize: --benchmark_color=false goes in front of the
// others when the console is not coloured, so that the library's own console reporter agrees.
inline std::vector<char*> Arguments(int argc, char** argv, bool aColor) {
  static char plain[] = "--benchmark_color=false";
  std::vector<char*> args(argv, argv + argc);
  if (!aColor) args.insert(args.begin() + 1, plain);
  return args;
}

// The options for a console reporter of a program's own.
inline benchmark::ConsoleReporter::OutputOptions ConsoleOptions(bool aColor) {
  return aColor ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular;
}

// Runs the benchmarks the arguments select with the library's console reporter; false when an argument was
// not understood (the library has said which).
inline bool RunWithConsole(int argc, char** argv) {
  std::vector<char*> args = Arguments(argc, argv, ConsoleColor(argc, argv));
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return false;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

}  // namespace vantrel_bench
