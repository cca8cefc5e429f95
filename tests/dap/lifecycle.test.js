// How a session begins and ends: refused attaches, breakpoints sent before the attach,
// an editor that disconnects or is killed while a breakpoint holds the game, a game
// that goes away, and the adapter listening on a loopback port.
'use strict';
const assert = require('node:assert');
const cp = require('node:child_process');
const { describe, it } = require('node:test');
const { startSim, Editor, refusal, WAIT_MS } = require('./harness');

// A sim that ends on its own after `frames` frames (5 ms each) unless a debugger holds it.
const FRAMES = ['--frames', '300'];

describe('attaching', () => {
  it('answers a refusal with the server\'s text and requests without a game with an error', async () => {
    const sim = await startSim();
    const editor = new Editor();
    await editor.start();
    try {
      await editor.dc.initializeRequest();
      assert.match(await refusal(editor.dc.launchRequest({})), /attach/);
      assert.match(await refusal(editor.dc.stackTraceRequest({ threadId: 1 })), /not attached/);
      assert.deepStrictEqual((await editor.dc.threadsRequest()).body.threads, []);
      assert.match(await refusal(editor.dc.attachRequest({ address: sim.address, module: 'sim' })), /version/);
      // The server's own text for a module it does not have in this version.
      const wrong = await refusal(editor.dc.attachRequest({ address: sim.address, module: 'sim', version: 7 }));
      assert.match(wrong, /sim/);
      assert.doesNotMatch(wrong, /^refused$/);
      // A failed attach leaves the session free to attach again.
      await editor.dc.attachRequest({ address: sim.address, module: 'sim', version: 1 });
    } finally {
      await editor.stop();
      sim.kill();
    }
  });

  it('reports a game that cannot be reached', async () => {
    const editor = new Editor();
    await editor.start();
    try {
      await editor.dc.initializeRequest();
      // Port 1 on loopback: nothing listens there.
      assert.match(await refusal(editor.dc.attachRequest({ address: '127.0.0.1:1', module: 'sim', version: 1 })),
                   /cannot connect to 127\.0\.0\.1:1/);
    } finally {
      await editor.stop();
    }
  });

  it('checks breakpoints sent before the attach once it is made', async () => {
    const sim = await startSim();
    const editor = new Editor();
    await editor.start();
    try {
      await editor.dc.initializeRequest();
      await editor.next('initialized');
      const early = await editor.dc.setFunctionBreakpointsRequest({
        breakpoints: [{ name: 'Agent.hit' }, { name: 'Nobody.think' }],
      });
      assert.deepStrictEqual(early.body.breakpoints.map((b) => b.verified), [false, false]);
      await editor.dc.attachRequest({ address: sim.address, module: 'sim', version: 1 });
      const ids = early.body.breakpoints.map((b) => b.id);
      const first = await editor.next('breakpoint', (e) => e.body.breakpoint.id === ids[0]);
      assert.strictEqual(first.body.breakpoint.verified, true);
      const second = await editor.next('breakpoint', (e) => e.body.breakpoint.id === ids[1]);
      assert.strictEqual(second.body.breakpoint.verified, false);
      await editor.dc.configurationDoneRequest();
      const stopped = await editor.next('stopped');
      const frames = (await editor.dc.stackTraceRequest({ threadId: stopped.body.threadId })).body.stackFrames;
      assert.match(frames[0].name, /^Agent\.hit \(agent\d\)$/);
    } finally {
      await editor.stop();
      sim.kill();
    }
  });
});

// Holds the game at Agent.think and returns the editor.
async function holdGame(sim) {
  const editor = new Editor();
  await editor.start();
  await editor.attach(sim);
  await editor.dc.setFunctionBreakpointsRequest({ breakpoints: [{ name: 'Agent.think' }] });
  await editor.dc.configurationDoneRequest();
  await editor.next('stopped');
  return editor;
}

