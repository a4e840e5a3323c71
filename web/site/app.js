// @ts-check
// The page: the "Firmware Update" dialog's flow over Web Serial. The update itself runs in
// the core worker (core-worker.js: the same C++ worker as the native programs, compiled to
// WebAssembly), which opens, reads and writes the port itself; the simulated device runs in a
// worker of its own and talks to the core worker over a line of their own. This script asks
// the person for a port, sets up the simulated device, and shows what the core reports.
import { ANSWER_LIMITS_MS, FromCore, FromDevice, ToCore, ToDevice, withinTime } from './messages.js';
import { PortBridge } from './port-bridge.js';

/** @typedef {import('./messages.js').CoreToPage} CoreToPage */
/** @typedef {import('./messages.js').DeviceToPage} DeviceToPage */
/** @typedef {import('./messages.js').PageToCore} PageToCore */
/** @typedef {import('./messages.js').PageToDevice} PageToDevice */
/** @typedef {import('./messages.js').VerdictMessage} VerdictMessage */
/** @typedef {import('./messages.js').ReportMessage} ReportMessage */

const NO_FIRMWARE = 'No Firmware Seleted';
const SIMULATED_VARIANT = 0x01;
const SIMULATED_LABEL = 'the simulated device';
// What this browser keeps of the site's catalogue (the catalogue state, as the flasher's state.json).
const CATALOGUE_STATE = 'tolvane-catalogue-state';
const CATALOGUE_ROOT = 'keys/catalogue-root.json';
const ROOT_READ_LIMIT = 64 * 1024 + 1;  // one byte past a root's limit: a larger one is refused as such
const RELOAD = 'Reload the page; if this happens again, the site is incomplete or damaged: ask whoever hosts it.';

/**
 * @template {HTMLElement} T
 * @param {string} id
 * @returns {T}
 */
const $ = (id) => /** @type {T} */ (/** @type {unknown} */ (document.getElementById(id)));

const ui = {
  device: /** @type {HTMLSelectElement} */ ($('device')),
  choosePort: /** @type {HTMLButtonElement} */ ($('choose-port')),
  simSettings: $('sim-settings'),
  simFault: /** @type {HTMLSelectElement} */ ($('sim-fault')),
  simPieces: /** @type {HTMLSelectElement} */ ($('sim-pieces')),
  simStatus: $('sim-status'),
  packageInput: /** @type {HTMLInputElement} */ ($('package')),
  packageChosen: $('package-chosen'),
  drop: $('drop'),
  progress: /** @type {HTMLProgressElement} */ ($('progress')),
  progressText: $('progress-text'),
  update: /** @type {HTMLButtonElement} */ ($('update')),
  result: /** @type {HTMLDialogElement} */ ($('result')),
  announce: $('announce'),
  starting: $('starting'),
  signatureFile: $('signature-file'),
  trustKey: /** @type {HTMLButtonElement} */ ($('trust-key')),
  trustKeyFile: /** @type {HTMLInputElement} */ ($('trust-key-file')),
  requireSignature: /** @type {HTMLInputElement} */ ($('require-signature')),
  trustedKeys: $('trusted-keys'),
  trustProblems: $('trust-problems'),
  latest: $('latest'),
  updateLatest: /** @type {HTMLButtonElement} */ ($('update-latest')),
  latestStatus: $('latest-status'),
};

const hasSerial = 'serial' in navigator;
/** @param {unknown} error */
const describe = (error) => (error instanceof Error ? error.message : String(error));

// The updater could not start, or stopped answering: the page says what happened and what to
// do, and stays usable for nothing else.
let broken = false;
/** @param {string} what */
function cannotStart(what) {
  if (broken) return;
  broken = true;
  ready = false;
  ui.starting.hidden = false;
  ui.starting.classList.add('failed');
  ui.starting.textContent = `The updater could not start: ${what}. ${RELOAD}`;
  refreshControls();
}

/**
 * A worker of the page's, as an ES module. One that does not load (missing, refused by the
 * content security policy, a script error) ends in cannotStart().
 * @param {string} url
 * @param {string} role
 */
