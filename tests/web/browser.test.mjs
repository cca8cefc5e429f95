// The inspector in a real browser: Debian's chromium driven by playwright-core, against
// `nura web` and `nura sim` on loopback ports the kernel picks. Exits 77 (skipped) when
// no browser or no playwright-core is installed.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

const tool = process.env.NURA_TOOL;
const chromiumPath = process.env.NURA_CHROMIUM;
const modules = process.env.NURA_WEB_MODULES;
const playwrightEntry = `${modules}/playwright-core/index.mjs`;
if (!chromiumPath || !existsSync(chromiumPath) || !existsSync(playwrightEntry)) {
  console.log(`skipped: the browser tests need chromium (found: ${chromiumPath || 'none'}) and playwright-core ` +
    '(npm ci --ignore-scripts in tools/web; scripts/setup.sh test installs both)');
  process.exit(77);
}
const { chromium } = await import(playwrightEntry);

const AGENTS = 5;
const WAIT = { timeout: 10000 };
const children = [];

// Starts `nura ARGS` and resolves with its first output line (bounded).
function startTool(args, env = {}) {
  const child = spawn(tool, args, { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  children.push(child);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`nura ${args[0]} printed nothing in 10 s`)), 10000);
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(line);
    });
    child.once('exit', (code) => reject(new Error(`nura ${args[0]} ended (${code})`)));
  });
}

let browser, game, web;
before(async () => {
  game = (await startTool(['sim', '--listen', '127.0.0.1:0', '--agents', String(AGENTS), '--frame-ms', '20']))
    .match(/127\.0\.0\.1:\d+/)[0];
  web = (await startTool(['web', '--listen', '127.0.0.1:0'])).match(/^open (http:\/\/127\.0\.0\.1:\d+)\/$/)[1];
  browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'], timeout: 30000 });
});

after(async () => {
  await browser?.close();
  for (const child of children) child.kill('SIGTERM');
});

async function openInspector() {
  const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  page.setDefaultTimeout(10000);
  page.on('pageerror', (error) => console.log(`page error: ${error.message}`));
  await page.goto(`${web}/?game=${game}&module=sim&version=1`);
  await followLink(page);
  await page.waitForFunction((n) => document.querySelectorAll('#table tbody tr').length === n, AGENTS, WAIT);
  return page;
}

// A link's game is connected to once the person agrees (unless the gateway is on it already).
async function followLink(page) {
  await page.waitForFunction(() => !document.getElementById('link-offer').hidden ||
    document.querySelectorAll('#table tbody tr').length > 0, null, WAIT);
  if (await page.isVisible('#link-offer')) await page.click('#link-connect');
}

const cell = (page, instance, column) => page.evaluate(([instance, column]) => {
  const headers = [...document.querySelectorAll('#table thead th')].map((th) => th.textContent);
  const row = document.querySelector(`#table tbody tr[data-instance="${instance}"]`);
  return row ? row.cells[headers.indexOf(column)].textContent : null;
}, [instance, column]);

async function setVariable(page, instance, variable, value) {
  await page.click(`#table tbody tr[data-instance="${instance}"]`);
  const input = page.locator(`#variables input[name="${variable}"]`);
  await input.waitFor(WAIT);
  await input.fill(value);
  await input.press('Enter');
}

test('attach by link: every agent in the table, with values that change; a filter', async () => {
  const page = await openInspector();
  const names = await page.$$eval('#table tbody tr', (rows) => rows.map((r) => r.dataset.instance).sort());
  assert.deepEqual(names, Array.from({ length: AGENTS }, (_, i) => `agent${i}`));
  await page.waitForFunction(() => document.querySelector('#table tbody tr td:nth-child(2)')?.textContent, null, WAIT);
  const first = await cell(page, 'agent0', 'position');
  await page.waitForFunction(([before]) => {
    const headers = [...document.querySelectorAll('#table thead th')].map((th) => th.textContent);
    const row = document.querySelector('#table tbody tr[data-instance="agent0"]');
    return row.cells[headers.indexOf('position')].textContent !== before;
  }, [first], WAIT);
  // A filter written as a condition keeps the rows it holds for.
  await page.fill('#filter', 'name == "agent2" or hp > 100000');
  await page.press('#filter', 'Enter');
  await page.waitForFunction(() => [...document.querySelectorAll('#table tbody tr')].map((r) => r.dataset.instance)
    .join() === 'agent2', null, WAIT);
  await page.close();
});

