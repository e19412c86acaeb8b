// The browser library (clients/js/zbupload.js) in Chromium against a
// running node, with this script as the agent. Each scenario steers the
// agent's side; the page uploads random bytes in chunks of 64 KiB. Prints
// one JSON line: per upload its outcome ({manifest} or {error: {code,
// chunkId, message}}) and the progress states it reported.
//
// Usage: node js_client.mjs <control address> <secret> <scenario>
//   wrong-permit  permits made under another key: NOT_ALLOWED
//   malformed-permit  a permit that is no permit: refused before sending
//   small-budget  three chunks, a budget for one: SPACE
//   deleted       the agent ends the session while chunks await it: CLOSED
//   busy          8 chunks hold every slot of the session waiting for the
//                 agent; a second uploader on the same connection meets
//                 BUSY, and the agent allows the 8 once the library retries
import { createHmac, randomBytes } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { launchChromium, openLoopbackPage } from './chromium.mjs';

const [addr, secret, scenario] = process.argv.slice(2);
const LIBRARY = fileURLToPath(new URL('../../clients/js/zbupload.js', import.meta.url));
const CHUNK = 65536;
const permitKey = randomBytes(32);
const SESSION = 'js-client';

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

const permit = (key, c) => createHmac('sha256', key).update(`${c.chunk_id}|${c.size}|${c.sha256}`).digest('hex');

// The page's side: one connection, some uploaders, uploads started on
// request whose outcomes and progress are kept on window.
async function pageSetup(uploaders) {
  const { ChunkUploader, completeOffer } = await import('/zbupload.js');
  window.pc = new RTCPeerConnection();
  window.uploaders = Array.from({ length: uploaders }, () => new ChunkUploader(window.pc));
  window.outcomes = [];
  window.progress = [];
  return completeOffer(window.pc);
}

function pageUpload({ uploader, size, chunkSize, mode }) {
  const bytes = new Uint8Array(size);
  // getRandomValues fills at most 64 KiB per call.
  for (let off = 0; off < size; off += 65536) crypto.getRandomValues(bytes.subarray(off, off + 65536));
  const blob = new Blob([bytes]);
  const log = [];
  window.progress.push(log);
  const malformed = async () => 'not a permit';
  const permit = { valid: window.validPermit, wrong: window.wrongPermit, malformed, allow: window.announce }[mode];
  window.outcomes.push(window.uploaders[uploader].upload(blob, {
    chunkSize,
    permit,
    onProgress: (p) => {
      log.push({ state: p.state, chunk_id: p.chunk.chunk_id });
      if (p.state === 'retry') window.sawRetry();
    },
  }).then((manifest) => ({ manifest }), (e) => ({ error: { code: e.code, chunkId: e.chunkId, message: e.message } })));
}

// Sent means every byte is handed over and the node's answer is awaited.
const allSent = ([upload, n]) => window.progress[upload].filter((p) => p.state === 'sent').length >= n;

const browser = await launchChromium();
const { page, close: closePage } = await openLoopbackPage(browser, undefined, { '/zbupload.js': LIBRARY });
try {
  const announced = [];
  let allowing = false;
  await page.exposeFunction('validPermit', (c) => permit(permitKey, c));
  await page.exposeFunction('wrongPermit', (c) => permit(randomBytes(32), c));
  await page.exposeFunction('announce', async (c) => {
    announced.push(c);
    if (allowing) await call('POST', `/sessions/${SESSION}/expect`, { chunks: [c] });
    return null;
  });
  await page.exposeFunction('sawRetry', async () => {
    if (scenario !== 'busy' || allowing) return;
    allowing = true;
    await call('POST', `/sessions/${SESSION}/expect`, { chunks: announced });
  });

  const offer = await page.evaluate(pageSetup, scenario === 'busy' ? 2 : 1);
  const { answer } = await call('POST', '/sessions', {
    session_id: SESSION, offer, permit_key: permitKey.toString('hex'),
    budget_bytes: scenario === 'small-budget' ? CHUNK + CHUNK / 2 : 0,
  });
  await page.evaluate((a) => window.pc.setRemoteDescription(a), answer);

  const upload = (plan) => page.evaluate(pageUpload, { chunkSize: CHUNK, uploader: 0, ...plan });
  const settled = { timeout: 30000 };
  if (scenario === 'wrong-permit') {
    await upload({ size: 2 * CHUNK, mode: 'wrong' });
  } else if (scenario === 'malformed-permit') {
    await upload({ size: 2 * CHUNK, mode: 'malformed' });
  } else if (scenario === 'small-budget') {
    await upload({ size: 3 * CHUNK, mode: 'valid' });
  } else if (scenario === 'deleted') {
    await upload({ size: 4 * CHUNK, mode: 'allow' });
    await page.waitForFunction(allSent, [0, 4], settled);
    await call('DELETE', `/sessions/${SESSION}`);
  } else if (scenario === 'busy') {
    await upload({ size: 8 * CHUNK, mode: 'allow' });
    await page.waitForFunction(allSent, [0, 8], settled);
    await upload({ uploader: 1, size: 3 * CHUNK, mode: 'valid' });
  } else {
    throw new Error(`unknown scenario ${scenario}`);
  }
  const outcomes = await page.evaluate(() => Promise.all(window.outcomes));
  const progress = await page.evaluate(() => window.progress);
  console.log(JSON.stringify({ outcomes, progress }));
} finally {
  await browser.close();
  await closePage();
}
