// The sign-in page's choice of where to go after signing in, run on the
// page script itself: only a path of this site is followed.
//   node --test tests/e2e/login_next.test.mjs
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

const source = readFileSync(new URL('../../web/static/js/login.js', import.meta.url), 'utf8');
const window = {};
vm.runInNewContext(source, { window, URL, URLSearchParams });
const { postSignInTarget } = window.Quillmar.login;

const ORIGIN = 'http://127.0.0.1:5174';
const EMAIL = 'ann+x@example.test';
const INBOX = '/mailbox/ann%2Bx%40example.test/inbox';
const target = (next) => postSignInTarget(next === undefined ? '' : `?next=${encodeURIComponent(next)}`, EMAIL, ORIGIN);

test('paths of the site are followed with their query and fragment', () => {
  for (const [next, want] of [
    ['/settings', '/settings'],
    ['/mailbox/ann%40example.test/inbox?page=2', '/mailbox/ann%40example.test/inbox?page=2'],
    ['/settings?tab=filters#top', '/settings?tab=filters#top'],
    ['/', '/'],
    ['/a/../settings', '/settings'],
  ]) {
    assert.equal(target(next), want, next);
  }
});

test('everything that could leave the site opens the inbox instead', () => {
  for (const next of [
    undefined, '', '//evil.example', '/\\evil.example', '/%2F%2Fevil.example', '/%2f/evil.example',
    '/%5Cevil.example', '/%5cevil.example', '/\t/evil.example', '/\n/evil.example', '/x\ty', '/x\ny', '/x\u0000',
    '/x\u007f', '/%09/evil.example', '/%0A', 'https://evil.example/', 'http://127.0.0.1:5174/settings',
    'javascript:alert(1)', 'evil.example', ' /settings', '/%E0%A4%A', '\\\\evil.example',
    // Shapes that only resolving shows to be another host.
    '/..//evil.example', '/./\\evil.example', '/a/../..//evil.example', '/%2e%2e//evil.example', '/%2E//evil.example',
    '/.//evil.example', '/a/..//evil.example', '/a/%2e%2e//evil.example', '/./%5Cevil.example',
  ]) {
    assert.equal(target(next), INBOX, JSON.stringify(next));
  }
});

test('an unencoded next in the address counts the same', () => {
  assert.equal(postSignInTarget('?next=//evil.example', EMAIL, ORIGIN), INBOX);
  assert.equal(postSignInTarget('?next=/settings&x=1', EMAIL, ORIGIN), '/settings');
});
