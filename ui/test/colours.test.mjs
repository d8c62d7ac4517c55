// The panel in a real WebKit window on a light and on a dark desktop: it follows the desktop's
// choice (WebKitGTK reports the GTK theme's dark preference as prefers-color-scheme), keeps the
// status colours, and every text reaches 4.5:1 and every control's edge 3:1 against what is
// behind it, disabled ones included. Messages sit where they belong: the toast clear of the tab
// bar, a sign-in refusal under its form.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { PNG } from 'pngjs';
import { PRODUCT } from './harness.mjs';
import { openRealWindow, realWindowMissing } from './real-window.mjs';

// Finds what falls short, in the window: [what, ratio, needed] for each element shown.
const CONTRAST_SCRIPT = `
  const parse = (text) => {
    const m = text.match(/rgba?\\(([^)]+)\\)/);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const lum = ({ r, g, b }) => [r, g, b].map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  }).reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
  const ratio = (x, y) => {
    const [hi, lo] = [lum(x), lum(y)].sort((p, q) => q - p);
    return (hi + 0.05) / (lo + 0.05);
  };
  const mix = (top, under, alpha) => ({
    r: top.r * alpha + under.r * (1 - alpha), g: top.g * alpha + under.g * (1 - alpha), b: top.b * alpha + under.b * (1 - alpha),
  });
  // What is behind an element: the first ancestor background that is drawn.
  const behind = (el) => {
    for (let node = el; node; node = node.parentElement) {
      const c = parse(getComputedStyle(node).backgroundColor);
      if (c && c.a > 0) return c;
    }
    return parse(getComputedStyle(document.documentElement).backgroundColor) ?? { r: 255, g: 255, b: 255, a: 1 };
  };
  const opacity = (el) => {
    let value = 1;
    for (let node = el; node; node = node.parentElement) value *= Number(getComputedStyle(node).opacity);
    return value;
  };
  const shown = (el) => {
    if (!el.getClientRects().length || el.closest('.visually-hidden')) return false;
    const style = getComputedStyle(el);
    return style.visibility !== 'hidden';
  };
  const name = (el) => el.id ? '#' + el.id : el.tagName.toLowerCase() + (el.className ? '.' + String(el.className).split(' ')[0] : '');
  const short = [];
  for (const el of document.querySelectorAll('body *')) {
    if (!shown(el) || el.closest('canvas, svg')) continue;
    const style = getComputedStyle(el);
    const bg = behind(el.parentElement && parse(style.backgroundColor)?.a === 0 ? el.parentElement : el);
    const ownBg = parse(style.backgroundColor);
    const under = ownBg && ownBg.a > 0 ? mix(ownBg, behind(el.parentElement ?? el), ownBg.a) : bg;
    const text = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
    if (text || (el.tagName === 'INPUT' && el.value && el.type !== 'checkbox')) {
      const fg = parse(style.color);
      const r = ratio(mix(fg, under, fg.a * opacity(el)), under);
      if (r < 4.5) short.push([name(el) + ' text', +r.toFixed(2), 4.5]);
    }
    if (el.matches('input, button:not(.link):not(.tab)') && parseFloat(style.borderTopWidth) > 0) {
      const edge = parse(style.borderTopColor);
      const outside = behind(el.parentElement);
      const r = ratio(mix(edge, outside, edge.a * opacity(el)), outside);
      if (r < 3) short.push([name(el) + ' edge', +r.toFixed(2), 3]);
    }
  }
  return short;
`;

const CONNECTED = {
  version: PRODUCT.version,
  easytier: { running: true },
  network: { name: 'crv-home', virtualIp: '10.144.0.2', deviceId: 'dev-1', authBound: true },
  peers: [{ ipv4: '10.144.0.9', hostname: 'Pixel 9', pathType: 'relay', latMs: 41 }],
};
const commands = {
  daemon_status: { fail: '无法连接 daemon' },
  tidedeck_status: { healthy: false, running: false, needsSetup: false },
  // No password yet: the 显示 link is disabled.
  tidedeck_config: { tidedeck: { port: 3100 }, providers: [], claudePath: null, providerScanConsent: true },
  app_settings_get: { autostart: true, trayVisible: true, autoOpenConsole: false },
  status_host: { present: false },
  daemon_tcc_warmup: { ok: true, domains: { Desktop: 'ok', Documents: 'ok', Downloads: 'ok' } },
  daemon_services: { services: [] },
  daemon_services_discover: { candidates: [] },
  daemon_doctor: { easytierBinary: '1.6.1', easytierRunning: true, relays: [] },
};

const SCHEMES = [
  { name: 'light', theme: 'Adwaita', dark: false, page: 'rgb(255, 255, 255)' },
  { name: 'dark', theme: 'Adwaita:dark', dark: true, page: 'rgb(22, 22, 22)' },
];

const luminance = (r, g, b) =>
  [r, g, b].map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  }).reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);

