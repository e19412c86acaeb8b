// Chromium as a person using the demo page: picks a file of random bytes,
// presses Upload and waits for the page's verdict. Prints one JSON line:
// the file's size and SHA-256 and what the page shows at the end (status,
// manifest, per-chunk rows, progress, the node's events).
//
// Usage: node demo_upload.mjs <page address> <file bytes>
import { createHash, randomBytes } from 'node:crypto';
import { launchChromium } from './chromium.mjs';

const [url, sizeArg] = process.argv.slice(2);
const data = randomBytes(Number(sizeArg));
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  await page.goto(url);
  await page.setInputFiles('#file', { name: 'random.bin', mimeType: 'application/octet-stream', buffer: data });
  await page.click('#upload');
  await page.waitForSelector('#status[data-state="done"], #status[data-state="failed"]', { timeout: 120000 });
  const status = await page.$eval('#status', (el) => ({ state: el.dataset.state, text: el.textContent, seconds: Number(el.dataset.seconds) }));
  // The node reports each chunk before it answers the uploader, but the
  // events reach the page by another road; give them a moment to arrive.
  if (status.state === 'done') {
    await page.waitForFunction(() => {
      const stored = [...document.querySelectorAll('#events li')].filter((li) => JSON.parse(li.textContent).event === 'stored');
      return stored.length >= document.querySelectorAll('#chunks tr').length;
    }, null, { timeout: 10000 }).catch(() => {});
  }
  const shown = await page.evaluate(() => ({
    manifest: document.getElementById('manifest').textContent,
    rows: [...document.querySelectorAll('#chunks tr')].map((tr) => ({
      state: tr.dataset.state, cells: [...tr.cells].map((td) => td.textContent),
    })),
    progress: document.getElementById('progress').value,
    events: [...document.querySelectorAll('#events li')].map((li) => JSON.parse(li.textContent)),
  }));
  console.log(JSON.stringify({
    size: data.length, sha256: createHash('sha256').update(data).digest('hex'), status, ...shown,
    manifest: shown.manifest ? JSON.parse(shown.manifest) : null,
  }));
} finally {
  await browser.close();
}
