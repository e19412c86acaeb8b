// A Chromium uploader whose upload channel the node closes in the middle of
// a chunk, again and again on one connection. Each round announces a chunk
// smaller than what the page then sends, so the node refuses the chunk with
// PROTOCOL and closes the channel while the page still has bytes queued; the
// page then opens a new channel on the same connection. A last channel
// stores a chunk to show the connection still works. Prints one JSON line:
// per round the reply, whether the channel closed and whether the next one
// opened, then the last chunk's id, hash and reply.
//
// Usage: node channel_reopen.mjs <control address> <secret> <rounds>
import { createHmac, randomUUID } from 'node:crypto';
import { launchChromium, openLoopbackPage } from './chromium.mjs';

const [addr, secret, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg);
const permitKey = Buffer.from(Array.from({ length: 32 }, (_, i) => i));
// What a round sends, and what it announces: the node closes the channel a
// little way into the bytes.
const SENT = 2 << 20;
const ANNOUNCED = 100000;
const LAST_SIZE = 1 << 20;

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
  const offer = await page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    window.pc = pc;
    window.first = pc.createDataChannel('zb-upload-v1');
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
      setTimeout(resolve, 2000);
    });
    return { type: pc.localDescription.type, sdp: pc.localDescription.sdp };
  });
  const opened = await call('POST', '/sessions', {
    session_id: 'reopen', offer, permit_key: permitKey.toString('hex'),
  });
  if (opened.status !== 200) throw new Error(`POST /sessions: ${opened.status} ${JSON.stringify(opened.body)}`);

  const ids = Array.from({ length: rounds }, () => randomUUID());
  const result = await page.evaluate(async ({ answer, ids, sent, announced, lastSize }) => {
    const PATIENCE = 20000;
    const within = (promise, what) => Promise.race([
      promise,
      new Promise((resolve, reject) => setTimeout(() => reject(new Error(`${what}: nothing within ${PATIENCE} ms`)), PATIENCE)),
    ]);
    window.within = within;
    // Collects a channel's text replies and reports its open and close.
    const watch = (dc) => {
      const w = { dc, replies: [], waiters: [] };
      dc.binaryType = 'arraybuffer';
      dc.onmessage = (e) => {
        if (typeof e.data !== 'string') return;
        w.replies.push(e.data);
        for (const f of w.waiters.splice(0)) f();
      };
      w.opened = new Promise((resolve) => { if (dc.readyState === 'open') resolve(); dc.onopen = resolve; });
      w.closed = new Promise((resolve) => { dc.onclose = resolve; });
      w.reply = () => new Promise((resolve) => {
        const check = () => (w.replies.length ? resolve(w.replies.shift()) : w.waiters.push(check));
        check();
      });
      return w;
    };
    await window.pc.setRemoteDescription(answer);
    let ch = watch(window.first);
    await within(ch.opened, 'first channel open');
    const data = new Uint8Array(sent);
    const rounds = [];
    for (const id of ids) {
      const round = { id };
      rounds.push(round);
      try {
        ch.dc.send(`PUT ${id} ${announced}`);
        // Queued in one go, so most of it still waits in Chromium when the
        // node closes the channel.
        for (let off = 0; off < sent; off += 16384) ch.dc.send(data.subarray(off, off + 16384));
        round.reply = await within(ch.reply(), 'reply');
        await within(ch.closed, 'close');
        round.closed = true;
        ch = watch(window.pc.createDataChannel('zb-upload-v1'));
        await within(ch.opened, 'next channel open');
        round.reopened = true;
      } catch (err) {
        round.error = String(err);
        // What the page saw of the channel when it gave up.
        round.channel = { id: ch.dc.id, state: ch.dc.readyState, buffered: ch.dc.bufferedAmount };
        return { rounds, state: window.pc.connectionState, sctp: window.pc.sctp?.state };
      }
    }
    window.ch = ch;
    window.last = new Uint8Array(lastSize);
    for (let off = 0; off < lastSize; off += 65536) crypto.getRandomValues(window.last.subarray(off, off + 65536));
    const hex = (buf) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, '0')).join('');
    return { rounds, state: window.pc.connectionState, sha256: hex(await crypto.subtle.digest('SHA-256', window.last)) };
  }, { answer: opened.body.answer, ids, sent: SENT, announced: ANNOUNCED, lastSize: LAST_SIZE });

  const out = { rounds: result.rounds, state: result.state };
  if (result.sha256) {
    // The channel the last round opened stores a whole chunk.
    const id = randomUUID();
    const permit = createHmac('sha256', permitKey).update(`${id}|${LAST_SIZE}|${result.sha256}`).digest('hex');
    out.last = { id, sha256: result.sha256 };
    out.last.reply = await page.evaluate(async ({ command }) => {
      const { ch, last, within } = window;
      ch.dc.send(command);
      for (let off = 0; off < last.length; off += 16384) ch.dc.send(last.subarray(off, off + 16384));
      return within(ch.reply(), 'reply to the last chunk').catch((err) => String(err));
    }, { command: `PUT ${id} ${LAST_SIZE} ${result.sha256} ${permit}` });
  }
  console.log(JSON.stringify(out));
} finally {
  await browser.close();
  await closePage();
}
