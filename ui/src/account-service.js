// The page's only link to the account service. The client is loaded and created once, on first
// use, with the build-time address and publishable key; it keeps the signed-in session in local
// storage (so it survives restarts) and renews the access token by itself.
//
// Every function resolves with plain values and rejects with an Error whose
// message is the service's own text, so callers never see the library's shapes;
// when the service could not be reached the Error says so and has `unreachable`.

/* global __ACCOUNT_URL__, __ACCOUNT_KEY__ */
const ACCOUNT_URL = __ACCOUNT_URL__; // set by the build
const ACCOUNT_KEY = __ACCOUNT_KEY__;

// Where the client keeps the session in local storage; sessions stored by earlier versions stay
// valid.
const SESSION_KEY = `sb-${new URL(ACCOUNT_URL).hostname.split('.')[0]}-auth-token`;

let client = null; // a promise of { auth, from(table) }

function accountClient() {
  client ??= import('./account-client.js').then(({ createAccountClient }) =>
    createAccountClient(ACCOUNT_URL, ACCOUNT_KEY, {
      storage: globalThis.localStorage,
      storageKey: SESSION_KEY,
    }),
  );
  return client;
}

const auth = async () => (await accountClient()).auth;
const table = async (name) => (await accountClient()).from(name);

// Nothing stored means signed out: the client need not be loaded to say so.
function nothingStored() {
  try {
    return !client && globalThis.localStorage?.getItem(SESSION_KEY) === null;
  } catch {
    return false; // storage refused: the client decides
  }
}

// No answer at all (network down, service stopped) or a failure of the service itself: the
// error says the service cannot be reached, in the page's language, and carries `unreachable`
// so that callers do not mistake it for a refusal (a wrong password, a missing row).
const UNREACHABLE_TEXT = '无法连接账号服务，请检查网络后重试';
const SERVER_FAILURE_TEXT = '账号服务暂时不可用，请稍后重试';
const AUTH_TRANSPORT_ERRORS = ['AuthRetryableFetchError', 'AuthUnknownError'];

function unreachable(status) {
  const error = new Error(status >= 500 ? `${SERVER_FAILURE_TEXT}（HTTP ${status}）` : UNREACHABLE_TEXT);
  error.unreachable = true;
  return error;
}

// `status` is the HTTP status of a table request (0 when no answer came).
function fail(error, { fallback = '未知错误', status } = {}) {
  if (status === 0 || status >= 500) return unreachable(status);
  if (error && AUTH_TRANSPORT_ERRORS.includes(error.name)) return unreachable(error.status);
  const message = error && typeof error.message === 'string' && error.message ? error.message : fallback;
  return new Error(message);
}

function describeSession(session) {
  if (!session) return null;
  const user = session.user || {};
  return {
    email: user.email || null,
    accessToken: session.access_token || null,
    userMetadata: user.user_metadata || {},
  };
}

// The stored session, or null when signed out: { email, accessToken, userMetadata }.
export async function getSession() {
  if (nothingStored()) return null;
  const { data, error } = await (await auth()).getSession();
  if (error) throw fail(error);
  return describeSession(data && data.session);
}

// Resolves with { email } of the new session; any refusal rejects.
export async function signInWithPassword(email, password) {
  const { data, error } = await (await auth()).signInWithPassword({ email, password });
  if (error) throw fail(error);
  if (!data || !data.session) throw new Error('未知错误');
  return { email: (data.user && data.user.email) || null };
}

// Only this computer's session ends; other computers of the same account stay signed in.
export async function signOut() {
  const { error } = await (await auth()).signOut({ scope: 'local' });
  if (error) throw fail(error);
}

// The signed-in user's metadata as the service holds it now (another computer of the
// same account may have changed it since this session began); null when signed out.
export async function getUserMetadata() {
  const session = await getSession();
  if (!session) return null;
  const { data, error } = await (await auth()).getUser();
  if (error) throw fail(error);
  return (data && data.user && data.user.user_metadata) || {};
}

// Merges `patch` into the user's metadata on the service; resolves with the result.
export async function updateUserMetadata(patch) {
  const { data, error } = await (await auth()).updateUser({ data: patch });
  if (error) throw fail(error);
  return (data && data.user && data.user.user_metadata) || {};
}

// The service refuses a new ticket while the account holds as many unexpired ones as it allows
// (other windows or computers of the account showing codes); one expires within a minute.
const TICKET_BOUND_CODE = 'PT429';
const TICKET_BOUND_TEXT = '此账号同时有效的登录二维码已达上限（可能有其他窗口或电脑正在显示），请稍候约一分钟再试';

// A new ticket of the signed-in user: { id, expires_at }.
export async function insertTicket() {
  const { data, error, status } = await (await table('pairing_tickets'))
    .insert({})
    .select('id,expires_at')
    .single();
  if (error && error.code === TICKET_BOUND_CODE) throw new Error(TICKET_BOUND_TEXT);
  if (error) throw fail(error, { status });
  if (!data || !data.id) throw new Error('未知错误');
  return { id: String(data.id), expires_at: data.expires_at };
}

// { status, device_label } of one ticket, or null when no such row is visible.
// No retries: the caller polls every two seconds anyway.
export async function readTicket(id) {
  const { data, error, status } = await (await table('pairing_tickets'))
    .select('status,device_label')
    .eq('id', id)
    .retry(false)
    .maybeSingle();
  if (error) throw fail(error, { status });
  return data ? { status: data.status ?? null, device_label: data.device_label ?? null } : null;
}
