// The page against the core's contract (written by the build from the core's tables): what the
// page build refuses, checked without a build, and the checks themselves on faulty pages.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageSources } from '../../ui/build.mjs';
import { pageFaults } from '../../ui/build-contract.mjs';
import { PREFERENCES } from '../../ui/src/preferences.js';
import { absentName, CONTRACT } from '../helpers/contract.mjs';

test('every command the page calls, kind it sends and preference it keeps is the core\'s', () => {
  assert.deepEqual(pageFaults(CONTRACT, pageSources(), PREFERENCES), []);
});

test('a renamed command, a kind without a row and a differing default are each a fault', () => {
  // Names the core has none of, however its tables grow.
  const command = absentName(CONTRACT.commands.map((c) => c.name), 'daemon_pinq');
  const kind = absentName(CONTRACT.notifications.kinds, 'console-down');
  const key = absentName(CONTRACT.preferences.map((p) => p.key), 'darkMode');
  // A template `${kind}-x` fits a kind whenever x is what follows one of its dashes.
  const tails = CONTRACT.notifications.kinds.flatMap((k) =>
    k.split('-').map((_, i, parts) => parts.slice(i).join('-')));
  const suffix = absentName(tails, 'finished');
  const sources = {
    'src/a.js': `invoke('${command}', {}); invoke('daemon_status');`,
    'src/b.js': `notifyDesktop('${kind}'); notifyDesktop('paired', name);`,
    'src/c.js': `notifyDesktop(\`\${kind}-${suffix}\`); notifyDesktop(\`\${kind}-done\`);`,
  };
  const preferences = CONTRACT.preferences.map((p) => ({ key: p.key, default: p.default }));
  preferences[0] = { ...preferences[0], default: !preferences[0].default };
  preferences.push({ key, default: true });
  const faults = pageFaults(CONTRACT, sources, preferences.slice(1).concat(preferences[0]));
  assert.deepEqual(faults.sort(), [
    `preferences.js: ${preferences[0].key} defaults to ${preferences[0].default}, the core's default is ${!preferences[0].default}`,
    `preferences.js: the core keeps no preference ${key}`,
    `src/a.js: the core has no command ${command}`,
    `src/b.js: the core has no notification kind ${kind}`,
    `src/c.js: no notification kind of the core has the form \${kind}-${suffix}`,
  ].sort());
});

test('an absent name is none of the names taken', () => {
  const cases = [
    [[], 'x', 'x'],
    [['x'], 'x', 'x-2'],
    [['x', 'x-2', 'x-3'], 'x', 'x-4'],
    [['x-2'], 'x', 'x'],
  ];
  for (const [taken, stem, name] of cases) assert.equal(absentName(taken, stem), name, `${taken} ${stem}`);
});
