// A panel left alone: polls whose answers are unchanged must not touch the page (every rewrite,
// even of equal text, makes the web view lay out and paint again), and an answer that changes one
// value must rewrite that value only.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { makeWorld } from './fakes/world.mjs';
import { fail, loadPage } from './harness.mjs';
import { changedIn, elementOf, watchPage } from './page-changes.mjs';

const PEERS = [
  { ipv4: '10.126.0.2', hostname: 'pixel', pathType: 'p2p', latMs: 12 },
  { ipv4: '10.126.0.3', hostname: 'ipad', pathType: 'relay', latMs: 40 },
];

const worlds = [
  ['daemon up, no network running', () => makeWorld({ network: null }), {}],
  [
    'connected with peers and a healthy console',
    () => makeWorld({ running: true, peers: structuredClone(PEERS), consoleHealthy: true }),
    {},
  ],
  ['daemon unreachable, console failing', () => makeWorld({ daemonUp: false }), { tidedeck_status: fail('x') }],
];

describe('idle polling', () => {
  for (const [name, build, commands] of worlds) {
    test(`${name}: unchanged answers leave the page untouched`, async (t) => {
      const world = build();
      const page = await loadPage(t, { commands: { ...world.commands, ...commands } });
      await page.advance(10000); // the first polls may still fill in what start-up left
      const polls = page.shell.sent('daemon_status').length;
      const watch = watchPage(page);

      await page.advance(30000);

      assert.equal(page.shell.sent('daemon_status').length, polls + 6, 'the daemon was polled');
      assert.deepEqual(watch.records().map(changedIn), []);
    });
  }

  test('a changed latency and traffic rewrite those texts only, in the rows already there', async (t) => {
    const world = makeWorld({ running: true, peers: structuredClone(PEERS), consoleHealthy: true });
    let traffic = { rxBytes: 2048, txBytes: 1024 };
    const page = await loadPage(t, {
      commands: {
        ...world.commands,
        daemon_status: () => ({ ...world.commands.daemon_status(), traffic }),
      },
    });
    await page.advance(10000);
    const rows = [...page.$('peers-body').rows];
    assert.equal(rows.length, 2);
    const watch = watchPage(page);

    world.peers[1].latMs = 55;
    traffic = { rxBytes: 4096, txBytes: 1024 };
    await page.advance(5000);

    const changed = new Set(watch.records().map(elementOf));
    const listed = [...changed].map((el) => el.id || el.outerHTML).join(', ');
    assert.ok(changed.has(page.$('net-traffic')) && changed.has(rows[1].cells[3]), `changed: ${listed}`);
    assert.equal(changed.size, 2, `changed: ${listed}`);
    assert.equal(rows[1].cells[3].textContent, '55 ms');
    assert.match(page.text('net-traffic'), /^↓ 4\.0 KB/);
    assert.deepEqual([...page.$('peers-body').rows], rows, 'the rows are the same elements');
  });
});
