// The Node.js side of scripts/bench http: the same POST /v1/ping answer with
// Node's own http module. Prints "listening <port>" and runs until stdin closes.
const http = require('http');

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    let model = 'none';
    try {
      const j = JSON.parse(body);
      if (typeof j.model === 'string') model = j.model;
    } catch (e) {}
    const out = JSON.stringify({ model: model, object: 'pong', ok: true });
    res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(out) });
    res.end(out);
  });
});
server.keepAliveTimeout = 120000;
server.listen(Number(process.argv[2] || 0), '127.0.0.1', () => {
  console.log('listening ' + server.address().port);
});
process.stdin.on('end', () => server.close(() => process.exit(0)));
process.stdin.resume();
