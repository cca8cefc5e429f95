// The pure part of the inspector's page (tools/web/page/compute.js) under Node's test runner.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  addSamples, colourOf, exclusive, mapMarkers, markColumn, plotData, sortRows, visibleRange,
} from '../../../tools/web/page/compute.js';

test('the table sorts numbers as numbers and names in natural order, either way, missing values first', () => {
  const rows = [
    { instance: 'agent10', values: { hp: '9', position: '(1, 2, 0)' } },
    { instance: 'agent2', values: { hp: '10' } },
    { instance: 'agent1', values: { hp: '-1' } },
    { instance: 'agent3', values: {} },
  ];
  const order = (sort) => sortRows(rows, sort).map((r) => r.instance);
  assert.deepEqual(order({ column: 'instance', down: false }), ['agent1', 'agent2', 'agent3', 'agent10']);
  assert.deepEqual(order({ column: 'instance', down: true }), ['agent10', 'agent3', 'agent2', 'agent1']);
  assert.deepEqual(order({ column: 'hp', down: false }), ['agent3', 'agent1', 'agent10', 'agent2']);
  assert.deepEqual(order({ column: 'position', down: false }).slice(-1), ['agent10']);
  assert.equal(rows[0].instance, 'agent10', 'the rows given stay in their order');
  // Only the rows in view of a scrolled table are read: 20 px rows under a 30 px head.
  assert.deepEqual(visibleRange({ scrollTop: 0, headHeight: 30, rowHeight: 20, viewHeight: 100, count: 50 }), [0, 4]);
  assert.deepEqual(visibleRange({ scrollTop: 430, headHeight: 30, rowHeight: 20, viewHeight: 100, count: 50 }),
    [20, 25]);
  assert.deepEqual(visibleRange({ scrollTop: 5000, headHeight: 30, rowHeight: 0, viewHeight: 100, count: 50 }),
    [248, 49], 'past the end: nothing in view');
});

test('a translator error has its caret under the column at fault, and never breaks on a column out of range', () => {
  assert.equal(markColumn('hp <', { error: 'expected a value', column: 5 }), 'expected a value\nhp <\n    ^');
  assert.equal(markColumn('x', { error: 'e', column: 1 }), 'e\nx\n^');
  assert.equal(markColumn('x', { error: 'e', column: 0 }), 'e');
  assert.equal(markColumn('x', { error: 'e', column: -3 }), 'e\nx\n^');
  assert.equal(markColumn('x', { error: 'refused' }), 'refused');
});

test('the map places markers inside its view with y upwards, skips unreadable positions, colours by value', () => {
  const rows = [
    { instance: 'a', values: { position: '(0, 0, 0)', state: '1' } },
    { instance: 'b', values: { position: '(100, 50, 0)', state: '2' } },
    { instance: 'c', values: { position: '(-20.5, 10, 3)', state: '1' } },
    { instance: 'd', values: { position: '', state: '1' } },
    { instance: 'e', values: { state: '1' } },
    { instance: 'f', values: { position: '(x, 1, 0)', state: '1' } },
  ];
  const markers = mapMarkers(rows, 'position', 'state');
  assert.deepEqual(markers.map((m) => m.name), ['a', 'b', 'c']);
  for (const m of markers) {
    assert.ok(Number(m.cx) >= 10 && Number(m.cx) <= 390 && Number(m.cy) >= 10 && Number(m.cy) <= 290, m.name);
  }
  const [a, b, c] = markers;
  assert.equal(c.cx, '10.0', 'the leftmost instance at the left margin');
  assert.ok(Number(b.cy) < Number(a.cy), 'a larger y is higher');
  assert.equal(a.fill, c.fill);
  assert.equal(a.fill, colourOf('1'));
  assert.equal(b.title, 'b state=2');
  assert.deepEqual(mapMarkers([{ instance: 'alone', values: { p: '(5, 5)' } }], 'p', 's').map((m) => [m.cx, m.cy]),
    [['290.0', '10.0']], 'one instance: the view spans it and the origin');
});

test('plots: game times in numeric order across series with gaps as null; samples bounded, oldest first', () => {
  const one = new Map([[100, { hp: '5' }], [20, { hp: '7' }]]);
  const two = new Map([[3, { hp: '1', speed: '2.5' }]]);
  const { data, points } = plotData([
    { name: 'a', variable: 'hp', points: one },
    { name: 'b', variable: 'speed', points: two },
  ]);
  assert.deepEqual(data, [[3, 20, 100], [null, 7, 5], [2.5, null, null]]);
  assert.equal(points, 3);

  const samples = new Map();
  const answer = (times, gameTime) =>
    ({ gameTime, records: times.map((t) => ({ gameTime: t, values: { hp: `${t}` } })) });
  addSamples(samples, answer([1, 2], 2), { hp: 'live' }, 3);
  assert.deepEqual([...samples], [[1, { hp: '1' }], [2, { hp: '2' }]], 'a record at the time read wins');
  addSamples(samples, answer([3], 4), { hp: 'live' }, 3);
  assert.deepEqual([...samples.keys()], [2, 3, 4]);
  assert.deepEqual(samples.get(4), { hp: 'live' });
});

test('an exclusive task is not started again while it runs, and runs again after it ended, even in error', async () => {
  const started = [];
  let finish;
  const task = exclusive(async (n) => {
    started.push(n);
    if (n === 'fails') throw new Error('refused');
    await new Promise((resolve) => { finish = resolve; });
    return n;
  });
  const first = task(1);
  assert.equal(await task(2), undefined);
  finish();
  assert.equal(await first, 1);
  await assert.rejects(task('fails'), /refused/);
  const again = task(3);
  finish();
  assert.equal(await again, 3);
  assert.deepEqual(started, [1, 'fails', 3]);
});
