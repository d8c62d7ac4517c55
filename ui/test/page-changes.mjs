// Every change made to a test page from now on, as records of a mutation observer over the whole
// document, and the element each record changed.

export function watchPage(page) {
  const records = [];
  const observer = new page.window.MutationObserver((batch) => records.push(...batch));
  observer.observe(page.document.documentElement, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
  });
  return {
    records: () => [...records, ...observer.takeRecords()],
  };
}

// The element a record changed (a text node's element for a text change).
export const elementOf = (record) => (record.type === 'characterData' ? record.target.parentNode : record.target);

// That element named by its own id or its nearest ancestor's, with its tag.
export function changedIn(record) {
  const element = elementOf(record);
  let named = element;
  while (named && !named.id) named = named.parentNode;
  return `${element.tagName.toLowerCase()} in #${named ? named.id : '(document)'}`;
}
