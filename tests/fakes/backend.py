#!/usr/bin/env python3
"""Fake of the maker's backend: the uploader sign-in with CORS for the page's origin, the
image-list API, the admin API's download password check and image links it serves itself,
each with the failure forms its callers must word.

Run: backend.py [--port N (default: the port of backend_base_url in config/deployment.json)]
                [--also-port N ...] [--api-key KEY] [--allow-origin ORIGIN ...]
Prints "listening on http://127.0.0.1:PORT" once it accepts requests (port 0 picks a free one),
then "also listening on http://127.0.0.1:PORT" for each --also-port: every port serves the same
routes and shares one recorder.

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

Image list: GET /api/v1/processed-raw/images-to-download/{eventId}?limit=L&offset=O with the
header X-API-Key (the --api-key value, default download_api_key of config/deployment.json;
another key answers 401). An event is scripted with PUT /__events/{eventId} and a JSON body:
  count       that many generated images: uuid "{event}-{i:05d}", processed_image_link
              "{origin}/files/processed/{event}/IMG_{i:05d}.jpg", raw_image_path
              "{origin}/files/raw/{event}/day{1 + i % 2}/IMG_{i:05d}.CR2" (none when "raw" is false)
  images      instead of count: the image objects themselves, sent as given
  delay       seconds each page waits before answering (default 0)
  fail_later  every page after offset 0 answers 500
  pages       {"<offset>": {"status": S, "body": "raw text", "delay": D, "hold": true, "echo": true}}:
              a page answered as given (status default 200; body default the generated page); a
              held page waits until PUT /__release/{eventId}; an echo page answers with the
              request (headers included) as the text of event_id
An unscripted event has no images. Pages carry an extra member "note", which readers ignore.
GET /__stats answers {"max_in_flight": n, "active": [path, ...]}: the most image-list requests
seen at once, and the paths of the GET requests being answered now.

Download password: POST /api/v1/684/events/{eventId}/generate-token?type=download with the JSON
body {"password": ...}. DOWNLOAD_PASSWORD is accepted ({"success": true, ...}); another answers
{"success": false, "errors": ["Invalid password"]}. Event ids with fixed forms: "401" (status
401 with a JSON body), "bare" (only {"success": true}), "text" ({"success": "true"}), "none"
({"messages": []}), "echo" ({"success": the request, body included, as one text}).

Image links: GET /files/{path} answers file_body(path); /status/{code}/{path} answers that
status; /flaky/{n}/{path} fails the first n requests of its path with 500, then answers as
/files/{path}; /redirect-file/{path} redirects to file:///etc/passwd; /redirect-port/{port}/{path}
redirects to /files/{path} on that loopback port; /slow/{seconds}/{path} waits, then answers;
/hold/{key}/{path} waits until PUT /__release/{key}, then answers.

Download tokens: PUT /__download_tokens with a JSON body sets the download_tokens that the
account's sign-in hands out from then on (the fixed sets above until then), so a test can hand
the page credentials of its own object store.

GET /__requests answers the requests seen so far (method, path, headers, body text, port, start
and end times); DELETE /__requests forgets them, the statistics and the releases. All /__ routes are for tests
only.
"""

import argparse
import json
import re
import sys
import threading
import time
from pathlib import Path
from urllib.parse import parse_qs, unquote, urlsplit
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SIGN_IN = re.compile(r"^/api/v1/client/events/cloudflare-token/([^/]+)/uploader-login$")
# The account of the documented sign-in (other user names work with the password too).
EVENT_ID = "100"
USERNAME = "jane-doe"
PASSWORD = "secret1"
IMAGE_LIST = re.compile(r"^/api/v1/processed-raw/images-to-download/([^/?]+)$")
DOWNLOAD_AUTH = re.compile(r"^/api/v1/684/events/([^/?]+)/generate-token$")
DOWNLOAD_PASSWORD = 'Grüße "quoted" \\ back\nslash'
DEPLOYMENT = Path(__file__).resolve().parents[2] / "config" / "deployment.json"


def file_body(path):
    """The bytes served for an image link path (after /files/)."""
    return ("corvane test image " + path + "\n").encode() * 64


class ImageApi:
    """Scripted events, the in-flight count of image-list requests, and flaky-link counters."""

    lock = threading.Lock()
    events = {}
    in_flight = 0
    max_in_flight = 0
    active = []
    flaky_seen = {}
    api_key = ""

    releases = {}
    download_tokens = None  # the sets a test scripted with PUT /__download_tokens

    @classmethod
    def released(cls, event_id):
        with cls.lock:
            return cls.releases.setdefault(event_id, threading.Event())

    @classmethod
    def reset_stats(cls):
        with cls.lock:
            cls.max_in_flight = 0
            cls.flaky_seen.clear()
            cls.releases.clear()


