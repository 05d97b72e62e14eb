// The catalogue worker: loads one catalogue part or playlist, or reads one
// cached part, and hands the items to the page in chunks.
import { runLibraryJob } from '../catalogue/libraryJob.js';
import { serveOneRequest } from '../catalogue/workerProtocol.js';

serveOneRequest(self, runLibraryJob);
