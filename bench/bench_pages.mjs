// The pages a user waits for, timed in headless Chromium on a 100,000-message
// mailbox (gen_mailbox.py, plus one 200 KB HTML newsletter on top of the
// inbox): (a) the signed-in inbox load until its first row is painted,
// (b) page 2 by scrolling the list, (c) a `from:` search, (d) opening the
// newsletter until its body is painted, (e) starring a message until the star
// shows, and (f) Send on a 20 KB HTML message until the page shows it was sent.
//
// Reference of (a)-(e): the same answers, saved from our server in this run,
// served by nginx from files (every request the pages make, static files
// included, with our caching headers), loaded the same way in a browser
// context of its own. Reference of (f): the same send from the compose page
// against nginx's saved answer to it, painted the same way, plus a bare SMTP
// submission of the bytes our server sent (connect, EHLO, STARTTLS, AUTH
// PLAIN, MAIL, RCPT, DATA) to the same aiosmtpd. Alternating rounds,
// medians; the run stops when the painted rows or our answers' bytes differ
// from the saved ones.
//
//   node bench/bench_pages.mjs   (QM_PROGRAM: the quillmar binary; QM_CHROMIUM,
//                                 QM_BENCH_ROUNDS, QM_BENCH_MESSAGES optional)
import { execFile, spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';
import { doveadm, dovecotEnv, largeMailbox, Program, seedMailbox, waitUntil } from '../tests/e2e/harness.mjs';
import { readEnvFile } from '../tests/e2e/lib/env_file.mjs';
import { BROWSER_ARGS } from '../tests/e2e/lib/journey.mjs';
import { smtpEnv, smtpMessagesFrom } from '../tests/e2e/lib/smtp.mjs';

const run = promisify(execFile);
const source = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const binary = process.env.QM_PROGRAM || join(source, 'build/rel/quillmar');
const browserPath = process.env.QM_CHROMIUM || '/usr/bin/chromium';
const ROUNDS = Number(process.env.QM_BENCH_ROUNDS || 15);
const MESSAGES = Number(process.env.QM_BENCH_MESSAGES || 100000);
const SENDER = 'sender7@example7.test';  // one of the generator's 500 senders: about 200 messages
const RECIPIENT = 'reader@example.test';
const EVENTS = 20000;    // over five years around today
const NOTES = 5000;
const CONTACTS = 10000;
const PAGES = ['a', 'b', 'c', 'd', 'e', 'l', 'g', 'h', 'i', 'j'];
const FIRST_MESSAGES = (process.env.QM_BENCH_FIRST_MESSAGES || '10000,50000').split(',').map(Number);  // (k)'s accounts
const FIRST_ROUNDS = Number(process.env.QM_BENCH_FIRST_ROUNDS || 3);
const started = Date.now();

const debug = (text) => { if (process.env.QM_BENCH_DEBUG) note(text); };
const note = (text) => console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);

function die(text) {
  console.error(`bench_pages: ${text}`);
  throw new Error(text);
}

