// Compact HS256 JSON Web Tokens: enough for access tokens the client library can
// decode (it reads `exp`) and the service can verify without outside packages.
import { createHmac, timingSafeEqual } from 'node:crypto';

const HEADER = Buffer.from(JSON.stringify({ alg: 'HS256', typ: 'JWT' })).toString('base64url');

function sign(data, secret) {
  return createHmac('sha256', secret).update(data).digest();
}

export function signJwt(payload, secret) {
  const body = Buffer.from(JSON.stringify(payload)).toString('base64url');
  const data = `${HEADER}.${body}`;
  return `${data}.${sign(data, secret).toString('base64url')}`;
}

export class JwtError extends Error {
  constructor(message, expired = false) {
    super(message);
    this.expired = expired;
  }
}

// Returns the payload of a token this service signed that has not expired.
export function verifyJwt(token, secret, nowSeconds) {
  if (typeof token !== 'string') throw new JwtError('invalid JWT');
  const parts = token.split('.');
  if (parts.length !== 3 || parts.some((p) => !/^[A-Za-z0-9_-]+$/.test(p))) {
    throw new JwtError('invalid JWT: unable to parse or verify signature');
  }
  let header;
  let payload;
  try {
    header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
    payload = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
  } catch {
    throw new JwtError('invalid JWT: unable to parse or verify signature');
  }
  // Only the one algorithm we issue; "none" and friends are refused outright.
  if (!header || header.alg !== 'HS256' || !payload || typeof payload !== 'object') {
    throw new JwtError('invalid JWT: unable to parse or verify signature');
  }
  const expected = sign(`${parts[0]}.${parts[1]}`, secret);
  const given = Buffer.from(parts[2], 'base64url');
  if (given.length !== expected.length || !timingSafeEqual(given, expected)) {
    throw new JwtError('invalid JWT: unable to parse or verify signature');
  }
  if (typeof payload.exp !== 'number' || payload.exp <= nowSeconds) {
    throw new JwtError('JWT expired', true);
  }
  return payload;
}
