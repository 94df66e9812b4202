// Browser check of the app shell: starts the fixture server, loads a mailbox
// page in Chromium and checks that the inline stylesheet applies, the shell's
// scripts run without console errors and the body mirror works; writes a
// screenshot.
//
//   node tests/e2e/app_shell.spec.mjs <shell_server> <screenshot.png> [chromium]
//
// Exit codes: 0 passed, 1 failed, 77 skipped (no browser).
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { dirname } from 'node:path';
import { chromium } from 'playwright-core';

const [serverPath, screenshotPath, browserPath = '/usr/bin/chromium'] = process.argv.slice(2);
if (!serverPath || !screenshotPath) {
  console.error('usage: app_shell.spec.mjs <shell_server> <screenshot.png> [chromium]');
  process.exit(1);
}
if (!existsSync(browserPath)) {
  console.log(`skipped: no browser at ${browserPath}`);
  process.exit(77);
}

// Page scripts the shell loads whose files are written with their own pages;
// until they exist their 404s are reported, not failed.
const pendingScripts = [
  '/static/js/mailbox.js',
  '/static/js/message-detail.js',
  '/static/js/email-contrast.js',
  '/static/js/outbox.js',
];
const isPending = (url) => pendingScripts.some((p) => new URL(url).pathname === p);

const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
};

function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(serverPath, [], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    const timer = setTimeout(() => reject(new Error('server did not start')), 30000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/listening (\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve({ child, port: Number(m[1]) });
      }
    });
    child.on('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
}

