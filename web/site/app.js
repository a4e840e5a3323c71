// The page: the "Firmware Update" dialog's flow over Web Serial. The update itself runs in
// the core worker (core-worker.js: the same C++ worker as the native programs, compiled to
// WebAssembly); this script holds the ports, relays their bytes, and shows what it reports.
import { PortBridge } from './port-bridge.js';
import { SimulatedSerialPort } from './simulated-port.js';

const NO_FIRMWARE = 'No Firmware Seleted';
const $ = (id) => document.getElementById(id);

const ui = {
  device: $('device'),
  choosePort: $('choose-port'),
  simSettings: $('sim-settings'),
  simFault: $('sim-fault'),
  simPieces: $('sim-pieces'),
  simStatus: $('sim-status'),
  packageInput: $('package'),
  drop: $('drop'),
  progress: $('progress'),
  progressText: $('progress-text'),
  update: $('update'),
  result: $('result'),
  signatureFile: $('signature-file'),
  trustKey: $('trust-key'),
  trustKeyFile: $('trust-key-file'),
  requireSignature: $('require-signature'),
  trustedKeys: $('trusted-keys'),
  trustProblems: $('trust-problems'),
};

const hasSerial = 'serial' in navigator;
const worker = new Worker('core-worker.js');
const bridge = new PortBridge(worker);
const simulated = new SimulatedSerialPort();
const realPorts = new Map();  // option value -> SerialPort
let nextRealPort = 1;
let firmware = null;          // { name, bytes, signature } of the chosen package
let running = false;          // an update was asked for and has not ended
let reading = false;          // files the person handed over are being read
let ready = false;
// How much of a signature or key file the core reads; known once it has started.
let setLimits;
const limits = new Promise((resolve) => { setLimits = resolve; });
// The keys the page trusts: those that come with the site (keys/ beside the page, listed in
// keys/list.txt) and those the person added with "Trust a key file…". The core reads them;
// none is trusted for being in the page, the development key included.
const trust = { shipped: [], added: [], siteProblems: [], answered: false, sent: [], notes: [] };
let nextJudgement = 1;
let currentJudgement = 0;     // the question of the run being started
const judgements = new Map(); // the page's questions about signatures awaiting their verdict
let pageVerdict = null;       // the verdict on the package of the current run, judged here

worker.onmessage = (event) => {
  const message = event.data;
  switch (message.type) {
    case 'ready':
      ready = true;
      setLimits({ signature: message.signatureLimit, key: message.keyLimit });
      $('version').textContent = message.version;
      $('starting').hidden = true;
      loadSiteKeys();
      refreshControls();
      break;
    case 'trusted':
      trusted(message);
      break;
    case 'verdict': {
      const answer = judgements.get(message.id);
      judgements.delete(message.id);
      if (answer) answer(message);
      break;
    }
    case 'failed':
      $('starting').textContent = `The updater could not start: ${message.error}`;
      break;
    case 'open': case 'close': case 'write':
      bridge.handle(message);
      break;
    case 'progress':
      if (running) showProgress(message.position, message.offset, message.size);
      else showProgress(0, 0, 0);
      break;
    case 'done':
      finished(message);
      break;
    default:
      break;
  }
};

function showProgress(position, offset, size) {
  ui.progress.value = position;
  const name = firmware ? firmware.name : NO_FIRMWARE;
  ui.progressText.textContent = running || position > 0 ? `${name}: ${position} %` : name;
  ui.progress.title = size ? `${offset} of ${size} bytes acknowledged` : '';
}

function selectedPort() {
  return ui.device.value === 'sim' ? simulated : realPorts.get(ui.device.value);
}

function refreshControls() {
  const port = selectedPort();
  ui.device.disabled = running;
  ui.choosePort.disabled = running || !hasSerial;
  ui.packageInput.disabled = running || reading;
  ui.trustKey.disabled = running || !trust.answered;
  ui.requireSignature.disabled = running || !trust.answered;
  ui.simFault.disabled = running;
  ui.simPieces.disabled = running;
  ui.simSettings.hidden = port !== simulated;
  ui.update.textContent = running ? 'Stop' : 'Update';
  ui.update.disabled = !ready || !trust.answered || (!running && (!port || !firmware || reading));
  ui.drop.classList.toggle('disabled', running);
}

// The files chosen or dropped: one package, its signature NAME.sig beside it, or both. A
// signature alone goes with the package chosen before, when it bears that package's name.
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

