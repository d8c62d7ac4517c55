// The console as a phone uses it: Debian's chromium at a phone's size opens the ticket address,
// types into the shell, reloads, loses its network and gets it back.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { PHONE_LANDSCAPE, launch } from '../helpers/chromium.mjs';
import { phoneAt, startConsole } from './fixtures.mjs';

const shellPid = async (page, tag) => {
  await page.line(`echo ${tag}-$$-end`);
  const text = await page.waitScreen(new RegExp(`${tag}-\\d+-end`));
  assert.ok(text);
  return /(?:^|\n)[^\n]*?(\d+)-end/.exec((await page.screenText()).split('\n').filter((l) => l.startsWith(`${tag}-`)).pop())[1];
};

describe('terminal in the phone browser', () => {
  test('the ticket opens the login shell in the home folder; a reload brings back the same shell', async (t) => {
    const c = await startConsole(t);
    const { page } = await phoneAt(t, c);
    assert.equal(await page.eval('location.href'), `http://127.0.0.1:${c.port}/`, 'the ticket left the address bar');

    const { cookies } = await page.send('Network.getCookies', { urls: [`http://127.0.0.1:${c.port}/`] });
    const cookie = cookies.find((k) => k.name === 'tidedeck_session');
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Strict');

    await page.line('pwd; shopt -q login_shell && echo is-login; printf "sum=%d\\n" $((6*7))');
    await page.waitScreen(/sum=42/);
    const screen = await page.screenText();
    assert.match(screen, new RegExp(`^${c.home}$`, 'm'), 'the home folder');
    assert.match(screen, /^is-login$/m, 'a login shell');
    const before = await shellPid(page, 'first');

    await page.line('for i in $(seq 1 200); do echo "scroll-$i"; done');
    await page.waitScreen(/scroll-200/);
    await page.send('Page.reload');
    await page.waitScreen(/scroll-200/);
    assert.equal(await page.eval('location.href'), `http://127.0.0.1:${c.port}/`);
    assert.equal(await shellPid(page, 'again'), before, 'the same shell after the reload');
    const { answer } = await c.manager(['status']);
    assert.deepEqual([answer.running, answer.healthy, answer.sessions.length, answer.sessions[0].attached], [true, true, 1, 1]);
    assert.deepEqual(page.errors, []);
  });

  test('a wrong ticket gives no shell but the sign-in form; the administrator password opens one', async (t) => {
    const c = await startConsole(t);
    const browser = await launch(t);
    const page = await browser.page();
    await page.goto(`http://127.0.0.1:${c.port}/api/auth/auto?ticket=wrong`);
    await page.waitFor(`!document.getElementById('login').hidden`, 'the sign-in form');
    assert.equal(await page.eval(`document.getElementById('login-error').textContent`), '免登票据无效或已过期，请用管理员账号登录。');
    assert.equal(await page.eval('location.href'), `http://127.0.0.1:${c.port}/`);
    assert.equal(await page.eval(`document.getElementById('app').hidden`), true);
    const { sessions } = (await c.manager(['status'])).answer;
    assert.deepEqual(sessions, [], 'no session was made');
    const fill = (password) => page.eval(`(() => {
      const f = document.getElementById('login-form');
      f.username.value = 'admin';
      f.password.value = ${JSON.stringify(password)};
      f.requestSubmit();
    })()`);
    await fill('guess');
    await page.waitFor(`document.getElementById('login-error').textContent === '用户名或密码错误'`, 'the refusal');
    await fill(c.password);
    await page.waitScreen(/ready> /);
    await page.line('echo signed-in-by-password');
    await page.waitScreen(/^signed-in-by-password$/m);
    // Paste without a clipboard API (a page over plain http): the paste box sends its text.
    await page.tap('#keys [data-act="paste"]');
    await page.waitFor(`!document.getElementById('paste-sheet').hidden`, 'the paste box');
    // Longer than one socket message may be: it arrives whole, wide characters included.
    await page.eval(`document.getElementById('paste-box').value = 'printf "%s" "' + '粘贴'.repeat(40000) + '" | wc -m'`);
    await page.tap('#paste-send');
    await page.enter();
    await page.waitScreen(/^80000$/m);
    // Signing out ends the page's access; the shell goes on for the next sign-in.
    await page.tap('#btn-menu');
    await page.tap('#btn-logout');
    await page.waitFor(`!document.getElementById('login').hidden`, 'the sign-in form again');
    assert.equal(await page.eval(`localStorage.getItem('tidedeck.key')`), null);
    assert.equal((await c.manager(['status'])).answer.sessions.length, 1);
  });

  test('the page reconnects to the same session after the network drops and returns', async (t) => {
    const c = await startConsole(t);
    const { page, proxy } = await phoneAt(t, c, { viaProxy: true });
    const before = await shellPid(page, 'pre');
    // Output printed while the phone is away is there when it is back.
    await page.line('sleep 1; echo printed-while-away');
    proxy.drop();
    await page.waitFor(`document.getElementById('conn').textContent.includes('正在重新连接')`, 'the reconnecting notice');
    assert.equal(await page.eval(`document.getElementById('conn').hidden`), false);
    await new Promise((r) => setTimeout(r, 1500));
    proxy.restore();
    await page.waitFor(`document.getElementById('conn').hidden`, 'the notice to go');
    await page.waitScreen(/^printed-while-away$/m);
    assert.equal(await shellPid(page, 'post'), before);
  });

  test('a one-tap coding-tool session runs the tool in the folder picked from recent folders', async (t) => {
    const bin = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'crv-bin-'));
    t.after(() => fs.rmSync(bin, { recursive: true, force: true }));
    fs.writeFileSync(path.join(bin, 'claude'),
      '#!/bin/sh\npwd > "$HOME/tool-cwd"\necho "stand-in tool"\nwhile read -r line; do echo "tool got: $line"; done\n', { mode: 0o755 });
    const c = await startConsole(t, { bin });
    const project = path.join(c.home, 'proj 项目');
    fs.mkdirSync(project);
    // The coding tool's own list of the folders it was used in.
    fs.writeFileSync(path.join(c.home, '.claude.json'), JSON.stringify({ projects: { [project]: {}, '/no/such/folder': {} } }));
    const { page } = await phoneAt(t, c);
    await page.tap('#btn-new');
    const folders = await page.waitFor(`(() => { const b = [...document.querySelectorAll('#tool-list button')];
      return b.length && b.map((x) => x.textContent); })()`, 'the tool folders');
    assert.ok(folders.includes(project), folders.join());
    assert.ok(!folders.includes('/no/such/folder'));
    await page.tap(`#tool-list button:nth-of-type(${folders.indexOf(project) + 1})`);
    await page.waitScreen(/stand-in tool/);
    assert.equal(fs.readFileSync(path.join(c.home, 'tool-cwd'), 'utf8').trim(), project);
    await page.line('你好 tool');
    await page.waitScreen(/tool got: 你好 tool/);
    const names = await page.eval(`[...document.querySelectorAll('#session-pick option')].map((o) => o.textContent)`);
    assert.deepEqual(names, ['终端 1', 'Claude Code · proj 项目']);
    const status = await c.manager(['status']);
    assert.deepEqual(status.answer.sessions.map((s) => [s.name, s.kind]),
      [['终端 1', 'shell'], ['Claude Code · proj 项目', 'tool']]);
    // Switching back finds the shell as it was.
    await page.eval(`(() => { const s = document.getElementById('session-pick'); s.selectedIndex = 0;
      s.dispatchEvent(new Event('change')); })()`);
    await page.waitScreen(/ready> /);
    assert.doesNotMatch(await page.screenText(), /stand-in tool/);
  });

  test('phone layout: extra keys, Chinese input, wide and coloured output, both orientations', async (t) => {
    const c = await startConsole(t);
    const { page } = await phoneAt(t, c);
    // Ctrl latched on the bar, then "c" typed: the running command gets ^C.
    await page.line('sleep 30; echo not-interrupted');
    await page.tap('#keys [data-mod="ctrl"]');
    assert.equal(await page.eval(`document.querySelector('#keys [data-mod="ctrl"]').getAttribute('aria-pressed')`), 'true');
    await page.type('c');
    await page.waitScreen(/\^C/);
    await page.type('echo a');
    await page.tap('#keys [data-text="|"]');
    await page.line(" tr a b");
    await page.waitScreen(/^b$/m);
    // IME composition: the text arrives once, when committed.
    await page.send('Input.imeSetComposition', { text: 'zhong', selectionStart: 5, selectionEnd: 5 });
    await page.send('Input.imeSetComposition', { text: '中文', selectionStart: 2, selectionEnd: 2 });
    await page.type('中文');
    await page.enter();
    await page.waitScreen(/中文: command not found/);
    assert.doesNotMatch(await page.screenText(), /zhong/);

    const long = 'x'.repeat(300);
    await page.line(`clear; printf '\\033[31m红色 red\\033[0m 宽字符：漢字テスト\\n'; echo ${long}`);
    await page.waitScreen(/宽字符/);
    const red = await page.eval(`[...document.querySelectorAll('.xterm-rows span')].some((s) =>
      s.textContent.includes('红色') && getComputedStyle(s).color !== getComputedStyle(document.querySelector('.xterm-rows')).color)`);
    assert.equal(red, true, 'colour output is drawn in colour');
    const fits = () => page.eval(`(() => { const t = document.querySelector('#term .xterm-screen').getBoundingClientRect();
      const k = document.getElementById('keys').getBoundingClientRect();
      return t.right <= innerWidth + 1 && k.bottom <= innerHeight + 1 && k.top >= t.bottom - 1 && t.width > innerWidth * 0.8; })()`);
    assert.equal(await fits(), true, 'portrait: the terminal and the key bar fit the screen');
    const out = process.env.CORVANTA_CONSOLE_SHOTS;
    if (out) await page.screenshot(path.join(out, 'console-390x844.png'));
    const sttySize = async (tag) => {
      await page.line(`echo ${tag}=$(stty size)`);
      await page.waitScreen(new RegExp(`^${tag}=\\d+ \\d+$`, 'm'));
      const line = (await page.screenText()).split('\n').filter((l) => l.startsWith(`${tag}=`)).pop();
      return line.slice(tag.length + 1).split(' ').map(Number);
    };
    const [rowsPortrait, colsPortrait] = await sttySize('portrait');
    await page.size(PHONE_LANDSCAPE);
    await page.waitFor('innerWidth > innerHeight', 'the rotation');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await fits(), true, 'landscape: the terminal and the key bar fit the screen');
    const [rows, cols] = await sttySize('landscape');
    assert.ok(cols > colsPortrait * 1.5 && rows < rowsPortrait && rows >= 5, `${rowsPortrait}x${colsPortrait} → ${rows}x${cols}`);
    if (out) await page.screenshot(path.join(out, 'console-844x390.png'));
    // Copy: a drag over the first row selects it; the bar's 复制 puts it on the clipboard.
    await page.cdp.send('Browser.grantPermissions', {
      origin: `http://127.0.0.1:${c.port}`, permissions: ['clipboardReadWrite', 'clipboardSanitizedWrite'],
    });
    const row = await page.eval(`(() => { const r = document.querySelector('#term .xterm-rows > div').getBoundingClientRect();
      return { y: r.y + r.height / 2, x0: r.x + 1, x1: r.x + 160 }; })()`);
    await page.send('Input.dispatchMouseEvent', { type: 'mousePressed', x: row.x0, y: row.y, button: 'left', clickCount: 1 });
    await page.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: row.x1, y: row.y, button: 'left', buttons: 1 });
    await page.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x: row.x1, y: row.y, button: 'left', clickCount: 1 });
    await page.tap('#keys [data-act="copy"]');
    await page.waitFor(`document.getElementById('conn').textContent === '已复制'`, 'the copy notice');
    assert.match(await page.eval('navigator.clipboard.readText()'), /^红色 red/);
    // Font size control.
    await page.tap('#btn-menu');
    const size = await page.eval(`Number(document.getElementById('font-size').textContent)`);
    await page.tap('#btn-font-up');
    assert.equal(await page.eval(`Number(document.getElementById('font-size').textContent)`), size + 1);
    assert.deepEqual(page.errors, []);
  });
});
