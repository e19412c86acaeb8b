// The browser library (clients/js/zbupload.js) in Chromium against a node
// whose storage fills up, with this script as the agent. One uploader on
// one connection: a first 9 MiB chunk fills the disk; a second does not fit,
// so the node's write fails in the middle, it answers IO and closes that
// channel; then the agent makes room (deletes the first chunk's file) and a
// third upload of three chunks, one per channel, must be stored. Prints one
// JSON line: each upload's outcome, and how many upload channels the page
// created and how many of them are open at the end.
//
// Usage: node js_full_disk.mjs <control address> <secret> <storage directory>
import { createHmac, randomBytes } from 'node:crypto';
import { unlink } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, openLoopbackPage } from './chromium.mjs';

const [addr, secret, storage] = process.argv.slice(2);
const LIBRARY = fileURLToPath(new URL('../../clients/js/zbupload.js', import.meta.url));
const permitKey = randomBytes(32);
const SESSION = 'full-disk';

async function call(method, path, body) {
  const res = await fetch(`http://${addr}${path}`, {
    method,
    headers: { 'X-ZB-P2P-Secret': secret, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const reply = await res.json();
  if (res.status !== 200) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(reply)}`);
  return reply;
}

// The page's side: the connection, one uploader, and every channel the
// page opens on the connection.
async function pageSetup() {
  const { ChunkUploader, completeOffer } = await import('/zbupload.js');
  window.pc = new RTCPeerConnection();
  window.channels = [];
  const create = window.pc.createDataChannel.bind(window.pc);
  window.pc.createDataChannel = (...args) => {
    const dc = create(...args);
    window.channels.push(dc);
    return dc;
  };
  window.uploader = new ChunkUploader(window.pc);
  return completeOffer(window.pc);
}

async function pageUpload({ size, chunkSize }) {
  const bytes = new Uint8Array(size);
  for (let off = 0; off < size; off += 65536) crypto.getRandomValues(bytes.subarray(off, off + 65536));
  return window.uploader.upload(new Blob([bytes]), { chunkSize, permit: window.permitFor })
    .then((manifest) => ({ manifest }), (e) => ({ error: { code: e.code, chunkId: e.chunkId, message: e.message } }));
}

const browser = await launchChromium();
const { page, close: closePage } = await openLoopbackPage(browser, undefined, { '/zbupload.js': LIBRARY });
try {
  await page.exposeFunction('permitFor', (c) =>
    createHmac('sha256', permitKey).update(`${c.chunk_id}|${c.size}|${c.sha256}`).digest('hex'));
  const offer = await page.evaluate(pageSetup);
  const { answer } = await call('POST', '/sessions', {
    session_id: SESSION, offer, permit_key: permitKey.toString('hex'),
  });
  await page.evaluate((a) => window.pc.setRemoteDescription(a), answer);

  const nine = 9437184;
  const outcomes = [];
  outcomes.push(await page.evaluate(pageUpload, { size: nine, chunkSize: nine }));
  outcomes.push(await page.evaluate(pageUpload, { size: nine, chunkSize: nine }));
  const first = outcomes[0].manifest?.chunks[0];
  if (first) await unlink(join(storage, `${first.chunk_id}.bin`));
  outcomes.push(await page.evaluate(pageUpload, { size: 3 << 20, chunkSize: 1 << 20 }));
  const channels = await page.evaluate(() => ({
    created: window.channels.length,
    open: window.channels.filter((dc) => dc.readyState === 'open').length,
  }));
  console.log(JSON.stringify({ outcomes, channels }));
} finally {
  await browser.close();
  await closePage();
}
