// The reader of gdbus's printed values: the menu and property checks of the suite rest on it.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { parseGVariant } from './dbus.mjs';

describe('GVariant text', () => {
  const cases = [
    ['a variant holding a string', "(<'Active'>,)", ['Active']],
    ['a bare integer and a typed one', '(uint32 7, -3)', [7, -3]],
    ['an empty typed array', '(@av [],)', [[]]],
    ['booleans and nothing', '[true, false, nothing]', [true, false, null]],
    ['an object path', "(objectpath '/org/x',)", ['/org/x']],
    ['escapes inside strings', String.raw`('it\'s \u00e9\n',)`, ["it's é\n"]],
    ['double-quoted strings with single quotes', `("a'b",)`, ["a'b"]],
    ['Chinese text as gdbus prints it', "('状态：daemon 未连接',)", ['状态：daemon 未连接']],
    ['a dictionary of variants', "{'label': <'连接'>, 'enabled': <false>}", { label: '连接', enabled: false }],
    ['an empty dictionary', '{}', {}],
  ];
  for (const [name, text, expected] of cases) {
    test(name, () => assert.deepEqual(parseGVariant(text), expected));
  }

  test('a whole menu layout', () => {
    const text =
      "(uint32 4, (0, {'children-display': <'submenu'>}, [<(1, {'label': <'状态：未连接'>, 'enabled': <false>}, @av [])>, " +
      "<(2, {'type': <'separator'>}, @av [])>, <(3, {'label': <'连接'>}, @av [])>]))";
    const [revision, [rootId, rootProps, children]] = parseGVariant(text);
    assert.equal(revision, 4);
    assert.equal(rootId, 0);
    assert.equal(rootProps['children-display'], 'submenu');
    assert.deepEqual(children, [
      [1, { label: '状态：未连接', enabled: false }, []],
      [2, { type: 'separator' }, []],
      [3, { label: '连接' }, []],
    ]);
  });

  const broken = ["('unterminated,)", '(1 2)', '(1,) extra', '{1 2}', '<1'];
  for (const text of broken) {
    test(`refuses ${JSON.stringify(text)}`, () => assert.throws(() => parseGVariant(text), /GVariant/));
  }
});
