// The adapter's framing and request handling with raw bytes: what an editor or a broken
// peer can send, without a game.
'use strict';
const assert = require('node:assert');
const { describe, it } = require('node:test');
const { frame, converse, request } = require('./harness');

describe('the adapter on raw input', () => {
  it('reads frames split anywhere, with other headers and any case', async () => {
    const first = frame(request(1, 'initialize', { adapterID: 'nura' }));
    const pieces = [...first].map((b) => Buffer.from([b]));
    const second = Buffer.concat([Buffer.from('content-type: application/json\r\ncontent-length: '),
                                  frame(request(2, 'threads')).subarray('Content-Length: '.length)]);
    const { code, messages } = await converse([...pieces, second]);
    assert.strictEqual(code, 0);
    assert.deepStrictEqual(messages.map((m) => [m.type, m.command || m.event, m.seq]),
                           [['response', 'initialize', 1], ['event', 'initialized', 2], ['response', 'threads', 3]]);
    assert.strictEqual(messages[2].request_seq, 2);
  });

  it('skips bodies that are not requests and answers what it cannot do', async () => {
    const { code, messages, stderr } = await converse([
      frame('{not json'),
      frame('[1, 2]'),
      frame({ seq: 1, type: 'event', event: 'foo' }),
      frame({ seq: 1, type: 7, command: 'threads' }),
      frame(request(2, 'initialize', {})),
      frame(request(3, 'initialize', {})),
      frame(request(4, 'fly')),
      frame(request(5, 'attach', { address: 4000, module: 'sim', version: 1 })),
      frame(request(6, 'attach', { address: '127.0.0.1:1', module: 'sim', version: 'one' })),
      frame(request(7, 'setFunctionBreakpoints', { breakpoints: 'all' })),
      frame(request(8, 'variables', { variablesReference: 'x' })),
      frame(request(9, 'completions', { text: 5 })),
      frame(request(10, 'disconnect', {})),
    ]);
    assert.strictEqual(code, 0);
    assert.match(stderr, /not a JSON object/);
    const answers = Object.fromEntries(messages.filter((m) => m.type === 'response').map((m) => [m.request_seq, m]));
    assert.strictEqual(answers[2].success, true);
    assert.strictEqual(answers[3].success, false);
    assert.match(answers[4].message, /does not support the request 'fly'/);
    assert.match(answers[5].message, /"address" must be HOST:PORT or a port alone/);
    assert.match(answers[6].message, /"version" must be a number/);
    // Configuration mistakes are shown to the person, each kind with its own id.
    assert.deepStrictEqual([5, 6].map((s) => answers[s].body.error.showUser), [true, true]);
    assert.strictEqual(answers[4].body.error.showUser, false);
    assert.notStrictEqual(answers[4].body.error.id, answers[5].body.error.id);
    assert.strictEqual(answers[7].success, true);
    assert.deepStrictEqual(answers[7].body.breakpoints, []);
    assert.strictEqual(answers[8].success, false);
    assert.strictEqual(answers[9].message, '"text" must be a string');
    assert.strictEqual(answers[10].success, true);
    // Sequence numbers of everything the adapter sent rise by one.
    messages.forEach((m, i) => assert.strictEqual(m.seq, i + 1));
  });

  it('refuses a message nested too deeply, answering it when it is a request, and goes on', async () => {
    const deep = (n) => '['.repeat(n) + ']'.repeat(n);
    const { code, messages, stderr } = await converse([
      frame(`{"seq":1,"type":"request","command":"threads","arguments":{"x":${deep(38000)}}}`),
      frame(`{"seq":2,"type":"event","event":"x","body":${deep(38000)}}`),
      frame(`{"arguments":${deep(65)},"command":"evaluate","type":"request","seq":3}`),
      frame(request(4, 'threads', { x: JSON.parse(deep(60)) })),
      frame(request(5, 'disconnect', {})),
    ]);
    assert.strictEqual(code, 0);
    assert.match(stderr, /nested 3800[12] levels deep/);
    assert.deepStrictEqual(messages.map((m) => [m.request_seq, m.success]),
                           [[1, false], [3, false], [4, true], [5, true]]);
    assert.match(messages[0].message, /over the limit of 64/);
    assert.strictEqual(messages[1].command, 'evaluate');
  });

  it('ends the session on a frame it cannot read, without reserving its length', async () => {
    for (const bad of ['Content-Length: 999999999\r\n\r\n', 'Content-Length: -5\r\n\r\n', 'Hello\r\n\r\n{}',
                       'X-Other: 1\r\n\r\n{}', 'Content-Length: 10\r\n\r\n{"seq"', 'A'.repeat(9000)]) {
      const { code, stderr } = await converse([Buffer.from(bad)]);
      assert.strictEqual(code, 1, bad.slice(0, 30));
      assert.match(stderr, /nura dap: /);
    }
  });
});
