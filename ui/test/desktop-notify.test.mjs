// What the page tells the desktop about the network while the user may be elsewhere: a drop it
// did not cause, and its end; and the tab a click on a notification opens.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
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
  test('the engine stopped by someone else: one drop, and one back when it runs again', async (t) => {
    const world = makeWorld();
    const page = await connectedPage(t, world);
    world.running = false;
    await page.advance(10000); // two polls see it down
    assert.deepEqual(kinds(page), ['network-down']);
    assert.equal(connects(page), 0, 'the page does not undo what another client did');
    world.running = true;
    await page.advance(5000);
    assert.deepEqual(kinds(page), ['network-down', 'network-back']);
    await page.advance(10000);
    assert.deepEqual(kinds(page), ['network-down', 'network-back']);
  });

  test('the daemon stopped answering: a drop; when it answers again the network comes back', async (t) => {
    const world = makeWorld();
    const page = await connectedPage(t, world);
    world.daemonUp = false;
    world.running = false; // a restarted daemon starts with the network down
    await page.advance(5000);
    assert.deepEqual(kinds(page), ['network-down']);
    await page.advance(10000);
    assert.equal(connects(page), 0);

    world.daemonUp = true;
    await page.advance(5000);
    assert.equal(connects(page), 1, 'brought back once, as at start-up');
    assert.equal(world.running, true);
    assert.deepEqual(kinds(page), ['network-down', 'network-back']);
    assert.deepEqual(page.shell.opened, [], 'no browser for a connect of its own');
  });

  test('a reconnect that fails is not retried; a later connect by hand still ends the drop', async (t) => {
    const world = makeWorld();
    const page = await connectedPage(t, world);
    world.daemonUp = false;
    await page.advance(5000);
    world.daemonUp = true;
    world.running = false;
    page.shell.on('daemon_connect', { error: '端口被占用' });
    await page.advance(15000);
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
    await page.advance(10000);
    assert.deepEqual(kinds(page), ['network-down']);
    assert.equal(page.toast().text, '通知被拒绝：未知的通知类型：network-down（可用：paired）');
  });
});