function startWorker(url, role) {
  const started = new Worker(url, { type: 'module' });
  started.addEventListener('error', (event) => {
    event.preventDefault();
    cannotStart(`${role} (${url}) did not load${event.message ? ` (${event.message})` : ''}`);
  });
  started.addEventListener('messageerror', () => cannotStart(`${role} (${url}) sent a message the page cannot read`));
  return started;
}

const worker = startWorker('core-worker.js', 'the core worker');
const device = startWorker('sim-worker.js', 'the simulated device\'s worker');
/** @param {PageToCore} message @param {Transferable[]} [transfer] */
const toCore = (message, transfer = []) => worker.postMessage(message, transfer);
/** @param {PageToDevice} message @param {Transferable[]} [transfer] */
const toDevice = (message, transfer = []) => device.postMessage(message, transfer);

// The simulated device's line: one end to the device, the other to the core worker.
const line = new MessageChannel();
toDevice({ type: ToDevice.LINE, line: line.port1 }, [line.port1]);
toCore({ type: ToCore.DEVICE_LINE, line: line.port2 }, [line.port2]);
let simulatedKey = '';
let nextSimulated = 1;

/** @type {Map<string, SerialPort>} option value -> real port */
const realPorts = new Map();
/** @type {Set<string>} the real ports whose bytes the page carries (no Web Serial in the worker) */
const relayed = new Set();
let nextRealPort = 1;
/** @type {{ name: string, bytes: Uint8Array, signature: import('./messages.js').SignatureHanded | null } | null} */
let firmware = null;          // the chosen package
let running = false;          // an update was asked for and has not ended
let reading = false;          // files the person handed over are being read
let ready = false;
let serialInWorker = false;
// How much of a signature or key file the core reads; known once it has started.
/** @type {(limits: { signature: number, key: number }) => void} */
let setLimits = () => {};
/** @type {Promise<{ signature: number, key: number }>} */
const limits = new Promise((resolve) => { setLimits = resolve; });
// The keys the page trusts: those that come with the site (keys/ beside the page, listed in
// keys/list.txt) and those the person added with "Trust a key file…". The core reads them;
// none is trusted for being in the page, the development key included.
/**
 * @type {{ shipped: import('./messages.js').KeyFile[], added: import('./messages.js').KeyFile[],
 *          siteProblems: string[], answered: boolean, sent: import('./messages.js').KeyFile[][], notes: string[] }}
 */
const trust = { shipped: [], added: [], siteProblems: [], answered: false, sent: [], notes: [] };
let nextJudgement = 1;
let currentJudgement = 0;     // the question of the run being started
/** @type {Map<number, (verdict: VerdictMessage) => void>} the questions about signatures awaiting their verdict */
const judgements = new Map();
/** @type {VerdictMessage | null} the verdict on the package of the current run, judged here */
let pageVerdict = null;
/** @type {Map<number, (report: ReportMessage) => void>} */
const reports = new Map();
let nextReport = 1;
/** @type {Map<string, (answer: import('./messages.js').AdoptedMessage) => void>} */
const adoptions = new Map();
/** @type {Uint8Array | null} the catalogue's trusted root the site ships; none: no catalogue */
let catalogueRoot = null;
/**
 * "Update to the latest firmware" asked; once chosen, the release its run takes.
 * @type {{ release: import('./messages.js').LatestChosenMessage | null } | null}
 */
let latestRun = null;

// The relay, for a browser without Web Serial in workers: the page holds the real port.
const relay = new PortBridge((data) => toCore({ type: ToCore.BYTES, data }));

/** @param {import('./messages.js').RelayOpenMessage | import('./messages.js').RelayCloseMessage | import('./messages.js').RelayWriteMessage} message */
async function relayFor(message) {
  if (message.type === FromCore.OPEN) {
    const port = realPorts.get(message.port);
    const label = optionLabel(message.port);
    const answer = port ? await relay.open(port, label) : { ok: false, error: `${label}: the port is gone` };
    toCore({ type: ToCore.ANSWER, id: message.id, ...answer });
  } else if (message.type === FromCore.CLOSE) {
    await relay.close();
    toCore({ type: ToCore.ANSWER, id: message.id });
  } else {
    const taken = await relay.write(message.data, message.waitMs);
    toCore({ type: ToCore.ANSWER, id: message.id, taken, lost: relay.lost });
  }
}

