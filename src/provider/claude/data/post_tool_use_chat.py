#!/usr/bin/env python3
"""Claude chat notifier: after each tool use, tells the agent about new chat messages of its world."""

import fcntl
import json
import os
import sys
import urllib.parse
import urllib.request

DEFAULT_STATE = {"baseline_loaded": False, "seen": [], "after": ""}


def env(name):
    return os.environ.get(name, "").strip()


def load_state(path):
    try:
        with open(path, encoding="utf-8") as f:
            state = json.load(f)
        return {
            "baseline_loaded": state.get("baseline_loaded") is True,
            "seen": [str(k) for k in state.get("seen", []) if isinstance(k, str)],
            "after": state.get("after") if isinstance(state.get("after"), str) else "",
        }
    except Exception:
        return dict(DEFAULT_STATE, seen=[])


def save_state(path, state):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(json.dumps(state, separators=(",", ":")) + "\n")
    os.replace(temporary, path)


def text(value):
    return value.strip() if isinstance(value, str) else ""


def fetch(base, session, after):
    query = {"limit": 20}
    if after:
        query["after"] = after
    url = base.rstrip("/") + "/chat/messages?" + urllib.parse.urlencode(query)
    request = urllib.request.Request(url, headers={"X-Session": session})
    with urllib.request.urlopen(request, timeout=2) as response:
        if response.status != 200:
            return None
        body = json.loads(response.read().decode("utf-8"))
    messages = body.get("messages") if isinstance(body, dict) else None
    return messages if isinstance(messages, list) else []


def notification(message, own_name):
    content = text(message.get("content"))
    if not content:
        return None
    sender = text(message.get("agent_name")) or "Someone"
    if not own_name or sender.lower() != own_name:
        return "New chat message from " + sender + ": " + content
    shown = content[:77] + "..." if len(content) > 80 else content
    quoted = '"' + shown + '"'
    audibility = message.get("audibility")
    if not isinstance(audibility, list) or not audibility:
        return "Your message " + quoted + " was sent, but hearing feedback was unavailable."
    hearers = []
    for entry in audibility:
        if isinstance(entry, dict) and entry.get("heard") is True:
            name = text(entry.get("agent_name"))
            if name and name.lower() != own_name and name not in hearers:
                hearers.append(name)
    if hearers:
        return "Your message " + quoted + " was heard by " + ", ".join(hearers) + "."
    return "Your message " + quoted + " was not heard by anyone else."


def main():
    sys.stdin.read()
    base = env("WORLD_INTERNAL_BASE_URL") or env("WORLD_BASE_URL")
    session = env("WORLD_SESSION_ID")
    own_name = env("WORLD_AGENT_NAME").lower()
    runtime = env("ZORVANE_CLAUDE_RUNTIME_DIR")
    if not base or not session or not runtime:
        return
    os.makedirs(runtime, exist_ok=True)
    state_path = os.path.join(runtime, "chat_post_tool_use_state.json")
    with open(os.path.join(runtime, "chat_post_tool_use_state.lock"), "a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
        except OSError:
            pass
        state = load_state(state_path)
        try:
            messages = fetch(base, session, state["after"])
        except Exception:
            return
        if messages is None:
            return
        seen = set(state["seen"])
        after = state["after"]
        notes = []
        for message in reversed(messages):
            if not isinstance(message, dict):
                continue
            message_id = text(message.get("id"))
            if message_id:
                key = "id:" + message_id
            else:
                key = "anon:" + "|".join(text(message.get(k)) for k in ("created_at", "agent_name", "content"))
            if key in seen:
                continue
            seen.add(key)
            created = text(message.get("created_at"))
            if created and created > after:
                after = created
            if state["baseline_loaded"]:
                note = notification(message, own_name)
                if note:
                    notes.append(note)
        save_state(state_path, {"baseline_loaded": True, "seen": sorted(seen)[-200:], "after": after})
    if notes:
        print(json.dumps({"hookSpecificOutput": {"hookEventName": "PostToolUse", "additionalContext": "\n".join(notes)}}))


if __name__ == "__main__":
    try:
        main()
    except Exception:
        pass
