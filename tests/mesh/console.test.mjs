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
