// Device labels and whether each is a readable name: [what, label, stored as (null: refused)].
// The database, the local service and the page must all agree with every row.
export const LABEL_CASES = [
  ['plain', 'Pixel 8 Pro (工作)', 'Pixel 8 Pro (工作)'],
  ['spaces trimmed', '  Lin 的 iPhone  ', 'Lin 的 iPhone'],
  ['one emoji', '📱', '📱'],
  ['emoji with variation selector', '❤️', '❤️'],
  ['family emoji joined by ZWJ', '👨‍👩‍👧', '👨‍👩‍👧'],
  ['zero-width space between letters', 'Lin\u200bPhone', 'Lin\u200bPhone'],
  ['ideographic space before a name', '\u3000Lin', '\u3000Lin'],
  ['64 characters', 'x'.repeat(64), 'x'.repeat(64)],
  ['64 CJK characters', '的'.repeat(64), '的'.repeat(64)],
  ['64 astral characters', '😀'.repeat(64), '😀'.repeat(64)],
  ['65 characters', 'x'.repeat(65), null],
  ['65 CJK characters', '的'.repeat(65), null],
  ['empty', '', null],
  ['only spaces', '   ', null],
  ['missing', null, null],
  ['line feed', 'Lin\nPhone', null],
  ['tab', 'Lin\tPhone', null],
  ['C0 control', 'Lin\u0001Phone', null],
  ['delete', 'Lin\u007fPhone', null],
  ['C1 control', 'Lin\u0085Phone', null],
  ['line separator', 'Lin\u2028Phone', null],
  ['paragraph separator', 'Lin\u2029Phone', null],
  ['left-to-right embedding', 'Lin\u202aPhone', null],
  ['right-to-left override', 'Lin\u202ePhone', null],
  ['first-strong isolate', 'Lin\u2068Phone', null],
  ['pop directional isolate', 'Lin\u2069Phone', null],
  ['left-to-right mark', 'Lin\u200ePhone', null],
  ['right-to-left mark', 'Lin\u200fPhone', null],
  ['Arabic letter mark', 'Lin\u061cPhone', null],
  ['zero-width space alone', '\u200b', null],
  ['byte order mark alone', '\ufeff', null],
  ['word joiner alone', '\u2060', null],
  ['Hangul filler alone', '\u3164', null],
  ['ideographic space alone', '\u3000', null],
  ['no-break space alone', '\u00a0', null],
  ['soft hyphen alone', '\u00ad', null],
  ['variation selector alone', '\ufe0f', null],
  ['tag characters alone', '\u{e0041}\u{e0042}', null],
  ['invisible characters mixed', ' \u200b\u3000\u2060\u3164 ', null],
];

// Every code point but the surrogates, for comparing the rules one character at a time.
export function* allCodePoints() {
  for (let cp = 1; cp <= 0x10ffff; cp++) if (cp < 0xd800 || cp > 0xdfff) yield cp;
}
