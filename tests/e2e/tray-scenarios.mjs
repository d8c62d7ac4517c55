// Scenarios that read the same on every desktop with a tray, given how that desktop closes the
// window and tells that it is shown in front.
import assert from 'node:assert/strict';
import { APP } from './stack.mjs';
import { startLogged } from './desktop.mjs';
import { waitUntil } from './children.mjs';

// Closing hides the window (the page is hidden, not gone); a second launch brings it back in
// front. `launches` collects the second launch, whose output the suite checks later.
export async function closeAndRelaunch({ app, env, closeWindow, waitFront, launches }) {
  await closeWindow();
  assert.equal(await app.execute('return document.visibilityState'), 'hidden');
  const again = startLogged(APP, [], env);
  launches.push(again);
  assert.deepEqual(await again.exited, { code: 0, signal: null }, again.output);
  await waitFront('the panel after a second launch');
}

// 连接 and 断开 in the tray's menu, each chosen with the window closed, show the window and hand
// the choice to the page.
export async function connectAndDisconnect({ app, item, closeWindow, waitFront }) {
  await app.execute(`window.__trayChoices = [];
    __corvanta.listen('tray-action', (e) => window.__trayChoices.push(e)); return true;`);
  for (const [label, connected] of [['连接', false], ['断开', true]]) {
    await closeWindow();
    await app.executeAsync(`return await __corvanta.invoke('update_tray', ${JSON.stringify(
      { state: connected ? 'p2p' : 'offline', statusText: '…', connected, daemonOk: true })});`);
    await waitUntil(async () => (await item.menu()).find((e) => e.label === label)?.enabled, `${label} enabled`);
    await item.choose(label);
    await waitFront(`the panel after ${label}`);
  }
  const choices = await app.execute('return window.__trayChoices.map(String)');
  assert.deepEqual(choices.slice(-2), ['connect', 'disconnect']);
}
