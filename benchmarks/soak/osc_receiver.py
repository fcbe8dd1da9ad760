#!/usr/bin/env python3
"""OSC receiver for the soak run: counts the show-link messages that arrive.

  osc_receiver.py PORT [TRACE_FILE]

With TRACE_FILE, one line per message: arrival time (ms) and the section.

The song's sections fire in order 1..8 again and again, so a message carrying
the same section number as the one before it is a doubled show link. Prints
"received R doubled D" on SIGTERM, once what is queued has been read.
"""
import signal
import socket
import struct
import sys
import time

port = int(sys.argv[1])
trace = open(sys.argv[2], "w", buffering=1) if len(sys.argv) > 2 else None
stopping = False


def stop(*_):
    global stopping
    stopping = True


signal.signal(signal.SIGTERM, stop)
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
sock.bind(("127.0.0.1", port))
sock.settimeout(0.2)

def osc_int(packet):
    """The first argument of an OSC message when it is an int (the cue number), or None."""
    end = packet.index(b"\0")
    tags_at = (end + 4) & ~3
    tags_end = packet.index(b"\0", tags_at)
    if not packet[tags_at:tags_end].startswith(b",i"):
        return None
    args_at = (tags_end + 4) & ~3
    return struct.unpack(">i", packet[args_at:args_at + 4])[0]

received = doubled = 0
previous = None
# After SIGTERM the datagrams already queued are still counted.
while True:
    try:
        packet = sock.recv(65536)
    except socket.timeout:
        if stopping:
            break
        continue
    section = osc_int(packet)
    received += 1
    if trace:
        trace.write(f"{int(time.time() * 1000)} {section} {packet[:80]!r}\n")
    if section is not None and section == previous:
        doubled += 1
    previous = section

print(f"received {received} doubled {doubled}", flush=True)
