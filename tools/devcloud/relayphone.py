#!/usr/bin/python3
"""relayphone: a test phone for the cloud relay.

It follows devcloud's control API for one signaling connection, fetches every
frame that the helper announces with relay_frame_ready from the object store,
decodes it (keyframes and tile deltas) and keeps the phone's canvas, so a test
can check what a phone would really show.

    python3 tools/devcloud/relayphone.py --control http://127.0.0.1:PORT (--conn ID | --tool TOOL) \
        [--frames N] [--timeout S] [--out-dir DIR]

prints one JSON line per frame:
    {"seq","kind","key","bytes","artboardId","width","height","tiles","canvasSha256"}
and on the first fault one line {"error": "..."} and exit status 1.
The decoder is strict on purpose: whatever a real phone might tolerate, a
frame that is not exactly well formed is a fault of the sender.
"""

import argparse
import hashlib
import io
import json
import os
import struct
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

try:
    from PIL import Image
except ImportError:  # pragma: no cover - depends on the machine
    # Debian's python3-pil lives with /usr/bin/python3; a python3 from pyenv
    # or a venv earlier on PATH does not see it.
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    sys.stderr.write("relayphone: python3-pil is missing (scripts/setup.sh installs it)\n")
    sys.exit(2)

FRAME_VERSION = 4
KIND_KEYFRAME = 1
KIND_DELTA = 2
TILE = 128
INDEX_ENTRY = 8
META_KEYS = ("artboardId", "gridCols", "gridRows", "tileSize", "tileCount", "canvasWidth", "canvasHeight")
# Frames of huge artboards still decode; a bomb does not.
MAX_PIXELS = 64_000_000


class FrameError(ValueError):
    """A frame that a phone must refuse; the text says what is wrong with it."""


