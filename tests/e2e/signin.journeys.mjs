// Sign-in, sign-out, the session's refusals and password re-entry, as a user
// meets them in the browser.
import { mailboxStatus, seedMailbox, setPassword, smallMailbox, suite } from './harness.mjs';

const inboxOf = (email) => `/mailbox/${encodeURIComponent(email)}/inbox`;

// The account menu of the app shell, opened.
async function openAccountMenu(j) {
  await j.page.click('#user-menu-wrap > button');
  await j.see('#user-menu');
}

suite('signin', (s) => {
  // First: on a fresh installation nobody has signed in yet.
  s.journey('the first user to sign in is the administrator, the next is not', async (j) => {
    const first = await j.newUser('first');
    await j.signIn(first);
    j.equal(j.where(), inboxOf(first.email), 'the first user lands in the inbox');
    await j.page.goto(j.program.url('/settings'));
    await openAccountMenu(j);
    await j.see('#user-menu a[href="/settings/admin"]', 'Admin');

    const second = await j.newUser('second');
    const { page } = await j.newBrowser();
    await j.signIn(second, { page });
    const check = await page.evaluate(() => fetch('/api/auth/check').then((r) => r.json()));
    j.equal(check, { authenticated: true, email: second.email, isAdmin: false }, 'the second user is signed in, not admin');
    await page.goto(j.program.url('/settings'));
    await page.click('#user-menu-wrap > button');
    j.equal(await page.locator('#user-menu a[href="/settings/admin"]').count(), 0, 'no Admin entry for the second user');
  });

  s.journey('Back after signing in and Esc on the inbox step over the sign-in page; an unknown address is a page in the shell', async (j) => {
    const user = await j.newUser('back');
    // Where the user was before signing in.
    await j.page.goto(j.program.url('/api/version'));
    await j.signIn(user);
    j.equal(j.where(), inboxOf(user.email), 'the sign-in lands in the inbox');
    await j.see('#message-count-label');
    await j.page.goBack();
    j.equal(j.where(), '/api/version', 'Back goes to the page before the sign-in, not to its form');
    await j.page.goForward();
    j.equal(j.where(), inboxOf(user.email), 'Forward returns to the inbox');
    await j.see('#message-count-label');
    await j.page.keyboard.press('Escape');
    await j.page.waitForURL((u) => u.pathname === '/api/version');
    j.equal(j.where(), '/api/version', 'Esc on the inbox steps back over the sign-in page too');

    j.allow({ path: '/no/such/page', status: 404 });
    const res = await j.page.goto(j.program.url('/no/such/page'));
    j.equal(res.status(), 404, 'an unknown address answers 404');
    await j.see('#page-notice', 'Page not found');
    await j.see('#label-tree-nav');
    await j.screenshot('the page that is not there');
    await j.page.click('#page-notice a');
    await j.page.waitForURL((u) => decodeURIComponent(u.pathname) === `/mailbox/${user.email}/inbox`);
    await j.see('#message-count-label');
  });

  s.journey('a wrong password shows the error and stays on the page', async (j) => {
    const user = await j.newUser('wrongpw');
    j.allow({ path: '/api/auth/login', status: 401 });
    await j.page.goto(j.program.url('/login'));
    await j.see('#login-card h1', 'Quillmar');
    j.check(!(await j.page.isVisible('#desktop-setup')), 'outside the desktop window the server form stays hidden');
    await j.page.fill('#email', user.email);
    await j.page.fill('#password', 'not-the-password');
    await j.page.click('#submit-btn');
    await j.see('#error-msg', 'Invalid credentials');
    j.equal(j.where(), '/login', 'still on the sign-in page');
    j.equal(await j.page.inputValue('#email'), user.email, 'the address stays filled in');
    j.equal(await j.page.inputValue('#password'), 'not-the-password', 'the password stays filled in');
    await j.see('#submit-btn', 'Sign In');
    j.check(await j.page.isEnabled('#submit-btn'), 'the button can be pressed again');
    j.equal(await j.sessionCookie(), undefined, 'no session cookie');
  });

  s.journey('the right password lands in the inbox with a session cookie', async (j) => {
    const user = await j.newUser('rightpw');
    const fixture = smallMailbox(user.email);
    await seedMailbox(j.dovecot, user.email, fixture);
    const counts = await mailboxStatus(j.dovecot, user.email);
    j.equal(counts.INBOX.messages, fixture.folders.INBOX.length, 'Dovecot holds the seeded inbox');
    await j.signIn(user);
    j.equal(j.where(), inboxOf(user.email), 'the inbox of the address opens');
    const c = await j.sessionCookie();
    j.check(c && c.httpOnly && c.sameSite === 'Lax' && c.path === '/' && !c.secure,
      `the session cookie is HttpOnly, SameSite Lax, for the whole site (${JSON.stringify(c && { ...c, value: '…' })})`);
    j.check(c.expires - Date.now() / 1000 > 604800 - 120, 'the session lasts seven days');
    // The sign-in started the account's synchronisation.
    await j.waitFor(() => j.program.logLines(`[sync] ${user.email}: full sync complete`).length === 1,
      'the synchronisation of the account ran to its end');
  });

  s.journey('after sign-out every kind of request asks for sign-in again', async (j) => {
    const user = await j.newUser('signout');
    await j.signIn(user);
    // Signed out from a settled page: the first synchronisation's live
    // changes, which make the sidebar read again, are over.
    await j.program.waitForLog(`[sync] ${user.email}: full sync complete`);
    await j.page.goto(j.program.url('/settings'));
    const kept = await j.sessionCookie();
    await openAccountMenu(j);
    await Promise.all([j.page.waitForURL((u) => u.pathname === '/login'), j.page.click('#user-menu button:has-text("Sign out")')]);
    await j.see('#login-card', 'Sign in to your email');
    j.equal(await j.sessionCookie(), undefined, 'the session cookie is gone');

    // A copy of the token taken before sign-out is refused as well.
    await j.context.addCookies([kept]);
    const stalePage = await j.context.request.get(j.program.url('/settings'), { maxRedirects: 0 });
    j.equal([stalePage.status(), stalePage.headers().location], [303, '/login?next=%2Fsettings'], 'the old token opens no page');
    await j.context.addCookies([kept]);
    const staleApi = await j.context.request.get(j.program.url('/api/settings'), { maxRedirects: 0 });
    j.equal(staleApi.status(), 401, 'the old token reads nothing');
    await j.context.clearCookies();

    // A page: the browser is sent to sign in and comes back after it.
    const page = await j.context.request.get(j.program.url('/settings?tab=filters'), { maxRedirects: 0 });
    j.equal([page.status(), page.headers().location], [303, '/login?next=%2Fsettings%3Ftab%3Dfilters'], 'a page answers 303 to the sign-in page');
    await j.page.goto(j.program.url('/settings?tab=filters'));
    j.equal(j.where(), '/login?next=%2Fsettings%3Ftab%3Dfilters', 'the browser shows the sign-in page');
    await j.page.fill('#email', user.email);
    await j.page.fill('#password', user.password);
    await Promise.all([j.page.waitForURL((u) => u.pathname === '/settings'), j.page.click('#submit-btn')]);
    j.equal(j.where(), '/settings?tab=filters', 'signing in returns to the page asked for');
    // Signed out behind the page's back: from a page of the site without the
    // shell, whose sidebar would otherwise still be reading.
    await j.page.goto(j.program.url('/static/favicon.svg'));
    await j.page.evaluate(() => fetch('/api/auth/logout', { method: 'POST' }));

    // An htmx request and an API request, without the cookie.
    const hx = await j.context.request.get(j.program.url('/settings'), { headers: { 'HX-Request': 'true' }, maxRedirects: 0 });
    j.equal([hx.status(), hx.headers()['hx-redirect'], await hx.text()], [401, '/login', ''], 'an htmx request gets 401 with HX-Redirect');
    const api = await j.context.request.get(j.program.url('/api/settings'), { maxRedirects: 0 });
    j.equal([api.status(), api.headers()['content-type'], await api.text()],
      [401, 'application/json', '{"error":"Not authenticated"}'], 'an API request gets the JSON 401');
    // Sign-out only takes a POST: a link or an image cannot sign anyone out.
    const get = await j.context.request.get(j.program.url('/api/auth/logout'));
    j.equal(get.status(), 405, 'GET on the sign-out route is refused');
  });

  s.journey('a tampered session cookie is cleared and sign-in is asked for', async (j) => {
    const user = await j.newUser('tamper');
    await j.signIn(user);
    const c = await j.sessionCookie();
    const [head, claims, sig] = c.value.split('.');
    // Another address in the claims, the old signature kept.
    const forged = Buffer.from(JSON.stringify({ ...JSON.parse(Buffer.from(claims, 'base64url')), email: 'someone@else.test' })).toString('base64url');
    await j.context.addCookies([{ ...c, value: `${head}.${forged}.${sig}` }]);
    await j.page.goto(j.program.url('/settings'));
    j.equal(j.where(), '/login?next=%2Fsettings', 'the sign-in page is shown');
    await j.see('#login-card', 'Sign in to your email');
    j.equal(await j.sessionCookie(), undefined, 'the tampered cookie is gone from the browser');
  });

  s.journey('a next address pointing off the site is refused after sign-in', async (j) => {
    const user = await j.newUser('redirect');
    const foreign = new Set();
    j.page.on('request', (r) => {
      if (new URL(r.url()).host !== new URL(j.program.base).host) foreign.add(r.url());
    });
    const refused = ['/\\evil.example', '//evil.example', '/%2F%2Fevil.example', '/%5Cevil.example',
      '/\t/evil.example', '/\n/evil.example', '/x\ty', 'https://evil.example/', 'javascript:alert(1)', 'evil.example',
      '/..//evil.example', '/./\\evil.example', '/a/../..//evil.example', '/%2e%2e//evil.example', '/.//evil.example',
      '/a/..//evil.example', '/./%5Cevil.example'];
    for (const next of refused) {
      await j.signIn(user, { next });
      j.equal(j.where(), inboxOf(user.email), `next=${JSON.stringify(next)} opens the inbox instead`);
    }
    await j.signIn(user, { next: '/settings?tab=filters#top' });
    j.equal(j.where(), '/settings?tab=filters', 'a path of the site is followed');
    j.equal([...foreign], [], 'no request left the site');
  });

  s.journey('a password changed on the mail server is asked for again', async (j) => {
    const user = await j.newUser('changed');
    await j.signIn(user);
    await setPassword(j.dovecot, user, 'changed-on-server-9');
    // The shell's script opens this page when the mail engine reports the
    // refused password; when that report comes first, its navigation wins.
    await j.page.goto(j.program.url('/reauth')).catch(async (e) => {
      if (!String(e).includes('interrupted by another navigation')) throw e;
      await j.page.waitForURL(/\/reauth$/);
    });
    await j.see('h1', 'Quillmar');
    await j.see('body', 'Mail server password changed');
    await j.see('p span', user.email);
    j.check(await j.page.evaluate(() => document.activeElement && document.activeElement.id === 'reauth-password'),
      'the password field has the focus');

    j.allow({ path: '/api/auth/reauth', status: 401 });
    await j.page.fill('#reauth-password', 'still-the-old-one');
    await j.page.click('#reauth-btn');
    await j.see('#reauth-error', 'Mail server rejected that password. Please check it and try again.');
    await j.see('#reauth-btn', 'Reconnect');
    await j.screenshot('wrong password');

    await j.page.fill('#reauth-password', user.password);
    await j.page.click('#reauth-btn');
    await j.see('#reauth-btn', 'Reconnected! Redirecting...');
    await j.page.waitForURL((u) => u.pathname === inboxOf(user.email));
    j.equal(j.where(), inboxOf(user.email), 'the inbox opens');
    j.check(j.program.logLines(`[reauth] ${user.email}: IMAP password updated`).length === 1, 'the new password is stored');
  });
});
