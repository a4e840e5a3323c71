// Writes tests/fixtures/signing/webcrypto-made.sig: the signature of sample.bin made by
// Chromium's WebCrypto with the development key, in the layout of signature_file.h, so the
// native tests check a signature none of the native backends made. It states what the
// OpenSSL-made sample.bin.sig states (version, date, variants); ECDSA signatures differ at
// every signing, so the file is made once and kept.
//   node tests/web/make_webcrypto_signature.mjs
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { verify } from 'node:crypto';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { NATIVE, ROOT, startBrowser } from './page_driver.mjs';

const FIXTURES = join(ROOT, 'tests/fixtures/signing');
const VERSION = '1.4.2-sample';
const SIGNED_AT = 1797465600;  // 2026-12-17 00:00 UTC

// The fields of a key file (update/signature/signing_keys.h): "field: value" after its header.
function keyFields(text, header) {
  const lines = text.split('\n').map((line) => line.trim()).filter((line) => line && !line.startsWith('#'));
  assert.equal(lines.shift(), header);
  return Object.fromEntries(lines.map((line) => {
    const colon = line.indexOf(':');
    return [line.slice(0, colon).trim(), line.slice(colon + 1).trim()];
  }));
}

// The variants a QNUPG container holds sections for, as the worker reads its header; none for
// a file that is not one.
function packageVariants(bytes) {
  const view = Buffer.from(bytes);
  if (view.length < 16 || view.subarray(0, 6).toString('latin1') !== 'QNUPG\0') return [];
  let sum = 0;
  for (let i = 0; i < 14; i += 1) sum += view[i];
  const count = view[12];
  if (view.readUInt32LE(8) !== view.length || count === 0 || (sum & 0xffff) !== view.readUInt16LE(14)) return [];
  const variants = [];
  for (let i = 0; i < count && 16 + (i + 1) * 8 <= view.length; i += 1) variants.push(view[16 + i * 8 + 4]);
  return variants;
}

const base64url = (hex) => Buffer.from(hex, 'hex').toString('base64url');

const key = keyFields(readFileSync(join(FIXTURES, 'tolvane-development.key'), 'utf8'), 'tolvane-private-key 1');
const point = key.p256;
assert.match(point, /^04[0-9a-fA-F]{128}$/);
assert.match(key['p256-private'], /^[0-9a-fA-F]{64}$/);
const jwk = {
  kty: 'EC', crv: 'P-256', x: base64url(point.slice(2, 66)), y: base64url(point.slice(66)),
  d: base64url(key['p256-private']),
};
const sample = readFileSync(join(FIXTURES, 'sample.bin'));

const session = await startBrowser();
let made;
try {
  const page = await session.context.newPage();
  // A plain file of the site: localhost is a secure context, where WebCrypto is, and none of
  // the page's own code runs.
  await page.goto(`${session.url}manifest.webmanifest`);
  made = await page.evaluate(async ({ jwk, point, sample, version, signedAt, variants }) => {
    const subtle = crypto.subtle;
    const bytes = (hex) => Uint8Array.from(hex.match(/../g), (pair) => parseInt(pair, 16));
    const keyId = new Uint8Array(await subtle.digest('SHA-256', bytes(point))).slice(0, 8);
    const digest = new Uint8Array(await subtle.digest('SHA-256', new Uint8Array(sample)));
    const le64 = (value) => {
      const out = new Uint8Array(8);
      new DataView(out.buffer).setBigUint64(0, BigInt(value), true);
      return out;
    };
    const text = new TextEncoder().encode(version);
    const signedPart = Uint8Array.from([
      ...new TextEncoder().encode('TLVSIG'), 1, 1, ...keyId, ...digest, ...le64(sample.length), ...le64(signedAt),
      text.length, ...text, variants.length, ...variants,
    ]);
    const privateKey = await subtle.importKey('jwk', jwk, { name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign']);
    // WebCrypto's ECDSA signature is r and s side by side, as the file holds them.
    const signature = new Uint8Array(await subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, privateKey, signedPart));
    return { signedPart: [...signedPart], signature: [...signature] };
  }, { jwk, point, sample: [...sample], version: VERSION, signedAt: SIGNED_AT, variants: packageVariants(sample) });
  await page.close();
} finally {
  await session.close();
}

const signedPart = Buffer.from(made.signedPart);
const signature = Buffer.from(made.signature);
assert.equal(signature.length, 64);
// The same statement the OpenSSL-made signature makes, byte for byte.
const opensslMade = join(FIXTURES, 'sample.bin.sig');
if (existsSync(opensslMade)) assert.deepEqual(signedPart, readFileSync(opensslMade).subarray(0, signedPart.length));
const publicJwk = { kty: 'EC', crv: 'P-256', x: jwk.x, y: jwk.y };
assert.ok(verify('sha256', signedPart, { key: publicJwk, format: 'jwk', dsaEncoding: 'ieee-p1363' }, signature),
  'the signature does not hold for Node');

const output = join(FIXTURES, 'webcrypto-made.sig');
const mkimage = join(NATIVE, 'tools/tolvane-mkimage');
if (existsSync(mkimage)) {
  // The maker's tool must take it too, beside a copy of the package.
  const folder = mkdtempSync(join(tmpdir(), 'tolvane-webcrypto-'));
  try {
    copyFileSync(join(FIXTURES, 'sample.bin'), join(folder, 'sample.bin'));
    writeFileSync(join(folder, 'sample.bin.sig'), Buffer.concat([signedPart, signature]));
    process.stdout.write(execFileSync(mkimage, ['verify', '--trust-key', join(FIXTURES, 'tolvane-development.pub'),
      join(folder, 'sample.bin')]));
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}
writeFileSync(output, Buffer.concat([signedPart, signature]));
console.log(`wrote ${output}`);
