#!/usr/bin/env python3
"""Fails when a folder under src/ includes a header of a folder it may not depend on.

Each folder lists the folders it may include directly; what those may include is allowed too.
A folder missing from the table may include nothing but itself, so a new folder is added here
with its place in the layers. Usage: check_layers.py SRC_DIR
"""

import os
import re
import sys

# From the ground up. Keep in step with the DEPS of each folder's CMakeLists.txt.
MAY_INCLUDE = {
    "ascii": [],
    "error": [],
    "utf8": [],
    "json": ["ascii", "error", "utf8"],
    "util": ["ascii", "error", "utf8"],
    "sqlite": ["error"],
    "vt": ["utf8"],
    "async": ["error"],
    "vocabulary": ["json"],
    "multiplexer": ["json", "util"],
    "notify": ["util"],
    "provider": ["vocabulary", "util"],
    "provider/installation": ["vocabulary", "json", "util"],
    "provider_auth": ["provider/installation", "json", "util"],
    "control_plane": ["vocabulary", "json", "util"],
    "run": ["vocabulary", "json", "util"],
    "net": ["util"],
    "http": ["async", "json", "utf8", "util"],
    "world": ["net", "json", "util"],
    "sandbox": ["provider", "world", "util"],
    "provider/transcript": ["provider", "util"],
    "provider/common": ["sandbox", "replay", "provider", "json", "util"],
    "provider/claude": ["provider/common", "provider/transcript"],
    "provider/codex": ["provider/common", "provider/transcript", "workspace"],
    "provider/kimi": ["provider/common", "provider/transcript"],
    "provider/registry": ["provider/claude", "provider/codex", "provider/kimi"],
    "replay": ["json", "util"],
    "workspace": ["sandbox", "world", "notify", "json", "util"],
    "run_catalog": ["vocabulary", "sqlite", "notify", "json", "util"],
    "daemon/socket": ["util"],
    "daemon/persistence": ["async", "json", "util"],
    "daemon/paths": ["daemon/socket", "util"],
    "daemon/protocol": ["vocabulary", "multiplexer", "json", "util"],
    "cloud_auth": ["control_plane", "daemon/persistence", "net", "async", "json", "util"],
    "daemon/control": ["control_plane", "daemon/paths", "daemon/persistence", "daemon/socket", "daemon/protocol",
                       "async", "json", "util"],
    "daemon/client": ["daemon/protocol", "daemon/paths", "async", "util"],
    "agent_runtime": ["provider", "daemon/paths", "async", "json", "util"],
    "agent_runtime/worker": ["agent_runtime", "workspace", "daemon/socket", "daemon/client"],
    "agent_runtime/lifecycle": ["agent_runtime", "daemon/client"],
    "agent_runtime/claude_session": ["agent_runtime", "provider/transcript", "replay"],
    "agent_runtime/claude": ["agent_runtime/claude_session", "agent_runtime/worker"],
    "agent_runtime/service": ["agent_runtime/lifecycle", "agent_runtime/worker", "provider/registry", "run", "daemon/client", "async"],
    "daemon/catalog": ["daemon/protocol", "json", "util"],
    "daemon/terminal": ["vt", "async", "util"],
    "world/lifecycle": ["agent", "sandbox", "provider/registry", "world", "run", "daemon/client", "util"],
    "daemon/handoff": ["daemon/terminal", "daemon/catalog", "daemon/socket", "daemon/protocol", "json", "util"],
    "daemon/run_service": ["daemon/catalog", "daemon/paths", "daemon/persistence", "daemon/protocol", "run",
                           "run_catalog", "control_plane", "cloud_auth", "async", "util"],
    "daemon/server": ["agent_runtime/lifecycle", "daemon/control", "daemon/run_service", "daemon/handoff", "daemon/client", "daemon/terminal",
                      "daemon/catalog", "daemon/persistence", "daemon/paths", "daemon/socket",
                      "daemon/protocol", "replay", "async", "vt", "json", "util"],
    "app/access": [],
    "app/assets": ["http", "utf8"],
    "app/bus": ["async", "json"],
    "app/fs": ["notify", "async", "json", "utf8", "util"],
    "app/ui_bridge": ["http", "async", "json", "util"],
    "app/realtime": ["app/bus", "app/fs", "http", "async", "json"],
    "app/daemon_link": ["app/bus", "http", "daemon/client", "daemon/protocol", "daemon/paths", "run", "async", "json", "utf8", "util"],
    "app": ["app/access", "app/assets", "app/bus", "app/daemon_link", "app/fs", "app/realtime", "app/ui_bridge", "http", "cloud_auth", "control_plane", "daemon/client", "daemon/paths", "async", "json", "utf8", "util"],
    "terminal_cli": ["daemon/client", "daemon/protocol", "daemon/paths", "vt", "async", "json", "util"],
    "agent_recovery": ["multiplexer", "json", "util"],
    "agent": ["agent_runtime/service", "agent_recovery", "multiplexer", "provider/registry", "provider/installation", "sandbox", "workspace",
              "run", "json", "util"],
    "cli/args": [],
    "cli": ["agent", "cli/args", "agent_runtime/worker", "agent_runtime/claude", "app", "cloud_auth", "daemon/control", "daemon/server", "terminal_cli", "world/lifecycle", "sandbox", "provider", "provider_auth", "daemon/client", "daemon/handoff",
            "daemon/persistence", "daemon/paths", "daemon/protocol", "json", "util"],
    "cli/commands": ["cli"],
}

INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')


def allowed(folder):
    seen = set()
    todo = [folder]
    while todo:
        current = todo.pop()
        if current in seen:
            continue
        seen.add(current)
        todo.extend(MAY_INCLUDE.get(current, []))
    return seen


def main(src):
    faults = []
    for root, _, files in os.walk(src):
        folder = os.path.relpath(root, src)
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(root, name)
            permitted = allowed(folder)
            with open(path, encoding="utf-8", errors="replace") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = os.path.dirname(match.group(1))
                    if target and target not in permitted and os.path.isdir(os.path.join(src, target)):
                        faults.append(f"{os.path.relpath(path, src)}:{number}: {folder} may not include {match.group(1)}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