// The core must say it is ready within its limit, or the page says it did not start.
/** @type {(value: void) => void} */
let coreStarted = () => {};
withinTime(new Promise((resolve) => { coreStarted = resolve; }), ANSWER_LIMITS_MS.START, 'the core worker')
  .catch((error) => cannotStart(`${describe(error)}: the WebAssembly module did not load or start`));
/** @type {(value: void) => void} */
let deviceStarted = () => {};
const deviceReady = withinTime(new Promise((resolve) => { deviceStarted = resolve; }), ANSWER_LIMITS_MS.DEVICE,
                               'the simulated device\'s worker');
deviceReady.catch((error) => cannotStart(`${describe(error)}: its WebAssembly module did not load or start`));

worker.onmessage = (event) => {
  /** @type {CoreToPage} */
  const message = event.data;
  switch (message.type) {
    case FromCore.READY:
      coreStarted();
      if (broken) break;
      ready = true;
      serialInWorker = message.serialInWorker;
      $('relay-note').hidden = !hasSerial || serialInWorker;
      setLimits({ signature: message.signatureLimit, key: message.keyLimit });
      $('version').textContent = message.version;
      ui.starting.hidden = true;
      registerSimulated();
      loadSiteKeys();
      loadCatalogueRoot();
      if (hasSerial) listGrantedPorts();
      refreshControls();
      break;
    case FromCore.TRUSTED:
      trusted(message);
      break;
    case FromCore.VERDICT: {
      const answer = judgements.get(message.id);
      judgements.delete(message.id);
      if (answer) answer(message);
      break;
    }
    case FromCore.FAILED:
      coreStarted();
      cannotStart(`its WebAssembly module did not start (${message.error})`);
      break;
    case FromCore.ADOPTED: {
      const answer = adoptions.get(message.key);
      adoptions.delete(message.key);
      if (answer) answer(message);
      break;
    }
    case FromCore.OPEN: case FromCore.CLOSE: case FromCore.WRITE:
      relayFor(message);
      break;
    case FromCore.PROGRESS:
      if (running) showProgress(message.position, message.offset, message.size);
      else showProgress(0, 0, 0);
      break;
    case FromCore.DONE:
      finished(message);
      break;
    case FromCore.LATEST_NOTE:
      if (running && latestRun) ui.latestStatus.textContent = message.text;
      break;
    case FromCore.LATEST_STATE:
      keepCatalogueState(message.state);
      break;
    case FromCore.LATEST_CHOSEN:
      if (!running || !latestRun) break;
      latestRun.release = message;
      ui.latestStatus.textContent = `Release ${message.version} on "${message.channel}" from this site's catalogue ` +
        `(version ${message.catalogueVersion}): ${message.name}`;
      showProgress(0, 0, 0);
      break;
    case FromCore.DOWNLOAD_PROGRESS:
      if (running && latestRun && !latestRun.release) showDownload(message);
      break;
    case FromCore.LATEST_REFUSED:
      // Withdrawn by Stop: nothing to say, as for a stopped run.
      if (message.code < 0 || !running || !latestRun) break;
      finished({ type: FromCore.DONE, code: message.code, text: message.text, caption: message.caption,
                 cause: message.cause, judged: false, signature: '' });
      break;
    default:
      break;
  }
};

device.onmessage = (event) => {
  /** @type {DeviceToPage} */
  const message = event.data;
  if (message.type === FromDevice.READY) deviceStarted();
  else if (message.type === FromDevice.FAILED) {
    deviceStarted();
    cannotStart(`the simulated device's WebAssembly module did not start (${message.error})`);
  } else if (message.type === FromDevice.REPORT) {
    const answer = reports.get(message.id);
    reports.delete(message.id);
    if (answer) answer(message);
  }
};

