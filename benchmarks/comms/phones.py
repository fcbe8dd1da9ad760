#!/usr/bin/env python3
"""Simulated crew phones against the comms server.

Each phone polls /state every 800 ms (and, with --polls state,messages,
/messages every 700 ms) the way the web client's timers do (a poll starts on
time even when the previous one has not been answered), one connection per
request. Optionally misbehaving clients run beside them:
  silent   connects and sends nothing, again and again
  trickle  sends one byte every 0.7 s and never finishes its request
(--bad N runs N of them.)

With --post-every N each phone also joins and posts a chat message every N
seconds, as a crew member typing would.

Prints the latency percentiles of the phones' requests (connect to last byte)
and, with --target-p99 MS, whether the p99 is within it.

  phones.py PORT [--phones 100] [--seconds 20] [--polls state|state,messages]
                 [--extra none|silent|trickle] [--bad 1] [--target-p99 MS]
                 [--post-every N]
"""

import argparse
import asyncio
import random
import re
import time

HOST = "127.0.0.1"
ID_PATTERN = re.compile(rb'"id":(\d+)')


async def fetch(port, path, timeout, body=None):
    reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), timeout)
    try:
        if body is None:
            writer.write(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
        else:
            data = body.encode()
            writer.write(f"POST {path} HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: application/json\r\n"
                         f"Content-Length: {len(data)}\r\n\r\n".encode() + data)
        await writer.drain()
        return await asyncio.wait_for(reader.read(-1), timeout)
    finally:
        writer.close()


class Phone:
    count = 0

    def __init__(self):
        Phone.count += 1
        self.id = f"soak{Phone.count}"
        self.newest = 0
        self.posted = 0


async def poll(port, phone, kind, interval, start, stop_at, results, timeout):
    loop = asyncio.get_running_loop()
    in_flight = []
    next_at = start + random.uniform(0, interval)

    async def one():
        body = None
        if kind == "state":
            path = "/state"
        elif kind == "messages":
            path = f"/messages?channel=general&since={phone.newest}"
        elif phone.posted == 0:
            path, body = "/join", f'{{"id":"{phone.id}","role":"FOH","name":"Phone {phone.id}"}}'
            phone.posted = 1
        else:
            path = "/msg"
            body = (f'{{"fromId":"{phone.id}","role":"FOH","name":"Phone {phone.id}","channel":"general",'
                    f'"text":"message {phone.posted} from {phone.id}","preset":false}}')
            phone.posted += 1
        t0 = time.perf_counter()
        try:
            body = await fetch(port, path, timeout, body)
        except (OSError, asyncio.TimeoutError):
            results["errors"] += 1
            return
        if not body.startswith(b"HTTP/1.0 200 OK"):
            results["errors"] += 1
            return
        results["latencies"].append(time.perf_counter() - t0)
        if kind == "messages":
            ids = [int(m) for m in ID_PATTERN.findall(body)]
            if ids:
                phone.newest = max(phone.newest, max(ids))

    while next_at < stop_at:
        await asyncio.sleep(max(0.0, next_at - loop.time()))
        in_flight.append(asyncio.ensure_future(one()))
        next_at += interval

    done, pending = await asyncio.wait(in_flight, timeout=timeout) if in_flight else (set(), set())
    for task in pending:
        task.cancel()
    results["unfinished"] += len(pending)


async def silent_client(port, stop_at, counts):
    loop = asyncio.get_running_loop()
    while loop.time() < stop_at:
        try:
            reader, writer = await asyncio.open_connection(HOST, port)
            await asyncio.wait_for(reader.read(-1), max(0.1, stop_at - loop.time()))
            writer.close()
            counts["connections"] += 1
        except (OSError, asyncio.TimeoutError):
            pass


async def trickling_client(port, stop_at, counts):
    loop = asyncio.get_running_loop()
    payload = b"GET /state HTTP/1.1\r\nX-Slow: " + b"a" * 100000
    while loop.time() < stop_at:
        try:
            reader, writer = await asyncio.open_connection(HOST, port)
        except OSError:
            continue
        counts["connections"] += 1
        sent = 0
        while loop.time() < stop_at:
            try:
                writer.write(payload[sent:sent + 1])
                sent += 1
                await writer.drain()
            except OSError:
                break
            try:
                await asyncio.wait_for(reader.read(-1), 0.7)
                break  # the server answered and closed
            except asyncio.TimeoutError:
                continue
            except OSError:
                break
        writer.close()


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, int(round(p / 100.0 * len(sorted_values) + 0.5)) - 1))
    return sorted_values[k]


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--phones", type=int, default=100)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--extra", choices=["none", "silent", "trickle"], default="none")
    parser.add_argument("--bad", type=int, default=1, help="how many misbehaving clients")
    parser.add_argument("--polls", default="state,messages", help="what each phone polls: state or state,messages")
    parser.add_argument("--target-p99", type=float, default=None, help="print whether the p99 (ms) is within this")
    parser.add_argument("--label", default="")
    parser.add_argument("--post-every", type=float, default=0.0)
    args = parser.parse_args()
    polls = set(args.polls.split(","))

    loop = asyncio.get_running_loop()
    start = loop.time() + 0.2
    stop_at = start + args.seconds
    timeout = args.seconds + 10.0
    results = {"latencies": [], "errors": 0, "unfinished": 0}
    extra_counts = {"connections": 0}

    tasks = []
    for _ in range(args.phones):
        phone = Phone()
        if "state" in polls:
            tasks.append(poll(args.port, phone, "state", 0.8, start, stop_at, results, timeout))
        if "messages" in polls:
            tasks.append(poll(args.port, phone, "messages", 0.7, start, stop_at, results, timeout))
        if args.post_every > 0:
            tasks.append(poll(args.port, phone, "post", args.post_every, start, stop_at, results, timeout))
    for _ in range(args.bad if args.extra != "none" else 0):
        if args.extra == "silent":
            tasks.append(silent_client(args.port, stop_at, extra_counts))
        elif args.extra == "trickle":
            tasks.append(trickling_client(args.port, stop_at, extra_counts))

    await asyncio.gather(*tasks)

    lat = sorted(v * 1000.0 for v in results["latencies"])
    label = args.label or args.extra
    verdict = ""
    if args.target_p99 is not None:
        p99 = percentile(lat, 99)
        met = lat and p99 <= args.target_p99 and results["errors"] == 0 and results["unfinished"] == 0
        verdict = f"  [target p99 <= {args.target_p99:g} ms: {'met' if met else 'MISSED'}]"
    print(f"{label:<34} requests {len(lat):6d}  p50 {percentile(lat, 50):8.1f} ms  p95 {percentile(lat, 95):8.1f} ms"
          f"  p99 {percentile(lat, 99):8.1f} ms  max {lat[-1] if lat else float('nan'):8.1f} ms"
          f"  errors {results['errors']}  unanswered {results['unfinished']}"
          + (f"  ({args.extra} client connections: {extra_counts['connections']})" if args.extra != "none" else "")
          + verdict)


if __name__ == "__main__":
    asyncio.run(main())
