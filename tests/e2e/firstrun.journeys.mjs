// A newcomer's first run: scripts/run.sh with nothing configured starts the
// demo mail server and the program on its data-folder defaults, prints the
// address and the demo account; the browser signs in with what it printed and
// sees the generated mailbox; Ctrl-C leaves nothing running.
import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, createWriteStream, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { suite, waitUntil } from './harness.mjs';

const repository = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const runScript = join(repository, 'scripts', 'run.sh');
const FAULT = /ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:/;
const rows = '#message-list [data-message-id]';

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const refused = (port) => new Promise((resolve) => {
  const sock = net.connect(port, '127.0.0.1');
  sock.on('connect', () => { sock.destroy(); resolve(false); });
  sock.on('error', () => resolve(true));
});

// The processes of a process group, as "pid command" lines.
function groupMembers(pgid) {
  const out = execFileSync('ps', ['-eo', 'pid=,pgid=,args='], { encoding: 'utf8' });
  return out.split('\n').map((l) => l.trim().split(/\s+/)).filter((f) => f[1] === String(pgid)).map((f) => `${f[0]} ${f.slice(2).join(' ')}`);
}

// scripts/run.sh as a newcomer starts it, from the repository as the README
// says (whose web/static holds only sources): a fresh home, none of the
// program's settings in the environment; only the already built program is
// handed over, in place of a Release build.
class RunScript {
  static async start({ binary, logFile }) {
    const home = mkdtempSync(join(tmpdir(), 'qm-e2e-firstrun-'));
    // Dovecot's mail processes run as nobody and must reach their folder in it.
    chmodSync(home, 0o755);
    mkdirSync(join(home, 'tmp'));
    const port = await freePort();
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) =>
      !/^(JWT_SECRET|IMAP_|SMTP_|DB_|SQLITE_PATH|SETUP_PATH|DBCONFIG_PATH|ATTACHMENT_DIR|ORIGIN|XDG_CONFIG_HOME|SSL_CERT_FILE|QM_TEST_STATE)/.test(k)));
    const r = new RunScript(home, port);
    const log = createWriteStream(logFile, { flags: 'a' });
    r.child = spawn(runScript, [], {
      cwd: repository,
      env: { ...env, HOME: home, TMPDIR: join(home, 'tmp'), PORT: String(port), QM_PROGRAM: binary },
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,  // a process group of its own, to find whatever it leaves behind
    });
    r.output = '';
    const tap = (chunk) => {
      r.output += chunk.toString();
      log.write(chunk);
    };
    r.child.stdout.on('data', tap);
    r.child.stderr.on('data', tap);
    r.exited = new Promise((resolve) => r.child.on('exit', (code, signal) => {
      log.end();
      resolve({ code, signal });
    }));
    let gone = false;
    r.exited.then(() => { gone = true; });
    await waitUntil(() => gone || r.output.includes('Ctrl-C stops'), 'run.sh prints the address and the account',
      { timeout: 180000 });
    if (gone) throw new Error(`run.sh ended before serving:\n${r.output.slice(-3000)}`);
    return r;
  }

  constructor(home, port) {
    this.home = home;
    this.port = port;
    this.base = `http://127.0.0.1:${port}`;
  }

  // What the banner told the newcomer.
  printed() {
    const open = this.output.match(/open (http:\/\/\S+)/);
    const address = this.output.match(/address:\s+(\S+)/);
    const password = this.output.match(/password:\s+(\S+)/);
    const inbox = this.output.match(/\bINBOX=(\d+)/);
    return { url: open?.[1], email: address?.[1], password: password?.[1], inbox: Number(inbox?.[1]) };
  }

  url(path = '/') {
    return this.base + path;
  }

  // The program's lines: the terminal shows only its warnings and errors,
  // the data folder's log file has all of them.
  programLog() {
    const file = join(this.home, '.config/Quillmar/quillmar.log');
    return existsSync(file) ? readFileSync(file, 'utf8') : '';
  }

  logLines(text) {
    return (this.output + '\n' + this.programLog()).split('\n').filter((l) => l.includes(text));
  }

  // What the terminal shows after the banner.
  afterBanner() {
    const end = this.output.indexOf('Ctrl-C stops Quillmar and the demo mail server.');
    return end < 0 ? '' : this.output.slice(end);
  }

  async waitForLog(text, { count = 1, timeout = 120000 } = {}) {
    await waitUntil(() => this.logLines(text).length >= count, `the program logs ${JSON.stringify(text)}`, { timeout });
  }

  // Ctrl-C at the terminal: SIGINT to the script.
  interrupt() {
    this.child.kill('SIGINT');
    return this.exited;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      await this.exited;
    }
    const left = groupMembers(this.child.pid);
    // A journey that failed before the interrupt must not leave servers behind.
    if (left.length) try { process.kill(-this.child.pid, 'SIGKILL'); } catch { /* already gone */ }
    const faults = (this.output + '\n' + this.programLog()).split('\n').filter((l) => FAULT.test(l));
    rmSync(this.home, { recursive: true, force: true });
    if (left.length) faults.push(`left running: ${left.join('; ')}`);
    return { faults };
  }
}

