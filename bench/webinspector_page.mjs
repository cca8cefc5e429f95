// The page side of nura_bench_webinspector: opens the inspector attached, sets the table's
// refresh to 10 Hz, selects an agent and measures the page's frame times for SECONDS. With
// VIEW "table" the window is too low to show the map, which then reads nothing.
// node webinspector_page.mjs WEB_URL GAME CHROMIUM SECONDS VIEW -> one JSON line
const [web, game, chromiumPath, seconds, view] = process.argv.slice(2);
const modules = new URL('../tools/web/node_modules/', import.meta.url).pathname;
const { chromium } = await import(`${modules}playwright-core/index.mjs`);
const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'], timeout: 30000 });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: view === 'table' ? 600 : 1000 } });
  page.setDefaultTimeout(20000);
  await page.goto(`${web}/?game=${game}&module=sim&version=1`);
  await page.waitForFunction(() => document.querySelectorAll('#table tbody tr').length > 0);
  await page.selectOption('#rate', '100');
  await page.click('#table tbody tr[data-instance="agent3"]');
  console.log('measuring');
  const frames = await page.evaluate((ms) => new Promise((resolve) => {
    const times = [];
    let last = performance.now();
    const end = last + ms;
    const tick = (now) => {
      times.push(now - last);
      last = now;
      if (now < end) requestAnimationFrame(tick); else resolve(times);
    };
    requestAnimationFrame(tick);
  }), Number(seconds) * 1000);
  frames.sort((a, b) => a - b);
  const mean = frames.reduce((a, b) => a + b, 0) / frames.length;
  console.log(JSON.stringify({ frames: frames.length, mean, p95: frames[Math.floor(frames.length * 0.95)],
    max: frames[frames.length - 1] }));
} finally {
  await browser.close();
}
