#!/usr/bin/env python3
"""What a suspension keeps: runs stopped by q (or SIGTERM) part-way and resumed.

For each count of places: a plain run and a fresh run with -r, side by side (wall time
and peak memory); then, for each share of the plain run's time, a -r run stopped there,
the time from the key (or the signal) to the saved message, the sizes of the state and
of the checkpoint saved, and the resumption's time. "kept" is (time before the q +
time to the saved message + resumption) against the bound 1.1 x fresh + 2 s, and every resumption's places are
compared with the plain run's.

With --state FILE (a suspend file without a checkpoint, say at a middle k), the same
for runs resumed from that file: the whole resumption, then one stopped at each share
and resumed again.

Usage: bench/work_kept.py [--digits N ...] [--at F ...] [--signal-at F ...]
                          [--state FILE] [--cpus LIST] [--build DIR] [--load N]
                          [--load-digits N] [--paired] [--rounds N]
Defaults: --digits 100000000 --at 0.25 0.5 0.75 0.95 --signal-at 0.5 --build build.
--load N runs N other plain runs of --load-digits places (10^8 by default, so that they
fit in memory beside the measured ones) all through, each started again as it ends.
--paired makes a plain run again right before each stop, and that row's bound is from it:
on a machine whose speed moves within the hour, the bound then comes from the same
minute as the run it judges.
--rounds N makes the plain run and the fresh -r run N times each, in turn, the one that
goes first alternating, and gives their medians (time and peak memory) in place of the
one pair.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SAVED = "現在の状態を書き出しました。".encode("cp932")
COMPUTING = "計算中...".encode("cp932")


def prefix(cpus):
    return [] if cpus is None else ["taskset", "-c", cpus]


def run(cmd, stdin=subprocess.DEVNULL):
    """Wall seconds and peak resident bytes of one run to its end."""
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit(f"{' '.join(cmd)}: status {status}")
    return time.monotonic() - start, usage.ru_maxrss * 1024


def wait_for(stream, needle, deadline):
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


def stop_at(cmd, after, by_signal):
    """Starts cmd (a -r run), stops it `after` seconds from its start by q or SIGTERM;
    the seconds from then to the saved message, or None where it ended first."""
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wait_for(p.stderr, COMPUTING, start + 600)
    time.sleep(max(0.0, start + after - time.monotonic()))
    pressed = time.monotonic()
    try:
        if by_signal:
            p.send_signal(signal.SIGTERM)
        else:
            p.stdin.write(b"q")
            p.stdin.flush()
    except (BrokenPipeError, ProcessLookupError):
        p.wait()
        return None
    done = wait_for(p.stderr, SAVED, pressed + 600)
    p.wait()
    return None if done is None else done - pressed


def file_parts(sav, digits):
    """Bytes of the state part and of what follows it (the checkpoint)."""
    count = (digits + 8) // 9 + 5
    state = 24 + 8 * count
    size = os.path.getsize(sav)
    return state, size - state


def digits_of(sav):
    with open(sav, "rb") as f:
        return int.from_bytes(f.read(4), "little")


class load:
    """Other runs beside the measured ones, each started again as it ends, from a
    thread of its own, until stop."""

    def __init__(self, binary, digits, n):
        self.cmd = [binary, "-d", str(digits), "-o", os.devnull]
        self.procs = [self.start() for _ in range(n)]
        self.on = True
        self.thread = threading.Thread(target=self.renew, daemon=True)
        self.thread.start()

    def start(self):
        return subprocess.Popen(self.cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def renew(self):
        while self.on:
            self.procs = [p if p.poll() is None else self.start() for p in self.procs]
            time.sleep(0.05)

    def stop(self):
        self.on = False
        self.thread.join()
        for p in self.procs:
            p.kill()
            p.wait()


HEADER = "stop | at | to saved | state | checkpoint | resumption | kept | bound | places"


def stop_and_resume(start, sav, prepare, whole, ref_out, share, by_signal, digits, pre, binary, work, again=None):
    """A run started by `start` (after `prepare`), stopped at `share` of `whole` seconds,
    then resumed from `sav`; its row of the table. With `again`, a reference run made
    first gives `whole` for this row."""
    if again:
        whole = again()
    prepare()
    after = share * whole
    name = "TERM" if by_signal else "q"
    latency = stop_at(start, after, by_signal)
    if latency is None:
        return f"{name} | {after:.1f} s | ended first"
    state, ck = file_parts(sav, digits)
    out = os.path.join(work, "resumed.txt")
    t_res, _ = run(pre + [binary, "-r", sav, "-o", out])
    kept = after + latency + t_res
    bound = 1.1 * whole + 2
    same = open(ref_out, "rb").read() == open(out, "rb").read()
    return (f"{name} | {after:.1f} s ({share:.0%}) | {latency:.2f} s | {state / 1e9:.2f} GB | {ck / 1e9:.2f} GB | "
            f"{t_res:.2f} s | {kept:.1f} s | {bound:.1f} s {'ok' if kept <= bound else 'OVER'} | {same}"
            + (f" | fresh {whole:.2f} s" if again else ""))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--digits", type=int, nargs="*", default=[100000000])
    ap.add_argument("--at", type=float, nargs="*", default=[0.25, 0.5, 0.75, 0.95])
    ap.add_argument("--signal-at", type=float, nargs="*", default=[0.5])
    ap.add_argument("--state")
    ap.add_argument("--cpus")
    ap.add_argument("--build", default="build")
    ap.add_argument("--load", type=int, default=0)
    ap.add_argument("--load-digits", type=int, default=100000000)
    ap.add_argument("--paired", action="store_true")
    ap.add_argument("--rounds", type=int, default=1)
    a = ap.parse_args()
    binary = os.path.join(a.build, "digit_churn")
    work = tempfile.mkdtemp(prefix="work_kept.", dir=os.environ.get("TMPDIR", "/tmp"))
    pre = prefix(a.cpus)
    try:
        for digits in a.digits if not a.state else []:
            plain_out = os.path.join(work, "plain.txt")
            background = load(binary, a.load_digits, a.load) if a.load else None
            sav = os.path.join(work, "run.sav")
            r_out = os.path.join(work, "r.txt")
            plain_cmd = pre + [binary, "-d", str(digits), "-o", plain_out]
            r_cmd = pre + [binary, "-d", str(digits), "-r", sav, "-o", r_out]
            plain_runs, r_runs = [], []
            for i in range(a.rounds):
                for cmd, runs in [(plain_cmd, plain_runs), (r_cmd, r_runs)][:: 1 if i % 2 == 0 else -1]:
                    runs.append(run(cmd))
            t_plain, m_plain = (statistics.median(x) for x in zip(*plain_runs))
            t_r, m_r = (statistics.median(x) for x in zip(*r_runs))
            same = open(plain_out, "rb").read() == open(r_out, "rb").read()
            print(f"{digits} places: plain {t_plain:.2f} s {m_plain / 1e9:.3f} GB, "
                  f"-r {t_r:.2f} s {m_r / 1e9:.3f} GB, ratio {t_r / t_plain:.3f}, "
                  f"same places: {same}" + (f" (medians of {a.rounds})" if a.rounds > 1 else ""), flush=True)
            print(HEADER)
            stops = [(f, False) for f in a.at] + [(f, True) for f in a.signal_at]
            # The reference writes its places to a file, as the resumption it is set against does.
            again_out = os.path.join(work, "again.txt")
            again = (lambda: run(pre + [binary, "-d", str(digits), "-o", again_out])[0]) if a.paired else None
            for share, by_signal in stops:
                start = pre + [binary, "-d", str(digits), "-r", sav, "-o", os.devnull]
                print(stop_and_resume(start, sav, lambda: None, t_plain, plain_out, share, by_signal, digits, pre,
                                      binary, work, again), flush=True)
            if background:
                background.stop()
        if a.state:
            digits = digits_of(a.state)
            given = os.path.join(work, "given.sav")
            ref_out = os.path.join(work, "ref.txt")
            shutil.copy(a.state, given)
            t_whole, m_whole = run(pre + [binary, "-r", given, "-o", ref_out])
            print(f"resumed from {a.state} ({digits} places): {t_whole:.2f} s {m_whole / 1e9:.2f} GB")
            print(HEADER)
            sav = os.path.join(work, "run.sav")

            def whole_again():
                shutil.copy(a.state, sav)
                return run(pre + [binary, "-r", sav, "-o", os.path.join(work, "again.txt")])[0]

            for share in a.at:
                start = pre + [binary, "-r", sav, "-o", os.devnull]
                print(stop_and_resume(start, sav, lambda: shutil.copy(a.state, sav), t_whole, ref_out, share, False,
                                      digits, pre, binary, work, whole_again if a.paired else None), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
