#!/usr/bin/python3
"""Self-test of devcloud: runs the service as a child process and talks to it
as the helper and as a test driving the control API would."""

import asyncio
import json
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import aiohttp

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import devcloud  # noqa: E402

SECRET = b"0123456789abcdefghijklmn"
STORE_KEY = "devcloud-selftest-store-key"
# Generous upper bounds only: nothing here waits for time to pass.
START_LIMIT = 30
STEP_LIMIT = 20


class Service:
    """One devcloud process; .url is its base URL once started."""

    def __init__(self, *extra, env=None):
        e = dict(os.environ, ZV_SIGNALING_SECRET=SECRET.decode(), ZV_DEVCLOUD_STORE_KEY=STORE_KEY)
        if env is not None:
            e.update(env)
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "devcloud.py"), "--listen", "127.0.0.1:0", *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e, text=True)
        # readline blocks; a watchdog turns a service that never says it listens into a failure.
        watchdog = threading.Timer(START_LIMIT, self.proc.kill)
        watchdog.start()
        line = self.proc.stdout.readline()
        watchdog.cancel()
        prefix = "devcloud listening on "
        if not line.startswith(prefix):
            self.proc.kill()
            raise RuntimeError("devcloud did not start: %r %s" % (line, self.proc.stderr.read()))
        self.url = line[len(prefix):].strip()
        self.ws_url = self.url.replace("http", "ws", 1) + "/ws"
        # Drain stderr so a chatty service never blocks on a full pipe.
        self.stderr = []
        self.drain = threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True)
        self.drain.start()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(STEP_LIMIT)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.drain.join(STEP_LIMIT)
            self.proc.stdout.close()
            self.proc.stderr.close()


def token(sub="user-1", iat=None, exp=None, secret=SECRET):
    iat = int(time.time()) if iat is None else iat
    return devcloud.make_token(secret, sub, iat, iat + 86400 if exp is None else exp)


class ServiceCase(unittest.IsolatedAsyncioTestCase):
    """A fresh service per test keeps events and store modes apart."""

    service_args = ()
    ssl_ctx = None

    def setUp(self):
        self.svc = Service(*self.service_args)

    def tearDown(self):
        if self.svc.proc.poll() is None:
            self.svc.stop()

    async def asyncSetUp(self):
        connector = aiohttp.TCPConnector(ssl=self.ssl_ctx) if self.ssl_ctx else None
        self.http = aiohttp.ClientSession(connector=connector, timeout=aiohttp.ClientTimeout(total=STEP_LIMIT * 3))

    async def asyncTearDown(self):
        await self.http.close()

    async def control(self, method, path, body=None, status=200):
        async with self.http.request(method, self.svc.url + path, json=body) as r:
            text = await r.text()
            self.assertEqual(r.status, status, "%s %s: %s" % (method, path, text))
            return json.loads(text) if text else None

    async def wait_event(self, kind, after=0, **match):
        """The first event of that kind after seq `after` whose fields equal `match`."""
        deadline = time.monotonic() + STEP_LIMIT
        while time.monotonic() < deadline:
            got = await self.control("GET", "/control/events?after=%d&wait=5&kind=%s" % (after, kind))
            for ev in got["events"]:
                if all(ev.get(k) == v for k, v in match.items()):
                    return ev
            after = got["last"]
        self.fail("no %s event matching %r" % (kind, match))

    async def connect(self, tok=None, **kw):
        ws = await self.http.ws_connect(self.svc.ws_url + "?token=" + (tok or token()), **kw)
        ev = await self.wait_event("connect")
        last = (await self.control("GET", "/control/connections"))["connections"][-1]
        return ws, last["id"], ev

    async def receive_json(self, ws):
        msg = await ws.receive(timeout=STEP_LIMIT)
        self.assertEqual(msg.type, aiohttp.WSMsgType.TEXT, msg)
        return json.loads(msg.data)


