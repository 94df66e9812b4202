// The journey runner: one program and one browser per suite, a fresh browser
// context per journey, and a page that fails its journey on any console
// error, failed request or uncaught exception. Each journey's last state is
// saved as <out>/<suite>/<nn>-<journey>.png.
//
// The suite is run by CTest (tests/CMakeLists.txt, qm_e2e_suite) with
//   QM_PROGRAM  the program binary      QM_CHROMIUM  the browser
//   QM_E2E_OUT  <build>/e2e             QM_TEST_STATE <build>/test-services
// and QM_E2E_GREP, when set, runs only the journeys whose title contains it.
// Exit codes: 0 passed, 1 failed, 77 skipped (no browser).
import { existsSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { matches, outsideDesktop, pending, sessionGone } from './allowances.mjs';
import { addUser, dovecotEnv } from './dovecot.mjs';
import { Program } from './program.mjs';
import { waitUntil } from './wait.mjs';

// Also the browser of the page benchmark (bench/bench_pages.mjs).
export const BROWSER_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'];

const slug = (s) => s.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '').slice(0, 60);

// A picture of the page as it settles: a dialog still fading in would look
// half drawn. Endless animations (a pulsing dot) are not waited for.
async function settledScreenshot(page, file) {
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity)
    .map((a) => a.finished.catch(() => {})))).catch(() => {}); // a page mid-navigation is taken as it is
  await page.screenshot({ path: file });
}

class JourneyFailure extends Error {}

// What a journey function gets.
class Journey {
  constructor(suite, title, context, page) {
    this.suite = suite;
    this.title = title;
    this.context = context;
    this.page = page;
    this.program = suite.program;
    this.dovecot = suite.dovecot;
    this.problems = [];
    this.allowed = [];
    this.others = [];
  }

  // Expects a failing answer: { path: text or RegExp, status }. Its response
  // and the console line the browser prints for it do not fail the journey.
  allow(rule) {
    this.allowed.push(rule);
  }

  // Fails the journey now with `what` unless `ok`.
  check(ok, what) {
    if (!ok) throw new JourneyFailure(what);
    console.log(`    ok   ${what}`);
  }

  equal(actual, expected, what) {
    const a = JSON.stringify(actual);
    const e = JSON.stringify(expected);
    this.check(a === e, `${what}: ${a}${a === e ? '' : ` (expected ${e})`}`);
  }

  // Waits until the condition holds (a function, may be async).
  async waitFor(condition, what, options) {
    await waitUntil(condition, what, options);
    console.log(`    ok   ${what}`);
  }

  // Waits until the element is visible and its text contains `text` (a text
  // or a RegExp); answers its text.
  async see(selector, text, { timeout = 15000 } = {}) {
    const loc = this.page.locator(selector).first();
    let seen = '';
    await waitUntil(async () => {
      if (!(await loc.isVisible())) return false;
      seen = (await loc.innerText()).trim();
      return text === undefined || (text instanceof RegExp ? text.test(seen) : seen.includes(text));
    }, `${selector} shows ${text ?? 'up'}${seen ? ` (shows "${seen}")` : ''}`, { timeout });
    console.log(`    ok   ${selector} shows "${seen.split('\n')[0].slice(0, 80)}"`);
    return seen;
  }

  // The page's path and query, e.g. "/mailbox/a%40b/inbox".
  where() {
    const u = new URL(this.page.url());
    return u.pathname + u.search;
  }

  // A new Dovecot user of this journey: { email, password }.
  newUser(prefix = slug(this.title).slice(0, 12), password) {
    return addUser(this.dovecot, prefix, password);
  }

  // Signs in through the sign-in page, as a user would; resolves once the
  // browser has left the page. `next` goes into the page's address; `page`
  // is another browser's page (newBrowser).
  async signIn(user, { next, page = this.page } = {}) {
    const q = next === undefined ? '' : `?next=${encodeURIComponent(next)}`;
    await page.goto(this.program.url(`/login${q}`));
    await page.fill('#email', user.email);
    await page.fill('#password', user.password);
    await Promise.all([
      page.waitForURL((u) => u.pathname !== '/login', { timeout: 30000 }),
      page.click('#submit-btn'),
    ]);
  }

  // Signs in without the page, through the sign-in route, for journeys about
  // something else; the browser context gets the session cookie.
  async signInDirect(user) {
    const res = await this.context.request.post(this.program.url('/api/auth/login'), {
      data: { email: user.email, password: user.password },
    });
    if (res.status() !== 200) throw new JourneyFailure(`sign-in of ${user.email} answered ${res.status()}: ${await res.text()}`);
    return res.json();
  }

  // The session cookie of this journey's browser, or undefined.
  async sessionCookie() {
    return (await this.context.cookies(this.program.base)).find((c) => c.name === 'authToken');
  }

  // Another screenshot besides the last state: <nn>-<journey>-<label>.png;
  // `page` is another page of the journey (a second browser's, a popup).
  async screenshot(label, page = this.page) {
    const file = join(this.suite.out, `${this.file}-${slug(label)}.png`);
    await settledScreenshot(page, file);
    return file;
  }

  isAllowed(path, status) {
    return this.allowed.some((r) => matches(r, path, status)) || outsideDesktop.some((r) => matches(r, path, status)) ||
      sessionGone.some((r) => matches(r, path, status));
  }

  isPending(path, status) {
    const rule = pending.find((r) => matches(r, path, status));
    if (rule) this.suite.pendingSeen.add(`${status} ${rule.path}`);
    return Boolean(rule);
  }

