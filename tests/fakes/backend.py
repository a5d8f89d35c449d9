#!/usr/bin/env python3
"""Fake of the maker's backend for the page's tests: the uploader sign-in with CORS for the
page's origin, and each failure form the page must word.

Run: backend.py [--port N (default: the port of backend_base_url in config/deployment.json)] [--allow-origin ORIGIN ...]
Prints "listening on http://127.0.0.1:PORT" once it accepts requests (port 0 picks a free one).

Sign-in: POST /api/v1/client/events/cloudflare-token/{eventId}/uploader-login with a JSON body
{username, password, appVersion}. The account is event "100", user "jane-doe", password
"secret1" (another user name with that password works too); a wrong password answers 401
{"message": "Invalid credentials"}. These event ids answer fixed failure forms whatever the
credentials:

  500  status 500, empty body
  502  status 502, JSON content type, a body that is not JSON
  403  status 403, text/plain "Forbidden\n"
  201  status 200, {"success": false, "message": "  Event closed  "}
  202  status 200, success true without "result" (the body carries download tokens)
  204  success without event_info and without download_tokens
  205  success with the date-only event_date "2025-03-04"

GET /__requests answers the sign-in requests seen so far (method, path, headers, body text);
DELETE /__requests forgets them. Both are for tests only.
"""

import argparse
import json
import re
import sys
import threading
from pathlib import Path
from urllib.parse import urlsplit
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SIGN_IN = re.compile(r"^/api/v1/client/events/cloudflare-token/([^/]+)/uploader-login$")
# The account of the documented sign-in (other user names work with the password too).
EVENT_ID = "100"
USERNAME = "jane-doe"
PASSWORD = "secret1"


def credentials(tag):
    return {
        "accessKeyId": f"AKID-{tag}",
        "secretAccessKey": f"SECRET-{tag}",
        "sessionToken": f"TOKEN-{tag}",
    }


def download_tokens():
    return {
        "raw_images": {
            "bucket": "event-raw",
            "paths": ["events/100/raw/"],
            "token": {"result": credentials("raw")},
        },
        "processed_images": {
            "bucket": "event-processed",
            "paths": ["events/100/processed/"],
            "token": {"result": credentials("processed")},
        },
    }


class Handler(BaseHTTPRequestHandler):
    server_version = "FakeBackend/1"
    allowed_origins = ("app://localhost",)
    seen = []
    seen_lock = threading.Lock()

    def log_message(self, fmt, *args):  # quiet: the tests read the recorder instead
        pass

    def cors(self):
        origin = self.headers.get("Origin")
        if origin and origin in self.allowed_origins:
            self.send_header("Access-Control-Allow-Origin", origin)
            self.send_header("Vary", "Origin")

    def reply(self, status, body=b"", content_type=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            content_type = content_type or "application/json"
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.cors()
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_OPTIONS(self):
        self.send_response(204)
        self.cors()
        self.send_header("Access-Control-Allow-Methods", "POST, OPTIONS")
        self.send_header("Access-Control-Allow-Headers", "Content-Type")
        self.send_header("Access-Control-Max-Age", "600")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        if self.path == "/__requests":
            with self.seen_lock:
                self.reply(200, list(self.seen))
        else:
            self.reply(404, {"message": "Not found"})

    def do_DELETE(self):
        if self.path == "/__requests":
            with self.seen_lock:
                self.seen.clear()
            self.reply(204)
        else:
            self.reply(404, {"message": "Not found"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        text = self.rfile.read(length).decode("utf-8", "replace")
        with self.seen_lock:
            self.seen.append(
                {"method": "POST", "path": self.path, "headers": dict(self.headers.items()), "body": text}
            )
        match = SIGN_IN.match(self.path)
        if not match:
            self.reply(404, {"message": "Not found"})
            return
        event_id = match.group(1)
        if event_id == "500":
            self.reply(500)
            return
        if event_id == "502":
            self.reply(502, "<html>bad gateway</html>", "application/json")
            return
        if event_id == "403":
            self.reply(403, "Forbidden\n", "text/plain")
            return
        if event_id == "201":
            self.reply(200, {"success": False, "message": "  Event closed  "})
            return
        try:
            body = json.loads(text)
        except ValueError:
            self.reply(400, {"error": "Body is not JSON"})
            return
        if not isinstance(body, dict) or body.get("password") != PASSWORD:
            self.reply(401, {"message": "Invalid credentials"})
            return
        if event_id == "202":
            self.reply(200, {"success": True, "download_tokens": download_tokens()})
            return
        reply = {"success": True, "result": credentials("upload")}
        if event_id == "205":
            reply["event_info"] = {"event_name": "Spring Gala", "event_date": "2025-03-04"}
        elif event_id != "204":
            reply["event_info"] = {"event_name": "Harbour Wedding", "event_date": "2025-06-14T15:30:00Z"}
            reply["download_tokens"] = download_tokens()
        self.reply(200, reply)


def default_port():
    """The port of the backend address that development and test builds of the page carry."""
    config = Path(__file__).resolve().parents[2] / "config" / "deployment.json"
    try:
        return urlsplit(json.loads(config.read_text())["backend_base_url"]).port or 80
    except (OSError, ValueError, KeyError):
        return 18470


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=default_port())
    parser.add_argument("--allow-origin", action="append", default=None)
    args = parser.parse_args()
    if args.allow_origin:
        Handler.allowed_origins = tuple(args.allow_origin)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print(f"listening on http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
