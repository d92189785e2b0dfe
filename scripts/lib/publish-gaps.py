#!/usr/bin/env python3
"""Runs zephyn-publish with standard error on a pipe and timestamps every line it writes there.

    publish-gaps.py PUBLISHER OUT -- ARGUMENTS...

Prints "longest <seconds> <after-line>", "total <seconds>", "lines <n>" and every phase with
the seconds it began at, for scripts/bench. The gaps include the start (to the first line) and
the end (from the last line to the exit).
"""
import subprocess
import sys
import time


def main():
    publisher = sys.argv[1]
    arguments = sys.argv[sys.argv.index("--") + 1:]
    start = time.monotonic()
    process = subprocess.Popen([publisher] + arguments, stderr=subprocess.PIPE,
                               stdout=subprocess.DEVNULL)
    last = start
    longest = (0.0, "(start)")
    previous = "(start)"
    phases = []
    lines = 0
    for raw in process.stderr:
        now = time.monotonic()
        line = raw.decode(errors="replace").rstrip("\n")
        if now - last > longest[0]:
            longest = (now - last, previous)
        last = now
        previous = line
        lines += 1
        phase = line.split(" ", 1)[0]
        if not phases or phases[-1][0] != phase:
            phases.append((phase, now - start))
    code = process.wait()
    end = time.monotonic()
    if end - last > longest[0]:
        longest = (end - last, previous)
    print(f"longest {longest[0]:.1f} after: {longest[1]}")
    print(f"total {end - start:.1f}")
    print(f"lines {lines}")
    for phase, at in phases:
        print(f"phase {phase} {at:.1f}")
    return code


if __name__ == "__main__":
    sys.exit(main())
