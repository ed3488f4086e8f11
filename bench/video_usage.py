#!/usr/bin/env python3
"""What processes and their threads use over a time, from /proc (for bench/video_cost.sh).

    bench/video_usage.py [--rss-at S[,S...]] SECONDS LABEL:PID...

CPU is the process's own CPU time (user + system, from /proc/PID/stat) over the wall time, in
% of one core: on a busy machine it counts what the process ran, not what pidstat's samples
caught. Minor page faults likewise, per second. RSS is read once a second: the last reading
and the highest; with --rss-at, also the readings at those seconds into the run (a memory that
grows shows between them). Prints one line a process, then its threads above 0.5 % of a core or 20
faults a second, and last one line a process in the form
    summary LABEL<TAB>cpu<TAB>minflt<TAB>rss_mib<TAB>peak_rss_mib<TAB>[RSS@SECONDS ...]
"""
import os
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def stat_of(path):
    """(name, minor faults, cpu ticks) of a /proc stat file, or None when it is gone."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    name = text[text.index("(") + 1 : text.rindex(")")]
    fields = text[text.rindex(")") + 2 :].split()
    # Fields counted from 3 (the state): minflt is 10, utime 14, stime 15.
    return name, int(fields[7]), int(fields[11]) + int(fields[12])


def threads_of(pid):
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        s = stat_of(f"/proc/{pid}/task/{tid}/stat")
        if s:
            out[tid] = s
    return out


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def main():
    args = sys.argv[1:]
    marks = []
    if args[:1] == ["--rss-at"]:
        marks = sorted(float(m) for m in args[1].split(","))
        args = args[2:]
    seconds = float(args[0])
    rows = [a.rsplit(":", 1) for a in args[1:]]
    start = {pid: (stat_of(f"/proc/{pid}/stat"), threads_of(pid)) for _, pid in rows}
    began = time.monotonic()
    peak = {pid: 0.0 for _, pid in rows}
    last = dict(peak)
    at_marks = {pid: [] for _, pid in rows}
    taken = 0  # marks read so far
    while True:
        now = time.monotonic() - began
        for _, pid in rows:
            last[pid] = rss_mib(pid)
            peak[pid] = max(peak[pid], last[pid])
        while taken < len(marks) and now >= marks[taken]:
            for _, pid in rows:
                at_marks[pid].append(last[pid])
            taken += 1
        left = seconds - now
        if left <= 0:
            break
        # A reading a second, and one at each mark.
        step = min(1.0, left)
        if taken < len(marks):
            step = min(step, marks[taken] - now)
        time.sleep(step)
    wall = time.monotonic() - began
    end = {pid: (stat_of(f"/proc/{pid}/stat"), threads_of(pid)) for _, pid in rows}
    summary = []
    for label, pid in rows:
        (s0, t0), (s1, t1) = start[pid], end[pid]
        if not s0 or not s1:
            print(f"  {label:<34} gone")
            summary.append(f"summary {label}\t0\t0\t0\t0\t")
            continue
        cpu = 100.0 * (s1[2] - s0[2]) / TICKS / wall
        faults = (s1[1] - s0[1]) / wall
        print(f"  {label:<34} cpu {cpu:6.1f} %  minflt {faults:8.0f}/s  "
              f"rss {last[pid]:4.0f} MiB (peak {peak[pid]:.0f})")
        if at_marks[pid]:
            readings = ", ".join(f"{r:.0f} MiB at {m:.0f} s" for m, r in zip(marks, at_marks[pid]))
            print(f"      rss {readings}, {last[pid]:.0f} MiB at {wall:.0f} s")
        busy = []
        for tid, (name, f1, c1) in t1.items():
            if tid not in t0:
                continue
            _, f0, c0 = t0[tid]
            tcpu = 100.0 * (c1 - c0) / TICKS / wall
            tfaults = (f1 - f0) / wall
            if tcpu >= 0.5 or tfaults >= 20:
                busy.append((tcpu, name, tid, tfaults))
        for tcpu, name, tid, tfaults in sorted(busy, reverse=True):
            print(f"      {name:<20} tid {tid:<8} cpu {tcpu:6.1f} %  minflt {tfaults:8.0f}/s")
        kept = " ".join(f"{r:.0f}@{m:.0f}" for m, r in zip(marks, at_marks[pid]))
        summary.append(f"summary {label}\t{cpu:.1f}\t{faults:.0f}\t{last[pid]:.0f}\t{peak[pid]:.0f}"
                       f"\t{kept}")
    for line in summary:
        print(line)


if __name__ == "__main__":
    main()
