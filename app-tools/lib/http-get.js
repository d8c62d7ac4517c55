// One GET to a loopback service, never waiting longer than the limit.
import { builtin } from '#companion/builtins.js';

/** {status, text} of the answer, or null when nothing answered in time. */
export function httpGet(port, reqPath, { headers = {}, limitMs = 1000 } = {}) {
  const http = builtin('node:http');
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: reqPath, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        clearTimeout(timer);
        resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') });
      });
      res.on('error', () => resolve(null));
    });
    const timer = setTimeout(() => req.destroy(), limitMs);
    req.on('error', () => {
      clearTimeout(timer);
      resolve(null);
    });
  });
}