class TokenTest(ServiceCase):
    async def test_refuses_bad_tokens_before_upgrade(self):
        now = int(time.time())
        good = token()
        cases = [
            ("no token key", None, "missing"),
            ("empty", "", "missing"),
            ("one part", "abc", "malformed"),
            ("two parts", "abc.def", "malformed"),
            ("not base64url", good.replace(".", ".*", 1), "malformed"),
            ("padded", good.split(".")[0] + "=." + good.split(".", 1)[1], "malformed"),
            ("claims not JSON", devcloud.make_token(SECRET, "", 0, 0, claims=b"{x"), "malformed"),
            ("claims not an object", devcloud.make_token(SECRET, "", 0, 0, claims=b"[1]"), "malformed"),
            ("iat a string", devcloud.make_token(SECRET, "", 0, 0, claims=b'{"sub":"u","iat":"1","exp":%d}' % (now + 60)), "malformed"),
            ("sub missing", devcloud.make_token(SECRET, "", 0, 0, claims=b'{"iat":%d,"exp":%d}' % (now, now + 60)), "malformed"),
            ("alg none", devcloud.make_token(SECRET, "u", now, now + 60, header=b'{"alg":"none","typ":"JWT"}'), "bad algorithm"),
            ("other secret", token(secret=b"x" * 24), "bad signature"),
            ("signature cut", good[:-1], "bad signature"),
            ("claims swapped", good.split(".")[0] + "." + token(sub="admin").split(".")[1] + "." + good.split(".")[2], "bad signature"),
            ("expired", token(iat=now - 86400 - 10), "expired"),
            ("expires now", token(iat=now - 100, exp=now), "expired"),
            ("iat in milliseconds", token(iat=now * 1000), "issued in the future"),
        ]
        after = 0
        for name, tok, reason in cases:
            with self.subTest(name):
                url = self.svc.ws_url + ("" if tok is None else "?token=" + tok)
                with self.assertRaises(aiohttp.WSServerHandshakeError) as cm:
                    await self.http.ws_connect(url)
                self.assertEqual(cm.exception.status, 401)
                ev = await self.wait_event("refused", after=after)
                after = ev["seq"]
                self.assertEqual((ev["reason"], ev["path"]), (reason, "/ws"))
        self.assertEqual((await self.control("GET", "/control/connections"))["connections"], [])

    async def test_accepts_good_token_and_records_its_texts(self):
        now = int(time.time())
        ws, cid, ev = await self.connect(token(sub="fuqy-xjzw-5", iat=now), autoping=False)
        # The helper's keep-alive waits for the pong of its WebSocket ping.
        await ws.ping(b"keep")
        pong = await ws.receive(timeout=STEP_LIMIT)
        self.assertEqual((pong.type, pong.data), (aiohttp.WSMsgType.PONG, b"keep"))
        self.assertEqual((ev["sub"], ev["iat"], ev["exp"], ev["conn"]), ("fuqy-xjzw-5", now, now + 86400, cid))
        self.assertEqual(ev["header"], '{"alg":"HS256","typ":"JWT"}')
        self.assertEqual(ev["claims"], '{"sub":"fuqy-xjzw-5","iat":%d,"exp":%d}' % (now, now + 86400))
        conn = (await self.control("GET", "/control/connections"))["connections"][0]
        self.assertEqual((conn["open"], conn["tool"], conn["register"], conn["registers"]), (True, None, None, 0))
        await ws.close()