function showProgress(position, offset, size) {
  ui.progress.value = position;
  const chosen = latestRun && latestRun.release ? latestRun.release.name : '';
  const name = chosen || (firmware ? firmware.name : NO_FIRMWARE);
  ui.progressText.textContent = running || position > 0 ? `${name}: ${position} %` : name;
  ui.progress.title = size ? `${offset} of ${size} bytes acknowledged` : '';
}

/**
 * A file of the catalogue coming in, on the same bar, until the release's own run takes it over.
 * @param {import('./messages.js').DownloadProgressMessage} message
 */
function showDownload({ name, received, expected, percent }) {
  ui.progress.value = percent;
  ui.progressText.textContent = `Downloading ${name}: ${percent} %`;
  ui.progress.title = `${received} of ${expected} bytes downloaded`;
}

/** The chosen device as the core knows it (a key), or '' for none. */
function selectedKey() {
  if (ui.device.value === 'sim') return simulatedKey;
  return realPorts.has(ui.device.value) ? ui.device.value : '';
}

function refreshControls() {
  const key = selectedKey();
  ui.device.disabled = running;
  ui.choosePort.disabled = running || !hasSerial;
  ui.packageInput.disabled = running || reading;
  ui.trustKey.disabled = running || !trust.answered;
  ui.requireSignature.disabled = running || !trust.answered;
  ui.simFault.disabled = running;
  ui.simPieces.disabled = running;
  ui.simSettings.hidden = ui.device.value !== 'sim';
  ui.update.textContent = running ? 'Stop' : 'Update';
  ui.update.disabled = !ready || !trust.answered || (!running && (!key || !firmware || reading));
  ui.drop.classList.toggle('disabled', running);
  ui.latest.hidden = !catalogueRoot;
  ui.updateLatest.disabled = !ready || !trust.answered || running || !key || !catalogueRoot;
}

// The site carries a catalogue when it ships the catalogue's trusted root beside its keys.
async function loadCatalogueRoot() {
  try {
    const response = await fetch(CATALOGUE_ROOT, { cache: 'no-cache' });
    if (response.ok) catalogueRoot = new Uint8Array(await response.arrayBuffer()).slice(0, ROOT_READ_LIMIT);
  } catch {
    // This site has no catalogue.
  }
  refreshControls();
}

// The catalogue state this browser keeps: the highest root and catalogue versions seen and the
// newest release installed per variant (docs/web.md says what it protects, and what it cannot).
function catalogueState() {
  try {
    return localStorage.getItem(CATALOGUE_STATE) || '';
  } catch {
    return '';
  }
}

/** @param {string} kept */
function keepCatalogueState(kept) {
  try {
    localStorage.setItem(CATALOGUE_STATE, kept);
  } catch (error) {
    ui.latestStatus.textContent = `This browser does not keep the catalogue's state (${describe(error)}): ` +
      'it cannot tell an older catalogue from this one next time.';
  }
}

// The person chose the port only: the core does the rest, and stages the run if all is well.
function startLatest() {
  const key = selectedKey();
  if (running || !key || !catalogueRoot) return;
  running = true;
  latestRun = { release: null };
  ui.simStatus.textContent = '';
  ui.announce.textContent = '';
  ui.latestStatus.textContent = '';
  pageVerdict = null;
  refreshControls();
  showProgress(0, 0, 0);
  toCore({ type: ToCore.LATEST, port: key, root: catalogueRoot.slice(), state: catalogueState() });
}

// The files chosen or dropped: one package, its signature NAME.sig beside it, or both. A
// signature alone goes with the package chosen before, when it bears that package's name.
/** @param {FileList | File[] | null} fileList */
async function useFiles(fileList) {
  const files = [...(fileList || [])];
  if (!files.length || running || reading) return;
  // Update waits until the files are read: a run must not start with half of what was chosen.
  reading = true;
  refreshControls();
  try {
    await takeFiles(files);
  } finally {
    reading = false;
    showProgress(0, 0, 0);
    refreshControls();
  }
}