suite('firstrun', (s) => {
  s.journey('the printed address and demo account open the generated inbox; Ctrl-C stops all of it', async (j) => {
    const run = j.program;
    const statics = [];
    j.page.on('response', (res) => {
      if (new URL(res.url()).pathname.startsWith('/static/')) statics.push(`${res.status()} ${new URL(res.url()).pathname}`);
    });
    const shown = run.printed();
    j.equal(shown.url, `${run.base}/`, 'the banner gives the page address');
    j.check(shown.email === 'demo@example.test' && /^demo-[0-9a-f]{8}$/.test(shown.password), 'the banner gives the demo account');
    j.check(shown.inbox > 100, `the banner counts the generated inbox (${shown.inbox})`);
    j.check(run.logLines('[desktop] JWT_SECRET is not set: the session secret is ').length === 1 &&
      run.logLines(`no database is configured: SQLite at ${run.home}/.config/Quillmar/quillmar.db`).length === 1,
    'the program runs on the data folder of the new user');
    j.check(statSync(join(run.home, '.config/Quillmar/secret.key')).mode % 0o1000 === 0o600, 'secret.key is private');

    await j.page.goto(shown.url);
    j.equal(j.where(), '/login', 'the address opens the sign-in page');
    await j.signIn({ email: shown.email, password: shown.password });
    j.equal(j.where(), `/mailbox/${encodeURIComponent(shown.email)}/inbox`, 'the sign-in lands in the inbox');
    await run.waitForLog(`[sync] ${shown.email}: full sync complete`);
    await j.page.reload();
    await j.see('#message-count-label', new RegExp(`^${shown.inbox} messages$`));
    await j.see(`${rows} >> nth=0`, 'Welcome to your demo mailbox');
    j.check(await j.page.locator(rows).count() >= 50, 'the inbox lists the generated messages');
    // The built-in files, not the repository's sources, are what the pages get.
    j.check(await j.page.evaluate(() => typeof window.htmx === 'object'), 'htmx is loaded');
    j.check(statics.length > 0 && statics.every((r) => r.startsWith('200 ')), `every static file answers (${statics.join(', ')})`);
    await j.page.evaluate(() => { window.__stillTheSamePage = true; });
    await j.page.click(`${rows} >> nth=0 >> .msg-subject`);
    await j.see('#msg-subject', 'Welcome to your demo mailbox');
    j.check(await j.page.evaluate(() => window.__stillTheSamePage === true), 'the message opened in place, not by a page load');
    // The terminal still shows the banner: the sync's routine lines went to the log file.
    j.check(run.logLines(`[sync] ${shown.email}: syncing mailbox INBOX`).length === 1, 'the log file has the sync lines');
    j.check(!/\[sync\]|\[http\]/.test(run.afterBanner()), `no routine line follows the banner:\n${run.afterBanner().slice(0, 500)}`);
    j.check(/run\.sh: starting Quillmar/.test(run.output), 'run.sh said what it was doing before the banner');
    await j.screenshot('inbox');

    const pgid = run.child.pid;
    j.check(groupMembers(pgid).some((p) => /dovecot/.test(p)) && groupMembers(pgid).some((p) => /smtp_server\.py/.test(p)),
      'the demo Dovecot and SMTP server run beside the program');
    // The open inbox holds an event stream that would retry against the
    // stopped program; the newcomer leaves the page first.
    await j.page.goto('about:blank');
    const { code } = await run.interrupt();
    j.equal(code, 130, 'run.sh ends as interrupted');
    j.equal(groupMembers(pgid), [], 'no process of it is left');
    j.check(await refused(run.port), 'the page address no longer answers');
    j.equal(readdirSync(join(run.home, 'tmp')), [], 'the demo servers\' folders are removed');
    j.check(run.output.includes('demo stopped'), 'it says the demo stopped');
  });
}, { start: RunScript.start });
