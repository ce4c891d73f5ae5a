"""The two-voice demo take: two espeak-ng voices taking turns, 16 kHz mono WAV.

    python3 tools/diarization/make_demo_take.py data/demo/two_speakers.wav

Full-recording diarization needs at least three embedded turns before it can choose two
speakers, so the voices alternate over four turns (A, B, A, B). The sentences come from the
speech model's corpus templates and were picked among those it reads back well in this take
(it ran on after "start recording after lunch", for one), so that each line's words can be
checked. The end-to-end test of diarized dictation holds the same sentences.
"""
import os
import sys
import wave

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "speech_model"))
from audio import speech_bounds, synthesize  # noqa: E402

VOICE_A = ("en-us+m3", 35)
VOICE_B = ("en-gb+f2", 80)
TURNS = [(VOICE_A, "push the commit to github tomorrow"),
         (VOICE_B, "the build failed on linux period"),
         (VOICE_A, "i write code in python"),
         (VOICE_B, "we need twenty five tests tomorrow")]
SPEED = 135
GAP = 9600  # samples of silence between turns
TAIL = 16000  # samples of silence after the last turn


def main():
    parts = [np.zeros(8000, np.int16)]
    for i, ((voice, pitch), text) in enumerate(TURNS):
        x = synthesize(voice, SPEED, pitch, text, amplitude=70)
        a, b = speech_bounds(x)
        parts += [x[a:b], np.zeros(TAIL if i == len(TURNS) - 1 else GAP, np.int16)]
    audio = np.concatenate(parts)
    with wave.open(sys.argv[1], "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(audio.tobytes())
    print(f"{len(audio) / 16000:.1f} s")


if __name__ == "__main__":
    main()
