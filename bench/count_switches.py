#!/usr/bin/env python3
"""Usage: count_switches.py OUT_FILE COMMAND [ARGS...]

Runs COMMAND and writes to OUT_FILE how often it and every process it starts gave up the
processor by their own choice (a sleep, a wait: voluntary context switches), and how many
threads did so: the total first, as `total VOLUNTARY`, then one line per thread, `THREAD
VOLUNTARY` (process name/thread name: a thread that ends before its process counts in the total
only). Exits with COMMAND's status.

A tone service's worker is no child of the program (it forks away), so neither time(1) nor the
program's parent sees it. This process makes itself a child subreaper: every descendant that
loses its parent becomes its child, is waited for, and counts in getrusage(RUSAGE_CHILDREN).
Meanwhile it reads each thread's count from /proc every 20 ms and keeps the last reading, for
the figures per thread."""

import ctypes
import os
import resource
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
SAMPLE_EVERY_S = 0.02


def children(pid):
    """The process ids whose parent is `pid`, as the kernel lists them for each of its threads."""
    found = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as listed:
                found += [int(child) for child in listed.read().split()]
    except OSError:
        pass
    return found


def descendants(root):
    """The process ids below `root`: a subreaper's orphaned descendants are its children."""
    found, frontier = [], [root]
    while frontier:
        for child in children(frontier.pop()):
            found.append(child)
            frontier.append(child)
    return found


def read_threads(pids, seen):
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
            with open(f"/proc/{pid}/comm") as comm:
                process = comm.read().strip()
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/status") as status:
                    lines = dict(line.split(":", 1) for line in status if ":" in line)
                name = lines["Name"].strip()
                count = int(lines["voluntary_ctxt_switches"])
            except (OSError, KeyError, ValueError):
                continue
            seen[(int(pid), int(tid))] = (f"{process}/{name}", count)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    out_file, command = sys.argv[1], sys.argv[2:]
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    # What the children of this process had already counted (its own start may have had some).
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_nvcsw
    child = os.fork()
    if child == 0:
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    me = os.getpid()
    seen = {}
    status = 0
    while True:
        read_threads(descendants(me), seen)
        try:
            pid, wait_status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == child:
            status = os.waitstatus_to_exitcode(wait_status)
        if pid == 0:
            time.sleep(SAMPLE_EVERY_S)
    total = resource.getrusage(resource.RUSAGE_CHILDREN).ru_nvcsw - before
    with open(out_file, "w") as out:
        print(f"total {total}", file=out)
        for (pid, tid), (name, count) in sorted(seen.items()):
            print(f"{name.replace(' ', '_')}[{pid}.{tid}] {count}", file=out)
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
