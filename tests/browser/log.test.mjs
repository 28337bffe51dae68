// The log box and the loading view in Chromium, fed by installs that another client posts.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { postInstall, recordStream, serve, sharedBrowser, slow, waitForStage } from './harness.mjs';

const browser = sharedBrowser();

// Node.js ready; npm and its sudo retry fail at once, so every CLI install is two quick lines.
// The page records the lines of its event stream (recordStream).
function serveLogged(t, routes = async () => {}) {
  return serve(t, browser, {
    setUp: (m) => {
      m.nodeReady();
      m.add('npm', 'exit 1');
      m.add('sudo', 'exit 1');
    },
    beforeLoad: async (page) => {
      await recordStream(page);
      await routes(page);
    },
  });
}

function logLines(page) {
  return page.$eval('pre.log', (pre) => pre.textContent.split('\n'));
}

test('the log box leaves out the greeting, shows step lines, and keeps the newest 81 lines of 100', { timeout: 2 * slow }, async (t) => {
  const { run, page } = await serveLogged(t);
  await waitForStage(page, 'Welcome');
  await page.waitForFunction(() => window.streamLines.includes('connected'));
  assert.equal(await page.locator('pre.log').count(), 0);

  // 49 failing CLI installs and a Node.js step: 100 lines, the last two unlike the others. Waiting
  // for the box now and then keeps the stream's 32-line queue from ever filling.
  for (let i = 1; i <= 49; ++i) {
    assert.equal((await postInstall(run, 'cli')).status, 'fail');
    if (i % 10 === 0) {
      await page.waitForFunction((n) => document.querySelector('pre.log')?.textContent.split('\n').length === n, Math.min(2 * i, 81));
    }
  }
  assert.equal((await postInstall(run, 'node')).status, 'ok');
  await page.waitForFunction(() => document.querySelector('pre.log')?.textContent.endsWith('\nstep:Node.js:ok'));
  const lines = await logLines(page);
  assert.equal(lines.length, 81);
  assert.deepEqual(lines.slice(0, 2), ['step:@lumo-erp/cli:fail', 'Installing @lumo-erp/cli@latest…']);
  assert.deepEqual(lines.slice(-4), [
    'Installing @lumo-erp/cli@latest…',
    'step:@lumo-erp/cli:fail',
    'Installing Node.js…',
    'step:Node.js:ok',
  ]);
  assert.ok(!lines.includes('connected'));
  // Lines from the stream are shown, never recorded as the page's own steps.
  assert.equal(await page.textContent('section.panel h2'), 'Welcome');
});

test('the loading view shows no stage bar and no log box while stream lines arrive', { timeout: 2 * slow }, async (t) => {
  const cases = [
    { name: 'status still loading', route: '**/api/status', hold: true, shown: 'Loading…' },
    { name: 'status refused', route: '**/api/status', reply: { status: 500, body: 'status down\n' }, shown: 'status down\n' },
    { name: 'options refused without a body', route: '**/api/options', reply: { status: 404, body: '' }, shown: 'Not Found' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      let release;
      const { run, page } = await serveLogged(t, (page) =>
        page.route(c.route, (route) => {
          if (c.hold) release = () => route.continue();
          else route.fulfill(c.reply);
        }),
      );
      await page.waitForFunction(() => window.streamLines.includes('connected'));
      await page.waitForFunction((s) => document.querySelector('div.loading')?.textContent === s, c.shown);

      await postInstall(run, 'node');
      await page.waitForFunction(() => window.streamLines.includes('step:Node.js:ok'));
      // A frame after the line, React has had its turn; the view is still the bare loading panel.
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve))));
      assert.equal(await page.locator('nav').count(), 0);
      assert.equal(await page.locator('pre.log').count(), 0);
      assert.equal(await page.innerHTML('section.panel'), `<div class="loading">${c.shown}</div>`);
      assert.equal(await page.textContent('header.brand h1'), 'Virel ERP');

      if (c.hold) {
        // Once the status arrives, the lines that came while loading are in the box.
        release();
        await waitForStage(page, 'Welcome');
        assert.deepEqual(await logLines(page), ['Installing Node.js…', 'step:Node.js:ok']);
      }
    });
  }
});
