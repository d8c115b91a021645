// The system's Chromium under playwright-core, as every browser script here launches it.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const STEP_TIMEOUT_MS = 20000;
// Starting Chromium is the slowest step on a loaded two-core machine (seen past 20 s); a page step is not.
const LAUNCH_TIMEOUT_MS = 60000;

// Chromium's flags. The user-data directory is not among them: playwright hands it over itself.
// Every host name resolves to resolveTo (127.0.0.1 unless a test names the node's address in its private
// network namespace), so a route's public host reaches the server under test and nothing leaves the machine.
function chromiumArgs(resolveTo = '127.0.0.1') {
  return [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--ignore-certificate-errors',
    '--no-proxy-server',
    `--host-resolver-rules=MAP * ${resolveTo}`,
  ];
}

// opts: executablePath, locale, javaScriptEnabled (default true), userAgent, resolveTo (an IPv4 address).
async function launch(opts) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavren-chromium-'));
  // A persistent context is how a user-data directory is handed to Chromium; the directory is fresh, so no
  // cookie or cache of an earlier run leaks in.
  const options = {
    executablePath: opts.executablePath || '/usr/bin/chromium',
    headless: true,
    args: chromiumArgs(opts.resolveTo),
    ignoreHTTPSErrors: true,
    locale: opts.locale || 'en-US',
    javaScriptEnabled: opts.javaScriptEnabled !== false,
    timeout: LAUNCH_TIMEOUT_MS,
  };
  if (opts.userAgent) options.userAgent = opts.userAgent;
  const context = await chromium.launchPersistentContext(userDataDir, options);
  context.setDefaultTimeout(STEP_TIMEOUT_MS);
  context.setDefaultNavigationTimeout(STEP_TIMEOUT_MS);
  return { context, userDataDir };
}

async function close({ context, userDataDir }) {
  await context.close();
  fs.rmSync(userDataDir, { recursive: true, force: true });
}

// Runs fn(opts) with the JSON options of argv[2] and prints one JSON line: {"ok":true,...} or the error.
function main(fn) {
  const opts = JSON.parse(process.argv[2] || '{}');
  fn(opts).then(
    (out) => { process.stdout.write(JSON.stringify({ ok: true, ...out }) + '\n'); },
    (err) => {
      process.stdout.write(JSON.stringify({ ok: false, error: String((err && err.stack) || err) }) + '\n');
      process.exitCode = 1;
    },
  );
}

module.exports = { STEP_TIMEOUT_MS, chromiumArgs, launch, close, main };
