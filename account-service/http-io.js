// Request bodies in and JSON answers out, bounded, for the account service's routes.
import { timingSafeEqual } from 'node:crypto';
import { HttpError } from './errors.js';

const MAX_BODY = 64 * 1024;
// Deeper JSON than any request here needs is refused before it is parsed or reaches the database
// (whose own limit would answer a server error).
const MAX_DEPTH = 32;

// The deepest nesting of arrays and objects in JSON text, not counting brackets inside strings.
export function jsonDepth(text) {
  let depth = 0;
  let most = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i++;
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) inString = true;
    else if (c === 0x5b || c === 0x7b) most = Math.max(most, ++depth);
    else if (c === 0x5d || c === 0x7d) depth--;
  }
  return most;
}

export const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Compares in constant time, so the key cannot be guessed a byte at a time.
export function sameSecret(given, expected) {
  const a = Buffer.from(String(given ?? ''));
  const b = Buffer.from(expected);
  return a.length === b.length && timingSafeEqual(a, b);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    // An oversized body is read to its end but not kept, so the client still gets the answer;
    // the server's request timeout bounds how long that can take.
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= MAX_BODY) chunks.push(chunk);
    });
    req.on('end', () => {
      if (size > MAX_BODY) {
        reject(new HttpError(413, { code: 'request_too_large', msg: 'request body too large', message: 'request body too large' }));
      } else {
        resolve(Buffer.concat(chunks).toString('utf8'));
      }
    });
    req.on('error', reject);
  });
}

// The body as JSON, undefined when empty; `onBad()` is thrown for anything else.
export async function readJson(req, onBad) {
  const text = await readBody(req);
  if (text.trim() === '') return undefined;
  if (jsonDepth(text) > MAX_DEPTH) throw onBad();
  try {
    return JSON.parse(text);
  } catch {
    throw onBad();
  }
}

export function send(res, status, body, headers = {}) {
  for (const [name, value] of Object.entries(headers)) res.setHeader(name, value);
  if (body === null || body === undefined) {
    res.writeHead(status);
    res.end();
    return;
  }
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}