let server;
let browser;
try {
  server = await startServer();
  const base = `http://127.0.0.1:${server.port}`;
  browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox'] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });

  const consoleErrors = [];
  const pendingMissing = new Set();
  const requested = [];
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const url = msg.location().url || '';
    if (url && isPending(url)) return;
    // A missing script is also refused for its 404 page's type, reported at the page.
    if (pendingScripts.some((p) => msg.text().includes(`${p}?`))) return;
    consoleErrors.push(`${msg.text()} ${url}`);
  });
  page.on('pageerror', (err) => consoleErrors.push(`page error: ${err.message}`));
  page.on('request', (req) => requested.push(req.url()));
  page.on('response', (res) => {
    if (res.status() >= 400 && isPending(res.url())) pendingMissing.add(new URL(res.url()).pathname);
  });

  const res = await page.goto(`${base}/mailbox/ann@example.com/inbox`, { waitUntil: 'load' });
  check(res.status() === 200, `page answers 200 (got ${res.status()})`);
  await page.waitForTimeout(300);

  const styles = await page.evaluate(() => {
    const sidebar = getComputedStyle(document.getElementById('sidebar'));
    const bar = getComputedStyle(document.getElementById('top-bar'));
    const menu = getComputedStyle(document.getElementById('user-menu'));
    return {
      sidebarWidth: sidebar.width,
      sidebarDisplay: sidebar.display,
      barDisplay: bar.display,
      barHeight: bar.height,
      menuDisplay: menu.display,
      inlineSheets: document.querySelectorAll('style').length,
      links: [...document.querySelectorAll('link[rel=stylesheet]')].length,
    };
  });
  check(styles.sidebarWidth === '256px', `sidebar is w-64 (width ${styles.sidebarWidth})`);
  check(styles.barDisplay === 'flex' && styles.barHeight === '56px',
    `top bar is a 56px flex row (${styles.barDisplay}, ${styles.barHeight})`);
  check(styles.menuDisplay === 'none', 'account menu starts hidden');
  check(styles.inlineSheets >= 1 && styles.links === 0, 'stylesheet is inline, no stylesheet link');
  check(!requested.some((u) => u.includes('/static/css/')), 'no stylesheet file requested');

  const globals = await page.evaluate(() => ({
    email: window.__quillmarEmail,
    labels: Array.isArray(window.__quillmarLabels) ? window.__quillmarLabels.length : -1,
    admin: window.__quillmarIsAdmin,
    desktop: window.Quillmar.core.page.desktop,
    htmx: typeof window.htmx,
    navigate: typeof window.Quillmar.shell.htmxNavigate,
    mirror: window.__qmBodyMirrorInstalled === true,
    watchdog: typeof window.__qmWakeWatchdog,
  }));
  check(globals.email === 'ann@example.com' && globals.labels === 10 && globals.admin === true,
    `page globals set (${JSON.stringify(globals)})`);
  check(globals.desktop === true && globals.htmx === 'object' && globals.navigate === 'function',
    'htmx and the shell script are loaded');
  check(globals.watchdog === 'object', 'stylesheet watchdog loaded');
  check(!requested.some((u) => new URL(u).pathname.startsWith('/qm-host/') || u.includes('desktop-bridge')),
    'a plain browser is sent no desktop host script');

  // Through the desktop program's proxy (its key on the request) the page
  // loads the host's runtime and the bridge.
  const hosted = await browser.newPage({ extraHTTPHeaders: { 'X-QM-Desktop-Key': 'key' } });
  const hostedAsked = [];
  hosted.on('request', (req) => hostedAsked.push(new URL(req.url()).pathname));
  await hosted.goto(`${base}/mailbox/ann@example.com/inbox`, { waitUntil: 'load' });
  await hosted.waitForFunction(() => window.qmHost && typeof window.qmDesktopOpenCompose === 'function');
  check(hostedAsked.includes('/qm-host/runtime.js') && hostedAsked.includes('/static/js/desktop-bridge.js'),
    'a desktop window page loads the host runtime and the bridge');
  await hosted.close();

  // The tree: Reports hangs below Work, Outbox follows Inbox, Inbox is current.
  const tree = await page.evaluate(() => {
    const slugs = [...document.querySelectorAll('#label-tree-nav .label-node')].map((n) => n.dataset.slug);
    const child = document.querySelector('.label-children[data-children-of="10"] .label-node');
    const active = document.querySelector('#label-tree-nav .label-active');
    return { slugs, child: child && child.dataset.slug, active: active && active.closest('.label-node').dataset.slug };
  });
  check(tree.slugs.indexOf('outbox') === tree.slugs.indexOf('inbox') + 1, 'Outbox follows Inbox');
  check(tree.child === 'work-reports', 'Work/Reports is a child of Work');
  check(tree.active === 'inbox', 'Inbox highlighted');

  // The account menu opens on click and closes on a click elsewhere.
  await page.click('#user-menu-wrap > button');
  const opened = await page.isVisible('#user-menu');
  await page.mouse.click(700, 500);
  const closed = !(await page.isVisible('#user-menu'));
  check(opened && closed, 'account menu toggles and closes on an outside click');

  // Collapsing a label hides its children and is remembered.
  await page.click('.label-node[data-label-id="10"] button');
  const collapsed = await page.evaluate(() => ({
    hidden: document.querySelector('[data-children-of="10"]').classList.contains('hidden'),
    stored: JSON.parse(localStorage.getItem('collapsedLabels') || '{}')['10'],
  }));
  check(collapsed.hidden && collapsed.stored === true, 'label collapse hides children and is stored');
  await page.click('.label-node[data-label-id="10"] button');

  // The body mirror: only inside the desktop host (which marks its pages)
  // small text bodies are copied into the header, large ones are not.
  const mirror = await page.evaluate(async () => {
    const post = (body, headers) => fetch('/echo-mirror', { method: 'POST', body, headers }).then((r) => r.text());
    const browser = await post('{"a":"b c"}');
    window.__qmDesktopHost = true;
    return {
      browser,
      small: await post('{"a":"b c"}'),
      exact: (await post('x'.repeat(8192))).length,
      over: await post('x'.repeat(8193)),
      own: await post('{}', { 'X-QM-Body-Mirror': 'mine' }),
    };
  });
  check(mirror.browser === '', 'no mirror outside the desktop host');
  check(mirror.small === encodeURIComponent('{"a":"b c"}'), `small body mirrored (${mirror.small})`);
  check(mirror.exact === 8192 && mirror.over === '', 'limit is 8192 characters');
  check(mirror.own === 'mine', 'an existing mirror header is kept');

  // The stored dark choice applies from the first paint even when the record says light.
  await page.evaluate(() => localStorage.setItem('quillmar-dark-mode', 'true'));
  await page.reload({ waitUntil: 'load' });
  const dark = await page.evaluate(() => ({
    cls: document.documentElement.classList.contains('dark'),
    bg: getComputedStyle(document.body).backgroundColor,
  }));
  check(dark.cls && dark.bg === 'rgb(17, 24, 39)', `stored dark theme applies (${dark.bg})`);
  mkdirSync(dirname(screenshotPath), { recursive: true });
  await page.screenshot({ path: screenshotPath.replace(/\.png$/, '-dark.png') });
  await page.evaluate(() => localStorage.setItem('quillmar-dark-mode', 'false'));
  await page.reload({ waitUntil: 'load' });
  const light = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  check(light === 'rgb(249, 250, 251)', `light theme background (${light})`);

  mkdirSync(dirname(screenshotPath), { recursive: true });
  await page.screenshot({ path: screenshotPath, fullPage: false });
  console.log(`screenshot: ${screenshotPath}`);

  check(consoleErrors.length === 0, `no console errors${consoleErrors.length ? ': ' + consoleErrors.join(' | ') : ''}`);
  if (pendingMissing.size) console.log(`pending page scripts not yet written: ${[...pendingMissing].join(', ')}`);
} catch (err) {
  failures.push(String(err && err.stack ? err.stack : err));
  console.error(err);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (server) server.child.kill('SIGTERM');
}

if (failures.length) {
  console.error(`${failures.length} check(s) failed`);
  process.exit(1);
}
console.log('all checks passed');
