// A WebSocket server built on the `ws` package that sends one scripted run of
// frames to each client, then closes the connection.
//   node ws_server.js
// Prints "port N" once listening on 127.0.0.1, and for each connection
// "request PATH HOST" with the request path and Host header it received.
'use strict';
const WebSocket = require('ws');

const server = new WebSocket.Server({ host: '127.0.0.1', port: 0, perMessageDeflate: false });

server.on('listening', () => console.log('port ' + server.address().port));

server.on('connection', (socket, request) => {
    console.log('request ' + request.url + ' ' + request.headers.host);

    socket.ping(Buffer.from([1, 2, 3, 4]));       // must be consumed and ignored
    socket.send('after-ping');
    socket.send('\u0000hidden');                  // a zero first byte delivers nothing
    socket.send('x'.repeat(70000));               // too long to deliver; must be skipped whole
    socket.send('after-big');
    socket.send(Buffer.from([0x68, 0x69]), { binary: true }); // binary frames are ignored
    socket.send('');                              // an empty text delivers nothing
    socket.send('last');
    socket.close(1000, 'done');                   // ends the connection
    socket.send('never', () => {});               // after close: must not arrive
});

process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
