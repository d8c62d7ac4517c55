// What the page tells the desktop about the network while the user may be elsewhere: a drop it
// did not cause, and its end; and the tab a click on a notification opens.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
// How long a drop lasts before the page announces it (desktop-notify.js).
const DROP_NOTICE_MS = 15000;
import { makeWorld } from './fakes/world.mjs';
import { fail, loadPage } from './harness.mjs';

async function connectedPage(t, world) {
  world.running = true;
  world.consoleHealthy = true;
  const page = await loadPage(t, { commands: world.commands });
  assert.equal(page.text('btn-connect'), '断开');
  return page;
}

const kinds = (page) => page.shell.sent('notify_desktop').map((a) => a.kind);
const connects = (page) => page.shell.sent('daemon_connect').length;

describe('network drops', () => {
  test('the engine stopped by someone else: one drop once it has lasted, and one back', async (t) => {
    const world = makeWorld();
    const page = await connectedPage(t, world);
    world.running = false;
    await page.advance(10000); // seen down, not yet for long
    assert.deepEqual(kinds(page), []);
    await page.advance(DROP_NOTICE_MS);
    assert.deepEqual(kinds(page), ['network-down']);
    assert.equal(connects(page), 0, 'the page does not undo what another client did');
    world.running = true;
    await page.advance(5000);
    assert.deepEqual(kinds(page), ['network-down', 'network-back']);
    await page.advance(10000);
    assert.deepEqual(kinds(page), ['network-down', 'network-back']);
  });

  test('the daemon stopped answering for long: a drop; when it answers again the network comes back', async (t) => {
    const world = makeWorld();
    const page = await connectedPage(t, world);
    world.daemonUp = false;
    world.running = false; // a restarted daemon starts with the network down
    await page.advance(DROP_NOTICE_MS + 5000);
    assert.deepEqual(kinds(page), ['network-down']);
    assert.equal(connects(page), 0);

    world.daemonUp = true;
    await page.advance(5000);
    assert.equal(connects(page), 1, 'brought back once, as at start-up');
    assert.equal(world.running, true);
    assert.deepEqual(kinds(page), ['network-down', 'network-back']);
    assert.deepEqual(page.shell.opened, [], 'no browser for a connect of its own');
  });

  test('a daemon restart the page reconnects at once is not worth a word', async (t) => {
    const world = makeWorld();
    const page = await connectedPage(t, world);
    world.daemonUp = false;
    world.running = false;
    await page.advance(5000);
    world.daemonUp = true;
    await page.advance(5000);
    assert.equal(connects(page), 1);
    await page.advance(DROP_NOTICE_MS * 2);
    assert.deepEqual(kinds(page), []);
  });

  // Measured: a daemon going away and back every 8 s sent 23 notifications in 3 minutes. Here
  // each phase outlasts one poll, so the page sees every restart and reconnects after it.
  test('a flapping daemon sends nothing; a long drop among the flaps one pair', async (t) => {
    const world = makeWorld();
    const page = await connectedPage(t, world);
    const flap = async (seconds) => {
      for (let at = 0; at < seconds; at += 6) {
        world.daemonUp = !world.daemonUp;
        if (!world.daemonUp) world.running = false;
        await page.advance(6000);
      }
      world.daemonUp = true;
      await page.advance(5000);
    };
    await flap(180);
    assert.deepEqual(kinds(page), []);
    assert.ok(connects(page) >= 5, `reconnected after the flaps (${connects(page)})`);
    assert.equal(page.text('btn-connect'), '断开');

    world.daemonUp = false;
    world.running = false;
    await page.advance(DROP_NOTICE_MS + 5000);
    await flap(60);
    await page.advance(10000);
    assert.deepEqual(kinds(page), ['network-down', 'network-back']);
  });

  test('a reconnect that fails is not retried; a later connect by hand still ends the drop', async (t) => {
    const world = makeWorld();
    const page = await connectedPage(t, world);
    world.daemonUp = false;
    await page.advance(5000);
    world.daemonUp = true;
    world.running = false;
    page.shell.on('daemon_connect', { error: '端口被占用' });
    await page.advance(DROP_NOTICE_MS + 5000);
    assert.equal(connects(page), 1);
    assert.deepEqual(kinds(page), ['network-down']);

    page.shell.on('daemon_connect', world.commands.daemon_connect);
    await page.click('btn-connect');
    assert.deepEqual(kinds(page), ['network-down', 'network-back']);
  });

  test('what the user asks for is no drop: the button and the status item', async (t) => {
    const world = makeWorld();
    const page = await connectedPage(t, world);
    await page.click('btn-connect');
    assert.equal(page.toast().text, '已断开');
    await page.click('btn-connect');
    await page.shell.emit('tray-action', 'disconnect');
    await page.shell.emit('tray-action', 'connect');
    await page.advance(10000);
    assert.equal(page.text('btn-connect'), '断开');
    assert.deepEqual(kinds(page), []);
  });

  test('a daemon that was never connected comes and goes without a word', async (t) => {
    const world = makeWorld({ daemonUp: false });
    const page = await loadPage(t, { commands: world.commands });
    world.daemonUp = true;
    await page.advance(5000);
    world.daemonUp = false;
    await page.advance(5000);
    assert.deepEqual(kinds(page), []);
  });
});

describe('a click on a notification', () => {
  test('opens the tab it names; anything else opens Home', async (t) => {
    const page = await loadPage(t, { commands: makeWorld().commands });
    for (const [payload, tab] of [['settings', 'settings'], ['details', 'details'], ['<b>', 'home'], [7, 'home']]) {
      await page.shell.emit('show-tab', payload);
      const selected = [...page.$('tabs').querySelectorAll('[role="tab"]')]
        .filter((el) => el.getAttribute('aria-selected') === 'true')
        .map((el) => el.dataset.tab || 'home');
      assert.deepEqual(selected, [tab], String(payload));
    }
  });
});

describe('a refused notification', () => {
  test('a development build shows the refusal instead of swallowing it', async (t) => {
    const world = makeWorld();
    const page = await connectedPage(t, world);
    page.shell.on('notify_desktop', fail('未知的通知类型：network-down（可用：paired）'));
    world.running = false;
    await page.advance(DROP_NOTICE_MS + 5000);
    assert.deepEqual(kinds(page), ['network-down']);
    assert.equal(page.toast().text, '通知被拒绝：未知的通知类型：network-down（可用：paired）');
  });
});
