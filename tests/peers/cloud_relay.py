# A stand-in for the cloud relay service, built on Debian's python3-websockets:
# it accepts receivers and forwards to them whatever the test hands it.
#   /usr/bin/python3 cloud_relay.py
# Prints "port N" once listening on 127.0.0.1, "request PATH HOST" for each
# upgraded connection (the request path and Host header it received), and
# "sent N" after each "send" line. Reads commands from stdin, one per line:
#   send JSON_STRING   sends the decoded string as one text message to every receiver
# Quits when stdin closes.
import asyncio
import json
import sys

import websockets

receivers = set()


async def receiver(socket, path=None):
    print("request " + socket.path + " " + socket.request_headers.get("Host", ""), flush=True)
    receivers.add(socket)
    try:
        await socket.wait_closed()
    finally:
        receivers.discard(socket)


async def main():
    # Receivers never answer pings, so the server must not send any (or it
    # would drop them after its ping time-out).
    async with websockets.serve(receiver, "127.0.0.1", 0, ping_interval=None, compression=None, max_size=None) as server:
        print("port %d" % server.sockets[0].getsockname()[1], flush=True)

        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                return
            command, _, argument = line.rstrip("\n").partition(" ")
            if command == "send":
                text = json.loads(argument)
                for socket in list(receivers):
                    await socket.send(text)
                print("sent %d" % len(receivers), flush=True)


asyncio.run(main())
