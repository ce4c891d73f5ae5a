"""The two-voice demo take: one espeak-ng voice, then another, 16 kHz mono WAV.

    python3 tools/diarization/make_demo_take.py data/demo/two_speakers.wav
"""
import os
import sys
import wave

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "speech_model"))
from audio import speech_bounds, synthesize  # noqa: E402

TURNS = [("en-us+m3", 35, "open the server and check the build now"),
         ("en-gb+f2", 80, "please restart the database tomorrow")]


def main():
    parts = [np.zeros(8000, np.int16)]
    for voice, pitch, text in TURNS:
        x = synthesize(voice, 150, pitch, text, amplitude=70)
        a, b = speech_bounds(x)
        parts += [x[a:b], np.zeros(16000, np.int16)]
    audio = np.concatenate(parts)
    with wave.open(sys.argv[1], "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(audio.tobytes())
    print(f"{len(audio) / 16000:.1f} s")


if __name__ == "__main__":
    main()
