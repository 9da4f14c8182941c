#!/bin/sh
# Builds the fuzz targets of the input readers and runs each for SECONDS
# (default 60). With clang and its libFuzzer the targets are coverage-guided;
# otherwise they are built with the C++ compiler at hand and driven by
# fuzz/standalone_main.cpp (replay plus random mutation). Both run under
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   sh fuzz/run_fuzz.sh [SECONDS]
#   FUZZ_ENGINE=standalone sh fuzz/run_fuzz.sh 30     force the engine
#   FUZZ_TARGETS="gvx stations" sh fuzz/run_fuzz.sh   a subset
#
# Grown corpora stay in build/fuzz/corpus/<target>, crash and timeout inputs
# in build/fuzz/crashes. Exits non-zero when a target found anything (or
# could not be built). Replay one input with its messages shown:
#   HOLVEC_FUZZ_VERBOSE=1 build/fuzz/<engine>/<target>_fuzz FILE
set -u
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=${FUZZ_TARGETS:-"stations gvx cplist keybuf tables phases evlist"}
jobs=${FUZZ_JOBS:-2}
out=build/fuzz

# libFuzzer needs clang with its fuzzer run time; a trial link decides.
libfuzzer_works() {
  command -v "${CLANGXX:-clang++}" >/dev/null 2>&1 || return 1
  mkdir -p "$out"
  printf '%s\n' '#include <cstdint>' '#include <cstddef>' \
    'extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }' > "$out/probe.cpp"
  "${CLANGXX:-clang++}" -fsanitize=fuzzer,address,undefined "$out/probe.cpp" -o "$out/probe" >/dev/null 2>&1
}

build() {  # engine compiler
  cmake -S fuzz -B "$out/$1" -DHOLVEC_FUZZ_ENGINE="$1" -DCMAKE_CXX_COMPILER="$2" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLVEC_ROOT="$(pwd)" >"$out/$1.configure.log" 2>&1 &&
  cmake --build "$out/$1" -j "$jobs" >"$out/$1.build.log" 2>&1
}

mkdir -p "$out/crashes"
engine=${FUZZ_ENGINE:-}
if [ -z "$engine" ]; then
  if libfuzzer_works; then engine=libfuzzer; else engine=standalone; fi
fi
if [ "$engine" = libfuzzer ]; then
  if ! build libfuzzer "${CLANGXX:-clang++}"; then
    echo "fuzz: libFuzzer build failed (see $out/libfuzzer.*.log); using the standalone engine"
    engine=standalone
  fi
fi
if [ "$engine" = standalone ] && ! build standalone "${CXX:-g++}"; then
  echo "fuzz: build failed, see $out/standalone.configure.log and $out/standalone.build.log"
  exit 1
fi
echo "fuzz: engine $engine, $seconds s per target"

# Allocation failures are results the readers report, not findings.
export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-2}

status=0
for t in $targets; do
  bin="$out/$engine/${t}_fuzz"
  work="$out/corpus/$t"
  mkdir -p "$work"
  log="$out/$t.log"
  # The key buffer target must reach past the 16048-byte buffer.
  maxlen=8192
  [ "$t" = keybuf ] && maxlen=20000
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$maxlen" \
         -dict=fuzz/holvec.dict -artifact_prefix="$out/crashes/$t-" -print_final_stats=1 \
         "$work" "fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  if [ $rc -eq 0 ]; then
    summary=$(grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|standalone:)' "$log" | tr '\n' ' ')
    cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1)
    echo "fuzz: $t ok  $summary $cov"
  else
    echo "fuzz: $t FAILED (status $rc), see $log; inputs in $out/crashes/"
    grep -E 'ERROR|runtime error|SUMMARY|Test unit written|input written' "$log" | head -5
    status=1
  fi
done
exit $status
