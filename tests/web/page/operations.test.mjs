// The page's operations: one list, used by every request of the page and documented in
// docs/inspector.md; what the page makes of the gateway's own list.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { test } from 'node:test';
import { missingOperations, OP } from '../../../tools/web/page/operations.js';

const root = new URL('../../../', import.meta.url);
const pageDir = new URL('tools/web/page/', root);
const pageSources = readdirSync(pageDir).filter((f) => f.endsWith('.js'))
  .map((f) => ({ file: f, text: readFileSync(new URL(f, pageDir), 'utf8') }));

// The backquoted names in the first cells of docs/inspector.md's table of operations (the one
// whose first header is "op" or "operation").
function documentedOperations() {
  const lines = readFileSync(new URL('docs/inspector.md', root), 'utf8').split('\n');
  const start = lines.findIndex((line) => /^\|\s*(op|operation)\s*\|/.test(line));
  assert.notEqual(start, -1, 'docs/inspector.md has a table of operations');
  const names = new Set();
  for (const line of lines.slice(start + 2)) {
    if (!line.startsWith('|')) break;
    for (const [, name] of line.split('|')[1].matchAll(/`([A-Za-z]+)`/g)) names.add(name);
  }
  return names;
}

test('every operation of the page is documented, named by its list, and sent only through it', () => {
  const documented = documentedOperations();
  for (const name of Object.values(OP)) assert.ok(documented.has(name), `docs/inspector.md documents ${name}`);
  for (const [key, name] of Object.entries(OP)) {
    assert.equal(key, name);
    assert.ok(pageSources.some((s) => s.file !== 'operations.js' && s.text.includes(`OP.${key}`)),
      `the page uses OP.${key}`);
  }
  for (const { file, text } of pageSources) {
    assert.doesNotMatch(text, /\b(request|runControl)\(\s*['"`]/, `${file} sends an operation by its list`);
  }
});

test('the operations the gateway lists: the page\'s missing ones are named; anything else is not a listing', () => {
  const listing = { operations: Object.values(OP).filter((n) => n !== 'history').map((name) => ({ name, help: '' })) };
  assert.deepEqual(missingOperations(listing), ['history']);
  assert.deepEqual(missingOperations({ operations: [...listing.operations, { name: 'history' }, null] }), []);
  for (const bad of [null, {}, { operations: 'rows' }, []]) assert.deepEqual(missingOperations(bad), []);
});