test('an edit of hp reaches the game and the other tab; a refused write shows its reason', async () => {
  const one = await openInspector();
  const two = await openInspector();
  await setVariable(one, 'agent1', 'hp', '5000');
  // Read back from the game: it takes damage from there, never more than a few points a frame.
  for (const page of [one, two]) {
    await page.waitForFunction(() => {
      const headers = [...document.querySelectorAll('#table thead th')].map((th) => th.textContent);
      const row = document.querySelector('#table tbody tr[data-instance="agent1"]');
      const hp = Number(row.cells[headers.indexOf('hp')].textContent);
      return hp > 4000 && hp <= 5000;
    }, null, WAIT);
  }
  // A wide string is written only while a thread is held.
  await setVariable(one, 'agent1', 'title', 'new title');
  await one.waitForFunction(() => document.getElementById('set-error').textContent.includes(
    'strings and arrays are written only while a thread of the module is held'), null, WAIT);
  await one.close();
  await two.close();
});

test('a condition stops exactly the agent it names; the banner says so in both tabs; step and continue', async () => {
  const one = await openInspector();
  const two = await openInspector();
  const think = one.locator('.breakpoint[data-breakpoint="Agent.think"]');
  // The translator's refusal points at its column.
  await think.locator('input[type=text]').fill('hp <');
  await think.locator('input[type=text]').press('Enter');
  await think.locator('.error').filter({ hasText: '^' }).waitFor(WAIT);
  await think.locator('input[type=text]').fill('name == "agent3"');
  await think.locator('input[type=text]').press('Enter');
  await think.locator('input[type=checkbox]').check();
  for (const page of [one, two]) {
    await page.locator('#banner').waitFor({ state: 'visible', ...WAIT });
    assert.match(await page.textContent('#held'), /^agent3 held at Agent\.think \(Think\), game time \d+$/);
  }
  // Step to the next stop of the same instance: agent3 again, at its damage in this frame or
  // at its next think.
  const before = await one.textContent('#held');
  await one.click('#step-same');
  await one.waitForFunction((previous) => {
    const held = document.getElementById('held').textContent;
    return !document.getElementById('banner').hidden && held !== previous && /^agent3 held at /.test(held);
  }, before, WAIT);
  // Off, then F5 continues: nothing stops any more.
  await think.locator('input[type=checkbox]').uncheck();
  await two.waitForFunction(() =>
    !document.querySelector('.breakpoint[data-breakpoint="Agent.think"] input[type=checkbox]').checked, null, WAIT);
  await one.keyboard.press('F5');
  for (const page of [one, two]) await page.locator('#banner').waitFor({ state: 'hidden', ...WAIT });
  await one.close();
  await two.close();
});

test('the plot has points, the map one marker per agent, a remote call its result; break all holds', async () => {
  const page = await openInspector();
  const add = page.locator('form[data-function="add"]');
  await add.locator('input[name=arg0]').fill('2');
  await add.locator('input[name=arg1]').fill('40');
  await add.locator('button').click();
  await add.locator('.result').filter({ hasText: /^42$/ }).waitFor(WAIT);
  await page.click('#table tbody tr[data-instance="agent2"]');
  await page.waitForFunction(() => Number(document.getElementById('plot').dataset.points) > 0, null, WAIT);
  await page.waitForFunction((n) => document.querySelectorAll('#map circle').length === n, AGENTS, WAIT);
  await page.click('#map circle[data-instance="agent4"]');
  assert.equal(await page.textContent('#instance-name'), 'agent4');
  await page.click('#break-all');
  await page.locator('#banner').waitFor({ state: 'visible', ...WAIT });
  await page.click('#continue');
  await page.locator('#banner').waitFor({ state: 'hidden', ...WAIT });
  await page.close();
});

