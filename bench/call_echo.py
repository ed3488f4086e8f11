"""The sound half of bench/call_echo.sh: how much of A's own speech comes back to A's speakers
when B's speakers are looped back into B's microphone, and whether B's own speech still reaches
A on top of it.

  call_echo.py echo A_SERVER B_SERVER A_SPEECH_RAW B_SPEECH_RAW SHOTS_DIR

Phase one plays A's speech into A's microphone alone: the echo return is the energy A's speakers
play over the speech and two seconds after it, against the energy A's microphone took in, in dB
(0 dB: all of it comes back). Phase two plays A's and B's speech at once: B's speech, recorded
at B's microphone, must follow in A's speakers (the correlation of their 10 ms envelopes at the
best lag).
"""

import math
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from call_sound import (Recorder, best_lag, envelope, on_a_clock, play, save, wait_for,  # noqa
                        RATE)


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
    ret = db(returned / said)
    lag, r = best_lag(envelope(mic[:n]), envelope(spk[:n]), most_blocks=100)
    print(f"echo: A's speech returns to A's speakers at {ret:+.1f} dB of its level "
          f"(envelope r {r:.2f} at {lag * 10} ms)")

    # Phase two: both speak; B's microphone (its own speech plus the loopback) and A's speakers.
    (b_mic, b_start), (a_spk, a_start) = record_while(
        [(b_server, "fenla_in.monitor"), (a_server, "fenla_out.monitor")],
        [(a_server, a_raw), (b_server, b_raw)], 2.0)
    # B's own speech alone, as played into its microphone: the raw file itself.
    import array
    b_speech = array.array("h")
    with open(b_raw, "rb") as f:
        b_speech.frombytes(f.read())
    a_spk_env = envelope(a_spk)
    b_env = envelope(b_speech)
    # Where B's speech starts in A's speakers is unknown to a few hundred ms: search for it.
    lag, r = best_lag(b_env, a_spk_env, most_blocks=len(a_spk_env) - len(b_env))
    save(os.path.join(shots, "doubletalk_alice_speakers.wav"), a_spk)
    save(os.path.join(shots, "doubletalk_bob_microphone.wav"), b_mic)
    print(f"double talk: B's speech in A's speakers, envelope r {r:.2f} (at {lag * 10} ms into "
          f"the recording)")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "echo":
        sys.exit(echo(*sys.argv[2:7]))
    sys.exit(__doc__)
