// Mailboxes to seed, built from a fixed seed so every run has the same mail.
// Each message carries its facts beside its raw text, so a journey derives
// the counts it expects from the fixture instead of restating numbers.
//   folders: { 'INBOX': [message...], 'Work/Reports': [...] }
//   message: { folder, from, fromName, to, subject, date (Date), seen, flagged, messageId, raw }

const WORDS = ('invoice meeting report quarterly budget travel lunch release review draft contract ' +
  'update newsletter offer ticket account security password delivery order shipping ' +
  'holiday schedule project roadmap design feedback survey welcome reminder urgent').split(' ');

// mulberry32: small, fast and the same everywhere.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function rfc2822(d) {
  const days = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
  const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  const p = (n) => String(n).padStart(2, '0');
  return `${days[d.getUTCDay()]}, ${d.getUTCDate()} ${months[d.getUTCMonth()]} ${d.getUTCFullYear()} ` +
    `${p(d.getUTCHours())}:${p(d.getUTCMinutes())}:${p(d.getUTCSeconds())} +0000`;
}

export function rawMessage({ from, fromName, to, subject, date, messageId, body }) {
  return [
    `From: ${fromName ? `"${fromName}" ` : ''}<${from}>`,
    `To: <${to}>`,
    `Subject: ${subject}`,
    `Date: ${rfc2822(date)}`,
    `Message-ID: <${messageId}>`,
    'MIME-Version: 1.0',
    'Content-Type: text/plain; charset=utf-8',
    '',
    body,
    '',
  ].join('\r\n');
}

function build(to, plan, seed, tag, special = []) {
  const r = rng(seed);
  const pick = (list) => list[Math.floor(r() * list.length)];
  const senders = Array.from({ length: 40 }, (_, i) => ({ from: `sender${i}@example${i % 7}.test`, fromName: `Sender ${i}` }));
  const folders = {};
  const start = Date.UTC(2025, 0, 1);
  let n = 0;
  for (const [folder, count] of Object.entries(plan)) {
    folders[folder] = [];
    for (let i = 0; i < count; i++) {
      const s = special[n] || {};
      const who = pick(senders);
      const words = Array.from({ length: 2 + Math.floor(r() * 4) }, () => pick(WORDS));
      const m = {
        folder,
        from: s.from || who.from,
        fromName: s.fromName || who.fromName,
        to,
        subject: s.subject || words.join(' '),
        // Later fixture messages are newer, one to ninety minutes apart.
        date: new Date(start + n * 3_600_000 + Math.floor(r() * 90) * 60_000),
        // What the user sent they have read.
        seen: s.seen ?? (folder === 'Sent' || r() < 0.6),
        flagged: s.flagged ?? r() < 0.1,
        messageId: `${tag}-${n}@fixture.test`,
      };
      m.raw = rawMessage({ ...m, body: `Message ${n} of the ${tag} fixture.\r\n\r\n${words.join(' ')}.` });
      folders[folder].push(m);
      n++;
    }
  }
  return { to, folders, all: Object.values(folders).flat() };
}

// About sixty messages in a few folders, with a sender and a two-word subject
// phrase that searches can count on.
export function smallMailbox(to) {
  const plan = { INBOX: 30, Archive: 8, Work: 8, 'Work/Reports': 5, Travel: 4, Sent: 3, Junk: 2 };
  const special = [];
  // Nora writes four messages: three in the inbox, one in Archive.
  for (const i of [2, 11, 23, 33]) special[i] = { from: 'nora@quist.example', fromName: 'Nora Quist' };
  for (const i of [5, 17]) special[i] = { subject: 'Planning the garden party' };
  special[29] = { subject: 'Newest unread message', seen: false };
  return build(to, plan, 1501, 'small', special);
}

// Thousands of messages for progress and paging: most in the inbox.
export function largeMailbox(to, count = 5000) {
  const archive = Math.floor(count / 10);
  return build(to, { INBOX: count - archive, Archive: archive }, 1502, 'large');
}
