// A command that prints 50 MB: the console pauses the program instead of buffering without end,
// and the page keeps answering.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { phoneAt, startConsole } from './fixtures.mjs';

test('a 50 MB print neither grows the console without bound nor freezes the page', async (t) => {
  const c = await startConsole(t);
  const { page } = await phoneAt(t, c);
  const rss = () => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${c.pid}/status`, 'utf8'))[1]) * 1024;
  const base = rss();
  let peak = base;
  const sampler = setInterval(() => { peak = Math.max(peak, rss()); }, 100);
  t.after(() => clearInterval(sampler));
  await page.line("head -c 50000000 /dev/zero | tr '\\0' 'y' | fold -w 100; echo; echo flood-done");
  // The page answers while the flood runs.
  await page.waitFor(`document.querySelectorAll('.xterm-rows > div').length > 0 && /yyyy/.test(document.querySelector('.xterm-rows').textContent)`, 'flood output');
  const t0 = Date.now();
  assert.equal(await page.eval('1 + 1'), 2);
  assert.ok(Date.now() - t0 < 2000, 'the page stays responsive');
  await page.waitScreen(/^flood-done$/m, 60000);
  clearInterval(sampler);
  assert.ok(peak - base < 150 * 1024 * 1024, `console grew by ${Math.round((peak - base) / 1048576)} MB`);
  await page.line('echo after-flood');
  await page.waitScreen(/^after-flood$/m);
});
