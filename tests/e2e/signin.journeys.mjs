// Sign-in, sign-out, the session's refusals and password re-entry, as a user
// meets them in the browser.
import { suite } from './harness.mjs';

const inboxOf = (email) => `/mailbox/${encodeURIComponent(email)}/inbox`;

suite('signin', (s) => {
  s.journey('a wrong password shows the error and stays on the page', async (j) => {
    const user = await j.newUser('wrongpw');
    j.allow({ path: '/api/auth/login', status: 401 });
    await j.page.goto(j.program.url('/login'));
    await j.see('#login-card h1', 'Quillmar');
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
});
