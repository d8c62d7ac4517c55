// Which web pages may call the account service from a browser.

export const ALLOWED_HEADERS = [
  'apikey',
  'authorization',
  'content-type',
  'accept',
  'accept-profile',
  'content-profile',
  'prefer',
  'range',
  'x-client-info',
  'x-supabase-api-version',
  'x-retry-count',
];

// The panel runs under a custom scheme of the desktop shell; loopback pages are
// developer tools. Ordinary web sites get no CORS grant.
export function originAllowed(origin, extra = []) {
  if (!origin || origin === 'null') return false;
  if (extra.includes(origin)) return true;
  let url;
  try {
    url = new URL(origin);
  } catch {
    return false;
  }
  if (url.protocol === 'http:' || url.protocol === 'https:') {
    return ['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname);
  }
  return url.protocol !== 'file:' && url.protocol !== 'data:' && url.protocol !== 'blob:';
}