/** @param {File[]} files */
async function takeFiles(files) {
  const signatures = files.filter((file) => file.name.endsWith('.sig'));
  const packages = files.filter((file) => !file.name.endsWith('.sig'));
  // What was handed over, beside the chooser (a drop leaves the chooser's own text as it was).
  ui.packageChosen.textContent = `Chosen: ${files.map((file) => file.name).join(', ')}`;
  if (packages.length > 1) {
    showSignatureFile(`${packages.length} packages were given; choose one, with its .sig.`);
    return;
  }
  if (packages.length === 1) {
    const file = packages[0];
    try {
      firmware = { name: file.name, bytes: new Uint8Array(await file.arrayBuffer()), signature: null };
    } catch (error) {
      firmware = null;
      showResult({ caption: 'Error', text: 'File System Error', cause: `${file.name}: ${describe(error)}`, signature: '' });
    }
  }
  const notes = [];
  if (firmware) {
    const expected = `${firmware.name}.sig`;
    const signature = signatures.find((file) => file.name === expected);
    if (signature) firmware.signature = await readSignature(signature);
    for (const other of signatures) {
      if (other !== signature) notes.push(`${other.name} is not used: the signature of ${firmware.name} is ${expected}.`);
    }
  } else if (signatures.length) {
    notes.push(`${signatures[0].name} is a signature: choose its package with it.`);
  }
  showSignatureFile(notes.join(' '));
}

// At most one byte more than any signature file is read: a larger file is refused as one.
/**
 * @param {File} file
 * @returns {Promise<import('./messages.js').SignatureHanded>}
 */
async function readSignature(file) {
  try {
    const bytes = new Uint8Array(await file.slice(0, (await limits).signature).arrayBuffer());
    return { kind: 2, path: file.name, error: '', bytes };
  } catch (error) {
    return { kind: 1, path: file.name, error: describe(error), bytes: new Uint8Array(0) };
  }
}

// Which signature goes with the package, where the person chooses it.
/** @param {string} note */
function showSignatureFile(note) {
  let text = '';
  if (firmware && firmware.signature) text = `Signature: ${firmware.signature.path}.`;
  else if (firmware) text = `No signature: ${firmware.name}.sig was not given; the package counts as not signed.`;
  ui.signatureFile.textContent = note ? `${text} ${note}`.trim() : text;
}

async function loadSiteKeys() {
  /** @type {string[]} */
  let names = [];
  try {
    const response = await fetch('keys/list.txt', { cache: 'no-cache' });
    if (response.ok) names = (await response.text()).split('\n').map((entry) => entry.trim());
  } catch {
    // No keys come with this site.
  }
  for (const name of names.filter((entry) => /^[\w.-]+\.pub$/.test(entry))) {
    const source = `keys/${name}`;
    try {
      const response = await fetch(source, { cache: 'no-cache' });
      if (!response.ok) throw new Error(`the site answers ${response.status} ${response.statusText}`.trim());
      trust.shipped.push({ source, bytes: new Uint8Array(await response.arrayBuffer()).slice(0, (await limits).key) });
    } catch (error) {
      trust.siteProblems.push(`${source}: ${describe(error)}`);
    }
  }
  sendTrust();
}

/** @param {File[]} fileList */
async function addKeyFiles(fileList) {
  const problems = [];
  for (const file of fileList) {
    try {
      const bytes = new Uint8Array(await file.slice(0, (await limits).key).arrayBuffer());
      trust.added.push({ source: file.name, bytes });
    } catch (error) {
      problems.push(`${file.name} is not trusted: ${describe(error)}`);
    }
  }
  sendTrust(problems);
}

// The core answers each in turn; its answer names the keys by their place in what was sent.
/** @param {string[]} [notes] */
function sendTrust(notes = []) {
  trust.notes.push(...notes);
  const keys = [...trust.shipped, ...trust.added];
  trust.sent.push(keys);
  toCore({ type: ToCore.TRUST, keys: keys.map(({ source, bytes }) => ({ source, bytes })),
           require: ui.requireSignature.checked });
}

