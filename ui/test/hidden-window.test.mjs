// The window closed or minimised: the page keeps the status item's dot current but stops what
// only a visible window needs (the pairing code and its ticket, the console's frequent reads), and
// catches up at once when the window is shown again.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import jsQR from 'jsqr';
import { makeWorld } from './fakes/world.mjs';
import { loadPage } from './harness.mjs';
import { changedIn, watchPage } from './page-changes.mjs';

const SESSION = { email: 'lin@example.com', accessToken: 'access-1', userMetadata: {} };
const TICKET_LIFE_MS = 120000;

// jsdom has no 2D canvas: keep the QR painter's image so the code can be decoded.
function stubCanvas(window) {
  window.scrolled = [];
  window.Element.prototype.scrollIntoView = function scrollIntoView() {
    window.scrolled.push(this.id);
  };
  window.HTMLCanvasElement.prototype.getContext = function getContext() {
    const canvas = this;
    return {
      fillStyle: '#000000',
      fillRect() {},
      clearRect() {},
      createImageData: (w, h) => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4) }),
      putImageData(image) {
        canvas.image = image;
      },
    };
  };
}

function drawnPayload(page) {
  const { image } = page.$('qr-canvas');
  assert.ok(image, 'no QR code was drawn');
  return jsQR(image.data, image.width, image.height)?.data;
}

// Signed in, connected, the console up: a code is on screen. Tickets are numbered T1, T2, …
async function openPairing(t, { readTicket = { status: 'pending', device_label: null }, world: fields, commands } = {}) {
  const world = makeWorld({ running: true, consoleHealthy: true, ...fields });
  let n = 0;
  const page = await loadPage(t, {
    beforeStart: stubCanvas,
    commands: { ...world.commands, ...commands },
    accountService: {
      getSession: SESSION,
      insertTicket: () => ({ id: `T${++n}`, expires_at: new Date(Date.now() + TICKET_LIFE_MS).toISOString() }),
      readTicket,
    },
  });
  assert.equal(drawnPayload(page), 'crv2|T1|dev-1');
  return { page, world };
}

const accountServiceCalls = (page, method, from = 0) => page.accountService.calls.slice(from).filter((c) => c.method === method);
const commandCalls = (page, command, from = 0) =>
  page.shell.calls.slice(from).filter((c) => c.command === command).length;

