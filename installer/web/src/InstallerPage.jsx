// The installer page: six stages over the loopback JSON API, with the live log of the event stream.
import { useEffect, useRef, useState } from 'react';

const stepLabels = ['Welcome', 'Environment', 'Node.js', 'Docker', 'Install CLI', 'Finish'];

// A reply outside the 200 range fails with its body text (or its status text); others are JSON.
async function readReply(response) {
  if (response.status < 200 || response.status > 299) {
    const text = await response.text();
    throw new Error(text || response.statusText);
  }
  return response.json();
}

const tokenKey = 'lumo-erp-installer-token';

// The per-run token comes in the page's own address. Once read it leaves the address bar (and with
// it the history) and stays in this tab's sessionStorage, so a reload still has it; without either,
// none is sent.
function takeToken() {
  const url = new URL(window.location.href);
  const fromAddress = url.searchParams.get('token');
  if (!fromAddress) return readStored();
  url.searchParams.delete('token');
  window.history.replaceState(window.history.state, '', url.pathname + url.search + url.hash);
  try {
    window.sessionStorage.setItem(tokenKey, fromAddress);
  } catch {
    // Storage turned off: this load still has the token, a reload will not.
  }
  return fromAddress;
}

function readStored() {
  try {
    return window.sessionStorage.getItem(tokenKey);
  } catch {
    return null;
  }
}

const token = takeToken();
const eventsPath = token ? '/api/events?token=' + encodeURIComponent(token) : '/api/events';

function callAPI(path, method = 'GET') {
  const init = token ? { method, headers: { Authorization: 'Bearer ' + token } } : { method };
  return fetch(path, init).then(readReply);
}

const fetchStatus = () => callAPI('/api/status');
const fetchOptions = () => callAPI('/api/options');
const postInstallNode = () => callAPI('/api/install/node', 'POST');
const postInstallDocker = () => callAPI('/api/install/docker', 'POST');
const postInstallCLI = () => callAPI('/api/install/cli', 'POST');
const postLaunch = () => callAPI('/api/launch', 'POST');
const postQuit = () => callAPI('/api/quit', 'POST');

// A double-click's second click lands on the next stage's button in the same place: a stage's
// buttons ignore clicks this soon after it appeared.
const settleMs = 500;

function messageOf(err) {
  return err instanceof Error ? err.message : String(err);
}

function StatusBadge({ ok, label }) {
  return <span className={ok ? 'badge ok' : 'badge fail'}>{label}</span>;
}

function badgeClass(status) {
  switch (status) {
    case 'ok':
    case 'installed':
      return 'ok';
    case 'fail':
      return 'fail';
    case 'warn':
      return 'warn';
    default:
      return 'skip';
  }
}

function Header() {
  return (
    <header className="brand">
      <h1>Virel ERP</h1>
      <p className="tagline">Installer — Node.js · Docker · CLI</p>
    </header>
  );
}

