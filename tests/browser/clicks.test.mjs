// Clicks that come with a stage change in Chromium: double-clicks, the settling time of a new stage, and the focus.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { buttons, click, serve, settleMs, sharedBrowser, slow, waitForStage } from './harness.mjs';

const spec = '@lumo-erp/cli@latest';
const browser = sharedBrowser();

// Records in window.posts, at the moment the page calls fetch, the path of every POST it sends.
function recordPosts(page) {
  return page.addInitScript(() => {
    const native = window.fetch;
    window.posts = [];
    window.fetch = (url, init) => {
      if (init?.method === 'POST') window.posts.push(String(url));
      return native(url, init);
    };
  });
}

const posts = (page) => page.evaluate(() => window.posts);

// Node.js ready, Docker ready or missing, an npm that installs the CLI.
function machine(docker) {
  return (m) => {
    m.nodeReady();
    if (docker) m.add('docker', 'exit 0');
    m.npmInstallingCLI();
  };
}

test('a double-click moves one stage and its second click starts no install on the next stage', { timeout: 4 * slow }, async (t) => {
  const cases = [
    // The second click lands on the Docker stage's Install, then on the CLI stage's install button.
    { name: 'Continue on Node.js', docker: false, stage: 'Node.js', label: 'Continue', next: 'Docker Desktop' },
    { name: 'Skip on Docker', docker: false, stage: 'Docker Desktop', label: 'Skip', next: 'Install @lumo-erp/cli' },
    { name: 'Continue on Docker', docker: true, stage: 'Docker Desktop', label: 'Continue', next: 'Install @lumo-erp/cli' },
  ];
  const continues = { 'Node.js': 2, 'Docker Desktop': 3 };
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const { page } = await serve(t, browser, { setUp: machine(c.docker), beforeLoad: recordPosts, welcome: true });
      for (let i = 0; i < continues[c.stage]; ++i) await click(page, 'Continue');
      await waitForStage(page, c.stage);
      await page.waitForFunction((ms) => performance.now() - window.stageShownAt >= ms, settleMs);
      await page.getByRole('button', { name: c.label, exact: true }).dblclick();
      await waitForStage(page, c.next);
      assert.deepEqual(await posts(page), []);
      assert.ok((await buttons(page)).every((b) => !b.endsWith(':disabled')), (await buttons(page)).join());
      assert.equal(await page.textContent('section.panel h2'), c.next);
    });
  }
});

test('a new stage ignores clicks on its install, Launch and Done for 500 ms and takes the one after', { timeout: 4 * slow }, async (t) => {
  const cases = [
    { args: [], label: 'Launch lumo-erp', post: '/api/launch' },
    { args: ['--no-launch'], label: 'Done', post: '/api/quit' },
  ];
  for (const c of cases) {
    await t.test(c.label, async (t) => {
      // The clock belongs to the browser context: a Chromium of its own leaves the shared one alone.
      const { page } = await serve(t, null, {
        args: c.args,
        setUp: machine(true),
        beforeLoad: async (page) => {
          await page.clock.install();
          await recordPosts(page);
        },
        welcome: true,
      });
      for (let i = 0; i < 3; ++i) await click(page, 'Continue');
      await waitForStage(page, 'Docker Desktop');
      // The page's time stands still from here on; it moves only by runFor.
      await page.clock.pauseAt(Date.now() + 2000);
      await click(page, 'Continue');
      await waitForStage(page, 'Install @lumo-erp/cli');

      // Clicks at 0 and 499 ms after the stage appeared, then at 500 ms.
      const tries = async (label, post) => {
        const button = page.getByRole('button', { name: label, exact: true });
        await button.click();
        assert.deepEqual(await posts(page), [], `${label} at 0 ms`);
        await page.clock.runFor(settleMs - 1);
        await button.click();
        assert.deepEqual(await posts(page), [], `${label} at ${settleMs - 1} ms`);
        await page.clock.runFor(1);
        await button.click();
        assert.deepEqual(await posts(page), [post], `${label} at ${settleMs} ms`);
        await page.evaluate(() => (window.posts = []));
      };
      await tries(`Install ${spec}`, '/api/install/cli');
      await waitForStage(page, 'Finish');
      // The focus is on Launch when there is one, never on Done.
      assert.equal(
        await page.evaluate(() => (document.activeElement.matches('button') ? document.activeElement.textContent : null)),
        c.label === 'Done' ? null : 'Launch lumo-erp',
      );
      await tries(c.label, c.post);
    });
  }
});

// Waits until the focused element is the button with this label; fails naming the focused element.
async function waitForFocus(page, label) {
  const focused = () => page.evaluate(() => `${document.activeElement.tagName} "${document.activeElement.textContent}"`);
  try {
    await page.waitForFunction((l) => document.activeElement?.matches('button') && document.activeElement.textContent === l, label, {
      timeout: 10_000,
    });
  } catch {
    assert.fail(`focus on ${await focused()}, not on button "${label}"`);
  }
}

test('after every stage change the focus is on the new stage\'s first button, so Enter walks the installer', { timeout: 2 * slow }, async (t) => {
  const { page } = await serve(t, browser, { setUp: machine(false), welcome: true });
  await page.getByRole('button', { name: 'Continue', exact: true }).focus();
  const press = async (key) => {
    await page.waitForFunction((ms) => performance.now() - window.stageShownAt >= ms, settleMs);
    await page.keyboard.press(key);
  };
  const walk = [
    ['Enter', 'Environment', 'Continue'],
    ['Enter', 'Node.js', 'Continue'],
    ['Enter', 'Docker Desktop', 'Install'],
    ['Tab', 'Docker Desktop', 'Skip'],
    ['Enter', 'Install @lumo-erp/cli', `Install ${spec}`],
    ['Enter', 'Finish', 'Launch lumo-erp'],
  ];
  for (const [key, stage, label] of walk) {
    await press(key);
    await waitForStage(page, stage);
    await waitForFocus(page, label);
  }
  assert.deepEqual(
    page.apiCalls.filter((c) => c.startsWith('POST')),
    ['POST /api/install/cli'],
  );
});
