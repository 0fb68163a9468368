#!/usr/bin/env python3
"""Peak memory against the plan's estimate, and the time, plain and with -r.

For each count of places, a plain run and a fresh run with -r (to its end), side by
side: wall time, CPUs busy (CPU time over wall time), the estimated peak of the plan
the run takes (from the run_plans bench tool) and the peak resident memory measured
(/usr/bin/time), bytes a place, and the estimate over the measured. Every run's places
are compared with the first run's of the same count. With --plan lean or single, the
runs go under an address-space limit halfway between that plan's estimate and the one
before it, so that the program itself takes that plan.

A --state FILE (a suspend file) is resumed instead, from a copy each time; with
--at-start, the file holds the loop's start (a q'd fresh run's, with its checkpoint).

Usage: bench/memory.py [--digits N ...] [--modes plain r] [--plan fast|lean|single]
                       [--state FILE [--at-start]] [--cpus LIST] [--build DIR]
                       [--bench-build DIR]
Defaults: --digits 100000000 1000000000 --modes plain r --plan fast --build build
--bench-build build-bench (built with -DDIGIT_CHURN_BENCH=ON).
"""
import argparse
import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


def plans(bench_build, digits, cpus, start):
    cmd = ([] if cpus is None else ["taskset", "-c", cpus]) + [os.path.join(bench_build, "bench", "run_plans")]
    if start:
        cmd.append(start)
    out = subprocess.run(cmd + [str(digits)], check=True, capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        f = dict(kv.split("=") for kv in line.split()[1:])
        found.append((f["name"], int(f["resident"]), int(f["address"])))
    return found


def measure(cmd, limit_kb):
    shell = "" if limit_kb is None else f"ulimit -v {limit_kb}; "
    shell += "exec /usr/bin/time -f 'TIME %e %U %S %M' " + " ".join(cmd)
    t0 = time.time()
    p = subprocess.run(["bash", "-c", shell], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    m = re.search(rb"TIME ([\d.]+) ([\d.]+) ([\d.]+) (\d+)", p.stderr)
    wall, user, system, kb = float(m[1]), float(m[2]), float(m[3]), int(m[4])
    return p.returncode, wall, (user + system) / max(wall, 1e-9), kb * 1024, time.time() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--digits", type=int, nargs="+", default=[100000000, 1000000000])
    ap.add_argument("--modes", nargs="+", default=["plain", "r"])
    ap.add_argument("--plan", default="fast")
    ap.add_argument("--state")
    ap.add_argument("--at-start", action="store_true")
    ap.add_argument("--cpus")
    ap.add_argument("--build", default="build")
    ap.add_argument("--bench-build", default="build-bench")
    args = ap.parse_args()
    exe = os.path.abspath(os.path.join(args.build, "digit_churn"))
    work = tempfile.mkdtemp(prefix="memory-", dir=os.environ.get("BENCH_TMP"))
    print(f"{'places':>12} {'mode':>5} {'plan':>6} {'time s':>7} {'CPUs':>5} {'estimate GB':>11} "
          f"{'peak GB':>8} {'B/place':>7} {'est/peak':>8}")
    try:
        for digits in args.digits:
            start = None if args.state is None else "--start" if args.at_start else "--state"
            found = plans(args.bench_build, digits, args.cpus, start)
            names = [n for n, _, _ in found]
            i = names.index(args.plan)
            limit_kb = None if i == 0 else (found[i][2] + found[i - 1][2]) // 2 // 1024
            first = None
            for mode in args.modes:
                out = os.path.join(work, f"{digits}-{mode}.txt")
                cmd = ([] if args.cpus is None else ["taskset", "-c", args.cpus]) + [exe]
                if args.state:
                    state = os.path.join(work, "resumed.state")
                    shutil.copyfile(args.state, state)
                    cmd += ["-r", state]
                else:
                    cmd += ["-d", str(digits)]
                    if mode == "r":
                        state = os.path.join(work, "fresh.state")
                        if os.path.exists(state):
                            os.remove(state)
                        cmd += ["-r", state]
                cmd += ["-o", out]
                rc, wall, busy, peak, _ = measure(cmd, limit_kb)
                same = ""
                if first is None:
                    first = out
                else:
                    same = "" if filecmp.cmp(first, out, shallow=False) else "  PLACES DIFFER"
                    os.remove(out)
                est = found[i][1]
                print(f"{digits:>12} {mode:>5} {args.plan:>6} {wall:>7.1f} {busy:>5.1f} {est / 1e9:>11.2f} "
                      f"{peak / 1e9:>8.2f} {peak / digits:>7.2f} {est / peak:>8.3f}"
                      f"{'' if rc == 0 else f'  status {rc}'}{same}", flush=True)
            if first:
                os.remove(first)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
