"""Judges the Ardour end-to-end run.

  check_e2e.py export WAV SHOW.xml TEMPO LEAD_BEATS BLOCK SECTIONS_DIR
      Every cue of the show must start at exactly the sample the scheduling
      rules give for the host's blocks: a cue whose start time T falls in the
      block starting at sample s0 begins at offset int((T - s0/rate) * rate)
      of the next block (a voice is first mixed in the block after the one
      that started it). The host's tempo differs from the 120 BPM a plug-in
      starts from, so before playback the markers are re-timed from their
      bars at the host's tempo, in the processor's own arithmetic. Nothing
      else may sound.

  check_e2e.py osc OSC_LOG SHOW.xml
      The OSC receiver got each section's show link exactly once, in order.

  check_e2e.py state ROLL_LOG TEMPO METRE
      Every /state sample of the roll matches the play head around it.

  check_e2e.py inject SESSION.ardour STATE.vstpreset
      Puts the plug-in state into the session's VST3 processor, as Ardour
      saves it: its chunk is the .vstpreset container, Base64-encoded.
"""
import base64
import json
import re
import struct
import sys
import wave
import xml.etree.ElementTree as ET


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def markers(show_path, tempo=None):
    """(name, position, bpm, count-in) per marker; re-timed when a host tempo is given."""
    song = ET.parse(show_path).getroot().find("Song")
    result = []
    for m in song.findall("Marker"):
        position, bpm = float(m.get("position")), float(m.get("bpm"))
        if tempo is not None:
            position, bpm = int(m.get("timeSig")) * float(m.get("bars")) * (60.0 / tempo), tempo
        result.append((m.get("name"), position, bpm, m.get("countIn") != "0"))
    return result


def read_float_wav(path):
    data = open(path, "rb").read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        fail(path + " is not a WAV file")
    pos, fmt, frames = 12, None, None
    while pos + 8 <= len(data):
        chunk, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if chunk == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
        elif chunk == b"data":
            frames = body
        pos += 8 + size + (size & 1)
    if fmt is None or frames is None or fmt[0] != 3 or fmt[5] != 32:
        fail(path + " is not a 32-bit float WAV")
    channels, rate = fmt[1], fmt[2]
    count = len(frames) // 4
    samples = struct.unpack("<%df" % count, frames[:count * 4])
    return rate, [samples[c::channels] for c in range(channels)]


def check_export(wav, show, tempo, lead_beats, block, sections):
    rate, channels = read_float_wav(wav)
    expected = []
    for name, position, bpm, count_in in markers(show, tempo):
        if count_in:
            start = position - (60.0 / bpm) * lead_beats
        else:
            with wave.open("%s/%s.wav" % (sections, name)) as w:
                start = position - w.getnframes() / rate
        s0 = int(start * rate) // block * block
        # The block holding the start time, exactly as the follower tests it.
        while not (s0 / rate <= start):
            s0 -= block
        while not (start < (s0 + block) / rate):
            s0 += block
        offset = int((start - s0 / rate) * rate)
        expected.append((name, s0 + block + offset))

    for c, samples in enumerate(channels):
        onsets = [i for i in range(len(samples))
                  if abs(samples[i]) > 0.1 and (i == 0 or abs(samples[i - 1]) < 1e-6)]
        print("%s channel %d: cues start at %s, expected %s" % (wav, c, onsets, [e[1] for e in expected]))
        if onsets != [e[1] for e in expected]:
            fail("%s channel %d: cue starts %s, expected %s" % (wav, c, onsets, expected))
        # One plug-in alone, its 0.5 recordings at the default cue volume of 0.8.
        loudest = max(abs(v) for v in samples)
        if abs(loudest - 0.4) > 1e-6:
            fail("%s channel %d: peak %f, expected 0.4 from one plug-in alone" % (wav, c, loudest))


def check_osc(osc_log, show):
    names = [m[0] for m in markers(show)]
    fired = []
    for line in open(osc_log, encoding="utf-8", errors="replace"):
        if " /vexora/cue " in line:
            # e.g. 'eec80647.739fdbd2 /vexora/cue issf 1 "Intro" "Show" 100.000000'
            match = re.search(r' /vexora/cue \S+ (\d+) "([^"]*)"', line)
            if not match:
                fail("unexpected OSC message: " + line.strip())
            fired.append((int(match.group(1)), match.group(2)))
    print("%s: show links %s" % (osc_log, fired))
    if fired != [(i + 1, n) for i, n in enumerate(names)]:
        fail("%s: show links %s, expected each of %s once in order" % (osc_log, fired, names))


def check_state(roll_log, tempo, metre):
    samples = []
    for line in open(roll_log, encoding="utf-8", errors="replace"):
        if line.startswith("E2E STATE "):
            _, _, before, after, text = line.rstrip("\n").split(" ", 4)
            samples.append((int(before), int(after), text))
    if len(samples) < 20:
        fail("%s: only %d /state samples" % (roll_log, len(samples)))

    beat_seconds = 60.0 / tempo
    rate = 48000.0
    song_names = set()
    for before, after, text in samples:
        try:
            state = json.loads(text)
        except ValueError:
            fail("/state did not answer JSON: %r" % text)
        song_names.add(state["songName"])
        beats = (state["currentBar"] - 1) * metre + (state["currentBeat"] - 1)
        # The server refreshes its snapshot every ~32 ms: allow one beat either side
        # of the play head read just before and just after the request.
        low = int(before / rate / beat_seconds) - 1
        high = int(after / rate / beat_seconds) + 1
        if before > 0 and not state["playing"]:
            fail("/state says stopped at sample %d" % before)
        if not low <= beats <= high:
            fail("/state at samples %d..%d says bar %d beat %d" % (before, after, state["currentBar"], state["currentBeat"]))
    last = json.loads(samples[-1][2])
    print("%s: %d /state samples follow the play head to bar %d beat %d (served by %s)"
          % (roll_log, len(samples), last["currentBar"], last["currentBeat"], ", ".join(sorted(song_names))))


def inject(session, preset):
    text = open(session, encoding="utf-8").read()
    processor = re.search(r'<Processor [^>]*type="vst3"[^>]*>.*?</Processor>', text, re.S)
    if not processor or "<chunk>" not in processor.group(0):
        fail(session + " has no VST3 plug-in state to replace")
    chunk = base64.b64encode(open(preset, "rb").read()).decode("ascii")
    replaced = re.sub(r"<chunk>[^<]*</chunk>", "<chunk>" + chunk + "</chunk>", processor.group(0), count=1)
    open(session, "w", encoding="utf-8").write(text[:processor.start()] + replaced + text[processor.end():])


if __name__ == "__main__":
    if sys.argv[1] == "export":
        check_export(sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6]), sys.argv[7])
    elif sys.argv[1] == "inject":
        inject(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "osc":
        check_osc(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "state":
        check_state(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]))
    else:
        fail("unknown check " + sys.argv[1])
    print("ok")
