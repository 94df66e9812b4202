// The KEY=value facts the service scripts write (dovecot.env, smtp.env, ...);
// a value in double quotes loses them.
import { readFileSync } from 'node:fs';

export function readEnvFile(path) {
  const kv = {};
  for (const line of readFileSync(path, 'utf8').split('\n')) {
    const m = line.match(/^([A-Z_]+)=(.*)$/);
    if (m) kv[m[1]] = m[2].replace(/^"(.*)"$/, '$1');
  }
  return kv;
}

// The same, or null when there is no such file (its service did not run).
export function envFileOrNull(path) {
  try {
    return readEnvFile(path);
  } catch {
    return null;
  }
}
