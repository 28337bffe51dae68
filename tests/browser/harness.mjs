// Browser test helpers: a private folder of fake programs, the installer in web mode, Debian's Chromium.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const installerExe = process.env.LUMO_INSTALLER_EXE;
const releaseHostExe = process.env.LUMO_RELEASE_HOST;
export const sourceDir = process.env.LUMO_SOURCE_DIR;
const chromiumExe = process.env.LUMO_CHROMIUM || '/usr/bin/chromium';
const artifactsDir = process.env.LUMO_TEST_ARTIFACTS;

export const fixturePackage = path.join(sourceDir, 'tests/fixtures/cli-package');
// Installs and waits go through real processes on a possibly loaded machine.
export const slow = 120_000;
// How long after a stage change the page's stage buttons ignore clicks.
export const settleMs = 500;

// How long a browser, the installer or a host gets to end once told to.
const endMs = 30_000;
// How long a clean-up step gets to end once past its deadline: a kill, then two waits of endMs.
const endingMs = 2 * endMs + 5_000;

// Resolves as promise does, or rejects once ms have passed with the text that describe() gives then
// (an error marked expired), or with the reason of signal once it is aborted.
export function withDeadline(promise, ms, describe, signal) {
  let timer;
  let onAbort;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(Object.assign(new Error(describe()), { expired: true })), ms);
    onAbort = () => reject(signal.reason);
    if (signal?.aborted) onAbort();
    else signal?.addEventListener('abort', onAbort, { once: true });
  });
  return Promise.race([promise, expired]).finally(() => {
    clearTimeout(timer);
    signal?.removeEventListener('abort', onAbort);
  });
}

// Steps that undo what a test set up, run last-in first-out once it ends: what was made last may
// use what came before it (a browser's profile lies in a machine's folder, an installer writes into
// it), so pages and browsers close, then the installer and hosts end, and only then folders go.
// node:test runs after hooks in the order they were added and drops the rest once one fails; here
// every step runs, each within its deadline, and the first failure is the one reported.
// A step is given an AbortSignal. Past its deadline the signal is aborted: the step then stops
// waiting, kills what it started and waits for that, and only once it has done so (or once it
// has had endingMs more) does the next step run; a folder is not removed under a running process.
export function newCleanup(register, { stepMs = slow } = {}) {
  const steps = [];
  register(async () => {
    const failures = [];
    for (const { what, step } of steps.splice(0).reverse()) {
      const abort = new AbortController();
      const running = Promise.resolve().then(() => step(abort.signal));
      try {
        await withDeadline(running, stepMs, () => `not done within ${stepMs} ms`);
      } catch (err) {
        failures.push({ what, err });
        // A step that failed by itself has settled already: then this wait ends at once.
        abort.abort(err);
        const left = await withDeadline(
          running.then(
            () => null,
            (late) => (late === err ? null : late),
          ),
          endingMs,
          () => `still running ${endingMs} ms after its deadline; the clean-up goes on beside it`,
        ).catch((late) => late);
        if (left) failures.push({ what, err: left });
      }
    }
    if (failures.length) {
      const [first, ...later] = failures;
      const also = later.map((f) => `\n(then also) ${f.what}: ${f.err.message}`).join('');
      throw new Error(`clean-up: ${first.what}: ${first.err.message}${also}`, { cause: first.err });
    }
  });
  return { defer: (what, step) => steps.push({ what, step }) };
}

const testCleanups = new WeakMap();

// The clean-up of test t: every helper given it adds its own undo step.
export function cleanup(t) {
  if (!testCleanups.has(t)) testCleanups.set(t, newCleanup((unwind) => t.after(unwind)));
  return testCleanups.get(t);
}

