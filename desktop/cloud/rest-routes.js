// The table routes: reading and creating pairing tickets, and the phone's redemption, in the
// hosted API's request forms. What a caller may see or do is the database's decision (rest.js
// runs every request as the caller's role).
import { restError } from './errors.js';
import { readJson } from './http-io.js';
import { createTicketApi } from './rest.js';

function wantsObject(req) {
  return String(req.headers.accept || '').startsWith('application/vnd.pgrst.object+json');
}

function preferences(req) {
  return String(req.headers.prefer || '')
    .split(',')
    .map((p) => p.trim())
    .filter(Boolean);
}

const badJson = () => restError(400, 'PGRST102', 'Empty or invalid json');

// `caller(req)`: who is behind the request (null for the anonymous role).
export function createRestRoutes({ store, caller }) {
  const tickets = createTicketApi(store);

  function respondRows(req, rows, status) {
    if (wantsObject(req)) {
      if (rows.length !== 1) {
        throw restError(406, 'PGRST116', 'JSON object requested, multiple (or no) rows returned', `The result contains ${rows.length} rows`);
      }
      return [status, rows[0]];
    }
    return [status, rows];
  }

  // Row rules (a user sees only their own tickets, the anonymous role none) are the database's.
  async function readTickets(req, url) {
    const who = await caller(req);
    return respondRows(req, await tickets.read(who, url.searchParams), 200);
  }

  async function insertTickets(req, url) {
    const who = await caller(req);
    const body = await readJson(req, badJson);
    const created = await tickets.insert(who, body, url.searchParams);
    if (!preferences(req).includes('return=representation')) return [201, null];
    return respondRows(req, created, 201);
  }

  // The phone knows only the ticket id from the QR code; that id is the secret. The database
  // function checks the label, the expiry and that the ticket is redeemed only once.
  async function redeemTicket(req) {
    const who = await caller(req);
    const body = await readJson(req, badJson);
    return [200, await tickets.redeem(who, body)];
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
