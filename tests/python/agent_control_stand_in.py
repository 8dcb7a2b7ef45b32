"""A stand-in agent control socket, run as its own process (the module holds the interpreter lock
while it waits for an answer). Usage: agent_control_stand_in.py SOCKET TOKEN ANSWERS LOG
ANSWERS is a JSON file mapping a method to [response kind, result or null]; each request is appended to
LOG as one JSON line. A hello without the token is answered with an "unauthorized" error."""

import json
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemon_wire  # noqa: E402


def main():
    path, token, answers_file, log = sys.argv[1:5]
    answers = json.load(open(answers_file))
    server = socket.socket(socket.AF_UNIX)
    server.bind(path)
    server.listen()
    print("ready", flush=True)
    while True:
        conn, _ = server.accept()
        with conn:
            hello = daemon_wire.receive(conn)
            if hello is None:
                continue
            if hello.get("params", {}).get("auth_token") != token:
                daemon_wire.send(conn, {"request_id": hello["request_id"], "response": "error",
                                        "result": {"code": "unauthorized", "message": "bad token"}})
                continue
            daemon_wire.send(conn, {"request_id": hello["request_id"], "response": "welcome",
                                    "result": {"protocol_version": 7, "daemon_id": "proxy", "daemon_version": "0.1.3",
                                               "capabilities": []}})
            request = daemon_wire.receive(conn)
            if request is None:
                continue
            with open(log, "a") as out:
                out.write(json.dumps(request) + "\n")
            response, result = answers[request["method"]]
            answer = {"request_id": request["request_id"], "response": response}
            if result is not None:  # an answer without a record has no "result"
                answer["result"] = result
            daemon_wire.send(conn, answer)


if __name__ == "__main__":
    main()