// The drawn box of a checkbox, as pixels: WebKit paints its own box, which styles do not show.
// Answers the contrast of the box's edge against the page around it.
async function drawnEdgeContrast(win, css) {
  const png = PNG.sync.read(await win.screenshot(css));
  const lums = [];
  for (let i = 0; i < png.data.length; i += 4) lums.push(luminance(png.data[i], png.data[i + 1], png.data[i + 2]));
  const body = await win.execute('return getComputedStyle(document.body).backgroundColor');
  const page = luminance(...body.match(/\d+/g).slice(0, 3).map(Number));
  const farthest = lums.reduce((best, l) => (Math.abs(l - page) > Math.abs(best - page) ? l : best), page);
  const [hi, lo] = [farthest, page].sort((a, b) => b - a);
  return (hi + 0.05) / (lo + 0.05);
}

// A section just shown may be snapshotted before its first paint, which reads as the bare page
// (1:1); a box drawn too faint stays under 3:1 however long it is looked at.
async function settledEdgeContrast(win, css) {
  const end = Date.now() + 3000;
  for (;;) {
    const contrast = await drawnEdgeContrast(win, css);
    if (contrast >= 3 || Date.now() > end) return contrast;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const rect = (win, css) =>
  win.execute(`const r = document.querySelector(${JSON.stringify(css)}).getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };`);

describe('colours and messages in a real window', { skip: realWindowMissing() ?? false }, () => {
  for (const scheme of SCHEMES) {
    test(`${scheme.name} desktop: the page follows it and every text and control reads`, { timeout: 90000 }, async (t) => {
      const win = await openRealWindow(t, { commands, env: { GTK_THEME: scheme.theme } });
      await win.waitFor(`return document.getElementById('status-text').textContent === 'daemon 未连接'`);
      assert.equal(await win.execute(`return matchMedia('(prefers-color-scheme: dark)').matches`), scheme.dark);
      assert.equal(await win.execute(`return getComputedStyle(document.body).backgroundColor`), scheme.page);
      // The state colours are the dot's, whatever the scheme.
      const error = PRODUCT.statusColors.error.replace('#', '').match(/../g).map((h) => parseInt(h, 16));
      assert.equal(await win.execute(`return getComputedStyle(document.getElementById('lamp')).backgroundColor`),
        `rgb(${error.join(', ')})`);
      assert.deepEqual(await win.execute(CONTRAST_SCRIPT), [], 'Home, daemon down');

      // Measured: the unticked box was drawn with a #cdcdcd edge, 1.6:1 on white.
      await win.tab('settings');
      await win.waitFor(`return document.getElementById('autostart-toggle').checked`);
      const unticked = await settledEdgeContrast(win, '#auto-open-console-toggle');
      assert.ok(unticked >= 3, `the unticked box's edge: ${unticked.toFixed(2)}:1`);
      const ticked = await settledEdgeContrast(win, '#autostart-toggle');
      assert.ok(ticked >= 3, `the ticked box: ${ticked.toFixed(2)}:1`);
      await win.tab('home');

      // Connected and signed out: the gate's form, a refusal under it, a toast.
      await win.execute(`window.__fakeTables.commands.daemon_status = ${JSON.stringify(CONNECTED)};`);
      await win.waitFor(`return !document.getElementById('qr-gate').classList.contains('hidden')`, 15000);
      await win.execute(`document.getElementById('btn-home-login').click();`);
      await win.waitFor(`return !document.getElementById('gate-error').classList.contains('hidden')`);
      const form = await rect(win, '#home-password');
      const refusal = await rect(win, '#gate-error');
      assert.ok(refusal.top >= form.bottom && refusal.top - form.bottom < 24, `the refusal sits under its form: ${JSON.stringify([form, refusal])}`);
      await win.execute(`document.getElementById('pw-toggle').scrollIntoView(); document.getElementById('first-pw-dismiss').click();`);
      await win.execute(`document.getElementById('local-url').click();`); // disabled: nothing
      assert.deepEqual(await win.execute(CONTRAST_SCRIPT), [], 'Home, connected, signed out');

      await win.tab('settings');
      await win.waitFor(`return !document.getElementById('tray-host-missing').classList.contains('hidden')`);
      assert.deepEqual(await win.execute(CONTRAST_SCRIPT), [], 'Settings, unticked and ticked switches');
      await win.execute(`document.getElementById('telemetry-toggle').click();`); // fails: a toast
      await win.waitFor(`return !document.getElementById('toast').classList.contains('hidden')`);
      const toast = await rect(win, '#toast');
      const tabs = await rect(win, '#tabs');
      assert.ok(toast.top >= tabs.bottom, `the toast leaves the tab bar free: ${JSON.stringify([tabs, toast])}`);
      assert.deepEqual(await win.execute(CONTRAST_SCRIPT), [], 'Settings with a toast');

      await win.tab('details');
      assert.deepEqual(await win.execute(CONTRAST_SCRIPT), [], 'Details');
    });
  }
});
