#!/usr/bin/env python3
"""Fails when a file under src/ includes a header of a folder it may not depend on, and when the
Python module's folder holds code that is not about Python or reaches above its layer.

LAYERS has one row per top folder of src/, from the ground up: the top folders whose headers its
files may include directly (what those may include is allowed too). The rows must not form a
cycle. INSIDE orders the folders within one top folder from the ground up (the top folder's own
files go by its name): each may include the ones before it. A folder with no place in the tables
is a fault, so a new folder gets its row or place here.

The Python module (python/zorvane) holds only the binding: every file of it uses the Python API or
the binding layer, and it includes from src/ only what BINDING_LAYER and the folders below it
may. Usage: check_layers.py SRC_DIR [BINDING_DIR]
"""

import os
import re
import sys

# Keep in step with the DEPS of each folder's CMakeLists.txt.

LAYERS = {
    "ascii": [],
    "error": [],
    "utf8": [],
    "json": ["ascii", "error", "utf8"],
    "util": ["ascii", "error", "utf8"],
    "sqlite": ["error"],
    "vt": ["utf8"],
    "async": ["error", "util"],
    "vocabulary": ["json", "util"],
    "multiplexer": ["json", "util"],
    "notify": ["util"],
    "control_plane": ["json", "util", "vocabulary"],
    "run": ["json", "util", "vocabulary"],
    "net": ["util"],
    "proxy": ["util"],
    "http": ["ascii", "utf8", "json", "util", "async"],
    "world": ["json", "util", "net"],
    "sandbox": ["util", "vocabulary", "world"],
    "replay": ["json", "util"],
    "provider": ["json", "util", "vocabulary", "sandbox", "replay"],
    "provider_auth": ["json", "util", "provider"],
    "workspace": ["json", "util", "notify", "world", "sandbox"],
    "run_catalog": ["json", "util", "sqlite", "vocabulary", "notify"],
    "daemon_api": ["json", "util", "async", "vocabulary", "multiplexer"],
    "persistence": ["json", "util", "async"],
    "cloud_auth": ["json", "util", "async", "control_plane", "net", "persistence"],
    "agent_runtime": ["json", "util", "async", "run", "replay", "provider", "workspace", "daemon_api"],
    "daemon": ["json", "util", "vt", "async", "control_plane", "run", "replay", "run_catalog", "daemon_api",
               "persistence", "cloud_auth", "agent_runtime"],
    "terminal_cli": ["json", "util", "vt", "async", "daemon_api"],
    "agent_recovery": ["json", "util", "multiplexer"],
    "agent": ["json", "util", "multiplexer", "run", "sandbox", "provider", "workspace", "agent_runtime",
              "agent_recovery"],
    "world_lifecycle": ["util", "run", "world", "sandbox", "provider", "daemon_api", "agent", "proxy"],
    "agent_control": ["ascii", "json", "util", "utf8", "run", "proxy", "world", "daemon_api", "agent_runtime",
                      "agent", "world_lifecycle"],
    "scripting": ["json", "util", "multiplexer", "run", "daemon_api", "agent_runtime", "agent", "world_lifecycle",
                  "agent_control"],
    "app": ["ascii", "utf8", "json", "util", "async", "control_plane", "run", "replay", "http", "notify", "world",
            "sandbox", "provider", "workspace", "run_catalog", "daemon_api", "persistence", "cloud_auth",
            "agent_runtime", "agent", "world_lifecycle"],
    "cli": ["json", "util", "sandbox", "provider", "provider_auth", "daemon_api", "persistence", "cloud_auth",
            "agent_runtime", "daemon", "app", "terminal_cli", "agent", "world_lifecycle", "agent_control"],
}

INSIDE = {
    "provider": ["provider", "provider/installation", "provider/transcript", "provider/common", "provider/claude",
                 "provider/codex", "provider/kimi", "provider/registry"],
    "daemon_api": ["daemon_api/socket", "daemon_api/paths", "daemon_api/protocol", "daemon_api/client"],
    "agent_runtime": ["agent_runtime", "agent_runtime/worker", "agent_runtime/lifecycle",
                      "agent_runtime/claude_session", "agent_runtime/claude", "agent_runtime/service"],
    "daemon": ["daemon/control", "daemon/catalog", "daemon/terminal", "daemon/handoff", "daemon/run_service",
               "daemon/server"],
    "app": ["app/access", "app/assets", "app/route", "app/bus", "app/workspace", "app/ui_bridge", "app/realtime",
            "app/daemon_link", "app/terminals", "app/forwarding", "app/run_discovery", "app/previews", "app/runs",
            "app/account", "app/agent_sessions", "app"],
    "agent_control": ["agent_control/relay", "agent_control/resources", "agent_control/proxy"],
    "cli": ["cli/args", "cli", "cli/commands"],
}

