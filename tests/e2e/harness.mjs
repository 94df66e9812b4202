// The browser journey harness: everything a journey suite imports.
export { suite } from './lib/journey.mjs';
export { addUser, doveadm, dovecotEnv, imapLogin, lmtpDeliver, mailboxStatus, seedMailbox, setPassword } from './lib/dovecot.mjs';
export { largeMailbox, rawMessage, smallMailbox } from './lib/mailbox_fixture.mjs';
export { Program } from './lib/program.mjs';
export { waitUntil } from './lib/wait.mjs';
