#!/usr/bin/env python3
"""Codex stop hook: logs the hook input and refuses the stop with the auto-continue message."""

import json
import os
import sys

payload = json.load(sys.stdin)
log_dir = os.environ.get("ZORVANE_CODEX_LOG_DIR", "")
session_id = str(payload.get("session_id") or "").strip() if isinstance(payload, dict) else ""
if log_dir:
    os.makedirs(log_dir, exist_ok=True)
    text = json.dumps(payload) + "\n"
    names = ["stop.json"]
    if session_id and "/" not in session_id and session_id not in (".", ".."):
        names.append("stop." + session_id + ".json")
    for name in names:
        with open(os.path.join(log_dir, name), "w", encoding="utf-8") as f:
            f.write(text)
message = os.environ.get("CODEX_AUTO_LOOP_MESSAGE", "") or "Please don't stop. Just continue doing whatever you want to do."
if os.environ.get("ZORVANE_CODEX_AUTO_LOOP", "0") == "1":
    print(json.dumps({"decision": "block", "reason": message}))
