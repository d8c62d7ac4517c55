// Waiting on child processes and on conditions, for the end-to-end suites.
import { setTimeout as sleep } from 'node:timers/promises';

export function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

// Resolves true once the child has ended, false when `ms` pass first.
export function waitExit(child, ms) {
  if (exited(child)) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

// SIGTERM, then SIGKILL when the child is still there after `graceMs`.
export async function terminate(child, graceMs = 5000) {
  if (!child || exited(child)) return;
  child.kill('SIGTERM');
  if (!(await waitExit(child, graceMs))) {
    child.kill('SIGKILL');
    await waitExit(child, 2000);
  }
}

// Polls `check` until it answers something truthy, which it returns.
export async function waitUntil(check, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}
