// Launch configurations as VS Code sends them: the attributes the packaged extension
// documents are the ones the adapter reads, the names the game is told, attribute types
// as people write them, and attach failures a person can read.
'use strict';
const assert = require('node:assert');
const cp = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const { describe, it } = require('node:test');
const { startSim, Editor, frame, converse, request } = require('./harness');

// The answers of a `nura dap` given initialize and then `requests`, by request seq.
async function answers(...requests) {
  const all = [request(1, 'initialize', {}), ...requests, request(99, 'disconnect', {})];
  const { messages } = await converse(all.map(frame));
  return Object.fromEntries(messages.filter((m) => m.type === 'response').map((m) => [m.request_seq, m]));
}

// The refusal the game gives for writing the read-only `name`, which names the client.
async function clientAsSeenByGame(sim, extra) {
  const editor = new Editor();
  await editor.start();
  try {
    await editor.attach(sim, extra);
    await editor.dc.setFunctionBreakpointsRequest({ breakpoints: [{ name: 'Agent.think' }] });
    await editor.dc.configurationDoneRequest();
    const stopped = await editor.next('stopped');
    const scopes = (await editor.dc.scopesRequest({ frameId: stopped.body.threadId })).body.scopes;
    // The whole answer: a refused write is shown to the person.
    const answer = await new Promise((resolve) => editor.dc.doSend('setVariable', {
      variablesReference: scopes[0].variablesReference, name: 'name', value: 'bob' }, resolve));
    assert.strictEqual(answer.success, false);
    assert.deepStrictEqual([answer.body.error.showUser, answer.body.error.format], [true, answer.message]);
    return answer.message;
  } finally {
    await editor.stop();
  }
}

describe('launch configurations', () => {
  it('documents in the packaged extension only attributes that the adapter reads', async () => {
    const vsix = process.env.NURA_VSIX;
    assert.ok(vsix && fs.existsSync(vsix), `the packaged extension (${vsix})`);
    const manifest = JSON.parse(cp.execFileSync('unzip', ['-p', vsix, 'extension/package.json']).toString());
    const extension = cp.execFileSync('unzip', ['-p', vsix, 'extension/extension.js']).toString();
    const debug = manifest.contributes.debuggers.find((d) => d.type === 'nura');
    const attach = debug.configurationAttributes.attach;
    const sim = await startSim();
    try {
      const valid = { address: sim.address, module: 'sim', version: 1 };
      const names = Object.keys(attach.properties);
      // Each attribute the adapter reads is checked: a value of no JSON type it accepts is
      // refused with the attribute's name. The extension reads the others itself.
      const adapterReads = names.filter((name) => !extension.includes(`configuration.${name}`));
      assert.deepStrictEqual(names.filter((n) => !adapterReads.includes(n)), ['nuraPath']);
      const probes = adapterReads.map((name, i) => request(10 + i, 'attach', { ...valid, [name]: [[]] }));
      const missing = attach.required.map((name, i) => {
        const args = { ...valid };
        delete args[name];
        return request(50 + i, 'attach', args);
      });
      // What "Add Configuration..." and a new launch.json offer attaches as it is.
      const offered = [debug.initialConfigurations[0], ...debug.configurationSnippets.map((s) => s.body)];
      const given = await answers(...probes, ...missing);
      adapterReads.forEach((name, i) => assert.match(given[10 + i].message, new RegExp(`"${name}"`), name));
      attach.required.forEach((name, i) => assert.match(given[50 + i].message, new RegExp(`needs "${name}"`), name));
      for (const configuration of offered) {
        assert.strictEqual(configuration.request, 'attach');
        const [one] = Object.values(await answers(request(2, 'attach', { ...configuration, address: sim.address })));
        assert.strictEqual(one.success, true, one.message);
      }
    } finally {
      sim.kill();
    }
  });

  it('tells the game clientName and user, by default the host and login names', async () => {
    const sim = await startSim();
    try {
      // The configuration's `name` is its label in the editor, not the computer's.
      const given = await clientAsSeenByGame(sim, { name: 'Attach to the game', clientName: 'desk', user: 'ann' });
      assert.match(given, /^Client \(desk, ann\) tried to /);
      const login = process.env.USER || os.userInfo().username;
      const byDefault = await clientAsSeenByGame(sim, { name: 'Attach to the game' });
      assert.ok(byDefault.startsWith(`Client (${os.hostname()}, ${login}) tried to `), byDefault);
    } finally {
      sim.kill();
    }
  });

  it('reads a version given as text and an address given as a port alone', async () => {
    const sim = await startSim();
    try {
      const port = sim.address.split(':')[1];
      const text = await answers(request(2, 'attach', { address: port, module: 'sim', version: '1' }));
      assert.strictEqual(text[2].success, true, text[2].message);
      const wrong = await answers(request(2, 'attach', { address: sim.address, module: 'sim', version: 'one' }));
      assert.match(wrong[2].message, /^"version" must be a number/);
    } finally {
      sim.kill();
    }
  });

  it('says why an attach fails, once, for the person to read', async () => {
    const sim = await startSim();
    // Something that is not a nura debugging server answers as HTTP does.
    const web = http.createServer((req, res) => res.end('hello'));
    await new Promise((resolve) => web.listen(0, '127.0.0.1', resolve));
    try {
      const given = await answers(
        request(2, 'attach', { address: '127.0.0.1:1', module: 'sim', version: 1 }),
        request(3, 'attach', { address: `127.0.0.1:${web.address().port}`, module: 'sim', version: 1 }),
        request(4, 'attach', { address: sim.address, module: 'sim', version: 7 }));
      const errors = [2, 3, 4].map((seq) => given[seq].body.error);
      errors.forEach((error, i) => {
        assert.strictEqual(error.showUser, true);
        assert.strictEqual(error.format, given[i + 2].message);
      });
      assert.strictEqual(new Set(errors.map((e) => e.id)).size, 3);
      assert.match(given[2].message, /^cannot connect to 127\.0\.0\.1:1: /);
      assert.strictEqual(given[2].message.split('127.0.0.1:1').length, 2, given[2].message);
      assert.match(given[3].message, /not a nura debugging server \(it sent "HTTP\/1\.1 400/);
      assert.match(given[4].message, /sim/);
    } finally {
      web.close();
      sim.kill();
    }
  });

  it('gives the game the access token of tokenFile', async () => {
    const dir = fs.mkdtempSync(`${os.tmpdir()}/nura-token-`);
    const tokenFile = `${dir}/token`;
    fs.writeFileSync(tokenFile, 's3cret-token-0123456789\n', { mode: 0o600 });
    const sim = await startSim(['--token-file', tokenFile]);
    try {
      const attach = { address: sim.address, module: 'sim', version: 1 };
      // One session each: an attached session refuses a second attach.
      const right = (await answers(request(2, 'attach', { ...attach, tokenFile })))[2];
      const none = (await answers(request(2, 'attach', attach)))[2];
      const missing = (await answers(request(2, 'attach', { ...attach, tokenFile: `${tokenFile}.none` })))[2];
      assert.strictEqual(right.success, true, right.message);
      assert.match(none.message, /Authentication required/);
      assert.match(missing.message, /cannot read the token file/);
    } finally {
      sim.kill();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
