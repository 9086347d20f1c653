// A library of transcripts for the benchmarks that list one: `files` transcripts of 200
// segments under `root`/`files`, as the store writes them (the same words as
// bench_library_list's), built once and shared between runs and benchmarks.
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';

export function benchLibrary(root, files) {
  const dir = path.join(root, String(files));
  const count = () => (fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => n.endsWith('.json')).length : 0);
  if (count() === files) return dir;
  console.log(`building ${files} transcripts in ${dir} ...`);
  fs.mkdirSync(dir, { recursive: true });
  const words = ['the', 'meeting', 'starts', 'at', 'nine', 'and', 'we', 'will', 'discuss', 'budget', 'plans', 'for',
    'next', 'quarter', 'café', 'okay'];
  let seed = 7;
  const rand = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed;
  };
  for (let f = 0; f < files; f += 1) {
    const segments = [];
    for (let k = 0; k < 200; k += 1) {
      const n = 8 + ((rand() >> 16) % 16);
      const text = Array.from({ length: n }, () => words[(rand() >> 16) % 16]).join(' ');
      segments.push({ start: k * 4.2, end: k * 4.2 + 3.9, speaker: `Speaker ${k % 3}`, text });
    }
    const doc = {
      id: `job_${f}`, title: `Recording ${f}`, created_at: 1700000000 + ((rand() >> 8) % 1000000), source_path: null,
      source: 'cloud', model_id: null, duration_seconds: 200 * 4.2, segments, notes: null, summary: null, chat: null,
    };
    fs.writeFileSync(path.join(dir, `job_${f}.json`), JSON.stringify(doc, null, 2));
  }
  spawnSync('sync');
  if (count() !== files) throw new Error(`could not build the library of ${files} in ${dir}`);
  return dir;
}
