#!/usr/bin/env python3
"""Runs a command with its standard output thrown away and a time-out, and prints
"wall_s cpu_s maxrss_kib exit_code" from wait4: wall time, user + system CPU seconds (its
threads and children included), peak resident memory, and the exit code (124 when the time-out
killed it). Usage: measure.py TIMEOUT_S COMMAND [ARG...]"""
import os
import signal
import sys
import time

timeout = float(sys.argv[1])
argv = sys.argv[2:]
start = time.monotonic()
pid = os.fork()
if pid == 0:
    fd = os.open(os.devnull, os.O_WRONLY)
    os.dup2(fd, 1)
    os.execvp(argv[0], argv)
deadline = start + timeout
timed_out = False
while True:
    got, status, usage = os.wait4(pid, os.WNOHANG)
    if got == pid:
        break
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)
        got, status, usage = os.wait4(pid, 0)
        timed_out = True
        break
    time.sleep(0.01)
wall = time.monotonic() - start
code = 124 if timed_out else os.waitstatus_to_exitcode(status)
print(f"{wall:.3f} {usage.ru_utime + usage.ru_stime:.3f} {usage.ru_maxrss} {code}")