def _ceil_div(a, b):
    return -(-a // b)


class Frame:
    """One parsed frame. Keyframes carry `image` (the encoded file); deltas
    carry `tiles`, a list of (column, row, encoded file)."""

    def __init__(self, kind, meta, image=None, tiles=None):
        self.kind = kind
        self.meta = meta
        self.image = image
        self.tiles = tiles or []

    @property
    def kind_name(self):
        return "keyframe" if self.kind == KIND_KEYFRAME else "delta"


def parse_frame(data):
    """Splits a frame into its metadata and its files, checking every length,
    index entry and metadata field. Raises FrameError."""
    data = bytes(data)
    if len(data) < 4:
        raise FrameError("frame too short: %d bytes, the header alone is 4" % len(data))
    version, kind, meta_len = struct.unpack_from(">BBH", data, 0)
    if version != FRAME_VERSION:
        raise FrameError("frame version %d, want %d" % (version, FRAME_VERSION))
    if kind not in (KIND_KEYFRAME, KIND_DELTA):
        raise FrameError("unknown frame kind %d" % kind)
    if 4 + meta_len > len(data):
        raise FrameError("metadata length %d runs past the frame end (%d bytes)" % (meta_len, len(data)))
    meta = _parse_meta(data[4:4 + meta_len])
    body = data[4 + meta_len:]
    cols, rows = meta["gridCols"], meta["gridRows"]
    if meta["tileSize"] != TILE:
        raise FrameError("tileSize %d, want %d" % (meta["tileSize"], TILE))
    if (cols, rows) != (_ceil_div(meta["canvasWidth"], TILE), _ceil_div(meta["canvasHeight"], TILE)):
        raise FrameError("grid %dx%d does not fit canvas %dx%d" % (cols, rows, meta["canvasWidth"], meta["canvasHeight"]))
    if kind == KIND_KEYFRAME:
        if meta["tileCount"] != 0:
            raise FrameError("keyframe with tileCount %d, want 0" % meta["tileCount"])
        if not body:
            raise FrameError("keyframe without an image")
        return Frame(kind, meta, image=body)
    return Frame(kind, meta, tiles=_parse_delta_body(meta, body))


def _parse_meta(raw):
    try:
        meta = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise FrameError("metadata is not JSON: %s" % e)
    if not isinstance(meta, dict):
        raise FrameError("metadata is not a JSON object")
    for k in META_KEYS:
        if k not in meta:
            raise FrameError("metadata lacks %s" % k)
    if not isinstance(meta["artboardId"], str):
        raise FrameError("artboardId is not a string")
    for k in META_KEYS[1:]:
        v = meta[k]
        if not isinstance(v, int) or isinstance(v, bool) or v < 0:
            raise FrameError("%s is not a non-negative integer: %r" % (k, v))
    if meta["canvasWidth"] == 0 or meta["canvasHeight"] == 0:
        raise FrameError("empty canvas %dx%d" % (meta["canvasWidth"], meta["canvasHeight"]))
    if meta["canvasWidth"] * meta["canvasHeight"] > MAX_PIXELS:
        raise FrameError("canvas %dx%d is too large" % (meta["canvasWidth"], meta["canvasHeight"]))
    return meta


def _parse_delta_body(meta, body):
    count, cols, rows = meta["tileCount"], meta["gridCols"], meta["gridRows"]
    if count == 0:
        raise FrameError("delta without tiles")
    index_len = count * INDEX_ENTRY
    if index_len > len(body):
        raise FrameError("index of %d tiles needs %d bytes, the body has %d" % (count, index_len, len(body)))
    files = body[index_len:]
    entries = [struct.unpack_from(">HHI", body, i * INDEX_ENTRY) for i in range(count)]
    tiles = []
    prev_index = -1
    for i, (col, row, off) in enumerate(entries):
        if col >= cols or row >= rows:
            raise FrameError("tile %d at (%d,%d) is outside the %dx%d grid" % (i, col, row, cols, rows))
        index = col + cols * row
        if index <= prev_index:
            raise FrameError("tile %d at (%d,%d) is not in ascending tile order" % (i, col, row))
        prev_index = index
        end = entries[i + 1][2] if i + 1 < count else len(files)
        if i == 0 and off != 0:
            raise FrameError("first tile offset is %d, want 0" % off)
        if not off < end <= len(files):
            raise FrameError("tile %d at (%d,%d) spans bytes %d..%d of %d" % (i, col, row, off, end, len(files)))
        tiles.append((col, row, files[off:end]))
    return tiles


def tile_bounds(col, row, width, height):
    x0, y0 = col * TILE, row * TILE
    return x0, y0, min(width, x0 + TILE), min(height, y0 + TILE)


def _decode_image(raw, what):
    try:
        img = Image.open(io.BytesIO(raw))
        if img.format not in ("PNG", "JPEG", "WEBP"):
            raise FrameError("%s is %s, not PNG, JPEG or WebP" % (what, img.format))
        if img.width * img.height > MAX_PIXELS:
            raise FrameError("%s is %dx%d, too large" % (what, img.width, img.height))
        img.load()
    except FrameError:
        raise
    except Exception as e:  # PIL raises many kinds for broken files
        raise FrameError("%s does not decode: %s" % (what, e))
    return img.convert("RGBA")


class Phone:
    """The phone's side of the relay: one canvas, replaced by keyframes and
    patched by deltas of the same artboard and size."""

    def __init__(self):
        self.canvas = None
        self.artboard = None

    def apply(self, data):
        """Applies one frame and returns what it did:
        {"kind","artboardId","width","height","tiles","canvasSha256"}."""
        frame = parse_frame(data)
        meta = frame.meta
        w, h = meta["canvasWidth"], meta["canvasHeight"]
        if frame.kind == KIND_KEYFRAME:
            img = _decode_image(frame.image, "keyframe image")
            if img.size != (w, h):
                raise FrameError("keyframe image is %dx%d, metadata says %dx%d" % (img.width, img.height, w, h))
            self.canvas, self.artboard = img, meta["artboardId"]
            tiles = None
        else:
            if self.canvas is None:
                raise FrameError("delta before any keyframe")
            have = "%s@%dx%d" % (self.artboard, self.canvas.width, self.canvas.height)
            want = "%s@%dx%d" % (meta["artboardId"], w, h)
            if have != want:
                raise FrameError("delta for %s, the canvas holds %s" % (want, have))
            # Decode every tile before touching the canvas: a bad tile leaves
            # the phone showing the last good image, not a half-patched one.
            patches = []
            for col, row, raw in frame.tiles:
                x0, y0, x1, y1 = tile_bounds(col, row, w, h)
                img = _decode_image(raw, "tile (%d,%d)" % (col, row))
                if img.size != (x1 - x0, y1 - y0):
                    raise FrameError("tile (%d,%d) is %dx%d, want %dx%d" % (col, row, img.width, img.height, x1 - x0, y1 - y0))
                patches.append((img, (x0, y0)))
            for img, at in patches:
                self.canvas.paste(img, at)  # replaces the pixels, alpha included
            tiles = len(patches)
        return {"kind": frame.kind_name, "artboardId": meta["artboardId"], "width": w, "height": h,
                "tiles": tiles, "canvasSha256": self.canvas_sha256()}

    def canvas_sha256(self):
        return hashlib.sha256(self.canvas.tobytes()).hexdigest() if self.canvas is not None else None


def _http_json(url, timeout):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return json.loads(r.read())


def fetch(url, timeout):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.read()
    except urllib.error.HTTPError as e:
        raise FrameError("fetch %s: status %d" % (url.split("?")[0], e.code))


class RelayPhone:
    """Follows one connection's relay_frame_ready announcements through the
    control API of devcloud at `control` and applies each frame."""

    def __init__(self, control, conn, after=0, request_timeout=30):
        self.control = control.rstrip("/")
        self.conn = conn
        self.after = after
        self.request_timeout = request_timeout
        self.phone = Phone()
        self.closed = False

    def frames(self, deadline=None):
        """Yields one result per announced frame until the deadline (a
        time.monotonic() value) or the connection closes. Raises FrameError on
        a bad frame or an announcement that does not match what was stored."""
        while deadline is None or time.monotonic() < deadline:
            wait = 10 if deadline is None else max(0, min(10, deadline - time.monotonic()))
            q = urllib.parse.urlencode({"after": self.after, "wait": "%.3f" % wait, "kind": "recv,close", "conn": self.conn})
            got = _http_json("%s/control/events?%s" % (self.control, q), self.request_timeout + wait)
            self.after = max(self.after, got["last"])
            for ev in got["events"]:
                if ev["kind"] == "close":
                    self.closed = True
                    return
                msg = ev.get("message")
                if not isinstance(msg, dict) or msg.get("type") != "relay_frame_ready":
                    continue
                yield self._apply(msg.get("payload") or {}, ev.get("getUrl"))

    def _apply(self, ann, get_url):
        if not get_url:
            raise FrameError("relay_frame_ready without a usable key: %r" % (ann,))
        data = fetch(get_url, self.request_timeout)
        if ann.get("bytes") != len(data):
            raise FrameError("announced %r bytes, the object holds %d" % (ann.get("bytes"), len(data)))
        out = {"seq": ann.get("seq"), "kind": ann.get("kind"), "key": ann.get("key"), "bytes": len(data),
               "artboardId": ann.get("artboardId")}
        res = self.phone.apply(data)
        if res["kind"] != ann.get("kind"):
            raise FrameError("announced a %r, the object holds a %s" % (ann.get("kind"), res["kind"]))
        if res["artboardId"] != ann.get("artboardId"):
            raise FrameError("announced artboard %r, the frame is of %r" % (ann.get("artboardId"), res["artboardId"]))
        out.update(width=res["width"], height=res["height"], tiles=res["tiles"], canvasSha256=res["canvasSha256"])
        return out


def main(argv=None):
    p = argparse.ArgumentParser(description="A test phone for the cloud relay, fed through devcloud.")
    p.add_argument("--control", required=True, help="devcloud's base URL, http://127.0.0.1:PORT")
    who = p.add_mutually_exclusive_group(required=True)
    who.add_argument("--conn", type=int, help="the signaling connection to follow")
    who.add_argument("--tool", help="follow the open connection that registered this tool (e.g. sketch)")
    p.add_argument("--frames", type=int, help="stop after this many frames (exit 1 when fewer came)")
    p.add_argument("--timeout", type=float, help="give up after this many seconds")
    p.add_argument("--after", type=int, default=0, help="only announcements after this event seq")
    p.add_argument("--out-dir", help="save the canvas after each frame as PNG here")
    args = p.parse_args(argv)
    if args.out_dir:
        os.makedirs(args.out_dir, exist_ok=True)
    deadline = time.monotonic() + args.timeout if args.timeout else None
    conn = args.conn
    if conn is None:
        try:
            conns = _http_json(args.control.rstrip("/") + "/control/connections", 30)["connections"]
        except (urllib.error.URLError, OSError, ValueError) as e:
            print(json.dumps({"error": "control API: %s" % e}), flush=True)
            return 1
        found = [c["id"] for c in conns if c["open"] and c["tool"] == args.tool]
        if not found:
            print(json.dumps({"error": "no open connection registered tool %r" % args.tool}), flush=True)
            return 1
        conn = found[-1]
    phone = RelayPhone(args.control, conn, after=args.after)
    count = 0
    try:
        for res in phone.frames(deadline):
            count += 1
            if args.out_dir:
                phone.phone.canvas.save(os.path.join(args.out_dir, "frame-%04d-seq%s.png" % (count, res["seq"])))
            print(json.dumps(res), flush=True)
            if args.frames and count >= args.frames:
                return 0
    except (FrameError, urllib.error.URLError, OSError) as e:
        print(json.dumps({"error": str(e)}), flush=True)
        return 1
    if args.frames:
        print(json.dumps({"error": "%d of %d frames before the %s" % (
            count, args.frames, "connection closed" if phone.closed else "timeout")}), flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
