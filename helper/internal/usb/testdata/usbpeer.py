#!/usr/bin/python3
"""Test peers for the USB and direct links, written from the wire formats
alone (no code shared with the helper):

  usbpeer.py mux SOCKET CONFIG     a usbmuxd stand-in on a Unix socket
  usbpeer.py phone READYFILE EVENTS [--host H] [--port P ...]
                                   the phone app's WebSocket server at /ws

mux CONFIG (JSON):
  "list":      the dictionary answered to ListDevices (sent as an XML plist)
  "list_raw":  hex of bytes answered instead, verbatim (broken frames)
  "connect":   {"number": N, "target": "HOST:PORT"}: the Connect result;
               with 0 the socket is then tunnelled to HOST:PORT
  "silent":    read requests, never answer
  "record":    a file that gets one JSON line per request

phone: writes {"ports": [...]} to READYFILE once listening, and one JSON line
per event to EVENTS: open, text (with type and payload), binary (length),
close (code, reason). It answers session_init with session_ack and each
binary frame with frame_ack, as the phone app does.
"""
import asyncio
import json
import os
import plistlib
import socket
import struct
import sys
import threading


def mux(sock_path, config_path):
    with open(config_path) as f:
        cfg = json.load(f)
    try:
        os.unlink(sock_path)
    except FileNotFoundError:
        pass
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(sock_path)
    srv.listen(16)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve_mux, args=(conn, cfg), daemon=True).start()


def read_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def reply(conn, tag, obj):
    payload = plistlib.dumps(obj, fmt=plistlib.FMT_XML)
    conn.sendall(struct.pack("<IIII", 16 + len(payload), 1, 8, tag) + payload)


def serve_mux(conn, cfg):
    try:
        head = read_exact(conn, 16)
        if head is None:
            return
        length, version, mtype, tag = struct.unpack("<IIII", head)
        body = read_exact(conn, length - 16)
        if body is None:
            return
        req = plistlib.loads(body)
        if "record" in cfg:
            with open(cfg["record"], "a") as f:
                f.write(json.dumps({"length": length, "version": version, "type": mtype, "tag": tag,
                                    "payload": body.decode(), "request": req}) + "\n")
        if cfg.get("silent"):
            conn.recv(1)
            return
        if req.get("MessageType") == "ListDevices":
            if "list_raw" in cfg:
                conn.sendall(bytes.fromhex(cfg["list_raw"]))
                conn.close()
                return
            reply(conn, tag, cfg.get("list", {"DeviceList": []}))
        elif req.get("MessageType") == "Connect":
            c = cfg.get("connect", {"number": 3})
            reply(conn, tag, {"MessageType": "Result", "Number": c["number"]})
            if c["number"] == 0:
                host, port = c["target"].rsplit(":", 1)
                tunnel(conn, socket.create_connection((host, int(port))))
                return
    finally:
        try:
            conn.close()
        except OSError:
            pass


def tunnel(a, b):
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join()
    b.close()


async def phone(ready_path, events_path, host, ports):
    import websockets
    events = open(events_path, "a", buffering=1)

    def note(**e):
        events.write(json.dumps(e) + "\n")

    async def handler(ws, path=None):
        path = path or ws.path
        port = ws.local_address[1]
        note(event="open", path=path, port=port)
        try:
            async for msg in ws:
                if isinstance(msg, bytes):
                    note(event="binary", length=len(msg), port=port)
                    await ws.send(json.dumps({"type": "frame_ack"}))
                    continue
                m = json.loads(msg)
                note(event="text", type=m.get("type"), payload=m.get("payload"), port=port)
                if m.get("type") == "session_init":
                    await ws.send(json.dumps({"type": "session_ack", "payload": {
                        "deviceId": "usb-test-phone", "deviceName": "Test Phone", "screenWidth": 390,
                        "screenHeight": 844, "pixelRatio": 3}}))
        except websockets.ConnectionClosed:
            pass
        note(event="close", code=ws.close_code, reason=ws.close_reason, port=port)

    servers = []
    bound = []
    for p in ports:
        s = await websockets.serve(handler, host, p, compression=None, max_size=None)
        servers.append(s)
        bound.append(s.sockets[0].getsockname()[1])
    tmp = ready_path + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"ports": bound}, f)
    os.rename(tmp, ready_path)
    await asyncio.Future()


def main():
    if sys.argv[1] == "mux":
        mux(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "phone":
        ready, events = sys.argv[2], sys.argv[3]
        host, ports, rest = "127.0.0.1", [], sys.argv[4:]
        while rest:
            if rest[0] == "--host":
                host = rest[1]
            elif rest[0] == "--port":
                ports.append(int(rest[1]))
            rest = rest[2:]
        asyncio.run(phone(ready, events, host, ports or [0]))


if __name__ == "__main__":
    main()
