#!/usr/bin/env python3
# Makes the seeds of fuzz/h264_encode in fuzz/corpus/h264_encode/: accepted records of
# each entropy coder, with and without rate control, in each framing and band count:
#   python3 fuzz/h264_encode_seeds.py
# A seed is what the target's FuzzedDataProvider reads: the fields from the end of the
# input (integers most significant byte first), the picture samples from the front.
import os, random

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "h264_encode")


class Seed:
    def __init__(self):
        self.consumed = bytearray()  # in the order the provider takes them

    def int_(self, v, size=4):
        u = (v + (1 << (8 * size - 1))) % (1 << (8 * size)) if size == 4 else v
        self.consumed += u.to_bytes(size, "big")

    def small(self, v):  # ConsumeIntegralInRange(-1, 64)
        self.consumed.append(v + 1)

    def flag(self, b):
        self.consumed.append(1 if b else 0)

    def rate(self):  # ConsumeFloatingPoint<double>: the bool then 0 probability give 0.0
        self.flag(True)
        self.consumed += bytes(8)

    def data(self, samples):
        return bytes(samples) + bytes(reversed(self.consumed))


def record(width, height, cabac, high, rc, framing, bands, rtp_mode=1, packet=1400, nal=600):
    s = Seed()
    s.small(width)
    s.small(height)
    s.int_(1)        # nParamSetPeriod
    s.int_(8)        # nPFrameNum
    s.int_(0)        # bExtOptions
    s.int_(bands)    # nThreadNum
    s.int_(0)        # nQPRegionNum
    s.rate()         # dFrameRate (clamped to 5)
    s.int_(0)        # nBufferBits: derived
    s.int_(28)       # nQP
    s.int_(100000)   # nBitrate
    s.int_(16)       # nSearchRange
    s.consumed += (1).to_bytes(2, "big")  # nRefFrameNum
    for _ in range(10):
        s.flag(True)  # abMBModes
    for _ in range(3):
        s.int_(0)     # nIntra16x16Check, nIntra4x4Fast, nIntra16x16Fast
    s.int_(1 if rc else 0)
    s.int_(1)        # nMinQP
    s.int_(51)       # nMaxQP
    s.flag(cabac)
    s.flag(high)
    s.flag(True)     # bDeblocking
    s.flag(False)    # bConstrainedIntra
    s.int_(nal)      # nMaxNALSize
    s.int_(framing)
    s.int_(rtp_mode)
    s.int_(packet)
    s.int_(1)        # nTemporalLayers
    s.int_(0)        # nIntraThreshold
    s.int_(-1)       # nMETermThreshold
    s.int_(0)        # nIQPOffset
    s.flag(False)    # bPerfFlag
    s.flag(False)    # bConstrainedIntraPred
    for _ in range(4 * 5):
        s.int_(0)     # aQPRegions
    for k in range(3):
        s.flag(k == 2)  # forceIDR on the last picture
    return s


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = random.Random(37)
    samples = bytes(rng.randrange(256) for _ in range(48 * 48 * 3 // 2))
    seeds = {
        "cabac-main-annexb": record(48, 48, True, False, False, 1, 1),
        "cabac-high-nal-4bands": record(64, 64, True, True, False, 0, 4),
        "cavlc-rate-control-2bands": record(48, 32, False, False, True, 1, 2),
        "cabac-rate-control-3bands": record(64, 48, True, True, True, 1, 3),
        "rtp-mode0-cabac": record(48, 48, True, False, False, 2, 1, rtp_mode=0, packet=200),
        "rtp-mode1-4bands": record(64, 64, False, False, False, 2, 4, rtp_mode=1, packet=1400),
        "rtp-mode2-rate-control": record(48, 48, True, True, True, 2, 2, rtp_mode=2, packet=100),
    }
    for name, s in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(s.data(samples))


if __name__ == "__main__":
    main()
