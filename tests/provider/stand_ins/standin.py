"""What every stand-in program shares: the call log and the failure modes.

Each call appends one JSON line {"program", "argv", "cwd", "env"} to $STANDIN_LOG (when set and
reachable: a sandbox does not see it).
STANDIN_MODE: "fail" prints a line on standard error and exits 1; "hang" sleeps until killed;
"junk" prints output no reader can parse. STANDIN_MODE_FOR, when set, limits the mode to the one
program it names, and STANDIN_MODE_ARGS to the calls whose first argument it is.
"""

import fcntl
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.realpath(__file__))


def append(record):
    """Appends one record to $STANDIN_LOG (when set) as a JSON line."""
    path = os.environ.get("STANDIN_LOG")
    if not path:
        return
    try:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    except OSError:
        return  # inside a sandbox, where the host's log is not there
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        # One write per record: a buffered file splits a record larger than its buffer (a call's
        # whole environment can be), and a test reading meanwhile would see half a line.
        os.write(fd, (json.dumps(record) + "\n").encode("utf-8"))
    finally:
        os.close(fd)


def log_call(program):
    append({"program": program, "argv": sys.argv[1:], "cwd": os.getcwd(), "env": dict(os.environ)})


def mode(program):
    only = os.environ.get("STANDIN_MODE_FOR")
    if only and only != program:
        return ""
    first = os.environ.get("STANDIN_MODE_ARGS")
    if first and sys.argv[1:2] != [first]:
        return ""
    return os.environ.get("STANDIN_MODE", "")


def start(program):
    """Logs the call and applies the failure mode; returns the mode for program-specific ones."""
    log_call(program)
    current = mode(program)
    if current == "fail":
        sys.stderr.write(program + " stand-in failed as asked\n")
        sys.exit(1)
    if current == "hang":
        while True:
            time.sleep(60)
    if current == "junk":
        sys.stdout.write("{{{ not json and no version\n")
        sys.exit(0)
    return current


def home():
    return os.environ["HOME"]


def interactive(program):
    """An agent session in a terminal: logs what it was started with, then each line typed into it.

    Appends {"program": "<program>-session", "argv", "cwd", "env", "stdin_tty", "controlling_tty"}
    and then {"program": "<program>-typed", "cwd", "line"} per line read to $STANDIN_LOG; runs until its
    input ends or it is killed.
    """
    try:
        with open("/dev/tty"):
            controlling = True
    except OSError:
        controlling = False
    append({"program": program + "-session", "argv": sys.argv[1:], "cwd": os.getcwd(), "env": dict(os.environ),
            "stdin_tty": os.isatty(0), "controlling_tty": controlling})
    for line in sys.stdin:
        append({"program": program + "-typed", "cwd": os.getcwd(), "line": line.rstrip("\n")})
    while True:
        time.sleep(60)