test('a module another client holds is taken over after a confirmation; a game that goes away is shown and ' +
  'the gateway attaches the next', async () => {
  const second = (await startTool(['web', '--listen', '127.0.0.1:0'])).match(/^open (http:\/\/127\.0\.0\.1:\d+)\/$/)[1];
  const short = (await startTool(['sim', '--listen', '127.0.0.1:0', '--agents', '2', '--frame-ms', '20']))
    .match(/127\.0\.0\.1:\d+/)[0];
  const shortGame = children.at(-1);
  const one = await openInspector();
  const taker = await browser.newPage();
  taker.setDefaultTimeout(10000);
  const asked = [];
  taker.on('dialog', (dialog) => { asked.push(dialog.message()); dialog.accept(); });
  const rows = (page, n) => page.waitForFunction((n) => document.querySelectorAll('#table tbody tr').length === n,
    n, WAIT);
  await taker.goto(`${second}/?game=${game}&module=sim&version=1`);
  await followLink(taker);
  await rows(taker, AGENTS);
  assert.deepEqual(asked, ['Another client is attached to sim. Take the module over?']);
  await one.locator('#notice').filter({ hasText: 'detached: taken over' }).waitFor(WAIT);

  const attachTo = async (address) => {
    await taker.fill('#game', address);
    await taker.click('#connect');
    await taker.waitForFunction((a) => document.getElementById('status').textContent === `connected to ${a}`,
      address, WAIT);
    await taker.click('#attach');
  };
  await attachTo(short);
  await rows(taker, 2);
  shortGame.kill('SIGKILL');
  await taker.locator('#notice').filter({ hasText: 'game connection lost' }).waitFor(WAIT);
  await attachTo(game);
  await rows(taker, AGENTS);
  await one.close();
  await taker.close();
});

test('a link\'s game is connected to only when confirmed, and a connected game is not switched silently', async () => {
  const fresh = (await startTool(['web', '--listen', '127.0.0.1:0'])).match(/^open (http:\/\/127\.0\.0\.1:\d+)\/$/)[1];
  const page = await browser.newPage();
  page.setDefaultTimeout(10000);
  await page.goto(`${fresh}/?game=${game}&module=sim&version=1`);
  await page.locator('#link-offer').filter({ hasText: `the game at ${game}` }).waitFor(WAIT);
  await page.click('#link-ignore');
  assert.equal(await page.isVisible('#link-offer'), false);
  assert.equal(await page.textContent('#status'), 'not connected');
  // Connected, a link to another game asks to switch and leaves the connection until then.
  await page.goto(`${fresh}/?game=${game}`);
  await page.click('#link-connect');
  await page.waitForFunction((g) => document.getElementById('status').textContent === `connected to ${g}`, game, WAIT);
  await page.goto(`${fresh}/?game=127.0.0.1:1&module=sim&version=1`);
  await page.locator('#link-offer').filter({ hasText: `connected to ${game}, for every tab: switch` }).waitFor(WAIT);
  assert.equal(await page.textContent('#status'), `connected to ${game}`);
  assert.equal(await page.textContent('#link-connect'), 'Switch');
  await page.close();
});

test('a gateway with a page token opens tabs only with it, typed in or given once in the address', async () => {
  const guarded = (await startTool(['web', '--listen', '127.0.0.1:0'], { NURA_WEB_TOKEN: 'page/secret-0123456789' }))
    .match(/^open (http:\/\/127\.0\.0\.1:\d+)\/$/)[1];
  const page = await browser.newPage();
  page.setDefaultTimeout(10000);
  await page.goto(`${guarded}/`);
  await page.locator('#token-form').waitFor({ state: 'visible', ...WAIT });
  await page.fill('#page-token', 'wrong');
  await page.press('#page-token', 'Enter');
  await page.locator('#token-form').waitFor({ state: 'visible', ...WAIT });
  await page.fill('#page-token', 'page/secret-0123456789');
  await page.press('#page-token', 'Enter');
  await page.locator('#token-form').waitFor({ state: 'hidden', ...WAIT });
  assert.equal(await page.textContent('#status'), 'not connected');
  const linked = await browser.newPage();
  await linked.goto(`${guarded}/?game=${game}#token=page%2Fsecret-0123456789`);
  await linked.locator('#link-offer').waitFor({ state: 'visible', ...WAIT });
  assert.equal(await linked.evaluate(() => location.hash), '');
  await page.close();
  await linked.close();
});