describe('ending a session while a breakpoint holds the game', () => {
  it('a disconnect lets the game run to its end, exiting cleanly', async () => {
    const sim = await startSim(FRAMES);
    const editor = await holdGame(sim);
    await editor.disconnect();
    const exit = await sim.waitExit(3 * WAIT_MS);
    await editor.stop();
    sim.kill();
    assert.deepStrictEqual(exit, { code: 0, signal: null });
  });

  it('a killed editor lets the game run to its end, exiting cleanly', async () => {
    const sim = await startSim(FRAMES);
    const editor = await holdGame(sim);
    const adapter = editor.process;
    const adapterExit = new Promise((done) => adapter.on('exit', (code, signal) => done({ code, signal })));
    // The editor dies: the adapter's input ends without a disconnect request.
    adapter.stdin.end();
    const exit = await sim.waitExit(3 * WAIT_MS);
    sim.kill();
    assert.deepStrictEqual(exit, { code: 0, signal: null });
    assert.deepStrictEqual(await adapterExit, { code: 0, signal: null });
  });

  it('SIGTERM to the adapter detaches it first', async () => {
    const sim = await startSim(FRAMES);
    const editor = await holdGame(sim);
    const adapter = editor.process;
    const adapterExit = new Promise((done) => adapter.on('exit', (code, signal) => done({ code, signal })));
    adapter.kill('SIGTERM');
    assert.deepStrictEqual(await adapterExit, { code: 0, signal: null });
    const exit = await sim.waitExit(3 * WAIT_MS);
    sim.kill();
    assert.deepStrictEqual(exit, { code: 0, signal: null });
  });

  it('a killed adapter leaves the game running too', async () => {
    const sim = await startSim(FRAMES);
    const editor = await holdGame(sim);
    editor.process.kill('SIGKILL');
    const exit = await sim.waitExit(3 * WAIT_MS);
    sim.kill();
    assert.deepStrictEqual(exit, { code: 0, signal: null });
  });
});

describe('the game going away', () => {
  it('tells the first debugger when a second one takes the module over', async () => {
    const sim = await startSim();
    const first = new Editor();
    const second = new Editor();
    await first.start();
    await second.start();
    try {
      await first.attach(sim, { name: 'desk1', user: 'ann' });
      // Without force the server refuses, with its text.
      assert.match(await refusal(second.attach(sim, { clientName: 'desk2', user: 'bob' })), /sim/);
      await second.dc.attachRequest({ address: sim.address, module: 'sim', version: 1, force: true,
                                      clientName: 'desk2', user: 'bob' });
      const output = await first.next('output', (e) => /taken over/.test(e.body.output));
      assert.match(output.body.output, /module sim was taken over by desk2 \(user bob\)/);
      await first.next('terminated');
      assert.strictEqual((await second.dc.threadsRequest()).body.threads.length, 4);
    } finally {
      await first.stop();
      await second.stop();
      sim.kill();
    }
  });

  it('says so and ends the session with terminated', async () => {
    const sim = await startSim();
    const editor = new Editor();
    await editor.start();
    try {
      await editor.attach(sim);
      sim.kill('SIGTERM');
      const output = await editor.next('output', (e) => /connection to the game was lost/.test(e.body.output));
      assert.strictEqual(output.body.category, 'important');
      await editor.next('terminated');
      assert.match(await refusal(editor.dc.threadsRequest().then(() => editor.dc.pauseRequest({ threadId: 1 }))),
                   /ended/);
      assert.deepStrictEqual(await sim.waitExit(), { code: 0, signal: null });
    } finally {
      await editor.stop();
    }
  });
});

describe('nura dap --listen', () => {
  it('serves one editor on a loopback port', async () => {
    const sim = await startSim();
    const adapter = cp.spawn(process.env.NURA_TOOL, ['dap', '--listen', '127.0.0.1:0'],
                             { stdio: ['ignore', 'pipe', 'inherit'] });
    const adapterExit = new Promise((done) => adapter.on('exit', (code) => done(code)));
    try {
      const port = await new Promise((resolve, reject) => {
        let out = '';
        const timer = setTimeout(() => reject(new Error('nura dap did not listen')), WAIT_MS);
        adapter.stdout.on('data', (data) => {
          out += data.toString();
          const match = /^listening on 127\.0\.0\.1:(\d+)/m.exec(out);
          if (match) {
            clearTimeout(timer);
            resolve(Number(match[1]));
          }
        });
      });
      const editor = new Editor();
      await editor.start(port);
      await editor.attach(sim);
      assert.strictEqual((await editor.dc.threadsRequest()).body.threads.length, 4);
      await editor.disconnect();
      await editor.stop();
      assert.strictEqual(await adapterExit, 0);
    } finally {
      adapter.kill('SIGKILL');
      sim.kill();
    }
  });

  // A documentation address: refused when the arguments are read, before any socket exists.
  it('refuses an address outside loopback', () => {
    const result = cp.spawnSync(process.env.NURA_TOOL, ['dap', '--listen', '192.0.2.1:0'], { timeout: WAIT_MS });
    assert.strictEqual(result.status, 2);
    assert.match(result.stderr.toString(), /not a loopback address/);
  });
});
