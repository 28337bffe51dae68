// Failed installs and refused requests in Chromium: the error paragraph, retries, and what the page records.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import {
  buttons,
  click,
  finishRows,
  screenshot,
  serve,
  sharedBrowser,
  slow,
  texts,
  waitForStage,
} from './harness.mjs';

const spec = '@lumo-erp/cli@latest';
const browser = sharedBrowser();

// A machine with Node.js and Docker in place, and the page on its Welcome stage.
function readyInstaller(t, setUp) {
  const ready = (m) => {
    m.nodeReady();
    m.add('docker', 'exit 0');
    setUp(m);
  };
  return serve(t, browser, { setUp: ready, welcome: true });
}

async function errorText(page) {
  const errors = await texts(page, 'section.panel > p.error');
  return errors.length ? errors[0] : null;
}

async function waitForError(page, text) {
  await page.waitForFunction(
    (t) => document.querySelector('section.panel > p.error')?.textContent === t,
    text,
  );
}

test('ready Node.js and Docker are recorded without a request; a failed CLI install shows its error and a retry succeeds', { timeout: 2 * slow }, async (t) => {
  let gate, failFlag;
  const { page } = await readyInstaller(t, (machine) => {
    failFlag = path.join(machine.dir, 'npm-fails');
    fs.writeFileSync(failFlag, '');
    gate = machine.gate('npm-gate');
    machine.npmInstallingCLI({ failWhile: failFlag, gate });
  });
  await click(page, 'Continue');
  await waitForStage(page, 'Environment');
  const [, , nodeRow, dockerRow] = await texts(page, 'dl.kv dd');
  assert.equal(nodeRow, 'ok v20.11.1');
  assert.deepEqual(await texts(page, 'dl.kv dd .badge.ok'), ['ok', 'ok', 'ok']);
  const dockerDetail = dockerRow.slice('ok '.length);
  await click(page, 'Continue');

  await waitForStage(page, 'Node.js');
  assert.equal(await page.textContent('section.panel .badge.ok'), 'ready');
  assert.equal(await page.textContent('section.panel p'), 'ready v20.11.1');
  assert.deepEqual(await buttons(page), ['primary:Continue', 'ghost:Quit']);
  await click(page, 'Continue');

  await waitForStage(page, 'Docker Desktop');
  assert.equal(await page.textContent('section.panel p'), `ready ${dockerDetail}`);
  assert.deepEqual(await buttons(page), ['primary:Continue', 'ghost:Quit']);
  await click(page, 'Continue');

  await waitForStage(page, 'Install @lumo-erp/cli');
  await click(page, `Install ${spec}`);
  // npm and its sudo retry fail: the sudo run's error, the stage stays, the button is back.
  await waitForError(page, 'exit status 1');
  assert.equal(await page.textContent('section.panel h2'), 'Install @lumo-erp/cli');
  assert.deepEqual(await buttons(page), [`primary:Install ${spec}`, 'ghost:Quit']);

  fs.rmSync(failFlag);
  await click(page, `Install ${spec}`);
  // While npm waits at the gate: busy, the old error gone, Quit still enabled.
  await page.waitForFunction(() => document.querySelector('section.panel .primary')?.disabled === true);
  assert.deepEqual(await buttons(page), ['primary:Installing…:disabled', 'ghost:Quit']);
  assert.equal(await errorText(page), null);
  await gate.open();

  await waitForStage(page, 'Finish');
  assert.deepEqual(await finishRows(page), [
    ['Node.js', 'ok', 'ok', 'v20.11.1'],
    ['Docker Desktop', 'ok', 'ok', dockerDetail],
    ['@lumo-erp/cli', 'fail', 'fail', 'npm install -g failed'],
    ['@lumo-erp/cli', 'ok', 'installed', spec],
  ]);
  assert.equal(await errorText(page), null);
  const posts = page.apiCalls.filter((c) => c.startsWith('POST'));
  assert.deepEqual(posts, ['POST /api/install/cli', 'POST /api/install/cli']);
});

