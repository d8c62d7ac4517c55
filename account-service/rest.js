// The table API for pairing tickets, in the request forms the hosted API uses. Requests are
// translated into SQL and run as the caller's role; which rows a caller may read or create, and
// whether a ticket can be redeemed, is decided by the database's row rules and functions.
// Only the forms the panel and the phone use are understood; anything else is refused here.
// The page's rule, so that the panel and the service cannot drift apart.
import { readableDeviceLabel } from '../ui/src/device-label.js';
import { fromDatabase, restError } from './errors.js';

const TABLE = 'pairing_tickets';
const IDENTIFIER = /^[a-z_][a-z0-9_]*$/;
const MAX_INSERT_ROWS = 10;

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// A request form the hosted API knows but this service does not: refused, never ignored.
const unsupported = (what, hint = null) => restError(400, 'PGRST100', `unsupported request: ${what}`, null, hint);

const LABEL_REFUSED = 'device_label must be a readable name of 1 to 64 characters';

export const singleRowError = (count) =>
  restError(406, 'PGRST116', 'JSON object requested, multiple (or no) rows returned', `The result contains ${count} rows`);

export function createTicketApi(store) {
  const columns = store.ticketColumns;
  if (!columns.length || !columns.every((c) => IDENTIFIER.test(c))) {
    throw new Error(`unexpected columns of ${TABLE}: ${columns.join(', ')}`);
  }

  // Plain column names only, each once (no aliases, casts, embedding or JSON paths).
  function parseSelect(raw) {
    if (raw === null || raw === '' || raw === '*') return columns;
    const wanted = raw.split(',').map((c) => c.trim());
    if (wanted.length > columns.length) throw unsupported(`select names ${wanted.length} columns`, `${TABLE} has ${columns.length}`);
    for (const c of wanted) {
      if (!columns.includes(c)) throw restError(400, '42703', `column ${TABLE}.${c} does not exist`);
    }
    if (new Set(wanted).size !== wanted.length) throw unsupported('a column selected twice');
    return wanted;
  }

  // Horizontal filters: only `eq.` on the table's columns. Ordering, paging and logic
  // operators are not supported.
  function parseFilters(params) {
    const filters = [];
    for (const [name, value] of params) {
      if (name === 'select') continue;
      if (['order', 'limit', 'offset', 'on_conflict', 'columns', 'and', 'or', 'not'].includes(name)) {
        throw unsupported(`"${name}"`, 'only select and eq. filters are supported');
      }
      if (!columns.includes(name)) throw restError(400, '42703', `column ${TABLE}.${name} does not exist`);
      if (!value.startsWith('eq.')) {
        throw restError(400, 'PGRST100', `unsupported filter "${name}=${value.split('.')[0]}"`, null, 'only eq. filters are supported');
      }
      filters.push([name, value.slice(3)]);
    }
    return filters;
  }

  // Each row as a JSON object built by the database, so values keep the database's own JSON
  // form (timestamps included), as the hosted API returns them.
  const rowJson = (wanted) => `json_build_object(${wanted.map((c) => `'${c}', t."${c}"`).join(', ')}) as row`;

  async function asCaller(who, fn) {
    const role = who ? 'authenticated' : 'anon';
    const claims = who ? who.claims : { role: 'anon' };
    try {
      return await store.asCaller(role, claims, fn);
    } catch (error) {
      throw fromDatabase(error, !who);
    }
  }

  return {
    // GET /rest/v1/pairing_tickets
    async read(who, searchParams) {
      const wanted = parseSelect(searchParams.get('select'));
      const filters = parseFilters(searchParams);
      const where = filters.map(([name], i) => `t."${name}" = $${i + 1}`).join(' and ');
      const sql = `select ${rowJson(wanted)} from public.${TABLE} as t${where ? ` where ${where}` : ''}`;
      const rows = await asCaller(who, (tx) => tx.query(sql, filters.map(([, value]) => value)));
      return rows.map((r) => r.row);
    },

    // POST /rest/v1/pairing_tickets: `body` is one object or an array of them, each empty.
    // `single`: the caller wants exactly one row back; otherwise nothing is kept.
    async insert(who, body, searchParams, { single = false } = {}) {
      const rows = Array.isArray(body) ? body : [body];
      if (rows.length === 0 || rows.length > MAX_INSERT_ROWS || !rows.every(isPlainObject)) {
        throw restError(400, 'PGRST102', `expected one to ${MAX_INSERT_ROWS} JSON objects`);
      }
      for (const row of rows) {
        const given = Object.keys(row);
        if (given.length) throw restError(400, '42501', `${TABLE} columns are set by the service: ${given.join(', ')}`);
      }
      for (const [name] of searchParams) {
        if (name !== 'select') throw unsupported(`"${name}" on insert`, 'only select is supported');
      }
      const wanted = parseSelect(searchParams.get('select'));
      if (single && rows.length !== 1) throw singleRowError(rows.length);
      const sql = `insert into public.${TABLE} as t default values returning ${rowJson(wanted)}`;
      return asCaller(who, async (tx) => {
        const created = [];
        for (let i = 0; i < rows.length; i++) created.push((await tx.query(sql))[0].row);
        return created;
      });
    },

    // POST /rest/v1/rpc/redeem_pairing_ticket
    async redeem(who, body, searchParams) {
      for (const [name] of searchParams) throw unsupported(`"${name}" on a function call`);
      if (!isPlainObject(body) || typeof body.ticket_id !== 'string' || !body.ticket_id) {
        throw restError(400, 'PGRST102', 'ticket_id is required');
      }
      const label = typeof body.device_label === 'string' ? body.device_label : null;
      // The database applies the same rule; a name it would refuse is not sent.
      if (readableDeviceLabel(label) === null) throw restError(400, '22023', LABEL_REFUSED);
      const [result] = await asCaller(who, (tx) =>
        tx.query('select public.redeem_pairing_ticket(ticket_id => $1, device_label => $2) as row', [body.ticket_id, label]),
      );
      return result.row;
    },
  };
}
