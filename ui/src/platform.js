// The system the panel runs on, read from the web view's user agent (and navigator.platform when
// the agent does not say): its name for the About line, and whether the macOS privacy settings
// apply.
const SYSTEMS = [
  { name: 'macOS', mac: true, marks: ['Macintosh', 'Mac OS X', 'MacIntel'] },
  { name: 'Windows', mac: false, marks: ['Windows', 'Win32', 'Win64'] },
  { name: 'Linux', mac: false, marks: ['Linux', 'X11'] },
];

export function platformOf(userAgent = '', navigatorPlatform = '') {
  for (const source of [userAgent || '', navigatorPlatform || '']) {
    const system = SYSTEMS.find(({ marks }) => marks.some((mark) => source.includes(mark)));
    if (system) return { name: system.name, mac: system.mac };
  }
  return { name: null, mac: false };
}
