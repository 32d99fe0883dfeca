#!/usr/bin/env python3
"""Stand-in update server for tests and the demo.

Listens on 127.0.0.1 only (port 0 by default) and prints "PORT <n>" on its
first output line. Ends by itself: after --idle seconds without a request,
after --max-run seconds, or when its standard input is closed.

Scenario file (JSON):
  "texts":   {"/path": {"status": 200, "body": "text", "body_hex": "..", "headers": {..}}}
  "faults":  {"/path": {"status": 500, "cut": N, "delay": S, "times": K, "ignore_range": true,
                        "slow": [chunk, pause], "redirect": "url"}}
             (faults apply to the first K requests of the path; K absent = always)
  "update":  {"/path": {"script": "BWHTTPSCR\\n...", "ssl": false}}
             the script's text ({BASE} becomes this server's address); with "ssl"
             true the header gets " SSL" and the key's first byte is taken from
             every following line.
Files below --files are served with Range and If-Range.
Uploads (parts with a file name) are saved below --uploads.
Every request goes to --journal as one JSON line.
"""
import argparse
import base64
import hashlib
import http.client
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

KEY_FIELD = b"\x02BWKEY\x03"
FIXED = b"Rk7#Qe2!wZ"

state = {"last": time.monotonic()}
lock = threading.Lock()
counts = {}


def xor(data, key):
    return bytes(b ^ key[i % len(key)] for i, b in enumerate(data))


def unescape_name(raw):
    out = bytearray()
    i = 0
    while i < len(raw):
        if raw[i] == 0x25 and i + 3 <= len(raw):
            try:
                out.append(int(raw[i + 1:i + 3], 16))
                i += 3
                continue
            except ValueError:
                pass
        out.append(raw[i])
        i += 1
    return bytes(out)


def param(header, name):
    """The raw bytes of name="..." in a Content-Disposition line."""
    key = name.encode() + b'="'
    p = header.find(key)
    if p < 0:
        return None
    p += len(key)
    e = header.find(b'"', p)
    return header[p:e]