# The top folder the Python module sits on: it may include that one and what it may include.
BINDING_LAYER = "scripting"

INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')
# What makes a file of the module about Python: the C API's names or the binding layer.
ABOUT_PYTHON = re.compile(r'\bPy[A-Z_]\w*|\bbinding::|#\s*include\s+"binding/|\bnamespace zorvane::binding\b')


def top_of(folder):
    return folder.split("/")[0]


def find_cycle(layers):
    """A cycle of top folders as a list that starts and ends with the same one, or None."""
    state = {}

    def visit(folder, path):
        state[folder] = "open"
        for below in layers.get(folder, []):
            if state.get(below) == "open":
                return path[path.index(below):] + [below]
            if below not in state:
                found = visit(below, path + [below])
                if found:
                    return found
        state[folder] = "done"
        return None

    for folder in layers:
        if folder not in state:
            found = visit(folder, [folder])
            if found:
                return found
    return None


def below(layers, folder):
    seen, todo = set(), [folder]
    while todo:
        current = todo.pop()
        if current not in seen:
            seen.add(current)
            todo.extend(layers.get(current, []))
    return seen


def code_folders(src):
    for root, _, files in os.walk(src):
        names = sorted(n for n in files if n.endswith((".cpp", ".hpp")))
        if names:
            yield os.path.relpath(root, src), [os.path.join(root, n) for n in names]


def faults_of(src, layers, inside):
    faults = [f"{name} names {dep}, which is no top folder" for name, deps in layers.items()
              for dep in deps if dep not in layers]
    cycle = find_cycle(layers)
    if cycle:
        faults.append("top folders form a cycle: " + " -> ".join(cycle))
    order = {folder: i for names in inside.values() for i, folder in enumerate(names)}
    for folder, files in sorted(code_folders(src)):
        if top_of(folder) not in layers:
            faults.append(f"{top_of(folder)} has no row in LAYERS")
            continue
        if top_of(folder) in inside and folder not in order:
            faults.append(f"{folder} has no place in INSIDE[{top_of(folder)!r}]")
            continue
        permitted = below(layers, top_of(folder))
        for path in files:
            with open(path, encoding="utf-8", errors="replace") as text:
                lines = text.read().splitlines()
            for number, included, target in folder_includes(lines, src):
                if top_of(target) == top_of(folder):
                    fine = order.get(target, 0) <= order.get(folder, 0)
                else:
                    fine = top_of(target) in permitted
                if not fine:
                    faults.append(f"{os.path.relpath(path, src)}:{number}: {folder} may not include {included}")
    return faults


def folder_includes(lines, src):
    """(line number, include, its folder) of each include that names a folder of src."""
    for number, line in enumerate(lines, 1):
        match = INCLUDE.match(line)
        if not match:
            continue
        target = os.path.dirname(match.group(1))
        if target and os.path.isdir(os.path.join(src, target)):
            yield number, match.group(1), target


def binding_faults_of(binding, src, layers, binding_layer):
    """Files of the Python module with no Python in them, and includes of src/ folders above it."""
    faults = []
    permitted = below(layers, binding_layer)
    for folder, files in sorted(code_folders(binding)):
        for path in files:
            name = os.path.join(os.path.basename(binding), os.path.relpath(path, binding))
            with open(path, encoding="utf-8", errors="replace") as text:
                lines = text.read().splitlines()
            if not any(ABOUT_PYTHON.search(line) for line in lines):
                faults.append(f"{name} is not about Python: code without Python goes under src/")
            for number, included, target in folder_includes(lines, src):
                if top_of(target) not in permitted:
                    faults.append(f"{name}:{number}: the Python module may not include {included}")
    return faults


def main(src, binding=None):
    faults = faults_of(src, LAYERS, INSIDE)
    if binding:
        faults += binding_faults_of(binding, src, LAYERS, BINDING_LAYER)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
