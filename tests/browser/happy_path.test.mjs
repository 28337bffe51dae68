// The whole walk in Chromium: Node.js installed from the loopback release host, Docker skipped,
// the fixture CLI installed with the real npm, then launched in place of the installer.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { test } from 'node:test';
import {
  Machine,
  buttons,
  cleanup,
  click,
  finishRows,
  fixturePackage,
  newPage,
  openBrowser,
  screenshot,
  slow,
  startInstaller,
  startReleaseHost,
  texts,
  waitForStage,
} from './harness.mjs';

// The Node.js install runs the Linux tarball branch, which the release host serves for x64 only.
const debianX64 =
  process.arch === 'x64' && /^(ID|ID_LIKE)=.*debian/m.test(fs.readFileSync('/etc/os-release', 'utf8'));

test('walks all six stages from Welcome to the launched CLI', { skip: !debianX64, timeout: 4 * slow }, async (t) => {
  const undo = cleanup(t);
  const m = new Machine(undo);
  const host = await startReleaseHost(undo, 'v22.11.0');
  m.extraEnv.LUMO_TEST_NODE_DIST_URL = host.url;
  m.link('tar', '/usr/bin/tar');
  m.link('xz', '/usr/bin/xz');
  m.link('npm', '/usr/bin/npm');
  // The copy into /usr/local runs through sudo: instead, the real Node.js appears on PATH.
  m.add('sudo', `if [ "$1" = bash ]; then /bin/ln -s /usr/bin/node ${JSON.stringify(m.path('node'))}; fi`);

  const spec = `@lumo-erp/cli@file:${fixturePackage}`;
  const run = await startInstaller(undo, m, ['--version', `file:${fixturePackage}`, '--', 'run', 'dev']);
  // The browser is opened through the system's opener, with the page's URL.
  const calls = await m.waitForCall('xdg-open ');
  assert.deepEqual(
    calls.filter((c) => c.startsWith('xdg-open') || c.startsWith('open')),
    [`xdg-open ${run.url}`],
  );
  const browser = await openBrowser(undo, m.dir);
  const page = await newPage(undo, browser);
  await page.goto(run.url);

  await waitForStage(page, 'Welcome');
  assert.equal(await page.title(), 'Virel ERP Installer');
  assert.equal(await page.textContent('header.brand h1'), 'Virel ERP');
  assert.equal(await page.textContent('header.brand p.tagline'), 'Installer — Node.js · Docker · CLI');
  assert.equal(await page.getAttribute('nav.steps', 'aria-label'), 'Install steps');
  assert.deepEqual(await texts(page, 'nav.steps span'), [
    '1. Welcome',
    '2. Environment',
    '3. Node.js',
    '4. Docker',
    '5. Install CLI',
    '6. Finish',
  ]);
  assert.equal(
    await page.textContent('section.panel p'),
    'This installer sets up Node.js, Docker, and @lumo-erp/cli, then optionally launches the Virel ERP CLI.',
  );
  assert.equal(await page.textContent('section.panel p code'), '@lumo-erp/cli');
  assert.deepEqual(await buttons(page), ['primary:Continue', 'ghost:Quit']);
  // The greeting of the stream is not a log line: no log box before the first real line.
  assert.equal(await page.locator('pre.log').count(), 0);
  await click(page, 'Continue');

  await waitForStage(page, 'Environment');
  assert.deepEqual(await texts(page, 'dl.kv dt'), ['Platform', 'Disk', 'Node', 'Docker Desktop']);
  const values = await texts(page, 'dl.kv dd');
  assert.match(values[0], /^linux\/amd64/);
  assert.match(values[2], /^needed /);
  assert.match(values[3], /^needed /);
  assert.deepEqual(await texts(page, 'dl.kv dd .badge.fail'), ['needed', 'needed']);
  await screenshot(page, 'web-environment.png');
  await click(page, 'Continue');

  await waitForStage(page, 'Node.js');
  assert.equal(await page.textContent('section.panel .badge.fail'), 'missing');
  assert.deepEqual(await buttons(page), ['primary:Install Node.js', 'ghost:Quit']);
  await click(page, 'Install Node.js');

  await waitForStage(page, 'Docker Desktop');
  assert.deepEqual(await texts(page, 'nav.steps span.done'), ['1. Welcome', '2. Environment', '3. Node.js']);
  assert.equal(await page.textContent('nav.steps span.active'), '4. Docker');
  assert.equal(await page.textContent('section.panel .badge.fail'), 'missing');
  assert.deepEqual(await buttons(page), ['primary:Install', 'secondary:Skip', 'ghost:Quit']);
  await click(page, 'Skip');

  await waitForStage(page, 'Install @lumo-erp/cli');
  assert.equal(await page.textContent('section.panel p'), `Package: ${spec}`);
  assert.equal(await page.textContent('section.panel p code'), spec);
  await click(page, `Install ${spec}`);

  await waitForStage(page, 'Finish');
  const nodeVersion = execFileSync('/usr/bin/node', ['-v'], { encoding: 'utf8', timeout: slow }).trim();
  assert.deepEqual(await finishRows(page), [
    ['Node.js', 'ok', 'installed', nodeVersion],
    ['Docker Desktop', 'skip', 'skipped', 'skipped by user'],
    ['@lumo-erp/cli', 'ok', 'installed', spec],
  ]);
  assert.equal(await page.locator('nav.steps span.done').count(), 5);
  assert.equal(await page.textContent('nav.steps span.active'), '6. Finish');
  // Every line of the stream, step lines included, in the order broadcast.
  await page.waitForFunction(() => document.querySelector('pre.log')?.textContent.split('\n').length === 4);
  assert.equal(
    await page.textContent('pre.log'),
    `Installing Node.js…\nstep:Node.js:installed\nInstalling ${spec}…\nstep:@lumo-erp/cli:installed`,
  );
  assert.deepEqual(await buttons(page), ['primary:Launch lumo-erp', 'secondary:Done']);
  await screenshot(page, 'web-finish.png');
  await click(page, 'Launch lumo-erp');

  await page.waitForFunction(() => document.querySelector('section.panel > p:last-child')?.textContent.startsWith('Launching'));
  assert.equal(await page.textContent('section.panel > p:last-child'), 'Launching lumo-erp… You can close this tab.');
  assert.equal(await page.locator('section.panel .actions').count(), 0);
  // The fixture CLI took the process over with the arguments after "--".
  assert.equal(await run.waitForExit(), 0, run.out + run.err);
  assert.match(run.out, /fixture-cli argv \["run","dev"\]\n/);
  // The stream may reconnect once the server is gone; the other requests are exactly these.
  assert.ok(page.apiCalls.includes('GET /api/events'));
  assert.deepEqual(page.apiCalls.filter((c) => c !== 'GET /api/events'), [
    'GET /api/status',
    'GET /api/options',
    'POST /api/install/node',
    'GET /api/status',
    'POST /api/install/cli',
    'GET /api/status',
    'POST /api/launch',
  ]);
});
