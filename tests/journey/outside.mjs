// The outside web server of the journey test: answers every request with one
// small page that carries the given text.
//   node outside.mjs ADDRESS PORT TEXT
import http from 'node:http';

const [address, port, text] = process.argv.slice(2);
const page = `<!DOCTYPE html><html><head><meta charset="utf-8"><title>outside.test</title></head>` +
  `<body>${text}</body></html>`;
const server = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
  res.end(page);
});
server.listen(Number(port), address, () => console.log('outside: ready'));
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
