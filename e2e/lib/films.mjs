// The test films (testkit/provider/make-films.js) in the build folder's
// "films", made once and shared with the native tests.
import { execFile } from 'node:child_process';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const repo = resolve(fileURLToPath(new URL('../..', import.meta.url)));

export const filmsDir = () => resolve(repo, process.env.BUILD_DIR ?? 'build', 'films');

export async function makeFilms(names) {
  await promisify(execFile)(process.execPath, [resolve(repo, 'testkit/provider/make-films.js'), filmsDir(), ...names], {
    timeout: 300000,
  });
  return filmsDir();
}