export default function InstallerPage() {
  const [stepIndex, setStepIndex] = useState(0);
  const [snapshot, setSnapshot] = useState(null);
  const [runOptions, setRunOptions] = useState(null);
  const [stepHistory, setStepHistory] = useState([]);
  const [busy, setBusy] = useState(false);
  const [errorText, setErrorText] = useState(null);
  const [logLines, setLogLines] = useState([]);
  const [finalText, setFinalText] = useState(null);
  const stageShownAt = useRef(-Infinity);
  const focusedStage = useRef(0);
  const panel = useRef(null);

  useEffect(() => {
    // Strict mode mounts twice in development: a clean-up closes the stream and mutes late replies.
    let live = true;
    Promise.all([fetchStatus(), fetchOptions()]).then(
      ([status, options]) => {
        if (!live) return;
        setSnapshot(status);
        setRunOptions(options);
      },
      (err) => {
        if (live) setErrorText(messageOf(err));
      },
    );
    const events = new EventSource(eventsPath);
    events.onmessage = (event) => {
      const line = event.data;
      if (line === '' || line === 'connected') return;
      setLogLines((lines) => [...lines.slice(-80), line]);
    };
    return () => {
      live = false;
      events.close();
    };
  }, []);

  // A new stage's first button takes the focus; Done never does, so a stray key cannot close the installer.
  useEffect(() => {
    if (focusedStage.current === stepIndex) return;
    focusedStage.current = stepIndex;
    panel.current?.querySelector('.actions button.primary')?.focus();
  }, [stepIndex]);

  const addStep = (step) => setStepHistory((steps) => [...steps, step]);

  const moveTo = (next) => {
    stageShownAt.current = performance.now();
    setStepIndex(next);
  };
  // Wraps a stage button's action so that it ignores clicks that came with the stage change.
  const settled =
    (action) =>
    (...args) => {
      if (performance.now() - stageShownAt.current >= settleMs) action(...args);
    };

  async function runInstallStep(request, next) {
    setBusy(true);
    setErrorText(null);
    try {
      const step = await request();
      addStep(step);
      if (step.status === 'fail') {
        setErrorText(step.error || step.detail || 'Install failed');
        return;
      }
      const fresh = await fetchStatus();
      setSnapshot(fresh);
      moveTo(next);
    } catch (err) {
      setErrorText(messageOf(err));
    } finally {
      setBusy(false);
    }
  }

  async function requestQuit() {
    try {
      await postQuit();
      setFinalText('Installer closed. You can close this tab.');
    } catch (err) {
      setErrorText(messageOf(err));
    }
  }

  async function requestLaunch() {
    setBusy(true);
    setErrorText(null);
    try {
      await postLaunch();
      setFinalText('Launching lumo-erp… You can close this tab.');
    } catch (err) {
      setErrorText(messageOf(err));
    } finally {
      setBusy(false);
    }
  }

  if (!snapshot || !runOptions) {
    return (
      <main className="shell">
        <Header />
        <section className="panel">
          <div className="loading">{errorText ?? 'Loading…'}</div>
        </section>
      </main>
    );
  }

  const { skipDocker, noLaunch, cliSpec } = runOptions;
  const quitButton = (
    <button type="button" className="ghost" onClick={requestQuit}>
      Quit
    </button>
  );
  const continueButton = (next, step) => (
    <button
      type="button"
      className="primary"
      onClick={settled(() => {
        if (step) addStep(step);
        moveTo(next);
      })}
    >
      Continue
    </button>
  );
  const installButton = (label, request, next) => (
    <button type="button" className="primary" disabled={busy} onClick={settled(() => runInstallStep(request, next))}>
      {busy ? 'Installing…' : label}
    </button>
  );
  const badgeText = (ok, label, detail) => (
    <>
      <StatusBadge ok={ok} label={label} /> {detail}
    </>
  );

  function stageContent() {
    const s = snapshot;
    switch (stepIndex) {
      case 0:
        return (
          <>
            <h2>Welcome</h2>
            <p>
              This installer sets up Node.js, Docker, and <code>@lumo-erp/cli</code>, then optionally launches the
              Virel ERP CLI.
            </p>
            <div className="actions">
              {continueButton(1)}
              {quitButton}
            </div>
          </>
        );
      case 1:
        return (
          <>
            <h2>Environment</h2>
            <dl className="kv">
              <dt>Platform</dt>
              <dd>{s.platform}</dd>
              <dt>Disk</dt>
              <dd>{badgeText(s.diskOk, s.diskOk ? 'ok' : 'low', s.diskDetail)}</dd>
              <dt>Node</dt>
              <dd>{badgeText(s.nodeOk, s.nodeOk ? 'ok' : 'needed', s.nodeDetail)}</dd>
              <dt>{s.dockerName}</dt>
              <dd>
                {skipDocker
                  ? badgeText(true, 'skip', '--skip-docker')
                  : badgeText(s.dockerOk, s.dockerOk ? 'ok' : 'needed', s.dockerDetail)}
              </dd>
            </dl>
            {!s.diskOk && <p className="error">Low disk space — installs may fail.</p>}
            <div className="actions">
              {continueButton(2)}
              {quitButton}
            </div>
          </>
        );
      case 2:
        return (
          <>
            <h2>Node.js</h2>
            <p>{badgeText(s.nodeOk, s.nodeOk ? 'ready' : 'missing', s.nodeDetail)}</p>
            <div className="actions">
              {s.nodeOk
                ? continueButton(3, { name: 'Node.js', status: 'ok', detail: s.nodeDetail })
                : installButton('Install Node.js', postInstallNode, 3)}
              {quitButton}
            </div>
          </>
        );
      case 3:
        return (
          <>
            <h2>{s.dockerName}</h2>
            {skipDocker ? (
              <p>
                Docker install skipped via <code>--skip-docker</code>.
              </p>
            ) : (
              <p>{badgeText(s.dockerOk, s.dockerOk ? 'ready' : 'missing', s.dockerDetail)}</p>
            )}
            <div className="actions">
              {skipDocker && continueButton(4, { name: s.dockerName, status: 'skipped', detail: '--skip-docker' })}
              {!skipDocker && s.dockerOk && continueButton(4, { name: s.dockerName, status: 'ok', detail: s.dockerDetail })}
              {!skipDocker && !s.dockerOk && (
                <>
                  {installButton('Install', postInstallDocker, 4)}
                  <button
                    type="button"
                    className="secondary"
                    disabled={busy}
                    onClick={settled(() => {
                      addStep({ name: s.dockerName, status: 'skipped', detail: 'skipped by user' });
                      moveTo(4);
                    })}
                  >
                    Skip
                  </button>
                </>
              )}
              {quitButton}
            </div>
          </>
        );
      case 4:
        return (
          <>
            <h2>Install @lumo-erp/cli</h2>
            <p>
              Package: <code>{cliSpec}</code>
            </p>
            <div className="actions">
              {installButton('Install ' + cliSpec, postInstallCLI, 5)}
              {quitButton}
            </div>
          </>
        );
      default:
        return (
          <>
            <h2>Finish</h2>
            <ul className="step-list">
              {stepHistory.map((step, i) => (
                <li key={i}>
                  <span className="name">{step.name}</span>
                  <span className={'badge ' + badgeClass(step.status)}>{step.status}</span>
                  <span className="detail">{step.detail}</span>
                </li>
              ))}
            </ul>
            {finalText ? (
              <p>{finalText}</p>
            ) : (
              <div className="actions">
                {!noLaunch && (
                  <button type="button" className="primary" disabled={busy} onClick={settled(requestLaunch)}>
                    Launch lumo-erp
                  </button>
                )}
                <button type="button" className="secondary" onClick={settled(requestQuit)}>
                  Done
                </button>
              </div>
            )}
          </>
        );
    }
  }

  return (
    <main className="shell">
      <Header />
      <nav className="steps" aria-label="Install steps">
        {stepLabels.map((label, i) => (
          <span key={label} className={i === stepIndex ? 'active' : i < stepIndex ? 'done' : undefined}>
            {`${i + 1}. ${label}`}
          </span>
        ))}
      </nav>
      <section className="panel" ref={panel}>
        {stageContent()}
        {errorText && <p className="error">{errorText}</p>}
      </section>
      {logLines.length > 0 && <pre className="log">{logLines.join('\n')}</pre>}
    </main>
  );
}
