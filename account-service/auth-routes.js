// Sign-in and users: the auth calls of the client library (password and refresh grants, the
// current user, metadata updates, sign-out), and who is behind a request's Authorization header,
// which the table routes ask too.
import { randomBytes } from 'node:crypto';
import { authError, HttpError, restError } from './errors.js';
import { isPlainObject, readJson, sameSecret } from './http-io.js';
import { signJwt, verifyJwt } from './jwt.js';
import { RateLimit } from './rate-limit.js';
import { BusyError, checkPassword, METADATA_LIMIT } from './store.js';

// Password sign-ins: a client address may try 10 at once and 10 a minute after that; an account
// (known or not) 5 at once and 5 a minute. A person who mistypes is never held up; a guesser
// gets about 7,200 guesses a day at one account, from however many addresses.
const PER_ADDRESS = { burst: 10, perMinute: 10 };
const PER_ACCOUNT = { burst: 5, perMinute: 5 };

// Checked against an unknown address, so that a refusal takes as long as for a wrong password.
const DUMMY_HASH = {
  algo: 'scrypt',
  N: 16384,
  r: 8,
  p: 1,
  salt: Buffer.alloc(16).toString('base64'),
  hash: Buffer.alloc(32).toString('base64'),
};

function publicUser(user) {
  return {
    id: user.id,
    aud: 'authenticated',
    role: 'authenticated',
    email: user.email,
    email_confirmed_at: user.created_at,
    phone: '',
    app_metadata: { provider: 'email', providers: ['email'] },
    user_metadata: user.user_metadata || {},
    identities: [],
    created_at: user.created_at,
    updated_at: user.updated_at,
    is_anonymous: false,
  };
}

const badJson = () => authError(400, 'bad_json', 'Could not parse request body as JSON');

