#!/usr/bin/env python3
"""What processes and their threads use over a time, from /proc (for bench/video_cost.sh).

    bench/video_usage.py SECONDS LABEL:PID...

CPU is the process's own CPU time (user + system, from /proc/PID/stat) over the wall time, in
% of one core: on a busy machine it counts what the process ran, not what pidstat's samples
caught. Minor page faults likewise, per second. RSS is read once a second: the last reading
and the highest. Prints one line a process, then its threads above 0.5 % of a core or 20
faults a second, and last one line a process in the form
    summary LABEL<TAB>cpu<TAB>minflt<TAB>rss_mib<TAB>peak_rss_mib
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
    seconds = float(sys.argv[1])
    rows = [a.rsplit(":", 1) for a in sys.argv[2:]]
    start = {pid: (stat_of(f"/proc/{pid}/stat"), threads_of(pid)) for _, pid in rows}
    began = time.monotonic()
    peak = {pid: 0.0 for _, pid in rows}
    last = dict(peak)
    while True:
        for _, pid in rows:
            last[pid] = rss_mib(pid)
            peak[pid] = max(peak[pid], last[pid])
        left = began + seconds - time.monotonic()
        if left <= 0:
            break
        time.sleep(min(1.0, left))
    wall = time.monotonic() - began
    end = {pid: (stat_of(f"/proc/{pid}/stat"), threads_of(pid)) for _, pid in rows}
    summary = []
    for label, pid in rows:
        (s0, t0), (s1, t1) = start[pid], end[pid]
        if not s0 or not s1:
            print(f"  {label:<34} gone")
            summary.append(f"summary {label}\t0\t0\t0\t0")
            continue
        cpu = 100.0 * (s1[2] - s0[2]) / TICKS / wall
        faults = (s1[1] - s0[1]) / wall
        print(f"  {label:<34} cpu {cpu:6.1f} %  minflt {faults:8.0f}/s  "
              f"rss {last[pid]:4.0f} MiB (peak {peak[pid]:.0f})")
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
        summary.append(f"summary {label}\t{cpu:.1f}\t{faults:.0f}\t{last[pid]:.0f}\t{peak[pid]:.0f}")
    for line in summary:
        print(line)


if __name__ == "__main__":
    main()
