// Benchmarks of the desktop shell, from the page's side, on the real program with the fixture
// page (or any build of the application with --binary):
//   start to first paint, command round trips (median, p99), and update_tray while 50 slow
//   commands hold worker threads.
// Run under a display and a private session bus, for example:
//   CORVANTA_TEST_FIXTURE=build/bin/corvanta_fixture xvfb-run -a dbus-run-session -- \
//     node_modules/.bin/node bench/shell_bench.mjs [--runs 5] [--calls 500]
import { parseArgs } from 'node:util';
import { AppSession, FIXTURE } from '../tests/shell/webdriver.mjs';

const { values } = parseArgs({
  options: {
    binary: { type: 'string', default: FIXTURE },
    runs: { type: 'string', default: '5' },
    calls: { type: 'string', default: '500' },
  },
});
if (!values.binary) {
  console.error('set CORVANTA_TEST_FIXTURE or pass --binary');
  process.exit(2);
}

function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(2)} ms, p99 ${at(0.99).toFixed(2)} ms, samples=${sorted.length}`;
}

async function startToFirstPaint(runs) {
  const samples = [];
  for (let i = 0; i < runs; i++) {
    const app = await AppSession.start({
      binary: values.binary,
      env: { CORVANTA_FIXTURE_APP_ID: `com.corvanta.app.bench.p${process.pid}n${i}` },
    });
    try {
      // The page's clock origin is wall-clock time, so it compares with the launch time.
      const painted = await app.waitFor(`
        const paint = performance.getEntriesByType('paint')[0];
        return paint ? performance.timeOrigin + paint.startTime : null;`);
      samples.push(painted - app.startedAt);
    } finally {
      await app.close();
    }
  }
  return samples;
}

// The page's clock is coarse (about 1 ms), so each sample is the mean of a batch of 10
// sequential calls.
const roundTrips = (command, args, calls) => `
  const samples = [];
  for (let i = 0; i < ${Math.ceil(calls / 10)}; i++) {
    const start = performance.now();
    for (let j = 0; j < 10; j++) {
      await __corvanta.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)});
    }
    samples.push((performance.now() - start) / 10);
  }
  return samples;`;

async function main() {
  const runs = Number(values.runs);
  const calls = Number(values.calls);
  console.log(`start to first paint: ${summary(await startToFirstPaint(runs))}`);

  const app = await AppSession.start({
    binary: values.binary,
    env: { CORVANTA_FIXTURE_APP_ID: `com.corvanta.app.bench.r${process.pid}` },
  });
  try {
    await app.executeAsync(roundTrips('fixture_main_echo', { text: 'warm' }, 50));
    const main = await app.executeAsync(roundTrips('fixture_main_echo', { text: 'x' }, calls));
    console.log(`round trip, main-thread command: ${summary(main)}`);
    const pool = await app.executeAsync(roundTrips('fixture_echo', { text: 'x' }, calls));
    console.log(`round trip, worker-pool command: ${summary(pool)}`);

    const tray = { state: 'p2p', statusText: 'P2P 直连', connected: true, daemonOk: true };
    const idle = await app.executeAsync(roundTrips('update_tray', tray, 200));
    console.log(`update_tray round trip, idle: ${summary(idle)}`);
    const busy = await app.executeAsync(`
      const slow = [];
      for (let i = 0; i < 50; i++) slow.push(__corvanta.invoke('fixture_slow', { ms: 8000 }));
      await new Promise((resolve) => setTimeout(resolve, 200));
      ${roundTrips('update_tray', tray, 200).replace('return samples;', '')}
      await Promise.all(slow);
      return samples;`);
    console.log(`update_tray round trip, 50 slow commands in flight: ${summary(busy)}`);
  } finally {
    await app.close();
  }
}

await main();