test('a failure message is the step error, else its detail, else "Install failed"; a refusal its body, else its status text', { timeout: 2 * slow }, async (t) => {
  const { page } = await readyInstaller(t, (m) => m.npmInstallingCLI());
  for (const label of ['Continue', 'Continue', 'Continue', 'Continue']) await click(page, label);
  await waitForStage(page, 'Install @lumo-erp/cli');

  const step = (fields) => ({ status: 200, contentType: 'application/json', body: JSON.stringify(fields) });
  const cases = [
    { reply: step({ name: 'x', status: 'fail', detail: 'the detail', error: 'the error' }), shown: 'the error' },
    { reply: step({ name: 'x', status: 'fail', detail: 'the detail' }), shown: 'the detail' },
    { reply: step({ name: 'x', status: 'fail', detail: '', error: '' }), shown: 'Install failed' },
    { reply: { status: 405, contentType: 'text/plain; charset=utf-8', body: 'POST only\n' }, shown: 'POST only\n' },
    { reply: { status: 502, body: '' }, shown: 'Bad Gateway' },
  ];
  for (const c of cases) {
    await page.route('**/api/install/cli', (route) => route.fulfill(c.reply));
    await click(page, `Install ${spec}`);
    await waitForError(page, c.shown);
    assert.equal(await page.textContent('section.panel h2'), 'Install @lumo-erp/cli', c.shown);
    await page.unroute('**/api/install/cli');
  }
  // The real install ends the series; refused requests left no record.
  await click(page, `Install ${spec}`);
  await waitForStage(page, 'Finish');
  const rows = await finishRows(page);
  assert.deepEqual(rows[0], ['Node.js', 'ok', 'ok', 'v20.11.1']);
  assert.deepEqual(rows.slice(2), [
    ['x', 'fail', 'fail', 'the detail'],
    ['x', 'fail', 'fail', 'the detail'],
    ['x', 'fail', 'fail', ''],
    ['@lumo-erp/cli', 'ok', 'installed', spec],
  ]);
});

test('an error stays through Continue and Skip until the next install starts', { timeout: 2 * slow }, async (t) => {
  let gate;
  const { page, m } = await readyInstaller(t, (machine) => {
    gate = machine.gate('npm-gate');
    machine.npmInstallingCLI({ gate });
    // No Docker: its install downloads from an unreachable host and fails.
    fs.rmSync(machine.path('docker'));
  });
  // A refused quit: its body text is the message, and the page stays.
  await page.route('**/api/quit', (route) => route.fulfill({ status: 500, body: 'quit refused' }));
  await click(page, 'Quit');
  await waitForError(page, 'quit refused');
  for (const stage of ['Environment', 'Node.js', 'Docker Desktop']) {
    await click(page, 'Continue');
    await waitForStage(page, stage);
    assert.equal(await errorText(page), 'quit refused', stage);
  }

  await click(page, 'Install');
  await page.waitForFunction(() => {
    const e = document.querySelector('section.panel > p.error')?.textContent;
    return e && e !== 'quit refused';
  });
  assert.equal(await page.textContent('section.panel h2'), 'Docker Desktop');
  const dockerError = await errorText(page);
  await screenshot(page, 'web-docker-error.png');
  await click(page, 'Skip');
  await waitForStage(page, 'Install @lumo-erp/cli');
  assert.equal(await errorText(page), dockerError);

  await click(page, `Install ${spec}`);
  await page.waitForFunction(() => document.querySelector('section.panel .primary')?.disabled === true);
  assert.equal(await errorText(page), null);
  await gate.open();
  await waitForStage(page, 'Finish');
  const rows = await finishRows(page);
  assert.deepEqual(
    rows.map((r) => r.slice(0, 3)),
    [
      ['Node.js', 'ok', 'ok'],
      ['Docker Desktop', 'fail', 'fail'],
      ['Docker Desktop', 'skip', 'skipped'],
      ['@lumo-erp/cli', 'ok', 'installed'],
    ],
  );
  assert.equal(rows[2][3], 'skipped by user');
  // The step's error is only shown in the paragraph, never in the list.
  assert.ok(!rows[1][3].includes(dockerError), rows[1][3]);
  assert.ok(m.calls().every((c) => !c.startsWith('sudo')), m.calls().join('\n'));
});

