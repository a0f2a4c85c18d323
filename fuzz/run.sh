#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang 16 and fuzzes them one after another:
#   fuzz/run.sh [seconds-per-harness] [harness...]
# Each harness starts from its committed corpus fuzz/corpus/<name>, grows a working copy under
# build-fuzz/work/<name>, and when it ends without a finding the working copy is minimised back
# into fuzz/corpus/<name>, so the committed corpus stays small: -set_cover_merge=1 keeps every
# feature that -merge=1 keeps, in fewer files. Crash inputs go to fuzz/crashes/<name>; the whole
# fuzzer output is kept in build-fuzz/logs/<name>.log. QUARN_FUZZ_FLAGS adds libFuzzer flags
# (for example -max_len=4096). Exits non-zero when any harness had a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
shift || true
# clang 16 and its runtime libraries (libFuzzer and the sanitizers are in libclang-rt-16-dev, which
# clang-16 does not pull in).
missing=()
for package in clang-16 libclang-rt-16-dev; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q "${missing[@]}"
fi
build=build-fuzz
# g++ 12's standard library shows std::expected only to compilers that announce C++20 concepts.
CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUARN_BUILD_FUZZERS=ON -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCHMARKS=OFF \
  -DQUARN_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined" >/dev/null
# At most two compile jobs: the machine is shared.
cmake --build "$build" -j 2
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for harness in fuzz/harness_*.cpp; do
    name=$(basename "$harness" .cpp)
    names+=("${name#harness_}")
  done
fi
mkdir -p "$build/logs"
# A libFuzzer final statistic from a log, or "?" when the run ended before printing it.
final_stat() { sed -n "s/^stat::$1: *//p" "$2" | tail -n 1 | grep . || echo "?"; }
findings=0
for name in "${names[@]}"; do
  corpus="fuzz/corpus/$name"
  work="$build/work/$name"
  log="$build/logs/$name.log"
  mkdir -p "$corpus" "fuzz/crashes/$name"
  rm -rf "$work"
  mkdir -p "$work"
  cp -r "$corpus"/. "$work"/
  echo "== $name: ${seconds}s from $(find "$corpus" -type f | wc -l) corpus units" >&2
  status=0
  # shellcheck disable=SC2086 # QUARN_FUZZ_FLAGS is a list of flags
  "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="fuzz/crashes/$name/" ${QUARN_FUZZ_FLAGS:-} "$work" >"$log" 2>&1 || status=$?
  echo "executions: $(final_stat number_of_executed_units "$log")  per second: $(final_stat average_exec_per_sec "$log")  new units: $(final_stat new_units_added "$log")  peak RSS MB: $(final_stat peak_rss_mb "$log")" >&2
  if [ "$status" -ne 0 ]; then
    findings=$((findings + 1))
    echo "FINDING (exit $status); details in $log:" >&2
    grep -E 'ERROR|oracle failed|SUMMARY|Test unit written|^ +#[0-9]+ ' "$log" | head -n 40 >&2 || true
    continue
  fi
  merged="$build/merged/$name"
  rm -rf "$merged"
  mkdir -p "$merged"
  "$build/fuzz/fuzz_$name" -set_cover_merge=1 ${QUARN_FUZZ_FLAGS:-} "$merged" "$work" >"$build/logs/$name.merge.log" 2>&1
  find "$corpus" -type f -delete
  cp -r "$merged"/. "$corpus"/
  echo "corpus minimised: $(find "$work" -type f | wc -l) -> $(find "$corpus" -type f | wc -l) units" >&2
done
exit $((findings > 0))
