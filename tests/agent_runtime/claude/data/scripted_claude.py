#!/usr/bin/env python3
# A scripted Claude for the runtime's tests. argv[1] is a folder holding scenarios.json, a list
# with one scenario per process start (the first start, then each rewind's replacement). Each
# start records its argv and environment, and every line it reads, in that folder.
import json
import os
import sys
import time

folder = sys.argv[1]
fd = os.open(os.path.join(folder, "starts"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
os.write(fd, b"x")
start = os.fstat(fd).st_size - 1
os.close(fd)
with open(os.path.join(folder, f"start.{start}.json"), "w") as f:
    json.dump({"argv": sys.argv[1:], "env": dict(os.environ)}, f)
scenario = json.load(open(os.path.join(folder, "scenarios.json")))[start]
received = open(os.path.join(folder, f"received.{start}.jsonl"), "a")


def session_id():
    for flag in ("--session-id", "--resume"):
        if flag in sys.argv[:-1]:
            return sys.argv[sys.argv.index(flag) + 1]
    return json.load(open(os.path.join(folder, "manifest.json")))["session_id"]


def transcript():
    projects = os.path.join(os.environ["ZORVANE_TEST_CLAUDE_HOME"], ".claude", "projects", "p")
    os.makedirs(projects, exist_ok=True)
    return os.path.join(projects, session_id() + ".jsonl")


def append_entry(entry):
    path = transcript()
    parent = None
    if os.path.exists(path):
        lines = [line for line in open(path).read().splitlines() if line]
        if lines:
            parent = json.loads(lines[-1]).get("uuid")
    entry["parentUuid"] = parent
    with open(path, "a") as f:
        f.write(json.dumps(entry) + "\n")


def read():
    line = sys.stdin.readline()
    if not line:
        sys.exit(0)
    received.write(line)
    received.flush()
    return json.loads(line)


def out(value):
    sys.stdout.write(value if isinstance(value, str) else json.dumps(value))
    sys.stdout.write("\n")
    sys.stdout.flush()


for step in scenario:
    op = step[0]
    if op == "read":
        read()
    elif op == "answer":
        # ["answer", subtype, extra response members]: answers the next control request.
        request = read()
        response = {"subtype": step[1], "request_id": request["request_id"]}
        response.update(step[2] if len(step) > 2 else {})
        out({"type": "control_response", "response": response})
    elif op == "user":
        # ["user", uuid, count]: reads count user lines and records them as one transcript entry.
        texts = [read()["message"]["content"] for _ in range(step[2] if len(step) > 2 else 1)]
        append_entry({"type": "user", "uuid": step[1], "message": {"role": "user", "content": "\n".join(texts)}})
    elif op == "assistant":
        # ["assistant", uuid]: a reply entry in the transcript.
        append_entry({"type": "assistant", "uuid": step[1],
                      "message": {"role": "assistant", "content": [{"type": "text", "text": "ok"}]}})
    elif op == "manifest":
        # ["manifest", value]: rewrites the agent manifest, as another writer might.
        with open(os.path.join(folder, "manifest.json"), "w") as f:
            json.dump(step[1], f)
    elif op == "out":
        out(step[1])
    elif op == "err":
        sys.stderr.write(step[1] + "\n")
        sys.stderr.flush()
    elif op == "sleep":
        time.sleep(step[1])
    elif op == "close_stdin":
        os.close(0)
    elif op == "close_stdout":
        os.close(1)
    elif op == "exit":
        sys.exit(step[1])
sys.exit(0)
