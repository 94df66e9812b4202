// The real program, started per suite: a temporary data folder with its own
// SQLite database, the suite's Dovecot as its mail server, a free port on
// 127.0.0.1. Its log goes to <out>/program.log.
import { spawn } from 'node:child_process';
import { createWriteStream, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitUntil } from './wait.mjs';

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

// Sanitizer reports are faults of the program, whatever the journeys saw.
const FAULT = /ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:/;

export class Program {
  // options.env: further environment variables (they win over the defaults).
  static async start(options) {
    // The free port may be taken between asking and listening: try another.
    for (let attempt = 1; ; attempt++) {
      try {
        return await Program.startOnce(options);
      } catch (e) {
        if (attempt === 3 || !/\[desktop\] listen:/.test(e.message)) throw e;
      }
    }
  }

  static async startOnce({ binary, dovecot, logFile, env = {} }) {
    const dir = mkdtempSync(join(tmpdir(), 'qm-e2e-program-'));
    const port = await freePort();
    const p = new Program(dir, port);
    const log = createWriteStream(logFile, { flags: 'a' });
    p.child = spawn(binary, [], {
      // A folder of its own: no setup.json, dbconfig.json or web/static of the tree.
      cwd: dir,
      env: {
        ...process.env,
        JWT_SECRET: 'e2e-session-secret-0123456789abcdef',
        DB_NAME: 'sqlite',
        SQLITE_PATH: join(dir, 'quillmar.db'),
        ATTACHMENT_DIR: join(dir, 'attachments'),
        PORT: String(port),
        DOMAIN: '127.0.0.1',
        ORIGIN: `http://127.0.0.1:${port}`,
        IMAP_HOST: dovecot.host,
        IMAP_PORT: String(dovecot.tlsPort),
        IMAP_TLS: 'true',
        // The test CA signs Dovecot's certificate; the program verifies it
        // through OpenSSL's default trust file.
        SSL_CERT_FILE: dovecot.caFile,
        ...env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    p.output = '';
    const tap = (chunk) => {
      const text = chunk.toString();
      p.output += text;
      log.write(text);
    };
    p.child.stdout.on('data', tap);
    p.child.stderr.on('data', tap);
    p.exited = new Promise((resolve) => p.child.on('exit', (code, signal) => {
      log.end();
      resolve({ code, signal });
    }));
    const ready = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`program did not start:\n${p.output.slice(-2000)}`)), 60000);
      const watch = () => {
        if (p.output.includes(`serving on http://127.0.0.1:${port}/`)) {
          clearTimeout(timer);
          resolve();
        }
      };
      p.child.stdout.on('data', watch);
      p.child.stderr.on('data', watch);
      p.exited.then(({ code, signal }) => {
        clearTimeout(timer);
        rmSync(dir, { recursive: true, force: true });
        reject(new Error(`program exited (${code ?? signal}) before serving:\n${p.output.slice(-2000)}`));
      });
    });
    await ready;
    return p;
  }

  constructor(dir, port) {
    this.dir = dir;
    this.port = port;
    this.base = `http://127.0.0.1:${port}`;
  }

  url(path = '/') {
    return this.base + path;
  }

  // Log lines so far that contain the text.
  logLines(text) {
    return this.output.split('\n').filter((l) => l.includes(text));
  }

  // Waits until the log holds `count` lines containing the text (a full
  // synchronisation ends with "[sync] <email>: full sync complete").
  async waitForLog(text, { count = 1, timeout = 120000 } = {}) {
    await waitUntil(() => this.logLines(text).length >= count, `the program logs ${JSON.stringify(text)}`, { timeout });
  }

  // Stops the program and removes its data folder; the sanitizer reports it
  // printed, if any, come back as a list of lines.
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    const { code, signal } = await this.exited;
    rmSync(this.dir, { recursive: true, force: true });
    const faults = this.output.split('\n').filter((l) => FAULT.test(l));
    return { code, signal, faults };
  }
}
