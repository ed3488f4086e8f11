"""The sound half of bench/call_sound.sh: plays into one instance's microphone and listens to the
other's speakers, each a null sink of the instance's own PulseAudio.

  call_sound.py speech A_SERVER B_SERVER SPEECH_RAW CAPSULE_AREA SHOTS_DIR
  call_sound.py latency A_SERVER B_SERVER CLICKS SHOTS_DIR [PERIOD_MS]

A_SERVER and B_SERVER are PULSE_SERVER values. What A's microphone hears is recorded from the
monitor of A's "fenla_in" (the sink the sound is played into), what B's speakers play from the
monitor of B's "fenla_out". Both recordings are put on one clock: each chunk parec hands over is
stamped when it is read, and a stream's first sample is placed at the earliest moment its chunks
allow (a late read only makes a chunk look later), so both carry the same small bias of a read.
"""

import array
import os
import select
import subprocess
import sys
import threading
import time
import wave

RATE = 48000
BLOCK = RATE // 100  # 10 ms


class Recorder:
    """parec on one source of one server, its samples and their start on the monotonic clock."""

    def __init__(self, server, device):
        env = dict(os.environ, PULSE_SERVER=server)
        self.proc = subprocess.Popen(
            ["parec", "-d", device, "--raw", "--format=s16le", "--rate=48000", "--channels=1",
             "--latency-msec=50"], stdout=subprocess.PIPE, env=env)
        self.samples = array.array("h")
        self.start = None  # monotonic time of sample 0
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        fd = self.proc.stdout.fileno()
        carry = b""
        while True:
            select.select([fd], [], [])
            data = os.read(fd, 65536)
            now = time.monotonic()
            if not data:
                return
            carry += data
            whole = len(carry) // 2 * 2
            with self.lock:
                self.samples.frombytes(carry[:whole])
                start = now - len(self.samples) / RATE
                if self.start is None or start < self.start:
                    self.start = start
                self.last = now
            carry = carry[whole:]

    def seconds(self):
        with self.lock:
            return len(self.samples) / RATE

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.thread.join()
        # A server too busy to keep its sink's time gives fewer samples than the time that passed.
        print(f"  recorded {len(self.samples) / RATE:.2f} s of sound over "
              f"{self.last - self.start:.2f} s")
        return self.samples, self.start


def wait_for(what, cond, guard=30.0):
    """Waits for `cond` (looked at every 50 ms), at most `guard` seconds."""
    deadline = time.monotonic() + guard
    while not cond():
        if time.monotonic() > deadline:
            sys.exit(f"call_sound: gave up waiting for {what}")
        time.sleep(0.05)


def play(server, raw_path):
    env = dict(os.environ, PULSE_SERVER=server)
    return subprocess.Popen(
        ["pacat", "--playback", "-d", "fenla_in", "--raw", "--format=s16le", "--rate=48000",
         "--channels=1", "--latency-msec=200", raw_path], env=env)


def on_a_clock(a_start, b_samples, b_start):
    """B's samples moved onto A's sample index (zeros where B had not started)."""
    shift = round((b_start - a_start) * RATE)
    if shift >= 0:
        return array.array("h", bytes(2 * shift)) + b_samples
    return b_samples[-shift:]


