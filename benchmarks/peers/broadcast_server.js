// A `ws` server that broadcasts text frames to every connected client, for
// comparison with the relay in the fan-out benchmark.
// Prints "port N" once listening on 127.0.0.1. Commands on stdin:
//   send JSONSTRING           broadcast the text once
//   burst COUNT JSONSTRING    broadcast COUNT texts back to back
// In the text, __SEQ__ becomes the message number (from 1 in a burst) and
// __SENT__ the CLOCK_MONOTONIC time in nanoseconds just before it is sent.
// The text is encoded once per message and the same bytes go to every client.
'use strict';
const WebSocket = require('ws');
const readline = require('readline');

const server = new WebSocket.Server({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
server.on('listening', () => console.log('port ' + server.address().port));

function broadcast(template, seq) {
    const text = template.replace('__SEQ__', String(seq)).replace('__SENT__', process.hrtime.bigint().toString());
    const bytes = Buffer.from(text, 'utf8');
    for (const client of server.clients)
        client.send(bytes, { binary: false });
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
    const space = line.indexOf(' ');
    const command = line.slice(0, space);
    if (command === 'send') {
        const [seq, template] = JSON.parse(line.slice(space + 1));
        broadcast(template, seq);
    } else if (command === 'burst') {
        const [count, template] = JSON.parse(line.slice(space + 1));
        for (let i = 1; i <= count; ++i)
            broadcast(template, i);
    }
}).on('close', () => process.exit(0));
