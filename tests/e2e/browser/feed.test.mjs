// A real browser on the feedferry page: it shows the file as text, follows a change within
// 2 s, does the same over https through a TLS-terminating proxy (socat with a throw-away
// certificate) with its feed on wss://, and says "Connection closed" once the server is gone.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const binary = process.argv[2];
const standinBinary = process.argv[3];
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'feedferry-browser-'));
const file = path.join(work, 'feed.txt');
let server;
let standin;
let proxy;
let context;

function fail(message) {
  throw new Error(message);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.once('connect', () => { c.destroy(); resolve(true); });
    c.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The suite's watchdog, which feedferry asks for its identity before it serves.
function startStandin() {
  return new Promise((resolve, reject) => {
    standin = spawn(standinBinary, ['--host', '127.0.0.1', '--watchdog-port', '0', '--discovery-port', '0', '--exit-on-eof'],
                    { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    const timer = setTimeout(() => reject(new Error('suite stand-in did not start')), 10000);
    standin.stdout.on('data', (chunk) => {
      out += chunk;
      const ready = /READY watchdog=(\S+)/.exec(out);
      if (ready) {
        clearTimeout(timer);
        resolve(ready[1]);
      }
    });
    standin.once('exit', () => reject(new Error('suite stand-in ended')));
  });
}

async function startServer(watchdog) {
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const child = spawn(binary, ['-addr', `127.0.0.1:${port}`, file],
                        { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, WATCHDOG_ADDRESS: watchdog } });
    let exited = false;
    child.once('exit', () => { exited = true; });
    child.stdout.resume();
    for (const end = Date.now() + 10000; Date.now() < end && !exited;) {
      if (await canConnect(port)) return { child, port };
      await sleep(25);
    }
    child.kill('SIGKILL');
  }
  fail('feedferry did not start');
}

async function waitForText(page, want, limitMs) {
  const start = Date.now();
  for (;;) {
    const text = await page.textContent('#fileData');
    if (text === want) return Date.now() - start;
    if (Date.now() - start > limitMs) fail(`expected ${JSON.stringify(want)} within ${limitMs} ms, page shows ${JSON.stringify(text)}`);
    await sleep(20);
  }
}

// https on a port of its own, relayed as plain TCP to feedferry.
async function startTlsProxy(target) {
  const key = path.join(work, 'key.pem');
  const cert = path.join(work, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
                           '-days', '1', '-subj', '/CN=127.0.0.1'], { stdio: 'ignore' });
  const port = await freePort();
  proxy = spawn('socat', [`OPENSSL-LISTEN:${port},bind=127.0.0.1,reuseaddr,fork,cert=${cert},key=${key},verify=0`,
                          `TCP:127.0.0.1:${target}`], { stdio: 'ignore' });
  for (const end = Date.now() + 10000; Date.now() < end;) {
    if (await canConnect(port)) return port;
    await sleep(25);
  }
  fail('TLS proxy did not start');
}

function moveForward(text) {
  fs.writeFileSync(file, text);
  const st = fs.statSync(file);
  fs.utimesSync(file, st.atime, new Date(st.mtimeMs + 2000));  // forward, whatever the clock granularity
}

async function main() {
  const first = 'first version\n</pre><script>window.injected = 1</script>\n';
  fs.writeFileSync(file, first);
  const started = await startServer(await startStandin());
  server = started.child;

  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    ignoreHTTPSErrors: true,  // the proxy's certificate is made up on the spot
  });
  const page = context.pages()[0] ?? await context.newPage();
  const messages = [];
  page.on('console', (m) => messages.push(m.text()));
  const feedOpen = page.waitForEvent('websocket', { timeout: 5000 });
  await page.goto(`http://127.0.0.1:${started.port}/`);

  if (await page.title() !== 'WebSocket Example') fail(`title is ${await page.title()}`);
  await waitForText(page, first, 0);
  if (await page.evaluate(() => window.injected !== undefined)) fail('file content ran as script');
  const ws = await feedOpen;
  if (!ws.url().startsWith(`ws://127.0.0.1:${started.port}/ws?lastMod=`)) fail(`feed URL ${ws.url()}`);
  await sleep(300);  // the feed's handshake completes

  const second = 'second version <b>still text</b>';
  moveForward(second);
  const took = await waitForText(page, second, 2000);
  if (!messages.includes('file updated')) fail(`console shows ${JSON.stringify(messages)}`);
  if (await page.locator('#fileData b').count() !== 0) fail('pushed content became markup');

  // The same page behind TLS: its feed must go over wss:// or the browser refuses it.
  const tlsPort = await startTlsProxy(started.port);
  const secure = await context.newPage();
  const secureFeed = secure.waitForEvent('websocket', { timeout: 5000 });
  await secure.goto(`https://127.0.0.1:${tlsPort}/`);
  await waitForText(secure, second, 0);
  const wss = await secureFeed;
  if (!wss.url().startsWith(`wss://127.0.0.1:${tlsPort}/ws?lastMod=`)) fail(`feed URL over https ${wss.url()}`);
  await sleep(300);
  const third = 'third version, over TLS';
  moveForward(third);
  const tookTls = await waitForText(secure, third, 2000);
  await waitForText(page, third, 2000);
  await secure.close();

  server.kill('SIGTERM');
  await waitForText(page, 'Connection closed', 3000);
  console.log(`ok: change shown after ${took} ms, over https/wss after ${tookTls} ms`);
}

try {
  await main();
} catch (e) {
  console.error(`FAIL: ${e.message}`);
  process.exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  if (server && server.exitCode === null) server.kill('SIGKILL');
  if (proxy && proxy.exitCode === null) proxy.kill('SIGKILL');
  if (standin && standin.exitCode === null) standin.kill('SIGKILL');
  fs.rmSync(work, { recursive: true, force: true });
}
