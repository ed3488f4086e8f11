"""The sound half of bench/call_echo.sh: how much of A's own speech comes back to A's speakers
when B's speakers are looped back into B's microphone, and how loud B's speech reaches A while
both talk and while B talks alone.

  call_echo.py echo A_SERVER B_SERVER A_SPEECH_RAW B_SPEECH_RAW SHOTS_DIR

Phase one plays A's speech into A's microphone alone: the echo return is the energy A's speakers
play against the energy A's microphone took in, in dB (0 dB: all of it comes back), over the
whole speech (and two seconds after it) and over the first second of speech only (A's speakers
taken at the call's delay, found from the envelopes). Phase two plays A's and B's speech at once,
phase three B's alone: B's level in A's speakers (at the lag where B's envelope fits best) against
B's own level, the energy of the speech file B's microphone was given, in dB.
"""

import array
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from call_sound import (Recorder, best_lag, envelope, on_a_clock, play, save, wait_for,  # noqa
                        BLOCK, RATE)


def energy(samples):
    return sum(v * v for v in samples)


def db(ratio):
    return 10 * math.log10(ratio) if ratio > 0 else -200.0


def record_while(servers_devices, players, tail):
    recs = [Recorder(s, d) for s, d in servers_devices]
    wait_for("the recordings", lambda: all(r.seconds() > 1.0 for r in recs))
    procs = [play(s, path) for s, path in players]
    for p in procs:
        p.wait()
    end = recs[0].seconds() + tail
    wait_for("the tail", lambda: recs[0].seconds() > end)
    return [r.stop() for r in recs]


def speech_start(samples):
    """The first 10 ms block clearly above the silence around it (-50 dBFS)."""
    threshold = (32768 * 10 ** (-50 / 20)) ** 2
    for i, e in enumerate(envelope(samples)):
        if e > threshold:
            return i * BLOCK
    return 0


def level_in(speakers, speech):
    """Where `speech` plays in `speakers` (the best envelope lag) and its level there against its
    own, in dB, with the envelopes' correlation."""
    s_env, sp_env = envelope(speech), envelope(speakers)
    lag, r = best_lag(s_env, sp_env, most_blocks=max(0, len(sp_env) - len(s_env)))
    at = lag * BLOCK
    heard = speakers[at:at + len(speech)]
    return db(energy(heard) / max(energy(speech), 1)), lag, r


def read_raw(path):
    out = array.array("h")
    with open(path, "rb") as f:
        out.frombytes(f.read())
    return out


def echo(a_server, b_server, a_raw, b_raw, shots):
    # Phase one: A speaks, B is silent; A's microphone and A's speakers.
    (mic, mic_start), (spk, spk_start) = record_while(
        [(a_server, "fenla_in.monitor"), (a_server, "fenla_out.monitor")], [(a_server, a_raw)], 2.0)
    spk = on_a_clock(mic_start, spk, spk_start)
    save(os.path.join(shots, "echo_alice_microphone.wav"), mic)
    save(os.path.join(shots, "echo_alice_speakers.wav"), spk)
    n = min(len(mic), len(spk))
    said, returned = energy(mic[:n]), energy(spk[:n])
    if said == 0:
        print("echo: A's microphone took in nothing")
        return 1
    lag, r = best_lag(envelope(mic[:n]), envelope(spk[:n]), most_blocks=100)
    start = speech_start(mic[:n])
    first = mic[start:start + RATE]
    first_back = spk[start + lag * BLOCK:start + lag * BLOCK + RATE]
    print(f"echo: A's speech returns to A's speakers at {db(returned / said):+.1f} dB of its level "
          f"over the whole speech, {db(energy(first_back) / max(energy(first), 1)):+.1f} dB over "
          f"its first second (envelope r {r:.2f} at {lag * 10} ms)")

    # Phase two: both speak; B's microphone (its own speech plus the loopback) and A's speakers.
    (b_mic, _), (a_spk, _) = record_while(
        [(b_server, "fenla_in.monitor"), (a_server, "fenla_out.monitor")],
        [(a_server, a_raw), (b_server, b_raw)], 2.0)
    save(os.path.join(shots, "doubletalk_alice_speakers.wav"), a_spk)
    save(os.path.join(shots, "doubletalk_bob_microphone.wav"), b_mic)
    b_speech = read_raw(b_raw)
    both, lag, r = level_in(a_spk, b_speech)
    print(f"double talk: B's speech in A's speakers at {both:+.1f} dB of B's own level "
          f"(envelope r {r:.2f} at {lag * 10} ms into the recording)")

    # Phase three: B alone.
    ((a_spk,  _),) = record_while([(a_server, "fenla_out.monitor")], [(b_server, b_raw)], 2.0)
    save(os.path.join(shots, "alone_alice_speakers.wav"), a_spk)
    alone, lag, r = level_in(a_spk, b_speech)
    print(f"B alone: B's speech in A's speakers at {alone:+.1f} dB of B's own level "
          f"(envelope r {r:.2f}); while both talk B is {alone - both:.1f} dB down on that")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "echo":
        sys.exit(echo(*sys.argv[2:7]))
    sys.exit(__doc__)
