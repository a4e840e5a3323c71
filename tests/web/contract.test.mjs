// The page's contract with the C++ core, held to the C++ itself: the module's exports as
// tolvane.d.ts declares them, the functions the core calls on `self.core` (core-exports.js),
// and the numbers both sides read by. A name or number changed on one side only fails here,
// not as a page that waits for an answer that never comes.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, it } from 'node:test';

import {
  CORE_BRIDGE, FetchOutcome, FetchedText, LatestInput, PageText, Request, SIGNATURE_BYTES, SignatureKind,
} from '../../web/site/core-exports.js';
import { ROOT } from './page_driver.mjs';

// Every C++ file the page compiles that talks to the page's scripts.
function sources(dir) {
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && /\.(cpp|h)$/.test(entry.name)) found.push(join(entry.parentPath ?? entry.path, entry.name));
  }
  return found;
}
const cpp = [...sources(join(ROOT, 'web')), ...sources(join(ROOT, 'update'))]
  .filter((path) => path.includes(`${join(ROOT, 'web')}/`) || /\/web\//.test(relative(ROOT, path)))
  .map((path) => ({ path: relative(ROOT, path), text: readFileSync(path, 'utf8') }));
const all = (pattern) => new Set(cpp.flatMap(({ text }) => [...text.matchAll(pattern)].map((m) => m[1])));
const site = (name) => readFileSync(join(ROOT, 'web/site', name), 'utf8');

describe('the contract between the page and the core', () => {
  it('declares every function the module exports, and only those', () => {
    const exported = all(/EMSCRIPTEN_KEEPALIVE\s+[\w\s*:<>]*?\b(tv_\w+)\s*\(/g);
    const declared = new Set([...site('tolvane.d.ts').matchAll(/^\s*_(tv_\w+)\(/gm)].map((m) => m[1]));
    assert.ok(exported.size >= 15, `found ${exported.size} exports`);
    assert.deepEqual([...declared].sort(), [...exported].sort());
  });

  it('names every function the core calls on self.core, and only those', () => {
    const called = all(/self\.core\.(\w+)\s*\(/g);
    assert.deepEqual([...called].sort(), [...CORE_BRIDGE].sort());
    // The worker's script states its bridge as a CoreBridge, which the type check holds whole.
    assert.match(site('core-worker.js'), /\/\*\* @type \{CoreBridge\} \*\/\nconst core = \{/);
  });

  it('reads the page\'s texts, byte arrays and signature kinds by the numbers the host uses', () => {
    const host = cpp.find(({ path }) => path === 'web/core/page_host.cpp').text;
    const texts = /enum PageText \{([^}]*)\}/.exec(host)[1];
    const numbered = Object.fromEntries([...texts.matchAll(/TEXT_(\w+)\s*=\s*(-?\d+)/g)].map((m) => [m[1], Number(m[2])]));
    assert.deepEqual(numbered, { ...PageText });
    assert.equal(Number(/constexpr int SIGNATURE_BYTES = (-?\d+);/.exec(host)[1]), SIGNATURE_BYTES);
    const signature = readFileSync(join(ROOT, 'update/signature/package_signature.h'), 'utf8');
    const kinds = /enum Kind \{([^}]*)\}/.exec(signature)[1].split(',').map((name) => name.trim().toUpperCase());
    assert.deepEqual(kinds, Object.keys(SignatureKind));
    assert.deepEqual(kinds.map((_, index) => index), Object.values(SignatureKind));
    // Update and Stop as the worker's request flag takes them; nothing pending is below both.
    assert.match(host, /if \(request < 0\) return;/);
    assert.deepEqual([Request.STOP, Request.UPDATE], [0, 1]);
    assert.ok(Request.NONE < 0);
  });

  it('reads the latest-release question\'s inputs and fetches by the numbers the catalogue code uses', () => {
    const latest = cpp.find(({ path }) => path === 'web/core/page_catalogue.cpp').text;
    const numbered = (name, prefix) => Object.fromEntries([...new RegExp(`enum ${name} \\{([^}]*)\\}`).exec(latest)[1]
      .matchAll(new RegExp(`${prefix}_(\\w+)\\s*=\\s*(\\d+)`, 'g'))].map((m) => [m[1], Number(m[2])]));
    assert.deepEqual(numbered('LatestInput', 'INPUT'), { ...LatestInput });
    assert.deepEqual(numbered('FetchedText', 'FETCHED'), { ...FetchedText });
    // FetchOutcome counts from 0 in the order the catalogue's sources declare it.
    const source = readFileSync(join(ROOT, 'update/catalogue/catalogue_source.h'), 'utf8');
    const outcomes = /enum class FetchOutcome \{([^}]*)\}/.exec(source)[1].replace(/\/\/.*$/gm, '').split(',')
      .map((name) => name.trim()).filter(Boolean).map((name) => name.replace(/([a-z])([A-Z])/g, '$1_$2').toUpperCase());
    assert.deepEqual(outcomes, Object.keys(FetchOutcome));
    assert.deepEqual(outcomes.map((_, index) => index), Object.values(FetchOutcome));
  });
});
