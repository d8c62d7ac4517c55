// The page against the core's contract (written by the build from the core's tables): what the
// page build refuses, checked without a build, and the checks themselves on faulty pages.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageSources } from '../../ui/build.mjs';
import { pageFaults } from '../../ui/build-contract.mjs';
import { PREFERENCES } from '../../ui/src/preferences.js';
import { CONTRACT } from '../helpers/contract.mjs';

test('every command the page calls, kind it sends and preference it keeps is the core\'s', () => {
  assert.deepEqual(pageFaults(CONTRACT, pageSources(), PREFERENCES), []);
});

test('a renamed command, a kind without a row and a differing default are each a fault', () => {
  const sources = {
    'src/a.js': "invoke('daemon_pinq', {}); invoke('daemon_status');",
    'src/b.js': "notifyDesktop('console-down'); notifyDesktop('paired', name);",
    'src/c.js': 'notifyDesktop(`${kind}-finished`); notifyDesktop(`${kind}-done`);',
  };
  const preferences = CONTRACT.preferences.map((p) => ({ key: p.key, default: p.default }));
  preferences[0] = { ...preferences[0], default: !preferences[0].default };
  preferences.push({ key: 'darkMode', default: true });
  const faults = pageFaults(CONTRACT, sources, preferences.slice(1).concat(preferences[0]));
  assert.deepEqual(faults.sort(), [
    `preferences.js: ${preferences[0].key} defaults to ${preferences[0].default}, the core's default is ${!preferences[0].default}`,
    'preferences.js: the core keeps no preference darkMode',
    'src/a.js: the core has no command daemon_pinq',
    'src/b.js: the core has no notification kind console-down',
    'src/c.js: no notification kind of the core has the form ${kind}-finished',
  ].sort());
});