def credentials(tag):
    return {
        "accessKeyId": f"AKID-{tag}",
        "secretAccessKey": f"SECRET-{tag}",
        "sessionToken": f"TOKEN-{tag}",
    }


def download_tokens():
    with ImageApi.lock:
        if ImageApi.download_tokens is not None:
            return json.loads(json.dumps(ImageApi.download_tokens))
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
        # What must be counted before the client can have the answer (and send its next
        # request) is counted here, before the answer goes out.
        before = getattr(self, "before_reply", None)
        if before:
            self.before_reply = None
            before()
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

    def origin(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def record(self, method, text, start):
        with self.seen_lock:
            self.seen.append(
                {
                    "method": method,
                    "path": self.path,
                    "headers": dict(self.headers.items()),
                    "body": text,
                    "port": self.server.server_address[1],
                    "start": start,
                    "end": time.monotonic(),
                }
            )

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        start = time.monotonic()
        if self.path.startswith("/__"):
            self.route_get()
            return
        with ImageApi.lock:
            ImageApi.active.append(self.path)
        try:
            self.route_get()
        finally:
            with ImageApi.lock:
                ImageApi.active.remove(self.path)
            self.record("GET", "", start)

    def route_get(self):
        url = urlsplit(self.path)
        if self.path == "/__requests":
            with self.seen_lock:
                self.reply(200, list(self.seen))
        elif self.path == "/__stats":
            with ImageApi.lock:
                self.reply(200, {"max_in_flight": ImageApi.max_in_flight, "active": list(ImageApi.active)})
        elif IMAGE_LIST.match(url.path):
            self.image_list(unquote(IMAGE_LIST.match(url.path).group(1)), parse_qs(url.query))
        elif url.path.startswith("/files/"):
            self.reply(200, file_body(url.path[len("/files/"):]), "image/jpeg")
        elif m := re.match(r"^/status/(\d+)/", url.path):
            self.reply(int(m.group(1)), {"message": "as asked"})
        elif m := re.match(r"^/flaky/(\d+)/(.+)$", url.path):
            with ImageApi.lock:
                seen = ImageApi.flaky_seen.get(url.path, 0)
                ImageApi.flaky_seen[url.path] = seen + 1
            if seen < int(m.group(1)):
                self.reply(500, {"message": "flaky"})
            else:
                self.reply(200, file_body(m.group(2)), "image/jpeg")
        elif url.path.startswith("/redirect-file/"):
            self.redirect("file:///etc/passwd")
        elif m := re.match(r"^/redirect-port/(\d+)/(.+)$", url.path):
            self.redirect(f"http://127.0.0.1:{m.group(1)}/files/{m.group(2)}")
        elif m := re.match(r"^/hold/([^/]+)/(.+)$", url.path):
            ImageApi.released(m.group(1)).wait(60)
            self.reply(200, file_body(m.group(2)), "image/jpeg")
        elif m := re.match(r"^/slow/([\d.]+)/(.+)$", url.path):
            time.sleep(float(m.group(1)))
            self.reply(200, file_body(m.group(2)), "image/jpeg")
        else:
            self.reply(404, {"message": "Not found"})

    def image_list(self, event_id, query):
        with ImageApi.lock:
            ImageApi.in_flight += 1
            ImageApi.max_in_flight = max(ImageApi.max_in_flight, ImageApi.in_flight)
            script = dict(ImageApi.events.get(event_id, {}))

        def leave():
            with ImageApi.lock:
                ImageApi.in_flight -= 1

        # The request leaves the count before its answer is written, not after: the client's
        # next request must not overlap it in the count.
        self.before_reply = leave
        try:
            if self.headers.get("X-API-Key") != ImageApi.api_key:
                self.reply(401, {"message": "Invalid API key"})
                return
            limit = int(query.get("limit", ["0"])[0])
            offset = int(query.get("offset", ["0"])[0])
            page = script.get("pages", {}).get(str(offset), {})
            time.sleep(float(page.get("delay", script.get("delay", 0))))
            if page.get("hold"):
                ImageApi.released(event_id).wait(60)
            if script.get("fail_later") and offset > 0 and not page:
                self.reply(500)
                return
            if "body" in page:
                self.reply(int(page.get("status", 200)), page["body"], "application/json")
                return
            if page.get("echo"):
                self.reply(200, {"event_id": self.echo(""), "all_images_data": []})
                return
            if page.get("status", 200) != 200:
                self.reply(int(page["status"]), {"message": "as scripted"})
                return
            if "images" in script:
                images = script["images"][offset : offset + limit]
            else:
                images = []
                for i in range(offset, min(offset + limit, int(script.get("count", 0)))):
                    image = {
                        "uuid": f"{event_id}-{i:05d}",
                        "processed_image_link": f"{self.origin()}/files/processed/{event_id}/IMG_{i:05d}.jpg",
                    }
                    if script.get("raw", True):
                        image["raw_image_path"] = f"{self.origin()}/files/raw/{event_id}/day{1 + i % 2}/IMG_{i:05d}.CR2"
                    images.append(image)
            self.reply(200, {"note": "extra", "event_id": 7, "all_images_data": images})
        finally:
            if self.before_reply:  # ended without an answer
                self.before_reply = None
                leave()

    def do_PUT(self):
        length = int(self.headers.get("Content-Length") or 0)
        text = self.rfile.read(length).decode("utf-8", "replace")
        m = re.match(r"^/__release/([^/?]+)$", self.path)
        if m:
            ImageApi.released(unquote(m.group(1))).set()
            self.reply(204)
            return
        if self.path == "/__download_tokens":
            with ImageApi.lock:
                ImageApi.download_tokens = json.loads(text)
            self.reply(204)
            return
        m = re.match(r"^/__events/([^/?]+)$", self.path)
        if not m:
            self.reply(404, {"message": "Not found"})
            return
        with ImageApi.lock:
            ImageApi.events[unquote(m.group(1))] = json.loads(text)
        self.reply(204)

    def do_DELETE(self):
        if self.path == "/__requests":
            with self.seen_lock:
                self.seen.clear()
            ImageApi.reset_stats()
            self.reply(204)
        else:
            self.reply(404, {"message": "Not found"})

    def echo(self, body):
        """The request as a text: its line, its headers and its body, as an echoing server
        sends it back."""
        return f"{self.command} {self.path}\n{self.headers}\n{body}"

    def download_auth(self, event_id, text):
        if self.headers.get("Content-Type") != "application/json":
            self.reply(415, {"message": "JSON only"})
        elif event_id == "401":
            self.reply(401, {"success": True, "errors": None, "messages": None})
        elif event_id == "bare":
            self.reply(200, {"success": True})
        elif event_id == "text":
            self.reply(200, {"success": "true"})
        elif event_id == "none":
            self.reply(200, {"messages": []})
        elif event_id == "echo":
            self.reply(200, {"success": self.echo(text)})
        else:
            try:
                password = json.loads(text).get("password")
            except (ValueError, AttributeError):
                password = None
            if password == DOWNLOAD_PASSWORD:
                self.reply(200, {"success": True, "errors": None, "messages": ["Token generated"]})
            else:
                self.reply(200, {"success": False, "errors": ["Invalid password"], "messages": None})

    def do_POST(self):
        start = time.monotonic()
        length = int(self.headers.get("Content-Length") or 0)
        text = self.rfile.read(length).decode("utf-8", "replace")
        self.record("POST", text, start)
        url = urlsplit(self.path)
        if m := DOWNLOAD_AUTH.match(url.path):
            if parse_qs(url.query).get("type") != ["download"]:
                self.reply(400, {"message": "type must be download"})
            else:
                self.download_auth(unquote(m.group(1)), text)
            return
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


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that gave up (a time-out, an abandoned request) is no fault of the fake.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


def deployment_value(key, default):
    try:
        return json.loads(DEPLOYMENT.read_text())[key]
    except (OSError, ValueError, KeyError):
        return default


def default_port():
    """The port of the backend address that development and test builds of the page carry."""
    return urlsplit(deployment_value("backend_base_url", "http://127.0.0.1:18470")).port or 80


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=default_port())
    parser.add_argument("--also-port", type=int, action="append", default=[])
    parser.add_argument("--api-key", default=None)
    parser.add_argument("--allow-origin", action="append", default=None)
    args = parser.parse_args()
    if args.allow_origin:
        Handler.allowed_origins = tuple(args.allow_origin)
    ImageApi.api_key = args.api_key or deployment_value("download_api_key", "")
    server = Server(("127.0.0.1", args.port), Handler)
    others = [Server(("127.0.0.1", port), Handler) for port in args.also_port]
    print(f"listening on http://127.0.0.1:{server.server_address[1]}", flush=True)
    for other in others:
        threading.Thread(target=other.serve_forever, daemon=True).start()
        print(f"also listening on http://127.0.0.1:{other.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        for other in others:
            other.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