test('a reload starts again at Welcome with an empty history and log, and reads no server list', { timeout: 2 * slow }, async (t) => {
  let failFlag;
  const { page } = await readyInstaller(t, (machine) => {
    failFlag = path.join(machine.dir, 'npm-fails');
    fs.writeFileSync(failFlag, '');
    machine.npmInstallingCLI({ failWhile: failFlag });
  });
  for (const label of ['Continue', 'Continue', 'Continue', 'Continue']) await click(page, label);
  await waitForStage(page, 'Install @lumo-erp/cli');
  await click(page, `Install ${spec}`);
  await waitForError(page, 'exit status 1');
  await page.waitForFunction(() => document.querySelector('pre.log')?.textContent.endsWith('step:@lumo-erp/cli:fail'));

  page.apiCalls.length = 0;
  await page.reload();
  await waitForStage(page, 'Welcome');
  assert.equal(await page.textContent('nav.steps span.active'), '1. Welcome');
  assert.equal(await page.locator('nav.steps span.done').count(), 0);
  assert.equal(await page.locator('pre.log').count(), 0);
  assert.equal(await errorText(page), null);

  fs.rmSync(failFlag);
  for (const label of ['Continue', 'Continue', 'Continue', 'Continue']) await click(page, label);
  await waitForStage(page, 'Install @lumo-erp/cli');
  await click(page, `Install ${spec}`);
  await waitForStage(page, 'Finish');
  // Only the steps of this visit: the failed attempt before the reload is the server's history alone.
  assert.deepEqual(
    (await finishRows(page)).map((r) => r.slice(0, 3)),
    [
      ['Node.js', 'ok', 'ok'],
      ['Docker Desktop', 'ok', 'ok'],
      ['@lumo-erp/cli', 'ok', 'installed'],
    ],
  );
  assert.equal(await page.textContent('pre.log'), `Installing ${spec}…\nstep:@lumo-erp/cli:installed`);
  assert.deepEqual(
    page.apiCalls.filter((c) => c !== 'GET /api/events'),
    ['GET /api/status', 'GET /api/options', 'POST /api/install/cli', 'GET /api/status'],
  );
});

test('low disk space: the Environment stage warns, and Continue still moves on', { timeout: slow }, async (t) => {
  const { page } = await serve(t, browser, {
    setUp: (m) => m.nodeReady(),
    // The real status with the disk reported short.
    beforeLoad: (page) =>
      page.route('**/api/status', async (route) => {
        const status = await (await route.fetch()).json();
        await route.fulfill({ json: { ...status, diskOk: false, diskDetail: '1.2 GB free' } });
      }),
    welcome: true,
  });
  await click(page, 'Continue');
  await waitForStage(page, 'Environment');
  assert.equal((await texts(page, 'dl.kv dd'))[1], 'low 1.2 GB free');
  assert.equal(await page.getAttribute('dl.kv dd:nth-of-type(2) .badge', 'class'), 'badge fail');
  assert.deepEqual(await texts(page, 'section.panel p.error'), ['Low disk space — installs may fail.']);
  await click(page, 'Continue');
  await waitForStage(page, 'Node.js');
  assert.equal(await page.locator('section.panel p.error').count(), 0);
});

test('a refused status read after a good install shows its message, keeps the stage and the recorded step', { timeout: 2 * slow }, async (t) => {
  const { page } = await readyInstaller(t, (m) => m.npmInstallingCLI());
  for (const label of ['Continue', 'Continue', 'Continue', 'Continue']) await click(page, label);
  await waitForStage(page, 'Install @lumo-erp/cli');

  await page.route('**/api/status', (route) => route.fulfill({ status: 500, body: 'status down' }));
  await click(page, `Install ${spec}`);
  await waitForError(page, 'status down');
  assert.equal(await page.textContent('section.panel h2'), 'Install @lumo-erp/cli');
  assert.deepEqual(await buttons(page), [`primary:Install ${spec}`, 'ghost:Quit']);
  await page.unroute('**/api/status');

  await click(page, `Install ${spec}`);
  await waitForStage(page, 'Finish');
  assert.deepEqual(
    (await finishRows(page)).slice(2),
    [
      ['@lumo-erp/cli', 'ok', 'installed', spec],
      ['@lumo-erp/cli', 'ok', 'installed', spec],
    ],
  );
  assert.equal(await errorText(page), null);
});