// The core's reading of the keys: the ones it trusts, and the files it could not use. A key
// file the person added that is not a key is dropped at once, so it is never half trusted.
/** @param {import('./messages.js').TrustedMessage} message */
function trusted({ keys, problems }) {
  const sent = trust.sent.shift() || [];
  const dropped = new Set();
  const lines = trust.siteProblems.map((text) => `A key that comes with this site is passed over: ${text}`);
  for (const { index, text } of problems) {
    if (trust.shipped.includes(sent[index])) {
      lines.push(`A key that comes with this site is passed over: ${text}`);
    } else {
      dropped.add(sent[index]);
      lines.push(`Not trusted: ${text}`);
    }
  }
  trust.added = trust.added.filter((key) => !dropped.has(key));
  lines.push(...trust.notes.splice(0));
  ui.trustProblems.replaceChildren(...lines.map((text) => listItem(text)));
  const shipped = new Set(trust.shipped.map((key) => key.source));
  ui.trustedKeys.replaceChildren(...keys.map((key) => {
    const origin = shipped.has(key.source) ? 'comes with this site' : `added from ${key.source}`;
    const item = listItem(`Trusted: "${key.name}" (key ${key.id}), ${origin}`);
    if (key.revoked !== null) {
      item.classList.add('revoked');
      item.textContent += `; revoked${key.revoked ? `: ${key.revoked}` : ''}`;
    }
    return item;
  }));
  if (!keys.length) ui.trustedKeys.replaceChildren(listItem('No key is trusted: a signed package is refused until its key is.'));
  trust.answered = true;
  refreshControls();
}

/** @param {string} text */
function listItem(text) {
  const item = document.createElement('li');
  item.textContent = text;
  return item;
}

// The package's signature judged by the core with the flasher's rule, before any port opens.
/**
 * @param {{ name: string, bytes: Uint8Array, signature: import('./messages.js').SignatureHanded | null }} chosen
 * @returns {Promise<VerdictMessage>}
 */
function judge(chosen) {
  const id = nextJudgement++;
  currentJudgement = id;
  const bytes = chosen.bytes.slice();
  const signature = chosen.signature || { kind: 0, path: `${chosen.name}.sig`, error: '', bytes: new Uint8Array(0) };
  /** @type {Promise<VerdictMessage>} */
  const verdict = new Promise((resolve) => {
    judgements.set(id, resolve);
    toCore({ type: ToCore.JUDGE, id, name: chosen.name, bytes: bytes.buffer, signature }, [bytes.buffer]);
  });
  return withinTime(verdict, ANSWER_LIMITS_MS.VERDICT, 'the core\'s check of the signature')
    .finally(() => judgements.delete(id));
}

async function startOrStop() {
  if (running) {
    // Withdrawn without a message, as the dialog's Stop.
    running = false;
    latestRun = null;
    toCore({ type: ToCore.STOP });
    refreshControls();
    return;
  }
  const key = selectedKey();
  if (!key || !firmware) return;
  running = true;
  latestRun = null;
  // A new run: the last run's result and device status go.
  ui.simStatus.textContent = '';
  ui.announce.textContent = '';
  pageVerdict = null;
  refreshControls();
  showProgress(0, 0, 0);
  let verdict;
  try {
    verdict = await judge(firmware);
  } catch (error) {
    // The core did not answer: nothing was sent to the device.
    if (!running) return;
    running = false;
    refreshControls();
    showResult({ caption: 'Error', text: 'The updater stopped answering', signature: '',
                 cause: `${describe(error)}. ${RELOAD}` });
    return;
  }
  // Stopped while the signature was being checked (and perhaps started again since).
  if (!running || verdict.id !== currentJudgement) return;
  pageVerdict = verdict;
  if (verdict.state === 'refused') {
    finished({ type: FromCore.DONE, code: verdict.code, text: verdict.result, caption: verdict.caption,
               cause: verdict.text, judged: true, signature: '' });
    return;
  }
  // The worker judges the same package and signature again before the device begins.
  toCore({ type: ToCore.UPDATE, port: key });
}

