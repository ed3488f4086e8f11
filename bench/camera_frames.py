#!/usr/bin/env python3
"""The program's synthetic camera picture as raw NV12 frames on stdout, for the ffmpeg program
to encode what the program encodes (bench/video_cost.sh's floors).

    bench/camera_frames.py [WIDTH HEIGHT]   (1280 720 by default)

Frame n is what core/fenla_core/pixel_buffer.cpp's fill_test_pattern paints with the camera's
chroma: luma rows ((4n + y) / 3) mod 256, a ramp that moves with the frame, and chroma rows in
four tinted bands of 45 rows that move every 30 frames. Writes until the reader goes.
"""
import sys

CAMERA_CB, CAMERA_CR = 0x68, 0xB0  # pixel_buffer::kCameraChroma


def main():
    w, h = (int(sys.argv[1]), int(sys.argv[2])) if len(sys.argv) == 3 else (1280, 720)
    # Every row is one value (luma) or one pair (chroma): made once, joined per frame.
    luma = [bytes([v]) * w for v in range(256)]
    chroma = []
    for band in range(4):
        f = band * 24
        chroma.append(bytes([min(CAMERA_CB + f, 255), max(CAMERA_CR - f, 0)]) * (w // 2))
    out = sys.stdout.buffer
    n = 0
    try:
        while True:
            out.write(b"".join(luma[((4 * n + y) // 3) % 256] for y in range(h)))
            out.write(b"".join(chroma[((n // 30) + (r // 45)) % 4] for r in range(h // 2)))
            n += 1
    except (BrokenPipeError, KeyboardInterrupt):
        sys.stderr.close()  # no second complaint as the interpreter flushes at exit


if __name__ == "__main__":
    main()
