// The account service's client: its sign-in part and its table part, without the rest of the
// service's kit (live channels, file storage, functions) the page never uses. Loaded on first
// use, so a page that is signed out never compiles it.
import { AuthClient } from '@supabase/auth-js';
import { PostgrestClient } from '@supabase/postgrest-js';

// Table requests carry the key and the signed-in user's token (the key when signed out), as the
// sign-in requests do.
function withAuth(key, accessToken, fetcher) {
  return async (input, init) => {
    const token = await accessToken();
    const headers = new Headers(init?.headers);
    if (!headers.has('apikey')) headers.set('apikey', key);
    if (!headers.has('Authorization')) headers.set('Authorization', `Bearer ${token ?? key}`);
    return fetcher(input, { ...init, headers });
  };
}

// { auth, from(table) } for the service at `url` with the publishable `key`; the session is kept
// in `storage` (local storage) under `storageKey`.
export function createAccountClient(url, key, { storage, storageKey }) {
  const base = url.endsWith('/') ? url : `${url}/`;
  const auth = new AuthClient({
    url: new URL('auth/v1', base).href,
    headers: { Authorization: `Bearer ${key}`, apikey: key },
    storageKey,
    autoRefreshToken: true,
    persistSession: true,
    detectSessionInUrl: false,
    flowType: 'implicit',
    ...(storage ? { storage } : {}),
  });
  const accessToken = async () => (await auth.getSession()).data.session?.access_token ?? null;
  const rest = new PostgrestClient(new URL('rest/v1', base).href, {
    schema: 'public',
    fetch: (...args) => fetch(...args),
    wrapFetch: (fetcher) => withAuth(key, accessToken, fetcher),
  });
  return { auth, from: (table) => rest.from(table) };
}
