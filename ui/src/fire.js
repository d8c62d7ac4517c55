// Starts work whose outcome the caller does not wait for; the work reports to the user itself.
export function fire(work) {
  Promise.resolve(work).catch(() => {});
}
