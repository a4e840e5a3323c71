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
};

const hasSerial = 'serial' in navigator;
const worker = new Worker('core-worker.js');
const bridge = new PortBridge(worker);
const simulated = new SimulatedSerialPort();
const realPorts = new Map();  // option value -> SerialPort
let nextRealPort = 1;
let firmware = null;          // { name, bytes } of the chosen package
let running = false;          // an update was asked for and has not ended
let ready = false;

worker.onmessage = (event) => {
  const message = event.data;
  switch (message.type) {
    case 'ready':
      ready = true;
      $('version').textContent = message.version;
      $('starting').hidden = true;
      refreshControls();
      break;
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
  ui.packageInput.disabled = running;
  ui.simFault.disabled = running;
  ui.simPieces.disabled = running;
  ui.simSettings.hidden = port !== simulated;
  ui.update.textContent = running ? 'Stop' : 'Update';
  ui.update.disabled = !ready || (!running && (!port || !firmware));
  ui.drop.classList.toggle('disabled', running);
}

async function usePackage(file) {
  if (!file || running) return;
  try {
    firmware = { name: file.name, bytes: new Uint8Array(await file.arrayBuffer()) };
  } catch (error) {
    firmware = null;
    showResult({ caption: 'Error', text: 'File System Error', cause: `${file.name}: ${error.message}` });
  }
  showProgress(0, 0, 0);
  refreshControls();
}

function startOrStop() {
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
  refreshControls();
  showProgress(0, 0, 0);
  const bytes = firmware.bytes.slice();
  worker.postMessage({ type: 'update', port: bridge.register(port, label), name: firmware.name, bytes: bytes.buffer },
                     [bytes.buffer]);
}

async function finished(message) {
  running = false;
  refreshControls();
  ui.progress.value = 0;
  showProgress(0, 0, 0);
  showResult(message);
  if (selectedPort() === simulated) {
    const report = await simulated.report(firmware ? firmware.bytes : null);
    const flash = message.code === 0 ? `; flash ${report.flash ? `differs: ${report.flash}` : 'matches the package'}` : '';
    ui.simStatus.textContent = `Simulated device: ${report.stats}${flash}`;
  }
}

function showResult({ caption, text, cause }) {
  $('result-caption').textContent = caption;
  $('result-text').textContent = text;
  $('result-cause').textContent = cause || '';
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
ui.packageInput.addEventListener('change', () => usePackage(ui.packageInput.files[0]));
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
  usePackage(event.dataTransfer.files[0]);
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
