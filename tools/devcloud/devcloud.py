#!/usr/bin/python3
"""devcloud: a development stand-in for the maker's cloud service.

One aiohttp application on one port serves what the helper talks to
(the signaling WebSocket at /ws, pre-signed object-store URLs under /store/,
the log upload at /logs) and a JSON control API under /control/ through
which a test or a person watches what the helper sent and drives the
service (send messages, start relays, hand out grants, misbehave on purpose).

It is written apart from the helper's own code, so that a protocol fault
made on one side shows up against the other instead of agreeing with itself.

    ZV_SIGNALING_SECRET=... python3 tools/devcloud/devcloud.py --listen 127.0.0.1:0

The control API answers loopback clients only: it can send anything to any
connected helper.
"""

import argparse
import asyncio
import base64
import binascii
import collections
import hashlib
import hmac
import ipaddress
import logging
import json
import os
import re
import secrets
import signal
import ssl
import sys
import time
import urllib.parse

try:
    from aiohttp import web, WSMsgType
except ImportError:  # pragma: no cover - depends on the machine
    # Debian's python3-aiohttp lives with /usr/bin/python3; a python3 from
    # pyenv or a venv earlier on PATH does not see it.
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    sys.stderr.write("devcloud: python3-aiohttp is missing (scripts/setup.sh installs it)\n")
    sys.exit(2)

SECRET_ENV = "ZV_SIGNALING_SECRET"
STORE_KEY_ENV = "ZV_DEVCLOUD_STORE_KEY"
SECRET_LEN = 24

# The helper's messages are small; a generous limit still stops a runaway peer.
WS_READ_LIMIT = 16 << 20
# Frames of large artboards and 15 MiB log bundles must fit.
BODY_LIMIT = 64 << 20
# Stored objects are dropped oldest first beyond this, so a long demo stays bounded.
STORE_LIMIT = 512 << 20
EVENTS_KEPT = 200_000
# A token may be issued a little in the future (clock skew), not more:
# a token stamped in milliseconds would otherwise never expire.
IAT_LEEWAY = 300
HUGE_BODY = 100 * 1000 * 1000
HUGE_CHUNK = 64 * 1024
HUGE_PAUSE = 0.01
DEFAULT_GET_TTL = 3600
MAX_GRANTS = 1000

_B64URL = re.compile(r"^[A-Za-z0-9_-]*$")


def log(msg, **attrs):
    line = {"time": round(time.time(), 3), "msg": msg}
    line.update(attrs)
    sys.stderr.write(json.dumps(line, ensure_ascii=False) + "\n")
    sys.stderr.flush()


class TokenError(Exception):
    """Why a token was refused; str() is the reason recorded in events."""


def _b64url_decode(part):
    # Tokens carry base64url without padding; padding or other characters
    # mean the issuer encoded it wrongly, which is worth refusing loudly.
    if not _B64URL.match(part) or len(part) % 4 == 1:
        raise TokenError("malformed")
    try:
        return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))
    except (binascii.Error, ValueError):
        raise TokenError("malformed")


