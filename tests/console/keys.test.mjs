// What the extra-key bar sends, against what a terminal keyboard sends for the same keys.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { keySequence, withModifiers } from '../../app-tools/console/public/keys.js';

test('bar keys and latched modifiers give the bytes a terminal keyboard would', () => {
  const ctrl = { ctrl: true };
  const alt = { alt: true };
  const cases = [
    [keySequence('esc'), '\x1b'],
    [keySequence('tab'), '\t'],
    [keySequence('up'), '\x1b[A'],
    [keySequence('left', ctrl), '\x1b[1;5D'],
    [keySequence('right', alt), '\x1b[1;3C'],
    [keySequence('down', { ctrl: true, alt: true }), '\x1b[1;7B'],
    [keySequence('esc', alt), '\x1b\x1b'],
    [keySequence('nope'), ''],
    [withModifiers('c', ctrl), '\x03'],
    [withModifiers('C', ctrl), '\x03'],
    [withModifiers('[', ctrl), '\x1b'],
    [withModifiers(' ', ctrl), '\x00'],
    [withModifiers('?', ctrl), '\x7f'],
    [withModifiers('d', { ctrl: true, alt: true }), '\x1b\x04'],
    [withModifiers('b', alt), '\x1bb'],
    [withModifiers('中', ctrl), '中'],
    [withModifiers('xy', ctrl), '\x18y'],
    [withModifiers('x', {}), 'x'],
  ];
  for (const [i, [got, want]] of cases.entries()) assert.equal(got, want, `case ${i}`);
});
