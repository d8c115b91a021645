#!/usr/bin/env node
// Drives the system's Chromium through the WAF's proof-of-work page and prints one JSON line with what the
// browser saw: the first document (status, headers, HTML), the form post to the verify path, the redirects,
// the page it lands on, the cookies, any dialog a script opened, and how many digests Web Crypto computed.
//
//   node challenge.js '{"url":"https://challenge.test:PORT/final?x=1"}'
//     "withoutSubtle": true  crypto.subtle is deleted before any page script runs (the page's own SHA-256)
//     "javaScript": false    scripts off: the script clicks "Continue" itself
//     "fulfill": "<html>"    the first document is this HTML (fetched by the caller) instead of a fresh one
//     "userAgent": "..."     the browser's User-Agent (a token is bound to it)
//     "resolveTo": "10.0.0.1" every host name resolves to this address (default 127.0.0.1)
'use strict';

const { launch, close, main } = require('./chromium');

const VERIFY_PATH = '/__kavren/challenge/verify';
const SOLVE_TIMEOUT_MS = 60000;

// Runs in every page before its own scripts: optionally removes Web Crypto, counts its digests, and keeps
// the count in sessionStorage when a form is submitted so that it survives the navigation.
function pageHooks(withoutSubtle) {
  if (withoutSubtle) delete Crypto.prototype.subtle;
  window.__kavrenDigests = 0;
  const subtle = window.crypto && window.crypto.subtle;
  if (subtle) {
    const digest = subtle.digest.bind(subtle);
    subtle.digest = (...args) => {
      window.__kavrenDigests++;
      return digest(...args);
    };
  }
  const submit = HTMLFormElement.prototype.submit;
  HTMLFormElement.prototype.submit = function () {
    try {
      sessionStorage.setItem('kavren-digests', String(window.__kavrenDigests));
    } catch (err) {
      // storage unavailable: the count stays unknown
    }
    return submit.call(this);
  };
}

async function describe(page, response) {
  return {
    status: response ? response.status() : 0,
    url: page.url(),
    title: await page.title(),
    text: await page.evaluate(() => (document.body ? document.body.innerText : '')),
  };
}

// Holds the first document the page receives until its body is read: { body } is a promise of { t } or
// { e }, wrapped so that awaiting this set-up does not wait for the body itself. Every later document
// response is let go at once.
async function holdFirstDocument(context, page) {
  const cdp = await context.newCDPSession(page);
  let first = true;
  const body = new Promise((resolve) => {
    cdp.on('Fetch.requestPaused', async (e) => {
      if (first) {
        first = false;
        try {
          const r = await cdp.send('Fetch.getResponseBody', { requestId: e.requestId });
          resolve({ t: r.base64Encoded ? Buffer.from(r.body, 'base64').toString('utf8') : r.body });
        } catch (err) {
          resolve({ e: err });
        }
      }
      cdp.send('Fetch.continueRequest', { requestId: e.requestId }).catch(() => {});
    });
  });
  await cdp.send('Fetch.enable', { patterns: [{ urlPattern: '*', resourceType: 'Document', requestStage: 'Response' }] });
  return { body };
}

async function run(opts) {
  const javaScript = opts.javaScript !== false;
  const browser = await launch({ ...opts, javaScriptEnabled: javaScript });
  const { context } = browser;
  const out = { posts: [], redirects: [], dialogs: [], requested: [] };
  let timer = null;
  try {
    if (javaScript) await context.addInitScript(pageHooks, Boolean(opts.withoutSubtle));
    const page = context.pages()[0] || (await context.newPage());
    page.on('dialog', (d) => {
      out.dialogs.push(d.message());
      d.dismiss().catch(() => {});
    });
    context.on('request', (req) => {
      out.requested.push(req.url());
      if (req.method() !== 'POST') return;
      out.posts.push({ url: req.url(), body: req.postData() || '', headers: req.headers() });
    });
    context.on('response', (resp) => {
      const s = resp.status();
      if (s < 300 || s >= 400) return;
      out.redirects.push({ url: resp.url(), status: s, location: resp.headers().location || '' });
    });
    if (opts.fulfill) {
      let served = false;
      await page.route(opts.url, (route) => {
        if (served) return route.continue();
        served = true;
        return route.fulfill({ status: 403, contentType: 'text/html; charset=utf-8', body: opts.fulfill });
      });
    }
    const isDocument = (resp) => resp.request().isNavigationRequest() && resp.frame() === page.mainFrame();
    // The document after the form post: a GET that is not a redirect (the page behind the challenge). The
    // next load event is its own: the page it replaces (often at the same URL) loaded before the post.
    let landingResponse = null;
    let landingLoaded;
    const landing = new Promise((resolve, reject) => {
      landingLoaded = resolve;
      timer = setTimeout(() => reject(new Error('no page after the form post')), SOLVE_TIMEOUT_MS);
    });
    landing.catch(() => {});
    // The first page's body is taken while Chromium holds its response, before the page sees it: its script
    // may solve and navigate away at once, and Chromium forgets the body of a page it has left.
    const firstBody = opts.fulfill ? Promise.resolve({ t: opts.fulfill }) : (await holdFirstDocument(context, page)).body;
    page.on('response', (resp) => {
      if (!landingResponse && out.posts.length > 0 && isDocument(resp) && resp.request().method() === 'GET' &&
          resp.status() !== 303) {
        landingResponse = resp;
      }
    });
    page.on('load', () => {
      if (landingResponse) landingLoaded(landingResponse);
    });
    const first = await page.goto(opts.url, { waitUntil: 'commit' });
    const body = await firstBody;
    if (body.e) throw body.e;
    out.first = { status: first.status(), headers: first.headers(), body: body.t };
    let landed;
    if (javaScript) {
      landed = await landing;
    } else {
      await page.waitForLoadState('load');
      [landed] = await Promise.all([
        page.waitForNavigation({ waitUntil: 'load' }),
        page.getByRole('button', { name: 'Continue' }).click(),
      ]);
    }
    out.landed = await describe(page, landed);
    out.landed.verifyPath = new URL(page.url()).pathname === VERIFY_PATH;
    if (javaScript) {
      out.digests = await page.evaluate(() => sessionStorage.getItem('kavren-digests'));
      out.subtle = await page.evaluate(() => typeof (window.crypto && window.crypto.subtle));
    }
    out.userAgent = await page.evaluate(() => navigator.userAgent);
    out.cookies = (await context.cookies()).map((c) => ({
      name: c.name, value: c.value, path: c.path, domain: c.domain, httpOnly: c.httpOnly, secure: c.secure,
      sameSite: c.sameSite, expires: c.expires,
    }));
    return out;
  } finally {
    clearTimeout(timer);
    await close(browser);
  }
}

main(run);