  // A console line about a resource whose failure is allowed or pending: the
  // browser's "Failed to load resource" (also for requests no response event
  // reports, as the icon of a plain-text page) and its refusal to run a
  // missing script's error page.
  isExcusedConsole(text, url) {
    const urls = [url, ...(text.match(/https?:\/\/[^\s'"]+/g) || [])].filter(Boolean);
    return urls.some((u) => {
      const path = new URL(u).pathname;
      const m = text.match(/status of (\d{3})/);
      const status = m ? Number(m[1]) : 404;
      if (this.isAllowed(path, status)) return true;
      return this.isPending(path, status);
    });
  }

  // A second browser of its own (another user, say), watched like the
  // first and closed with the journey: { context, page }.
  async newBrowser() {
    const context = await this.context.browser().newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    this.watch(page);
    this.others.push(context);
    return { context, page };
  }

  watch(page = this.page) {
    const failedUrls = new Set();
    page.on('pageerror', (err) => this.problems.push(`uncaught exception: ${err.message}`));
    page.on('response', (res) => {
      const status = res.status();
      if (status < 400) return;
      const path = new URL(res.url()).pathname;
      failedUrls.add(res.url());
      if (this.isAllowed(path, status)) return;
      if (this.isPending(path, status)) return;
      this.problems.push(`failed request: ${res.request().method()} ${res.url()} answered ${status}`);
    });
    page.on('requestfailed', (req) => {
      const err = req.failure()?.errorText || '';
      // Leaving a page cancels what it still loads, its event stream included.
      if (err === 'net::ERR_ABORTED') return;
      this.problems.push(`failed request: ${req.method()} ${req.url()}: ${err}`);
    });
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      const url = msg.location()?.url || '';
      // The browser's own line for an answer the response check has judged.
      if (/^Failed to load resource/.test(msg.text()) && failedUrls.has(url)) return;
      if (/^(Failed to load resource|Refused to execute script)/.test(msg.text()) && this.isExcusedConsole(msg.text(), url)) return;
      this.problems.push(`console error: ${msg.text()}${url ? ` (${url})` : ''}`);
    });
  }
}

class Suite {
  // options.start({ binary, logFile }): starts the program another way than
  // Program.start, without the suite's Dovecot; answers a Program-like object.
  // options.browserArgs: further Chromium flags for the suite's browser.
  constructor(name, options = {}) {
    this.name = name;
    this.options = options;
    this.env = {};  // further environment of the program, set while declaring
    this.journeys = [];
    this.pendingSeen = new Set();
  }

  journey(title, fn) {
    this.journeys.push({ title, fn });
  }

  async run() {
    const browserPath = process.env.QM_CHROMIUM || '/usr/bin/chromium';
    if (!existsSync(browserPath)) {
      console.log(`skipped: no browser at ${browserPath}`);
      return 77;
    }
    const binary = process.env.QM_PROGRAM;
    const { start } = this.options;
    this.dovecot = start ? null : dovecotEnv();
    if (!binary || (!start && !this.dovecot)) {
      console.error('QM_PROGRAM and the Dovecot fixture (QM_TEST_STATE) are required');
      return 1;
    }
    this.out = join(process.env.QM_E2E_OUT || 'e2e-out', this.name);
    // Screenshots of an earlier run would pass for this one's.
    rmSync(this.out, { recursive: true, force: true });
    mkdirSync(this.out, { recursive: true });
    const grep = process.env.QM_E2E_GREP;
    const chosen = this.journeys.filter((j) => !grep || j.title.includes(grep));

    const failures = [];
    let browser;
    try {
      const logFile = join(this.out, 'program.log');
      this.program = start ? await start({ binary, logFile })
        : await Program.start({ binary, dovecot: this.dovecot, logFile, env: this.env });
      browser = await chromium.launch({ executablePath: browserPath, args: [...BROWSER_ARGS, ...(this.options.browserArgs || [])] });
      for (const [i, { title, fn }] of chosen.entries()) {
        const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
        const page = await context.newPage();
        const j = new Journey(this, title, context, page);
        j.file = `${String(i + 1).padStart(2, '0')}-${slug(title)}`;
        j.watch();
        console.log(`journey: ${title}`);
        const started = Date.now();
        try {
          await fn(j);
        } catch (e) {
          j.problems.unshift(e instanceof JourneyFailure ? e.message : String(e.stack || e));
        }
        const shot = join(this.out, `${j.file}.png`);
        await settledScreenshot(page, shot).catch((e) => j.problems.push(`screenshot: ${e.message}`));
        for (const other of j.others) await other.close().catch(() => {});
        await context.close();
        const secs = ((Date.now() - started) / 1000).toFixed(1);
        if (j.problems.length) {
          failures.push(title);
          console.log(`FAIL ${title} (${secs} s)\n${j.problems.map((p) => `    ${p}`).join('\n')}\n    screenshot: ${shot}`);
        } else {
          console.log(`PASS ${title} (${secs} s)  screenshot: ${shot}`);
        }
      }
    } catch (e) {
      failures.push(`suite: ${e.stack || e}`);
      console.error(e);
    } finally {
      if (browser) await browser.close().catch(() => {});
      if (this.program) {
        const { faults } = await this.program.stop();
        if (faults.length) failures.push(`program reported faults:\n${faults.join('\n')}`);
      }
    }
    if (this.pendingSeen.size) console.log(`pending on this branch (not failed): ${[...this.pendingSeen].join(', ')}`);
    if (failures.length) {
      console.error(`${failures.length} of ${chosen.length} journeys failed:\n${failures.join('\n')}`);
      return 1;
    }
    console.log(`all ${chosen.length} journeys passed`);
    return 0;
  }
}

// Declares and runs a suite: suite('signin', (s) => { s.journey('...', async (j) => {...}); }).
export async function suite(name, declare, options) {
  const s = new Suite(name, options);
  declare(s);
  process.exitCode = await s.run();
}
