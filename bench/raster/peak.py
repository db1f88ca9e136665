"""Runs a command and prints its wall time and the peak of its whole process
tree's memory: every 20 ms the proportional set size (Pss, so pages that
forked workers share count once) of the process and all its descendants is
summed, and the largest sum is kept.

usage: peak.py COMMAND [ARGUMENT...]   prints "SECONDS PEAK_MB" on stdout
"""
import os
import subprocess
import sys
import time


def descendants(pid):
    found, pending = [], [pid]
    while pending:
        p = pending.pop()
        found.append(p)
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    pending += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found


def pss_kb(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    start = time.monotonic()
    child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
    peak = 0
    while child.poll() is None:
        peak = max(peak, sum(pss_kb(p) for p in descendants(child.pid)))
        time.sleep(0.02)
    seconds = time.monotonic() - start
    if child.returncode != 0:
        sys.exit("%s failed (%d)" % (sys.argv[1], child.returncode))
    print("%.3f %.1f" % (seconds, peak / 1024))


if __name__ == "__main__":
    main()
