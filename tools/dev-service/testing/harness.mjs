// Starts the stand-in as a child process on a free port with its own data file and
// certificates, and offers a small HTTPS client that trusts its test CA. Used by the
// stand-in's own tests; other test suites may use it too.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const kServerScript = path.resolve(here, '..', 'server.mjs');
export const kSessionCookie = '__Secure-neon-auth.session_token';

export function makeTempDir(prefix = 'dev-service-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function makeCerts(dir) {
  execFileSync('bash', [path.resolve(here, '..', 'make-certs.sh'), dir]);
  return fs.readFileSync(path.join(dir, 'ca.pem'));
}

// Starts a server and resolves once it printed its listening line.
export function startServer({ dataFile, certsDir, args = [] }) {
  const child = spawn(process.execPath, [kServerScript, '--port', '0', '--data', dataFile, '--certs', certsDir, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const output = [];
  return new Promise((resolve, reject) => {
    let buffer = '';
    const timer = setTimeout(() => {
      child.kill();
      reject(new Error(`dev-service did not start:\n${output.join('')}`));
    }, 15_000);
    child.stderr.on('data', (chunk) => output.push(chunk.toString()));
    child.stdout.on('data', (chunk) => {
      output.push(chunk.toString());
      buffer += chunk.toString();
      const match = /dev-service listening on https:\/\/127\.0\.0\.1:(\d+)/.exec(buffer);
      if (match) {
        clearTimeout(timer);
        resolve({ child, port: Number(match[1]), output });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`dev-service exited with ${code}:\n${output.join('')}`));
    });
  });
}

export async function stopServer(child) {
  if (child.exitCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await exited;
}

// One request; answers {status, headers, body, text, setCookies}. JSON bodies are parsed.
export function request(port, ca, method, pathText, { body, cookie, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? null : Buffer.from(JSON.stringify(body));
    const req = https.request(
      {
        host: '127.0.0.1',
        port,
        method,
        path: pathText,
        ca,
        agent: false,
        headers: {
          Accept: 'application/json',
          ...(payload ? { 'Content-Type': 'application/json', 'Content-Length': payload.length } : {}),
          ...(cookie ? { Cookie: `${kSessionCookie}=${cookie}` } : {}),
          ...headers,
        },
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const raw = Buffer.concat(chunks);
          const text = raw.toString('utf8');
          let parsed = null;
          if ((res.headers['content-type'] ?? '').startsWith('application/json') && text) parsed = JSON.parse(text);
          resolve({ status: res.statusCode, headers: res.headers, body: parsed, text, raw, setCookies: res.headers['set-cookie'] ?? [] });
        });
      },
    );
    req.on('error', reject);
    if (payload) req.write(payload);
    req.end();
  });
}

// The session cookie a response set: {token} for a new value, {removed: true} for a removal,
// or null when the response did not touch it.
export function sessionCookieOf(response) {
  for (const line of response.setCookies) {
    if (!line.startsWith(`${kSessionCookie}=`)) continue;
    const value = line.slice(kSessionCookie.length + 1).split(';')[0];
    const removed = /;\s*Max-Age=0/i.test(line) || value === '';
    return removed ? { removed: true, line } : { token: value, line };
  }
  return null;
}

// A running stand-in for one test file: `api(method, path, options)` talks to it.
export async function devService({ args = [] } = {}) {
  const dir = makeTempDir();
  const certsDir = path.join(dir, 'certs');
  const ca = makeCerts(certsDir);
  const dataFile = path.join(dir, 'data.json');
  let started = await startServer({ dataFile, certsDir, args });
  const service = {
    dir,
    dataFile,
    ca,
    get port() {
      return started.port;
    },
    get output() {
      return started.output.join('');
    },
    api: (method, pathText, options) => request(started.port, ca, method, pathText, options),
    async restart(extraArgs = []) {
      await stopServer(started.child);
      started = await startServer({ dataFile, certsDir, args: [...args, ...extraArgs] });
    },
    async stop() {
      await stopServer(started.child);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  return service;
}
