#!/bin/sh
# Builds the benchmarks and the quarn tool in Release, runs the workload benchmarks and prints each
# operation's time next to its baseline and how the cost grows from 1x to 2x and 4x the layers;
# then times the whole `quarn prepare` of the card-scale encoder at one and two threads (best of
# three runs each, wall time and peak memory from /usr/bin/time -v).
#   bench/run.sh [benchmark-filter]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-release"
if [ ! -x /usr/bin/time ] || ! command -v python3 >/dev/null; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q time python3
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target quarn_bench quarn
out="$build/workload_bench.json"
"$build/bench/quarn_bench" --benchmark_filter="${1:-BM_Workload}" --benchmark_format=json >"$out"
for threads in 1 2; do
  for run in 1 2 3; do
    /usr/bin/time -v "$build/tools/quarn" prepare --threads "$threads" \
      -o "$build/encoder.quarn" >"$build/prepare-$threads-$run.txt" 2>"$build/prepare-$threads-$run.time"
  done
done
python3 - "$out" "$build" <<'PY'
import json, re, sys
runs = {b["name"].replace("/iterations:1", "").split("/real_time")[0]: b["real_time"]
        for b in json.load(open(sys.argv[1]))["benchmarks"]}
pairs = [("ValidateAllocations", "SortSweepEvents", "at most 4x"),
         ("RelocateReference", "Relocate", "at least 100x"),
         ("PackSizedObjects", "SortObjectSizes", ""), ("PackObjects", "SortObjectSizes", ""),
         ("F143Encode", "Memcpy", ""), ("F143Decode", "Memcpy", "")]
print(f"{'ratio':44} {'1x':>9} {'2x':>9} {'4x':>9}  target")
for a, b, target in pairs:
    cells = []
    for s in ("1x", "2x", "4x"):
        x, y = runs.get(f"BM_Workload{a}/{s}"), runs.get(f"BM_Workload{b}/{s}")
        cells.append(f"{x / y:9.2f}" if x and y else f"{'-':>9}")
    print(f"{a + ' / ' + b:44} {' '.join(cells)}  {target}")
print(f"\n{'operation (ms)':44} {'1x':>9} {'2x':>9} {'4x':>9}  4x/1x")
names = sorted({n.split("/")[0] for n in runs})
for n in names:
    t = [runs.get(f"{n}/{s}") for s in ("1x", "2x", "4x")]
    growth = f"{t[2] / t[0]:.2f}" if t[0] and t[2] else "-"
    print(f"{n[len('BM_Workload'):]:44} " + " ".join(f"{v:9.1f}" if v else f"{'-':>9}" for v in t) + f"  {growth}")

def measured(path):
    text = open(path).read()
    clock = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", text).group(1)
    seconds = 0.0
    for part in clock.split(":"):
        seconds = seconds * 60 + float(part)
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
    return seconds, peak / 1024 / 1024
best = {}
for threads in (1, 2):
    results = [measured(f"{sys.argv[2]}/prepare-{threads}-{run}.time") for run in (1, 2, 3)]
    best[threads] = min(results)
print(f"\n{'quarn prepare (card-scale encoder)':44} {'wall s':>9} {'peak GiB':>9}  target")
for threads in (1, 2):
    seconds, peak = best[threads]
    target = "under 10 s, under 4 GiB" if threads == 1 else ""
    print(f"{'--threads ' + str(threads):44} {seconds:9.2f} {peak:9.2f}  {target}")
print(f"{'speed-up with two threads':44} {best[1][0] / best[2][0]:9.2f} {'':>9}  at least 1.6x")
PY
