// Tells whether <folder>/node_modules holds what <folder>/package-lock.json asks for, by
// comparing it with the record npm writes at the end of a finished install
// (node_modules/.package-lock.json). Exit status 0: it does; 1: it does not, with the reason on
// standard error. Reads files only: no registry is asked.
//
// Packages the lock file marks optional may be missing (they are the other platforms' builds);
// every installed package must be exactly the locked one, and its folder must be there.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { isDeepStrictEqual } from 'node:util';

function mismatch(folder) {
  const read = (path) => JSON.parse(readFileSync(path, 'utf8'));
  const lockPath = join(folder, 'package-lock.json');
  const installedPath = join(folder, 'node_modules', '.package-lock.json');
  if (!existsSync(installedPath)) return 'no finished install in node_modules';
  let lock;
  let installed;
  try {
    lock = read(lockPath);
    installed = read(installedPath);
  } catch (e) {
    return `unreadable lock file: ${e.message}`;
  }
  const wanted = lock.packages ?? {};
  const have = installed.packages ?? {};
  if (installed.lockfileVersion !== lock.lockfileVersion) return 'another lock file version';
  for (const [path, entry] of Object.entries(have)) {
    if (!isDeepStrictEqual(entry, wanted[path])) return `${path} differs from the lock file`;
    if (!existsSync(join(folder, path, 'package.json'))) return `${path} is missing`;
  }
  for (const [path, entry] of Object.entries(wanted)) {
    if (path === '' || path in have) continue;
    if (!entry.optional && !entry.link) return `${path} is not installed`;
  }
  return null;
}

const why = mismatch(process.argv[2] ?? '.');
if (why) {
  console.error(why);
  process.exit(1);
}