class SignalingTest(ServiceCase):
    async def test_records_messages_and_keeps_last_register(self):
        ws, cid, _ = await self.connect()
        first = {"type": "register_plugin", "payload": {"tool": "figma", "artboards": [], "protocolVersion": 4}}
        second = {"type": "register_plugin", "payload": {"tool": "figma", "artboards": [{"id": "a", "name": "A", "width": 1, "height": 2}]}}
        await ws.send_str(json.dumps(first))
        await ws.send_str(json.dumps(second))
        await ws.send_str("{not json")
        await ws.send_str(json.dumps({"type": "pong"}))
        ev = await self.wait_event("recv", message={"type": "pong"})
        got = await self.control("GET", "/control/events?kind=recv&conn=%d" % cid)
        self.assertEqual([e.get("message", e.get("raw")) for e in got["events"]],
                         [first, second, "{not json", {"type": "pong"}])
        self.assertEqual(got["last"], ev["seq"])
        conn = (await self.control("GET", "/control/connections"))["connections"][0]
        self.assertEqual((conn["tool"], conn["register"], conn["registers"]), ("figma", second["payload"], 2))
        await ws.close()

    async def test_send_by_connection_or_tool_and_raw(self):
        ws, cid, _ = await self.connect()
        await ws.send_str(json.dumps({"type": "register_plugin", "payload": {"tool": "sketch"}}))
        await self.wait_event("recv", conn=cid)
        ping = {"type": "ping", "payload": {}}
        self.assertEqual(await self.control("POST", "/control/send", {"conn": cid, "message": ping}), {"sent": cid})
        self.assertEqual(await self.receive_json(ws), ping)
        stop = {"type": "relay_stop", "payload": {"relaySessionId": "r", "reason": "quota"}}
        self.assertEqual(await self.control("POST", "/control/send", {"tool": "sketch", "message": stop}), {"sent": cid})
        self.assertEqual(await self.receive_json(ws), stop)
        await self.control("POST", "/control/send", {"conn": cid, "raw": "{broken"})
        big = "x" * 300000
        await self.control("POST", "/control/send", {"conn": cid, "raw": big})
        self.assertEqual((await ws.receive(timeout=STEP_LIMIT)).data, "{broken")
        self.assertEqual((await ws.receive(timeout=STEP_LIMIT)).data, big)
        for name, body in [("unknown conn", {"conn": cid + 7, "message": ping}),
                           ("unknown tool", {"tool": "figma", "message": ping})]:
            with self.subTest(name):
                await self.control("POST", "/control/send", body, status=404)
        await ws.close()

    async def test_close_drops_connection_and_keeps_it_listed(self):
        ws, cid, _ = await self.connect()
        self.assertEqual(await self.control("POST", "/control/close", {"conn": cid}), {"closed": cid})
        msg = await ws.receive(timeout=STEP_LIMIT)
        self.assertIn(msg.type, (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.ERROR))
        await self.wait_event("close", conn=cid)
        conn = (await self.control("GET", "/control/connections"))["connections"][0]
        self.assertEqual((conn["id"], conn["open"]), (cid, False))
        await self.control("POST", "/control/send", {"conn": cid, "message": {"type": "ping", "payload": {}}}, status=404)
        await self.control("POST", "/control/close", {"conn": cid}, status=404)

    async def test_events_long_poll_wakes_on_new_event(self):
        last = (await self.control("GET", "/control/events"))["last"]
        poll = asyncio.ensure_future(self.control("GET", "/control/events?after=%d&wait=30" % last))
        # The poll is already parked when the service records our refused
        # connection, or it sees the event at once: either way it returns it.
        with self.assertRaises(aiohttp.WSServerHandshakeError):
            await self.http.ws_connect(self.svc.ws_url + "?token=x")
        got = await asyncio.wait_for(poll, STEP_LIMIT)
        self.assertEqual([e["kind"] for e in got["events"]], ["refused"])
        self.assertEqual(got["last"], got["events"][0]["seq"])
        self.assertGreater(got["last"], last)
        ev = got["events"][0]
        self.assertIsInstance(ev["time"], float)


