// Checks of the drawn page, run inside a real web view through WebDriver (the page tests' real
// window and the end-to-end suite). Each is the body of a script that answers a list of findings,
// empty when the page is fine.

// Elements that reach past the window's right edge, or whose text spills out of their box.
export const OVERFLOW_SCRIPT = `
  const width = document.documentElement.clientWidth;
  const name = (el) => {
    const owner = el.id ? el : el.parentElement?.closest('[id]');
    return (owner ? '#' + owner.id + ' ' : '') + el.tagName.toLowerCase();
  };
  const wide = [];
  if (document.documentElement.scrollWidth > width) wide.push('the page scrolls sideways');
  for (const el of document.querySelectorAll('body *')) {
    const box = el.getBoundingClientRect();
    if (box.width === 0) continue;
    if (box.right > width + 0.5) wide.push(name(el) + ' reaches past the window');
    else if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX === 'visible' &&
      getComputedStyle(el).display !== 'inline') wide.push(name(el) + ' spills its text');
  }
  return wide;`;

// Short words (2 to 12 letters or digits) split over two lines although a line has room for
// them: text that breaks where it need not. A long run without spaces, such as an address or a
// generated name, has to break somewhere; its pieces are not words here. Only shown text counts.
export const BROKEN_WORDS_SCRIPT = `
  const broken = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const owner = node.parentElement;
    if (!owner || owner.getClientRects().length === 0) continue;
    const word = /(?<![\\w.\\/:@%?=&~-])[A-Za-z0-9]{2,12}(?![\\w.\\/:@%?=&~-])/g;
    for (const match of node.data.matchAll(word)) {
      const range = document.createRange();
      range.setStart(node, match.index);
      range.setEnd(node, match.index + match[0].length);
      const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      if (tops.size > 1) {
        const where = owner.closest('[id]');
        broken.push((where ? '#' + where.id + ' ' : '') + JSON.stringify(match[0]));
      }
    }
  }
  return broken;`;