def parse_multipart(body, boundary):
    parts = []
    delim = b"--" + boundary
    chunks = body.split(delim)
    for chunk in chunks[1:]:
        if chunk.startswith(b"--"):
            break
        if chunk.startswith(b"\r\n"):
            chunk = chunk[2:]
        head, sep, content = chunk.partition(b"\r\n\r\n")
        if not sep:
            continue
        if content.endswith(b"\r\n"):
            content = content[:-2]
        disp = b""
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-disposition:"):
                disp = line
        name = param(disp, "name")
        filename = param(disp, "filename")
        parts.append({
            "name": unescape_name(name or b""),
            "filename": None if filename is None else unescape_name(filename),
            "value": content,
        })
    return parts


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KsUpdateStandIn/1.0"

    def log_message(self, fmt, *args):
        pass

    # -- helpers ---------------------------------------------------------
    def journal(self, entry):
        cfg = self.server.cfg
        if not cfg.journal:
            return
        with lock:
            with open(cfg.journal, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def base(self):
        scheme = "https" if self.server.cfg.tls_cert else "http"
        return "%s://127.0.0.1:%d/" % (scheme, self.server.server_address[1])

    def send_body(self, status, body, headers=None, fault=None):
        fault = fault or {}
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        cut = fault.get("cut")
        data = body if cut is None else body[:cut]
        slow = fault.get("slow")
        if slow:
            chunk, pause = slow
            for i in range(0, len(data), chunk):
                self.wfile.write(data[i:i + chunk])
                self.wfile.flush()
                time.sleep(pause)
        else:
            self.wfile.write(data)
        if cut is not None:
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass

    def fault_for(self, path):
        f = self.server.scenario.get("faults", {}).get(path)
        if not f:
            return None
        with lock:
            n = counts.get(path, 0)
            counts[path] = n + 1
        times = f.get("times")
        if times is not None and n >= times:
            return None
        return f

    # -- proxy -----------------------------------------------------------
    def proxy_check(self):
        cfg = self.server.cfg
        want = "Basic " + base64.b64encode(cfg.proxy_user.encode()).decode()
        if self.headers.get("Proxy-Authorization") != want:
            self.send_response(407)
            self.send_header("Proxy-Authenticate", 'Basic realm="stand-in"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return False
        return True

    def proxy_forward(self, body):
        # Only absolute addresses on 127.0.0.1: this server never connects elsewhere.
        from urllib.parse import urlsplit
        u = urlsplit(self.path)
        if u.scheme != "http" or u.hostname != "127.0.0.1" or not u.port:
            self.send_body(502, b"bad target")
            return
        conn = http.client.HTTPConnection("127.0.0.1", u.port, timeout=30)
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("proxy-authorization", "proxy-connection", "connection")}
        path = u.path + ("?" + u.query if u.query else "")
        conn.request(self.command, path, body=body, headers=headers)
        r = conn.getresponse()
        data = r.read()
        hdrs = {k: v for k, v in r.getheaders()
                if k.lower() not in ("content-length", "connection", "transfer-encoding")}
        self.send_body(r.status, data, hdrs)
        conn.close()

    # -- requests --------------------------------------------------------
    def handle_any(self):
        state["last"] = time.monotonic()
        cfg = self.server.cfg
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        entry = {"method": self.command, "path": self.path,
                 "headers": {k: v for k, v in self.headers.items()}}
        if cfg.proxy_user is not None:
            entry["proxy"] = True
            self.journal(entry)
            if self.proxy_check():
                self.proxy_forward(body)
            return
        path = self.path.split("?", 1)[0]
        ctype = self.headers.get("Content-Type", "")
        parts = []
        if self.command == "POST" and ctype.startswith("multipart/form-data"):
            boundary = ctype.split("boundary=", 1)[1].strip().encode()
            parts = parse_multipart(body, boundary)
            entry["parts"] = [{"name_hex": p["name"].hex(), "value_hex": p["value"].hex(),
                               "filename": None if p["filename"] is None else p["filename"].decode("latin-1")}
                              for p in parts]
        elif body:
            entry["body_hex"] = body.hex()
        fault = self.fault_for(path)
        if fault:
            entry["fault"] = True
        self.journal_with_fields(entry, parts, path)

        if fault:
            if "delay" in fault:
                time.sleep(fault["delay"])
            if "redirect" in fault:
                self.send_response(302)
                self.send_header("Location", fault["redirect"])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if "status" in fault:
                self.send_body(fault["status"], b"fault %d" % fault["status"], {"Content-Type": "text/plain"})
                return

        if parts and cfg.uploads:
            for p in parts:
                if p["filename"] is not None:
                    name = os.path.basename(p["filename"].decode("latin-1").replace("\\", "/")) or "upload"
                    os.makedirs(cfg.uploads, exist_ok=True)
                    with open(os.path.join(cfg.uploads, name), "wb") as f:
                        f.write(p["value"])

        upd = self.server.scenario.get("update", {}).get(path)
        if upd is not None and self.command == "POST":
            self.answer_script(upd, parts, fault)
            return
        text = self.server.scenario.get("texts", {}).get(path)
        if text is not None:
            if "body_hex" in text:
                data = bytes.fromhex(text["body_hex"])
            else:
                data = text.get("body", "").replace("{BASE}", self.base()).encode("cp1250")
            self.send_body(text.get("status", 200), data, text.get("headers", {"Content-Type": "text/plain"}), fault)
            return
        if cfg.files:
            self.serve_file(path, fault)
            return
        self.send_body(404, b"not found", {"Content-Type": "text/plain"})

    def journal_with_fields(self, entry, parts, path):
        # The update POST: recover the key and record the fields as sent in the clear.
        key = None
        for p in parts:
            if p["name"] == KEY_FIELD and p["filename"] is None:
                key = xor(p["value"], FIXED)
        if key:
            entry["key_hex"] = key.hex()
            fields = []
            for p in parts:
                if p["name"] == KEY_FIELD or p["filename"] is not None:
                    continue
                name = bytes((b - key[0]) % 256 for b in p["name"])
                fields.append({"name_hex": name.hex(), "value_hex": xor(p["value"], key).hex()})
            entry["fields"] = fields
        self.key = key
        self.journal(entry)

    def answer_script(self, upd, parts, fault):
        text = upd.get("script", "").replace("{BASE}", self.base()).encode("cp1250")
        lines = text.split(b"\n")
        if upd.get("ssl"):
            k0 = self.key[0] if self.key else 0
            header = lines[0].rstrip(b"\r") + b" SSL"
            rest = [bytes((b - k0) % 256 for b in l.rstrip(b"\r")) for l in lines[1:]]
            text = b"\r\n".join([header] + rest)
        self.send_body(200, text, {"Content-Type": "text/plain"}, fault)

    def serve_file(self, path, fault):
        root = os.path.realpath(self.server.cfg.files)
        full = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            self.send_body(404, b"not found", {"Content-Type": "text/plain"})
            return
        st = os.stat(full)
        etag = '"%s"' % hashlib.sha1(("%d-%d" % (st.st_size, st.st_mtime_ns)).encode()).hexdigest()[:16]
        with open(full, "rb") as f:
            data = f.read()
        rng = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        ignore = fault and fault.get("ignore_range")
        if rng and rng.startswith("bytes=") and not ignore and (if_range is None or if_range == etag):
            start = int(rng[6:].split("-")[0])
            if start >= len(data):
                self.send_body(416, b"", {"Content-Range": "bytes */%d" % len(data)})
                return
            self.send_body(206, data[start:], {"ETag": etag, "Content-Type": "application/octet-stream",
                                               "Content-Range": "bytes %d-%d/%d" % (start, len(data) - 1, len(data))},
                           fault)
            return
        self.send_body(200, data, {"ETag": etag, "Content-Type": "application/octet-stream"}, fault)

    do_GET = handle_any
    do_POST = handle_any
    do_HEAD = handle_any


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--scenario")
    ap.add_argument("--files")
    ap.add_argument("--uploads")
    ap.add_argument("--journal")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--proxy-user", help="user:password; the server then acts as a proxy")
    ap.add_argument("--idle", type=float, default=120)
    ap.add_argument("--max-run", type=float, default=900)
    cfg = ap.parse_args()

    srv = ThreadingHTTPServer(("127.0.0.1", cfg.port), Handler)
    srv.daemon_threads = True
    srv.cfg = cfg
    srv.scenario = {}
    if cfg.scenario:
        with open(cfg.scenario, encoding="utf-8") as f:
            srv.scenario = json.load(f)
    if cfg.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cfg.tls_cert, cfg.tls_key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("PORT %d" % srv.server_address[1], flush=True)

    started = time.monotonic()

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except OSError:
            pass
        os._exit(0)

    def watch_time():
        while True:
            time.sleep(0.2)
            now = time.monotonic()
            if now - started > cfg.max_run or now - state["last"] > cfg.idle:
                os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Thread(target=watch_time, daemon=True).start()
    srv.serve_forever()


if __name__ == "__main__":
    main()