class RelayTest(ServiceCase):
    async def test_relay_start_and_automatic_grants(self):
        ws, cid, _ = await self.connect()
        await self.control("POST", "/control/relay", {"conn": cid, "relaySessionId": "r1", "peerId": "phone-1",
                                                       "appScreenWidth": 390, "autoGrant": True,
                                                       "expiresInSec": 120, "grantTtl": 600})
        self.assertEqual(await self.receive_json(ws), {"type": "relay_start", "payload": {
            "relaySessionId": "r1", "peerId": "phone-1", "appScreenWidth": 390}})
        await ws.send_str(json.dumps({"type": "relay_grant_request", "payload": {"count": 3}}))
        grant = await self.receive_json(ws)
        self.assertEqual(grant["type"], "relay_grant")
        p = grant["payload"]
        self.assertEqual((p["relaySessionId"], p["expiresInSec"], len(p["grants"])), ("r1", 120, 3))
        seqs = [g["seq"] for g in p["grants"]]
        self.assertEqual(seqs, sorted(set(seqs)))
        g = p["grants"][0]
        self.assertEqual(set(g), {"seq", "key", "putUrl"})
        frame = b"\x04\x01\x00\x02{}frame-bytes"
        async with self.http.put(g["putUrl"], data=frame) as r:
            self.assertEqual(r.status, 200)
        await ws.send_str(json.dumps({"type": "relay_frame_ready", "payload": {
            "seq": g["seq"], "kind": "keyframe", "key": g["key"], "bytes": len(frame), "artboardId": "a"}}))
        ev = await self.wait_event("recv", conn=cid, message={"type": "relay_frame_ready", "payload": {
            "seq": g["seq"], "kind": "keyframe", "key": g["key"], "bytes": len(frame), "artboardId": "a"}})
        async with self.http.get(ev["getUrl"]) as r:
            self.assertEqual((r.status, await r.read()), (200, frame))
        await self.wait_event("put", key=g["key"], status=200, bytes=len(frame))
        await self.wait_event("get", key=g["key"], status=200)

        # Turned off, a grant request goes unanswered: the next message the
        # phone side sees is one sent after the request was recorded.
        await self.control("POST", "/control/relay", {"conn": cid, "autoGrant": False})
        await ws.send_str(json.dumps({"type": "relay_grant_request", "payload": {"count": 20}}))
        await self.wait_event("recv", conn=cid, message={"type": "relay_grant_request", "payload": {"count": 20}})
        await self.control("POST", "/control/send", {"conn": cid, "message": {"type": "ping", "payload": {}}})
        self.assertEqual((await self.receive_json(ws))["type"], "ping")
        await self.control("POST", "/control/relay", {"conn": cid + 1, "relaySessionId": "x"}, status=404)

        # A second relay_start with an awkward session id: its grants still work.
        await self.control("POST", "/control/relay", {"conn": cid, "relaySessionId": "r 2/?#%", "expiresInSec": -5})
        self.assertEqual((await self.receive_json(ws))["payload"]["relaySessionId"], "r 2/?#%")
        await ws.send_str(json.dumps({"type": "relay_grant_request", "payload": {"count": 1}}))
        p = (await self.receive_json(ws))["payload"]
        self.assertEqual((p["relaySessionId"], p["expiresInSec"]), ("r 2/?#%", -5))
        async with self.http.put(p["grants"][0]["putUrl"], data=b"x") as r:
            self.assertEqual(r.status, 200)
        await ws.close()


