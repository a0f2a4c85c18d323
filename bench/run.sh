#!/bin/sh
# Builds the benchmarks and the quarn tool in Release, runs the workload benchmarks and prints each
# operation's time next to its baseline and how the cost grows from 1x to 2x and 4x the layers,
# and how the operations that depend on how full tile memory is cost on the card with resident F143
# weights next to the streamed card; then times the whole `quarn prepare` of the card-scale encoder
# with streamed and with resident F143 weights, at one and two threads (best of three runs each,
# wall time, processor time and peak memory from /usr/bin/time -v). The two workloads take turns,
# the second round in the other order, so that a machine whose load drifts over the minutes weighs
# on both alike; on a shared machine the processor time is the steadier of the two times.
#   bench/run.sh [benchmark-filter]    (the filter `none` times only quarn prepare)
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
if [ "${1:-}" = none ]; then
  echo '{"benchmarks": []}' >"$out"
else
  "$build/bench/quarn_bench" --benchmark_filter="${1:-BM_Workload}" --benchmark_format=json >"$out"
fi
for run in 1 2 3; do
  order="streamed f143"
  [ "$run" -ne 2 ] || order="f143 streamed"
  for threads in 1 2; do
    for weights in $order; do
      /usr/bin/time -v "$build/tools/quarn" prepare --weights "$weights" --threads "$threads" \
        -o "$build/encoder.quarn" >"$build/prepare-$weights-$threads-$run.txt" \
        2>"$build/prepare-$weights-$threads-$run.time"
    done
  done
done
python3 - "$out" "$build" <<'PY'
import json, re, sys
benchmarks = json.load(open(sys.argv[1]))["benchmarks"]
runs = {b["name"].replace("/iterations:1", "").split("/real_time")[0]: b["real_time"]
        for b in benchmarks}
counters = {b["name"].replace("/iterations:1", "").split("/real_time")[0]: b for b in benchmarks}
# The benchmark tables, unless only quarn prepare was timed.
if runs:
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

    print(f"\n{'under pressure: f143 card / streamed card (ms)':44} {'streamed':>9} {'f143':>9} {'ratio':>9}  moves")
    for n in names:
        full = runs.get(f"{n}/f143")
        if full is None:
            continue
        base = runs.get(f"{n}/1x")
        moves = [counters.get(f"{n}/{s}", {}).get("moves") for s in ("1x", "f143")]
        moved = f"{int(moves[0])} / {int(moves[1])}" if None not in moves else ""
        print(f"{n[len('BM_Workload'):]:44} {base:9.1f} {full:9.1f} {full / base:9.2f}  {moved}")

def measured(path):
    text = open(path).read()
    clock = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", text).group(1)
    seconds = 0.0
    for part in clock.split(":"):
        seconds = seconds * 60 + float(part)
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
    processor = sum(float(re.search(rf"{kind} time \(seconds\): (\S+)", text).group(1))
                    for kind in ("User", "System"))
    return seconds, processor, peak / 1024 / 1024
# Best of the three runs, each figure on its own.
best = {}
for weights in ("streamed", "f143"):
    for threads in (1, 2):
        results = [measured(f"{sys.argv[2]}/prepare-{weights}-{threads}-{run}.time") for run in (1, 2, 3)]
        best[weights, threads] = tuple(min(column) for column in zip(*results))
print(f"\n{'quarn prepare (card-scale encoder)':44} {'wall s':>9} {'cpu s':>9} {'peak GiB':>9}  target")
for weights in ("streamed", "f143"):
    for threads in (1, 2):
        seconds, processor, peak = best[weights, threads]
        target = "under 10 s, under 4 GiB" if threads == 1 else ""
        print(f"{'--weights ' + weights + ' --threads ' + str(threads):44} {seconds:9.2f} {processor:9.2f} {peak:9.2f}  {target}")
for weights in ("streamed", "f143"):
    print(f"{'speed-up with two threads, ' + weights:44} {best[weights, 1][0] / best[weights, 2][0]:9.2f} {'':>9} {'':>9}  at least 1.6x")
for threads in (1, 2):
    streamed, f143 = best["streamed", threads], best["f143", threads]
    cells = " ".join(f"{f / s:9.2f}" for f, s in zip(f143, streamed))
    print(f"{'f143 / streamed, --threads ' + str(threads):44} {cells}  at most 1.2x")
PY
