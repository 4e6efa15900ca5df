#!/usr/bin/env python3
# Makes the seeds of fuzz/camera_frame in fuzz/corpus/camera_frame/ from an x264
# Baseline stream at a camera size: one camera item per picture as a receiver
# fetches it (flag byte, then each NAL unit behind its 4-byte little-endian
# length, the empty end-of-frame record, the 16 zero bytes of the null GUID).
#   python3 fuzz/camera_frame_seeds.py
import os, struct, subprocess, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from h264_decode_seeds import annexb_units, unescape  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "camera_frame")

def item(key, units):
    body = b"".join(struct.pack("<I", len(u)) + u for u in units)
    return bytes([1 if key else 0]) + body + struct.pack("<I", 0) + bytes(16)

os.makedirs(OUT, exist_ok=True)
with tempfile.TemporaryDirectory() as tmp:
    yuv = os.path.join(tmp, "src.yuv")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=240x192:rate=30",
                    "-frames:v", "4", "-pix_fmt", "yuv420p", "-f", "rawvideo", yuv], check=True)
    out = os.path.join(tmp, "camera.264")
    subprocess.run(["x264", "--quiet", "--input-res", "240x192", "--fps", "30", "--profile", "baseline",
                    "--qp", "32", "--slice-max-size", "600", "-o", out, yuv], check=True)
    picture, pictures = [], []
    for u in annexb_units(open(out, "rb").read()):
        kind = u[0] & 0x1f
        if kind == 6:
            continue
        # A slice whose first_mb_in_slice is 0 (first bit 1) starts a picture.
        if kind in (1, 5) and (u[1] & 0x80) and any((p[0] & 0x1f) in (1, 5) for p in picture):
            pictures.append(picture)
            picture = []
        picture.append(unescape(u))
    pictures.append(picture)
    for n, units in enumerate(pictures):
        key = any((u[0] & 0x1f) == 5 for u in units)
        open(os.path.join(OUT, "item_%d" % n), "wb").write(item(key, units))
