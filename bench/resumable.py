#!/usr/bin/env python3
"""Runs with a suspend file against runs without, side by side in one sitting.

For each count of places and each CPU set: the wall time of a whole run with -r and
without it, their ratio, and a check that both wrote the same places. Then the time
from a q to the saved message (the q latency), on an idle machine and beside four other
runs, and a resumption from a file saved about halfway, against a fresh run.

Usage: bench/resumable.py [--digits N ...] [--latency N ...] [--resume N] [--build DIR]
                          [--repeat N]
Defaults: --digits 1000000 10000000 100000000 --latency 10000000 100000000
          --resume 100000000 --build build-bench (configured and built here)
          --repeat 3 (the runs with -r and without it, alternating; their medians).
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

SAVED = "現在の状態を書き出しました。".encode("cp932")
COMPUTING = "計算中...".encode("cp932")


def build(folder):
    subprocess.run(["cmake", "-S", ".", "-B", folder, "-DCMAKE_BUILD_TYPE=Release",
                    "-DDIGIT_CHURN_BENCH=ON", "-DDIGIT_CHURN_TESTS=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", folder, "-j", str(os.cpu_count())], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(folder, "digit_churn")


def cpu_prefix(cpus):
    return [] if cpus is None else ["taskset", "-c", cpus]


def timed(cmd):
    start = time.monotonic()
    subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    return time.monotonic() - start


def wait_for(stream, needle, deadline):
    """Reads the stream until needle appears; the time it did, or None at EOF."""
    seen = b""
    while True:
        chunk = os.read(stream.fileno(), 65536)
        if not chunk:
            return None
        seen += chunk
        if needle in seen:
            return time.monotonic()
        if time.monotonic() > deadline:
            return None


def saved_k(sav):
    """The k of the state in a suspend file: 2 or 3 is a run's start."""
    with open(sav, "rb") as f:
        return int.from_bytes(f.read(24)[20:24], "little")


def q_latency(binary, digits, after, sav, cpus=None):
    """Starts a -r run, presses q `after` seconds into the computation; the seconds
    from the key to the saved message."""
    p = subprocess.Popen(cpu_prefix(cpus) + [binary, "-d", str(digits), "-r", sav, "-o", os.devnull],
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wait_for(p.stderr, COMPUTING, time.monotonic() + 600)
    time.sleep(after)
    pressed = time.monotonic()
    p.stdin.write(b"q")
    p.stdin.flush()
    done = wait_for(p.stderr, SAVED, pressed + 600)
    p.wait()
    return None if done is None else done - pressed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--digits", type=int, nargs="*", default=[10**6, 10**7, 10**8])
    ap.add_argument("--latency", type=int, nargs="*", default=[10**7, 10**8])
    ap.add_argument("--resume", type=int, nargs="*", default=[10**8])
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    binary = build(args.build)
    ncpu = len(os.sched_getaffinity(0))
    tmp = tempfile.mkdtemp()
    sav = os.path.join(tmp, "run.sav")
    with_r, without = os.path.join(tmp, "r.txt"), os.path.join(tmp, "plain.txt")

    print(f"{'places':>10} {'cpus':>5} {'with -r s':>10} {'without s':>10} {'ratio':>6}")
    fresh = {}
    for digits in args.digits:
        for cpus, label in ((None, str(ncpu)), ("0,1", "2")):
            # The medians of a few of each, one after the other: the machine's speed
            # drifts by more than the difference between single runs.
            times_r, times_p = [], []
            for _ in range(args.repeat):
                if os.path.exists(sav):
                    os.remove(sav)
                times_r.append(timed(cpu_prefix(cpus) + [binary, "-d", str(digits), "-r", sav, "-f", "raw",
                                                         "-o", with_r]))
                times_p.append(timed(cpu_prefix(cpus) + [binary, "-d", str(digits), "-f", "raw", "-o", without]))
                if open(with_r, "rb").read() != open(without, "rb").read():
                    sys.exit(f"the places differ at {digits}")
            t_r, t_p = sorted(times_r)[len(times_r) // 2], sorted(times_p)[len(times_p) // 2]
            if cpus is None:
                fresh[digits] = t_r
            print(f"{digits:>10} {label:>5} {t_r:>10.3f} {t_p:>10.3f} {t_r / t_p:>6.2f}", flush=True)

    print(f"\n{'places':>10} {'load':>12} {'q at s':>7} {'q to saved s':>13} {'saved k':>10}")
    for digits in args.latency:
        for load in (0, 4):
            # The other runs start again as they end, so the load lasts.
            others = [subprocess.Popen(["sh", "-c", f"while :; do rm -f '{tmp}/o{i}.sav'; '{binary}' -d {digits} "
                                        f"-r '{tmp}/o{i}.sav' -o /dev/null </dev/null >/dev/null 2>&1; done"],
                                       start_new_session=True)
                      for i in range(load)]
            # The q lands at a share of a whole run under the same load. The last
            # third or so of a run is the conversion and the writing of the places,
            # after the last step, where a q no longer stops anything; a q before the
            # first step's state is complete saves the run's start (k 2 or 3), which
            # takes no conversion, and in runs of up to about 1.6 10^8 places, which
            # take one step, every q before the end does.
            whole = (fresh.get(digits) if load == 0 else None) or timed(
                [binary, "-d", str(digits), "-r", sav, "-o", os.devnull])
            for part in (0.2, 0.4, 0.55):
                lat = q_latency(binary, digits, part * whole, sav)
                text = "finished first" if lat is None else f"{lat:.3f}"
                k = "" if lat is None else str(saved_k(sav))
                print(f"{digits:>10} {str(load) + ' runs':>12} {part * whole:>7.2f} {text:>13} {k:>10}",
                      flush=True)
            for o in others:
                os.killpg(o.pid, signal.SIGKILL)
                o.wait()

    print(f"\n{'places':>10} {'fresh s':>8} {'saved at s':>11} {'resumed s':>10} {'ratio':>6}")
    for digits in args.resume:
        whole = fresh.get(digits) or timed([binary, "-d", str(digits), "-r", sav, "-o", os.devnull])
        lat = q_latency(binary, digits, whole / 2, sav)
        if lat is None:
            continue
        t_resume = timed([binary, "-r", sav, "-f", "raw", "-o", with_r])
        print(f"{digits:>10} {whole:>8.2f} {whole / 2:>11.2f} {t_resume:>10.2f} {t_resume / whole:>6.2f}",
              flush=True)


if __name__ == "__main__":
    main()
