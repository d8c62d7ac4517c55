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

// The panel's page is served by the desktop shell under its own scheme, always from this origin.
export const PANEL_ORIGIN = 'corvanta://main';
const LOOPBACK_HOSTS = ['127.0.0.1', 'localhost', '[::1]'];

// The panel, and loopback http(s) pages (developer tools, the page served for development), may
// call the service from a browser; so may origins the developer names. Nothing else: no web
// site, and no other scheme (javascript:, file:, another application's).
export function originAllowed(origin, extra = []) {
  if (!origin || origin === 'null') return false;
  if (origin === PANEL_ORIGIN || extra.includes(origin)) return true;
  let url;
  try {
    url = new URL(origin);
  } catch {
    return false;
  }
  return (url.protocol === 'http:' || url.protocol === 'https:') && LOOPBACK_HOSTS.includes(url.hostname) && url.origin === origin;
}
