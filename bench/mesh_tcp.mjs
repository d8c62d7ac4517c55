// One TCP stream for the mesh bench, run inside a namespace: one side sends as fast as the
// socket takes it for SECONDS, the other counts what arrives and prints
// {"bytes", "ms", "mbitPerS"} from its first byte to the end of the stream.
//
//   node bench/mesh_tcp.mjs (listen|connect) HOST PORT (send|recv) SECONDS
import net from 'node:net';

const [role, host, portText, mode, secondsText] = process.argv.slice(2);
const port = Number(portText);
const seconds = Number(secondsText);
if (!['listen', 'connect'].includes(role) || !['send', 'recv'].includes(mode) || !(port > 0) || !(seconds > 0)) {
  process.stderr.write('usage: node bench/mesh_tcp.mjs (listen|connect) HOST PORT (send|recv) SECONDS\n');
  process.exit(2);
}
// The bench ends us if the other side never comes.
setTimeout(() => {
  process.stderr.write('mesh_tcp: no stream in time\n');
  process.exit(1);
}, (seconds + 30) * 1000).unref();

const CHUNK = Buffer.alloc(128 * 1024, 0x5a);

function send(socket) {
  const end = Date.now() + seconds * 1000;
  const pump = () => {
    while (Date.now() < end) {
      if (!socket.write(CHUNK)) return socket.once('drain', pump);
    }
    socket.end();
  };
  pump();
}

function recv(socket) {
  let bytes = 0;
  let first = 0n;
  socket.on('data', (d) => {
    if (bytes === 0) first = process.hrtime.bigint();
    bytes += d.length;
  });
  socket.on('end', () => {
    const ms = Number(process.hrtime.bigint() - first) / 1e6;
    process.stdout.write(`${JSON.stringify({ bytes, ms, mbitPerS: (bytes * 8) / (ms * 1000) })}\n`);
    socket.end();
  });
}

function handle(socket) {
  socket.on('error', (err) => {
    process.stderr.write(`mesh_tcp: ${err.message}\n`);
    process.exit(1);
  });
  socket.on('close', () => process.exit(0));
  if (mode === 'send') send(socket);
  else recv(socket);
}

if (role === 'listen') {
  const server = net.createServer((socket) => {
    server.close();
    handle(socket);
  });
  server.listen(port, host, () => process.stdout.write('listening\n'));
} else {
  // The listener may still be starting: retry refused connections for a few seconds.
  const tryConnect = (left) => {
    const socket = net.connect({ host, port });
    socket.once('connect', () => handle(socket));
    socket.once('error', (err) => {
      if (left > 0 && err.code === 'ECONNREFUSED') setTimeout(() => tryConnect(left - 1), 100);
      else {
        process.stderr.write(`mesh_tcp: ${err.message}\n`);
        process.exit(1);
      }
    });
  };
  tryConnect(50);
}
