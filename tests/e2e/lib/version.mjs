// The application's version, read from the project() line of CMakeLists.txt: the one
// place it is written (the native side has it from the generated config/version.h).
import fs from 'node:fs';

export function projectVersion(cmakeText) {
  const m = /^project\(\s*\S+\s+VERSION\s+([0-9][0-9.]*)/m.exec(cmakeText);
  if (!m) throw new Error('no project(... VERSION x.y.z ...) line in CMakeLists.txt');
  return m[1];
}

export const APP_VERSION = projectVersion(
  fs.readFileSync(new URL('../../../CMakeLists.txt', import.meta.url), 'utf8'));
