// The memory of the engine's web process, as the kernel counts it, and a way to ask the
// process to hand back what it keeps, so that a figure can say who holds what.
import fs from 'node:fs';
import { spawnSync } from 'node:child_process';

// {rss, anon, file, shmem} in MiB from /proc/PID/status; null once the process is gone.
export function processMemory(pid) {
  let text;
  try {
    text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  } catch (_) {
    return null;
  }
  const kib = (key) => Number((new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(text) || [0, NaN])[1]);
  const mib = (key) => kib(key) / 1024;
  return { rss: mib('VmRSS'), anon: mib('RssAnon'), file: mib('RssFile'), shmem: mib('RssShmem') };
}

// The process's anonymous memory by the kind of mapping it is in, in MiB of resident
// memory: {'rw-p small': n, 'rw-p 64 MiB region': n, ...}. Large regions reserved whole (a
// glibc arena is 64 MiB; the engine's allocator reserves larger ones) show apart from the
// small mappings of a few pages (thread stacks, single large blocks).
export function anonymousByMapping(pid) {
  let text;
  try {
    text = fs.readFileSync(`/proc/${pid}/smaps`, 'utf8');
  } catch (_) {
    return {};
  }
  const out = {};
  let key = null;
  for (const l of text.split('\n')) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) (\S{4}) \S+ \S+ (\d+)\s*(.*)$/.exec(l);
    if (head) {
      const size = (parseInt(head[2], 16) - parseInt(head[1], 16)) / 1048576;
      const name = head[5];
      if (name && !name.startsWith('[heap]') && !name.startsWith('[anon')) {
        key = null;
        continue;
      }
      const cls = name.startsWith('[heap]') ? '[heap]' : size >= 64 ? '>=64 MiB' : size >= 1 ? '1-64 MiB' : '<1 MiB';
      key = `${head[3]} ${cls}`;
      continue;
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(l);
    if (rss && key) out[key] = (out[key] || 0) + Number(rss[1]) / 1024;
  }
  return out;
}

// What the process can be asked to give back, in this order; each is called on its main
// thread (thread 1) while it waits in its main loop, through gdb:
//   glibc      malloc_trim(0): the free memory glibc's allocator keeps in its arenas (the
//              engine's painting threads and the libraries under it allocate there)
//   allocator  WTF::releaseFastMallocFreeMemory(): the free memory the engine's own
//              allocator keeps before its scavenger hands it back
//   pressure   WTF::MemoryPressureHandler::releaseMemory(Critical::Yes, Synchronous::Yes):
//              what the engine drops under critical memory pressure (a full garbage
//              collection of the page's script heap, compiled code, its caches of
//              decoded resources, fonts, layers), then both of the above again
export const RELEASES = {
  glibc: ['call (int)malloc_trim(0)'],
  allocator: ['call (void)_ZN3WTF27releaseFastMallocFreeMemoryEv()'],
  pressure: [
    'call (void)_ZN3WTF21MemoryPressureHandler13releaseMemoryENS_8CriticalENS_11SynchronousE(_ZN3WTF21MemoryPressureHandler9singletonEv(), 1, 1)',
    'call (void)_ZN3WTF27releaseFastMallocFreeMemoryEv()',
    'call (int)malloc_trim(0)',
  ],
};

// Runs the gdb commands `calls` in process `pid` (thread 1) and detaches. Answers what the
// calls printed (their values, or why one could not be made).
export function callInProcess(pid, calls) {
  const args = ['-p', String(pid), '-batch', '-nx', '-ex', 'set confirm off', '-ex', 'thread 1'];
  for (const c of calls) args.push('-ex', c);
  const r = spawnSync('gdb', args, { encoding: 'utf8', timeout: 120000 });
  return `${r.stdout}\n${r.stderr}`.split('\n')
    .filter((l) => /^\$\d+ =|No symbol|error|Cannot|not defined|Could not/i.test(l)).join('; ');
}