def _b64url_encode(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode("ascii")


def make_token(secret, sub, iat, exp, header=b'{"alg":"HS256","typ":"JWT"}', claims=None):
    """An HS256 token; the self-test and demos use it to play the helper."""
    if claims is None:
        claims = json.dumps({"sub": sub, "iat": iat, "exp": exp}, separators=(",", ":")).encode()
    signing_input = _b64url_encode(header) + "." + _b64url_encode(claims)
    sig = hmac.new(secret, signing_input.encode("ascii"), hashlib.sha256).digest()
    return signing_input + "." + _b64url_encode(sig)


def verify_token(secret, token, now):
    """Returns the token's details, or raises TokenError with the reason:
    missing, malformed, bad algorithm, bad signature, expired, issued in the future."""
    if not token:
        raise TokenError("missing")
    parts = token.split(".")
    if len(parts) != 3:
        raise TokenError("malformed")
    header_raw, claims_raw, sig = (_b64url_decode(p) for p in parts)
    try:
        header = json.loads(header_raw)
    except ValueError:
        raise TokenError("malformed")
    if not isinstance(header, dict):
        raise TokenError("malformed")
    # Checking the algorithm before the signature keeps "none" and friends out.
    if header.get("alg") != "HS256":
        raise TokenError("bad algorithm")
    want = hmac.new(secret, (parts[0] + "." + parts[1]).encode("ascii"), hashlib.sha256).digest()
    if not hmac.compare_digest(want, sig):
        raise TokenError("bad signature")
    try:
        claims = json.loads(claims_raw)
    except ValueError:
        raise TokenError("malformed")
    if not isinstance(claims, dict):
        raise TokenError("malformed")
    sub, iat, exp = claims.get("sub"), claims.get("iat"), claims.get("exp")
    if not isinstance(sub, str) or not _is_int(iat) or not _is_int(exp):
        raise TokenError("malformed")
    if exp <= now:
        raise TokenError("expired")
    if iat > now + IAT_LEEWAY:
        raise TokenError("issued in the future")
    return {
        "sub": sub, "iat": iat, "exp": exp,
        # The exact texts, so a test can check the issuer's encoding and key order.
        "header": header_raw.decode("utf-8", "replace"),
        "claims": claims_raw.decode("utf-8", "replace"),
    }


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def store_signature(key, method, obj_key, expires):
    msg = (method + "\n" + obj_key + "\n" + str(expires)).encode("utf-8")
    return hmac.new(key, msg, hashlib.sha256).hexdigest()


def _is_loopback(remote):
    if not remote:
        return False
    try:
        addr = ipaddress.ip_address(remote.split("%")[0])
    except ValueError:
        return False
    if isinstance(addr, ipaddress.IPv6Address) and addr.ipv4_mapped:
        addr = addr.ipv4_mapped
    return addr.is_loopback


class Conn:
    def __init__(self, cid, claims, ws, transport):
        self.id = cid
        self.claims = claims
        self.ws = ws
        self.transport = transport
        self.open = True
        self.tool = None
        self.register = None
        self.registers = 0
        self.relay = None  # dict: relaySessionId, autoGrant, expiresInSec, grantTtl

    def view(self):
        return {
            "id": self.id, "sub": self.claims["sub"], "iat": self.claims["iat"], "exp": self.claims["exp"],
            "open": self.open, "tool": self.tool, "register": self.register, "registers": self.registers,
            "relay": self.relay,
        }


class DevCloud:
    def __init__(self, secret, store_key):
        self.secret = secret
        self.store_key = store_key
        self.events = collections.deque(maxlen=EVENTS_KEPT)
        self.seq = 0
        self.changed = asyncio.Condition()
        self.conns = {}
        self.next_conn = 1
        self.grant_seq = 0
        self.objects = collections.OrderedDict()
        self.stored_bytes = 0
        self.logs = {}
        self.next_log = 1
        self.store_mode = "ok"
        self.base_url = ""
        self.stopping = asyncio.Event()

    # ---- events

    async def record(self, kind, conn=None, **fields):
        self.seq += 1
        ev = {"seq": self.seq, "time": time.time(), "kind": kind}
        if conn is not None:
            ev["conn"] = conn
        ev.update(fields)
        self.events.append(ev)
        async with self.changed:
            self.changed.notify_all()
        return ev

    # ---- signed URLs

    def signed_url(self, method, obj_key, ttl):
        expires = int(time.time()) + int(ttl)
        sig = store_signature(self.store_key, method, obj_key, expires)
        # The signature covers the key itself; the URL carries it escaped.
        path = urllib.parse.quote(obj_key, safe="/-_.~")
        return "%s/store/%s?expires=%d&sig=%s" % (self.base_url, path, expires, sig)

    def new_grants(self, count, ttl, prefix):
        out = []
        for _ in range(count):
            self.grant_seq += 1
            key = "%s/%d-%s.bin" % (prefix, self.grant_seq, secrets.token_hex(4))
            out.append({"seq": self.grant_seq, "key": key,
                        "putUrl": self.signed_url("PUT", key, ttl),
                        "getUrl": self.signed_url("GET", key, ttl)})
        return out

    def _check_signature(self, request, method, obj_key):
        expires = request.query.get("expires", "")
        sig = request.query.get("sig", "")
        if not re.fullmatch(r"-?[0-9]{1,20}", expires):
            return "bad expires"
        want = store_signature(self.store_key, method, obj_key, expires)
        if not hmac.compare_digest(want, sig.lower()):
            return "bad signature"
        if int(expires) <= time.time():
            return "expired"
        return None

    def _put_object(self, obj_key, body):
        old = self.objects.pop(obj_key, None)
        if old is not None:
            self.stored_bytes -= len(old)
        self.objects[obj_key] = body
        self.stored_bytes += len(body)
        while self.stored_bytes > STORE_LIMIT and len(self.objects) > 1:
            _, dropped = self.objects.popitem(last=False)
            self.stored_bytes -= len(dropped)

    # ---- signaling WebSocket

    async def handle_ws(self, request):
        try:
            claims = verify_token(self.secret, request.query.get("token", ""), time.time())
        except TokenError as e:
            await self.record("refused", reason=str(e), path="/ws", remote=request.remote)
            log("signaling connection refused", reason=str(e), remote=request.remote)
            return web.Response(status=401, text="unauthorized: %s\n" % e)
        ws = web.WebSocketResponse(max_msg_size=WS_READ_LIMIT, autoping=True)
        await ws.prepare(request)
        cid = self.next_conn
        self.next_conn += 1
        conn = Conn(cid, claims, ws, request.transport)
        self.conns[cid] = conn
        await self.record("connect", conn=cid, sub=claims["sub"], iat=claims["iat"], exp=claims["exp"],
                          header=claims["header"], claims=claims["claims"])
        log("signaling connected", conn=cid, sub=claims["sub"])
        try:
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    await self._on_text(conn, msg.data)
                elif msg.type == WSMsgType.BINARY:
                    await self.record("recv", conn=cid, binary=len(msg.data))
                elif msg.type == WSMsgType.ERROR:
                    break
        finally:
            conn.open = False
            conn.relay = None
            await self.record("close", conn=cid, code=ws.close_code)
            log("signaling closed", conn=cid, code=ws.close_code)
        return ws

    async def _on_text(self, conn, text):
        try:
            message = json.loads(text)
        except ValueError:
            await self.record("recv", conn=conn.id, raw=text)
            return
        extra = {}
        mtype = message.get("type") if isinstance(message, dict) else None
        payload = message.get("payload") if isinstance(message, dict) else None
        if not isinstance(payload, dict):
            payload = {}
        if mtype == "register_plugin":
            conn.registers += 1
            conn.register = payload
            tool = payload.get("tool")
            conn.tool = tool if isinstance(tool, str) else None
        elif mtype == "relay_frame_ready":
            key = payload.get("key")
            if isinstance(key, str) and key:
                extra["getUrl"] = self.signed_url("GET", key, DEFAULT_GET_TTL)
        await self.record("recv", conn=conn.id, message=message, **extra)
        if mtype == "relay_grant_request" and conn.relay and conn.relay.get("autoGrant"):
            count = payload.get("count")
            if not _is_int(count) or count <= 0:
                count = 20
            count = min(count, MAX_GRANTS)
            # Keys are ours: the session id a test chose may hold any character.
            session = re.sub(r"[^A-Za-z0-9_.-]", "_", conn.relay["relaySessionId"])[:64]
            grants = self.new_grants(count, conn.relay["grantTtl"], "relay/" + session)
            answer = {"type": "relay_grant", "payload": {
                "relaySessionId": conn.relay["relaySessionId"],
                "grants": [{"seq": g["seq"], "key": g["key"], "putUrl": g["putUrl"]} for g in grants],
                "expiresInSec": conn.relay["expiresInSec"],
            }}
            await self._send(conn, json.dumps(answer))

    async def _send(self, conn, text):
        try:
            await conn.ws.send_str(text)
        except (ConnectionError, RuntimeError) as e:
            log("send failed", conn=conn.id, err=str(e))
            return False
        await self.record("sent", conn=conn.id, text=text if len(text) <= 4096 else None, bytes=len(text))
        return True

    # ---- object store

    async def handle_put(self, request):
        obj_key = request.match_info["key"]
        mode = self.store_mode
        body = await request.read()
        refusal = self._check_signature(request, "PUT", obj_key)
        if refusal:
            await self.record("put", key=obj_key, bytes=len(body), status=403, reason=refusal)
            return web.Response(status=403, text=refusal + "\n")
        if mode == "forbidden":
            await self.record("put", key=obj_key, bytes=len(body), status=403, reason="mode forbidden")
            return web.Response(status=403, text="AccessDenied\n")
        if mode == "hang":
            # Status 0: no answer will come. The request stays open until the
            # client gives up or the service stops.
            await self.record("put", key=obj_key, bytes=len(body), status=0, reason="mode hang")
            await self.stopping.wait()
            return web.Response(status=503)
        if mode == "huge":
            await self.record("put", key=obj_key, bytes=len(body), status=500, reason="mode huge")
            return await self._huge_answer(request)
        self._put_object(obj_key, body)
        await self.record("put", key=obj_key, bytes=len(body), status=200)
        return web.Response(status=200)

    async def _huge_answer(self, request):
        resp = web.StreamResponse(status=500)
        resp.content_length = HUGE_BODY
        resp.content_type = "text/plain"
        await resp.prepare(request)
        chunk = b"x" * HUGE_CHUNK
        sent = 0
        try:
            while sent < HUGE_BODY and not self.stopping.is_set():
                n = min(HUGE_CHUNK, HUGE_BODY - sent)
                await resp.write(chunk[:n])
                sent += n
                await asyncio.sleep(HUGE_PAUSE)
        except (ConnectionError, asyncio.CancelledError):
            log("huge answer cut short by the client", sent=sent)
            raise
        return resp

    async def handle_get(self, request):
        obj_key = request.match_info["key"]
        refusal = self._check_signature(request, "GET", obj_key)
        if refusal:
            await self.record("get", key=obj_key, status=403, reason=refusal)
            return web.Response(status=403, text=refusal + "\n")
        body = self.objects.get(obj_key)
        if body is None:
            await self.record("get", key=obj_key, status=404)
            return web.Response(status=404, text="no such object\n")
        await self.record("get", key=obj_key, status=200, bytes=len(body))
        return web.Response(status=200, body=body, content_type="application/octet-stream")

    # ---- log upload

    async def handle_logs(self, request):
        try:
            claims = verify_token(self.secret, request.query.get("token", ""), time.time())
        except TokenError as e:
            await self.record("refused", reason=str(e), path="/logs", remote=request.remote)
            return web.Response(status=401, text="unauthorized: %s\n" % e)
        body = await request.read()
        device = request.query.get("device", "")
        # The name is ours, never the caller's text: it may later become a file name.
        name = "logs-%d-%s.txt" % (self.next_log, re.sub(r"[^A-Za-z0-9_.-]", "_", device)[:64] or "unknown")
        self.next_log += 1
        self.logs[name] = body
        await self.record("logs", device=device, bytes=len(body), stored=name, sub=claims["sub"],
                          contentType=request.headers.get("Content-Type", ""))
        return web.json_response({"stored": name})

    # ---- control API

    @web.middleware
    async def loopback_only(self, request, handler):
        if request.path.startswith("/control/") and not _is_loopback(request.remote):
            return web.json_response({"error": "control API is for loopback clients"}, status=403)
        return await handler(request)

    def _find_open(self, body):
        if "conn" in body:
            conn = self.conns.get(body["conn"]) if _is_int(body["conn"]) else None
        elif isinstance(body.get("tool"), str):
            found = [c for c in self.conns.values() if c.open and c.tool == body["tool"]]
            conn = found[-1] if found else None
        else:
            conn = None
        return conn if conn is not None and conn.open else None

    async def _json_body(self, request):
        try:
            body = await request.json()
        except ValueError:
            raise web.HTTPBadRequest(text='{"error":"body is not JSON"}', content_type="application/json")
        if not isinstance(body, dict):
            raise web.HTTPBadRequest(text='{"error":"body is not a JSON object"}', content_type="application/json")
        return body

    @staticmethod
    def _not_found():
        return web.json_response({"error": "no such open connection"}, status=404)

    async def control_connections(self, request):
        return web.json_response({"connections": [c.view() for c in self.conns.values()]})

    async def control_events(self, request):
        try:
            after = int(request.query.get("after", "0"))
            wait = min(float(request.query.get("wait", "0")), 120.0)
        except ValueError:
            return web.json_response({"error": "after and wait are numbers"}, status=400)
        kinds = set(filter(None, request.query.get("kind", "").split(",")))
        conn = request.query.get("conn")

        def matching():
            return [e for e in self.events if e["seq"] > after
                    and (not kinds or e["kind"] in kinds)
                    and (conn is None or str(e.get("conn")) == conn)]

        found = matching()
        if not found and wait > 0:
            deadline = time.monotonic() + wait
            async with self.changed:
                while not found:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    try:
                        await asyncio.wait_for(self.changed.wait(), left)
                    except asyncio.TimeoutError:
                        pass
                    found = matching()
        last = found[-1]["seq"] if found else max(after, self.seq)
        return web.json_response({"events": found, "last": last})

    async def control_send(self, request):
        body = await self._json_body(request)
        conn = self._find_open(body)
        if conn is None:
            return self._not_found()
        if "raw" in body:
            text = body["raw"] if isinstance(body["raw"], str) else json.dumps(body["raw"])
        elif "message" in body:
            text = json.dumps(body["message"], ensure_ascii=False)
        else:
            return web.json_response({"error": "need message or raw"}, status=400)
        if not await self._send(conn, text):
            return self._not_found()
        return web.json_response({"sent": conn.id})

    async def control_close(self, request):
        body = await self._json_body(request)
        conn = self._find_open(body)
        if conn is None:
            return self._not_found()
        # At once and without a closing handshake: the helper must cope with a
        # connection that simply breaks.
        if conn.transport is not None:
            conn.transport.abort()
        return web.json_response({"closed": conn.id})

    async def control_grants(self, request):
        body = await self._json_body(request)
        count = body.get("count", 20)
        ttl = body.get("ttl", 600)
        if not _is_int(count) or not 0 <= count <= MAX_GRANTS or not isinstance(ttl, (int, float)):
            return web.json_response({"error": "count 0..%d and a numeric ttl" % MAX_GRANTS}, status=400)
        return web.json_response({"grants": self.new_grants(count, ttl, "grant")})

    async def control_relay(self, request):
        body = await self._json_body(request)
        conn = self._find_open(body)
        if conn is None:
            return self._not_found()
        auto = body.get("autoGrant", True)
        if "relaySessionId" not in body:
            if conn.relay is None:
                return web.json_response({"error": "no relay on that connection; give relaySessionId"}, status=400)
            conn.relay["autoGrant"] = bool(auto)
            return web.json_response({"relay": conn.relay})
        relay = {
            "relaySessionId": str(body["relaySessionId"]),
            "peerId": body.get("peerId", "phone-1"),
            "appScreenWidth": body.get("appScreenWidth", 390),
            "autoGrant": bool(auto),
            "expiresInSec": body.get("expiresInSec", 600),
            "grantTtl": body.get("grantTtl", 600),
        }
        if not isinstance(relay["grantTtl"], (int, float)):
            return web.json_response({"error": "grantTtl is a number"}, status=400)
        conn.relay = relay
        start = {"type": "relay_start", "payload": {
            "relaySessionId": relay["relaySessionId"], "peerId": relay["peerId"],
            "appScreenWidth": relay["appScreenWidth"]}}
        if not await self._send(conn, json.dumps(start, ensure_ascii=False)):
            return self._not_found()
        return web.json_response({"relay": relay, "sent": conn.id})

    async def control_store(self, request):
        body = await self._json_body(request)
        mode = body.get("mode")
        if mode not in ("ok", "forbidden", "hang", "huge"):
            return web.json_response({"error": "mode is ok, forbidden, hang or huge"}, status=400)
        self.store_mode = mode
        await self.record("store_mode", mode=mode)
        return web.json_response({})

    async def control_logs(self, request):
        name = request.query.get("name", "")
        if name not in self.logs:
            return web.json_response({"error": "no such log bundle"}, status=404)
        return web.Response(body=self.logs[name], content_type="text/plain")

    def app(self):
        app = web.Application(middlewares=[self.loopback_only], client_max_size=BODY_LIMIT)
        app.router.add_get("/ws", self.handle_ws)
        app.router.add_put("/store/{key:.+}", self.handle_put)
        app.router.add_get("/store/{key:.+}", self.handle_get, allow_head=False)
        app.router.add_post("/logs", self.handle_logs)
        app.router.add_get("/control/connections", self.control_connections)
        app.router.add_get("/control/events", self.control_events)
        app.router.add_get("/control/logs", self.control_logs)
        app.router.add_post("/control/send", self.control_send)
        app.router.add_post("/control/close", self.control_close)
        app.router.add_post("/control/grants", self.control_grants)
        app.router.add_post("/control/relay", self.control_relay)
        app.router.add_post("/control/store", self.control_store)
        return app

    def abort_all(self):
        self.stopping.set()
        for c in self.conns.values():
            if c.open and c.transport is not None:
                c.transport.abort()


def parse_listen(text):
    m = re.fullmatch(r"\[([0-9A-Fa-f:.]+)\]:([0-9]+)|([^:\[\]]+):([0-9]+)", text)
    if not m:
        raise ValueError("--listen takes HOST:PORT or [V6]:PORT, got %r" % text)
    host = m.group(1) or m.group(3)
    port = int(m.group(2) or m.group(4))
    return host, port


def read_secret():
    raw = os.environ.get(SECRET_ENV)
    if not raw:
        sys.exit("devcloud: set %s to the %d-byte ASCII signing secret the helper uses" % (SECRET_ENV, SECRET_LEN))
    try:
        secret = raw.encode("ascii")
    except UnicodeEncodeError:
        sys.exit("devcloud: %s must be ASCII" % SECRET_ENV)
    if len(secret) != SECRET_LEN:
        sys.exit("devcloud: %s must be %d bytes, it is %d" % (SECRET_ENV, SECRET_LEN, len(secret)))
    return secret


async def serve(args, secret, store_key):
    cloud = DevCloud(secret, store_key)
    # Before the listening line: whoever reads it may stop us right away.
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    host, port = parse_listen(args.listen)
    ssl_ctx = None
    if args.tls_cert or args.tls_key:
        if not (args.tls_cert and args.tls_key):
            sys.exit("devcloud: --tls-cert and --tls-key go together")
        ssl_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ssl_ctx.load_cert_chain(args.tls_cert, args.tls_key)
    runner = web.AppRunner(cloud.app(), access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, host, port, ssl_context=ssl_ctx, shutdown_timeout=1.0)
    await site.start()
    bound = site._server.sockets[0].getsockname()
    scheme = "https" if ssl_ctx else "http"
    shown = "[%s]" % host if ":" in host else host
    cloud.base_url = "%s://%s:%d" % (scheme, shown, bound[1])
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % bound[1])
        os.replace(tmp, args.port_file)
    print("devcloud listening on %s" % cloud.base_url, flush=True)
    log("listening", url=cloud.base_url)

    await stop.wait()
    log("stopping")
    cloud.abort_all()
    try:
        await asyncio.wait_for(runner.cleanup(), 5)
    except asyncio.TimeoutError:
        log("cleanup timed out")


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--listen", default="127.0.0.1:0", help="HOST:PORT (port 0: any free port)")
    p.add_argument("--port-file", help="write the port here once listening")
    p.add_argument("--tls-cert", help="PEM certificate chain: serve https and wss")
    p.add_argument("--tls-key", help="PEM private key of --tls-cert")
    args = p.parse_args(argv)
    # aiohttp reports handler failures through logging; without a handler
    # they would vanish and a client would only see a dropped connection.
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr, format="devcloud %(levelname)s %(name)s: %(message)s")
    secret = read_secret()
    store_key = os.environ.get(STORE_KEY_ENV, "").encode() or secrets.token_bytes(32)
    asyncio.run(serve(args, secret, store_key))
    return 0


if __name__ == "__main__":
    sys.exit(main())