function shellQuote(text) {
  return "'" + text.replace(/'/g, "'\\''") + "'";
}

// A private folder with fake programs first (and alone) on PATH, a private npm prefix and HOME;
// removed by the clean-up undo. Every fake logs "name args..." to one call log; xdg-open and open
// are always fakes.
export class Machine {
  constructor(undo) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumo-web-test-'));
    undo.defer(`remove ${this.dir}`, () => this.remove());
    this.bin = path.join(this.dir, 'bin');
    fs.mkdirSync(this.bin);
    this.log = path.join(this.dir, 'calls.log');
    fs.writeFileSync(this.log, '');
    this.add('xdg-open');
    this.add('open');
    this.extraEnv = {};
    this.openGates = [];
  }

  path(name) {
    return path.join(this.bin, name);
  }

  // A fake program: logs its argv, then runs body (shell; PATH holds only fakes, so use full paths).
  add(name, body = 'exit 0') {
    fs.writeFileSync(this.path(name), `#!/bin/sh\necho "${name} $*" >> ${shellQuote(this.log)}\n${body}\n`, {
      mode: 0o755,
    });
  }

  // A real program reachable under name, not logged.
  link(name, target) {
    fs.symlinkSync(target, this.path(name));
  }

  calls() {
    return fs.readFileSync(this.log, 'utf8').split('\n').filter(Boolean);
  }

  // Resolves with the calls once one of them starts with prefix (programs started without a wait);
  // fails with the calls seen when none does within the deadline, or once the machine is removed.
  waitForCall(prefix, deadline = slow) {
    let watcher;
    const seen = new Promise((resolve, reject) => {
      const check = () => {
        try {
          const calls = this.calls();
          if (calls.some((c) => c.startsWith(prefix))) resolve(calls);
        } catch (err) {
          reject(err);
        }
      };
      watcher = fs.watch(this.log, check);
      check();
    });
    const describe = () => {
      let seenCalls;
      try {
        seenCalls = this.calls().join('\n');
      } catch (err) {
        seenCalls = err.message;
      }
      return `no call "${prefix}..." within ${deadline} ms; calls:\n${seenCalls}`;
    };
    return withDeadline(seen, deadline, describe).finally(() => watcher?.close());
  }

  // A Node.js recent enough for the CLI.
  nodeReady(version = 'v20.11.1') {
    this.add('node', `echo ${version}`);
  }

  // An npm whose global install puts a lumo-erp printing its arguments on PATH. It fails while the
  // file failWhile exists (and so does its sudo retry: sudo is a failing fake), and it waits for a
  // line on the named pipe gate first when one is given.
  npmInstallingCLI({ failWhile = null, gate = null } = {}) {
    const cli = shellQuote(this.path('lumo-erp'));
    const guard = failWhile ? `if [ -e ${shellQuote(failWhile)} ]; then exit 1; fi\n` : '';
    const wait = gate ? gate.wait : '';
    this.add('npm', `${guard}${wait}printf '#!/bin/sh\\necho "fake-cli $*"\\n' > ${cli}\n/bin/chmod +x ${cli}`);
    this.add('sudo', 'exit 1');
  }

  // A named pipe that a fake program waits at: wait is the shell lines that log "at-gate name" and
  // read one line from it. open() waits for that call (failing with the calls seen after the
  // deadline), then lets the program go on. The pipe is opened read-write, which never waits for a
  // reader, and stays open until the machine is removed: the test's thread never blocks on it.
  gate(name) {
    const file = path.join(this.dir, name);
    execFileSync('/usr/bin/mkfifo', [file], { timeout: endMs });
    const wait = `echo "at-gate ${name}" >> ${shellQuote(this.log)}\nread line < ${shellQuote(file)}\n`;
    const open = async () => {
      await this.waitForCall(`at-gate ${name}`);
      const fd = fs.openSync(file, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
      this.openGates.push(fd);
      fs.writeSync(fd, 'go\n');
    };
    return { wait, open };
  }

  env() {
    const prefix = path.join(this.dir, 'prefix');
    return {
      ...process.env,
      PATH: `${this.bin}:${prefix}/bin`,
      TMPDIR: this.dir,
      HOME: this.dir,
      NPM_CONFIG_PREFIX: prefix,
      npm_config_prefix: prefix,
      NPM_CONFIG_CACHE: path.join(this.dir, 'npm-cache'),
      NPM_CONFIG_UPDATE_NOTIFIER: 'false',
      NPM_CONFIG_AUDIT: 'false',
      NPM_CONFIG_FUND: 'false',
      // Unreachable release hosts unless a test serves one: nothing here downloads for real.
      LUMO_TEST_NODE_DIST_URL: 'http://127.0.0.1:9',
      LUMO_TEST_DOCKER_DOWNLOAD_URL: 'http://127.0.0.1:9',
      ...this.extraEnv,
    };
  }

  remove() {
    for (const fd of this.openGates.splice(0)) fs.closeSync(fd);
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Resolves with the first match of pattern in a growing text, or rejects when the process ends
// first or the deadline passes.
function waitForOutput(proc, read, pattern, what) {
  const found = new Promise((resolve, reject) => {
    const check = () => {
      const m = read().match(pattern);
      if (m) {
        cleanup();
        resolve(m);
      }
    };
    const onExit = () => {
      cleanup();
      check();
      reject(new Error(`process ended before ${what}:\n${read()}`));
    };
    const cleanup = () => {
      proc.stdout.off('data', onData);
      proc.off('exit', onExit);
    };
    const onData = () => setImmediate(check);
    proc.stdout.on('data', onData);
    proc.on('exit', onExit);
    check();
  });
  return withDeadline(found, slow, () => `no ${what} within ${slow} ms:\n${read()}`);
}

// What /proc tells of process pid (its state, group and start time in clock ticks since boot), or
// null once it is gone.
function procStat(pid) {
  let stat;
  try {
    stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return null; // ended meanwhile
  }
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { state: fields[0], pgrp: Number(fields[2]), started: Number(fields[19]) };
}

// The process group that pid leads, taken while pid is surely ours (a child not yet waited for,
// or just seen among our children): its number, and when its leader started; null when pid leads
// no group.
function ownGroup(pid) {
  const stat = pid > 1 ? procStat(pid) : null;
  return stat?.pgrp === pid ? { pgid: pid, since: stat.started } : null;
}

// The processes of group that still run (a zombie has ended). Once its leader has been waited for,
// its number may be given out again, but not while one of its processes runs; and every process of
// ours in it started no earlier than the leader.
function groupMembers(group) {
  const members = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = procStat(name);
    if (stat?.pgrp === group.pgid && stat.state !== 'Z' && stat.started >= group.since) members.push(Number(name));
  }
  return members;
}

// Sends SIGKILL to group, only while a process of it has just been seen running: a group that
// has emptied may by now be another's. A group gone meanwhile is no error.
function killGroup(group) {
  if (!groupMembers(group).length) return;
  try {
    process.kill(-group.pgid, 'SIGKILL');
  } catch (err) {
    if (err.code !== 'ESRCH') throw err;
  }
}

// Resolves once no process of group runs; rejects after ms naming those left, or with the reason
// of signal once it is aborted. Most of them are not our children, so no event tells when they
// end: this looks again every 50 ms.
async function groupEnded(group, ms, what, signal) {
  const until = Date.now() + ms;
  for (let left = groupMembers(group); left.length; left = groupMembers(group)) {
    signal?.throwIfAborted();
    if (Date.now() >= until) {
      throw Object.assign(new Error(`${what}: processes ${left.join(' ')} still running after ${ms} ms`), { expired: true });
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The installer started with --web and args; resolves once it prints its URL. It leads a process
// group of its own, so that ending it also ends what it started (npm, a fake waiting at a gate),
// which would otherwise outlive it inside the machine's folder.
export async function startInstaller(undo, machine, args = []) {
  const proc = spawn(installerExe, ['--web', ...args], {
    env: machine.env(),
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  // Taken now, before the event loop can wait for it.
  const group = proc.pid ? ownGroup(proc.pid) : null;
  if (proc.pid && !group) {
    proc.kill('SIGKILL');
    throw new Error(`installer ${proc.pid} leads no process group`);
  }
  const run = { proc, out: '', err: '' };
  proc.on('error', (err) => (run.err += `${err.message}\n`));
  proc.stdout.setEncoding('utf8');
  proc.stderr.setEncoding('utf8');
  proc.stdout.on('data', (d) => (run.out += d));
  proc.stderr.on('data', (d) => (run.err += d));
  // Both pipes drained and the process gone: its status, or 128 + the signal number.
  run.exited = new Promise((resolve) => {
    proc.on('close', (code, signal) => resolve(code ?? 128 + os.constants.signals[signal]));
  });
  run.waitForExit = () =>
    withDeadline(run.exited, slow, () => `installer still running after ${slow} ms:\n${run.out}${run.err}`);
  // The group outlives the installer while anything it started still runs. Its end is waited for
  // even when the clean-up has given up on this step: it is killed already.
  run.stop = async () => {
    if (!group) return;
    killGroup(group);
    await withDeadline(run.exited, endMs, () => `installer ${proc.pid} still running ${endMs} ms after SIGKILL`);
    await groupEnded(group, endMs, `installer ${proc.pid} killed`);
  };
  undo.defer('stop the installer', run.stop);
  // The address as printed, with the run's token when the server gives one.
  const m = await waitForOutput(proc, () => run.out, /Web installer: (http:\/\/127\.0\.0\.1:\d+\/\S*)\n/, 'its URL');
  run.url = m[1];
  run.token = new URL(run.url).searchParams.get('token');
  return run;
}

// The loopback Node.js release host (a helper binary of this build); its URL. It ends when its
// standard input closes, or is killed when it has not within the deadline.
export async function startReleaseHost(undo, version) {
  const proc = spawn(releaseHostExe, [version], { stdio: ['pipe', 'pipe', 'inherit'] });
  const ended = new Promise((resolve) => proc.on('close', resolve));
  undo.defer('stop the release host', async (signal) => {
    proc.stdin.end();
    const late = await withDeadline(ended, endMs, () => 'late', signal).then(() => null, (err) => err);
    if (!late) return;
    // node signals a child only until it has been waited for, while its number is still its own.
    proc.kill('SIGKILL');
    await withDeadline(ended, endMs, () => `release host ${proc.pid} still running ${endMs} ms after SIGKILL`);
    if (signal.aborted) throw late;
    throw new Error(`release host ${proc.pid} still running ${endMs} ms after its input closed; killed`);
  });
  let out = '';
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (d) => (out += d));
  const m = await waitForOutput(proc, () => out, /^(http:\/\/127\.0\.0\.1:\d+)\n/, 'its URL');
  return { url: m[1] };
}

// The process id of the Chromium that Playwright started for this profile: the child of ours
// whose command line names it (Playwright keeps the process to itself).
function chromiumPid(profile) {
  const arg = `--user-data-dir=${profile}`;
  for (const task of fs.readdirSync('/proc/self/task')) {
    const children = fs.readFileSync(`/proc/self/task/${task}/children`, 'utf8').split(' ').filter(Boolean);
    for (const pid of children) {
      let args = [];
      try {
        args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      } catch {
        // ended meanwhile
      }
      if (args.includes(arg)) return Number(pid);
    }
  }
  return null;
}

// Closes the browser, and waits until every process of it has ended: the ones it started (the
// network service, the zygotes) may still write into the profile when the browser itself is gone.
// What has not ended within the deadline is killed with the whole process group, and waited for.
// When the clean-up gives up on the close (signal), the kill and its wait come at once.
async function closeBrowser(context, group, signal) {
  const pid = group.pgid;
  const closed = context.close();
  const failed = await withDeadline(closed, endMs, () => `Chromium ${pid} still running ${endMs} ms after close`, signal)
    .then(() => groupEnded(group, endMs, `Chromium ${pid} closed`, signal))
    .then(
      () => null,
      (err) => err,
    );
  if (!failed) return;
  // Playwright made it a group leader.
  killGroup(group);
  await withDeadline(closed.catch(() => {}), endMs, () => `Chromium ${pid} still running ${endMs} ms after SIGKILL`);
  await groupEnded(group, endMs, `Chromium ${pid} killed`);
  if (signal.aborted) throw failed;
  if (failed.expired) process.stderr.write(`${failed.message}: killed\n`);
  else throw failed;
}

// Debian's Chromium, headless, with a private profile under dir; closed by the clean-up undo.
export async function openBrowser(undo, dir) {
  const profile = path.join(dir, 'chromium');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumExe,
    // Its temporary files (shared memory, with --disable-dev-shm-usage) go with the folder too.
    env: { ...process.env, TMPDIR: dir },
    headless: true,
    viewport: { width: 900, height: 900 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const pid = chromiumPid(profile);
  const group = pid === null ? null : ownGroup(pid);
  if (group === null) {
    undo.defer('close Chromium', () => withDeadline(context.close(), endMs, () => `Chromium not closed within ${endMs} ms`));
    throw new Error(`no child process leading a process group runs Chromium with the profile ${profile}`);
  }
  undo.defer('close Chromium', (signal) => closeBrowser(context, group, signal));
  context.setDefaultTimeout(slow);
  return context;
}

// One Chromium for every test of the calling file (call at the top of the file); the returned
// object's context is set once it runs.
export function sharedBrowser() {
  const shared = { context: null };
  const undo = newCleanup(after);
  before(async () => {
    const profile = new Machine(undo);
    shared.context = await openBrowser(undo, profile.dir);
  });
  return shared;
}

// A machine prepared by setUp, the installer serving it with args, and a tab of browser (the
// shared one, or a Chromium of the test's own when browser is null, its profile in the machine's
// folder) showing the page at address(the printed URL) (on its Welcome stage with welcome); all
// undone when the test t ends.
export async function serve(
  t,
  browser,
  { args = [], setUp = () => {}, beforeLoad = async () => {}, welcome = false, address = (url) => url } = {},
) {
  const undo = cleanup(t);
  const m = new Machine(undo);
  setUp(m);
  const run = await startInstaller(undo, m, args);
  const context = browser ? browser.context : await openBrowser(undo, m.dir);
  const page = await newPage(undo, context);
  await beforeLoad(page);
  await page.goto(address(run.url));
  if (welcome) await waitForStage(page, 'Welcome');
  return { m, run, page };
}

// A fresh tab, closed by the clean-up undo, that records the API requests it sends ("METHOD
// /path"), and in window.stageShownAt the page's time when a stage replaced another.
export async function newPage(undo, context) {
  const page = await context.newPage();
  // A page that does not close in time is left to its browser's close, which ends it for sure.
  undo.defer('close the page', async (signal) => {
    const late = await withDeadline(page.close(), endMs, () => `page not closed within ${endMs} ms`, signal).then(
      () => null,
      (err) => err,
    );
    if (late?.expired) process.stderr.write(`${late.message}: left to its browser's close\n`);
    else if (late) throw late;
  });
  await page.addInitScript(() => {
    window.stageShownAt = -Infinity;
    let shown = null;
    new MutationObserver(() => {
      const now = document.querySelector('nav.steps span.active')?.textContent ?? null;
      if (now === shown) return;
      if (shown !== null && now !== null) window.stageShownAt = performance.now();
      shown = now;
    }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  page.apiCalls = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.pathname.startsWith('/api/')) page.apiCalls.push(`${req.method()} ${url.pathname}`);
  });
  return page;
}

// Makes the page record every event-stream line it receives in window.streamLines, and every
// EventSource it opens in window.streams; call before the page loads.
export async function recordStream(page) {
  await page.addInitScript(() => {
    const Native = window.EventSource;
    window.streamLines = [];
    window.streams = [];
    window.EventSource = class extends Native {
      constructor(...args) {
        super(...args);
        window.streams.push(this);
        this.addEventListener('message', (e) => window.streamLines.push(e.data));
      }
    };
  });
}

// An install posted by another client than the page; its lines reach the page's stream.
export async function postInstall(run, what) {
  const headers = run.token ? { Authorization: `Bearer ${run.token}` } : {};
  const reply = await fetch(new URL(`api/install/${what}`, run.url), {
    method: 'POST',
    headers,
    signal: AbortSignal.timeout(slow),
  });
  if (reply.status !== 200) throw new Error(`POST ${what}: ${reply.status}`);
  return reply.json();
}

// Waits until the panel's heading reads text.
export async function waitForStage(page, heading) {
  await page.waitForFunction((h) => document.querySelector('section.panel h2')?.textContent === h, heading);
}

export async function texts(page, selector) {
  return page.locator(selector).allTextContents();
}

// The rows of the Finish list as [name, badge class, status, detail].
export async function finishRows(page) {
  return page.$$eval('ul.step-list li', (items) =>
    items.map((li) => {
      const badge = li.querySelector('.badge');
      return [
        li.querySelector('.name').textContent,
        [...badge.classList].filter((c) => c !== 'badge').join(' '),
        badge.textContent,
        li.querySelector('.detail').textContent,
      ];
    }),
  );
}

// The labels of the enabled and disabled buttons of the panel.
export async function buttons(page) {
  return page.$$eval('section.panel .actions button', (bs) =>
    bs.map((b) => `${b.className}:${b.textContent}${b.disabled ? ':disabled' : ''}`),
  );
}

export async function screenshot(page, name) {
  if (!artifactsDir) return;
  fs.mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir, name), fullPage: true });
}

// Clicks the panel button with exactly this label, once the stage has been shown long enough for
// the click to count.
export async function click(page, label) {
  await page.waitForFunction((ms) => performance.now() - window.stageShownAt >= ms, settleMs);
  await page.getByRole('button', { name: label, exact: true }).click();
}
