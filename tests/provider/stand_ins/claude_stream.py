"""The Claude stand-in's stream-JSON mode: one JSON object per line on standard input and output.

A scenario (the JSON file named by $STANDIN_CLAUDE_SCENARIO; none: every prompt gets "ok") says how
each prompt is answered:

  {"turns": {"<prompt>": [step, ...], "*": [step, ...]},   "*" answers any other prompt
   "initialize": {"error": "text"},                         refuse the handshake
   "rewind_files": {"error": "text"},                       refuse every file rewind
   "transcript": false}                                     write no transcript

Steps, in order; text, thinking and tool steps in a row make one assistant message:
  {"text": "Hi", "deltas": 3}       a text block streamed in 3 pieces (default 1)
  {"thinking": "hmm"}               a thinking block
  {"tool": "Read", "id": "t1", "input": {...}}
  {"tool_result": "t1", "output": "text", "is_error": false,
   "images": [{"file": path, "media_type": "image/png"}]}   a user line; images are base64 in it
  {"ask": {"tool_name": ..., "input": ..., "tool_use_id": ...}}   can_use_tool; waits for the answer
  {"control": {"subtype": ...}}     any other control request; waits for the answer
  {"raw": "text"}                   a line as it is (not JSON, say)
  {"invalid_utf8": true}            a line that is not UTF-8
  {"stderr": "text"}                a line on standard error
  {"await_user": 2}                 wait until 2 more prompts are queued
  {"await_interrupt": true}         wait for an interrupt (the result then says so)
  {"hang": true}                    stop answering; {"exit": 1} ends the program
  {"result": {...}}                 keys merged into the turn's result line

Prompts queued during a turn are answered as one turn, joined with "\\n", as Claude does. The
transcript is $CLAUDE_CONFIG_DIR/projects/<cwd, non-alphanumerics as "-">/<session>.jsonl (started
by --session-id, which must be new, or continued by --resume, which must exist). Every line read is
logged as {"program": "claude-received", "line"}, each answer to a request of its own as
{"program": "claude-answer", "request", "response"}.
"""

import base64
import json
import os
import re
import select
import sys
import time
import uuid

import standin

DEFAULT_TURN = [{"text": "ok"}]


class Input:
    """Standard input as lines, with a wait that can give up."""

    def __init__(self):
        self.buffer = b""
        self.closed = False

    def line(self, timeout=None):
        while b"\n" not in self.buffer:
            if self.closed:
                return None
            if timeout is not None and not select.select([0], [], [], timeout)[0]:
                return None
            chunk = os.read(0, 65536)
            if not chunk:
                self.closed = True
                if self.buffer:
                    break
                return None
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\n")
        return head.decode("utf-8")


def send(value):
    sys.stdout.write((value if isinstance(value, str) else json.dumps(value)) + "\n")
    sys.stdout.flush()


def new_id():
    return str(uuid.uuid4())


