#!/usr/bin/env python3
"""A factory's MES for the tests: an HTTP(S) receiver of Standard Webhooks.

  mesReceiver.py --secret whsec_... --log FILE --script FILE --port-file FILE
                 [--port N] [--cert PEM --key PEM]

It checks every request's signature itself, with Python's own hmac, hashlib
and base64 (an implementation independent of the station's), and appends
one JSON line a request to the log, as soon as the request is read and
before it answers: webhook-id, webhook-timestamp, whether the signature and
the timestamp hold, the raw body, the path, the headers the tests look at,
and the status it is about to answer.

How it answers is the script, a JSON file read again on every request:
  {"rules": [{"type": "unit.finished", "times": 1, "status": 400,
              "body": "missing serial", "delay": 0.5}, ...],
   "otherwise": {"status": 200, "body": ""}}
The first rule whose "type" (when given) is the body's type and that has
"times" left (none given: every time) answers; else "otherwise". The rules'
counts start anew when the script's text changes. "delay" is seconds before
the answer (a MES that is slow, or never answers in time).

It listens on 127.0.0.1 (the port given, or any free one, written to the
port file once it listens) and, with --cert and --key, speaks TLS.
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOLERANCE_S = 300  # a timestamp further from the receiver's clock is a replay


def expected_signature(key, msg_id, timestamp, body):
    signed = msg_id.encode() + b"." + timestamp.encode() + b"." + body
    return base64.b64encode(hmac.new(key, signed, hashlib.sha256).digest()).decode()


def signature_holds(key, msg_id, timestamp, header, body):
    want = expected_signature(key, msg_id, timestamp, body)
    for entry in header.split(" "):
        version, _, sig = entry.partition(",")
        if version == "v1" and hmac.compare_digest(sig, want):
            return True
    return False


class Script:
    """The answers, read from the file on each request."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.text = None
        self.used = {}

    def answer(self, event_type):
        with self.lock:
            try:
                with open(self.path, encoding="utf-8") as f:
                    text = f.read()
            except OSError:
                text = "{}"
            if text != self.text:
                self.text = text
                self.used = {}
            script = json.loads(text or "{}")
            for i, rule in enumerate(script.get("rules", [])):
                if "type" in rule and rule["type"] != event_type:
                    continue
                if "times" in rule and self.used.get(i, 0) >= rule["times"]:
                    continue
                self.used[i] = self.used.get(i, 0) + 1
                return rule
            return script.get("otherwise", {"status": 200})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--secret", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    if not args.secret.startswith("whsec_"):
        sys.exit("mesReceiver: the secret must start with whsec_")
    key = base64.b64decode(args.secret[len("whsec_"):])
    script = Script(args.script)
    log_fd = os.open(args.log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length)
            msg_id = self.headers.get("webhook-id") or ""
            timestamp = self.headers.get("webhook-timestamp") or ""
            header = self.headers.get("webhook-signature") or ""
            signed = signature_holds(key, msg_id, timestamp, header, body)
            fresh = timestamp.isdigit() and abs(time.time() - int(timestamp)) <= TOLERANCE_S
            try:
                event_type = json.loads(body).get("type", "")
            except (ValueError, AttributeError):
                event_type = ""
            rule = script.answer(event_type)
            status = int(rule.get("status", 200))
            line = {
                "id": msg_id,
                "timestamp": timestamp,
                "signature": header,
                "verified": signed and fresh,
                "body": body.decode("utf-8", "replace"),
                "type": event_type,
                "path": self.path,
                "user_agent": self.headers.get("User-Agent") or "",
                "content_type": self.headers.get("Content-Type") or "",
                "status": status,
            }
            # One write a line, whole: requests are served on threads.
            os.write(log_fd, (json.dumps(line) + "\n").encode())
            time.sleep(float(rule.get("delay", 0)))
            answer = str(rule.get("body", "")).encode()
            self.send_response(status)
            for name, value in rule.get("headers", {}).items():
                self.send_header(name, value)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        def log_message(self, *_):
            pass

    class Server(ThreadingHTTPServer):
        daemon_threads = True
        allow_reuse_address = True

        def handle_error(self, request, client_address):
            pass  # a client that went away, a failed handshake: not ours to print

    server = Server(("127.0.0.1", args.port), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    scratch = args.port_file + ".new"
    with open(scratch, "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.rename(scratch, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