/** @param {import('./messages.js').DoneMessage} message */
async function finished(message) {
  const latest = latestRun;
  latestRun = null;
  running = false;
  refreshControls();
  ui.progress.value = 0;
  showProgress(0, 0, 0);
  // The worker's verdict on the package it read; the page's own where the run ended before
  // the worker read it (a port that did not open, a device that did not answer).
  let signature = message.signature;
  if (!message.judged) signature = pageVerdict && pageVerdict.state !== 'refused' ? pageVerdict.text : '';
  const release = latest && latest.release;
  // The device took the release: this browser now refuses anything older for its variant.
  if (release && message.code === 0) keepCatalogueState(release.installed);
  showResult({ ...message, signature, release: release ? `Release ${release.version} on "${release.channel}", ` +
    `from this site's catalogue (version ${release.catalogueVersion}): ${release.name}` : '' });
  if (ui.device.value === 'sim') {
    const id = nextReport++;
    const packageBytes = release ? release.bytes : latest ? null : firmware ? firmware.bytes : null;
    /** @type {Promise<ReportMessage>} */
    const asked = new Promise((resolve) => {
      reports.set(id, resolve);
      toDevice({ type: ToDevice.REPORT, id, package: packageBytes });
    });
    try {
      const report = await withinTime(asked, ANSWER_LIMITS_MS.REPORT, 'the simulated device\'s report');
      const flash = message.code === 0 ? `; flash ${report.flash ? `differs: ${report.flash}` : 'matches the package'}` : '';
      ui.simStatus.textContent = `Simulated device: ${report.stats}${flash}`;
    } catch (error) {
      ui.simStatus.textContent = `Simulated device: ${describe(error)}. ${RELOAD}`;
    } finally {
      reports.delete(id);
    }
  }
}

/** @param {{ caption: string, text: string, cause?: string, signature: string, release?: string }} shown */
function showResult({ caption, text, cause, signature, release }) {
  $('result-caption').textContent = caption;
  $('result-text').textContent = text;
  $('result-cause').textContent = cause || '';
  $('result-release').textContent = release || '';
  $('result-signature').textContent = signature ? `Signature: ${signature}` : '';
  ui.result.classList.toggle('failed', caption !== 'Info');
  // Said by a screen reader as it comes, beside the dialog that takes the focus.
  ui.announce.textContent = `${caption}: ${text}.${cause ? ` ${cause}` : ''}${release ? ` ${release}.` : ''}`;
  if (!ui.result.open) ui.result.showModal();
}

/**
 * @param {SerialPort} port
 * @param {number} index
 */
function portLabel(port, index) {
  const info = port.getInfo();
  /** @param {number | undefined} n */
  const hex = (n) => (n === undefined ? '????' : n.toString(16).padStart(4, '0'));
  return info.usbVendorId !== undefined
    ? `USB serial port ${index} (${hex(info.usbVendorId)}:${hex(info.usbProductId)})`
    : `Serial port ${index}`;
}

/** @param {string} value */
function optionLabel(value) {
  const option = [...ui.device.options].find((o) => o.value === value);
  return option ? option.textContent || value : value;
}

// A port the person granted: the core worker takes it from its own list of granted ports, or,
// in a browser without Web Serial in workers, the page relays its bytes.
/**
 * @param {SerialPort} port
 * @returns {Promise<string>} its option's value
 */
