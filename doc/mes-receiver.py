#!/usr/bin/env python3
"""A sample MES receiver for gwtest's events (Standard Webhooks).

    doc/mes-receiver.py PORT SECRET_FILE [go|hold|scrap|rerun]

Checks each event's signature, drops one it has seen (by webhook-id),
prints it, and answers the start gate's unit.ready with the word given
(go by default).
"""
import base64, hashlib, hmac, http.server, json, sys, time

port, secret_file = int(sys.argv[1]), sys.argv[2]
word = sys.argv[3] if len(sys.argv) > 3 else "go"
key = base64.b64decode(open(secret_file).read().strip().removeprefix("whsec_"))
seen = set()


class Receiver(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["content-length"]))
        wid, ts = self.headers["webhook-id"], self.headers["webhook-timestamp"]
        mac = hmac.new(key, f"{wid}.{ts}.".encode() + body, hashlib.sha256).digest()
        given = [s.split(",", 1)[1] for s in self.headers["webhook-signature"].split()]
        if base64.b64encode(mac).decode() not in given or abs(time.time() - int(ts)) > 300:
            self.send_response(401)
            self.end_headers()
            return
        event = json.loads(body)
        answer = b""
        if event["type"] == "unit.ready":
            answer = json.dumps({"action": word, "message": f"the MES says {word}"}).encode()
        if wid not in seen:
            seen.add(wid)
            data = event["data"]
            print(event["type"], data.get("serial") or data.get("mac"), data.get("outcome") or "", flush=True)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", port), Receiver).serve_forever()
