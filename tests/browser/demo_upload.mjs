// Chromium as a person using the demo page: picks a file of random bytes,
// presses Upload, waits until every chunk is on node b, presses "Download
// from b" and keeps what the browser saves. Prints one JSON line: the
// file's size and SHA-256, the SHA-256 of the saved download, and what the
// page shows at the end (status, verdict, manifest, per-chunk rows, bars,
// the relayed messages). With a third argument, also saves a screenshot of
// the whole page there.
//
// Usage: node demo_upload.mjs <page address> <file bytes> [<screenshot.png>]
import { createHash, randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { launchChromium } from './chromium.mjs';

const [url, sizeArg, screenshot] = process.argv.slice(2);
const data = randomBytes(Number(sizeArg));
const hash = (bytes) => createHash('sha256').update(bytes).digest('hex');
const browser = await launchChromium();
try {
  const page = await browser.newPage({ acceptDownloads: true, viewport: { width: 1280, height: 800 } });
  await page.goto(url);
  await page.setInputFiles('#file', { name: 'random.bin', mimeType: 'application/octet-stream', buffer: data });
  await page.click('#upload');
  await page.waitForSelector('#status[data-state="replicated"], #status[data-state="failed"]', { timeout: 180000 });
  let downloaded = null;
  if (await page.$('#status[data-state="replicated"]')) {
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.click('#download')]);
    downloaded = hash(await readFile(await download.path()));
    await page.waitForSelector('#verdict:is([data-state="match"], [data-state="mismatch"], [data-state="failed"])');
  }
  const shown = await page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    const state = (id) => ({ state: document.getElementById(id).dataset.state, text: text(id) });
    return {
      status: { ...state('status'), seconds: Number(document.getElementById('status').dataset.seconds) },
      verdict: state('verdict'),
      shaOriginal: text('sha-original'),
      shaDownload: text('sha-download'),
      manifest: text('manifest'),
      rows: [...document.querySelectorAll('#chunks tr')].map((tr) => ({
        a: tr.dataset.a, b: tr.dataset.b, cells: [...tr.cells].map((td) => td.textContent),
      })),
      progress: document.getElementById('progress').value,
      replication: document.getElementById('replication').value,
      messages: [...document.querySelectorAll('#events li')].map((li) => ({
        source: li.dataset.source, message: JSON.parse(li.textContent),
      })),
    };
  });
  if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
  console.log(JSON.stringify({
    size: data.length, sha256: hash(data), downloaded, ...shown,
    manifest: shown.manifest ? JSON.parse(shown.manifest) : null,
  }));
} finally {
  await browser.close();
}
