// Debian's chromium, headless at a phone's size, driven over DevTools with Node's own WebSocket.
// Its traffic goes through the test's proxy (loopback included), so a test can cut the network
// under the page and bring it back.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const CHROMIUM = process.env.CORVANTA_CHROMIUM || '/usr/bin/chromium';
export const PHONE = { width: 390, height: 844 };
export const PHONE_LANDSCAPE = { width: 844, height: 390 };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Cdp {
  constructor(url) {
    this.ws = new WebSocket(url);
    this.next = 1;
    this.pending = new Map();
    this.listeners = [];
    this.ws.addEventListener('message', (ev) => {
      const msg = JSON.parse(ev.data);
      if (msg.id && this.pending.has(msg.id)) {
        const { resolve, reject } = this.pending.get(msg.id);
        this.pending.delete(msg.id);
        if (msg.error) reject(new Error(`${msg.error.message} ${msg.error.data ?? ''}`));
        else resolve(msg.result);
      } else if (msg.method) {
        for (const l of this.listeners) l(msg);
      }
    });
    this.opened = new Promise((resolve, reject) => {
      this.ws.addEventListener('open', resolve, { once: true });
      this.ws.addEventListener('error', () => reject(new Error('DevTools socket failed')), { once: true });
    });
  }

  send(method, params = {}, sessionId) {
    const id = this.next++;
    this.ws.send(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }));
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      setTimeout(() => {
        if (this.pending.delete(id)) reject(new Error(`DevTools ${method} timed out`));
      }, 30000).unref();
    });
  }
}

export class Page {
  constructor(cdp, sessionId) {
    this.cdp = cdp;
    this.sessionId = sessionId;
    this.errors = [];
    cdp.listeners.push((msg) => {
      if (msg.sessionId !== sessionId) return;
      if (msg.method === 'Runtime.exceptionThrown') this.errors.push(msg.params.exceptionDetails.exception?.description ?? 'exception');
      if (msg.method === 'Log.entryAdded' && msg.params.entry.level === 'error') this.errors.push(msg.params.entry.text);
    });
  }

  send(method, params) {
    return this.cdp.send(method, params, this.sessionId);
  }

  async size({ width, height }) {
    await this.send('Emulation.setDeviceMetricsOverride', {
      width, height, deviceScaleFactor: 2, mobile: true,
      screenOrientation: width > height ? { type: 'landscapePrimary', angle: 90 } : { type: 'portraitPrimary', angle: 0 },
    });
  }

  async goto(url) {
    await this.send('Page.navigate', { url });
  }

  async eval(expression) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
    return r.result.value;
  }

  async waitFor(expression, what, ms = 15000) {
    const deadline = Date.now() + ms;
    let last;
    while (Date.now() < deadline) {
      try {
        last = await this.eval(expression);
        if (last) return last;
      } catch (err) {
        last = err.message;
      }
      await sleep(50);
    }
    throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)}); screen:\n${await this.screenText().catch(() => '?')}`);
  }

  /** The terminal's visible rows as the user sees them. */
  screenText() {
    return this.eval(`[...document.querySelectorAll('#term .xterm-rows > div')].map((r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd()).join('\\n')`);
  }

  waitScreen(re, ms) {
    return this.waitFor(`${re}.test([...document.querySelectorAll('#term .xterm-rows > div')].map((r) => r.textContent.replace(/\\u00a0/g, ' ')).join('\\n'))`,
      `the screen to match ${re}`, ms);
  }

  async type(text) {
    await this.send('Input.insertText', { text });
  }

  async enter() {
    for (const type of ['keyDown', 'keyUp']) {
      await this.send('Input.dispatchKeyEvent', {
        type, key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, ...(type === 'keyDown' ? { text: '\r' } : {}),
      });
    }
  }

  async line(text) {
    await this.type(text);
    await this.enter();
  }

  async tap(selector) {
    const box = await this.eval(`(() => { const e = document.querySelector(${JSON.stringify(selector)});
      e.scrollIntoView({ block: 'nearest', inline: 'center' });
      const r = e.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()`);
    for (const type of ['mousePressed', 'mouseReleased']) {
      await this.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
    }
  }

  async screenshot(file) {
    const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
    fs.writeFileSync(file, Buffer.from(data, 'base64'));
  }
}

/**
 * Starts chromium for one test; closed (and its folder removed) after it. `wrap` runs it through
 * another program (`ip netns exec NS`, so that it lives in a phone's network); `reach` then maps
 * its DevTools port there to a "host:port" this process can connect to.
 */
export async function launch(t, { proxyPort, wrap = [], reach } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-chromium-'));
  const args = [
    '--headless', '--remote-debugging-port=0', `--user-data-dir=${dir}`, '--no-first-run',
    '--no-default-browser-check', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--disable-extensions', '--disable-gpu', '--mute-audio', '--password-store=basic',
    '--disable-features=Translate,MediaRouter,OptimizationHints', 'about:blank',
  ];
  if (proxyPort) args.unshift(`--proxy-server=http://127.0.0.1:${proxyPort}`, '--proxy-bypass-list=<-loopback>');
  if (process.getuid?.() === 0) args.unshift('--no-sandbox');
  const [cmd, ...pre] = [...wrap, CHROMIUM];
  const child = spawn(cmd, [...pre, ...args], { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  let stderr = '';
  child.stderr.on('data', (c) => { stderr = (stderr + c).slice(-4000); });
  const exited = new Promise((r) => child.once('exit', r));
  t.after(async () => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // Gone.
    }
    await exited;
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const portFile = path.join(dir, 'DevToolsActivePort');
  const deadline = Date.now() + 20000;
  while (!fs.existsSync(portFile) || fs.readFileSync(portFile, 'utf8').split('\n').length < 2) {
    if (Date.now() > deadline || child.exitCode !== null) throw new Error(`chromium did not start: ${stderr}`);
    await sleep(50);
  }
  const [port, browserPath] = fs.readFileSync(portFile, 'utf8').trim().split('\n');
  const where = reach ? await reach(Number(port)) : `127.0.0.1:${port}`;
  const cdp = new Cdp(`ws://${where}${browserPath}`);
  await cdp.opened;
  t.after(() => cdp.ws.close());
  return {
    async page(size = PHONE) {
      const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
      const { sessionId } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
      const page = new Page(cdp, sessionId);
      await page.send('Page.enable');
      await page.send('Runtime.enable');
      await page.send('Log.enable');
      await page.size(size);
      return page;
    },
  };
}
