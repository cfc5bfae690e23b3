#!/usr/bin/env bash
# Prints the speed and memory table of the programs on the benchmark image:
# whole runs of twcompress and twexpand (medians of 5, wall time, peak
# resident memory, samples per second) on the first CPU of the affinity mask
# and on all of them, then each coding stage's share of the time from
# bench_encode and bench_decode.
#
# The one setting: TARNWICK_BENCH_IMAGE names the image, by default
# ../shared/images/detail-2048.ppm beside the source tree. Run it under
# taskset to choose the CPUs.
set -euo pipefail
cd "$(dirname "$0")/.."
image=${TARNWICK_BENCH_IMAGE:-$(pwd)/../shared/images/detail-2048.ppm}
if [ ! -r "$image" ]; then
  echo "benchmark image $image not found: set TARNWICK_BENCH_IMAGE to a PPM file" >&2
  exit 1
fi
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j8 --target twcompress twexpand bench_encode bench_decode >/dev/null
export TARNWICK_BENCH_IMAGE="$image"

python3 - "$image" build/release <<'PY'
import json, os, statistics, subprocess, sys, tempfile, time

image, build = sys.argv[1], sys.argv[2]
RUNS = 5
# The independent codec's whole-process seconds on this machine kind (single-threaded).
INDEPENDENT = {"lossless encode": 1.62, "lossless decode": 1.77, "-I -r 16 encode": 1.17, "-I -r 16 decode": 0.70}

def pnm_samples(path):
    with open(path, "rb") as f:
        fields = f.read(64).split()
    channels = 3 if fields[0] == b"P6" else 1
    return int(fields[1]) * int(fields[2]) * channels

def run_once(command, cpus):
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    if status != 0:
        sys.exit("failed: " + " ".join(command))
    return seconds, usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime

# Medians of wall time, peak memory and processor time (the last shows what a
# loaded machine hides from the wall time of a run on one CPU).
def measure(command, cpus):
    runs = [run_once(command, cpus) for _ in range(RUNS)]
    return tuple(statistics.median(r[i] for r in runs) for i in range(3))

all_cpus = os.sched_getaffinity(0)
one_cpu = {min(all_cpus)}
samples = pnm_samples(image)
work = tempfile.mkdtemp()
compress, expand = os.path.join(build, "twcompress"), os.path.join(build, "twexpand")
rows = []
for name, options in (("lossless", []), ("-I -r 16", ["-I", "-r", "16"])):
    stream = os.path.join(work, "image.j2k")
    rows.append((name + " encode", [compress, "-i", image, "-o", stream] + options))
    rows.append((name + " decode", [expand, "-i", stream, "-o", os.path.join(work, "decoded.ppm")]))

print(f"Whole runs on {os.path.basename(image)} ({samples / 1e6:.1f} million samples), medians of {RUNS}:\n")
print(f"| run | 1 CPU | 1 CPU, processor time | {len(all_cpus)} CPUs | speed-up | independent codec | ratio 1 CPU |"
      f" ratio {len(all_cpus)} CPUs |")
print("|---|---|---|---|---|---|---|---|")
for name, command in rows:
    one = measure(command, one_cpu)
    many = measure(command, all_cpus)
    cell = lambda m: f"{m[0]:.3f} s, {m[1]:.0f} MiB, {samples / m[0] / 1e6:.0f} MS/s"
    ref = INDEPENDENT[name]
    print(f"| {name} | {cell(one)} | {one[2]:.3f} s | {cell(many)} | {one[0] / many[0]:.1f}x | {ref:.2f} s | "
          f"{ref / one[0]:.1f}x | {ref / many[0]:.1f}x |")

STAGES = ["file_io", "component", "wavelet", "tier1", "rate", "tier2"]

def stage_shares(program, cpus):
    out = subprocess.run([os.path.join(build, program), "--benchmark_format=json"], capture_output=True, check=True,
                         text=True, preexec_fn=lambda: os.sched_setaffinity(0, cpus)).stdout
    return json.loads(out)["benchmarks"]

print("\nShare of each stage in whole in-process runs (bench_encode, bench_decode):\n")
print("| run | CPUs | ms | " + " | ".join(STAGES) + " | other |")
print("|---|---|---|" + "---|" * (len(STAGES) + 1))
for program in ("bench_encode", "bench_decode"):
    for cpus in (one_cpu, all_cpus):
        for b in stage_shares(program, cpus):
            shares = [b.get("share_" + s, 0.0) for s in STAGES]
            name = b["name"].split("/")[1] + (" encode" if program == "bench_encode" else " decode")
            print(f"| {name} | {len(cpus)} | {b['real_time']:.0f} | " + " | ".join(f"{100 * s:.0f}%" for s in shares) +
                  f" | {100 * (1 - sum(shares)):.0f}% |")
PY