async function addRealPort(port) {
  for (const [value, known] of realPorts) {
    if (known === port) return value;
  }
  const value = `port-${nextRealPort}`;
  const label = portLabel(port, nextRealPort);
  nextRealPort += 1;
  realPorts.set(value, port);
  ui.device.add(new Option(label, value));
  let adopted = { ok: false, error: '' };
  if (serialInWorker) {
    const info = port.getInfo();
    /** @type {Promise<import('./messages.js').AdoptedMessage>} */
    const answer = new Promise((resolve) => {
      adoptions.set(value, resolve);
      toCore({ type: ToCore.ADOPT, key: value, label, info: { usbVendorId: info.usbVendorId, usbProductId: info.usbProductId } });
    });
    adopted = await withinTime(answer, ANSWER_LIMITS_MS.ADOPT, 'the core worker\'s search for the port')
      .catch((error) => ({ type: FromCore.ADOPTED, key: value, ok: false, error: describe(error) }));
    adoptions.delete(value);
  }
  if (!adopted.ok) {
    relayed.add(value);
    toCore({ type: ToCore.PORT, key: value, label, kind: 'relayed' });
  }
  return value;
}

/** @param {SerialPort} port */
function removeRealPort(port) {
  for (const [value, known] of realPorts) {
    if (known !== port) continue;
    realPorts.delete(value);
    relayed.delete(value);
    // A port in use stays listed: the running update reports what became of it.
    const option = [...ui.device.options].find((o) => o.value === value);
    if (option && !(running && ui.device.value === value)) option.remove();
  }
  refreshControls();
}

async function choosePort() {
  try {
    // The worker notes the ports it lists before the grant, to tell the new one apart.
    if (serialInWorker) toCore({ type: ToCore.CHOOSING });
    // No filter: see the note beside the chooser.
    const port = await navigator.serial.requestPort();
    ui.device.value = await addRealPort(port);
  } catch (error) {
    if (!(error instanceof DOMException && error.name === 'NotFoundError')) {
      showResult({ caption: 'Error', text: 'Error Opening Port', cause: describe(error), signature: '' });
    }
  }
  refreshControls();
}

async function listGrantedPorts() {
  for (const port of await navigator.serial.getPorts()) await addRealPort(port);
  refreshControls();
}

// A fresh simulated device (flash erased) with the chosen fault and reply pieces. It is another
// port to the worker: a port a stopped run left open is closed and opened again, as when the
// dialog's selection changes.
function registerSimulated() {
  toDevice({ type: ToDevice.RESET, variant: SIMULATED_VARIANT, fault: ui.simFault.value, pieces: ui.simPieces.value });
  simulatedKey = `sim-${nextSimulated++}`;
  toCore({ type: ToCore.PORT, key: simulatedKey, label: SIMULATED_LABEL, kind: 'simulated' });
  ui.simStatus.textContent = '';
}

ui.device.addEventListener('change', refreshControls);
ui.choosePort.addEventListener('click', choosePort);
ui.update.addEventListener('click', startOrStop);
ui.updateLatest.addEventListener('click', startLatest);
ui.packageInput.addEventListener('change', () => useFiles(ui.packageInput.files));
ui.trustKey.addEventListener('click', () => ui.trustKeyFile.click());
ui.trustKeyFile.addEventListener('change', async () => {
  await addKeyFiles([...(ui.trustKeyFile.files || [])]);
  ui.trustKeyFile.value = '';  // the same file may be chosen again
});
ui.requireSignature.addEventListener('change', () => sendTrust());
for (const select of [ui.simFault, ui.simPieces]) select.addEventListener('change', () => { if (ready) registerSimulated(); });
$('result-ok').addEventListener('click', () => ui.result.close());

ui.drop.addEventListener('dragover', (event) => {
  event.preventDefault();
  ui.drop.classList.add('over');
});
ui.drop.addEventListener('dragleave', () => ui.drop.classList.remove('over'));
ui.drop.addEventListener('drop', (event) => {
  event.preventDefault();
  ui.drop.classList.remove('over');
  useFiles(event.dataTransfer ? event.dataTransfer.files : null);
});

if (hasSerial) {
  navigator.serial.addEventListener('connect', (event) => {
    if (ready) addRealPort(/** @type {SerialPort} */ (event.target)).then(refreshControls);
  });
  navigator.serial.addEventListener('disconnect', (event) => removeRealPort(/** @type {SerialPort} */ (event.target)));
} else {
  $('no-serial').hidden = false;
  $('chooser-note').hidden = true;
}
refreshControls();
