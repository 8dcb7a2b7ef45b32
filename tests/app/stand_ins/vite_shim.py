#!/usr/bin/env python3
"""A stand-in for a project's node_modules/.bin/vite: writes what it was started with (argv, cwd,
the app's variables, whether standard input is a terminal) to $STANDIN_DIR/vite-<port>.json, then
becomes the stand-in child server (replay_child.py) on the port it was given, serving pages.

Knobs for one project: lines KEY=VALUE in the project's standin.env, passed to the child
(STANDIN_EXIT, STANDIN_IGNORE_TERM, STANDIN_GRANDCHILD, STANDIN_FLOOD, STANDIN_SAY, STANDIN_PAGES=)."""

import json
import os
import sys

args = sys.argv[1:]
port = args[args.index("--port") + 1]
out_dir = os.environ.get("STANDIN_DIR", ".")
seen = {
    "argv": args,
    "cwd": os.getcwd(),
    "stdin_is_terminal": os.isatty(0),
    "env": {k: os.environ.get(k) for k in ("ZORVANE_APP_SERVER", "VITE_ZORVANE_PORT", "NO_COLOR")},
}
with open(os.path.join(out_dir, f"vite-{port}.json.tmp"), "w") as f:
    json.dump(seen, f)
os.rename(os.path.join(out_dir, f"vite-{port}.json.tmp"), os.path.join(out_dir, f"vite-{port}.json"))

env = dict(os.environ, WORLD_PORT=port, STANDIN_PAGES="1")
if os.path.exists("standin.env"):
    for line in open("standin.env"):
        key, _, value = line.strip().partition("=")
        if key:
            env[key] = value
child = os.path.join(os.path.dirname(os.path.realpath(__file__)), "replay_child.py")
os.execvpe(sys.executable, [sys.executable, child], env)
