// What the benchmarks that launch the application share before and around their runs: their
// command line (a count of runs first, then --name value options and --flags), the machine's
// cores and load as each prints them, and Ctrl+R pressed on the window through the X server.
import fs from 'node:fs';
import os from 'node:os';

export const args = process.argv.slice(2);

// The value after --name, or `dflt`.
export function opt(name, dflt) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : dflt;
}

export const flag = (name) => args.includes(name);

// The first bare number (not an option's value): the runs, launches or sessions; else `dflt`.
export function count(dflt) {
  return Number(args.find((a, i) => /^\d+$/.test(a) && !/^--/.test(args[i - 1] || '')) || dflt);
}

// The load's 1-minute figure, and the whole of /proc/loadavg.
export const load = () => Number(fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);
export const loadLine = () => fs.readFileSync('/proc/loadavg', 'utf8').trim();

// The cores this process may use (of the machine's) and the load, as the first line prints them.
export function machine() {
  const all = os.cpus().length;
  const usable = typeof os.availableParallelism === 'function' ? os.availableParallelism() : all;
  return `cores ${usable} (of ${all}), load ${loadLine()}`;
}
