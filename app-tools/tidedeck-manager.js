#!/usr/bin/env node
// Starts, stops and inspects the TideDeck console and keeps its settings. Prints one JSON answer
// on its last line; log lines before it are free. Usage:
//   node tidedeck-manager.js start|stop|status|config|scan|telemetry on|off
// Callers other than the application (corvantactl, scripts) start a new Node.js for each
// subcommand, so this entry loads only the subcommand's own module.
import { ensurePrivateDir } from '#companion/private-files.js';
import { SettingsError } from './lib/settings.js';

const SUBCOMMANDS = {
  start: () => import('./lib/console-control.js').then((m) => m.start()),
  stop: () => import('./lib/console-control.js').then((m) => m.stop()),
  status: () => import('./lib/console-control.js').then((m) => m.status()),
  config: () => import('./lib/console-config.js').then((m) => m.config()),
  scan: () => import('./lib/console-config.js').then((m) => m.scan()),
  telemetry: (value) => import('./lib/console-config.js').then((m) => m.telemetry(value)),
};

async function run(args) {
  const major = Number(process.versions.node.split('.')[0]);
  if (major < 22) {
    throw new SettingsError(`Node.js 版本过低（v${process.versions.node}）：需要 Node.js ≥ 22`);
  }
  ensurePrivateDir();
  const [cmd, ...rest] = args;
  if (!Object.hasOwn(SUBCOMMANDS, cmd ?? '')) {
    throw new SettingsError(cmd ? `未知子命令：${cmd}` : '缺少子命令',
      '可用：start、stop、status、config、scan、telemetry on|off');
  }
  return SUBCOMMANDS[cmd](rest[0]);
}

function failureAnswer(err) {
  const known = err instanceof SettingsError;
  const answer = { ok: false, error: known ? err.message : `TideDeck 管理脚本出错：${err.message}` };
  if (known && err.hint) answer.hint = err.hint;
  return answer;
}

const argv = process.argv.slice(2);
if (argv[0] === '--resident') {
  // The application's own long-lived manager (manager-resident.js); the command line is unchanged.
  import('./manager-resident.js').then((m) => m.serve(run, failureAnswer));
} else {
  run(argv).then(
    (answer) => {
      process.stdout.write(`${JSON.stringify(answer)}\n`);
    },
    (err) => {
      process.stdout.write(`${JSON.stringify(failureAnswer(err))}\n`);
      process.exitCode = 1;
    },
  );
}
