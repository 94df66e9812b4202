// The test SMTP server (scripts/services/smtp.sh): its facts and the
// messages it received, read back from its events file.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { envFileOrNull } from './env_file.mjs';

export function smtpEnv(stateDir = process.env.QM_TEST_STATE) {
  const kv = envFileOrNull(join(stateDir, 'smtp.env'));
  if (!kv) return null;
  return {
    host: kv.SMTP_HOST,
    plainPort: Number(kv.SMTP_PLAIN_PORT),
    starttlsPort: Number(kv.SMTP_STARTTLS_PORT),
    events: kv.SMTP_EVENTS,
    password: kv.SMTP_PASSWORD,
    badPassword: kv.SMTP_BAD_PASSWORD,
  };
}

// Every recorded event, in order.
export function smtpEvents(env) {
  const out = [];
  for (const line of readFileSync(env.events, 'utf8').split('\n')) {
    if (!line) continue;
    try { out.push(JSON.parse(line)); } catch { /* a line being written */ }
  }
  return out;
}

// The messages from `mailFrom`: { rcpts, raw, accepted }.
export function smtpMessagesFrom(env, mailFrom) {
  return smtpEvents(env)
    .filter((e) => e.event === 'data' && e.mail_from === mailFrom)
    .map((e) => ({ rcpts: e.rcpts, raw: Buffer.from(e.content || '', 'base64').toString('latin1'), accepted: e.accepted }));
}

// The parts of a MIME message, depth first: { headers (lower-case names), body }.
export function mimeParts(raw) {
  const split = (text) => {
    const at = text.indexOf('\r\n\r\n');
    const head = at < 0 ? text : text.slice(0, at);
    const body = at < 0 ? '' : text.slice(at + 4);
    const headers = {};
    for (const line of head.replace(/\r\n[ \t]+/g, ' ').split('\r\n')) {
      const m = line.match(/^([^:]+):\s*(.*)$/);
      if (m) headers[m[1].toLowerCase()] = m[2];
    }
    return { headers, body };
  };
  const out = [];
  const walk = (text) => {
    const part = split(text);
    out.push(part);
    const type = part.headers['content-type'] || '';
    const b = type.match(/boundary="?([^";]+)"?/i);
    if (!/^multipart\//i.test(type) || !b) return;
    const pieces = part.body.split(`--${b[1]}`);
    for (const piece of pieces.slice(1)) {
      if (piece.startsWith('--')) break;
      walk(piece.replace(/^\r\n/, '').replace(/\r\n$/, ''));
    }
  };
  walk(raw);
  return out;
}
