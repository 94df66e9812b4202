// The suite's Dovecot (scripts/services/dovecot.sh, the CTest services
// fixture): its facts, users of the journeys' own, mail put in behind the
// program's back, and what Dovecot itself counts.
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import {
  closeSync, fstatSync, mkdirSync, mkdtempSync, openSync, readSync, rmSync, utimesSync, writeFileSync, writeSync,
} from 'node:fs';

import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { envFileOrNull } from './env_file.mjs';
import { waitUntil } from './wait.mjs';

const run = promisify(execFile);

// The facts dovecot.sh wrote, or null when the fixture did not run.
export function dovecotEnv(stateDir = process.env.QM_TEST_STATE) {
  const kv = envFileOrNull(join(stateDir, 'dovecot.env'));
  if (!kv) return null;
  return {
    host: kv.DOVECOT_HOST,
    port: Number(kv.DOVECOT_PORT),
    tlsPort: Number(kv.DOVECOT_TLS_PORT),
    caFile: kv.DOVECOT_CA_FILE,
    conf: kv.DOVECOT_CONF,
    lmtpSocket: kv.DOVECOT_LMTP_SOCKET,
    usersFile: kv.DOVECOT_USERS_FILE,
  };
}

// The password field and an ignored comment field are written with one fixed
// width, so that a password change rewrites its line in place and never
// disturbs lines other suites append at the same time.
const FIELD_WIDTH = 96;

function userLine(email, password) {
  const pw = `{PLAIN}${password}`;
  if (pw.length + 1 > FIELD_WIDTH || /[:\n]/.test(password)) throw new Error(`unusable test password ${password}`);
  return `${email}:${pw}:::${'x'.repeat(FIELD_WIDTH - pw.length - 1)}:::`;
}

// One IMAP LOGIN on the plain port: true when Dovecot accepts it.
export function imapLogin(dv, email, password) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(dv.port, dv.host);
    let buf = '';
    let sent = false;
    const done = (v, err) => {
      sock.destroy();
      if (err) reject(err);
      else resolve(v);
    };
    sock.setTimeout(10000, () => done(null, new Error('imap login probe timed out')));
    sock.on('error', (e) => done(null, e));
    sock.on('data', (d) => {
      buf += d.toString('latin1');
      if (!sent && buf.includes('\r\n')) {
        sent = true;
        const q = (s) => `"${s.replace(/["\\]/g, '\\$&')}"`;
        sock.write(`a1 LOGIN ${q(email)} ${q(password)}\r\n`);
      }
      const m = buf.match(/^a1 (OK|NO|BAD)/m);
      if (m) {
        sock.end('a2 LOGOUT\r\n');
        done(m[1] === 'OK');
      }
    });
  });
}

let userSeq = 0;
// A new passwd-file user nobody else uses; resolves once Dovecot accepts it.
export async function addUser(dv, prefix = 'e2e', password = `pw-${randomBytes(4).toString('hex')}`) {
  const email = `${prefix}-${process.pid}-${++userSeq}-${randomBytes(2).toString('hex')}@example.test`;
  const fd = openSync(dv.usersFile, 'a');
  try {
    writeSync(fd, userLine(email, password) + '\n');
  } finally {
    closeSync(fd);
  }
  await waitUntil(() => imapLogin(dv, email, password), `Dovecot accepts the new user ${email}`);
  return { email, password };
}

// Changes a user's password in Dovecot, as an administrator would; resolves
// once the new one is accepted and the old one refused.
export async function setPassword(dv, user, newPassword) {
  const fd = openSync(dv.usersFile, 'r+');
  try {
    const size = fstatSync(fd).size;
    const bytes = Buffer.alloc(size);
    readSync(fd, bytes, 0, size, 0);
    const text = bytes.toString('latin1');
    const at = text.indexOf(`\n${user.email}:`) + 1 || (text.startsWith(`${user.email}:`) ? 0 : -1);
    if (at < 0) throw new Error(`${user.email} is not in the passwd-file`);
    writeSync(fd, userLine(user.email, newPassword), at, 'latin1');
  } finally {
    closeSync(fd);
  }
  const old = user.password;
  user.password = newPassword;
  // Dovecot re-reads the file when its modification time moves; a change
  // within the second of its last read needs the time moved on.
  let bump = 1;
  await waitUntil(async () => {
    if ((await imapLogin(dv, user.email, newPassword)) && !(await imapLogin(dv, user.email, old))) return true;
    const t = Date.now() / 1000 + bump++;
    utimesSync(dv.usersFile, t, t);
    return false;
  }, `Dovecot takes the new password of ${user.email}`);
}

