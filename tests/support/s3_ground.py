#!/usr/bin/env python3
"""Local S3 test ground: moto in server mode behind two fronts of ours, all on 127.0.0.1.

    client -> fault front -> verifying front -> moto

The verifying front re-signs every request with botocore from the headers the request
names in its SignedHeaders, and refuses a mismatch with 403 SignatureDoesNotMatch, so every
request that reaches moto carries a signature botocore agrees with. It also refuses a path
or query that is not in canonical percent-encoded form, and a body whose SHA-256 does not
match x-amz-content-sha256. It requires x-amz-security-token on every request, signed; for
the token-less credentials its value is the empty text.

The fault front forwards to the verifying front unless a fault rule matches; it records
every request (method, path, query, start and end times, status, the fault applied).

A control server takes JSON:
    POST /faults   {"rules": [rule, ...]}   replaces the rules
    GET  /requests                          the fault front's records
    POST /reset                             clears rules and records
    POST /bucket   {"name": ...}            creates a bucket in moto
    GET  /held?count=N                      waits until N requests are held (hold or stall),
                                            at most 120 s; answers {"held": n}
    POST /release                           lets held requests go on: a hold is forwarded,
                                            a stall ends with RST
    POST /seed     {"bucket", "objects": [{"key", "body", "metadata"}]}
Actions: status (answer an S3 error), reset (RST, no answer), reset_body (half the body,
then RST), slow (body in chunks with pauses), stall (say nothing until
POST /release or /reset, then RST), hold (read the body, then wait until POST /release
and forward, or until /reset and RST), delay (wait, then forward), drop_etag (forward, remove ETag),
truncated_no_token (forward a listing marked truncated, without its continuation token), error_200 (200 with an <Error> body),
echo_credentials (403 quoting the request's credentials back, see echo_credentials),
late (forward, so the store acts on the request, then keep the answer back: "delay_ms" long,
or without it until POST /release, which answers, or /reset, which sends RST), cut_head
(forward, then send the first "bytes" bytes of the answer's head and RST: 0 loses the
whole answer of a request the store carried out), stop_reading (read the first "bytes" bytes
of the request's body, then neither read nor answer until POST /release or /reset: RST).
A rule: {"method": "PUT", "path": "regex", "query": "substring", "skip": 0, "count": 1,
         "action": "status"|"reset"|"reset_body"|"slow"|"stall"|"hold"|"delay"|"drop_etag"
                   |"truncated_no_token"|"error_200"|"echo_credentials"|"late"|"cut_head"
                   |"stop_reading",
         "status": 503, "code": "ServiceUnavailable", "chunk": 1024, "delay_ms": 50}
A record's "end" is the moment before the last byte of its answer (or the RST) went out, so a
request that a client sends once it has the answer starts after the end of that one.

The fault front takes a free port, or the one given with --fault-port N (the address
that a program's configuration names, such as the download account endpoint).

On start one JSON line goes to standard output with the ports; the ground runs until its
standard input closes, so it never outlives the test process that started it.
"""
import hashlib
import hmac
import http.client
import json
import re
import socket
import struct
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote, unquote
from xml.sax.saxutils import escape

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from moto.server import ThreadedMotoServer

# access key -> (secret, session token; the empty text: an empty token header is expected)
CREDENTIALS = {
    "AKIDGROUNDTOKEN": ("ground/secret+key=1", "ground-session-token/+="),
    "AKIDGROUNDPLAIN": ("ground/secret+key=2", ""),
    # What tests/fakes/backend.py hands out at sign-in, so the page's own sign-in reaches the ground.
    "AKID-upload": ("SECRET-upload", "TOKEN-upload"),
}

HOP_HEADERS = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade",
               "proxy-connection", "content-length"}


