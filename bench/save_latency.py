#!/usr/bin/env python3
"""The time from q to the saved message, for two builds side by side.

For each build in turn (alternating, --reps rounds): a -r run of --digits places, or a
resumption of a copy of --state FILE, is sent q --at seconds after it says it computes;
the table gives the seconds from the key to the saved message and the file's size.

Usage: bench/save_latency.py --builds DIR DIR [--digits N | --state FILE] [--at S]
                             [--reps R] [--cpus LIST] [--load N] [--load-digits N]

--load N runs N other plain runs of --load-digits places (10^8 by default) beside, each
started again as it ends, with the first build's binary.
"""
import argparse
import os
import shutil
import statistics
import tempfile

from work_kept import load, prefix, stop_at


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--builds", nargs="+", required=True)
    ap.add_argument("--digits", type=int, default=1000000000)
    ap.add_argument("--state")
    ap.add_argument("--at", type=float, default=8.0)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--cpus")
    ap.add_argument("--load", type=int, default=0)
    ap.add_argument("--load-digits", type=int, default=100000000)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="save_latency.", dir=os.environ.get("TMPDIR", "/tmp"))
    seen = {b: [] for b in a.builds}
    background = load(os.path.join(a.builds[0], "digit_churn"), a.load_digits, a.load) if a.load else None
    try:
        for _ in range(a.reps):
            for build in a.builds:
                sav = os.path.join(work, "run.sav")
                if os.path.exists(sav):
                    os.remove(sav)
                binary = os.path.join(build, "digit_churn")
                if a.state:
                    shutil.copy(a.state, sav)
                    cmd = prefix(a.cpus) + [binary, "-r", sav, "-o", os.devnull]
                else:
                    cmd = prefix(a.cpus) + [binary, "-d", str(a.digits), "-r", sav, "-o", os.devnull]
                latency = stop_at(cmd, a.at, False)
                size = os.path.getsize(sav) if latency is not None else 0
                seen[build].append(latency)
                print(f"{build}: q at {a.at:.1f} s, saved after {latency:.2f} s, {size / 1e9:.2f} GB"
                      if latency is not None else f"{build}: ended first", flush=True)
        for build, v in seen.items():
            v = [x for x in v if x is not None]
            if v:
                print(f"{build}: median {statistics.median(v):.2f} s, range {min(v):.2f}-{max(v):.2f} s")
    finally:
        if background:
            background.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
