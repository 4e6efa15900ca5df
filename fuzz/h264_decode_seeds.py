#!/usr/bin/env python3
# Makes the seeds of fuzz/h264_decode in fuzz/corpus/h264_decode/ from x264 streams:
#   python3 fuzz/h264_decode_seeds.py
# Each seed: framing byte, then packets with 2-byte big-endian lengths (parameter
# sets and an IDR picture first). A joined seed is streams of different sizes one
# after the other, so that the size changes at an IDR picture with pictures waiting.
import os, struct, subprocess, tempfile

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "h264_decode")
# name: the (size, x264 options) of each stream, joined in order
STREAMS = {
    "cavlc_ipb": [("176x144", "--profile main --no-cabac --bframes 1 --b-adapt 0 --qp 36")],
    "cabac_ipb": [("176x144", "--profile high --bframes 1 --b-adapt 0 --qp 36")],
    "baseline_slices": [("176x144", "--profile baseline --slices 3 --qp 36")],
    # 320 and 352 share luma stride 384, not chroma stride or motion area.
    "joined_band_cabac": [("320x240", "--profile main --bframes 1 --b-adapt 0 --qp 40"),
                          ("352x240", "--profile main --bframes 1 --b-adapt 0 --qp 40 --crop-rect 2,4,6,2")],
    "joined_crop_cavlc": [("176x144", "--profile high --no-cabac --bframes 2 --b-adapt 0 --qp 40"),
                          ("336x208", "--profile high --no-cabac --bframes 2 --b-adapt 0 --qp 40 --crop-rect 80,60,80,60"),
                          ("176x144", "--profile baseline --qp 40")],
}

def annexb_units(data):
    units, i, start = [], 0, None
    while i + 3 <= len(data):
        if data[i:i + 3] == b"\0\0\1":
            if start is not None:
                units.append(data[start:i].rstrip(b"\0"))
            start = i + 3
            i += 3
        else:
            i += 1
    if start is not None:
        units.append(data[start:].rstrip(b"\0"))
    return units

def unescape(nal):
    out, zeros = bytearray(), 0
    for b in nal:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)

def rtp(units):
    packets, seq = [], 0
    for n, u in enumerate(units):
        header = struct.pack(">BBHII", 0x80, 0x80 | 105, seq, 3600 * n, 0x1234)
        seq += 1
        if len(u) <= 1200:
            packets.append(header + u)
            continue
        nri, t, body = u[0] & 0x60, u[0] & 0x1f, u[1:]
        for k in range(0, len(body), 1200):
            s, e = k == 0, k + 1200 >= len(body)
            fu = bytes([nri | 28, (0x80 if s else 0) | (0x40 if e else 0) | t])
            packets.append(struct.pack(">BBHII", 0x80, 105, seq, 3600 * n, 0x1234) + fu + body[k:k + 1200])
            seq += 1
    return packets

def seed(framing, packets):
    return bytes([framing]) + b"".join(struct.pack(">H", len(p)) + p for p in packets)

def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, parts in STREAMS.items():
            units = []
            for k, (size, opts) in enumerate(parts):
                yuv = os.path.join(tmp, size + ".yuv")
                if not os.path.exists(yuv):
                    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc2=size=" + size + ":rate=25", "-frames:v", "3", "-pix_fmt", "yuv420p",
                                    "-f", "rawvideo", yuv], check=True)
                out = os.path.join(tmp, "%s_%d.264" % (name, k))
                subprocess.run(["x264", "--quiet", "--threads", "1", "--input-res", size, "--fps", "25", *opts.split(),
                                "-o", out, yuv], check=True)
                units += [u for u in annexb_units(open(out, "rb").read()) if (u[0] & 0x1f) != 6]
            open(os.path.join(OUT, name + "_nal"), "wb").write(seed(0, [unescape(u) for u in units]))
            open(os.path.join(OUT, name + "_annexb"), "wb").write(seed(1, [b"\0\0\0\1" + u for u in units]))
            if name == "cabac_ipb":
                open(os.path.join(OUT, name + "_rtp"), "wb").write(seed(2 | 4, rtp(units)))

if __name__ == "__main__":
    main()
