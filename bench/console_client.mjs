// The console's client side as the phone's page drives it, for the benchmarks: sign in by ticket,
// open a session, attach its socket, and time keystrokes from send to echo.
import WebSocket from 'ws';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function pct(values, p) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
}

export const ms = (v) => `${v.toFixed(2)} ms`;

export async function signIn(base, ticket) {
  const r = await fetch(`${base}/api/auth/auto?ticket=${encodeURIComponent(ticket)}`, { redirect: 'manual' });
  const cookie = r.headers.get('set-cookie').split(';')[0];
  const secret = /#k=(.+)$/.exec(r.headers.get('location'))[1];
  const headers = { Cookie: cookie, 'X-TideDeck-Key': secret, Origin: base, 'Content-Type': 'application/json' };
  return {
    headers,
    async newSession() {
      const res = await fetch(`${base}/api/sessions`, { method: 'POST', headers, body: '{"cols":100,"rows":40}' });
      return (await res.json()).session;
    },
    attach(id) {
      const ws = new WebSocket(`${base.replace(/^http/, 'ws')}/api/terminal?id=${id}&cols=100&rows=40`, ['tidedeck', `k.${secret}`],
        { headers: { Cookie: cookie, Origin: base } });
      return new Promise((resolve) => ws.once('open', () => resolve(ws)));
    },
  };
}

/** Waits for output containing `text`; acknowledges every frame at once. */
export function waitOutput(ws, text, state) {
  return new Promise((resolve) => {
    const on = (data, binary) => {
      if (!binary) return;
      state.bytes += data.length;
      ws.send(JSON.stringify({ t: 'ack', n: data.length, e: state.epoch }));
      state.tail = (state.tail + data.toString('utf8')).slice(-4096);
      if (state.tail.includes(text)) {
        ws.off('message', on);
        state.tail = '';
        resolve();
      }
    };
    ws.on('message', on);
  });
}

export function track(ws) {
  const state = { bytes: 0, tail: '', epoch: 0 };
  ws.on('message', (data, binary) => {
    if (!binary) {
      const msg = JSON.parse(data);
      if (msg.t === 'screen') state.epoch = msg.epoch;
    }
  });
  return state;
}

export async function keystrokeEcho(client, rounds) {
  const session = await client.newSession();
  const ws = await client.attach(session.id);
  const state = track(ws);
  ws.send(JSON.stringify({ t: 'in', d: 'echo READY\r' }));
  await waitOutput(ws, 'READY\r\n', state);
  await sleep(200);
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const ch = String.fromCharCode(97 + (i % 26));
    const t0 = process.hrtime.bigint();
    const seen = waitOutput(ws, ch, state);
    ws.send(JSON.stringify({ t: 'in', d: ch }));
    await seen;
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    if (i % 40 === 39) {
      ws.send(JSON.stringify({ t: 'in', d: '\x15' })); // Ctrl-U: an empty line again
      await sleep(20);
    }
  }
  ws.close();
  return times;
}

