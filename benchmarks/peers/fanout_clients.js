// Many WebSocket clients in one process, for the fan-out benchmark.
// Commands on stdin, one per line:
//   connect URL N   open N connections; prints "connected N" when all are open
//   reset           forget every latency seen so far; prints "reset"
//   report          prints "stats COUNT P50 P99 MAX" (nanoseconds)
//   disconnect      closes every connection; prints "disconnected"
// Each received message is JSON with "seq" and "sent" (CLOCK_MONOTONIC
// nanoseconds as a string, the same clock as process.hrtime); once all N
// clients have a given seq, prints "done SEQ".
'use strict';
const WebSocket = require('ws');
const readline = require('readline');

let sockets = [];
let expected = 0;
let latencies = [];
let counts = new Map();

function onMessage(data) {
    const now = process.hrtime.bigint();
    const message = JSON.parse(data.toString('utf8'));
    latencies.push(Number(now - BigInt(message.sent)));
    const seen = (counts.get(message.seq) || 0) + 1;
    if (seen === expected) {
        counts.delete(message.seq);
        console.log('done ' + message.seq);
    } else {
        counts.set(message.seq, seen);
    }
}

function connect(url, n) {
    expected = n;
    let open = 0;
    for (let i = 0; i < n; ++i) {
        const socket = new WebSocket(url, { perMessageDeflate: false });
        socket.on('open', () => {
            if (++open === n)
                console.log('connected ' + n);
        });
        socket.on('message', onMessage);
        socket.on('error', (err) => console.log('error ' + JSON.stringify(err.message)));
        sockets.push(socket);
    }
}

function percentile(sorted, p) {
    if (sorted.length === 0)
        return 0;
    return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
    const [command, ...args] = line.split(' ');
    if (command === 'connect') {
        connect(args[0], Number(args[1]));
    } else if (command === 'reset') {
        latencies = [];
        counts = new Map();
        console.log('reset');
    } else if (command === 'report') {
        const sorted = Float64Array.from(latencies).sort();
        console.log(['stats', sorted.length, percentile(sorted, 0.5), percentile(sorted, 0.99),
                     sorted.length ? sorted[sorted.length - 1] : 0].join(' '));
    } else if (command === 'disconnect') {
        for (const s of sockets)
            s.terminate();
        sockets = [];
        console.log('disconnected');
    }
}).on('close', () => process.exit(0));
