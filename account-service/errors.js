// Errors that become HTTP answers: the auth API's shape ({code, error_code, msg}) and the table
// API's ({code, message, details, hint}), plus how database errors map onto the latter.

export class HttpError extends Error {
  constructor(status, body, headers = {}) {
    super(body.message || body.msg || `HTTP ${status}`);
    this.status = status;
    this.body = body;
    this.headers = headers;
  }
}

export const authError = (status, code, msg) => new HttpError(status, { code, error_code: code, msg });
export const restError = (status, code, message, details = null, hint = null) =>
  new HttpError(status, { code, details, hint, message });

// SQLSTATE classes the hosted API answers with a server-side status; their messages are not
// passed on, since they describe the server rather than the request.
const SERVER_CLASSES = ['08', '09', '25', '2D', '38', '39', '3B', '40', '53', '54', '55', '57', '58', 'F0', 'HV', 'XX'];

// The status the hosted API gives a database error, or null for an error that did not come from
// the database. `anonymous`: the request ran as the anonymous role.
export function statusForSqlState(code, anonymous) {
  if (typeof code !== 'string' || !/^[0-9A-Z]{5}$/.test(code)) return null;
  const custom = /^PT(\d{3})$/.exec(code);
  if (custom) return Number(custom[1]);
  if (code === '42501') return anonymous ? 401 : 403;
  if (code === '23503' || code === '23505') return 409;
  if (code === '42883' || code === '42P01') return 404;
  if (code.startsWith('08') || (code.startsWith('53') && code !== '53400')) return 503;
  if (SERVER_CLASSES.some((c) => code.startsWith(c))) return 500;
  return 400;
}

// A database error as the table API answers it; other errors are returned unchanged.
export function fromDatabase(error, anonymous) {
  const status = error && statusForSqlState(error.code, anonymous);
  if (!status || status >= 500) return error;
  return restError(status, error.code, error.message, error.detail ?? null, error.hint ?? null);
}