class Transcript:
    def __init__(self, session_id, resume, enabled):
        self.enabled = enabled
        base = os.environ.get("CLAUDE_CONFIG_DIR") or os.path.join(standin.home(), ".claude")
        folder = os.path.join(base, "projects", re.sub(r"[^A-Za-z0-9]", "-", os.getcwd()))
        self.path = os.path.join(folder, session_id + ".jsonl")
        self.session_id = session_id
        self.parent = None
        self.user_uuids = set()
        if resume:
            if not os.path.exists(self.path):
                sys.stderr.write("No conversation found with session ID: %s\n" % session_id)
                sys.exit(1)
            with open(self.path, encoding="utf-8") as f:
                for raw in f:
                    entry = json.loads(raw)
                    if entry.get("type") in ("user", "assistant", "system", "attachment"):
                        self.parent = entry.get("uuid")
                    if entry.get("type") == "user":
                        self.user_uuids.add(entry.get("uuid"))
        elif os.path.exists(self.path):
            sys.stderr.write("Session ID %s is already in use.\n" % session_id)
            sys.exit(1)
        os.makedirs(folder, exist_ok=True)

    def add(self, kind, message):
        entry = {"type": kind, "uuid": new_id(), "parentUuid": self.parent, "sessionId": self.session_id,
                 "isSidechain": False, "cwd": os.getcwd(), "timestamp": time.strftime("%Y-%m-%dT%H:%M:%S.000Z"),
                 "message": message}
        if self.enabled:
            with open(self.path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
        self.parent = entry["uuid"]
        if kind == "user":
            self.user_uuids.add(entry["uuid"])
        return entry["uuid"]


class Session:
    def __init__(self, args, scenario):
        resume = "--resume" in args
        self.session_id = args[args.index("--resume" if resume else "--session-id") + 1]
        self.scenario = scenario
        self.transcript = Transcript(self.session_id, resume, scenario.get("transcript", True))
        self.input = Input()
        self.queued = []
        self.interrupted = False
        self.started = False
        self.counter = 0
        self.messages = 0

    def stream(self, event):
        send({"type": "stream_event", "event": event, "session_id": self.session_id, "parent_tool_use_id": None,
              "uuid": new_id()})

    # Reading: every line is logged and control requests are answered wherever they arrive.
    def take(self, timeout=None):
        """Handles one line; returns it parsed, None at the end of input, or False after a time-out."""
        raw = self.input.line(timeout)
        if raw is None:
            return False if not self.input.closed else None
        line = json.loads(raw)
        standin.append({"program": "claude-received", "line": line})
        if line.get("type") == "user":
            self.queued.append(line["message"]["content"])
        elif line.get("type") == "control_request":
            self.answer(line["request_id"], line["request"])
        return line

    def answer(self, request_id, request):
        subtype = request.get("subtype")
        error = None
        if subtype == "initialize":
            error = self.scenario.get("initialize", {}).get("error")
        elif subtype == "interrupt":
            self.interrupted = True
        elif subtype == "rewind_files":
            error = self.scenario.get("rewind_files", {}).get("error")
            if not error and request.get("user_message_id") not in self.transcript.user_uuids:
                error = "No file checkpoint found for message " + str(request.get("user_message_id"))
        else:
            error = "Unsupported control request subtype: " + str(subtype)
        response = {"subtype": "error", "request_id": request_id, "error": error} if error else \
            {"subtype": "success", "request_id": request_id, "response": {}}
        send({"type": "control_response", "response": response})

    def ask(self, request):
        """Sends a control request and waits for its answer, which is logged."""
        self.counter += 1
        request_id = "standin-%d" % self.counter
        send({"type": "control_request", "request_id": request_id, "request": request})
        while True:
            line = self.take()
            if line is None:
                sys.exit(0)
            if line.get("type") == "control_response" and line["response"].get("request_id") == request_id:
                standin.append({"program": "claude-answer", "request": request, "response": line["response"]})
                return

    # Answering a prompt.
    def message(self, blocks):
        """Streams one assistant message of text, thinking and tool blocks, then its whole line."""
        self.messages += 1
        message_id = "msg_standin_%d" % self.messages
        self.stream({"type": "message_start", "message": {"id": message_id, "type": "message", "role": "assistant",
                                                          "model": "claude-standin", "content": []}})
        content = []
        for index, step in enumerate(blocks):
            if "text" in step:
                block, kind, key = {"type": "text", "text": ""}, "text_delta", "text"
                whole = step["text"]
                count = max(1, step.get("deltas", 1))
                pieces = [whole[len(whole) * i // count:len(whole) * (i + 1) // count] for i in range(count)]
                content.append({"type": "text", "text": whole})
            elif "thinking" in step:
                block, kind, key, pieces = {"type": "thinking", "thinking": ""}, "thinking_delta", "thinking", \
                    [step["thinking"]]
                content.append({"type": "thinking", "thinking": step["thinking"], "signature": "standin"})
            else:
                block = {"type": "tool_use", "id": step.get("id", "toolu_" + str(index)), "name": step["tool"],
                         "input": {}}
                kind, key, pieces = "input_json_delta", "partial_json", [json.dumps(step.get("input", {}))]
                content.append(dict(block, input=step.get("input", {})))
            self.stream({"type": "content_block_start", "index": index, "content_block": block})
            for piece in pieces:
                self.stream({"type": "content_block_delta", "index": index, "delta": {"type": kind, key: piece}})
            self.stream({"type": "content_block_stop", "index": index})
        tools = any(block["type"] == "tool_use" for block in content)
        self.stream({"type": "message_delta", "delta": {"stop_reason": "tool_use" if tools else "end_turn"},
                     "usage": {"output_tokens": 5}})
        self.stream({"type": "message_stop"})
        message = {"id": message_id, "type": "message", "role": "assistant", "model": "claude-standin",
                   "content": content}
        entry = self.transcript.add("assistant", message)
        send({"type": "assistant", "message": message, "parent_tool_use_id": None, "session_id": self.session_id,
              "uuid": entry})
        return "".join(block.get("text", "") for block in content)

    def tool_result(self, step):
        content = [{"type": "text", "text": step.get("output", "")}]
        for image in step.get("images", []):
            with open(image["file"], "rb") as f:
                data = base64.b64encode(f.read()).decode("ascii")
            content.append({"type": "image", "source": {"type": "base64", "media_type": image["media_type"],
                                                        "data": data}})
        message = {"role": "user", "content": [{"type": "tool_result", "tool_use_id": step["tool_result"],
                                                "is_error": step.get("is_error", False), "content": content}]}
        entry = self.transcript.add("user", message)
        send({"type": "user", "message": message, "parent_tool_use_id": None, "session_id": self.session_id,
              "uuid": entry})

    def turn(self, prompt):
        if not self.started:
            self.started = True
            send({"type": "system", "subtype": "init", "session_id": self.session_id, "cwd": os.getcwd(),
                  "model": "claude-standin", "tools": ["Read", "Bash"]})
        self.transcript.add("user", {"role": "user", "content": prompt})
        turns = self.scenario.get("turns", {})
        steps = turns.get(prompt, turns.get("*", DEFAULT_TURN))
        result = {"type": "result", "subtype": "success", "is_error": False, "duration_ms": 1, "num_turns": 1,
                  "result": "", "session_id": self.session_id, "total_cost_usd": 0.0125,
                  "usage": {"input_tokens": 12, "output_tokens": 7, "cache_creation_input_tokens": 3,
                            "cache_read_input_tokens": 2}}
        blocks = []
        for step in steps + [{}]:
            if any(key in step for key in ("text", "thinking", "tool")):
                blocks.append(step)
                continue
            if blocks:
                result["result"] = self.message(blocks) or result["result"]
                blocks = []
            if "tool_result" in step:
                self.tool_result(step)
            elif "ask" in step:
                self.ask(dict({"subtype": "can_use_tool"}, **step["ask"]))
            elif "control" in step:
                self.ask(step["control"])
            elif "raw" in step:
                send(step["raw"])
            elif "invalid_utf8" in step:
                sys.stdout.buffer.write(b"\xff\xfe\n")
                sys.stdout.flush()
            elif "stderr" in step:
                sys.stderr.write(step["stderr"] + "\n")
                sys.stderr.flush()
            elif "await_user" in step:
                while len(self.queued) < step["await_user"]:
                    if self.take() is None:
                        sys.exit(0)
            elif "await_interrupt" in step:
                while not self.interrupted:
                    if self.take() is None:
                        sys.exit(0)
            elif "hang" in step:
                while True:
                    time.sleep(60)
            elif "exit" in step:
                sys.exit(step["exit"])
            elif "result" in step:
                result.update(step["result"])
        if self.interrupted:
            result.update({"subtype": "error_during_execution", "is_error": True, "result": "Interrupted"})
        self.interrupted = False
        result["uuid"] = new_id()
        send(result)

    def run(self):
        while True:
            # Prompts that came during a turn, and those already waiting, make the next turn.
            while self.take(0) not in (None, False):
                pass
            if not self.queued and self.take() is None:
                return
            if self.queued:
                prompt = "\n".join(self.queued)
                self.queued = []
                self.turn(prompt)


def run(args):
    path = os.environ.get("STANDIN_CLAUDE_SCENARIO")
    scenario = {}
    if path:
        with open(path, encoding="utf-8") as f:
            scenario = json.load(f)
    Session(args, scenario).run()
