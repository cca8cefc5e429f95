// The adapter's framing and request handling with raw bytes: what an editor or a broken
// peer can send, without a game.
'use strict';
const assert = require('node:assert');
const cp = require('node:child_process');
const { describe, it } = require('node:test');
const { WAIT_MS } = require('./harness');

function frame(message) {
  const body = Buffer.from(typeof message === 'string' ? message : JSON.stringify(message));
  return Buffer.concat([Buffer.from(`Content-Length: ${body.length}\r\n\r\n`), body]);
}

// Runs `nura dap`, feeds it `chunks` one by one, closes its input and collects the
// messages it wrote and its exit status.
function converse(chunks) {
  return new Promise((resolve, reject) => {
    const child = cp.spawn(process.env.NURA_TOOL, ['dap'], { stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [];
    let err = '';
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('nura dap did not end')); }, WAIT_MS);
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => { err += d; });
    child.on('exit', (code) => {
      clearTimeout(timer);
      const messages = [];
      let rest = Buffer.concat(out);
      for (;;) {
        const end = rest.indexOf('\r\n\r\n');
        if (end < 0) break;
        const length = Number(/Content-Length: (\d+)/.exec(rest.subarray(0, end).toString())[1]);
        messages.push(JSON.parse(rest.subarray(end + 4, end + 4 + length).toString()));
        rest = rest.subarray(end + 4 + length);
      }
      resolve({ code, messages, stderr: err, trailing: rest.length });
    });
    (async () => {
      for (const chunk of chunks) {
        child.stdin.write(chunk);
        await new Promise((r) => setTimeout(r, 5));
      }
      child.stdin.end();
    })();
  });
}

const request = (seq, command, args) => ({ seq, type: 'request', command, arguments: args });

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
      frame(request(2, 'initialize', {})),
      frame(request(3, 'initialize', {})),
      frame(request(4, 'fly')),
      frame(request(5, 'attach', { address: 4000, module: 'sim', version: 1 })),
      frame(request(6, 'attach', { address: '127.0.0.1:1', module: 'sim', version: 'one' })),
      frame(request(7, 'setFunctionBreakpoints', { breakpoints: 'all' })),
      frame(request(8, 'variables', { variablesReference: 'x' })),
      frame(request(9, 'disconnect', {})),
    ]);
    assert.strictEqual(code, 0);
    assert.match(stderr, /not a JSON object/);
    const answers = Object.fromEntries(messages.filter((m) => m.type === 'response').map((m) => [m.request_seq, m]));
    assert.strictEqual(answers[2].success, true);
    assert.strictEqual(answers[3].success, false);
    assert.match(answers[4].message, /does not support the request 'fly'/);
    assert.match(answers[5].message, /needs "address"/);
    assert.match(answers[6].message, /needs "version"/);
    assert.strictEqual(answers[7].success, true);
    assert.deepStrictEqual(answers[7].body.breakpoints, []);
    assert.strictEqual(answers[8].success, false);
    assert.strictEqual(answers[9].success, true);
    // Sequence numbers of everything the adapter sent rise by one.
    messages.forEach((m, i) => assert.strictEqual(m.seq, i + 1));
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
