#!/usr/bin/env python3
"""A resumption's start: from its launch to the computing message, for builds side by side.

Each round, a -r run of --digits places (the first build's) is sent q --at seconds after
it says it computes; after --pause seconds, each build in turn resumes the saved file and
is killed at its computing message, which comes once the file is read, so the file stays
as it was saved. The pause stands for a resumption taken up later: on a virtual machine,
memory freed by the stopped run goes back to the host within seconds, and the kernel's
first touch of such memory is far slower than of memory just freed.

Usage: bench/load_time.py --builds DIR DIR [--digits N] [--at S] [--pause S]
                          [--reps R] [--cpus LIST]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

from work_kept import COMPUTING, prefix, stop_at, wait_for


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--builds", nargs="+", required=True)
    ap.add_argument("--digits", type=int, default=1000000000)
    ap.add_argument("--at", type=float, default=12.0)
    ap.add_argument("--pause", type=float, default=30.0)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--cpus")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="load_time.", dir=os.environ.get("TMPDIR", "/tmp"))
    seen = {b: [] for b in a.builds}
    try:
        sav = os.path.join(work, "run.sav")
        first = os.path.join(a.builds[0], "digit_churn")
        for _ in range(a.reps):
            for build in a.builds:
                if os.path.exists(sav):
                    os.remove(sav)
                cmd = prefix(a.cpus) + [first, "-d", str(a.digits), "-r", sav, "-o", os.devnull]
                if stop_at(cmd, a.at, False) is None:
                    print(f"{build}: the run ended before its q", flush=True)
                    continue
                time.sleep(a.pause)
                start = time.monotonic()
                p = subprocess.Popen(prefix(a.cpus) + [os.path.join(build, "digit_churn"), "-r", sav, "-o", os.devnull],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                at = wait_for(p.stderr, COMPUTING, start + 600)
                p.kill()
                p.wait()
                if at is None:
                    print(f"{build}: no computing message", flush=True)
                    continue
                seen[build].append(at - start)
                print(f"{build}: {os.path.getsize(sav) / 1e9:.2f} GB read in {at - start:.2f} s", flush=True)
        for build, v in seen.items():
            if v:
                print(f"{build}: median {statistics.median(v):.2f} s, range {min(v):.2f}-{max(v):.2f} s")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
