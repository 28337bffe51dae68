// The page's address and look in Chromium: the run's token on every request, long texts wrapped, no icon request failing.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { click, serve, sharedBrowser, slow, waitForStage } from './harness.mjs';

const browser = sharedBrowser();

function machine(m) {
  m.nodeReady();
  m.add('docker', 'exit 0');
  m.npmInstallingCLI();
}

// Every API request of the page as [path, Authorization header or null, token query parameter or null].
function recordCredentials(page) {
  const seen = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (!url.pathname.startsWith('/api/')) return;
    seen.push(req.allHeaders().then((h) => [url.pathname, h.authorization ?? null, url.searchParams.get('token')]));
  });
  return () => Promise.all(seen);
}

// The printed address with the server's token, or with one made up for a server that gives none.
function withToken(url) {
  const u = new URL(url);
  if (!u.searchParams.get('token')) u.searchParams.set('token', 'token-of-this-test_0-9');
  return u.href;
}

function withoutToken(url) {
  const u = new URL(url);
  u.searchParams.delete('token');
  return u.href;
}

// The paths of the recorded requests, once each is seen to carry token: in its Authorization header,
// or in its query on the stream.
function carryingToken(requests, token) {
  const expected = (p) => (p === '/api/events' ? [p, null, token] : [p, `Bearer ${token}`, null]);
  assert.deepEqual(requests, requests.map(([p]) => expected(p)));
  return requests.map(([p]) => p);
}

const walkToFinish = async (page, spec) => {
  for (let i = 0; i < 4; ++i) await click(page, 'Continue');
  await waitForStage(page, 'Install @lumo-erp/cli');
  await click(page, `Install ${spec}`);
  await waitForStage(page, 'Finish');
};

test('the token of the address goes with every API request, in the header or on the stream, also after a reload', { timeout: 2 * slow }, async (t) => {
  let seen;
  let address;
  const { page } = await serve(t, browser, {
    setUp: machine,
    beforeLoad: (page) => (seen = recordCredentials(page)),
    address: (url) => (address = withToken(url)),
    welcome: true,
  });
  const token = new URL(address).searchParams.get('token');
  await walkToFinish(page, '@lumo-erp/cli@latest');
  const streamAgain = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/events');
  await page.reload();
  await waitForStage(page, 'Welcome');
  await streamAgain;
  assert.equal(page.url(), withoutToken(address));

  const paths = carryingToken(await seen(), token);
  for (const p of ['/api/status', '/api/options', '/api/events', '/api/install/cli'])
    assert.ok(paths.filter((q) => q === p).length >= (p === '/api/install/cli' ? 1 : 2), paths.join());
});

test('the token leaves the address bar once read, path and other parameters stay; the tab keeps it for reloads', { timeout: 2 * slow }, async (t) => {
  let seen;
  let address;
  const { page } = await serve(t, browser, {
    setUp: machine,
    beforeLoad: (page) => (seen = recordCredentials(page)),
    address: (url) => {
      const u = new URL(url);
      const printed = u.searchParams.get('token');
      u.pathname = '/index.html';
      u.search = `?lang=en&token=${encodeURIComponent(printed)}&x=1`;
      u.hash = '#top';
      return (address = u.href);
    },
    welcome: true,
  });
  const token = new URL(address).searchParams.get('token');
  const origin = new URL(address).origin;
  assert.equal(page.url(), `${origin}/index.html?lang=en&x=1#top`);

  await page.reload();
  await waitForStage(page, 'Welcome');
  assert.equal(page.url(), `${origin}/index.html?lang=en&x=1#top`);
  // The same tab opened at the bare address: the token it kept is used.
  await page.goto(`${origin}/`);
  await waitForStage(page, 'Welcome');
  assert.equal(page.url(), `${origin}/`);
  await click(page, 'Continue');
  await waitForStage(page, 'Environment');

  const paths = carryingToken(await seen(), token);
  for (const p of ['/api/status', '/api/options', '/api/events'])
    assert.ok(paths.filter((q) => q === p).length >= 3, paths.join());
});

test('without a token in the address no request carries one', { timeout: slow }, async (t) => {
  let seen;
  const { page } = await serve(t, browser, {
    setUp: machine,
    beforeLoad: (page) => {
      seen = recordCredentials(page);
      // Every API path the page reads on load, whatever the server answers.
      page.loaded = Promise.all(['/api/status', '/api/options', '/api/events'].map((p) =>
        page.waitForRequest((r) => new URL(r.url()).pathname === p)));
    },
    address: withoutToken,
  });
  await page.loaded;
  const requests = await seen();
  assert.deepEqual(requests, requests.map(([p]) => [p, null, null]));
});

test('a 600-character --version wraps on every stage, in the log box and in the Finish list; no icon request fails', { timeout: 2 * slow }, async (t) => {
  const version = '1.0.0-' + 'a'.repeat(594);
  const spec = `@lumo-erp/cli@${version}`;
  const errors = [];
  const { page } = await serve(t, browser, {
    args: ['--version', version],
    setUp: machine,
    beforeLoad: (page) => page.on('console', (msg) => msg.type() === 'error' && errors.push(msg.text())),
    welcome: true,
  });
  // Horizontal overflow of the page and of the log box, in pixels.
  const overflow = () =>
    page.evaluate(() => {
      const log = document.querySelector('pre.log');
      return [document.documentElement.scrollWidth - window.innerWidth, log ? log.scrollWidth - log.clientWidth : 0];
    });
  const stages = ['Environment', 'Node.js', 'Docker Desktop', 'Install @lumo-erp/cli'];
  for (const stage of stages) {
    await click(page, 'Continue');
    await waitForStage(page, stage);
    assert.deepEqual(await overflow(), [0, 0], stage);
  }
  await click(page, `Install ${spec}`);
  await waitForStage(page, 'Finish');
  await page.waitForFunction(() => document.querySelector('pre.log')?.textContent.includes('step:'));
  assert.equal(await page.textContent('ul.step-list li:last-child .detail'), spec);
  assert.deepEqual(await overflow(), [0, 0], 'Finish');

  // The icon is in the page itself: the browser asks the server for none, so nothing failed to load.
  assert.deepEqual(errors, []);
  assert.deepEqual(await page.$$eval('link[rel="icon"]', (ls) => ls.map((l) => l.href.slice(0, 5))), ['data:']);
});
