// A WebSocket client built on the `ws` package.
//   node ws_client.js URL
// Prints "open" once upgraded, then each received message as one JSON string
// per line, and "closed" when the connection ends. Quits when stdin closes.
'use strict';
const WebSocket = require('ws');

const socket = new WebSocket(process.argv[2], { perMessageDeflate: false });

socket.on('open', () => console.log('open'));
socket.on('message', (data, isBinary) => {
    console.log(JSON.stringify(isBinary ? '<binary>' : data.toString('utf8')));
});
socket.on('close', () => {
    console.log('closed');
    process.exit(0);
});
socket.on('error', (err) => {
    console.log('error ' + JSON.stringify(err.message));
});

process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