describe('pairing while the window is hidden', () => {
  test('hiding drops the code and stops the poll after one last read; showing brings a new code at once', async (t) => {
    const { page } = await openPairing(t);
    await page.advance(4000);
    assert.deepEqual(accountServiceCalls(page, 'readTicket').map((c) => c.args[0]), ['T1', 'T1']);

    const atHide = page.accountService.calls.length;
    page.window.scrolled.length = 0;
    await page.hide();
    assert.deepEqual(accountServiceCalls(page, 'readTicket', atHide).map((c) => c.args[0]), ['T1'], 'one last read');

    // Longer than a ticket lives, with the daemon read every 5 s: not one ticket call.
    const hiddenFrom = page.accountService.calls.length;
    const daemonReads = commandCalls(page, 'daemon_status');
    await page.advance(TICKET_LIFE_MS + 60000);
    assert.deepEqual(page.accountService.calls.slice(hiddenFrom), []);
    assert.equal(commandCalls(page, 'daemon_status') - daemonReads, 36, 'the daemon poll goes on');

    const atShow = page.accountService.calls.length;
    page.showNow();
    assert.ok(!page.shown('qr-box'), 'the first frame shows no old code');
    assert.ok(!page.shown('qr-hint'), 'no hint about connecting: the network is up');
    await page.flush(); // no timer runs: the code comes from the show itself
    assert.deepEqual(accountServiceCalls(page, 'insertTicket', atShow).length, 1);
    assert.ok(page.shown('qr-box'));
    assert.equal(drawnPayload(page), 'crv2|T2|dev-1');

    assert.deepEqual(page.window.scrolled, [], 'the code coming back is not scrolled to as a new step');
    await page.advance(4000);
    assert.deepEqual(accountServiceCalls(page, 'readTicket', atShow).map((c) => c.args[0]), ['T2', 'T2'], 'the poll restarts');
    assert.equal(accountServiceCalls(page, 'insertTicket', atShow).length, 1, 'the reads after the show share the ticket');
  });

  test('a redemption the last read finds is reported, held, and notified', async (t) => {
    const { page } = await openPairing(t);
    page.accountService.on('readTicket', { status: 'redeemed', device_label: 'Pixel 9' });
    await page.hide();
    assert.deepEqual(page.shell.sent('notify_desktop'), [{ kind: 'paired', detail: 'Pixel 9' }]);

    // Shown again inside the toast's period and the hold: both are on screen; after the hold, a
    // new code.
    await page.advance(4000);
    await page.show();
    assert.equal(page.text('qr-hint'), '📱 Pixel 9 已接入');
    assert.ok(page.shown('qr-hint') && !page.shown('qr-box'));
    assert.deepEqual(page.toast(), { text: 'Pixel 9 已扫码接入', shown: true });
    assert.equal(accountServiceCalls(page, 'insertTicket').length, 1);
    await page.advance(12000);
    assert.equal(drawnPayload(page), 'crv2|T2|dev-1');
    assert.equal(page.shell.sent('notify_desktop').length, 1);
  });

  test('a last read that fails or finds the ticket pending reports nothing', async (t) => {
    for (const [name, answer] of [
      ['pending', { status: 'pending', device_label: null }],
      ['no row', null],
      ['read fails', () => Promise.reject(new Error('network down'))],
    ]) {
      await t.test(name, async (t) => {
        const { page } = await openPairing(t);
        page.accountService.on('readTicket', answer);
        const toasts = page.toasts.length;
        const from = page.accountService.calls.length;
        await page.hide();
        await page.advance(10000);
        assert.equal(accountServiceCalls(page, 'readTicket', from).length, 1, 'one read, then none');
        assert.deepEqual(page.shell.sent('notify_desktop'), []);
        page.showNow();
        assert.ok(!page.shown('qr-hint') && !page.shown('qr-box'), 'neither a message nor the old code');
        // A hidden page draws no toast: one still running would be on screen now, an expired one
        // has left its text behind.
        assert.deepEqual(page.toasts.slice(toasts), []);
      });
    }
  });

  // Measured: a code redeemed 1.5 s after the window closed, while its ticket still lived, and
  // the phone joined without a word. The daemon's read (every 5 s in both states) shows the new
  // peer; the last code's ticket is then read once.
  test('a phone that joins after the window closed is notified once, by its code', async (t) => {
    const { page, world } = await openPairing(t, { world: { peers: [{ ipv4: '10.144.0.7', hostname: 'old pad' }] } });
    await page.hide();
    const from = page.accountService.calls.length;
    page.accountService.on('readTicket', { status: 'redeemed', device_label: 'Pixel 9' });
    world.peers = [...world.peers, { ipv4: '10.144.0.9', hostname: 'Pixel 9' }];
    await page.advance(5000);
    assert.deepEqual(accountServiceCalls(page, 'readTicket', from).map((c) => c.args[0]), ['T1']);
    assert.deepEqual(page.shell.sent('notify_desktop'), [{ kind: 'paired', detail: 'Pixel 9' }]);

    // Leaving and coming back is no new phone; nor is a later read, nor the window shown (whose
    // next code nobody redeems).
    page.accountService.on('readTicket', (id) => (id === 'T1' ? { status: 'redeemed', device_label: 'Pixel 9' } : null));
    world.peers = world.peers.slice(0, 1);
    await page.advance(10000);
    world.peers = [...world.peers, { ipv4: '10.144.0.9', hostname: 'Pixel 9' }];
    await page.advance(10000);
    await page.show();
    await page.advance(20000);
    assert.equal(page.shell.sent('notify_desktop').length, 1);
    assert.equal(accountServiceCalls(page, 'readTicket', from).filter((c) => c.args[0] === 'T1').length, 1);
  });

  test('a new peer whose code is not redeemed, or long expired, is no new phone', async (t) => {
    for (const [name, wait] of [['pending', 0], ['expired', TICKET_LIFE_MS + 61000]]) {
      await t.test(name, async (t) => {
        const { page, world } = await openPairing(t);
        await page.hide();
        await page.advance(wait);
        const from = page.accountService.calls.length;
        world.peers = [{ ipv4: '10.144.0.9', hostname: 'laptop' }];
        await page.advance(10000);
        assert.equal(accountServiceCalls(page, 'readTicket', from).length, wait ? 0 : 1);
        assert.deepEqual(page.shell.sent('notify_desktop'), []);
      });
    }
  });

  test('the peer and the ticket poll both seeing one phone make one report', async (t) => {
    const { page, world } = await openPairing(t);
    page.accountService.on('readTicket', { status: 'redeemed', device_label: 'Pixel 9' });
    world.peers = [{ ipv4: '10.144.0.9', hostname: 'Pixel 9' }];
    await page.advance(6000);
    assert.deepEqual(page.shell.sent('notify_desktop'), [{ kind: 'paired', detail: 'Pixel 9' }]);
    assert.equal(page.toasts.filter((text) => text === 'Pixel 9 已扫码接入').length, 1);
    assert.equal(page.text('qr-hint'), '📱 Pixel 9 已接入');
  });

  test('a ticket whose insert was under way at the hide is never shown or polled', async (t) => {
    const { page } = await openPairing(t);
    page.shell.on('daemon_status', { easytier: { running: false }, peers: [] });
    await page.advance(5000); // disconnected: the ticket goes
    page.shell.on('daemon_status', makeWorld({ running: true }).commands.daemon_status);
    const insert = page.accountService.defer('insertTicket');
    await page.advance(5000); // connected again: an insert goes out
    assert.ok(insert.args !== undefined, 'the insert was sent');
    await page.hide();
    insert.resolve({ id: 'LATE', expires_at: new Date(Date.now() + TICKET_LIFE_MS).toISOString() });
    const from = page.accountService.calls.length;
    await page.advance(20000);
    assert.deepEqual(page.accountService.calls.slice(from), []);
    assert.ok(!page.shown('qr-box'));
  });

  test('minimise, restore and hide in quick succession leave one code and one poll', async (t) => {
    const { page } = await openPairing(t);
    await page.hide();
    await page.show();
    await page.hide();
    await page.show();
    const from = page.accountService.calls.length;
    await page.advance(6000);
    const reads = accountServiceCalls(page, 'readTicket', from).map((c) => c.args[0]);
    assert.equal(reads.length, 3, reads.join());
    assert.equal(new Set(reads).size, 1);
    assert.equal(drawnPayload(page), `crv2|${reads[0]}|dev-1`);
  });
});

