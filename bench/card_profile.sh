#!/bin/sh
# Whole-card profiling, measured side by side in one run: builds the benchmarks and the quarn tool
# in Release, then
#   - the step-building and decoding benchmarks next to their floors (bench/card_profile_bench.cpp);
#   - `quarn prepare` of the card-scale encoder profiling every tile, at one and two threads, and
#     profiling 64 tiles at two threads (best of two runs each; wall time and peak memory from
#     /usr/bin/time -v), with the package's size per step and per sample;
#   - `quarn inspect` of the whole-card package and `quarn trace` of one encoder layer of it;
# and prints every figure with its target and ratio. The load of the machine is printed first and
# last: wall times measured on a loaded machine are not comparable with the targets, so the
# processor time of the tool's runs is printed beside them.
#   bench/card_profile.sh [runs]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-release"
runs=${1:-2}
if [ ! -x /usr/bin/time ] || ! command -v python3 >/dev/null; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q time python3
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target quarn_bench quarn
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/quarn_bench" --benchmark_filter='BM_Card' --benchmark_format=json \
  >"$build/card_profile_bench.json"
measure() {  # name, then the command
  name=$1
  shift
  /usr/bin/time -v "$@" >"$build/card-$name.out" 2>"$build/card-$name.time"
}
for run in $(seq "$runs"); do
  measure "prepare-2-$run" "$build/tools/quarn" prepare --threads 2 -o "$build/card.quarn"
  measure "prepare-1-$run" "$build/tools/quarn" prepare --threads 1 -o "$build/card-1.quarn"
  measure "prepare-64-$run" "$build/tools/quarn" prepare --threads 2 --profile-tiles 64 \
    -o "$build/card-64.quarn"
done
measure inspect "$build/tools/quarn" inspect "$build/card.quarn"
measure trace "$build/tools/quarn" trace "$build/card.quarn" --layers 13 -o "$build/card-layer.json"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$build" "$runs" <<'PY'
import json, os, re, sqlite3, sys
build, runs = sys.argv[1], int(sys.argv[2])
bench = {b["name"].split("/")[0]: b for b in json.load(open(f"{build}/card_profile_bench.json"))["benchmarks"]}

def measured(name):
    text = open(f"{build}/card-{name}.time").read()
    clock = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", text).group(1)
    seconds = 0.0
    for part in clock.split(":"):
        seconds = seconds * 60 + float(part)
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
    cpu = sum(float(re.search(rf"{kind} time \(seconds\): (\S+)", text).group(1))
              for kind in ("User", "System"))
    return seconds, peak / 1024 / 1024, cpu

def best(prefix):
    return min(measured(f"{prefix}-{run}") for run in range(1, runs + 1))

def row(name, value, unit, target):
    print(f"{name:58} {value:>10} {unit:6} {target}")

print(f"\n{'figure':58} {'value':>10} {'':6} target")
steps, floor = bench["BM_CardProfileSteps"], bench["BM_CardProfileStepsFloor"]
row("profile_steps, 1472 programs, Phase, one thread", f"{steps['real_time']:.0f}", "ms", "under 1000 ms")
row("  processor time", f"{steps['cpu_time']:.0f}", "ms", "")
row("  its floor (the programs' phase runs)", f"{floor['real_time']:.1f}", "ms", "")
decode, decode_floor = bench["BM_CardDecode"], bench["BM_CardDecodeFloor"]
row("ProfileLayout::decode, 64 tiles", f"{decode['real_time']:.2f}", "ms", "")
row("  its floor (samples whose step is empty)", f"{decode_floor['real_time']:.2f}", "ms", "")
row("  decode / floor", f"{decode['real_time'] / decode_floor['real_time']:.2f}", "x", "at most 4x")

two, one, small = best("prepare-2"), best("prepare-1"), best("prepare-64")
row("quarn prepare, whole card, --threads 2", f"{two[0]:.2f}", "s", "under 10 s")
row("  processor time (user and system)", f"{two[2]:.2f}", "s", "")
row("  peak memory", f"{two[1]:.2f}", "GiB", "under 3 GiB")
row("quarn prepare, whole card, --threads 1", f"{one[0]:.2f}", "s", "")
row("  peak memory", f"{one[1]:.2f}", "GiB", "")
row("quarn prepare, 64 profiled tiles, --threads 2", f"{small[0]:.2f}", "s", "")
row("  peak memory", f"{small[1]:.2f}", "GiB", "")
row("  whole card / 64 tiles, --threads 2", f"{two[0] / small[0]:.2f}", "x", "at most 2.5x")
row("  one thread / two threads, whole card", f"{one[0] / two[0]:.2f}", "x", "at least 1.7x")

package = f"{build}/card.quarn"
size = os.path.getsize(package)
db = sqlite3.connect(f"file:{package}?mode=ro", uri=True)
steps_n = db.execute("SELECT COUNT(*) FROM profile_steps").fetchone()[0]
samples_n = db.execute("SELECT COALESCE(SUM(sample_count), 0) FROM profile_sample_tiles").fetchone()[0]
try:
    tables = dict(db.execute("SELECT name, SUM(pgsize) FROM dbstat GROUP BY name"))
except sqlite3.Error:
    tables = {}
row("package, whole card", f"{size / 1e6:.1f}", "MB", "under 200 MB")
if tables:
    row("  profile_steps table (a step and its sample in one row)", f"{tables['profile_steps'] / 1e6:.1f}", "MB", "")
    row("  bytes per step (its row)", f"{tables['profile_steps'] / steps_n:.1f}", "B", "")
    shapes = tables.get("profile_step_shapes", 0) + tables.get("profile_metadata_entries", 0)
    row("  shapes and entries, shared by all steps", f"{shapes / 1e6:.1f}", "MB", "")
    rest = size - tables["profile_steps"] - shapes
    row("  the rest (bindings, memory profile)", f"{rest / 1e6:.1f}", "MB", "")
row("  package bytes per sample (whole file)", f"{size / max(samples_n, 1):.1f}", "B", "")

inspect, trace = measured("inspect"), measured("trace")
row("quarn inspect, whole-card package", f"{inspect[0]:.2f}", "s", "under 3 s")
row("  processor time (user and system)", f"{inspect[2]:.2f}", "s", "")
row("  peak memory", f"{inspect[1]:.2f}", "GiB", "under 1 GiB")
row("quarn trace --layers 13, whole-card package", f"{trace[0]:.2f}", "s", "under 5 s")
row("  processor time (user and system)", f"{trace[2]:.2f}", "s", "")
row("  JSON written", f"{os.path.getsize(build + '/card-layer.json') / 1e6:.1f}", "MB", "under 256 MB")
PY
