// The page's development build, where strict mode runs the start-up effect twice, against the real server.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { postInstall, recordStream, serve, sharedBrowser, slow, sourceDir, waitForStage } from './harness.mjs';

const browser = sharedBrowser();
const contentTypes = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// A development build of the page (React's checks on, effects run twice) into dir; the native config
// loader writes nothing into the shared node_modules.
function developmentBuild(dir) {
  const web = path.join(sourceDir, 'installer/web');
  const vite = path.join(web, 'node_modules/vite/bin/vite.js');
  const args = ['build', '--configLoader', 'native', '--mode', 'development'];
  args.push('--outDir', dir, '--emptyOutDir', '--logLevel', 'warn');
  const env = { ...process.env, NODE_ENV: 'development' };
  execFileSync(process.execPath, [vite, ...args], { cwd: web, env, timeout: slow, killSignal: 'SIGKILL' });
}

test('in strict mode the first mount closes its stream and its late replies change nothing', { timeout: 2 * slow }, async (t) => {
  let devDir;
  const statusRequests = [];
  const { run, page } = await serve(t, browser, {
    setUp: (m) => {
      devDir = path.join(m.dir, 'dev-build');
      developmentBuild(devDir);
      m.nodeReady();
      m.add('npm', 'exit 1');
      m.add('sudo', 'exit 1');
    },
    beforeLoad: async (page) => {
      await recordStream(page);
      // The page and its assets from the development build; the API from the real server.
      await page.route(
        (url) => !url.pathname.startsWith('/api/'),
        (route) => {
          const rel = new URL(route.request().url()).pathname.slice(1) || 'index.html';
          route.fulfill({
            status: 200,
            contentType: contentTypes[path.extname(rel)],
            body: fs.readFileSync(path.join(devDir, rel)),
          });
        },
      );
      // The first mount's status request is refused: were its reply not ignored, its message would show.
      await page.route('**/api/status', (route) => {
        statusRequests.push(route.request().url());
        if (statusRequests.length === 1) route.fulfill({ status: 500, body: 'reply of the first mount' });
        else route.continue();
      });
    },
  });
  await waitForStage(page, 'Welcome');
  await page.waitForFunction(() => window.streamLines.includes('connected'));
  // Two mounts, two streams; the first one closed by its clean-up before it even connected.
  assert.deepEqual(await page.evaluate(() => window.streams.map((s) => s.readyState)), [2, 1]); // CLOSED, OPEN
  assert.equal(statusRequests.length, 2);
  assert.equal(await page.locator('section.panel p.error').count(), 0);

  // One line per broadcast in the box: only the second stream feeds it.
  assert.equal((await postInstall(run, 'cli')).status, 'fail');
  await page.waitForFunction(() => document.querySelector('pre.log')?.textContent.endsWith('step:@lumo-erp/cli:fail'));
  assert.equal(await page.textContent('pre.log'), 'Installing @lumo-erp/cli@latest…\nstep:@lumo-erp/cli:fail');
  assert.equal(await page.locator('section.panel p.error').count(), 0);
});
