#!/usr/bin/env node
// Local HTTPS stand-in for the Quenbrastile data service. The dev build, the tests and the
// demo point the app at it; README.md describes its options, routes and the test API.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { Router } from './lib/router.mjs';
import { Store, kDataVersion } from './lib/store.mjs';
import { kDefaultSeed, seedProfileState } from './data/demo.mjs';
import * as testControl from './modules/test-control.mjs';
import * as health from './modules/health.mjs';
import * as accounts from './modules/accounts.mjs';
import * as profiles from './modules/profiles.mjs';
import * as images from './modules/images.mjs';
import * as updates from './modules/updates.mjs';
import * as companion from './modules/companion.mjs';
import * as parties from './modules/parties.mjs';
import * as realtime from './modules/realtime.mjs';
import * as bench from './modules/bench.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '..', '..');

// Order matters for hooks: test control first, so forced answers and the request log see
// every request before sessions are resolved.
const kModules = [testControl, health, accounts, profiles, images, parties, realtime, companion, updates];

export const kDefaultPort = 47831;
export const kDefaultVerificationCode = '123456';

function usage() {
  return `usage: node server.mjs [--port N] [--certs DIR] [--data FILE] [--reset] [--anchor ISO-DATE]
                      [--public-origin URL] [--verification-code DIGITS] [--seed TEXT] [--bench]`;
}

function readOptions(argv) {
  const { values } = parseArgs({
    args: argv,
    options: {
      port: { type: 'string', default: String(kDefaultPort) },
      certs: { type: 'string', default: path.join(repoRoot, 'build', 'dev-certs') },
      data: { type: 'string', default: path.join(repoRoot, 'build', 'dev-service', 'data.json') },
      reset: { type: 'boolean', default: false },
      anchor: { type: 'string' },
      'public-origin': { type: 'string' },
      'verification-code': { type: 'string', default: kDefaultVerificationCode },
      seed: { type: 'string', default: kDefaultSeed },
      bench: { type: 'boolean', default: false },
      help: { type: 'boolean', default: false },
    },
    strict: true,
  });
  const port = Number(values.port);
  if (!/^[0-9]+$/.test(values.port) || port > 65535) throw new Error(`--port must be 0 to 65535\n${usage()}`);
  if (!/^[0-9]{6}$/.test(values['verification-code'])) throw new Error('--verification-code must be six digits');
  if (values.anchor !== undefined && Number.isNaN(Date.parse(values.anchor))) throw new Error('--anchor must be a date');
  return { ...values, port };
}

// Certificates come from make-certs.sh, which does nothing when they already exist.
function loadCertificates(dir) {
  const files = ['ca.pem', 'server.pem', 'server.key'].map((f) => path.join(dir, f));
  if (!files.every((f) => fs.existsSync(f))) {
    execFileSync('bash', [path.join(here, 'make-certs.sh'), dir], { stdio: 'inherit' });
  }
  return { cert: fs.readFileSync(files[1]), key: fs.readFileSync(files[2]) };
}

// The anchor is the "now" the demo history is laid out against. It is saved with the data,
// so restarts show the same timestamps; a fresh start uses the current hour.
function anchorFrom(text) {
  const ms = text === undefined ? Date.now() : Date.parse(text);
  return Math.floor(ms / 3600_000) * 3600_000;
}

function makeSeed(seed, anchorText) {
  const anchorMs = anchorFrom(anchorText);
  return {
    version: kDataVersion,
    seed,
    anchorMs,
    settings: {
      requireVerification: false,
      renewAfterSeconds: 3600,
      sessionMaxAgeSeconds: 7 * 86400,
      syncStartsPerWindow: 4,
      syncWindowSeconds: 60,
    },
    users: {},
    sessions: {},
    verificationCodes: [],
    passwordResets: [],
    profiles: seedProfileState(seed, anchorMs),
  };
}

export async function startService(argv) {
  const options = readOptions(argv);
  if (options.help) {
    console.log(usage());
    return null;
  }
  const credentials = loadCertificates(path.resolve(options.certs));
  let anchorText = options.anchor;
  const store = new Store(path.resolve(options.data), () => makeSeed(options.seed, anchorText));
  store.open({ fresh: options.reset });

  const service = {
    store,
    config: { verificationCode: options['verification-code'] },
    origin: null,
    memory: null,
    log: (line) => console.log(line),
    error: (line) => console.error(line),
    now() {
      return Date.now() + this.memory.clockOffsetMs;
    },
    clearMemory() {
      this.memory = { attempts: new Map(), forced: [], requests: [], clockOffsetMs: 0 };
    },
    resetAll(anchor) {
      anchorText = anchor;
      this.clearMemory();
      this.realtime?.reset();
      store.reset();
    },
  };
  service.clearMemory();

  const router = new Router();
  // The benchmark answers sit before the profiles' own match route, which would refuse them.
  const modules = options.bench ? [bench, ...kModules] : kModules;
  for (const module of modules) module.register(router, service);

  const server = https.createServer({ ...credentials, keepAliveTimeout: 5000 }, (req, res) => {
    router.handle(req, res, service);
  });
  // The realtime stand-in's WebSocket shares this server, its origin and its certificate.
  server.on('upgrade', (req, socket, head) => realtime.upgrade(service, req, socket, head));
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(options.port, '127.0.0.1', resolve);
  });
  const port = server.address().port;
  service.origin = options['public-origin']?.replace(/\/+$/, '') ?? `https://127.0.0.1:${port}`;
  console.log(`dev-service listening on https://127.0.0.1:${port}`);
  console.log(`dev-service: data in ${store.file}; e-mail verification code ${service.config.verificationCode}`);
  return { server, service, port };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  startService(process.argv.slice(2))
    .then((started) => {
      if (!started) return;
      const stop = () => {
        // Upgraded realtime sockets are not the server's to close; end them first.
        started.service.realtime.close();
        started.server.close(() => process.exit(0));
        started.server.closeAllConnections();
      };
      process.on('SIGINT', stop);
      process.on('SIGTERM', stop);
    })
    .catch((err) => {
      console.error(`dev-service: ${err.message}`);
      process.exit(1);
    });
}
