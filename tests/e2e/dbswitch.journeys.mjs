// The administration console's database panel and cluster panel in the real
// program on the test MariaDB servers: testing targets, switching the running
// program to another database with its data while another browser keeps
// working, a copy from SQLite refused with its reason, and a cluster of one
// web and two worker processes whose panel follows a worker that dies.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Program, seedMailbox, smallMailbox, suite } from './harness.mjs';


function stateFile(name) {
  const kv = {};
  const text = readFileSync(join(process.env.QM_TEST_STATE, `${name}.env`), 'utf8');
  for (const line of text.split('\n')) {
    const m = line.match(/^([A-Z_0-9]+)=(.*)$/);
    if (m) kv[m[1]] = m[2].replace(/^"(.*)"$/, '$1');
  }
  return { host: kv.MARIADB_HOST, port: Number(kv.MARIADB_PORT), user: kv.MARIADB_USER, pass: kv.MARIADB_PASS };
}

const first = stateFile('mariadb');
const second = stateFile('mariadb_second');

// Runs SQL on a test server; answers the rows as tab-separated text.
function sql(server, text, db) {
  const args = ['--no-defaults', '-N', '-B', `-u${server.user}`, `-p${server.pass}`, `-h${server.host}`, `-P${server.port}`];
  if (db) args.push(db);
  return execFileSync('mariadb', [...args, '-e', text], { encoding: 'utf8' }).trim();
}

function freshDatabase(server, name) {
  sql(server, `DROP DATABASE IF EXISTS \`${name}\`; CREATE DATABASE \`${name}\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci`);
  return name;
}

const tag = String(process.pid);
const sourceDb = freshDatabase(first, `qm_e2e_src_${tag}`);
const targetDb = freshDatabase(second, `qm_e2e_dst_${tag}`);
const clusterDb = freshDatabase(first, `qm_e2e_cluster_${tag}`);

function mariadbEnv(server, name, extra = {}) {
  return { DB_HOST: server.host, DB_PORT: String(server.port), DB_USER: server.user, DB_PASS: server.pass, DB_NAME: name, ...extra };
}

// The administration page, where both panels are.
async function openPanels(j, program, page = j.page) {
  await page.goto(program.url('/settings/admin'));
  await page.locator('#admin-database-panel').waitFor();
}

async function signedIn(j, prefix, program = j.program, page = j.page) {
  const user = await j.newUser(prefix);
  await seedMailbox(j.dovecot, user.email, smallMailbox(user.email));
  await page.goto(program.url('/login'));
  await page.fill('#email', user.email);
  await page.fill('#password', user.password);
  await Promise.all([page.waitForURL((u) => u.pathname !== '/login', { timeout: 30000 }), page.click('#submit-btn')]);
  return user;
}

async function fillTarget(page, target) {
  for (const [id, value] of Object.entries({ host: target.host, port: String(target.port), name: target.name, user: target.user, pass: target.pass })) {
    await page.fill(`#db-${id}`, value);
  }
}


