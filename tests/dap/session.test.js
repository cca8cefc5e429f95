// `nura dap` driven by a Debug Adapter Protocol client against `nura sim`: the whole
// sequence an editor goes through, from initialize to disconnect.
'use strict';
const assert = require('node:assert');
const { after, before, describe, it } = require('node:test');
const { Editor, refusal, openSession, closeSession } = require('./harness');

describe('a debugging session', () => {
  let sim;
  let editor;
  let dc;
  before(async () => ({ sim, editor, dc } = await openSession()));
  after(() => closeSession(sim, editor));

  let agent2;
  let stoppedThread;

  it('initializes with its capabilities and attaches', async () => {
    const init = await editor.attach(sim);
    const caps = init.body;
    for (const cap of ['supportsConfigurationDoneRequest', 'supportsFunctionBreakpoints',
                       'supportsConditionalBreakpoints', 'supportsSetVariable', 'supportsEvaluateForHovers'])
      assert.strictEqual(caps[cap], true, cap);
    const out = await editor.next('output', (e) => /attached to sim/.test(e.body.output));
    assert.match(out.body.output, /4 instances/);
  });

  it('shows every object instance as a thread', async () => {
    // Each instance is announced as a thread once.
    const started = [];
    for (let i = 0; i < 4; ++i) started.push((await editor.next('thread')).body);
    assert.ok(started.every((t) => t.reason === 'started'));
    const threads = (await dc.threadsRequest()).body.threads;
    assert.deepStrictEqual(started.map((t) => t.threadId).sort(), threads.map((t) => t.id).sort());
    assert.strictEqual(editor.events.filter((e) => e.event === 'thread').length, 0);
    assert.deepStrictEqual(threads.map((t) => t.name), ['agent0', 'agent1', 'agent2', 'agent3']);
    assert.strictEqual(new Set(threads.map((t) => t.id)).size, 4);
    agent2 = threads[2].id;
  });

  it('verifies function breakpoints or says why not', async () => {
    const answer = await dc.setFunctionBreakpointsRequest({
      breakpoints: [
        // Agent i circles at distance 2 + i: only agent2 is between 3.5 and 4.5.
        { name: 'Agent.think', condition: 'distance > 3.5 and distance < 4.5' },
        { name: 'Agent.dance' },
        { name: 'Agent.hit', condition: 'hp < ' },
        { name: 'Agent.hit', condition: 'state == -1' },
      ],
    });
    const [think, unknown, badCondition, unsigned] = answer.body.breakpoints;
    assert.strictEqual(think.verified, true);
    assert.strictEqual(unknown.verified, false);
    assert.match(unknown.message, /unknown breakpoint 'Agent\.dance'.*Agent\.think.*Agent\.hit/);
    assert.strictEqual(badCondition.verified, false);
    assert.match(badCondition.message, /condition refused: .*column 6/);
    assert.strictEqual(unsigned.verified, false);
    assert.match(unsigned.message, /condition refused/);
    await dc.configurationDoneRequest();
  });

  it('stops the instance that meets the condition, with all threads', async () => {
    const stopped = await editor.next('stopped');
    assert.strictEqual(stopped.body.reason, 'breakpoint');
    assert.strictEqual(stopped.body.threadId, agent2);
    assert.strictEqual(stopped.body.allThreadsStopped, true);
    assert.strictEqual(stopped.body.hitBreakpointIds.length, 1);
    stoppedThread = stopped.body.threadId;
    const frames = (await dc.stackTraceRequest({ threadId: stoppedThread })).body.stackFrames;
    assert.strictEqual(frames.length, 1);
    assert.strictEqual(frames[0].name, 'Agent.think (agent2)');
  });

  let scopes;
  const byName = (list) => Object.fromEntries(list.map((v) => [v.name, v]));

  it('shows the variables, the hit record and the history', async () => {
    scopes = byName((await dc.scopesRequest({ frameId: stoppedThread })).body.scopes);
    assert.deepStrictEqual(Object.keys(scopes), ['Variables', 'Breakpoint record', 'History']);

    const vars = byName((await dc.variablesRequest({ variablesReference: scopes.Variables.variablesReference }))
      .body.variables);
    assert.deepStrictEqual(Object.keys(vars),
                           ['name', 'hp', 'distance', 'state', 'position', 'alive', 'inventory', 'title']);
    assert.strictEqual(vars.name.value, '"agent2"');
    assert.strictEqual(vars.hp.type, 'Integer32');
    assert.ok(Math.abs(Number(vars.distance.value) - 4) < 0.01, vars.distance.value);
    assert.strictEqual(vars.alive.value, 'true');
    // Vectors and arrays expand into their parts.
    const position = (await dc.variablesRequest({ variablesReference: vars.position.variablesReference }))
      .body.variables;
    assert.deepStrictEqual(position.map((v) => v.name), ['x', 'y', 'z']);
    const inventory = (await dc.variablesRequest({ variablesReference: vars.inventory.variablesReference }))
      .body.variables;
    assert.deepStrictEqual(inventory.map((v) => [v.name, v.value]), [['[0]', '2']]);

    const record = byName((await dc.variablesRequest({
      variablesReference: scopes['Breakpoint record'].variablesReference })).body.variables);
    assert.strictEqual(record.breakpoint.value, 'Agent.think');
    assert.deepStrictEqual(['hp', 'distance', 'state'].filter((n) => n in record), ['hp', 'distance', 'state']);

    const history = (await dc.variablesRequest({ variablesReference: scopes.History.variablesReference }))
      .body.variables;
    assert.ok(history.length >= 1);
    assert.match(history[0].name, /Agent\.think/);
    assert.match(history[0].value, /hp=\d+, distance=[\d.]+, state=\d/);
  });

  it('writes variables through the server and answers its refusals', async () => {
    const ref = scopes.Variables.variablesReference;
    const set = await dc.setVariableRequest({ variablesReference: ref, name: 'hp', value: '42' });
    assert.strictEqual(set.body.value, '42');
    const vars = byName((await dc.variablesRequest({ variablesReference: ref })).body.variables);
    assert.strictEqual(vars.hp.value, '42');
    // One component of a vector.
    const position = vars.position.variablesReference;
    const x = await dc.setVariableRequest({ variablesReference: position, name: 'z', value: '7.5' });
    assert.strictEqual(x.body.value, '7.5');
    // The server refuses to write a read-only variable, with its own text.
    assert.match(await refusal(dc.setVariableRequest({ variablesReference: ref, name: 'name', value: 'bob' })),
                 /^Client \(.*\) tried to /);
    assert.match(await refusal(dc.setVariableRequest({ variablesReference: ref, name: 'hp', value: 'lots' })),
                 /lots|integer|number/i);
    // A wide string with a character outside the basic plane (a surrogate pair on the wire) comes back
    // whole, in the variables view and in an expression's comparison with the same text.
    const wide = '"caf\u00E9 \u{1F600}"';
    const title = await dc.setVariableRequest({ variablesReference: ref, name: 'title', value: wide });
    assert.strictEqual(title.body.value, wide);
    const after = byName((await dc.variablesRequest({ variablesReference: ref })).body.variables);
    assert.strictEqual(after.title.value, wide);
    assert.strictEqual(after.title.type, 'WString');
    const same = await dc.evaluateRequest({ expression: `title == ${wide}`, frameId: stoppedThread });
    assert.strictEqual(same.body.result, 'true');
  });

  it('evaluates expressions over the stopped instance', async () => {
    const frameId = stoppedThread;
    const sum = await dc.evaluateRequest({ expression: 'hp * 2 + 1', frameId, context: 'watch' });
    assert.strictEqual(sum.body.result, '85');
    const test = await dc.evaluateRequest({ expression: 'distance > 3.5 and name == "agent2"', frameId });
    assert.strictEqual(test.body.result, 'true');
    assert.strictEqual(test.body.type, 'Boolean');
    const twice = await dc.evaluateRequest({ expression: 'distance * 2', frameId });
    assert.strictEqual(twice.body.type, 'Float');
    assert.ok(Math.abs(Number(twice.body.result) - 8) < 0.01, twice.body.result);
    const hover = await dc.evaluateRequest({ expression: 'hp', frameId, context: 'hover' });
    assert.strictEqual(hover.body.result, '42');
    assert.match(await refusal(dc.evaluateRequest({ expression: 'hp +', frameId })), /column/);
    assert.match(await refusal(dc.evaluateRequest({ expression: 'mana > 1', frameId })), /mana/);
  });

  it('steps in the same instance (next) and to any instance (stepIn)', async () => {
    editor.clear('stopped');
    await dc.nextRequest({ threadId: stoppedThread });
    const next = await editor.next('stopped');
    assert.strictEqual(next.body.reason, 'step');
    assert.strictEqual(next.body.threadId, agent2);
    await dc.stepInRequest({ threadId: agent2 });
    const stepIn = await editor.next('stopped');
    assert.strictEqual(stepIn.body.reason, 'step');
    assert.strictEqual(stepIn.body.allThreadsStopped, true);
  });

  it('continues to the next conditional stop', async () => {
    await dc.continueRequest({ threadId: agent2 });
    const stopped = await editor.next('stopped');
    assert.strictEqual(stopped.body.reason, 'breakpoint');
    assert.strictEqual(stopped.body.threadId, agent2);
  });

  it('replaces the whole set of breakpoints and pauses on request', async () => {
    const none = await dc.setFunctionBreakpointsRequest({ breakpoints: [] });
    assert.deepStrictEqual(none.body.breakpoints, []);
    await dc.continueRequest({ threadId: agent2 });
    // Nothing stops the game now until the pause.
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.strictEqual(editor.events.filter((e) => e.event === 'stopped').length, 0);
    await dc.pauseRequest({ threadId: agent2 });
    const paused = await editor.next('stopped');
    assert.strictEqual(paused.body.reason, 'pause');
    assert.strictEqual(paused.body.allThreadsStopped, true);
    await dc.continueRequest({ threadId: paused.body.threadId });
  });

  it('detaches on disconnect and leaves the game running for the next debugger', async () => {
    await editor.disconnect();
    const second = new Editor();
    await second.start();
    try {
      await second.attach(sim);
      assert.strictEqual((await second.dc.threadsRequest()).body.threads.length, 4);
    } finally {
      await second.stop();
    }
    assert.strictEqual(sim.child.exitCode, null);
  });
});