describe('console reads while the window is hidden', () => {
  test('both reads every 5 minutes while the daemon says the same; the daemon every 5 s', async (t) => {
    const { page, world } = await openPairing(t);
    await page.advance(10000);
    await page.hide();
    const from = page.shell.calls.length;
    const reads = [];
    for (let minute = 1; minute <= 11; minute += 1) {
      // The peers' latencies change every poll: nothing the console depends on.
      world.peers = [{ ipv4: '10.126.0.9', hostname: 'phone', pathType: 'p2p', latMs: minute }];
      await page.advance(60000);
      reads.push([commandCalls(page, 'tidedeck_status', from), commandCalls(page, 'tidedeck_config', from)]);
    }
    assert.deepEqual(reads.map(([status]) => status), [0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2]);
    assert.deepEqual(reads.map(([, config]) => config), [0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2]);
    assert.equal(commandCalls(page, 'daemon_status', from), 11 * 12);
  });

  test('a change in what the console depends on is read within one console tick', async (t) => {
    const { page, world } = await openPairing(t);
    await page.hide();
    await page.advance(60000);
    const cases = [
      ['the engine stops', () => { world.running = false; }],
      ['the daemon goes away', () => { page.shell.on('daemon_status', () => Promise.reject(new Error('拒绝连接'))); }],
      ['it comes back on another address', () => {
        page.shell.on('daemon_status', world.commands.daemon_status);
        world.running = true;
        world.network = { ...world.network, virtualIp: '10.126.0.7' };
      }],
    ];
    for (const [name, change] of cases) {
      const from = page.shell.calls.length;
      change();
      await page.advance(15000);
      assert.equal(commandCalls(page, 'tidedeck_status', from), 1, name);
      await page.advance(60000);
      assert.equal(commandCalls(page, 'tidedeck_status', from), 1, `${name}: once`);
    }
  });

  test('a changed status brings the configuration in the same round', async (t) => {
    // The console was down at start and its automatic start failed: it comes up later, by hand.
    const { page, world } = await openPairing(t, {
      world: { consoleHealthy: false },
      commands: { tidedeck_start: () => Promise.reject(new Error('端口被占用')) },
    });
    assert.equal(page.toast().text, 'TideDeck 自动启动失败：端口被占用');
    await page.advance(10000);
    await page.hide();
    await page.advance(60000);
    const from = page.shell.calls.length;
    world.consoleHealthy = true;
    world.config = { ...world.config, tidedeck: { ...world.config.tidedeck, port: 3999 } };
    await page.advance(240000);
    assert.equal(commandCalls(page, 'tidedeck_status', from), 1);
    assert.equal(commandCalls(page, 'tidedeck_config', from), 1);
    assert.equal(commandCalls(page, 'tidedeck_start', from), 0, 'no second automatic start');
    // What those reads found is on screen as soon as the window shows, before the show's own reads.
    page.showNow();
    assert.equal(page.text('cloud-state'), '运行中 ✓');
    assert.match(page.text('local-url'), /^http:\/\/localhost:3999\//);
  });

  test('showing reads both at once and brings back the 10 s cadence', async (t) => {
    const { page, world } = await openPairing(t);
    await page.hide();
    await page.advance(30000);
    world.config = { ...world.config, tidedeck: { ...world.config.tidedeck, adminUser: 'root-2' } };
    const from = page.shell.calls.length;
    await page.show();
    assert.equal(commandCalls(page, 'tidedeck_status', from), 1);
    assert.equal(commandCalls(page, 'tidedeck_config', from), 1);
    assert.equal(page.text('admin-user'), 'root-2');
    assert.equal(page.text('cloud-state'), '运行中 ✓');
    await page.advance(30000);
    assert.equal(commandCalls(page, 'tidedeck_status', from), 4);
    assert.equal(commandCalls(page, 'tidedeck_config', from), 4);
  });

  test('a failing status read shows as before, and its recovery reads the configuration', async (t) => {
    const { page } = await openPairing(t);
    await page.hide();
    page.shell.on('tidedeck_status', () => Promise.reject(new Error('manager 崩溃')));
    await page.advance(60000);
    await page.show();
    // The show itself reads again; the card shows what that read says.
    assert.equal(page.text('cloud-state'), 'manager 崩溃');
    assert.equal(page.text('admin-user'), 'admin', 'the last configuration stays');
  });

  test('the status item and its menu work while hidden: a disconnect reads both afterwards', async (t) => {
    const { page } = await openPairing(t);
    await page.hide();
    await page.advance(60000);
    const from = page.shell.calls.length;
    await page.shell.emit('tray-action', 'disconnect');
    await page.advance(1000);
    const sent = page.shell.calls.slice(from).map((c) => c.command);
    assert.deepEqual(
      sent.filter((c) => !['daemon_status', 'update_tray', 'notify_desktop'].includes(c)),
      ['tidedeck_stop', 'daemon_disconnect', 'tidedeck_status', 'tidedeck_config'],
    );
    assert.equal(page.tray().state, 'offline');
  });
});

describe('drawing while the window is hidden', () => {
  const PEERS = [
    { ipv4: '10.126.0.2', hostname: 'pixel', pathType: 'p2p', latMs: 12 },
    { ipv4: '10.126.0.3', hostname: 'ipad', pathType: 'relay', latMs: 40 },
  ];
  const peerRows = (page) => [...page.$('peers-body').rows].map((row) => [...row.cells].map((cell) => cell.textContent));
  const kinds = (page) => page.shell.sent('notify_desktop').map((n) => n.kind);

  // Each change goes on while hidden for longer than a drop takes to be announced.
  const cases = [
    ['peer latencies change on every poll', (world, page) => {
      let n = 0;
      page.shell.on('daemon_status', () => {
        n += 1;
        world.peers = PEERS.map((peer) => ({ ...peer, latMs: peer.latMs + n }));
        return world.commands.daemon_status();
      });
    }, (page) => {
      assert.equal(page.tray().state, 'p2p');
      assert.deepEqual(kinds(page), []);
    }, (page, world) => {
      assert.deepEqual(peerRows(page).map((row) => row[3]), world.peers.map((peer) => `${peer.latMs} ms`));
    }],
    ['the network drops', (world) => {
      world.running = false;
    }, (page) => {
      assert.equal(page.tray().state, 'offline', 'the dot follows');
      assert.deepEqual(kinds(page), ['network-down'], 'the drop is notified');
    }],
    ['the daemon goes away', (world) => {
      world.daemonUp = false;
    }, (page) => {
      assert.deepEqual(kinds(page), ['network-down']);
    }],
  ];

  test('hidden changes write nothing to the page, while the dot and the notifications follow', async (t) => {
    for (const [name, change, check, shown = () => {}] of cases) {
      await t.test(name, async (t) => {
        const { page, world } = await openPairing(t, { world: { peers: structuredClone(PEERS) } });
        await page.advance(10000);
        const before = { status: page.text('status-text'), rows: peerRows(page) };
        await page.hide();
        const watch = watchPage(page);
        change(world, page);
        await page.advance(30000);
        assert.deepEqual(watch.records().map(changedIn), []);
        check(page);

        // Shown, the page is current in its first frame: what the last poll said (the show's own
        // read waits).
        page.shell.defer('daemon_status');
        page.showNow();
        assert.notDeepEqual({ status: page.text('status-text'), rows: peerRows(page) }, before);
        shown(page, world);
      });
    }
  });

  test('a change made while hidden is on screen in the first frame after showing', async (t) => {
    const { page, world } = await openPairing(t, { world: { peers: structuredClone(PEERS) } });
    await page.advance(10000);
    assert.deepEqual(peerRows(page).map((row) => row[3]), ['12 ms', '40 ms']);
    await page.hide();
    world.peers[1].latMs = 55;
    world.peers.push({ ipv4: '10.126.0.4', hostname: 'watch', pathType: 'p2p', latMs: 7 });
    await page.advance(5000);
    // The show's own daemon read waits: what is drawn comes from the polls made while hidden.
    page.shell.defer('daemon_status');
    page.showNow();
    assert.deepEqual(peerRows(page).map((row) => [row[0], row[3]]),
      [['10.126.0.2', '12 ms'], ['10.126.0.3', '55 ms'], ['10.126.0.4', '7 ms']]);
  });
});
