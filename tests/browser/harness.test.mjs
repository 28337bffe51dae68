// Tests of the browser tests' own clean-up, with small shell stand-ins for the installer and the release host.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

// The harness reads the programs it starts when it is loaded: the stand-ins come first.
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumo-harness-test-'));
after(() => fs.rmSync(dir, { recursive: true, force: true }));

function script(name, body) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, `#!/bin/sh\n${body}`, { mode: 0o755 });
  return file;
}

// Called as "installer --web how [pid file]": "exits" at once, "leaves" a process of its group
// running behind it (its pid written to the file), or "stays".
process.env.LUMO_INSTALLER_EXE = script(
  'installer',
  `if [ "$2" = leaves ]; then /bin/sleep 600 </dev/null >/dev/null 2>&1 & echo $! > "$3"; fi
echo "Web installer: http://127.0.0.1:9/"
if [ "$2" = stays ]; then exec /bin/sleep 600; fi
`,
);
// A release host that never ends when its input closes; its pid goes to the file named by its
// argument.
process.env.LUMO_RELEASE_HOST = script(
  'release-host',
  `echo $$ > "$1"
echo http://127.0.0.1:9
exec /bin/sleep 600
`,
);

const { Machine, cleanup, newCleanup, slow, startInstaller, startReleaseHost, withDeadline } = await import(
  './harness.mjs'
);

// The start time of process pid (clock ticks since boot), or null when it no longer runs.
function startedAt(pid) {
  let stat;
  try {
    stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return null;
  }
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return fields[0] === 'Z' ? null : Number(fields[19]);
}

// Whether the process pid that started at started still runs (its number may be another's by now).
function running(pid, started) {
  return startedAt(pid) === started;
}

// Records every process.kill while fn runs; signals to a process group go on only when deliver.
async function spyKills(deliver, fn) {
  const real = process.kill;
  const calls = [];
  process.kill = (pid, sig) => {
    calls.push([pid, sig]);
    if (pid < 0 && !deliver) throw Object.assign(new Error('kill ESRCH'), { code: 'ESRCH' });
    return real.call(process, pid, sig);
  };
  try {
    await fn();
  } finally {
    process.kill = real;
  }
  return calls;
}

const stops = [
  { how: 'exits', before: 'has exited, its group empty', signalled: false },
  { how: 'leaves', before: 'has exited, a process of its group left', signalled: true },
  { how: 'stays', before: 'still runs', signalled: true },
];

for (const { how, before, signalled } of stops) {
  test(`stopping an installer that ${before} ${signalled ? 'kills its group' : 'signals no group'}`, async (t) => {
    const m = new Machine(cleanup(t));
    const pidFile = path.join(m.dir, 'left.pid');
    const run = await startInstaller(cleanup(t), m, [how, pidFile]);
    let left = null;
    if (how !== 'stays') assert.equal(await run.waitForExit(), 0, run.out + run.err);
    if (how === 'leaves') {
      const pid = Number(fs.readFileSync(pidFile, 'utf8'));
      left = { pid, started: startedAt(pid) };
      assert.notEqual(left.started, null, `process ${pid} left by the installer is not running`);
    }

    const calls = await spyKills(signalled, () => withDeadline(run.stop(), slow, () => `not stopped within ${slow} ms`));

    assert.deepEqual(
      calls.filter(([pid]) => pid === -run.proc.pid),
      signalled ? [[-run.proc.pid, 'SIGKILL']] : [],
    );
    if (left) assert.equal(running(left.pid, left.started), false, `process ${left.pid} still running`);
    if (how === 'stays') assert.equal(await run.waitForExit(), 128 + os.constants.signals.SIGKILL);
  });
}

test('a clean-up step past its deadline is ended before the next step runs', async () => {
  let unwind;
  const undo = newCleanup((u) => (unwind = u), { stepMs: 1000 });
  const pidFile = path.join(dir, 'release-host.pid');
  let host = null;
  let hostRanAtNextStep = null;
  undo.defer('next step', () => {
    hostRanAtNextStep = running(host.pid, host.started);
  });
  await startReleaseHost(undo, pidFile);
  const pid = Number(fs.readFileSync(pidFile, 'utf8'));
  host = { pid, started: startedAt(pid) };
  assert.notEqual(host.started, null, `release host ${pid} is not running`);

  await assert.rejects(
    withDeadline(unwind(), slow, () => `clean-up not done within ${slow} ms`),
    (err) => {
      assert.equal(err.message, 'clean-up: stop the release host: not done within 1000 ms');
      return true;
    },
  );
  assert.equal(hostRanAtNextStep, false, `release host ${pid} still running when the next step ran`);
  assert.equal(running(host.pid, host.started), false);
});
