// Slaves on the master's relay for the soak run: N WebSocket connections that
// count the "cue" messages each receives.
//   node slaves.js URL N
// Prints "connected N" once all are open; on SIGTERM, once the frames on
// their way are read, prints
//   "slaves N cues MIN MAX TOTAL doubled D closed C errors E"
// (per-connection minimum and maximum of distinct cues, their total, repeats
// of a cue already seen on the same connection, connections the relay closed).
'use strict';
const WebSocket = require('ws');

const [url, count] = [process.argv[2], Number(process.argv[3])];
const seen = [];
let open = 0, closed = 0, errors = 0, doubled = 0, stopping = false;

for (let i = 0; i < count; ++i) {
    const cues = new Set();
    seen.push(cues);
    const socket = new WebSocket(url, { perMessageDeflate: false });
    socket.on('open', () => {
        if (++open === count)
            console.log('connected ' + count);
    });
    socket.on('message', (data) => {
        lastMessage = Date.now();
        const message = JSON.parse(data.toString('utf8'));
        if (message.type !== 'cue')
            return;
        const key = message.ts + '/' + message.meta.index;
        if (cues.has(key))
            ++doubled;
        else
            cues.add(key);
    });
    socket.on('close', () => { if (!stopping) ++closed; });
    socket.on('error', () => ++errors);
}

setInterval(() => {}, 1 << 30); // runs until told to stop

// On SIGTERM: report once no message has come for a second, so that frames
// already on their way are counted.
let lastMessage = Date.now();
process.on('SIGTERM', () => {
    stopping = true;
    const report = () => {
        if (Date.now() - lastMessage < 1000)
            return setTimeout(report, 200);
        const sizes = seen.map((s) => s.size);
        const total = sizes.reduce((a, b) => a + b, 0);
        console.log(`slaves ${count} cues ${Math.min(...sizes)} ${Math.max(...sizes)} ${total} doubled ${doubled} closed ${closed} errors ${errors}`);
        process.exit(0);
    };
    report();
});
