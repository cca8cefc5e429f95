// Shared pieces of the adapter tests: `nura sim` as a child process, and a DebugClient
// running `nura dap` whose events are recorded, so that a test can wait for an event
// that may already have arrived.
'use strict';
const assert = require('node:assert');
const cp = require('node:child_process');
const { DebugClient } = require('@vscode/debugadapter-testsupport');

const NURA = process.env.NURA_TOOL;
if (!NURA) throw new Error('NURA_TOOL must name the nura tool');

// Everything waits at most this long (milliseconds) for one thing.
const WAIT_MS = 10000;

// Runs `nura sim` on a free loopback port; resolves once it has said where it listens.
function startSim(extra = []) {
  return new Promise((resolve, reject) => {
    const child = cp.spawn(NURA, ['sim', '--listen', '127.0.0.1:0', '--frame-ms', '5', ...extra],
                           { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    const timer = setTimeout(() => reject(new Error('nura sim did not start')), WAIT_MS);
    child.on('error', reject);
    const sim = {
      child,
      address: null,
      output: () => out,
      exited: new Promise((done) => child.on('exit', (code, signal) => done({ code, signal }))),
      // The exit status within `ms`, or null when it still runs.
      async waitExit(ms = WAIT_MS) {
        let timer;
        const result = await Promise.race([this.exited, new Promise((done) => { timer = setTimeout(() => done(null), ms); })]);
        clearTimeout(timer);
        return result;
      },
      kill(signal = 'SIGKILL') {
        if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      },
    };
    child.stdout.on('data', (data) => {
      out += data.toString();
      const match = /^listening on (\S+)/m.exec(out);
      if (match && !sim.address) {
        clearTimeout(timer);
        sim.address = match[1];
        resolve(sim);
      }
    });
  });
}

// A DebugClient that records every event it receives.
class Editor {
  constructor() {
    this.dc = new DebugClient(NURA, 'dap', 'nura', { stdio: ['pipe', 'pipe', 'pipe'] });
    this.dc.defaultTimeout = WAIT_MS;
    this.events = [];
    this.waiters = [];
  }

  async start(port) {
    await this.dc.start(port);
    // A request to an adapter that has gone is never answered: stop() must know.
    this.gone = false;
    this.stderr = '';
    const adapter = this.dc._adapterProcess;
    if (adapter) {
      this.exited = new Promise((resolve) => adapter.on('exit', (code, signal) => {
        this.gone = true;
        resolve({ code, signal });
      }));
      adapter.stderr.on('data', (data) => { this.stderr += data.toString(); });
    }
    if (this.dc._socket) this.dc._socket.on('close', () => { this.gone = true; });
    for (const name of ['initialized', 'stopped', 'thread', 'output', 'terminated', 'breakpoint']) {
      this.dc.on(name, (event) => {
        this.events.push(event);
        this.waiters = this.waiters.filter((w) => !w(event));
      });
    }
  }

  // The first recorded event named `name` that `accept` takes (and it is consumed).
  next(name, accept = () => true, ms = WAIT_MS) {
    const index = this.events.findIndex((e) => e.event === name && accept(e));
    if (index >= 0) return Promise.resolve(this.events.splice(index, 1)[0]);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no '${name}' event within ${ms} ms`)), ms);
      this.waiters.push((event) => {
        if (event.event !== name || !accept(event)) return false;
        clearTimeout(timer);
        this.events.splice(this.events.indexOf(event), 1);
        resolve(event);
        return true;
      });
    });
  }

  // Forgets the events recorded so far (the next stop must be a new one).
  clear(name) {
    this.events = this.events.filter((e) => e.event !== name);
  }

  // initialize, then attach to the sim's module.
  async attach(sim, extra = {}) {
    const init = await this.dc.initializeRequest();
    await this.next('initialized');
    await this.dc.attachRequest({ address: sim.address, module: 'sim', version: 1, ...extra });
    return init;
  }

  // The adapter process (to kill it as a crashing editor would leave it).
  get process() {
    return this.dc._adapterProcess;
  }

  // The disconnect request; the adapter then ends.
  async disconnect() {
    const response = await this.dc.disconnectRequest({});
    this.gone = true;
    return response;
  }

  // Disconnects (when the adapter is still there) and ends the adapter.
  async stop() {
    if (!this.gone) {
      let timer;
      await Promise.race([this.dc.disconnectRequest({}).catch(() => {}),
                          new Promise((resolve) => { timer = setTimeout(resolve, WAIT_MS); })]);
      clearTimeout(timer);
    }
    const adapter = this.dc._adapterProcess;
    this.dc.stopAdapter();
    if (adapter) {
      // The adapter ends on SIGTERM like on a disconnect; a sanitizer build reports here.
      let timer;
      await Promise.race([this.exited, new Promise((resolve) => { timer = setTimeout(resolve, WAIT_MS); })]);
      clearTimeout(timer);
      assert.doesNotMatch(this.stderr, /Sanitizer|runtime error/, this.stderr);
    }
  }
}

function frame(message) {
  const body = Buffer.from(typeof message === 'string' ? message : JSON.stringify(message));
  return Buffer.concat([Buffer.from(`Content-Length: ${body.length}\r\n\r\n`), body]);
}

// Runs `nura dap`, feeds it `chunks` one by one, closes its input and collects the
// messages it wrote and its exit status.
function converse(chunks, args = []) {
  return new Promise((resolve, reject) => {
    const child = cp.spawn(NURA, ['dap', ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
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

// A sim and an editor started for it (not yet attached), for a suite's tests to share.
async function openSession() {
  const sim = await startSim();
  const editor = new Editor();
  await editor.start();
  return { sim, editor, dc: editor.dc };
}

async function closeSession(sim, editor) {
  await editor.stop();
  sim.kill();
}

// The request's failure message (the test fails when the request succeeds).
async function refusal(promise) {
  try {
    await promise;
  } catch (error) {
    return error.message;
  }
  assert.fail('the request succeeded');
}

module.exports = { startSim, Editor, openSession, closeSession, refusal, frame, converse, request, WAIT_MS };
