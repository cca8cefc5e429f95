// `nura demo`'s inspector step: drives the page of a running `nura web` in headless
// Chromium through one debugging session and saves a screenshot.
// node demo.mjs WEB_URL GAME_ADDR CHROMIUM OUTPUT.png
import { dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const [web, game, chromiumPath, output] = process.argv.slice(2);
const here = dirname(fileURLToPath(import.meta.url));
const { chromium } = await import(`${here}/node_modules/playwright-core/index.mjs`);
const step = (text) => console.log(`- ${text}`);
const WAIT = { timeout: 10000 };

const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'], timeout: 30000 });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  page.setDefaultTimeout(10000);
  await page.goto(`${web}/?game=${game}&module=sim&version=1`);
  // The page connects to a link's game once asked to.
  await page.click('#link-connect');
  await page.waitForFunction(() => document.querySelectorAll('#table tbody tr').length > 0, null, WAIT);
  step(`attached to sim 1 at ${game}: ${await page.locator('#table tbody tr').count()} agents in the table`);
  await page.click('#table tbody tr[data-instance="agent1"]');
  await page.click('#table tbody tr[data-instance="agent2"]', { modifiers: ['Control'] });
  await page.waitForFunction(() => Number(document.getElementById('plot').dataset.points) > 20, null, WAIT);
  step(`agent1 selected, agent2 overlaid: ${await page.getAttribute('#plot', 'data-points')} points plotted`);
  const think = page.locator('.breakpoint[data-breakpoint="Agent.think"]');
  await think.locator('input[type=text]').fill('name == "agent1" and hp < 101');
  await think.locator('input[type=text]').press('Enter');
  await think.locator('input[type=checkbox]').check();
  await page.locator('#banner').waitFor({ state: 'visible', ...WAIT });
  step(`condition name == "agent1" on Agent.think: ${await page.textContent('#held')}`);
  await page.keyboard.press('F11');
  await page.waitForTimeout(300);
  step(`F11 (step, same instance): ${await page.textContent('#held')}`);
  await page.waitForTimeout(700);
  await page.screenshot({ path: output, fullPage: true });
  await think.locator('input[type=checkbox]').uncheck();
  await page.keyboard.press('F5');
  await page.locator('#banner').waitFor({ state: 'hidden', ...WAIT });
  step('breakpoint off, F5: the game runs on');
} finally {
  await browser.close();
}