def error_xml(code, message, rid=None, host_id=None):
    rid = rid or uuid.uuid4().hex[:16].upper()
    body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message>'
            '<RequestId>%s</RequestId>%s</Error>'
            % (escape(code), escape(message), escape(rid),
               "<HostId>%s</HostId>" % escape(host_id) if host_id else ""))
    return body.encode(), rid


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        # Headers and body leave in separate writes; without this, Nagle's rule and the
        # peer's delayed ACK hold each answer back ~40 ms.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        chunks = []
        while n > 0:
            c = self.rfile.read(min(n, 1 << 20))
            if not c:
                break
            chunks.append(c)
            n -= len(c)
        return b"".join(chunks)

    def answer(self, status, body=b"", headers=(), rid=None):
        # A HEAD answer keeps the upstream Content-Length; others count the body sent.
        head = self.command == "HEAD"
        self.send_response(status)
        for k, v in headers:
            if k.lower() != "content-length" or head:
                self.send_header(k, v)
        if rid:
            self.send_header("x-amz-request-id", rid)
        if not head or not any(k.lower() == "content-length" for k, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.mark_answered()
        self.end_headers()
        if self.command != "HEAD":
            self.mark_answered()
            self.wfile.write(body)

    def mark_answered(self):
        # Called before each write of an answer: the last call precedes its last byte.
        self.answered_at = time.monotonic()

    def answer_error(self, status, code, message):
        body, rid = error_xml(code, message)
        self.answer(status, body, [("Content-Type", "application/xml")], rid)

    def forward(self, port, body):
        # As long as a client waits for a store that assembles a large upload.
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=900)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_HEADERS}
        headers["Content-Length"] = str(len(body))
        conn.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
        for k, v in headers.items():
            conn.putheader(k, v)
        conn.endheaders(body if body else None)
        resp = conn.getresponse()
        data = resp.read()
        out_headers = [(k, v) for k, v in resp.getheaders()
                       if k.lower() not in HOP_HEADERS or k.lower() == "content-length"]
        conn.close()
        return resp.status, out_headers, data

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = lambda self: self.handle_one()


class VerifyingHandler(Handler):
    """Checks the signature with botocore, then passes the request to moto."""

    def handle_one(self):
        body = self.read_body()
        problem = self.verify(body)
        self.server.record(self.command, self.path, problem)
        if problem:
            status, code, message = problem
            self.answer_error(status, code, message)
            return
        status, headers, data = self.forward(self.server.moto_port, body)
        if self.command in ("PUT", "POST") and status == 200:
            self.keep_underscored_metadata()
        self.answer(status, data, headers)

    def keep_underscored_metadata(self):
        """moto's HTTP layer (werkzeug) drops request headers whose names hold "_", such as
        x-amz-meta-md5_raw; store those entries on the object in moto's backend directly."""
        raw_path, _, query = self.path.partition("?")
        if "partNumber=" in query or "uploadId=" in query:
            return
        extra = {k.lower(): v for k, v in self.headers.items()
                 if k.lower().startswith("x-amz-meta-") and "_" in k}
        if not extra:
            return
        from moto.core.models import DEFAULT_ACCOUNT_ID
        from moto.s3.models import s3_backends
        backend = s3_backends[DEFAULT_ACCOUNT_ID]["aws"]
        bucket, _, key = unquote(raw_path)[1:].partition("/")
        if "uploads=" in query:
            for mp in backend.get_bucket(bucket).multiparts.values():
                if mp.key_name == key:
                    mp.metadata.update(extra)
            return
        obj = backend.get_object(bucket, key)
        if obj is not None:
            obj.set_metadata(extra)

    def verify(self, body):
        auth = self.headers.get("Authorization", "")
        m = re.fullmatch(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, "
                         r"SignedHeaders=([^,]+), Signature=([0-9a-f]{64})", auth)
        if not m:
            return 403, "AccessDenied", "The authorization header is missing or malformed."
        access, date, region, service, signed, signature = m.groups()
        if access not in CREDENTIALS:
            return 403, "InvalidAccessKeyId", "The access key ID does not exist in our records."
        secret, token = CREDENTIALS[access]
        if region != "auto" or service != "s3":
            return 403, "SignatureDoesNotMatch", "Wrong credential scope."
        names = signed.split(";")
        for required in ("host", "x-amz-content-sha256", "x-amz-date"):
            if required not in names:
                return 403, "AccessDenied", "%s must be signed." % required
        for h in self.headers.keys():
            lh = h.lower()
            if (lh.startswith("x-amz-") and lh not in names):
                return 403, "AccessDenied", "Header %s is not signed." % lh
        sent_token = self.headers.get("x-amz-security-token")
        if sent_token is None:
            return 403, "AccessDenied", "x-amz-security-token must be sent."
        if sent_token != token:
            return 403, "InvalidToken", "The provided token is malformed or otherwise invalid."
        amz_date = self.headers.get("x-amz-date", "")
        if amz_date[:8] != date:
            return 403, "SignatureDoesNotMatch", "Date and credential scope differ."
        payload = self.headers.get("x-amz-content-sha256", "")
        if payload != "UNSIGNED-PAYLOAD" and payload != hashlib.sha256(body).hexdigest():
            return 400, "XAmzContentSHA256Mismatch", "The provided x-amz-content-sha256 does not match."

        raw_path, _, raw_query = self.path.partition("?")
        canonical_path = quote(unquote(raw_path), safe="/~")
        if canonical_path != raw_path:
            return 400, "NonCanonicalPath", "The request path is not in canonical encoded form."
        params = []
        if raw_query:
            for pair in raw_query.split("&"):
                k, _, v = pair.partition("=")
                params.append((unquote(k), unquote(v)))
            canonical_query = "&".join(sorted(
                "%s=%s" % (quote(k, safe="-_.~"), quote(v, safe="-_.~")) for k, v in params))
            if canonical_query != raw_query:
                return 400, "NonCanonicalQuery", "The query is not in canonical encoded form."

        class Reference(SigV4Auth):
            def _normalize_url_path(self, path):
                return quote(unquote(path), safe="/~")

            def headers_to_sign(inner, request):
                from botocore.compat import HTTPHeaders
                hm = HTTPHeaders()
                for n in names:
                    for v in self.headers.get_all(n) or []:
                        hm[n] = v
                return hm

        request = AWSRequest(method=self.command, url="http://ground" + raw_path, data=body,
                             params=params)
        for n in names:
            for v in self.headers.get_all(n) or []:
                request.headers[n] = v
        ref = Reference(Credentials(access, secret, token), "s3", "auto")
        request.context["timestamp"] = amz_date
        canonical = ref.canonical_request(request)
        expected = ref.signature(ref.string_to_sign(request, canonical), request)
        if not hmac.compare_digest(expected, signature):
            return 403, "SignatureDoesNotMatch", ("The request signature we calculated does not "
                                                  "match the signature you provided. Check your "
                                                  "key and signing method.")
        return None


