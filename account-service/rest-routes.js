// The table routes: reading and creating pairing tickets, and the phone's redemption, in the
// hosted API's request forms. What a caller may see or do is the database's decision (rest.js
// runs every request as the caller's role).
import { restError } from './errors.js';
import { readJson } from './http-io.js';
import { createTicketApi, singleRowError } from './rest.js';

const OBJECT_TYPE = 'application/vnd.pgrst.object+json';
const JSON_TYPES = ['application/json', OBJECT_TYPE, 'application/*', '*/*'];
// missing=default asks for what every insert here does anyway.
const PREFERENCES = ['return=representation', 'return=minimal', 'missing=default'];

// The media types the Accept header names, without parameters.
function accepted(req) {
  return String(req.headers.accept || '')
    .split(',')
    .map((part) => part.split(';')[0].trim().toLowerCase())
    .filter(Boolean);
}

const wantsObject = (req) => accepted(req)[0] === OBJECT_TYPE;

function preferences(req) {
  return String(req.headers.prefer || '')
    .split(',')
    .map((p) => p.trim())
    .filter(Boolean);
}

// Headers asking for what this service does not do (counts, ranges, other formats) are refused
// rather than answered as if they had not been sent.
function checkHeaders(req) {
  const types = accepted(req);
  if (types.length && !types.some((t) => JSON_TYPES.includes(t))) {
    throw restError(406, 'PGRST107', `None of these media types are available: ${types.join(', ')}`);
  }
  const other = preferences(req).filter((p) => !PREFERENCES.includes(p));
  if (other.length) {
    throw restError(400, 'PGRST100', `unsupported request: Prefer ${other.join(', ')}`, null, `only ${PREFERENCES.join(', ')} are supported`);
  }
  if (req.headers.range !== undefined) throw restError(400, 'PGRST100', 'unsupported request: Range', null, 'ranges are not supported');
}

const badJson = () => restError(400, 'PGRST102', 'Empty or invalid json');

// `caller(req)`: who is behind the request (null for the anonymous role).
export function createRestRoutes({ store, caller }) {
  const tickets = createTicketApi(store);

  function respondRows(req, rows, status) {
    if (wantsObject(req)) {
      if (rows.length !== 1) throw singleRowError(rows.length);
      return [status, rows[0]];
    }
    return [status, rows];
  }

  // Row rules (a user sees only their own tickets, the anonymous role none) are the database's.
  async function readTickets(req, url) {
    checkHeaders(req);
    const who = await caller(req);
    return respondRows(req, await tickets.read(who, url.searchParams), 200);
  }

  async function insertTickets(req, url) {
    checkHeaders(req);
    const who = await caller(req);
    const body = await readJson(req, badJson);
    const representation = preferences(req).includes('return=representation');
    // A single row asked for but not possible is refused before anything is inserted.
    const created = await tickets.insert(who, body, url.searchParams, { single: representation && wantsObject(req) });
    if (!representation) return [201, null];
    return respondRows(req, created, 201);
  }

  // The phone knows only the ticket id from the QR code; that id is the secret. The database
  // function checks the label, the expiry and that the ticket is redeemed only once.
  async function redeemTicket(req, url) {
    checkHeaders(req);
    const who = await caller(req);
    const body = await readJson(req, badJson);
    return [200, await tickets.redeem(who, body, url.searchParams)];
  }

  async function refuseChange() {
    throw restError(405, '42501', 'pairing tickets can only be created and read; phones redeem them through rpc/redeem_pairing_ticket');
  }

  // The handler for a request under /rest/v1, or null when none matches.
  function route(method, p) {
    if (p === '/rest/v1/pairing_tickets' && method === 'GET') return readTickets;
    if (p === '/rest/v1/pairing_tickets' && method === 'POST') return insertTickets;
    if (p === '/rest/v1/pairing_tickets') return refuseChange;
    if (p === '/rest/v1/rpc/redeem_pairing_ticket' && method === 'POST') return redeemTicket;
    return null;
  }

  return { route };
}