export async function doveadm(dv, args) {
  const { stdout } = await run('doveadm', ['-c', dv.conf, ...args], { maxBuffer: 64 << 20 });
  return stdout;
}

// Dovecot's own counts: { folder: { messages, unseen } }.
export async function mailboxStatus(dv, email) {
  const out = await doveadm(dv, ['-f', 'tab', 'mailbox', 'status', '-u', email, 'messages unseen', '*']);
  const lines = out.trim().split('\n');
  const header = lines.shift().split('\t');
  const result = {};
  for (const line of lines) {
    const cells = line.split('\t');
    const row = Object.fromEntries(header.map((h, i) => [h, cells[i]]));
    result[row.mailbox] = { messages: Number(row.messages), unseen: Number(row.unseen) };
  }
  return result;
}

// Puts a whole mailbox fixture (mailbox_fixture.mjs) into the user's account
// in one doveadm import of a Maildir tree: seconds even for thousands. With
// `arrivals`, each message arrives at its date (a Maildir's arrival is its
// file's time), as the list orders by arrival.
export async function seedMailbox(dv, email, fixture, { arrivals = false } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'qm-e2e-seed-'));
  try {
    let n = 0;
    for (const [folder, messages] of Object.entries(fixture.folders)) {
      const base = folder === 'INBOX' ? dir : join(dir, ...folder.split('/'));
      for (const sub of ['cur', 'new', 'tmp']) mkdirSync(join(base, sub), { recursive: true });
      messages.forEach((m, i) => {
        const flags = [m.flagged ? 'F' : '', m.seen ? 'S' : ''].join('');
        // Names sort in the fixture's order, which becomes the UID order.
        const file = join(base, 'cur', `${String(1_000_000_000 + n++)}.M${i}P${process.pid}.e2e:2,${flags}`);
        writeFileSync(file, m.raw);
        if (arrivals) utimesSync(file, m.date, m.date);
      });
    }
    await run('chmod', ['-R', 'a+rwX', dir]);
    await doveadm(dv, ['-o', 'mail_fsync=never', 'import', '-u', email, `maildir:${dir}:LAYOUT=fs`, '', 'all']);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Delivers messages to one recipient over LMTP, one transaction each: the way
// new mail reaches an inbox.
export function lmtpDeliver(dv, to, messages) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(dv.lmtpSocket);
    const queue = [];
    const send = (line) => sock.write(line + '\r\n');
    queue.push(['LHLO e2e.test', 250]);
    for (const raw of messages) {
      queue.push([`MAIL FROM:<e2e@example.test>`, 250], [`RCPT TO:<${to}>`, 250], ['DATA', 354]);
      const body = raw.replace(/\r?\n/g, '\r\n').replace(/^\./gm, '..');
      queue.push([body + (body.endsWith('\r\n') ? '' : '\r\n') + '.', 250]);
    }
    queue.push(['QUIT', 221]);
    let buf = '';
    let expect = 220;
    sock.setTimeout(30000, () => (sock.destroy(), reject(new Error('LMTP timed out'))));
    sock.on('error', reject);
    sock.on('data', (d) => {
      buf += d.toString('latin1');
      let m;
      while ((m = buf.match(/^(\d{3})([ -])[^\r\n]*\r\n/))) {
        buf = buf.slice(m[0].length);
        if (m[2] === '-') continue;
        if (Number(m[1]) !== expect) {
          sock.destroy();
          return reject(new Error(`LMTP answered ${m[0].trim()}, expected ${expect}`));
        }
        const next = queue.shift();
        if (!next) {
          sock.end();
          return resolve();
        }
        send(next[0]);
        expect = next[1];
      }
    });
  });
}
