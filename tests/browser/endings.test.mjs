// How a run ends from the page: --skip-docker and --no-launch down to "Done", and Quit on every stage before Finish.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  buttons,
  click,
  finishRows,
  serve,
  sharedBrowser,
  slow,
  texts,
  waitForStage,
  withDeadline,
} from './harness.mjs';

const spec = '@lumo-erp/cli@latest';
const browser = sharedBrowser();

const served = (t, args, setUp) => serve(t, browser, { args, setUp, welcome: true });

test('--skip-docker and --no-launch: a warn step counts as done, Docker is never posted, "Done" ends the run', { timeout: 2 * slow }, async (t) => {
  const { m, run, page } = await served(t, ['--skip-docker', '--no-launch'], (machine) => {
    machine.nodeReady('v16.20.2'); // below the minimum: installed, but the step is "warn"
    machine.npmInstallingCLI();
  });
  await click(page, 'Continue');
  await waitForStage(page, 'Environment');
  const values = await texts(page, 'dl.kv dd');
  assert.match(values[2], /^needed v16\.20\.2/);
  assert.equal(values[3], 'skip --skip-docker');
  assert.equal(await page.getAttribute('dl.kv dd:last-child .badge', 'class'), 'badge ok');
  await click(page, 'Continue');

  await waitForStage(page, 'Node.js');
  await click(page, 'Install Node.js');
  await waitForStage(page, 'Docker Desktop');
  assert.equal(await page.textContent('section.panel p'), 'Docker install skipped via --skip-docker.');
  assert.equal(await page.textContent('section.panel p code'), '--skip-docker');
  assert.deepEqual(await buttons(page), ['primary:Continue', 'ghost:Quit']);
  await click(page, 'Continue');

  await waitForStage(page, 'Install @lumo-erp/cli');
  await click(page, `Install ${spec}`);
  await waitForStage(page, 'Finish');
  assert.deepEqual(await finishRows(page), [
    ['Node.js', 'warn', 'warn', 'v16.20.2 (CLI expects Node 18+)'],
    ['Docker Desktop', 'skip', 'skipped', '--skip-docker'],
    ['@lumo-erp/cli', 'ok', 'installed', spec],
  ]);
  assert.deepEqual(await buttons(page), ['secondary:Done']);
  await click(page, 'Done');

  await page.waitForFunction(() => document.querySelector('section.panel > p:last-child')?.textContent.startsWith('Installer'));
  assert.equal(await page.textContent('section.panel > p:last-child'), 'Installer closed. You can close this tab.');
  assert.equal(await page.locator('section.panel .actions').count(), 0);
  assert.equal(await run.waitForExit(), 0, run.out + run.err);
  const posts = page.apiCalls.filter((c) => c.startsWith('POST'));
  assert.deepEqual(posts, ['POST /api/install/node', 'POST /api/install/cli', 'POST /api/quit']);
  assert.ok(!m.calls().some((c) => c.startsWith('lumo-erp')), m.calls().join('\n'));
});

test('Quit on any stage before Finish ends the process with status 0 and leaves the page as it was', { timeout: 4 * slow }, async (t) => {
  const headings = ['Welcome', 'Environment', 'Node.js', 'Docker Desktop', 'Install @lumo-erp/cli'];
  for (let stage = 0; stage < headings.length; ++stage) {
    await t.test(headings[stage], async (t) => {
      const { run, page } = await served(t, [], (machine) => {
        machine.nodeReady();
        machine.add('docker', 'exit 0');
        machine.npmInstallingCLI();
      });
      for (let i = 0; i < stage; ++i) await click(page, 'Continue');
      await waitForStage(page, headings[stage]);
      const before = await page.innerHTML('main');
      const quitReply = page.waitForResponse((r) => r.url().endsWith('/api/quit'));
      await click(page, 'Quit');
      const reply = await quitReply;
      assert.deepEqual(await reply.json(), { status: 'ok' });
      assert.equal(await run.waitForExit(), 0, run.out + run.err);
      assert.equal(await page.innerHTML('main'), before);
    });
  }
});

test('on Finish a refused quit or launch shows its message and keeps the buttons; a launch clears it and ends whatever its reply says', { timeout: 2 * slow }, async (t) => {
  const { page } = await served(t, [], (machine) => {
    machine.nodeReady();
    machine.add('docker', 'exit 0');
    machine.npmInstallingCLI();
  });
  for (const label of ['Continue', 'Continue', 'Continue', 'Continue']) await click(page, label);
  await waitForStage(page, 'Install @lumo-erp/cli');
  await click(page, `Install ${spec}`);
  await waitForStage(page, 'Finish');

  const error = () => page.$eval('section.panel', (p) => p.querySelector(':scope > p.error')?.textContent ?? null);
  const refusals = [
    { label: 'Launch lumo-erp', route: '**/api/launch', reply: { status: 503, body: '' }, shown: 'Service Unavailable' },
    {
      label: 'Launch lumo-erp',
      route: '**/api/launch',
      reply: { status: 409, contentType: 'text/plain; charset=utf-8', body: 'an install is still running\n' },
      shown: 'an install is still running\n',
    },
    { label: 'Done', route: '**/api/quit', reply: { status: 500, body: 'quit refused' }, shown: 'quit refused' },
  ];
  for (const c of refusals) {
    await page.route(c.route, (route) => route.fulfill(c.reply));
    await click(page, c.label);
    await page.waitForFunction((s) => document.querySelector('section.panel > p.error')?.textContent === s, c.shown);
    assert.deepEqual(await buttons(page), ['primary:Launch lumo-erp', 'secondary:Done'], c.label);
    await page.unroute(c.route);
  }

  // A launch held on its way: busy, the quit's message gone, Done still enabled.
  let held;
  const launchHeld = new Promise((resolve) => (held = resolve));
  await page.route('**/api/launch', (route) => held(route));
  await click(page, 'Launch lumo-erp');
  await page.waitForFunction(() => document.querySelector('section.panel .primary')?.disabled === true);
  assert.deepEqual(await buttons(page), ['primary:Launch lumo-erp:disabled', 'secondary:Done']);
  assert.equal(await error(), null);
  const route = await withDeadline(launchHeld, slow, () => `no launch request within ${slow} ms`);
  await route.fulfill({ status: 200, contentType: 'application/json', body: '{"status":"skipped"}\n' });
  await page.waitForFunction(() => document.querySelector('section.panel > p:last-child')?.textContent.startsWith('Launching'));
  assert.equal(await page.textContent('section.panel > p:last-child'), 'Launching lumo-erp… You can close this tab.');
  assert.equal(await page.locator('section.panel .actions').count(), 0);
  const posts = page.apiCalls.filter((c) => c.startsWith('POST'));
  assert.deepEqual(posts, ['POST /api/install/cli', 'POST /api/launch', 'POST /api/launch', 'POST /api/quit', 'POST /api/launch']);
});