// options: store, key (the publishable key), now (ms clock for token times), accessTtlSec,
// issuer() (the token issuer, known once the server listens).
// clientAddress(req): who is asking, for the per-address bound.
export function createAuthRoutes({ store, key, now, accessTtlSec, issuer, clientAddress = (req) => req.socket.remoteAddress }) {
  const perAddress = new RateLimit({ ...PER_ADDRESS, now });
  const perAccount = new RateLimit({ ...PER_ACCOUNT, now });

  function limited(seconds) {
    return new HttpError(
      429,
      { code: 'over_request_rate_limit', error_code: 'over_request_rate_limit', msg: `Too many sign-in attempts; try again in ${seconds} s` },
      { 'Retry-After': String(seconds) },
    );
  }

  function issueSession(user, session, refreshToken) {
    const iat = Math.floor(now() / 1000);
    const exp = iat + accessTtlSec;
    const accessToken = signJwt(
      {
        aud: 'authenticated',
        exp,
        iat,
        iss: issuer(),
        sub: user.id,
        email: user.email,
        role: 'authenticated',
        session_id: session.id,
        aal: 'aal1',
        is_anonymous: false,
      },
      store.jwtSecret,
    );
    return {
      access_token: accessToken,
      token_type: 'bearer',
      expires_in: accessTtlSec,
      expires_at: exp,
      refresh_token: refreshToken,
      user: publicUser(user),
    };
  }

  // The caller behind the Authorization header: a signed-in user with the token's claims, or
  // null for the anonymous role (no header, or the publishable key itself as bearer).
  async function caller(req, onInvalid) {
    const header = req.headers.authorization;
    if (!header) return null;
    const match = /^Bearer\s+(\S+)$/i.exec(header);
    if (!match) throw onInvalid('invalid authorization header', false);
    if (sameSecret(match[1], key)) return null;
    let claims;
    try {
      claims = verifyJwt(match[1], store.jwtSecret, Math.floor(now() / 1000));
    } catch (error) {
      throw onInvalid(error.message, error.expired);
    }
    const [user, session] = await Promise.all([store.findUser(claims.sub), store.findSession(claims.session_id)]);
    // A signed-out session's tokens stop working at once, not at their expiry.
    if (!user || !session || session.user_id !== user.id) throw onInvalid('session not found', false);
    return { user, session, claims };
  }

  const authInvalid = (message) => authError(403, 'bad_jwt', `invalid JWT: ${message}`);
  // The table routes answer a bad token in their own shape.
  const restInvalid = (message, expired) => restError(401, expired ? 'PGRST303' : 'PGRST301', message);

  async function requireUser(req) {
    const who = await caller(req, authInvalid);
    if (!who) throw authError(401, 'no_authorization', 'This endpoint requires a valid Bearer token');
    return who;
  }

  async function tokenGrant(req, url) {
    const grant = url.searchParams.get('grant_type');
    const body = await readJson(req, badJson);
    if (!isPlainObject(body)) throw authError(400, 'bad_json', 'request body must be a JSON object');
    if (grant === 'password') {
      if (typeof body.email !== 'string' || typeof body.password !== 'string') {
        throw authError(400, 'validation_failed', 'email and password are required');
      }
      if (body.email.length > 320 || body.password.length > 1024) throw authError(400, 'invalid_credentials', 'Invalid login credentials');
      const waitAddress = perAddress.take(String(clientAddress(req)));
      if (waitAddress) throw limited(waitAddress);
      const waitAccount = perAccount.take(body.email.trim().toLowerCase());
      if (waitAccount) throw limited(waitAccount);
      const user = await store.findUserByEmail(body.email);
      // Hash even for an unknown address so timing does not reveal which accounts exist.
      let ok;
      try {
        ok = await checkPassword(body.password, user ? user.password : DUMMY_HASH);
      } catch (error) {
        if (error instanceof BusyError) throw new HttpError(503, { code: 'service_busy', error_code: 'service_busy', msg: 'too many sign-ins at once; try again' }, { 'Retry-After': '1' });
        throw error;
      }
      if (!user || !ok) throw authError(400, 'invalid_credentials', 'Invalid login credentials');
      const refreshToken = randomBytes(24).toString('base64url');
      const session = await store.createSession(user.id, refreshToken);
      return [200, issueSession(user, session, refreshToken)];
    }
    if (grant === 'refresh_token') {
      if (typeof body.refresh_token !== 'string' || !body.refresh_token) {
        throw authError(400, 'validation_failed', 'refresh_token is required');
      }
      const next = randomBytes(24).toString('base64url');
      const session = await store.rotateRefresh(body.refresh_token, next);
      const user = session && (await store.findUser(session.user_id));
      if (!session || !user) throw authError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
      return [200, issueSession(user, session, next)];
    }
    throw authError(400, 'unsupported_grant_type', 'unsupported grant_type');
  }

  async function getUser(req) {
    return [200, publicUser((await requireUser(req)).user)];
  }

  async function updateUser(req) {
    const { user } = await requireUser(req);
    const body = await readJson(req, badJson);
    if (!isPlainObject(body)) throw authError(400, 'bad_json', 'request body must be a JSON object');
    for (const field of ['email', 'password', 'phone', 'nonce']) {
      if (body[field] !== undefined && body[field] !== null) {
        throw authError(422, 'not_supported', `changing ${field} is not supported by the development account service`);
      }
    }
    if (body.data !== undefined && !isPlainObject(body.data)) {
      throw authError(400, 'validation_failed', 'data must be a JSON object');
    }
    const updated = body.data ? await store.updateMetadata(user.id, body.data) : user;
    if (updated === 'too large') {
      throw authError(400, 'validation_failed', `user metadata may hold at most ${METADATA_LIMIT} bytes of JSON`);
    }
    return [200, publicUser(updated)];
  }

  async function logout(req, url) {
    const { user, session } = await requireUser(req);
    const scope = url.searchParams.get('scope') || 'global';
    if (!['global', 'local', 'others'].includes(scope)) {
      throw authError(400, 'validation_failed', 'scope must be global, local or others');
    }
    await store.endSessions(user.id, session.id, scope);
    return [204, null];
  }

  // The handler for a request under /auth/v1, or null when none matches.
  function route(method, p) {
    if (p === '/auth/v1/token' && method === 'POST') return tokenGrant;
    if (p === '/auth/v1/user' && method === 'GET') return getUser;
    if (p === '/auth/v1/user' && method === 'PUT') return updateUser;
    if (p === '/auth/v1/logout' && method === 'POST') return logout;
    return null;
  }

  return { caller, restInvalid, route };
}
