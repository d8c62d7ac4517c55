// The tab bar: one tab selected, its section shown. Arrow keys, Home and End move between tabs
// (and select the one they reach); only the selected tab is in the Tab order.
//
// The window scrolls, not the sections, so a tab shown where the last one was left would open
// scrolled, its first controls under the sticky bar. Each tab opens where the user left it, as
// each page of a desktop notebook keeps its own scrolled window and a phone's tab bar keeps each
// tab's place; a tab not opened before opens at its top.
import { byId, setShown } from '../dom.js';
import { drawOnChange } from './draw.js';

const KEYS = {
  ArrowRight: (i, n) => (i + 1) % n,
  ArrowLeft: (i, n) => (i - 1 + n) % n,
  Home: () => 0,
  End: (i, n) => n - 1,
};

export function mountTabs(store, { select }) {
  const tabs = [...byId('tabs').querySelectorAll('[role="tab"]')];
  const nameOf = (tab) => tab.dataset.tab || 'home';

  const scrolled = new Map(); // tab → the window's scroll when the user left it
  let shown = store.get().tab;
  drawOnChange(store, (s) => [s.tab], ({ tab: selected }) => {
    // Taken before the sections change, since hiding the long one clamps the window's scroll.
    if (selected !== shown) scrolled.set(shown, window.scrollY);
    for (const tab of tabs) {
      const on = nameOf(tab) === selected;
      tab.classList.toggle('active', on);
      tab.setAttribute('aria-selected', String(on));
      tab.tabIndex = on ? 0 : -1;
      setShown(tab.getAttribute('aria-controls'), on);
    }
    if (selected === shown) return;
    shown = selected;
    const y = scrolled.get(selected) ?? 0;
    if (window.scrollY !== y) window.scrollTo(0, y);
  });

  tabs.forEach((tab, index) => {
    tab.addEventListener('click', () => select(nameOf(tab)));
    tab.addEventListener('keydown', (event) => {
      const move = KEYS[event.key];
      if (!move || event.altKey || event.ctrlKey || event.metaKey) return;
      event.preventDefault();
      const next = tabs[move(index, tabs.length)];
      next.focus();
      select(nameOf(next));
    });
  });
}
