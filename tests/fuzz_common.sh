# Sourced by the fuzz scripts under tests/: finding clang and running one libFuzzer target for a bounded time.

# Sets cxx to the clang++ that builds libFuzzer targets, or stops the script.
find_fuzz_compiler() {
  cxx=""
  for c in clang++ clang++-14; do
    if command -v "$c" >/dev/null 2>&1; then cxx=$c; break; fi
  done
  if [[ -z "$cxx" ]]; then
    echo "clang++ not found: install clang and libclang-rt-14-dev (scripts/deps.sh does)" >&2
    exit 1
  fi
}

# run_fuzz_target NAME BINARY SEEDS SECONDS OUT [libFuzzer options...]: runs the target over its grown corpus and
# its seeds; findings stay in OUT/findings_NAME, the log in OUT/NAME.log. Fails (status 1) on any finding.
run_fuzz_target() {
  local name=$1 bin=$2 seeds=$3 seconds=$4 out=$5
  shift 5
  local corpus="$out/corpus_$name"
  mkdir -p "$corpus" "$out/findings_$name"
  echo "== $name: ${seconds}s"
  if ! (cd "$out/findings_$name" && "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "$@" "$corpus" "$seeds" 2>"$out/$name.log"); then
    echo "== $name FAILED (log: $out/$name.log, reproducers in $out/findings_$name)" >&2
    tail -40 "$out/$name.log" >&2
    return 1
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$out/$name.log" || true
}
