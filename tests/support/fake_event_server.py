#!/usr/bin/env python3
"""A video-management event server for tests.

Answers /api/login, /api/event/send-vca and /api/logout the way the agent
expects, and appends every request it receives (method, path, headers, body)
as one JSON line to the record file. Prints its port on the first line of
standard output once it listens.

Modes (--mode): ok (every answer 200), fail500 (events answered 500),
refuse-login (login answered with success false), login-403 (login answered
with HTTP 403), slow (events answered after
--delay seconds), garbage (events answered with bytes that are no HTTP),
close (events: the connection is closed mid-answer), answer (events answered
with --status). --latency adds that many seconds before every answer.
Credentials on the event post (--auth): none, basic, digest, query. The
Digest challenge names --digest-algorithm and offers --digest-qop (an empty
value leaves the parameter out); answers are checked as MD5 with qop auth.
"""
import argparse
import hashlib
import json
import os
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REALM = "vms@test"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        entry = {
            "method": self.command,
            "path": self.path,
            "request_line": self.requestline,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        with self.server.lock:
            with open(self.server.record_path, "a") as out:
                out.write(json.dumps(entry) + "\n")

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def answer(self, status, body, extra=None, reason=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status, reason)
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        time.sleep(self.server.args.latency)
        body = self.read_body()
        self.record(body)
        if self.path != "/api/login":
            return self.answer(404, "{}")
        args = self.server.args
        if args.mode == "login-403":
            return self.answer(403, "{}", reason="Forbidden")
        if args.mode == "refuse-login":
            return self.answer(200, json.dumps({"success": False, "code": 401, "results": {}}))
        results = {"auth_token": args.token, "api_serial": 1, "vms_id": 2,
                   "user_serial": 3, "utc": args.utc}
        self.answer(200, json.dumps({"success": True, "code": 200, "message": "ok",
                                     "results": results}))

    def do_DELETE(self):
        time.sleep(self.server.args.latency)
        self.record(self.read_body())
        self.answer(200, json.dumps({"success": True, "code": 200}))

    def digest_ok(self):
        header = self.headers.get("Authorization") or ""
        if not header.startswith("Digest "):
            return False
        fields = {}
        for part in header[7:].split(","):
            if "=" in part:
                name, value = part.strip().split("=", 1)
                fields[name] = value.strip('"')
        args = self.server.args
        ha1 = md5(f"{args.user}:{REALM}:{args.password}")
        ha2 = md5(f"POST:{fields.get('uri', '')}")
        if "qop" in fields:
            expected = md5(f"{ha1}:{fields.get('nonce')}:{fields.get('nc')}:"
                           f"{fields.get('cnonce')}:{fields.get('qop')}:{ha2}")
        else:
            expected = md5(f"{ha1}:{fields.get('nonce')}:{ha2}")
        return fields.get("username") == args.user and fields.get("response") == expected

    def do_POST(self):
        time.sleep(self.server.args.latency)
        body = self.read_body()
        self.record(body)
        args = self.server.args
        if args.auth == "digest" and not self.digest_ok():
            nonce = secrets.token_hex(16)
            challenge = f'Digest realm="{REALM}"'
            if args.digest_qop:
                challenge += f', qop="{args.digest_qop}"'
            challenge += f', nonce="{nonce}"'
            if args.digest_algorithm:
                challenge += f", algorithm={args.digest_algorithm}"
            return self.answer(401, "{}", {"WWW-Authenticate": challenge}, "Unauthorized")
        if args.mode == "slow":
            time.sleep(args.delay)
        if args.mode == "garbage":
            self.wfile.write(b"\x00\x01 this is no HTTP answer\r\n\r\n")
            self.close_connection = True
            return
        if args.mode == "close":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"par")
            self.close_connection = True
            return
        if args.mode == "answer":
            return self.answer(args.status, json.dumps({"success": False}), reason="Answer")
        if args.mode == "fail500":
            return self.answer(500, json.dumps({"success": False, "detail": "rejected"}),
                               reason="Internal Server Error")
        self.answer(200, json.dumps({"success": True, "code": 200}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--mode", default="ok")
    parser.add_argument("--auth", default="none")
    parser.add_argument("--user", default="operator")
    parser.add_argument("--password", default="s3cret")
    parser.add_argument("--token", default="tok-0123456789abcdef")
    parser.add_argument("--utc", type=int, default=1)
    parser.add_argument("--delay", type=float, default=5.0)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--latency", type=float, default=0.0)
    parser.add_argument("--digest-algorithm", default="MD5")
    parser.add_argument("--digest-qop", default="auth")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--lifetime", type=float, default=300.0)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.args = args
    server.record_path = args.record
    server.lock = threading.Lock()
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    # Ends by itself, so a test that dies leaves nothing behind for long.
    threading.Timer(args.lifetime, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