function freePort() {
  return new Promise((ok, fail) => {
    const s = net.createServer();
    s.on('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

// A step that does not finish stops the run with its name.
function within(promise, what, ms = Number(process.env.QM_BENCH_STEP_MS || 20000)) {
  let timer;
  const limit = new Promise((_, fail) => { timer = setTimeout(() => fail(new Error(`timed out: ${what}`)), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};

// ---- In the page: timing until painted, transfers, what is shown ------------

// Installed in every document of both sides. A frame is painted once the
// animation frame after the change has run and the task after it starts.
function pageProbe() {
  const afterPaint = () => new Promise((ok) => requestAnimationFrame(() => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => ok(performance.now());
    ch.port2.postMessage(0);
  }));
  const when = (cond) => new Promise((ok) => {
    const holds = () => { try { return !!cond(); } catch { return false; } };
    if (holds()) { afterPaint().then(ok); return; }
    const mo = new MutationObserver(() => {
      if (!holds()) return;
      mo.disconnect();
      afterPaint().then(ok);
    });
    mo.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  const rows = () => document.querySelectorAll('#message-list .msg-row');
  const calEvents = (where) => document.querySelectorAll(`#cal-grid ${where} .cal-event`).length;
  // Every load of the calendar starts in its month view, as a first visit does.
  try { localStorage.setItem('cal-view-mode', 'month'); } catch { /* no storage */ }
  // What "painted" means for each page loaded: its first rows or events.
  const painted = {
    '/calendar': () => calEvents('.cal-day') > 0,
    '/notes': () => document.querySelectorAll('#note-list .note-row').length > 0,
    '/contacts': () => document.querySelectorAll('tr[data-contact-id]').length > 0,
  };
  window.__qmPainted = when(painted[location.pathname] || (() => rows().length > 0));
  let titleBefore = '';
  const steps = {
    page2: [() => { const l = document.getElementById('message-list'); l.scrollTop = l.scrollHeight; },
      () => rows().length > 50],
    search: [(q) => {
      const i = document.getElementById('search-input');
      i.value = q;
      i.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    }, (q) => {
      const m = document.querySelector('meta[name="search-query"]');
      return m && m.getAttribute('content') === q && rows().length > 0;
    }],
    open: [(id) => document.querySelector(`#message-list [data-message-id="${id}"]`).click(),
      () => { const b = document.querySelector('.email-body'); return b && b.textContent.length > 10000; }],
    star: [(id) => document.querySelector(`#message-list [data-message-id="${id}"] .star-btn`).click(),
      (id) => document.querySelector(`#message-list [data-message-id="${id}"] .star-btn`).textContent === '⭐'],
    // The row ticked first, untimed; then Delete until the row is gone from view.
    delete: [() => document.querySelector('#bulk-toolbar [data-action="bulk-delete"]').click(),
      (id) => {
        const row = document.querySelector(`#message-list [data-message-id="${id}"]`);
        return !row || row.offsetParent === null;
      },
      (id) => document.querySelector(`#message-list [data-message-id="${id}"] .msg-checkbox`).click()],
    send: [() => document.getElementById('send-btn').click(),
      () => !document.getElementById('success-overlay').classList.contains('hidden')],
    weekView: [() => document.getElementById('cal-view-week').click(), () => calEvents('.cal-col') > 0],
    // The next week: painted once its own events have arrived and are drawn.
    weekNext: [() => document.querySelector('[data-action="cal-next"]').click(),
      () => document.getElementById('cal-title').textContent !== titleBefore && calEvents('.cal-col') > 0,
      () => { titleBefore = document.getElementById('cal-title').textContent; }],
  };
  window.__qmStep = async (name, arg) => {
    const [act, cond, prepare] = steps[name];
    if (prepare) prepare(arg);
    performance.clearResourceTimings();
    const painted = when(() => cond(arg));
    const t0 = performance.now();
    act(arg);
    const t1 = await painted;
    return { ms: t1 - t0, t0, t1 };
  };
  // Requests begun in [t0, t1]: their bytes, and the main answer's wait for
  // its first byte (on loopback, the server's time for it).
  window.__qmTransfers = (t0, t1, main) => {
    const all = [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')]
      .filter((e) => e.startTime >= t0 - 0.5 && e.startTime <= t1);
    const m = all.find((e) => e.name.includes(main)) || null;
    return {
      requests: all.length,
      transfer: all.reduce((n, e) => n + (e.transferSize || 0), 0),
      mainBody: m ? m.encodedBodySize : -1,
      mainDecoded: m ? m.decodedBodySize : -1,
      mainTransfer: m ? m.transferSize : -1,
      ttfb: m ? m.responseStart - m.requestStart : -1,
      // Where the time went: the page's own work before the main request,
      // the request until its last byte, and from there until painted.
      before: m ? m.startTime - t0 : -1,
      request: m ? m.responseEnd - m.startTime : -1,
      after: m ? t1 - m.responseEnd : -1,
    };
  };
  window.__qmShown = () => {
    const list = document.getElementById('message-list');
    const body = document.querySelector('.email-body');
    const rowsText = list ? [...list.querySelectorAll('.msg-row')]
      .map((r) => `${r.getAttribute('data-message-id')}:${r.innerText.replace(/\s+/g, ' ').trim()}`).join('\n') : '';
    const cal = document.getElementById('cal-grid');
    const notes = [...document.querySelectorAll('#note-list .note-row')];
    const contacts = [...document.querySelectorAll('tr[data-contact-id]')];
    const groupware = [
      cal ? `${document.getElementById('cal-title').textContent}:${cal.querySelectorAll('.cal-event').length}:` +
        cal.innerText.replace(/\s+/g, ' ').slice(0, 2000) : '',
      notes.length ? `${notes.length}:${notes.slice(0, 20).map((n) => n.innerText.replace(/\s+/g, ' ')).join('|')}` : '',
      contacts.length ? `${contacts.length}:${contacts.map((c) => c.getAttribute('data-contact-id')).join(',')}` : '',
    ].join('\n');
    return `${rowsText}\n--\n${body ? `${body.innerText.length}:${body.innerText.slice(0, 300)}` : ''}\n--\n${groupware}`;
  };
}

// ---- Page weight -------------------------------------------------------------

// The markup the browser parses for the list, uncompressed: the inbox
// document and a list swap (page 2, the search) must stay under these.
const WEIGHT_LIMITS = { a: ['inbox document', 60 * 1024], b: ['page 2', 30 * 1024], c: ['search', 30 * 1024] };

// Prints the round's bytes of our main answers and stops the run when one
// is over its limit (nginx sends the same bytes).
// The document carries the whole stylesheet inline (a page needs no second
// request for it): its limit is for the page's own markup beside it.
function checkPageWeight(round, got) {
  const own = (k) => got.io[k].mainDecoded - (k === 'a' ? got.styleBytes : 0);
  const parts = Object.entries(WEIGHT_LIMITS).map(([k, [name]]) => `${name} ${own(k)}`);
  note(`${round}: html bytes ${parts.join(', ')} (the document's inline stylesheet ${got.styleBytes} more)`);
  for (const [k, [name, limit]] of Object.entries(WEIGHT_LIMITS)) {
    const bytes = own(k);
    if (!(bytes > 0)) die(`${round}: the ${name}'s answer was not measured`);
    if (bytes > limit) die(`${round}: the ${name} has ${bytes} bytes of HTML, more than ${limit}`);
  }
}

// ---- One side's pages ------------------------------------------------------

// Runs (a)-(e) and (g)-(j) on one side; answers the times, transfers and what was shown.
async function pageSteps(side, facts) {
  const { page, base } = side;
  const inbox = facts.inboxPath;
  const out = { ms: {}, io: {}, shown: {} };
  const step = async (key, name, arg, main) => {
    debug(`(${key}) ${name} at ${base}`);
    const t = await within(page.evaluate(([n, a]) => window.__qmStep(n, a), [name, arg]), `(${key}) ${name} at ${base}`)
      .catch((e) => die(`${e.message}${side.failures.length ? ` (failed: ${side.failures.join(', ')})` : ''}`));
    out.ms[key] = t.ms;
    out.io[key] = await page.evaluate(([t0, t1, m]) => window.__qmTransfers(t0, t1, m), [t.t0, t.t1, main]);
    out.shown[key] = await page.evaluate(() => window.__qmShown());
  };
  const load = async (path = inbox) => {
    debug(`load ${base}${path}`);
    await page.goto(base + path, { waitUntil: 'commit' });
    const painted = await within(page.evaluate(() => window.__qmPainted), `the first rows of ${path} at ${base}`)
      .catch(async (e) => {
        const state = await page.evaluate(() => `${document.readyState}, ${document.documentElement.outerHTML.length} bytes: ` +
          document.body?.innerText.replace(/\s+/g, ' ').slice(0, 300)).catch((x) => x.message);
        die(`${e.message} (page ${state})${side.failures.length ? ` (failed: ${side.failures.join(', ')})` : ''}`);
      });
    // The rows may be painted before the page's scripts have run: the next
    // step waits for them, untimed.
    await within(page.evaluate(() => new Promise((ok) => {
      if (document.readyState === 'complete') ok();
      else window.addEventListener('load', () => ok());
    })), `the page's load at ${base}`);
    return painted;
  };

  const a = await load();
  out.ms.a = a;
  out.io.a = await page.evaluate(([t1, m]) => window.__qmTransfers(0, t1, m), [a, inbox]);
  out.shown.a = await page.evaluate(() => window.__qmShown());
  // The inline stylesheet's element as the document carries it, in bytes.
  out.styleBytes = await page.evaluate(() => {
    const style = document.querySelector('head > style');
    return style ? new TextEncoder().encode(`<style>${style.textContent}</style>`).length : 0;
  });
  await step('e', 'star', facts.starId, '/api/messages/star');
  // Our side unstars it again at once: every later answer is the saved one.
  if (side.afterStar) await side.afterStar();
  await step('l', 'delete', facts.deleteId, '/api/messages/bulk/delete');
  // What is shown once the list asked for again after the answer is in,
  // untimed: the row is gone from it.
  await within(page.waitForFunction((id) => !document.querySelector(`#message-list [data-message-id="${id}"]`),
    facts.deleteId, { polling: 'raf' }), `the list without the deleted row at ${base}`);
  out.shown.l = await page.evaluate(() => window.__qmShown());
  // Our side puts the message back, and both sides start the search from a
  // fresh inbox, as the recording did.
  if (side.afterDelete) await side.afterDelete();
  await load();
  await step('c', 'search', facts.query, '?q=');
  await load();
  await step('b', 'page2', null, '?page=2');
  await step('d', 'open', facts.newsletterId, `/${facts.newsletterId}`);
  const loaded = async (key, path) => {
    const t1 = await load(path);
    out.ms[key] = t1;
    out.io[key] = await page.evaluate(([t, m]) => window.__qmTransfers(0, t, m), [t1, path]);
    out.shown[key] = await page.evaluate(() => window.__qmShown());
  };
  await loaded('g', '/calendar');
  // Into the week view (drawn from the month's events, no request), then
  // the timed switch to the next week, which asks for that week's events.
  await within(page.evaluate(() => window.__qmStep('weekView')), `the week view at ${base}`);
  await step('h', 'weekNext', null, '/calendar/events');
  await loaded('i', '/notes');
  await loaded('j', '/contacts');
  // Leave the page quiet: its event stream and polls end here.
  await page.goto('about:blank');
  return out;
}

// ---- Recording our answers and serving them from nginx ----------------------

const EXT = [['text/html', 'html'], ['application/json', 'json'], ['javascript', 'js'], ['text/css', 'css'],
  ['image/svg+xml', 'svg'], ['text/event-stream', 'sse'], ['text/plain', 'txt']];
const TYPES = { html: 'text/html', json: 'application/json', js: 'text/javascript', css: 'text/css',
  svg: 'image/svg+xml', sse: 'text/event-stream', txt: 'text/plain' };
// Headers nginx sets itself, or that belong to one connection or session.
const OWN_HEADERS = new Set(['content-type', 'content-length', 'date', 'server', 'connection', 'keep-alive',
  'transfer-encoding', 'set-cookie', 'etag', 'last-modified', 'accept-ranges', 'content-encoding']);
// nginx codes answers as our server does (src/platform/http/compress.h): gzip
// at level 1 from 1,024 bytes, for the same types; our Vary comes with the
// other saved headers.

// The calendar's requests carry a cache-busting time (`_t`): one answer
// serves every value of it.
const keyOf = (url, hx) => {
  const u = new URL(url);
  return `${hx === 'true' ? 'true' : ''}|${u.pathname}${u.search.replace(/([?&])_t=\d+/, '$1_t=T')}`;
};
// The key as an entry of nginx's map: a regular expression where `_t` varies.
const mapKey = (key) => (key.includes('_t=T')
  ? JSON.stringify(`~^${key.replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace('_t=T', '_t=[0-9]+')}$`)
  : JSON.stringify(key));

// Every request the page makes while `during` runs, answered again by our
// server afterwards with the same method, headers and body, in the order
// the page asked: key -> answer. `afterAsked(key)` runs after each, so that
// a change asked again can be undone where the page's own walk undid it
// (the star's answer is the starring one, the message unstarred after). The
// paths in `asAnswered` (a send, which cannot be asked twice) keep the answer
// the page itself got.
async function record(side, during, afterAsked, asAnswered = []) {
  const asked = new Map();
  const answered = new Map();
  const seen = (req) => {
    // Only our own answers: the newsletter's remote images fail alike on both sides.
    if (!req.url().startsWith(`${side.base}/`) || req.url().includes('/qm-host/')) return;
    const hx = req.headers()['hx-request'];
    const key = keyOf(req.url(), hx);
    if (!asked.has(key)) {
      asked.set(key, { key, url: req.url(), method: req.method(), hx, data: req.postData(),
        contentType: req.headers()['content-type'] });
    }
  };
  const finished = (req) => {
    if (!req.url().startsWith(`${side.base}/`) || !asAnswered.includes(new URL(req.url()).pathname)) return;
    const key = keyOf(req.url(), req.headers()['hx-request']);
    answered.set(key, req.response().then(async (res) => ({ status: res.status(), headers: res.headers(), body: await res.body() })));
  };
  side.page.on('request', seen);
  side.page.on('requestfinished', finished);
  await during();
  side.page.off('request', seen);
  side.page.off('requestfinished', finished);
  const cookie = (await side.context.cookies(side.base)).map((c) => `${c.name}=${c.value}`).join('; ');
  const saved = new Map();
  for (const a of asked.values()) {
    if (answered.has(a.key)) {
      const { status, headers, body } = await answered.get(a.key);
      if (status !== 200) die(`${a.method} ${a.url} answered ${status}`);
      saved.set(a.key, { ...a, type: headers['content-type'] || '', headers, body });
      continue;
    }
    if (asAnswered.includes(new URL(a.url).pathname)) die(`${a.method} ${a.url}: no answer recorded`);
    if (new URL(a.url).pathname === '/api/events') {
      saved.set(a.key, { ...a, type: 'text/event-stream', headers: {}, body: await firstFrame(a.url, cookie) });
      continue;
    }
    const sent = a.hx ? { 'HX-Request': a.hx } : {};
    if (a.method !== 'GET') sent.Origin = side.base;
    if (a.contentType) sent['Content-Type'] = a.contentType;
    const res = await side.context.request.fetch(a.url, { method: a.method, headers: sent, data: a.data ?? undefined });
    if (res.status() !== 200) die(`${a.method} ${a.url} answered ${res.status()}`);
    const headers = res.headers();
    saved.set(a.key, { ...a, type: headers['content-type'] || '', headers, body: await res.body() });
    await afterAsked(a.key);
  }
  return saved;
}

// The first frame of an event stream, read with the session's cookie.
function firstFrame(url, cookie) {
  return new Promise((ok, fail) => {
    const req = http.get(url, { headers: { Cookie: cookie, Accept: 'text/event-stream' } }, (res) => {
      let buf = Buffer.alloc(0);
      res.on('data', (d) => {
        buf = Buffer.concat([buf, d]);
        const at = buf.indexOf('\n\n');
        if (at >= 0) {
          req.destroy();
          ok(buf.subarray(0, at + 2));
        }
      });
    });
    req.on('error', (e) => { if (e.code !== 'ECONNRESET') fail(e); });
    req.setTimeout(10000, () => req.destroy(new Error(`no frame from ${url}`)));
  });
}

async function startNginx(work, saved) {
  const dir = join(work, 'nginx');
  const www = join(dir, 'www');
  mkdirSync(join(www, 'r'), { recursive: true });
  mkdirSync(join(dir, 'logs'), { recursive: true });
  mkdirSync(join(dir, 'tmp'), { recursive: true });
  const files = [];
  const headerNames = new Set();
  let n = 0;
  for (const e of saved.values()) {
    const ext = (EXT.find(([t]) => e.type.includes(t)) || [null, 'txt'])[1];
    const file = `/r/${++n}.${ext}`;
    writeFileSync(join(www, file), e.body);
    const extra = Object.entries(e.headers).filter(([h]) => !OWN_HEADERS.has(h));
    for (const [h] of extra) headerNames.add(h);
    files.push({ key: e.key, file, extra: Object.fromEntries(extra) });
  }
  const names = [...headerNames];
  const q = (s) => JSON.stringify(s);
  let conf = `${process.getuid() === 0 ? 'user root;\n' : ''}daemon off;\nworker_processes 2;\n`;
  conf += `pid ${join(dir, 'nginx.pid')};\nerror_log ${join(dir, 'logs/error.log')} warn;\n`;
  conf += 'events { worker_connections 1024; }\nhttp {\n  access_log off;\n';
  for (const t of ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']) conf += `  ${t}_temp_path ${join(dir, 'tmp', t)};\n`;
  conf += `  types {\n${Object.entries(TYPES).map(([e, t]) => `    ${t} ${e};`).join('\n')}\n  }\n`;
  conf += '  charset utf-8;\n  charset_types text/plain text/css text/javascript application/json image/svg+xml text/event-stream;\n';
  conf += '  etag off;\n  map_hash_bucket_size 256;\n  map_hash_max_size 4096;\n';
  conf += '  gzip on;\n  gzip_comp_level 1;\n  gzip_min_length 1024;\n  gzip_vary off;\n';
  conf += '  gzip_types text/plain text/css text/javascript application/json image/svg+xml;\n';
  conf += `  map "$http_hx_request|$request_uri" $qm_file {\n    default "";\n${files.map((f) => `    ${mapKey(f.key)} ${q(f.file)};`).join('\n')}\n  }\n`;
  names.forEach((h, i) => {
    conf += `  map "$http_hx_request|$request_uri" $qm_h${i} {\n    default "";\n`;
    conf += files.filter((f) => f.extra[h] !== undefined).map((f) => `    ${mapKey(f.key)} ${q(f.extra[h])};`).join('\n');
    conf += '\n  }\n';
  });
  const port = await freePort();
  conf += `  server {\n    listen 127.0.0.1:${port};\n    root ${www};\n    keepalive_requests 100000;\n`;
  conf += '    location / {\n      error_page 405 =200 $qm_file;\n      try_files $qm_file =404;\n';
  // Our answers carry no validators: the saved files carry none either.
  conf += '      add_header Last-Modified "";\n';
  names.forEach((h, i) => { conf += `      add_header ${h} $qm_h${i} always;\n`; });
  conf += '    }\n  }\n}\n';
  writeFileSync(join(dir, 'nginx.conf'), conf);
  chmodSync(work, 0o755);
  const child = spawn('nginx', ['-p', dir, '-c', join(dir, 'nginx.conf'), '-e', join(dir, 'logs/error.log')],
    { stdio: ['ignore', 'inherit', 'inherit'] });
  const exited = new Promise((ok) => child.on('exit', ok));
  await waitUntil(() => new Promise((ok) => {
    const s = net.connect(port, '127.0.0.1', () => { s.destroy(); ok(true); });
    s.on('error', () => ok(false));
  }), 'nginx listens', { timeout: 10000, interval: 50 });
  return {
    base: `http://127.0.0.1:${port}`,
    files: files.length,
    stop: async () => { child.kill('SIGTERM'); await exited; },
  };
}

// ---- Bare SMTP submission -----------------------------------------------------

// A reply reader over a socket that may be swapped for its TLS form.
class Replies {
  constructor(sock) { this.attach(sock); }
  attach(sock) {
    this.sock = sock;
    this.buf = '';
    this.waiting = null;
    sock.on('data', (d) => { this.buf += d.toString('latin1'); this.poke(); });
    sock.on('error', (e) => { if (this.waiting) this.waiting.fail(e); });
  }
  poke() {
    if (!this.waiting) return;
    const m = this.buf.match(/(?:^|\r\n)(\d{3}) [^\r\n]*\r\n/);
    if (!m) return;
    const end = m.index + m[0].length;
    const text = this.buf.slice(0, end);
    this.buf = this.buf.slice(end);
    const w = this.waiting;
    this.waiting = null;
    w.ok({ code: Number(m[1]), text });
  }
  next(want) {
    return new Promise((ok, fail) => {
      this.waiting = {
        ok: (r) => (r.code === want ? ok(r) : fail(new Error(`SMTP answered ${r.text.trim()}, expected ${want}`))),
        fail,
      };
      this.poke();
    });
  }
  async send(line, want) {
    this.sock.write(line);
    return this.next(want);
  }
}

async function bareSubmit(smtp, ca, user, password, rcpts, raw) {
  const t0 = performance.now();
  const plain = net.connect(smtp.starttlsPort, smtp.host);
  await new Promise((ok, fail) => { plain.once('connect', ok); plain.once('error', fail); });
  const r = new Replies(plain);
  await r.next(220);
  await r.send('EHLO localhost\r\n', 250);
  await r.send('STARTTLS\r\n', 220);
  plain.removeAllListeners('data');
  const secure = tls.connect({ socket: plain, servername: 'localhost', ca });
  await new Promise((ok, fail) => { secure.once('secureConnect', ok); secure.once('error', fail); });
  r.attach(secure);
  await r.send('EHLO localhost\r\n', 250);
  await r.send(`AUTH PLAIN ${Buffer.from(`\0${user}\0${password}`).toString('base64')}\r\n`, 235);
  await r.send(`MAIL FROM:<${user}>\r\n`, 250);
  for (const to of rcpts) await r.send(`RCPT TO:<${to}>\r\n`, 250);
  await r.send('DATA\r\n', 354);
  const body = raw.replace(/\r?\n/g, '\r\n').replace(/^\./gm, '..');
  secure.write(Buffer.from(body + (body.endsWith('\r\n') ? '' : '\r\n'), 'latin1'));
  await r.send('.\r\n', 250);
  const ms = performance.now() - t0;
  secure.end('QUIT\r\n');
  return ms;
}

// A 20 KB HTML message body of ordinary paragraphs.
function composeHTML() {
  const words = 'the quarterly figures are attached please review the summary before our meeting on thursday'.split(' ');
  let html = '';
  for (let p = 0; html.length < 20 * 1024; p++) {
    const text = Array.from({ length: 40 }, (_, i) => words[(p * 7 + i) % words.length]).join(' ');
    html += `<p>Paragraph ${p}: <b>${text.slice(0, 30)}</b>${text.slice(30)}.</p>`;
  }
  return html;
}

// ---- (k) The first sign-in -------------------------------------------------------

const fiftyRows = () => document.querySelectorAll('#message-list .msg-row').length >= 50;

// In (k)'s signing-in page: each time the list's first 50 rows change, when
// the frame that shows them comes (epoch ms, ids), and the first row's frame.
function topRowsProbe() {
  window.__qmTops = [];
  window.__qmFirstRow = null;
  let last = '';
  const look = () => {
    const rows = document.querySelectorAll('#message-list .msg-row');
    if (!rows.length) return;
    const at = performance.timeOrigin + performance.now();
    if (window.__qmFirstRow === null) window.__qmFirstRow = at;
    if (rows.length < 50) return;
    const ids = Array.from(rows).slice(0, 50).map((r) => r.getAttribute('data-message-id')).join(',');
    if (ids !== last) {
      last = ids;
      window.__qmTops.push({ at, ids });
    }
  };
  new MutationObserver(() => requestAnimationFrame(look)).observe(document, { childList: true, subtree: true });
}

// largeMailbox with strictly increasing dates in each folder, so that the
// inbox's newest 50 by arrival are its newest 50 by UID, the ones a bare
// client asks for.
async function firstSignInMailbox(email, count) {
  const { largeMailbox: large, rawMessage } = await import('../tests/e2e/lib/mailbox_fixture.mjs');
  const fixture = large(email, count);
  const start = Date.UTC(2025, 0, 1);
  for (const messages of Object.values(fixture.folders)) {
    messages.forEach((m, i) => {
      m.date = new Date(start + i * 3_600_000);
      m.raw = rawMessage({ ...m, body: `Message ${i}.\r\n` });
    });
  }
  return fixture;
}

// A bare IMAP client's first screen of the same account: TLS to Dovecot,
// LOGIN, EXAMINE INBOX and a FETCH of the newest 50 with the items a header
// sync asks for, until the FETCH's tagged OK.
async function bareNewestFifty(dv, email, password) {
  const ca = readFileSync(dv.caFile);
  const t0 = performance.now();
  const sock = tls.connect({ host: dv.host, port: dv.tlsPort, ca, servername: 'localhost', checkServerIdentity: () => undefined });
  let buf = '';
  let waiting = null;
  const look = () => {
    if (!waiting) return;
    const m = buf.match(waiting.re);
    if (m) {
      const w = waiting;
      waiting = null;
      w.ok(m);
    }
  };
  sock.on('data', (d) => { buf += d.toString('latin1'); look(); });
  const failed = new Promise((_, fail) => sock.once('error', fail));
  const until = (re) => Promise.race([new Promise((ok) => { waiting = { re, ok }; look(); }), failed]);
  const command = async (tag, text) => {
    buf = '';
    sock.write(`${tag} ${text}\r\n`);
    const m = await until(new RegExp(`^${tag} (OK|NO|BAD)`, 'm'));
    if (m[1] !== 'OK') die(`(k) bare IMAP ${text.split(' ')[0]}: ${buf.trim().split('\r\n').at(-1)}`);
    return buf;
  };
  await until(/^\* OK.*\r\n/m);
  const q = (v) => `"${v.replace(/["\\]/g, '\\$&')}"`;
  await command('a1', `LOGIN ${q(email)} ${q(password)}`);
  const exists = Number((await command('a2', 'EXAMINE INBOX')).match(/^\* (\d+) EXISTS/m)?.[1] || 0);
  if (exists < 50) die(`(k) bare IMAP: INBOX holds ${exists} messages`);
  const fetched = await command('a3', `FETCH ${exists - 49}:${exists} (ENVELOPE FLAGS UID RFC822.SIZE INTERNALDATE)`);
  const ms = performance.now() - t0;
  const got = (fetched.match(/^\* \d+ FETCH /gm) || []).length;
  sock.end('a4 LOGOUT\r\n');
  if (got !== 50) die(`(k) bare IMAP fetched ${got} envelopes, not 50`);
  return ms;
}

// A new account of each of FIRST_MESSAGES on Dovecot signs in through the
// sign-in page; timed from the click until the inbox has painted its newest
// 50 rows (the list's first page as it is once the first synchronisation has
// ended), with the shell's poll held off (the rows come from the
// synchronisation's own events) and without a reload; then until the first
// synchronisation ends. Reference: a bare IMAP client's login and FETCH of
// the newest 50 envelopes of a second account with the same mail, plus
// nginx serving the same inbox page (our answers after the sync, saved),
// loaded until 50 rows are painted.
async function firstSignIns({ browser, program, dv, domain, password, work }) {
  const results = [];
  for (const size of FIRST_MESSAGES) {
    const out = { size, ours: [], firstRow: [], bare: [], nginx: [], ref: [], syncEnd: [] };
    for (let round = 0; round < FIRST_ROUNDS; round++) {
      const email = `first${size}-${round}-${process.pid}@${domain}`;
      const bareEmail = `bare${size}-${round}-${process.pid}@${domain}`;
      await seedMailbox(dv, email, await firstSignInMailbox(email, size), { arrivals: true });
      await seedMailbox(dv, bareEmail, await firstSignInMailbox(bareEmail, size), { arrivals: true });
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      await context.addInitScript(topRowsProbe);
      const page = await context.newPage();
      const failures = [];
      page.on('response', (r) => { if (r.status() >= 400) failures.push(`${r.status()} ${r.url()}`); });
      page.on('pageerror', (e) => failures.push(`page error: ${e.message}`));
      await page.route('**/api/messages/since*', (route) =>
        route.fulfill({ contentType: 'application/json', body: '{"count":0,"messages":null}' }));
      await page.goto(program.url('/login'));
      await page.fill('#email', email);
      await page.fill('#password', password);
      const t0 = Date.now();
      await page.click('#submit-btn');
      await within(page.waitForURL((u) => u.pathname !== '/login'), `(k) the sign-in of ${email}`);
      await page.evaluate(() => { window.__qmSamePage = true; });
      await program.waitForLog(`[sync] ${email}: full sync complete`, { timeout: 600000 });
      out.syncEnd.push(Date.now() - t0);
      // The last batch's refresh, if one is on its way, has painted.
      await within(page.waitForFunction(fiftyRows, null, { polling: 'raf', timeout: 0 }), `(k) 50 rows for ${email}`);
      if (!(await page.evaluate(() => window.__qmSamePage === true))) die('(k) the inbox was reloaded');
      const painted = await page.evaluate(() => ({ tops: window.__qmTops, firstRow: window.__qmFirstRow }));
      if (failures.length) die(`(k) failed requests: ${failures.join(', ')}`);
      await page.unroute('**/api/messages/since*');
      // The inbox as it is after the sync, once from our server, recorded:
      // its first 50 rows are the newest 50.
      const side = { context, page, base: program.base, failures };
      const inbox = `/mailbox/${email}/inbox`;
      let top = '';
      const saved = await record(side, async () => {
        await page.goto(program.url(inbox));
        await within(page.waitForFunction(fiftyRows, null, { polling: 'raf', timeout: 0 }), '(k) the inbox after the sync');
        top = await page.evaluate(() => Array.from(document.querySelectorAll('#message-list .msg-row')).slice(0, 50)
          .map((r) => r.getAttribute('data-message-id')).join(','));
        await page.goto('about:blank');
      }, async () => {});
      debug(`(k) tops: ${painted.tops.map((x) => `${(x.at - t0).toFixed(0)} ms ${x.ids.slice(0, 60)}`).join(' | ')}; after the sync ${top.slice(0, 60)}`);
      const shown = painted.tops.find((x) => x.ids === top);
      if (!shown) die(`(k) the newest 50 rows of ${email} were not painted before the first sync ended`);
      out.ours.push(shown.at - t0);
      out.firstRow.push(painted.firstRow - t0);
      out.bare.push(await bareNewestFifty(dv, bareEmail, password));
      const nginx = await startNginx(join(work, `first${size}-${round}`), saved);
      try {
        const ref = await browser.newContext({ viewport: { width: 1280, height: 800 } });
        const rpage = await ref.newPage();
        // The poll held off as on ours' page. A routed page loads without the
        // browser's cache, so both sides fetch the inbox's scripts, as a
        // first sign-in does; the untimed load before opens the connection.
        await rpage.route('**/api/messages/since*', (route) =>
          route.fulfill({ contentType: 'application/json', body: '{"count":0,"messages":null}' }));
        for (const timed of [false, true]) {
          const t1 = Date.now();
          await rpage.goto(nginx.base + inbox, { waitUntil: 'commit' });
          await within(rpage.waitForFunction(fiftyRows, null, { polling: 'raf', timeout: 0 }), '(k) the inbox from nginx');
          if (timed) out.nginx.push(Date.now() - t1);
        }
        await ref.close();
      } finally {
        await nginx.stop();
      }
      await context.close();
      out.ref.push(out.bare.at(-1) + out.nginx.at(-1));
      note(`(k) ${size} messages, round ${round + 1}: newest 50 rows after ${out.ours.at(-1).toFixed(0)} ms ` +
        `(first row ${out.firstRow.at(-1).toFixed(0)} ms), first sync ended after ${out.syncEnd.at(-1)} ms; ` +
        `bare IMAP ${out.bare.at(-1).toFixed(1)} ms + nginx ${out.nginx.at(-1)} ms`);
    }
    results.push(out);
  }
  return results;
}

// (k)'s lines of the report; each size's ratio joins the run's.
function reportFirstSignIns(first, ratios) {
  for (const k of first) {
    const ko = median(k.ours);
    const kr = median(k.ref);
    ratios.push(ko / kr);
    console.log(`${`(k) first sign-in, ${k.size} messages: newest 50`.padEnd(48)} ${ko.toFixed(1).padStart(9)} ${kr.toFixed(1).padStart(9)} ` +
      `${(ko / kr).toFixed(2).padStart(6)}  (first row ${median(k.firstRow).toFixed(0)} ms; first sync ended after ` +
      `${median(k.syncEnd).toFixed(0)} ms; ${FIRST_ROUNDS} rounds)`);
    console.log(`    reference: bare IMAP login + FETCH of the newest 50 envelopes ${median(k.bare).toFixed(1)} ms + nginx's ` +
      `inbox page ${median(k.nginx).toFixed(1)} ms (medians; the ratio takes the median of their sums per round)`);
  }
}

// ---- The run -----------------------------------------------------------------

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'qm-bench-pages-'));
  chmodSync(work, 0o755);
  const state = join(work, 'state');
  const services = join(source, 'scripts/services');
  const cleanups = [];
  let cleaning = null;
  const cleanup = () => (cleaning ||= cleanupOnce());
  const cleanupOnce = async () => {
    for (const c of cleanups.reverse()) await c().catch((e) => console.error(`cleanup: ${e.message}`));
    rmSync(work, { recursive: true, force: true });
  };
  for (const sig of ['SIGINT', 'SIGTERM']) {
    process.once(sig, () => {
      console.error(`bench_pages: stopped by ${sig}`);
      cleanup().finally(() => process.exit(130));
    });
  }
  try {
    // Test servers: Dovecot for the sign-in, aiosmtpd for sending.
    cleanups.push(() => run(join(services, 'dovecot.sh'), ['stop', join(state, 'dovecot')]));
    await run(join(services, 'dovecot.sh'), ['start', join(state, 'dovecot')]);
    const dv = dovecotEnv(state);
    const dvFacts = readEnvFile(join(state, 'dovecot.env'));
    const password = dvFacts.DOVECOT_FRESH_PASSWORD;
    const email = `bench-${process.pid}@${dvFacts.DOVECOT_FRESH_DOMAIN}`;
    cleanups.push(() => run(join(services, 'smtp.sh'), ['stop', join(state, 'smtp')]));
    await run(join(services, 'smtp.sh'), ['start', join(state, 'smtp')], { env: { ...process.env, QM_SMTP_PASSWORD: password } });
    const smtp = smtpEnv(state);
    const smtpCA = readFileSync(readEnvFile(join(state, 'smtp.env')).SMTP_CA_FILE);
    const caAll = join(work, 'ca.pem');
    writeFileSync(caAll, Buffer.concat([readFileSync(dv.caFile), Buffer.from('\n'), smtpCA]));
    note('Dovecot and aiosmtpd are up');

    const browser = await chromium.launch({ executablePath: browserPath, args: BROWSER_ARGS });
    cleanups.push(() => browser.close());
    const newSide = async (base) => {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      await context.addInitScript(pageProbe);
      const page = await context.newPage();
      const failures = [];
      page.on('response', (r) => {
        // The desktop host's script exists only in the desktop window.
        if (r.status() >= 400 && !r.url().includes('/qm-host/')) failures.push(`${r.status()} ${r.url()}`);
      });
      page.on('pageerror', (e) => failures.push(`page error: ${e.message}`));
      return { context, page, base, failures };
    };

    // The mailbox: the program makes the schema and the user signs in while
    // it is empty (the sign-in's first synchronisation is not what is
    // measured here); then the generator fills it, and the next start of the
    // program fills the counters. The session stays valid across the restart.
    const dbPath = join(work, 'quillmar.db');
    const env = { SQLITE_PATH: dbPath, SSL_CERT_FILE: caAll, SMTP_HOST: smtp.host, SMTP_PORT: String(smtp.starttlsPort), SMTP_TLS: 'true' };
    const logFile = join(work, 'program.log');
    let program = await Program.start({ binary, dovecot: dv, logFile, env });
    // The generator's folders say UID validity 1: Dovecot's folders say the same,
    // so that the real-time loop keeps the mailbox as generated.
    for (const folder of ['INBOX', 'Archive', 'Sent', 'Junk']) {
      await doveadm(dv, ['mailbox', 'update', '--uid-validity', '1', '-u', email, folder]);
    }
    const ours = await newSide(program.base);
    const signIn = await ours.context.request.post(program.url('/api/auth/login'), { data: { email, password } });
    if (signIn.status() !== 200) die(`sign-in answered ${signIn.status()}: ${await signIn.text()}`);
    await program.waitForLog(`[sync] ${email}: full sync complete`, { timeout: 60000 });
    await program.stop();
    await run('/usr/bin/python3', [join(source, 'bench/gen_mailbox.py'), '--db', dbPath, '--messages', String(MESSAGES), '--email', email]);
    const { stdout: nid } = await run('/usr/bin/python3', [join(source, 'bench/add_newsletter.py'), '--db', dbPath, '--email', email,
      '--html', join(source, 'tests/fixtures/mail-html/newsletter-weekly.html')]);
    const today = new Date();
    const localDay = `${today.getFullYear()}-${String(today.getMonth() + 1).padStart(2, '0')}-${String(today.getDate()).padStart(2, '0')}`;
    await run('/usr/bin/python3', [join(source, 'bench/gen_groupware.py'), '--db', dbPath, '--email', email, '--today', localDay,
      '--events', String(EVENTS), '--notes', String(NOTES), '--contacts', String(CONTACTS)]);
    await run('/usr/bin/python3', ['-c', 'import sqlite3, sys; d = sqlite3.connect(sys.argv[1]); ' +
      'd.execute("DELETE FROM schema_migrations WHERE name = \'backfill_mailbox_counters\'"); d.commit()', dbPath]);
    note(`signed in; ${MESSAGES} messages generated`);
    program = await Program.start({ binary, dovecot: dv, logFile, env });
    cleanups.push(async () => {
      const { faults } = await program.stop();
      if (faults.length) console.error(faults.join('\n'));
    });
    ours.base = program.base;

    const facts = { inboxPath: `/mailbox/${email}/inbox`, query: `from:${SENDER}`, newsletterId: Number(nid.trim()) };
    // The message to star: the first unstarred row of the inbox after the newsletter.
    {
      const res = await ours.context.request.get(program.url(facts.inboxPath));
      const html = await res.text();
      const rows = [...html.matchAll(/data-message-id="(\d+)"[^]*?class="star-btn[^>]*>([^<]*)</g)];
      const row = rows.find((m) => Number(m[1]) !== facts.newsletterId && m[2] === '☆');
      if (!row) die('no unstarred row on the first page');
      facts.starId = Number(row[1]);
      // The message to delete: the next row after it.
      const next = rows.find((m) => Number(m[1]) !== facts.newsletterId && Number(m[1]) !== facts.starId);
      if (!next) die('no second row to delete on the first page');
      facts.deleteId = Number(next[1]);
    }
    const unstar = async () => {
      // From the page's origin, as the page's own request is: a change that
      // says nothing of where it comes from is refused.
      const r = await ours.context.request.post(program.url(`/api/messages/star?id=${facts.starId}`),
        { headers: { Origin: program.base } });
      if ((await r.text()) !== '☆') die('unstarring did not answer ☆');
    };

    // The deleted message goes back into the inbox and out of the trash, by
    // the label routes the page's own menus use.
    const labelIDs = Object.fromEntries(
      (await (await ours.context.request.get(program.url('/api/labels'))).json()).labels.map((l) => [l.slug, l.id]));
    if (!labelIDs.inbox || !labelIDs.trash) die('the inbox or trash label is missing');
    const undelete = async () => {
      for (const [path, label] of [['add-label', labelIDs.inbox], ['remove-label', labelIDs.trash]]) {
        const r = await ours.context.request.post(program.url(`/api/messages/bulk/${path}`),
          { headers: { Origin: program.base }, data: { message_ids: [facts.deleteId], label_id: label } });
        if (r.status() !== 200) die(`putting the deleted message back (${path}) answered ${r.status()}`);
      }
    };

    ours.afterStar = unstar;
    ours.afterDelete = undelete;
    // Recording: the whole walk once on our side, every answer kept. Asked
    // again, the star is undone at once and the delete after the list the
    // page asked for without the row.
    const afterDeleteList = `true|${facts.inboxPath}`;
    const afterAsked = async (key) => {
      if (key.startsWith('|/api/messages/star?')) await unstar();
      if (key === afterDeleteList) await undelete();
    };
    let recorded;
    const saved = await record(ours, async () => { recorded = await pageSteps(ours, facts); }, afterAsked);
    if (![...saved.keys()].some((k) => k.startsWith('|/api/messages/bulk/delete?'))) die(`the delete was not recorded (have ${[...saved.keys()].join(', ')})`);
    if (!saved.has(afterDeleteList)) die(`the list was not asked again after the delete (have ${[...saved.keys()].join(', ')})`);
    const nginx = await startNginx(work, saved);
    cleanups.push(() => nginx.stop());
    const ref = await newSide(nginx.base);
    note(`${saved.size} answers saved, nginx serves them (${nginx.files} files)`);

    // The main answers of each page, as saved: our server must keep giving them.
    const mainKeys = {
      a: `|${facts.inboxPath}`,
      b: `true|${facts.inboxPath}?page=2`,
      c: `true|${facts.inboxPath}?q=${encodeURIComponent(facts.query)}`,
      d: `true|${facts.inboxPath}/${facts.newsletterId}`,
      g: '|/calendar',
      i: '|/notes',
      j: '|/contacts',
    };
    for (const [k, key] of Object.entries(mainKeys)) if (!saved.has(key)) die(`(${k}) answer not recorded: ${key} (have ${[...saved.keys()].join(', ')})`);
    const checkAnswers = async () => {
      for (const [k, key] of Object.entries(mainKeys)) {
        const [hx, path] = key.split('|');
        const res = await ours.context.request.get(program.url(path), { headers: hx ? { 'HX-Request': 'true' } : {} });
        const body = await res.body();
        if (!body.equals(saved.get(key).body)) die(`(${k}) our answer for ${path} differs from the saved one`);
      }
    };
    const checkShown = (side, got) => {
      for (const k of Object.keys(recorded.shown)) {
        if (got.shown[k] !== recorded.shown[k]) {
          die(`(${k}) ${side} painted other rows than recorded:\n--- recorded\n${recorded.shown[k].slice(0, 600)}\n--- ${side}\n${got.shown[k].slice(0, 600)}`);
        }
      }
    };

    // Warm-up of both sides (caches filled as a returning user has them).
    checkShown('nginx', await pageSteps(ref, facts));
    if (ref.failures.length) die(`nginx lacks answers: ${ref.failures.join(', ')}`);
    const warm = await pageSteps(ours, facts);
    checkShown('ours', warm);
    checkPageWeight('warm-up', warm);
    await checkAnswers();
    note('warm-up done; timed rounds');

    const results = { ours: [], nginx: [] };
    for (let round = 0; round < ROUNDS; round++) {
      const order = round % 2 ? ['nginx', 'ours'] : ['ours', 'nginx'];
      for (const name of order) {
        const side = name === 'ours' ? ours : ref;
        const got = await pageSteps(side, facts);
        checkShown(name, got);
        if (side.failures.length) die(`${name}: failed requests: ${side.failures.join(', ')}`);
        if (name === 'ours') {
          checkPageWeight(`round ${round + 1}`, got);
          await checkAnswers();
        }
        results[name].push(got);
      }
      const r = (n) => PAGES.map((k) => results[n][round].ms[k].toFixed(1)).join(' ');
      note(`round ${round + 1}: ours ${r('ours')} | nginx ${r('nginx')} ms (${PAGES.join(' ')})`);
    }

    // (f) compose until "Sent!" shows. The reference does the same two
    // things: the same page's send against nginx's saved answer, painted
    // the same way, plus the bare SMTP submission of the bytes our server sent.
    const html = composeHTML();
    const sendOn = async (side) => {
      const { page } = side;
      await page.goto(`${side.base}/compose`);
      await page.waitForSelector('#compose-title');
      // Typing the address looks it up among the contacts: that answer is
      // in before Send is clicked, as it is for a user.
      const lookedUp = page.waitForResponse((r) => r.url().includes('/api/contacts/autocomplete'));
      await page.fill('#compose-to', RECIPIENT);
      await within(lookedUp, `the address lookup at ${side.base}`);
      await page.fill('#compose-subject', 'Quarterly figures');
      // Written as a user would have it: on screen before Send is clicked.
      await page.evaluate((h) => {
        document.getElementById('editor').innerHTML = h;
        return new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0)));
      }, html);
      const t = await within(page.evaluate(() => window.__qmStep('send')), `(f) Send at ${side.base}`);
      const io = await page.evaluate(([t0, t1]) => window.__qmTransfers(t0, t1, '/api/compose'), [t.t0, t.t1]);
      const shown = await page.evaluate(() => `${document.getElementById('success-title').textContent}: ` +
        document.getElementById('success-message').textContent);
      await page.goto('about:blank');
      if (side.failures.length) die(`(f) failed requests at ${side.base}: ${side.failures.join(', ')}`);
      return { ms: t.ms, io, shown };
    };
    // The first send, untimed, records the compose page and the send's answer.
    let firstShown;
    const composeSaved = await record(ours, async () => { firstShown = (await sendOn(ours)).shown; }, async () => {},
      ['/api/compose']);
    if (!firstShown.startsWith('Sent!: ')) die(`compose showed ${firstShown}`);
    if (!composeSaved.has('|/api/compose')) die(`the send was not recorded (have ${[...composeSaved.keys()].join(', ')})`);
    const composeNginx = await startNginx(join(work, 'compose'), composeSaved);
    cleanups.push(() => composeNginx.stop());
    const composeRef = await newSide(composeNginx.base);
    let sent = [];
    await waitUntil(() => (sent = smtpMessagesFrom(smtp, email)).length >= 1, 'the first message at aiosmtpd');
    const raw = sent[0].raw;
    const rcpts = sent[0].rcpts;
    if (raw.length < 20 * 1024) die(`the sent message has ${raw.length} bytes only`);
    const caList = [readFileSync(dv.caFile), smtpCA];
    // Warm-up of the reference: nginx's page once, one bare submission.
    await sendOn(composeRef);
    await bareSubmit(smtp, caList, email, password, rcpts, raw);
    const compose = { ours: [], ref: [], page: [], bare: [], io: [], refIo: [] };
    for (let round = 0; round < ROUNDS; round++) {
      const order = round % 2 ? ['ref', 'ours'] : ['ours', 'ref'];
      for (const name of order) {
        if (name === 'ours') {
          const s = await sendOn(ours);
          if (s.shown !== firstShown) die(`(f) our page showed ${s.shown}, the first send ${firstShown}`);
          compose.ours.push(s.ms);
          compose.io.push(s.io);
        } else {
          const s = await sendOn(composeRef);
          if (s.shown !== firstShown) die(`(f) nginx's page showed ${s.shown}, ours ${firstShown}`);
          const bare = await bareSubmit(smtp, caList, email, password, rcpts, raw);
          compose.page.push(s.ms);
          compose.bare.push(bare);
          compose.ref.push(s.ms + bare);
          compose.refIo.push(s.io);
        }
      }
      note(`compose round ${round + 1}: ours ${compose.ours.at(-1).toFixed(1)} ms, reference ${compose.ref.at(-1).toFixed(1)} ms ` +
        `(nginx page ${compose.page.at(-1).toFixed(1)} + bare SMTP ${compose.bare.at(-1).toFixed(1)})`);
    }
    // Every message reached aiosmtpd: ours, the reference's bare copies of
    // the first one's bytes, and nothing from nginx's page.
    const received = smtpMessagesFrom(smtp, email);
    const bareCopies = received.filter((m) => m.raw === raw).length;
    if (received.length !== 2 + 2 * ROUNDS || bareCopies !== 2 + ROUNDS) {
      die(`aiosmtpd holds ${received.length} messages (${bareCopies} of the reference bytes), expected ${2 + 2 * ROUNDS} (${2 + ROUNDS})`);
    }
    const sizes = new Set(received.map((m) => m.raw.length));
    const spread = Math.max(...sizes) - Math.min(...sizes);
    if (spread > 200) die(`sent messages differ in size by ${spread} bytes`);

    const first = await firstSignIns({ browser, program, dv, domain: dvFacts.DOVECOT_FRESH_DOMAIN, password, work });

    // ---- Report ----
    const labels = {
      a: '(a) signed-in inbox load, first row painted',
      b: '(b) page 2 (scrolled), its rows painted',
      c: `(c) search ${facts.query}, rows painted`,
      d: '(d) open the 200 KB newsletter, body painted',
      e: '(e) star a message, star shown',
      l: '(l) delete a ticked message, row gone',
      g: `(g) calendar month, ${EVENTS} events: painted`,
      h: '(h) week view, next week: its events painted',
      i: `(i) notes page, ${NOTES} notes: list painted`,
      j: `(j) contacts page, ${CONTACTS} contacts: painted`,
    };
    console.log(`\n${MESSAGES.toLocaleString('en')} messages, ${ROUNDS} rounds, medians`);
    console.log(`${'page'.padEnd(48)} ${'ours ms'.padStart(9)} ${'nginx ms'.padStart(9)} ${'ratio'.padStart(6)}` +
      `  ${'server ms ours/nginx'.padStart(21)}  ${'answer bytes'.padStart(12)}  ${'all bytes ours/nginx'.padStart(21)}`);
    const ratios = [];
    for (const k of PAGES) {
      const o = median(results.ours.map((r) => r.ms[k]));
      const n = median(results.nginx.map((r) => r.ms[k]));
      const so = median(results.ours.map((r) => r.io[k].ttfb));
      const sn = median(results.nginx.map((r) => r.io[k].ttfb));
      const body = results.ours[0].io[k].mainBody;
      const to = median(results.ours.map((r) => r.io[k].transfer));
      const tn = median(results.nginx.map((r) => r.io[k].transfer));
      ratios.push(o / n);
      console.log(`${labels[k].padEnd(48)} ${o.toFixed(1).padStart(9)} ${n.toFixed(1).padStart(9)} ${(o / n).toFixed(2).padStart(6)}` +
        `  ${`${so.toFixed(2)} / ${sn.toFixed(2)}`.padStart(21)}  ${String(body).padStart(12)}  ${`${to} / ${tn}`.padStart(21)}`);
    }
    console.log('\nwhere the time goes, ms (page before its request / request to last byte / after it until painted):');
    for (const k of PAGES) {
      const part = (n, f) => median(results[n].map((r) => r.io[k][f])).toFixed(1);
      const parts = (n) => ['before', 'request', 'after'].map((f) => part(n, f)).join(' / ');
      console.log(`  ${labels[k].padEnd(48)} ours ${parts('ours').padEnd(20)} nginx ${parts('nginx')}`);
    }
    const fparts = (ios) => ['before', 'request', 'after'].map((f) => median(ios.map((x) => x[f])).toFixed(1)).join(' / ');
    console.log(`  ${'(f) Send'.padEnd(48)} ours ${fparts(compose.io).padEnd(20)} nginx ${fparts(compose.refIo)}`);
    console.log('');
    const co = median(compose.ours);
    const cr = median(compose.ref);
    const cs = median(compose.io.map((x) => x.ttfb));
    const cn = median(compose.refIo.map((x) => x.ttfb));
    ratios.push(co / cr);
    console.log(`${'(f) Send a 20 KB HTML message, "Sent!" shown'.padEnd(48)} ${co.toFixed(1).padStart(9)} ${cr.toFixed(1).padStart(9)} ` +
      `${(co / cr).toFixed(2).padStart(6)}  ${`${cs.toFixed(2)} / ${cn.toFixed(2)}`.padStart(21)}  ${String(raw.length).padStart(12)}  ` +
      `${`${median(compose.io.map((x) => x.transfer))} / ${median(compose.refIo.map((x) => x.transfer))}`.padStart(21)}`);
    console.log(`    reference: nginx's page ${median(compose.page).toFixed(1)} ms + bare SMTP ${median(compose.bare).toFixed(1)} ms (medians; ` +
      'the ratio takes the median of their sums per round)');
    reportFirstSignIns(first, ratios);
    console.log('(f) reference: the same page\'s send against nginx\'s saved answer, until "Sent!" shows, plus a bare SMTP ' +
      'submission of the same message (connect, EHLO, STARTTLS, AUTH, MAIL, RCPT, DATA)');
    console.log('server ms: the main answer\'s wait from request sent to first byte, on loopback');
    console.log(`run took ${((Date.now() - started) / 1000).toFixed(0)} s`);
    await cleanup();
    console.log(`ratio: ${Math.max(...ratios).toFixed(2)}`);
  } catch (e) {
    console.error(e.stack || e);
    try {
      console.error(`program log, last lines:\n${readFileSync(join(work, 'program.log'), 'utf8').split('\n').slice(-15).join('\n')}`);
    } catch { /* not started */ }
    await cleanup();
    process.exitCode = 1;
  }
}

await main();
