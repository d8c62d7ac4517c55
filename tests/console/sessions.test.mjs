// The life of terminal sessions: listed, named and closed; bounded in number; ended when nobody
// has been attached for the idle bound; all ended, with their processes, when the console stops.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import WebSocket from 'ws';
import { alive, waitUntil } from '../companions/helpers.mjs';
import { startConsole } from './fixtures.mjs';

async function client(c) {
  const own = `http://127.0.0.1:${c.port}`;
  const r = await fetch(c.ticketUrl(), { redirect: 'manual' });
  const cookie = r.headers.get('set-cookie').split(';')[0];
  const secret = /#k=(.+)$/.exec(r.headers.get('location'))[1];
  const headers = { Cookie: cookie, 'X-TideDeck-Key': secret, Origin: own, 'Content-Type': 'application/json' };
  const api = async (urlPath, body) => {
    const res = await fetch(`${own}${urlPath}`, { headers, ...(body ? { method: 'POST', body: JSON.stringify(body) } : {}) });
    return { status: res.status, ...(await res.json()) };
  };
  const attach = (id) => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${c.port}/api/terminal?id=${id}&cols=80&rows=24`, ['tidedeck', `k.${secret}`],
      { headers: { Cookie: cookie, Origin: own } });
    let out = '';
    ws.on('message', (d, binary) => { out += binary ? d.toString() : `${JSON.parse(d).data ?? ''}`; });
    ws.once('open', () => resolve({ ws, output: () => out }));
    ws.once('error', reject);
  });
  return { api, attach };
}

/** The pid of the shell a session runs, as the shell itself says. */
async function shellPid(term) {
  term.ws.send(JSON.stringify({ t: 'in', d: 'echo pid=$$=\r' }));
  let m;
  await waitUntil(() => (m = /pid=(\d+)=/.exec(term.output())), 10000);
  return Number(m[1]);
}

test('sessions are listed, renamed, closed and bounded in number', async (t) => {
  const c = await startConsole(t);
  const { api, attach } = await client(c);
  const a = (await api('/api/sessions', {})).session;
  const b = (await api('/api/sessions', { name: '构建\u0007日志' })).session;
  assert.deepEqual((await api('/api/sessions')).sessions.map((s) => s.name), ['终端 1', '构建日志']);
  assert.equal((await api(`/api/sessions/${a.id}/rename`, { name: '  ' })).status, 400);
  assert.equal((await api(`/api/sessions/${a.id}/rename`, { name: 'x'.repeat(100) })).session.name, 'x'.repeat(40));
  const term = await attach(b.id);
  const pid = await shellPid(term);
  assert.equal((await api(`/api/sessions/${b.id}/close`, {})).ok, true);
  assert.ok(await waitUntil(() => !alive(pid), 5000), 'closing ends the shell');
  assert.deepEqual((await api('/api/sessions')).sessions.map((s) => s.id), [a.id]);
  assert.equal((await api('/api/sessions/nope/close', {})).status, 404);
  assert.equal((await api('/api/sessions', { tool: 'claude' })).status, 404, 'no coding tool on PATH here');

  for (let i = 0; i < 7; i++) assert.equal((await api('/api/sessions', {})).status, 200);
  const over = await api('/api/sessions', {});
  assert.equal(over.status, 409);
  assert.match(over.error, /最多同时开 8 个会话/);
});

test('a session nobody is attached to ends after the idle bound; stopping the console ends the rest', async (t) => {
  const c = await startConsole(t, { env: { TIDEDECK_IDLE_MS: '1500' } });
  const { api, attach } = await client(c);
  const left = (await api('/api/sessions', {})).session;
  const kept = (await api('/api/sessions', {})).session;
  const leftTerm = await attach(left.id);
  const leftPid = await shellPid(leftTerm);
  const keptTerm = await attach(kept.id);
  const keptPid = await shellPid(keptTerm);
  leftTerm.ws.close();
  // The attached one outlives the bound many times over; the other ends with its shell.
  assert.ok(await waitUntil(() => !alive(leftPid), 8000), 'the idle session ended');
  assert.deepEqual((await api('/api/sessions')).sessions.map((s) => s.id), [kept.id]);
  assert.equal(alive(keptPid), true);
  keptTerm.ws.send(JSON.stringify({ t: 'in', d: 'sleep 600 & echo job=$!=\r' }));
  let m;
  await waitUntil(() => (m = /job=(\d+)=/.exec(keptTerm.output())), 5000);
  const job = Number(m[1]);
  assert.equal(alive(job), true);
  assert.deepEqual((await c.manager(['stop'])).answer, { ok: true, stopped: true });
  assert.ok(await waitUntil(() => !alive(keptPid), 5000), 'the console took its shells with it');
  assert.ok(await waitUntil(() => !alive(job), 5000), 'and their background jobs');
});

test('a sign-in expires: its cookie and secret open nothing afterwards, and the shell goes on', async (t) => {
  const c = await startConsole(t, { env: { TIDEDECK_SIGNIN_MS: '1500' } });
  const { api, attach } = await client(c);
  const { session } = await api('/api/sessions', {});
  const term = await attach(session.id);
  const pid = await shellPid(term);
  term.ws.close();
  await new Promise((r) => setTimeout(r, 1800));
  assert.equal((await api('/api/sessions')).status, 401);
  await assert.rejects(attach(session.id), /401/);
  assert.equal(alive(pid), true);
  // A fresh ticket sign-in finds the same session.
  const again = await client(c);
  assert.deepEqual((await again.api('/api/sessions')).sessions.map((s) => s.id), [session.id]);
});

test('a reattaching page gets the scrollback, not only the screen', async (t) => {
  const c = await startConsole(t);
  const { api, attach } = await client(c);
  const { session } = await api('/api/sessions', {});
  const first = await attach(session.id);
  first.ws.send(JSON.stringify({ t: 'in', d: 'for i in $(seq 1 500); do echo "line-$i"; done\r' }));
  await waitUntil(() => /line-500\r\n/.test(first.output()), 10000);
  first.ws.close();
  const again = await attach(session.id);
  await waitUntil(() => /line-500/.test(again.output()), 10000);
  const restored = again.output();
  // 500 lines on a 24-row screen: all of them come back, in order.
  const numbers = [...restored.matchAll(/^line-(\d+)\r?$/gm)].map((m) => Number(m[1]));
  assert.deepEqual(numbers, Array.from({ length: 500 }, (_, k) => k + 1));
});
