// A Chromium uploader against a running node: the page offers a
// "zb-upload-v1" channel, this script plays the agent (opens the session,
// hands out a permit for the first chunk and an allowance for the second),
// and the page uploads both chunks on one channel with bufferedAmount flow
// control. Prints one JSON line: the chunks' ids, sizes, hashes and the
// node's replies.
//
// Usage: node upload_session.mjs <control address> <secret> [chunk bytes]
import { createHmac, randomUUID } from 'node:crypto';
import { launchChromium, openLoopbackPage } from './chromium.mjs';

const [addr, secret, sizeArg] = process.argv.slice(2);
const size = Number(sizeArg || 9437184);
const permitKey = Buffer.from(Array.from({ length: 32 }, (_, i) => i));

async function call(method, path, body) {
  const res = await fetch(`http://${addr}${path}`, {
    method,
    headers: { 'X-ZB-P2P-Secret': secret, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

const browser = await launchChromium();
const { page, close: closePage } = await openLoopbackPage(browser);
try {
  const ids = [randomUUID(), randomUUID()];
  const prepared = await page.evaluate(async ({ size }) => {
    const hex = (buf) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, '0')).join('');
    window.chunks = [];
    const hashes = [];
    for (let i = 0; i < 2; i++) {
      const data = new Uint8Array(size);
      for (let off = 0; off < size; off += 65536) crypto.getRandomValues(data.subarray(off, Math.min(size, off + 65536)));
      window.chunks.push(data);
      hashes.push(hex(await crypto.subtle.digest('SHA-256', data)));
    }
    const pc = new RTCPeerConnection();
    window.pc = pc;
    window.dc = pc.createDataChannel('zb-upload-v1');
    window.replies = [];
    window.dc.onmessage = (e) => window.replies.push(e.data);
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
      setTimeout(resolve, 2000);
    });
    return { offer: { type: pc.localDescription.type, sdp: pc.localDescription.sdp }, hashes };
  }, { size });

  const [h0, h1] = prepared.hashes;
  const permit = createHmac('sha256', permitKey).update(`${ids[0]}|${size}|${h0}`).digest('hex');
  const opened = await call('POST', '/sessions', {
    session_id: 'browser', offer: prepared.offer, permit_key: permitKey.toString('hex'),
  });
  if (opened.status !== 200) throw new Error(`POST /sessions: ${opened.status} ${JSON.stringify(opened.body)}`);
  const expected = await call('POST', '/sessions/browser/expect', {
    chunks: [{ chunk_id: ids[1], size, sha256: h1 }],
  });
  if (expected.status !== 200) throw new Error(`expect: ${expected.status}`);

  const replies = await page.evaluate(async ({ answer, ids, h0, permit, size }) => {
    const dc = window.dc;
    await window.pc.setRemoteDescription(answer);
    if (dc.readyState !== 'open') await new Promise((resolve, reject) => {
      dc.onopen = resolve;
      setTimeout(() => reject(new Error('channel did not open')), 20000);
    });
    dc.bufferedAmountLowThreshold = 1 << 20;
    const drain = () => new Promise((resolve) => {
      if (dc.bufferedAmount <= 1 << 20) return resolve();
      dc.onbufferedamountlow = () => { dc.onbufferedamountlow = null; resolve(); };
    });
    const commands = [`PUT ${ids[0]} ${size} ${h0} ${permit}`, `PUT ${ids[1]} ${size}`];
    for (let i = 0; i < 2; i++) {
      dc.send(commands[i]);
      const data = window.chunks[i];
      for (let off = 0; off < size; off += 16384) {
        if (dc.bufferedAmount > 4 << 20) await drain();
        dc.send(data.subarray(off, Math.min(size, off + 16384)));
      }
    }
    const deadline = Date.now() + 60000;
    while (window.replies.length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    return window.replies;
  }, { answer: opened.body.answer, ids, h0, permit, size });

  console.log(JSON.stringify({ ids, size, hashes: prepared.hashes, replies }));
} finally {
  await browser.close();
  await closePage();
}