class StoreTest(ServiceCase):
    async def test_signed_urls(self):
        grants = (await self.control("POST", "/control/grants", {"count": 2, "ttl": 600}))["grants"]
        self.assertEqual(grants[1]["seq"], grants[0]["seq"] + 1)
        expired = (await self.control("POST", "/control/grants", {"count": 1, "ttl": -1}))["grants"][0]
        self.assertEqual(expired["seq"], grants[1]["seq"] + 1)
        g, other = grants
        base, query = g["putUrl"].split("?")
        get_query = g["getUrl"].split("?")[1]
        bad_sig = query[:-1] + ("0" if query[-1] != "0" else "1")
        cases = [
            ("put good", "PUT", g["putUrl"], 200),
            ("get good", "GET", g["getUrl"], 200),
            ("get never put", "GET", other["getUrl"], 404),
            ("put tampered sig", "PUT", base + "?" + bad_sig, 403),
            ("put with the GET signature", "PUT", base + "?" + get_query, 403),
            ("put to another key", "PUT", other["putUrl"].split("?")[0] + "?" + query, 403),
            ("put no query", "PUT", base, 403),
            ("put expired", "PUT", expired["putUrl"], 403),
            ("get expired", "GET", expired["getUrl"], 403),
            ("put longer expiry, same sig", "PUT", base + "?" + query.replace("expires=", "expires=9"), 403),
        ]
        for name, method, url, status in cases:
            with self.subTest(name):
                async with self.http.request(method, url, data=b"payload" if method == "PUT" else None) as r:
                    self.assertEqual(r.status, status)
                    if name == "get good":
                        self.assertEqual(await r.read(), b"payload")

    async def test_store_modes(self):
        g = (await self.control("POST", "/control/grants", {"count": 4, "ttl": 600}))["grants"]
        await self.control("POST", "/control/store", {"mode": "forbidden"})
        async with self.http.put(g[0]["putUrl"], data=b"a") as r:
            self.assertEqual(r.status, 403)
            self.assertLess(len(await r.read()), 512)

        await self.control("POST", "/control/store", {"mode": "huge"})
        async with self.http.put(g[1]["putUrl"], data=b"b") as r:
            self.assertEqual(r.status, 500)
            self.assertEqual(r.content_length, 100 * 1000 * 1000)
            head = await r.content.read(512)
            self.assertEqual(len(head), 512)
            r.close()  # the helper reads at most 512 bytes and drops the rest

        await self.control("POST", "/control/store", {"mode": "hang"})
        hanging = asyncio.ensure_future(self.http.put(g[2]["putUrl"], data=b"c"))
        await self.wait_event("put", key=g[2]["key"], status=0)
        await self.control("GET", "/control/connections")
        self.assertFalse(hanging.done())
        hanging.cancel()

        await self.control("POST", "/control/store", {"mode": "ok"})
        async with self.http.put(g[3]["putUrl"], data=b"d") as r:
            self.assertEqual(r.status, 200)
        await self.control("POST", "/control/store", {"mode": "sometimes"}, status=400)
        statuses = [(await self.wait_event("put", key=x["key"]))["status"] for x in g]
        self.assertEqual(statuses, [403, 500, 0, 200])

    async def test_stops_promptly_with_requests_held_open(self):
        g = (await self.control("POST", "/control/grants", {"count": 1, "ttl": 600}))["grants"][0]
        ws, _, _ = await self.connect()
        await self.control("POST", "/control/store", {"mode": "hang"})
        hanging = asyncio.ensure_future(self.http.put(g["putUrl"], data=b"c"))
        await self.wait_event("put", key=g["key"], status=0)
        rc = await asyncio.get_running_loop().run_in_executor(None, self.svc.stop)
        self.assertEqual(rc, 0)
        hanging.cancel()
        await ws.close()


class LogsTest(ServiceCase):
    async def test_log_upload(self):
        bundle = "==== meta ====\n{}\n==== /meta ====\n\n==== helper.log ====\nline\n\n".encode()
        url = self.svc.url + "/logs?token=%s&device=helper-darwin" % token(sub="u-9")
        async with self.http.post(url, data=bundle, headers={"Content-Type": "text/plain; charset=utf-8"}) as r:
            self.assertEqual(r.status, 200)
            stored = (await r.json())["stored"]
        ev = await self.wait_event("logs")
        self.assertEqual((ev["device"], ev["bytes"], ev["stored"], ev["sub"]), ("helper-darwin", len(bundle), stored, "u-9"))
        self.assertEqual(ev["contentType"], "text/plain; charset=utf-8")
        async with self.http.get(self.svc.url + "/control/logs?name=" + stored) as r:
            self.assertEqual(await r.read(), bundle)

        async with self.http.post(self.svc.url + "/logs?token=x&device=../../etc", data=b"x") as r:
            self.assertEqual(r.status, 401)
        self.assertEqual((await self.wait_event("refused", path="/logs"))["reason"], "malformed")
        evil = self.svc.url + "/logs?token=%s&device=../../etc/passwd" % token()
        async with self.http.post(evil, data=b"x") as r:
            self.assertNotIn("/", (await r.json())["stored"])


