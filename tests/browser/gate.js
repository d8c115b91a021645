#!/usr/bin/env node
// Drives the system's Chromium against a running node and prints one JSON line with what the browser saw.
//
//   node gate.js '{"mode":"login","url":"https://app.example:8443/","secret":"s3cret"}'
//   node gate.js '{"mode":"open","url":"https://app.example:8443/"}'
//
// "login" opens the URL, expects the protection form, types the secret, submits and reports the page it
// lands on; "open" only opens the URL (chromium.js maps every host name to 127.0.0.1).
'use strict';

const { launch, close, main } = require('./chromium');

async function describe(page, response, status) {
  return {
    status: response ? response.status() : status,
    url: page.url(),
    title: await page.title(),
    lang: await page.evaluate(() => document.documentElement.getAttribute('lang')),
    text: await page.evaluate(() => (document.body ? document.body.innerText : '')),
  };
}

async function run(opts) {
  const browser = await launch(opts);
  const { context } = browser;
  // Every request the page makes, so the caller can check that the page loads nothing from elsewhere.
  const requested = [];
  context.on('request', (req) => requested.push(req.url()));
  try {
    const page = context.pages()[0] || (await context.newPage());
    // The status of the last top-level document, also when Chromium shows its own error page instead.
    let documentStatus = 0;
    page.on('response', (resp) => {
      if (resp.request().isNavigationRequest() && resp.frame() === page.mainFrame()) documentStatus = resp.status();
    });
    let first = null;
    let navigationError = null;
    try {
      first = await page.goto(opts.url, { waitUntil: 'load' });
    } catch (err) {
      // An error status with an empty body: Chromium refuses to show it, playwright reports it as a failure.
      if (!/ERR_HTTP_RESPONSE_CODE_FAILURE/.test(String(err))) throw err;
      navigationError = 'ERR_HTTP_RESPONSE_CODE_FAILURE';
    }
    const out = { first: { ...(await describe(page, first, documentStatus)), navigationError } };
    if (opts.mode === 'login') {
      const field = page.locator('input#secret');
      await field.waitFor({ state: 'visible' });
      out.first.focused = await page.evaluate(() => document.activeElement && document.activeElement.id);
      await field.fill(opts.secret);
      const [landed] = await Promise.all([
        page.waitForNavigation({ waitUntil: 'load' }),
        page.getByRole('button', { name: opts.buttonName || 'Continue' }).click(),
      ]);
      out.landed = await describe(page, landed);
      out.cookies = (await context.cookies()).map((c) => ({
        name: c.name, path: c.path, domain: c.domain, httpOnly: c.httpOnly, secure: c.secure,
        sameSite: c.sameSite, expires: c.expires,
      }));
    }
    out.requested = requested;
    return out;
  } finally {
    await close(browser);
  }
}

main(run);
