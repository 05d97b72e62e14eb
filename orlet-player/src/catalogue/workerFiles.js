// The two module workers, each created for one job and ended after it.
// Written as `new Worker(new URL(...))` so that the build emits each worker as
// its own file and puts that file's path here.
export function createLibraryWorker() {
  return new Worker(new URL('../workers/libraryWorker.js', import.meta.url), { type: 'module' });
}

export function createGuideWorker() {
  return new Worker(new URL('../workers/epgWorker.js', import.meta.url), { type: 'module' });
}
