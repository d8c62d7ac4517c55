// The console from a real phone across the mesh: Debian's chromium at a phone's size runs inside
// the paired phone's namespace and opens the console's ticket address at the computer's mesh
// address; the same address gives nothing to the home network's neighbour or to the internet.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { launch } from '../helpers/chromium.mjs';
import { PRODUCT } from '../helpers/product.mjs';
import { cleanup, startConsole } from '../console/fixtures.mjs';
import { gateway, pairPhone, startMesh } from './stack.mjs';
import { waitFor } from './world.mjs';

assert.equal(process.getuid(), 0, 'the mesh suite runs as root: it makes network namespaces');

// The port the engine's firewall opens to the account's phones.
const PORT = PRODUCT.console.defaultPort;

test('a paired phone opens the console at the mesh address, types into its shell and finds it again after a reload', async (t) => {
  const s = await startMesh({});
  // In the fixtures' clean-up stack, so it runs after the console is stopped inside it.
  cleanup(t, () => s.w.destroy());
  const phone = await pairPhone(s, '林的 iPhone');
  const ip = s.network.virtualIp;
  const c = await startConsole(t, { port: PORT, wrap: ['ip', 'netns', 'exec', s.w.ns('pc')] });
  const health = `http://${ip}:${PORT}/api/health`;
  await waitFor(async () => (await s.w.http(phone.ns, 'GET', health, { timeoutS: 2 })).status === 200, 15_000,
    'the console on the mesh address, from the phone');

  // Asked first, while the ticket is still unused: nothing but the source address differs.
  const url = c.ticketUrl(ip);
  const refusals = [
    ['the home-network neighbour, routing the mesh at the computer', 'nb', url],
    ['the neighbour, at the computer\'s home address', 'nb', url.replace(ip, '198.18.1.2')],
    ['the internet, at the mesh address', 'inet', url],
    ['the internet, at the computer\'s router', 'inet', url.replace(ip, '203.0.113.21')],
  ];
  for (const [who, ns, address] of refusals) {
    const r = await s.w.http(ns, 'GET', address, { timeoutS: 3 });
    assert.equal(r.status, 0, `${who} (${address.replace(/ticket=.*/, 'ticket=…')}) got ${r.status} ${r.text}`);
  }

  // From the phone, across the mesh: the refusals of a console that hands out a shell, each
  // beside the same request with the console's own origin and host, which must work.
  const me = await meshSignIn(s.w, phone.ns, url);
  const own = `http://${ip}:${PORT}`;
  const call = (method, urlPath, headers) => curlIn(s.w, phone.ns, [
    '-X', method, ...heads(headers), ...(method === 'POST' ? ['-H', 'Content-Type: application/json', '--data-binary', '{}'] : []),
    `${own}${urlPath}`,
  ]);
  const key = { Cookie: me.cookie, 'X-TideDeck-Key': me.secret };
  const created = await call('POST', '/api/sessions', { ...key, Origin: own });
  assert.equal(created.status, 200, `a new session with the console's own origin: ${created.body}`);
  const { session } = JSON.parse(created.body);
  const upgrade = (headers) => curlIn(s.w, phone.ns, [
    '-H', 'Connection: Upgrade', '-H', 'Upgrade: websocket', '-H', 'Sec-WebSocket-Version: 13',
    '-H', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==', ...heads(headers), `${own}/api/terminal?id=${session.id}`,
  ], 2);
  const socket = { Cookie: me.cookie, 'Sec-WebSocket-Protocol': `tidedeck, k.${me.secret}` };
  const doors = [
    ['the socket, own origin', () => upgrade({ ...socket, Origin: own }), 101],
    ['the socket, a foreign origin', () => upgrade({ ...socket, Origin: 'http://evil.test' }), 403],
    ['the socket, the loopback origin', () => upgrade({ ...socket, Origin: `http://127.0.0.1:${PORT}` }), 403],
    ['the socket, no page secret', () => upgrade({ Cookie: me.cookie, 'Sec-WebSocket-Protocol': 'tidedeck', Origin: own }), 401],
    ['the socket, another host name', () => upgrade({ ...socket, Host: `evil.test:${PORT}`, Origin: `http://evil.test:${PORT}` }), 421],
    ['a new session, a foreign origin', () => call('POST', '/api/sessions', { ...key, Origin: 'http://evil.test' }), 401],
    ['a new session, no page secret', () => call('POST', '/api/sessions', { Cookie: me.cookie, Origin: own }), 401],
    ['a new session, another host name', () => call('POST', '/api/sessions', { ...key, Host: `evil.test:${PORT}`, Origin: `http://evil.test:${PORT}` }), 421],
    ['the warm-up, a foreign origin', () => call('POST', '/api/tcc/warmup', { Cookie: me.cookie, Origin: 'http://evil.test' }), 403],
    ['the page, another host name', () => call('GET', '/', { Host: `${ip}.nip.io:${PORT}` }), 421],
    ['the page, the mesh address on another port', () => call('GET', '/', { Host: `${ip}:${PORT + 1}` }), 421],
    ['closing the session, no page secret', () => call('POST', `/api/sessions/${session.id}/close`, { Cookie: me.cookie, Origin: own }), 401],
    ['closing the session, own origin', () => call('POST', `/api/sessions/${session.id}/close`, { ...key, Origin: own }), 200],
  ];
  for (const [what, attempt, status] of doors) {
    const r = await attempt();
    assert.equal(r.status, status, `${what}: ${r.status} ${r.body.slice(0, 200)}`);
  }
  const left = JSON.parse((await call('GET', '/api/sessions', key)).body);
  assert.deepEqual(left.sessions, [], 'no refused request made a session, and the own one closed it');

  const browser = await launch(t, {
    wrap: ['ip', 'netns', 'exec', s.w.ns(phone.ns)],
    // The DevTools port is on the phone's own loopback.
    reach: async (port) => {
      const g = await gateway(s.w, phone.ns, '127.0.0.1', port);
      cleanup(t, g.close);
      return new URL(g.url).host;
    },
  });
  const page = await browser.page();
  const opened = Date.now();
  await page.goto(url);
  await page.waitScreen(/ready> /, 20_000);
  t.diagnostic(`ticket address to prompt across the mesh: ${Date.now() - opened} ms`);
  assert.equal(await page.eval('location.href'), `http://${ip}:${PORT}/`, 'the ticket left the address bar');

  await page.line('pwd; kept=41; printf "sum=%d\\n" $((6*7))');
  await page.waitScreen(/sum=42/);
  assert.match(await page.screenText(), new RegExp(`^${c.home}$`, 'm'), 'the shell runs in the home folder');

  await page.send('Page.reload');
  await page.waitScreen(/sum=42/);
  // A new shell would not know the variable the first one set.
  await page.line('echo "again-$((kept+1))"');
  await page.waitScreen(/again-42/);
  const { answer } = await c.manager(['status']);
  assert.deepEqual([answer.running, answer.healthy, answer.sessions.length], [true, true, 1], 'one session, the same');
  // Chromium ignores (and says so) the opener policy on a plain-HTTP origin other than loopback,
  // as the mesh address is; anything else logged is a fault of the page.
  assert.deepEqual(page.errors.filter((e) => !/Cross-Origin-Opener-Policy header has been ignored/.test(e)), []);
});

