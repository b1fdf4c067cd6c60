#!/usr/bin/env python3
"""Writes the notification sounds: Music/消息.wav (a two-note chime), Music/按键.wav (a short click) and
Music/folder.wav (the soft tick of a page change in the main window).

Run once by hand; the .wav files are kept in the repository.  16-bit mono PCM at 22050 samples/s.
"""
import math
import struct
import sys
import wave

RATE = 22050


def tone(freq, seconds, volume=0.4):
    count = int(RATE * seconds)
    fade = max(1, int(RATE * 0.01))
    out = []
    for n in range(count):
        envelope = min(1.0, n / fade, (count - n) / fade) * math.exp(-3.0 * n / count)
        out.append(volume * envelope * math.sin(2 * math.pi * freq * n / RATE))
    return out


def write(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(s * 32767)) for s in samples))


def main(folder):
    write(f"{folder}/消息.wav", tone(880, 0.14) + tone(1318.5, 0.22))
    write(f"{folder}/按键.wav", tone(1000, 0.06, 0.3))
    write(f"{folder}/folder.wav", tone(1568, 0.035, 0.18) + tone(2093, 0.05, 0.12))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
