#!/usr/bin/env python3
"""Kimi stop hook: logs the hook input and counts the end of the turn in autoloop_fires; the
launcher's watcher types the auto-continue prompt. The turn itself is never blocked."""

import json
import os
import sys
import time

try:
    payload = json.load(sys.stdin)
except Exception:
    payload = {}
log_dir = os.environ.get("ZORVANE_KIMI_LOG_DIR", "")
raw = payload.get("session_id") if isinstance(payload, dict) else None
session_id = "" if raw is None else str(raw).strip()
if log_dir:
    os.makedirs(log_dir, exist_ok=True)
    text = json.dumps(payload, ensure_ascii=True) + "\n"
    with open(os.path.join(log_dir, "stop.json"), "w", encoding="utf-8") as f:
        f.write(text)
    if session_id and "/" not in session_id and session_id not in (".", ".."):
        with open(os.path.join(log_dir, "stop." + session_id + ".json"), "w", encoding="utf-8") as f:
            f.write(text)
    with open(os.path.join(log_dir, "autoloop_fires"), "a", encoding="utf-8") as f:
        f.write("%.3f %s\n" % (time.time(), session_id))
sys.exit(0)
