// What VS Code offers beyond the basic session: hit counts and logpoints on function
// breakpoints, the Debug Console's commands and completions, the type names shown, and
// the order and checks of the protocol.
'use strict';
const assert = require('node:assert');
const { after, before, describe, it } = require('node:test');
const { refusal, openSession, closeSession } = require('./harness');

describe('VS Code features', () => {
  let sim;
  let editor;
  let dc;
  before(async () => ({ sim, editor, dc } = await openSession()));
  after(() => closeSession(sim, editor));

  const byName = (list) => Object.fromEntries(list.map((v) => [v.name, v]));
  const gameTime = async (threadId) => {
    const scopes = byName((await dc.scopesRequest({ frameId: threadId })).body.scopes);
    const record = (await dc.variablesRequest({ variablesReference: scopes['Breakpoint record'].variablesReference }))
      .body.variables;
    return Number(byName(record)['game time'].value);
  };
  let stopped;

  it('announces hit counts, logpoints and completions, and stops only after configurationDone', async () => {
    const caps = (await editor.attach(sim)).body;
    for (const cap of ['supportsHitConditionalBreakpoints', 'supportsLogPoints', 'supportsCompletionsRequest'])
      assert.strictEqual(caps[cap], true, cap);
    await dc.setFunctionBreakpointsRequest({
      breakpoints: [{ name: 'Agent.think', condition: 'distance > 3.5 and distance < 4.5' }],
    });
    // The game holds agent2 at the breakpoint while the editor is still configuring: the
    // game time of its latest passage stops changing.
    const latest = async () =>
      /at (\d+):/.exec((await dc.evaluateRequest({ expression: '.history agent2 1', context: 'repl' })).body.result)[1];
    let held = await latest();
    for (let i = 0; i < 100; ++i) {
      await new Promise((resolve) => setTimeout(resolve, 20));
      const now = await latest();
      if (now === held) break;
      held = now;
    }
    assert.strictEqual(editor.events.filter((e) => e.event === 'stopped').length, 0);
    const done = await dc.configurationDoneRequest();
    stopped = await editor.next('stopped');
    assert.ok(stopped.seq > done.seq, `stopped ${stopped.seq} after configurationDone ${done.seq}`);
    assert.strictEqual(String(await gameTime(stopped.body.threadId)), held);
  });

  it('stops at every third passage, or says why a hit condition is refused', async () => {
    const answer = await dc.setFunctionBreakpointsRequest({
      breakpoints: [
        // agent2 passes Agent.think once a frame (5 ms of game time): every third passage stops.
        { name: 'Agent.think', condition: 'distance > 3.5 and distance < 4.5', hitCondition: '% 3' },
        { name: 'Agent.hit', hitCondition: 'every 2' },
      ],
    });
    const [think, bad] = answer.body.breakpoints;
    assert.deepStrictEqual([think.verified, bad.verified], [true, false]);
    assert.match(bad.message, /hit condition refused: 'every 2'/);
    const first = await gameTime(stopped.body.threadId);
    editor.clear('stopped');
    await dc.continueRequest({ threadId: stopped.body.threadId });
    stopped = await editor.next('stopped');
    assert.deepStrictEqual(stopped.body.hitBreakpointIds, [think.id]);
    assert.strictEqual(await gameTime(stopped.body.threadId) - first, 15);
  });

  it('shows the type names conditions use, for elements too', async () => {
    const frameId = stopped.body.threadId;
    const scopes = byName((await dc.scopesRequest({ frameId })).body.scopes);
    const vars = byName((await dc.variablesRequest({ variablesReference: scopes.Variables.variablesReference }))
      .body.variables);
    assert.deepStrictEqual(['name', 'hp', 'distance', 'state', 'position', 'alive', 'inventory'].map((n) => vars[n].type),
                           ['String', 'Integer32', 'Float', 'UnsignedInteger32', 'Vec3f', 'Boolean',
                            'UnsignedInteger32[]']);
    const position = (await dc.variablesRequest({ variablesReference: vars.position.variablesReference })).body.variables;
    assert.deepStrictEqual(position.map((v) => v.type), ['Float', 'Float', 'Float']);
    const inventory = (await dc.variablesRequest({ variablesReference: vars.inventory.variablesReference }))
      .body.variables;
    assert.deepStrictEqual(inventory.map((v) => v.type), ['UnsignedInteger32']);
    assert.strictEqual((await dc.evaluateRequest({ expression: 'hp', frameId })).body.type, 'Integer32');
    assert.strictEqual((await dc.evaluateRequest({ expression: 'hp + 1', frameId })).body.type, 'Integer32');
  });

  it('answers unknown frames and variable references with an error', async () => {
    assert.match(await refusal(dc.evaluateRequest({ expression: 'hp', frameId: 999 })), /unknown frame/);
    assert.match(await refusal(dc.scopesRequest({ frameId: 999 })), /unknown frame/);
    assert.match(await refusal(dc.variablesRequest({ variablesReference: 999 })), /unknown variables reference/);
  });

  it('runs console commands and completes them', async () => {
    const repl = async (expression) =>
      (await dc.evaluateRequest({ expression, context: 'repl', frameId: stopped.body.threadId })).body.result;
    assert.strictEqual(await repl('.call add 2 3'), '5');
    assert.match(await repl('.tree'), /^sim version 1\n {2}World\n {4}Agents\n {6}Agent: agent0, agent1, agent2, agent3$/);
    const history = (await repl('.history agent2 2')).split('\n');
    assert.strictEqual(history.length, 2);
    assert.match(history[0], /^\[\d+\] Agent\.think at \d+: hp=-?\d+, distance=[\d.]+, state=\d$/);
    assert.match(await refusal(dc.evaluateRequest({ expression: '.history nobody', context: 'repl' })),
                 /no instance 'nobody'/);
    assert.match(await refusal(dc.evaluateRequest({ expression: '.fly', context: 'repl' })), /unknown command/);
    assert.match(await repl('.help'), /\.call FUNCTION/);

    const complete = async (text, column = text.length + 1) =>
      (await dc.completionsRequest({ text, column, frameId: stopped.body.threadId })).body.targets.map((t) => t.label);
    assert.deepStrictEqual(await complete('.hi'), ['.history']);
    assert.deepStrictEqual(await complete('.history ag'), ['agent0', 'agent1', 'agent2', 'agent3']);
    assert.deepStrictEqual(await complete('.call a'), ['add', 'agentCount']);
    assert.deepStrictEqual(await complete('hp > 3 and di'), ['distance']);
    assert.deepStrictEqual(await complete('hp + s', 3), ['hp']);
  });

  it('prints logpoints and lets the game go on', async () => {
    await dc.setFunctionBreakpointsRequest({
      breakpoints: [{ name: 'Agent.hit', logMessage: '{name} hit: hp {hp}, {{twice}} {hp * 2} {mana}' }],
    });
    editor.clear('stopped');
    editor.clear('output');
    await dc.continueRequest({ threadId: stopped.body.threadId });
    // Several passages are logged (a part that cannot be computed says why), none stops.
    for (let i = 0; i < 3; ++i) {
      const logged = await editor.next('output', (e) => / hit: /.test(e.body.output));
      assert.match(logged.body.output, /^"agent\d" hit: hp -?\d+, \{twice\} -?\d+ <.*mana.*>\n$/);
    }
    assert.strictEqual(editor.events.filter((e) => e.event === 'stopped').length, 0);
  });
});
