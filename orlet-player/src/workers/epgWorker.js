// The guide worker: downloads and parses one XMLTV guide and hands the page
// the programmes of its time window in chunks.
import { runGuideJob } from '../catalogue/guideJob.js';
import { serveOneRequest } from '../catalogue/workerProtocol.js';

serveOneRequest(self, runGuideJob);