class TLSTest(ServiceCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name

        def run(*args):
            subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=devcloud test CA")
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=127.0.0.1")
        with open(os.path.join(d, "ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        run("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "srv.pem", "-days", "2", "-extfile", "ext")
        cls.service_args = ("--tls-cert", os.path.join(d, "srv.pem"), "--tls-key", os.path.join(d, "srv.key"))
        cls.ssl_ctx = ssl.create_default_context(cafile=os.path.join(d, "ca.pem"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    async def test_wss_and_https_store(self):
        self.assertTrue(self.svc.url.startswith("https://127.0.0.1:"))
        self.assertTrue(self.svc.ws_url.startswith("wss://"))
        ws, cid, _ = await self.connect()
        await self.control("POST", "/control/send", {"conn": cid, "message": {"type": "collect_logs", "payload": {}}})
        self.assertEqual(await self.receive_json(ws), {"type": "collect_logs", "payload": {}})
        g = (await self.control("POST", "/control/grants", {"count": 1}))["grants"][0]
        self.assertTrue(g["putUrl"].startswith("https://"))
        async with self.http.put(g["putUrl"], data=b"tls") as r:
            self.assertEqual(r.status, 200)
        async with self.http.get(g["getUrl"]) as r:
            self.assertEqual(await r.read(), b"tls")
        await ws.close()

    async def test_untrusted_client_is_refused_by_tls(self):
        plain = aiohttp.ClientSession()
        try:
            with self.assertRaises(aiohttp.ClientConnectorCertificateError):
                await plain.get(self.svc.url + "/control/connections")
        finally:
            await plain.close()


class StartTest(unittest.TestCase):
    def test_refuses_to_start_without_a_usable_secret(self):
        for name, value in [("unset", None), ("empty", ""), ("short", "x" * 23), ("long", "x" * 25),
                            ("not ascii", "é" * 12)]:
            with self.subTest(name):
                env = dict(os.environ)
                env.pop("ZV_SIGNALING_SECRET", None)
                if value is not None:
                    env["ZV_SIGNALING_SECRET"] = value
                p = subprocess.run([sys.executable, os.path.join(HERE, "devcloud.py"), "--listen", "127.0.0.1:0"],
                                   env=env, capture_output=True, text=True, timeout=START_LIMIT)
                self.assertNotEqual(p.returncode, 0)
                self.assertEqual(p.stdout, "")
                self.assertIn("ZV_SIGNALING_SECRET", p.stderr)

    def test_port_file_and_listen_line(self):
        with tempfile.TemporaryDirectory() as d:
            pf = os.path.join(d, "port")
            svc = Service("--port-file", pf)
            try:
                with open(pf) as f:
                    self.assertEqual(svc.url, "http://127.0.0.1:%d" % int(f.read()))
            finally:
                self.assertEqual(svc.stop(), 0)

    def test_control_is_for_loopback_only(self):
        for remote, ok in [("127.0.0.1", True), ("127.8.9.1", True), ("::1", True), ("::ffff:127.0.0.1", True),
                           ("192.168.1.5", False), ("::ffff:10.0.0.1", False), ("fe80::1%eth0", False), ("", False), (None, False)]:
            with self.subTest(remote):
                self.assertEqual(devcloud._is_loopback(remote), ok)


if __name__ == "__main__":
    unittest.main(verbosity=2)
