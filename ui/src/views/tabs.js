// The tab bar: one tab selected, its section shown. Arrow keys, Home and End move between tabs
// (and select the one they reach); only the selected tab is in the Tab order.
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

  drawOnChange(store, (s) => [s.tab], ({ tab: selected }) => {
    for (const tab of tabs) {
      const on = nameOf(tab) === selected;
      tab.classList.toggle('active', on);
      tab.setAttribute('aria-selected', String(on));
      tab.tabIndex = on ? 0 : -1;
      setShown(tab.getAttribute('aria-controls'), on);
    }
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
