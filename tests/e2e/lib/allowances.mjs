// Requests that fail in the program as the suites start it. Every other
// failed request fails its journey; a journey adds its own expected ones with
// j.allow().

// Failing by design outside the desktop window: nothing today.
export const outsideDesktop = [];

// The shell's own polls and live channel answer 401 once the session is gone
// (a journey signs out or spoils the cookie while a mail page is open); the
// shell then goes to the sign-in page, which the journeys check.
export const sessionGone = [
  { path: '/api/messages/since', status: 401 },
  { path: '/api/sync/start', status: 401 },
  { path: '/api/sync/status', status: 401 },
  { path: '/api/events', status: 401 },
  { path: '/api/compose/scheduled', status: 401 },
];

// Asked for by the browser on the plain-text 404 pages; listed at the end of
// the suite, not failed.
export const pending = [
  { path: '/favicon.ico', status: 404 },
];

// rule.status: one status, a list of them, or absent for any.
export function matches(rule, path, status) {
  if (rule.status !== undefined && ![rule.status].flat().includes(status)) return false;
  return typeof rule.path === 'string' ? rule.path === path : rule.path.test(path);
}
