// The flood itself, run as another account by flood.js (its source is handed over on the command
// line, so the account needs no access to this tree). FLOOD holds the JSON settings: port,
// silent, held and trickle (how many connections of each kind are kept open), ms (how long).
//   silent   connects and sends nothing
//   held     sends a signed offer's head (a "Wendaro-HMAC" authorisation, a body of 1,000 bytes
//            announced) and one byte of the body, then nothing
//   trickle  the same, then one more byte of the body every second
// A connection that ends is opened again at once until the time is up. The figures go to the
// standard output as one JSON line.
import net from 'node:net';

const { port, silent = 0, held = 0, trickle = 0, ms } = JSON.parse(process.env.FLOOD);
const end = Date.now() + ms;
const head = `POST /v1/offer HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Wendaro-HMAC 00\r\n` +
  'Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{';
const kinds = { silent, held, trickle };
const stats = { connects: 0, open: 0, most_open: 0, ended_by_bridge: 0, ended_at_once: 0, replies: 0, errors: 0 };
const sockets = new Set();

function open(kind) {
  if (Date.now() >= end) return;
  const s = net.connect({ port, host: '127.0.0.1' });
  sockets.add(s);
  let up = 0;
  let ticker = null;
  s.on('connect', () => {
    up = Date.now();
    stats.connects++;
    stats.most_open = Math.max(stats.most_open, ++stats.open);
    if (kind !== 'silent') s.write(head);
    if (kind === 'trickle') ticker = setInterval(() => s.write(' '), 1000);
  });
  s.on('data', () => { stats.replies++; });
  s.on('error', () => { stats.errors++; });
  s.on('close', () => {
    sockets.delete(s);
    if (ticker) clearInterval(ticker);
    if (up) {
      stats.open--;
      if (Date.now() < end) {
        stats.ended_by_bridge++;
        if (Date.now() - up < 100) stats.ended_at_once++;
      }
    }
    setImmediate(() => open(kind));
  });
}

for (const [kind, n] of Object.entries(kinds)) for (let i = 0; i < n; i++) open(kind);
setTimeout(() => {
  const still = stats.open;
  for (const s of sockets) s.destroy();
  process.stdout.write(JSON.stringify({ ...stats, open_at_end: still }) + '\n');
  process.exit(0);
}, ms);