suite('dbswitch', (s) => {
  s.env = mariadbEnv(first, sourceDb);

  s.journey('the administrator tests targets, then switches with the data while another browser pages and stars', async (j) => {
    // Starting the real-time loop is refused while the switch runs, as it should be.
    j.allow({ path: '/api/sync/start', status: 503 });
    const user = await signedIn(j, 'dbadmin');
    await j.program.waitForLog(`[sync] ${user.email}: full sync complete`);
    await openPanels(j, j.program);
    await j.see('#db-current', `${first.host}:${first.port}/${sourceDb}`);
    await j.see('#cluster-content', 'Single server');
    j.equal(await j.page.inputValue('#db-pass'), '', 'the password is never filled in');

    const target = { host: second.host, port: second.port, name: targetDb, user: second.user, pass: second.pass };
    await fillTarget(j.page, { ...target, pass: 'wrong-password' });
    await j.page.click('#db-test');
    await j.see('#db-status', /✗ .*Access denied/);
    await j.screenshot('wrong password');
    await fillTarget(j.page, { ...target, name: 'bad`name' });
    await j.page.click('#db-test');
    await j.see('#db-status', '✗ database name "bad`name" is not allowed');
    await fillTarget(j.page, target);
    await j.page.click('#db-test');
    await j.see('#db-status', '✓ Connection OK — ready to switch.');

    // Another browser works in the mailbox all through the switch.
    const other = await j.newBrowser();
    await j.signIn(user, { page: other.page });
    // Signing in synchronises again; no switch starts while that runs.
    await j.program.waitForLog(`[sync] ${user.email}: full sync complete`, { count: 2 });
    await other.page.goto(j.program.url(`/mailbox/${encodeURIComponent(user.email)}/inbox`));
    await other.page.locator('#message-list [data-message-id]').first().waitFor();
    const starredBefore = sql(first, `SELECT message_id FROM message_flags WHERE email = '${user.email}' AND is_starred = 1`, sourceDb)
      .split('\n').filter(Boolean);
    const stars = new Map(); // message id -> times toggled
    let stop = false;
    let problems = [];
    const worker = (async () => {
      for (let k = 0; !stop; k++) {
        const rowsNow = other.page.locator('#message-list [data-message-id]');
        const n = await rowsNow.count();
        const row = rowsNow.nth(k % n);
        const id = await row.getAttribute('data-message-id');
        const answered = other.page.waitForResponse((r) => r.url().includes('/api/messages/star'), { timeout: 60000 });
        await row.locator('.star-btn').click();
        const res = await answered;
        if (res.status() !== 200) problems.push(`star answered ${res.status()}`);
        stars.set(id, (stars.get(id) || 0) + 1);
        // Paging: now and then the list is loaded again from the server.
        if (k % 5 === 4) {
          await other.page.reload();
          await other.page.locator('#message-list [data-message-id]').first().waitFor();
        }
      }
    })();
    await j.waitFor(() => [...stars.values()].reduce((a, b) => a + b, 0) >= 3, 'the other browser is starring');

    await j.page.click('#db-apply');
    await j.see('#db-modal-title', 'Switch database?');
    await j.see('#db-modal-body', `Switch this installation to ${target.host}:${target.port}/${targetDb}.`);
    await j.see('#db-modal-body', `transfer all data from ${sourceDb} to the new database`);
    j.check(await j.page.isChecked('#db-transfer'), 'the copy is offered, checked');
    await j.screenshot('switch dialog');
    await j.page.click('#db-modal-ok');
    await j.see('#db-status', /✓ Switched to .* rows copied in \d+s\. You may need to refresh other tabs\./, { timeout: 120000 });
    await j.see('#db-current', `${second.host}:${second.port}/${targetDb}`);
    const toggledAtSwitch = [...stars.values()].reduce((a, b) => a + b, 0);
    await j.waitFor(() => [...stars.values()].reduce((a, b) => a + b, 0) >= toggledAtSwitch + 3, 'starring goes on after the switch');
    stop = true;
    await worker;
    j.equal(problems, [], 'every star was answered 200');

    // Every toggle is in the new database, none lost.
    const starred = new Set(starredBefore);
    for (const [id, n] of stars) if (n % 2 === 1) { if (starred.has(id)) starred.delete(id); else starred.add(id); }
    const starredNow = [...starred];
    const inTarget = sql(second, `SELECT message_id FROM message_flags WHERE email = '${user.email}' AND is_starred = 1 ORDER BY message_id`, targetDb)
      .split('\n').filter(Boolean);
    j.equal(inTarget, starredNow.sort((a, b) => Number(a) - Number(b)), 'the starred messages in the new database');
    j.check(j.program.logLines('[admin-db] switch complete').length === 1, 'the program logged the switch');

    // The page works on the new database.
    await other.page.goto(j.program.url(`/mailbox/${encodeURIComponent(user.email)}/starred`));
    await other.page.locator('#message-list [data-message-id]').first().waitFor();
    const shown = new Set(await other.page.$$eval('#message-list [data-message-id]', (els) => els.map((e) => e.dataset.messageId)));
    const wrong = [...stars.keys()].filter((id) => shown.has(id) !== starred.has(id));
    j.equal(wrong, [], 'the starred list read from the new database shows exactly the messages left starred');
    await j.screenshot('other browser after the switch', other.page);
  });

  s.journey('on the built-in SQLite database the console names its file, offers no copy, says a missing target will be created, and says when the switch is done', async (j) => {
    j.allow({ path: '/api/sync/start', status: 503 });
    const program = await Program.start({
      binary: process.env.QM_PROGRAM, dovecot: j.dovecot, logFile: join(process.env.QM_E2E_OUT, 'dbswitch', 'sqlite-program.log'),
    });
    try {
      const admin = await signedIn(j, 'sqliteadm', program);
      // A switch is refused while a synchronisation runs, as the sign-in's does.
      await program.waitForLog(`[sync] ${admin.email}: full sync complete`);
      await openPanels(j, program);
      await j.see('#db-current', /^SQLite file \/.+\.db$/);
      const name = `qm_e2e_fromsqlite_${tag}`;
      sql(second, `DROP DATABASE IF EXISTS \`${name}\``);
      const target = { host: second.host, port: second.port, name, user: second.user, pass: second.pass };
      await fillTarget(j.page, target);
      await j.page.click('#db-test');
      await j.see('#db-status', `✓ Connection OK — database ${name} does not exist yet and will be created by the switch.`);
      await j.page.click('#db-apply');
      await j.see('#db-no-copy', 'cannot be copied into another database');
      j.equal(await j.page.locator('#db-transfer').count(), 0, 'no copy is offered');
      await j.screenshot('no copy offered');
      // The session ends with the database it was kept in: the page says so.
      j.allow({ path: '/api/admin/db-config/migration-status', status: 401 });
      await j.page.click('#db-modal-ok');
      await j.see('#db-status', `✓ Switched to ${second.host}/${name}. This session belonged to the previous database`, { timeout: 60000 });
      await j.screenshot('switched');
      j.equal(sql(second, `SELECT COUNT(*) FROM users`, name), '0', 'the new database started empty');
      await j.page.click('#db-status a[href="/login"]');
      await j.page.waitForURL((u) => u.pathname === '/login');
      await j.page.fill('#email', admin.email);
      await j.page.fill('#password', admin.password);
      await Promise.all([j.page.waitForURL((u) => u.pathname !== '/login', { timeout: 30000 }), j.page.click('#submit-btn')]);
      j.equal(sql(second, `SELECT COUNT(*) FROM users`, name), '1', 'signing in again makes the account in the new database');
    } finally {
      // The inbox the sign-in opened is still loading its sidebar: the page
      // lets go of this program before it stops.
      await j.page.goto('about:blank');
      await program.stop();
    }
  });

  s.journey('the cluster panel shows a web node and two workers, and a worker that dies hands its shard over', async (j) => {
    const out = join(process.env.QM_E2E_OUT, 'dbswitch');
    const start = (name, extra) => Program.start({
      binary: process.env.QM_PROGRAM, dovecot: j.dovecot, logFile: join(out, `cluster-${name}.log`),
      env: mariadbEnv(first, clusterDb, { CLUSTER_SHARD_COUNT: '2', ...extra }),
    });
    const web = await start('web', { CLUSTER_ROLE: 'web' });
    const w0 = await start('worker0', { CLUSTER_ROLE: 'worker', CLUSTER_SHARD_INDEX: '0' });
    const w1 = await start('worker1', { CLUSTER_ROLE: 'worker', CLUSTER_SHARD_INDEX: '1' });
    try {
      await signedIn(j, 'clusteradm', web);
      await openPanels(j, web);
      const nodeRows = '#cluster-content tr[data-node]';
      await j.waitFor(async () => (await j.page.locator(nodeRows).count()) === 3, 'three nodes are listed', { timeout: 30000 });
      await j.see('#cluster-badge', 'HEALTHY');
      const w1id = sql(first, `SELECT node_id FROM cluster_nodes WHERE shard_index = 1 AND role = 'worker'`, clusterDb);
      j.check(w1id.length > 0, `worker 1 registered as ${w1id}`);
      await j.see('#cluster-content tr[data-shard="0"]', '● live');
      await j.see('#cluster-content tr[data-shard="1"]', w1id);
      const w0row = sql(first, `SELECT node_id FROM cluster_nodes WHERE shard_index = 0 AND role = 'worker'`, clusterDb);
      await j.see('#cluster-content tr[data-shard="0"]', w0row);
      await j.see(`#cluster-content tr[data-node="${w1id}"]`, /just now|\ds ago/);
      await j.screenshot('healthy');

      // Worker 1 dies without a word; once its heartbeat is stale its shard is served by worker 0.
      w1.child.kill('SIGKILL');
      await w1.exited;
      await j.see(`#cluster-content tr[data-node="${w1id}"]`, '● down', { timeout: 90000 });
      await j.see('#cluster-content tr[data-shard="1"]', '● adopted', { timeout: 15000 });
      await j.see('#cluster-content tr[data-shard="1"]', `${w0row} (failover)`);
      await j.see('#cluster-badge', 'FAILOVER ACTIVE');
    } finally {
      for (const p of [w1, w0, web]) await p.stop().catch(() => {});
    }
  });
});