async function takeFiles(files) {
  const signatures = files.filter((file) => file.name.endsWith('.sig'));
  const packages = files.filter((file) => !file.name.endsWith('.sig'));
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
      showResult({ caption: 'Error', text: 'File System Error', cause: `${file.name}: ${error.message}` });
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
async function readSignature(file) {
  try {
    const bytes = new Uint8Array(await file.slice(0, (await limits).signature).arrayBuffer());
    return { kind: 2, path: file.name, error: '', bytes };
  } catch (error) {
    return { kind: 1, path: file.name, error: error.message, bytes: new Uint8Array(0) };
  }
}

// Which signature goes with the package, where the person chooses it.
function showSignatureFile(note) {
  let text = '';
  if (firmware && firmware.signature) text = `Signature: ${firmware.signature.path}.`;
  else if (firmware) text = `No signature: ${firmware.name}.sig was not given; the package counts as not signed.`;
  ui.signatureFile.textContent = note ? `${text} ${note}`.trim() : text;
}

async function loadSiteKeys() {
  let names = [];
  try {
    const response = await fetch('keys/list.txt', { cache: 'no-cache' });
    if (response.ok) names = (await response.text()).split('\n').map((line) => line.trim());
  } catch {
    // No keys come with this site.
  }
  for (const name of names.filter((line) => /^[\w.-]+\.pub$/.test(line))) {
    const source = `keys/${name}`;
    try {
      const response = await fetch(source, { cache: 'no-cache' });
      if (!response.ok) throw new Error(`the site answers ${response.status} ${response.statusText}`.trim());
      trust.shipped.push({ source, bytes: new Uint8Array(await response.arrayBuffer()).slice(0, (await limits).key) });
    } catch (error) {
      trust.siteProblems.push(`${source}: ${error.message}`);
    }
  }
  sendTrust();
}

async function addKeyFiles(fileList) {
  const problems = [];
  for (const file of fileList) {
    try {
      const bytes = new Uint8Array(await file.slice(0, (await limits).key).arrayBuffer());
      trust.added.push({ source: file.name, bytes });
    } catch (error) {
      problems.push(`${file.name} is not trusted: ${error.message}`);
    }
  }
  sendTrust(problems);
}

// The core answers each in turn; its answer names the keys by their place in what was sent.
function sendTrust(notes = []) {
  trust.notes.push(...notes);
  const keys = [...trust.shipped, ...trust.added];
  trust.sent.push(keys);
  worker.postMessage({ type: 'trust', keys: keys.map(({ source, bytes }) => ({ source, bytes })),
                       require: ui.requireSignature.checked });
}

// The core's reading of the keys: the ones it trusts, and the files it could not use. A key
// file the person added that is not a key is dropped at once, so it is never half trusted.
function trusted({ keys, problems }) {
  const sent = trust.sent.shift();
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

function listItem(text) {
  const item = document.createElement('li');
  item.textContent = text;
  return item;
}

// The package's signature judged by the core with the flasher's rule, before any port opens.
function judge() {
  const id = nextJudgement++;
  currentJudgement = id;
  const bytes = firmware.bytes.slice();
  const signature = firmware.signature || { kind: 0, path: `${firmware.name}.sig`, error: '', bytes: new Uint8Array(0) };
  return new Promise((resolve) => {
    judgements.set(id, resolve);
    worker.postMessage({ type: 'judge', id, name: firmware.name, bytes: bytes.buffer, signature }, [bytes.buffer]);
  });
}

async function startOrStop() {
  if (running) {
    // Withdrawn without a message, as the dialog's Stop.
    running = false;
    worker.postMessage({ type: 'stop' });
    refreshControls();
    return;
  }
  const port = selectedPort();
  if (!port || !firmware) return;
  const label = port === simulated ? 'the simulated device' : ui.device.selectedOptions[0].textContent;
  running = true;
  ui.simStatus.textContent = '';
  pageVerdict = null;
  refreshControls();
  showProgress(0, 0, 0);
  const verdict = await judge();
  // Stopped while the signature was being checked (and perhaps started again since).
  if (!running || verdict.id !== currentJudgement) return;
  pageVerdict = verdict;
  if (verdict.state === 'refused') {
    finished({ code: verdict.code, text: verdict.result, caption: verdict.caption, cause: verdict.text, judged: true,
               signature: '' });
    return;
  }
  // The worker judges the same package and signature again before the device begins.
  worker.postMessage({ type: 'update', port: bridge.register(port, label) });
}

async function finished(message) {
  running = false;
  refreshControls();
  ui.progress.value = 0;
  showProgress(0, 0, 0);
  // The worker's verdict on the package it read; the page's own where the run ended before
  // the worker read it (a port that did not open, a device that did not answer).
  let signature = message.signature;
  if (!message.judged) signature = pageVerdict && pageVerdict.state !== 'refused' ? pageVerdict.text : '';
  showResult({ ...message, signature });
  if (selectedPort() === simulated) {
    const report = await simulated.report(firmware ? firmware.bytes : null);
    const flash = message.code === 0 ? `; flash ${report.flash ? `differs: ${report.flash}` : 'matches the package'}` : '';
    ui.simStatus.textContent = `Simulated device: ${report.stats}${flash}`;
  }
}

function showResult({ caption, text, cause, signature }) {
  $('result-caption').textContent = caption;
  $('result-text').textContent = text;
  $('result-cause').textContent = cause || '';
  $('result-signature').textContent = signature ? `Signature: ${signature}` : '';
  ui.result.classList.toggle('failed', caption !== 'Info');
  if (!ui.result.open) ui.result.showModal();
}

function portLabel(port, index) {
  const info = port.getInfo();
  const hex = (n) => n.toString(16).padStart(4, '0');
  return info.usbVendorId !== undefined
    ? `USB serial port ${index} (${hex(info.usbVendorId)}:${hex(info.usbProductId)})`
    : `Serial port ${index}`;
}

function addRealPort(port) {
  for (const [value, known] of realPorts) {
    if (known === port) return value;
  }
  const value = `port-${nextRealPort}`;
  realPorts.set(value, port);
  ui.device.add(new Option(portLabel(port, nextRealPort), value));
  nextRealPort += 1;
  return value;
}

function removeRealPort(port) {
  for (const [value, known] of realPorts) {
    if (known !== port) continue;
    realPorts.delete(value);
    // A port in use stays listed: the running update reports what became of it.
    const option = [...ui.device.options].find((o) => o.value === value);
    if (option && !(running && ui.device.value === value)) option.remove();
  }
  refreshControls();
}

async function choosePort() {
  try {
    // No filter: see the note beside the chooser.
    const port = await navigator.serial.requestPort();
    ui.device.value = addRealPort(port);
  } catch (error) {
    if (error.name !== 'NotFoundError') showResult({ caption: 'Error', text: 'Error Opening Port', cause: error.message });
  }
  refreshControls();
}

ui.device.addEventListener('change', refreshControls);
ui.choosePort.addEventListener('click', choosePort);
ui.update.addEventListener('click', startOrStop);
ui.packageInput.addEventListener('change', () => useFiles(ui.packageInput.files));
ui.trustKey.addEventListener('click', () => ui.trustKeyFile.click());
ui.trustKeyFile.addEventListener('change', async () => {
  await addKeyFiles([...ui.trustKeyFile.files]);
  ui.trustKeyFile.value = '';  // the same file may be chosen again
});
ui.requireSignature.addEventListener('change', () => sendTrust());
for (const select of [ui.simFault, ui.simPieces]) {
  select.addEventListener('change', () => {
    simulated.configure(ui.simFault.value, ui.simPieces.value);
    // A fresh device is another port to the worker: a port a stopped run left open is
    // closed and opened again, as when the dialog's selection changes.
    bridge.forget(simulated);
    ui.simStatus.textContent = '';
  });
}
$('result-ok').addEventListener('click', () => ui.result.close());

ui.drop.addEventListener('dragover', (event) => {
  event.preventDefault();
  ui.drop.classList.add('over');
});
ui.drop.addEventListener('dragleave', () => ui.drop.classList.remove('over'));
ui.drop.addEventListener('drop', (event) => {
  event.preventDefault();
  ui.drop.classList.remove('over');
  useFiles(event.dataTransfer.files);
});

if (hasSerial) {
  navigator.serial.getPorts().then((ports) => { ports.forEach(addRealPort); refreshControls(); });
  navigator.serial.addEventListener('connect', (event) => { addRealPort(event.target); refreshControls(); });
  navigator.serial.addEventListener('disconnect', (event) => removeRealPort(event.target));
} else {
  $('no-serial').hidden = false;
  $('chooser-note').hidden = true;
}
simulated.configure(ui.simFault.value, ui.simPieces.value);
refreshControls();
