#!/usr/bin/python3
"""Tests of relayphone: its decoder on frames built here byte by byte, and the
CLI following a relay through a running devcloud."""

import asyncio
import hashlib
import io
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import aiohttp
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import relayphone  # noqa: E402
from relayphone import FrameError, Phone, parse_frame  # noqa: E402
from test_devcloud import STEP_LIMIT, ServiceCase  # noqa: E402

RED, BLUE, GREEN = (255, 0, 0, 255), (0, 0, 255, 255), (0, 200, 0, 255)


def encode(img, fmt="PNG"):
    out = io.BytesIO()
    (img.convert("RGB") if fmt == "JPEG" else img).save(out, fmt, **({"quality": 85} if fmt == "JPEG" else {}))
    return out.getvalue()


def meta(artboard="A1", w=300, h=200, tiles=0, **override):
    m = {"artboardId": artboard, "gridCols": -(-w // 128), "gridRows": -(-h // 128), "tileSize": 128,
         "tileCount": tiles, "canvasWidth": w, "canvasHeight": h}
    m.update(override)
    return json.dumps(m, separators=(",", ":")).encode()


def frame(kind, meta_bytes, body, version=4):
    return struct.pack(">BBH", version, kind, len(meta_bytes)) + meta_bytes + body


def keyframe(w=300, h=200, color=RED, artboard="A1", fmt="PNG"):
    return frame(1, meta(artboard, w, h), encode(Image.new("RGBA", (w, h), color), fmt))


def delta(tiles, w=300, h=200, artboard="A1", **meta_override):
    """tiles: list of (col, row, file bytes); offsets are computed as the format says."""
    index, files, off = b"", b"", 0
    for col, row, raw in tiles:
        index += struct.pack(">HHI", col, row, off)
        files += raw
        off += len(raw)
    return frame(2, meta(artboard, w, h, tiles=len(tiles), **meta_override), index + files)


def tile(w, h, color, fmt="PNG"):
    return encode(Image.new("RGBA", (w, h), color), fmt)


class DecoderTest(unittest.TestCase):
    def test_keyframe_then_delta_with_two_tiles(self):
        phone = Phone()
        res = phone.apply(keyframe())
        expected = Image.new("RGBA", (300, 200), RED)
        self.assertEqual(res, {"kind": "keyframe", "artboardId": "A1", "width": 300, "height": 200, "tiles": None,
                               "canvasSha256": hashlib.sha256(expected.tobytes()).hexdigest()})

        # The right column is 44 wide, the bottom row 72 high: the edge tiles are smaller.
        jpeg = tile(128, 72, GREEN, "JPEG")
        res = phone.apply(delta([(2, 0, tile(44, 128, BLUE)), (0, 1, jpeg)]))
        expected.paste(Image.new("RGBA", (44, 128), BLUE), (256, 0))
        expected.paste(Image.open(io.BytesIO(jpeg)).convert("RGBA"), (0, 128))
        self.assertEqual((res["kind"], res["tiles"]), ("delta", 2))
        self.assertEqual(res["canvasSha256"], hashlib.sha256(expected.tobytes()).hexdigest())
        c = phone.canvas
        self.assertEqual([c.getpixel(p) for p in [(255, 0), (256, 0), (299, 127), (299, 128), (128, 128)]],
                         [RED, BLUE, BLUE, RED, RED])
        g = c.getpixel((5, 190))
        self.assertTrue(g[1] > 150 and g[0] < 60 and g[2] < 60, g)

    def test_delta_replaces_pixels_alpha_included(self):
        phone = Phone()
        phone.apply(keyframe(w=128, h=128))
        phone.apply(delta([(0, 0, tile(128, 128, (0, 0, 0, 0)))], w=128, h=128))
        self.assertEqual(phone.canvas.getpixel((3, 3)), (0, 0, 0, 0))

    def test_parses_exact_metadata_and_index(self):
        f = parse_frame(delta([(1, 0, b"\x89PNGaaaa"), (0, 1, b"\xff\xd8bb")]))
        self.assertEqual(f.kind_name, "delta")
        self.assertEqual(f.tiles, [(1, 0, b"\x89PNGaaaa"), (0, 1, b"\xff\xd8bb")])
        self.assertEqual(f.meta["gridCols"], 3)

    def test_refuses_malformed_frames(self):
        good_tile = tile(44, 128, BLUE)
        kf = keyframe()
        idx_past_end = frame(2, meta(tiles=3), struct.pack(">HHI", 0, 0, 0))
        first_not_zero = frame(2, meta(tiles=1), struct.pack(">HHI", 0, 0, 4) + good_tile)
        overlapping = frame(2, meta(tiles=2), struct.pack(">HHI", 0, 0, 0) + struct.pack(">HHI", 1, 0, 0) + good_tile)
        cases = [
            ("empty", b"", "too short"),
            ("header only, cut", b"\x04\x01\x00", "too short"),
            ("version 3", keyframe()[:0] + frame(1, meta(), b"x", version=3), "frame version 3"),
            ("kind 7", frame(7, meta(), b"x"), "unknown frame kind 7"),
            ("metadata past end", kf[:4] + kf[4:20], "runs past the frame end"),
            ("metadata not JSON", frame(1, b"{artboardId", b"x"), "not JSON"),
            ("metadata a list", frame(1, b"[]", b"x"), "not a JSON object"),
            ("metadata lacks tileCount", frame(1, b'{"artboardId":"A","gridCols":1,"gridRows":1,"tileSize":128,'
                                              b'"canvasWidth":1,"canvasHeight":1}', b"x"), "lacks tileCount"),
            ("width a string", frame(1, meta(canvasWidth="300"), b"x"), "canvasWidth is not"),
            ("tile size 64", frame(1, meta(tileSize=64), b"x"), "tileSize 64"),
            ("grid does not fit canvas", frame(1, meta(gridCols=2), b"x"), "grid 2x2 does not fit"),
            ("keyframe without image", frame(1, meta(), b""), "without an image"),
            ("keyframe with tiles", frame(1, meta(tiles=1), b"x"), "tileCount 1"),
            ("keyframe not an image", frame(1, meta(), b"garbage"), "does not decode"),
            ("keyframe of other size", frame(1, meta(), tile(30, 20, RED)), "metadata says 300x200"),
            ("delta without tiles", frame(2, meta(tiles=0), b""), "without tiles"),
            ("index past end", idx_past_end, "index of 3 tiles"),
            ("first offset not 0", first_not_zero, "first tile offset is 4"),
            ("empty tile file", overlapping, "spans bytes 0..0"),
            ("tile outside grid", delta([(3, 0, good_tile)]), "outside the 3x2 grid"),
            ("tiles descending", delta([(1, 0, good_tile), (0, 0, good_tile)]), "ascending"),
            ("tile listed twice", delta([(1, 0, good_tile), (1, 0, good_tile)]), "ascending"),
            ("tile of wrong size", delta([(0, 0, good_tile)]), "tile (0,0) is 44x128, want 128x128"),
            ("tile not an image", delta([(2, 0, b"\x89PNG\r\n\x1a\nbroken")]), "tile (2,0) does not decode"),
            ("delta for other artboard", delta([(2, 0, good_tile)], artboard="B"), "delta for B@300x200, the canvas holds A1@300x200"),
            ("delta for other size", delta([(2, 0, good_tile)], w=290), "delta for A1@290x200"),
        ]
        for name, data, text in cases:
            with self.subTest(name):
                phone = Phone()
                phone.apply(kf)
                before = phone.canvas_sha256()
                with self.assertRaises(FrameError) as cm:
                    phone.apply(data)
                self.assertIn(text, str(cm.exception))
                self.assertEqual(phone.canvas_sha256(), before, "a refused frame changed the canvas")

    def test_refuses_delta_before_keyframe(self):
        with self.assertRaisesRegex(FrameError, "before any keyframe"):
            Phone().apply(delta([(2, 0, tile(44, 128, BLUE))]))

    def test_bad_second_tile_leaves_canvas_untouched(self):
        phone = Phone()
        phone.apply(keyframe())
        before = phone.canvas_sha256()
        with self.assertRaises(FrameError):
            phone.apply(delta([(0, 0, tile(128, 128, BLUE)), (1, 0, b"\x89PNG broken")]))
        self.assertEqual(phone.canvas_sha256(), before)


class FollowTest(ServiceCase):
    """The CLI against a running devcloud, with this test playing the helper."""

    async def announce(self, ws, grant, data, kind, artboard="A1", claimed=None):
        async with self.http.put(grant["putUrl"], data=data) as r:
            self.assertEqual(r.status, 200)
        await ws.send_str(json.dumps({"type": "relay_frame_ready", "payload": {
            "seq": grant["seq"], "kind": kind, "key": grant["key"],
            "bytes": len(data) if claimed is None else claimed, "artboardId": artboard}}))

    async def run_cli(self, *args):
        p = await asyncio.create_subprocess_exec(sys.executable, os.path.join(HERE, "relayphone.py"),
                                                 "--control", self.svc.url, *args,
                                                 stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        out, err = await asyncio.wait_for(p.communicate(), STEP_LIMIT * 3)
        return p.returncode, [json.loads(line) for line in out.decode().splitlines()], err.decode()

    async def test_follows_frames_of_one_connection(self):
        ws, cid, _ = await self.connect()
        other, other_id, _ = await self.connect()
        grants = (await self.control("POST", "/control/grants", {"count": 3}))["grants"]
        kf, d = keyframe(), delta([(2, 1, tile(44, 72, BLUE))])
        await self.announce(other, grants[2], keyframe(color=GREEN, artboard="X"), "keyframe", artboard="X")
        await self.announce(ws, grants[0], kf, "keyframe")
        await self.announce(ws, grants[1], d, "delta")
        with tempfile.TemporaryDirectory() as out_dir:
            await ws.send_str(json.dumps({"type": "register_plugin", "payload": {"tool": "sketch"}}))
            await self.wait_event("recv", conn=cid, message={"type": "register_plugin", "payload": {"tool": "sketch"}})
            rc, lines, err = await self.run_cli("--tool", "sketch", "--frames", "2", "--timeout", "60", "--out-dir", out_dir)
            self.assertEqual(rc, 0, err)
            self.assertEqual(sorted(os.listdir(out_dir)), ["frame-0001-seq%d.png" % grants[0]["seq"],
                                                           "frame-0002-seq%d.png" % grants[1]["seq"]])
            saved = Image.open(os.path.join(out_dir, sorted(os.listdir(out_dir))[1]))
            self.assertEqual(saved.getpixel((299, 199)), BLUE)
        expected = Image.new("RGBA", (300, 200), RED)
        first_sha = hashlib.sha256(expected.tobytes()).hexdigest()
        expected.paste(Image.new("RGBA", (44, 72), BLUE), (256, 128))
        self.assertEqual(lines, [
            {"seq": grants[0]["seq"], "kind": "keyframe", "key": grants[0]["key"], "bytes": len(kf), "artboardId": "A1",
             "width": 300, "height": 200, "tiles": None, "canvasSha256": first_sha},
            {"seq": grants[1]["seq"], "kind": "delta", "key": grants[1]["key"], "bytes": len(d), "artboardId": "A1",
             "width": 300, "height": 200, "tiles": 1, "canvasSha256": hashlib.sha256(expected.tobytes()).hexdigest()},
        ])
        await ws.close()
        await other.close()

    async def test_reports_faults_of_the_sender(self):
        grants = (await self.control("POST", "/control/grants", {"count": 4}))["grants"]
        cases = [
            ("wrong byte count", keyframe(), "keyframe", "A1", 5, "announced 5 bytes"),
            ("wrong kind", keyframe(), "delta", "A1", None, "the object holds a keyframe"),
            ("wrong artboard", keyframe(), "keyframe", "B", None, "the frame is of 'A1'"),
            ("delta first", delta([(2, 0, tile(44, 128, BLUE))]), "delta", "A1", None, "before any keyframe"),
        ]
        for (name, data, kind, artboard, claimed, text), g in zip(cases, grants):
            with self.subTest(name):
                ws, cid, _ = await self.connect()
                await self.announce(ws, g, data, kind, artboard, claimed)
                rc, lines, err = await self.run_cli("--conn", str(cid), "--frames", "1", "--timeout", "60")
                self.assertEqual(rc, 1, err)
                self.assertIn(text, lines[-1]["error"])
                await ws.close()

    async def test_too_few_frames_before_the_connection_closes(self):
        ws, cid, _ = await self.connect()
        await self.control("POST", "/control/close", {"conn": cid})
        await self.wait_event("close", conn=cid)
        rc, lines, err = await self.run_cli("--conn", str(cid), "--frames", "1", "--timeout", "60")
        self.assertEqual(rc, 1, err)
        self.assertEqual(lines, [{"error": "0 of 1 frames before the connection closed"}])
        await ws.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