class FaultHandler(Handler):
    def handle_one(self):
        start = time.monotonic()
        self.answered_at = None
        self.server.begin()
        try:
            rule = self.server.match(self.command, self.path)
            action = rule["action"] if rule else None
            if action == "stop_reading":
                # A peer gone dead in the middle of a body: nothing more is read or said.
                self.rfile.read(min(rule.get("bytes", 0), int(self.headers.get("Content-Length") or 0)))
                self.server.park()
                self.reset()
                self.server.record_fault(self.command, self.path, start, time.monotonic(), 0, action, 0)
                return
            body = self.read_body()
            status = 0
            try:
                status = self.apply(rule, action, body)
            finally:
                end = self.answered_at if self.answered_at is not None else time.monotonic()
                self.server.record_fault(self.command, self.path, start, end, status, action,
                                         len(body))
        finally:
            self.server.end()

    def apply(self, rule, action, body):
        if action == "status":
            code = rule.get("code", "InternalError" if rule.get("status", 500) == 500
                            else "ServiceUnavailable")
            self.answer_error(rule.get("status", 500), code, "Injected failure.")
            return rule.get("status", 500)
        if action == "reset":
            self.reset()
            return 0
        if action == "error_200":
            data, rid = error_xml(rule.get("code", "InternalError"),
                                  "We encountered an internal error. Please try again.")
            self.answer(200, data, [("Content-Type", "application/xml")], rid)
            return 200
        if action == "echo_credentials":
            self.echo_credentials()
            return 403
        if action == "stall":
            self.server.park()
            self.reset()
            return 0
        if action == "hold" and self.server.park() == "reset":
            self.reset()
            return 0
        if action == "delay":
            time.sleep(rule.get("delay_ms", 100) / 1000.0)
        status, headers, data = self.forward(self.server.next_port, body)
        if action == "late":
            if "delay_ms" in rule:
                time.sleep(rule["delay_ms"] / 1000.0)
            elif self.server.park() == "reset":
                self.reset()
                return 0
        if action == "cut_head":
            head = "HTTP/1.1 %d %s\r\n" % (status, self.responses.get(status, ("",))[0])
            head += "".join("%s: %s\r\n" % (k, v) for k, v in headers if k.lower() != "content-length")
            head += "Content-Length: %d\r\n\r\n" % len(data)
            self.mark_answered()
            self.wfile.write(head.encode("latin-1")[:rule.get("bytes", 0)])
            self.wfile.flush()
            self.reset()
            return status
        if action == "drop_etag":
            headers = [(k, v) for k, v in headers if k.lower() != "etag"]
        if action == "truncated_no_token":
            data = re.sub(rb"<NextContinuationToken>[^<]*</NextContinuationToken>", b"", data)
            data = data.replace(b"<IsTruncated>false</IsTruncated>", b"<IsTruncated>true</IsTruncated>")
        if action in ("slow", "reset_body"):
            self.send_response(status)
            for k, v in headers:
                if k.lower() != "content-length":
                    self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            chunk = rule.get("chunk", 1024)
            limit = len(data) // 2 if action == "reset_body" else len(data)
            sent = 0
            while sent < limit:
                self.mark_answered()
                self.wfile.write(data[sent:min(limit, sent + chunk)])
                self.wfile.flush()
                sent += chunk
                time.sleep(rule.get("delay_ms", 50) / 1000.0)
            if action == "reset_body":
                self.reset()
            return status
        self.answer(status, data, headers)
        return status

    def echo_credentials(self):
        """A 403 that quotes the request's credentials back in every field a client may show:
        the session token in Code; the Authorization header, the token and the secret in
        Message, with a second copy of the secret across its 400th character; token, secret
        and access key in RequestId (body and x-amz-request-id header, which is all a HEAD
        answer has); secret and signature in HostId (body and x-amz-id-2)."""
        auth = self.headers.get("Authorization", "")
        m = re.search(r"Credential=([^/]+)/.*Signature=(\w+)", auth)
        access, signature = m.groups() if m else ("", "")
        secret, token = CREDENTIALS.get(access, ("", ""))
        echo = "Access denied for Authorization: %s, x-amz-security-token: %s, secret %s. " % (
            auth, token, secret)
        message = echo + "." * max(0, 400 - len(echo) - len(secret) // 2) + secret + " (end)"
        rid = token + secret + access
        host_id = "Signature=" + signature + " " + secret
        body, _ = error_xml("AccessDenied" + token, message, rid, host_id)
        self.answer(403, body, [("Content-Type", "application/xml"), ("x-amz-id-2", host_id)],
                    rid)

    def reset(self):
        # SO_LINGER 0: close() sends RST instead of FIN.
        self.mark_answered()
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.connection.close()


class Front(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, handler, port=0):
        super().__init__(("127.0.0.1", port), handler)
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.records = []
        self.rules = []
        self.in_flight = 0
        self.parked = []  # outcome slots of the requests held now

    def record(self, method, path, problem):
        with self.lock:
            self.records.append({"method": method, "path": path,
                                 "refused": problem[1] if problem else None})

    # Requests being handled: a request's record is written after its answer went out, so
    # a reader of the records first waits until none is in flight. A held request does not
    # count while it is held: it has no answer yet.
    def begin(self):
        with self.lock:
            self.in_flight += 1

    def end(self):
        with self.lock:
            self.in_flight -= 1

    def wait_idle(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if self.in_flight == 0:
                    return
            time.sleep(0.005)

    def park(self):
        """Holds the calling request until release_parked; gives its outcome."""
        slot = {}
        with self.changed:
            self.parked.append(slot)
            self.in_flight -= 1
            self.changed.notify_all()
            self.changed.wait_for(lambda: "outcome" in slot)
        return slot["outcome"]

    def wait_parked(self, count, timeout):
        with self.changed:
            self.changed.wait_for(lambda: len(self.parked) >= count, timeout)
            return len(self.parked)

    def release_parked(self, outcome):
        # The released ones count as in flight again before this returns, so a reset that
        # waits for idle next sees their records land.
        with self.changed:
            for slot in self.parked:
                slot["outcome"] = outcome
            self.in_flight += len(self.parked)
            self.parked = []
            self.changed.notify_all()

    def record_fault(self, method, path, start, end, status, action, body_len):
        with self.lock:
            self.records.append({"method": method, "path": path, "start": start, "end": end,
                                 "status": status, "fault": action, "body_bytes": body_len})

    def match(self, method, path):
        with self.lock:
            for rule in self.rules:
                if rule.get("method") and rule["method"] != method:
                    continue
                raw_path, _, query = path.partition("?")
                if rule.get("path") and not re.search(rule["path"], raw_path):
                    continue
                if rule.get("query") and rule["query"] not in query:
                    continue
                if rule.get("skip", 0) > 0:
                    rule["skip"] -= 1
                    continue
                if rule.get("count", 1) <= 0:
                    continue
                rule["count"] = rule.get("count", 1) - 1
                return dict(rule)
        return None


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, obj):
        data = json.dumps(obj).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        fault, verify = self.server.fronts
        if self.path == "/requests":
            fault.wait_idle(2.0)
            with fault.lock:
                self.reply(list(fault.records))
        elif self.path.startswith("/held?count="):
            self.reply({"held": fault.wait_parked(int(self.path.partition("=")[2]), 120.0)})
        elif self.path == "/verified":
            with verify.lock:
                self.reply(list(verify.records))
        else:
            self.reply({})

    def do_POST(self):
        fault, verify = self.server.fronts
        n = int(self.headers.get("Content-Length") or 0)
        payload = json.loads(self.rfile.read(n) or b"{}")
        if self.path == "/faults":
            with fault.lock:
                fault.rules = payload.get("rules", [])
        elif self.path == "/bucket":
            create_bucket(payload["name"])
        elif self.path == "/seed":
            seed(payload)
        elif self.path == "/release":
            fault.release_parked("release")
        elif self.path == "/reset":
            fault.release_parked("reset")
            fault.wait_idle(2.0)  # records of answered requests land before they are cleared
            for f in (fault, verify):
                with f.lock:
                    f.rules = []
                    f.records = []
        self.reply({"ok": True})


def seed(payload):
    """Puts objects straight into moto's backend: fast set-up of large listings. A body is
    text or bytes."""
    from moto.core.models import DEFAULT_ACCOUNT_ID
    from moto.s3.models import s3_backends
    backend = s3_backends[DEFAULT_ACCOUNT_ID]["aws"]
    for o in payload["objects"]:
        body = o.get("body", "")
        key = backend.put_object(payload["bucket"], o["key"], body.encode() if isinstance(body, str) else body)
        if o.get("metadata"):
            key.set_metadata({"x-amz-meta-" + k: v for k, v in o["metadata"].items()})


def start_moto(port=0, host="127.0.0.1"):
    """moto in server mode on host:`port` (0: a free port), quiet and without Nagle's
    delay on its answers; the server and the port it listens on."""
    import logging
    from werkzeug.serving import WSGIRequestHandler
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    moto_setup = WSGIRequestHandler.setup

    def setup_nodelay(handler):
        moto_setup(handler)
        handler.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    # Set once per process: a second server of the same process shares the handler class.
    if not getattr(moto_setup, "nodelay", False):
        setup_nodelay.nodelay = True
        WSGIRequestHandler.setup = setup_nodelay
    moto = ThreadedMotoServer(ip_address=host, port=port, verbose=False)
    moto.start()
    return moto, moto.get_host_and_port()[1]


def create_bucket(name):
    from moto.core.models import DEFAULT_ACCOUNT_ID
    from moto.s3.models import s3_backends
    s3_backends[DEFAULT_ACCOUNT_ID]["aws"].create_bucket(name, "us-east-1")


def main():
    import os
    moto, moto_port = start_moto()

    verify = Front(VerifyingHandler)
    verify.moto_port = moto_port
    # --fault-port N: the fault front listens on that port (a configured endpoint's).
    fault_port = int(sys.argv[sys.argv.index("--fault-port") + 1]) if "--fault-port" in sys.argv else 0
    fault = Front(FaultHandler, fault_port)
    fault.next_port = verify.server_address[1]
    control = ThreadingHTTPServer(("127.0.0.1", 0), ControlHandler)
    control.daemon_threads = True
    control.fronts = (fault, verify)
    for s in (verify, fault, control):
        threading.Thread(target=s.serve_forever, daemon=True).start()

    print(json.dumps({"moto": moto_port, "verify": verify.server_address[1],
                      "fault": fault.server_address[1], "control": control.server_address[1]}),
          flush=True)
    sys.stderr = open(os.devnull, "w")
    sys.stdin.read()  # until the test process closes our standard input or ends


if __name__ == "__main__":
    main()
