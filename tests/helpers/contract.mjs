// The core's contract for the JavaScript tests: what the CMake build wrote from the core's
// tables (build/contract.json, or CORVANTA_CONTRACT as ctest sets it).
import { commandOf, readContract } from '../../ui/build-contract.mjs';

export const CONTRACT = readContract();

export const command = (name) => commandOf(CONTRACT, name);

// The daemon commands with their request, time limit and answer caps.
export const DAEMON_COMMANDS = CONTRACT.commands.filter((c) => c.daemon);

const SAMPLES = { text: 'a', bool: true, u16: 1 };

// Arguments the core takes for `entry`: every required one with a small value of its type,
// every optional one null (none). Undefined for a command without arguments.
export function sampleArguments(entry) {
  if (entry.args.length === 0) return undefined;
  return Object.fromEntries(entry.args.map((a) => [a.key, a.optional ? null : SAMPLES[a.type]]));
}

// A name `stem` or `stem-2`, `stem-3`, … that none of `taken` is: an example of what the core
// lacks, which no row added later can turn into one it has.
export function absentName(taken, stem) {
  let name = stem;
  for (let n = 2; taken.includes(name); n += 1) name = `${stem}-${n}`;
  return name;
}

// A notification kind the core has no row for.
export const ABSENT_KIND = absentName(CONTRACT.notifications.kinds, 'console-down');