/** Headers as curl arguments. */
function heads(headers) {
  return Object.entries(headers).flatMap(([k, v]) => ['-H', `${k}: ${v}`]);
}

/** curl from inside a namespace: the status and the body (curl sends the Host it is told). */
async function curlIn(w, ns, args, limitS = 5) {
  // An opened socket keeps curl reading until its time is up; it still prints the status it got.
  const out = await w.exec(ns, 'curl', ['-s', '-m', String(limitS), '-w', '\n%{http_code}', ...args], { timeoutMs: 10_000 })
    .catch((err) => (/\n\d{3}$/.test(err.stdout ?? '') ? err.stdout : `${err.stdout ?? ''}\n000`));
  const cut = out.lastIndexOf('\n');
  return { status: Number(out.slice(cut + 1)), body: out.slice(0, cut) };
}

/** Signs in by ticket from the phone as its browser would: the cookie, and the page secret from the fragment. */
async function meshSignIn(w, ns, ticketUrl) {
  const out = await w.exec(ns, 'curl', ['-s', '-m', '5', '-o', '/dev/null', '-D', '-', ticketUrl], { timeoutMs: 10_000 });
  const cookie = /^set-cookie:\s*([^;\r\n]+)/im.exec(out);
  const secret = /^location:[^\r\n]*#k=([^\r\n]+)/im.exec(out);
  assert.ok(cookie && secret, `the ticket signs in from the phone: ${out}`);
  return { cookie: cookie[1], secret: secret[1].trim() };
}
