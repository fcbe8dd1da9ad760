# A WebSocket client built on Debian's python3-websockets.
#   /usr/bin/python3 py_ws_client.py URL
# Prints "open" once upgraded, then each received message as one JSON string
# per line, and "closed" when the connection ends.
import asyncio
import json
import sys

import websockets


async def main(url):
    try:
        async with websockets.connect(url, max_size=None, ping_interval=None, compression=None) as socket:
            print("open", flush=True)
            async for message in socket:
                if isinstance(message, bytes):
                    message = "<binary>"
                print(json.dumps(message), flush=True)
    except Exception as err:  # reported to the test, which decides
        print("error " + json.dumps(str(err)), flush=True)
    print("closed", flush=True)


asyncio.run(main(sys.argv[1]))