def save(path, samples):
    """16-bit mono WAV at 48 kHz."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(samples.tobytes())


def envelope(samples):
    """Mean square of each 10 ms block."""
    out = []
    for at in range(0, len(samples) - BLOCK + 1, BLOCK):
        block = samples[at:at + BLOCK]
        out.append(sum(v * v for v in block) / BLOCK)
    return out


def pearson(x, y):
    n = len(x)
    if n < 2:
        return 0.0
    mx, my = sum(x) / n, sum(y) / n
    sxy = sum((a - mx) * (b - my) for a, b in zip(x, y))
    sxx = sum((a - mx) ** 2 for a in x)
    syy = sum((b - my) ** 2 for b in y)
    return sxy / (sxx * syy) ** 0.5 if sxx > 0 and syy > 0 else 0.0


def best_lag(a_env, b_env, most_blocks=100):
    """The lag (in blocks) at which B's envelope follows A's best, with its correlation."""
    best = (0, -1.0)
    for lag in range(0, most_blocks + 1):
        n = min(len(a_env), len(b_env) - lag)
        r = pearson(a_env[:n], b_env[lag:lag + n])
        if r > best[1]:
            best = (lag, r)
    return best


def windowed_agreement(a_env, b_env, window=200, step=100, most_blocks=100, near=15):
    """How well B's envelope follows A's while the delay wanders: A's envelope cut into windows
    (2 s, every second), each with sound compared with B's at that window's own best lag, looked
    for within `near` blocks of the whole recording's best lag (and within 0..most_blocks). The
    median r of those windows, their lags (in blocks), and how many windows had sound."""
    lag0, _ = best_lag(a_env, b_env, most_blocks)
    rs, lags = [], []
    for at in range(0, max(1, len(a_env) - window + 1), step):
        a_win = a_env[at:at + window]
        if sum(1 for v in a_win if v > 1e4) < window // 10:
            continue  # too little speech to compare
        best = (lag0, -1.0)
        for lag in range(max(0, lag0 - near), min(most_blocks, lag0 + near) + 1):
            b_win = b_env[at + lag:at + lag + len(a_win)]
            if len(b_win) < len(a_win):
                break
            r = pearson(a_win, b_win)
            if r > best[1]:
                best = (lag, r)
        rs.append(best[1])
        lags.append(best[0])
    if not rs:
        return 0.0, [], 0
    return sorted(rs)[len(rs) // 2], lags, len(rs)


def green_pixels(area):
    """Which pixels of an area of the screen ("WxH+X+Y") have the speaking ring's green, read
    from the X server by ImageMagick; and the area's picture (PPM)."""
    ppm = subprocess.run(["import", "-window", "root", "-crop", area, "+repage", "-depth", "8",
                          "ppm:-"], capture_output=True, timeout=20).stdout
    # P6 header: magic, width, height, maximum, then the pixels.
    fields, at = [], 0
    while len(fields) < 4:
        while ppm[at:at + 1].isspace():
            at += 1
        end = at
        while not ppm[end:end + 1].isspace():
            end += 1
        fields.append(ppm[at:end])
        at = end
    pixels = ppm[at + 1:]
    green = bytearray(len(pixels) // 3)
    for i in range(len(green)):
        r, g, b = pixels[3 * i], pixels[3 * i + 1], pixels[3 * i + 2]
        green[i] = abs(r - 0x3F) < 30 and abs(g - 0xD0) < 30 and abs(b - 0x7A) < 30
    return green, ppm


def newly_green(now, before):
    """Pixels green now that were not before (an avatar may be green itself)."""
    return sum(1 for a, b in zip(now, before) if a and not b)


def speech(a_server, b_server, raw_path, capsule, shots):
    a = Recorder(a_server, "fenla_in.monitor")
    b = Recorder(b_server, "fenla_out.monitor")
    wait_for("both recordings", lambda: a.seconds() > 1.0 and b.seconds() > 1.0)
    quiet, quiet_ppm = green_pixels(capsule)
    player = play(a_server, raw_path)
    best, best_ppm, lit_shots, all_shots = -1, None, 0, 0
    while player.poll() is None:
        green, ppm = green_pixels(capsule)
        n = newly_green(green, quiet)
        all_shots += 1
        lit_shots += n > 50  # the ring is some 250 pixels
        if n > best:
            best, best_ppm = n, ppm
            subprocess.run(["import", "-window", "root", os.path.join(shots, "screen_speaking.png")],
                           timeout=20)
        time.sleep(0.2)
    end = b.seconds() + 2.0
    wait_for("two seconds after the speech", lambda: b.seconds() > end)
    a_samples, a_start = a.stop()
    b_samples, b_start = b.stop()
    for name, data in (("capsule_quiet", quiet_ppm), ("capsule_speaking", best_ppm)):
        subprocess.run(["convert", "ppm:-", os.path.join(shots, name + ".png")], input=data,
                       timeout=20)

    b_on_a = on_a_clock(a_start, b_samples, b_start)
    save(os.path.join(shots, "speech_alice_microphone.wav"), a_samples)
    save(os.path.join(shots, "speech_bob_speakers.wav"), b_on_a)
    a_env, b_env = envelope(a_samples), envelope(b_on_a)
    lag, r = best_lag(a_env, b_env)
    r_windows, lags, windows = windowed_agreement(a_env, b_env)
    loud = lambda env: sum(1 for v in env if v > 1e4)  # blocks louder than about -50 dBFS
    print(f"speech: {len(a_env) / 100:.1f} s recorded; blocks with sound: A's microphone "
          f"{loud(a_env)}, B's speakers {loud(b_env)}")
    print(f"  energy envelopes (10 ms) correlate best at one lag of {lag * 10} ms: r = {r:.3f}")
    if windows:
        print(f"  over {windows} windows of 2 s with speech, each at its own lag "
              f"({min(lags) * 10}-{max(lags) * 10} ms): median r = {r_windows:.3f}")
    else:
        print("  no speech on A's microphone to compare")
    print(f"  speaking ring on B's capsule: {lit_shots} of {all_shots} shots during the speech "
          f"(at most {best} pixels turned green)")
    # Speakers near silence follow any envelope a little (r about 0.3 when muted): sound must
    # come out too.
    ok = r_windows > 0.6 and loud(b_env) >= loud(a_env) // 4 and lit_shots > 0
    print("  heard and shown" if ok else "  NOT heard or not shown")
    return 0 if ok else 1


def onsets(samples, threshold, gap=RATE // 5):
    """Sample indices where the sound rises over `threshold` after `gap` samples below it."""
    out, last = [], -gap
    for i, v in enumerate(samples):
        if v > threshold or v < -threshold:
            if i - last >= gap:
                out.append(i)
            last = i
    return out


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


CODES = 8  # clicks told apart by their pitch, so a click heard late is not taken for the next


def pitch_of(code):
    return 600 + 200 * code


def code_at(samples, at):
    """The click code whose pitch best fits the 15 ms after `at` (zero crossings)."""
    window = samples[at:at + RATE * 15 // 1000]
    crossings = sum(1 for x, y in zip(window, window[1:]) if (x < 0) != (y < 0))
    hz = crossings / 2 / 0.015
    return min(range(CODES), key=lambda c: abs(pitch_of(c) - hz))


def latency(a_server, b_server, clicks, shots, period_ms=500):
    import math
    period = RATE * period_ms // 1000
    # Click k: 20 ms at pitch_of(k % CODES), half of full scale, faded in and out over 2 ms.
    signal = array.array("h", bytes(2 * RATE))  # a second of silence first
    for k in range(clicks):
        n = RATE // 50
        for i in range(n):
            fade = min(1.0, i / 96, (n - 1 - i) / 96)
            signal.append(int(16383 * fade * math.sin(2 * math.pi * pitch_of(k % CODES) * i / RATE)))
        signal.extend(array.array("h", bytes(2 * (period - n))))
    path = f"/tmp/fenla-clicks-{os.getpid()}.raw"
    with open(path, "wb") as f:
        signal.tofile(f)
    try:
        a = Recorder(a_server, "fenla_in.monitor")
        b = Recorder(b_server, "fenla_out.monitor")
        wait_for("both recordings", lambda: a.seconds() > 1.0 and b.seconds() > 1.0)
        player = play(a_server, path)
        player.wait()
        end = b.seconds() + 4.0
        wait_for("four seconds after the clicks", lambda: b.seconds() > end)
        a_samples, a_start = a.stop()
        b_samples, b_start = b.stop()
    finally:
        os.remove(path)

    b_on_a = on_a_clock(a_start, b_samples, b_start)
    save(os.path.join(shots, "clicks_alice_microphone.wav"), a_samples)
    save(os.path.join(shots, "clicks_bob_speakers.wav"), b_on_a)
    sent = [(at, code_at(a_samples, at)) for at in onsets(a_samples, 4000)]
    peak = max((abs(v) for v in b_on_a), default=0)
    heard = [(at, code_at(b_on_a, at)) for at in onsets(b_on_a, max(1000, peak // 4))]
    # Each click: the first click of its pitch heard after it, within the codes' span.
    lat = []
    for at, code in sent:
        for h_at, h_code in heard:
            if at <= h_at < at + CODES * period and h_code == code:
                lat.append((h_at - at) * 1000 / RATE)
                break
    print(f"latency: {len(sent)} clicks into A's microphone, {len(lat)} found in B's speakers "
          f"(loudest {peak / 32768:.2f} of full scale)")
    if not lat:
        print("  NONE heard")
        return 1
    print(f"  capture to playout: p50 {percentile(lat, 50):.1f} ms, p99 {percentile(lat, 99):.1f} ms,"
          f" min {min(lat):.1f} ms, max {max(lat):.1f} ms")
    quarter = max(1, len(lat) // 4)
    print(f"  median of the first quarter {percentile(lat[:quarter], 50):.1f} ms, of the last "
          f"{percentile(lat[-quarter:], 50):.1f} ms")
    return 0 if len(lat) >= 0.9 * len(sent) else 1


if __name__ == "__main__":
    what = sys.argv[1] if len(sys.argv) > 1 else ""
    if what == "speech" and len(sys.argv) == 7:
        sys.exit(speech(*sys.argv[2:7]))
    if what == "latency" and len(sys.argv) in (6, 7):
        sys.exit(latency(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5],
                         *(int(v) for v in sys.argv[6:])))
    sys.exit(__doc__)
