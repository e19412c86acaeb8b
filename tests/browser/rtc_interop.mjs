// Chromium against our WebRTC stack, which runs in the rtc_peer tool (JSON
// lines on its standard input and output). The page offers a data channel
// and the tool answers; run in a namespace without a default route,
// Chromium's offer carries no candidate, so the connection comes up from the
// browser's checks.
//
// First connection: the page sends 9 MiB in 16 KiB messages with
// bufferedAmount flow control and the tool streams 9 MiB back; both sides'
// SHA-256 are compared. Then the page closes its channel and its peer
// connection, and the tool must report each. Second connection: the tool
// closes, and the page's channel must report "closed".
//
// Usage: node rtc_interop.mjs <rtc_peer program>
// Prints one JSON line with what both sides saw.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { launchChromium, openLoopbackPage } from './chromium.mjs';

const tool = process.argv[2];
const SIZE = 9 * 1024 * 1024;
const CHUNK = 16384;
const PATIENCE = 30000;

// One rtc_peer process: commands in, replies and events out.
class OurPeer {
  constructor() {
    this.proc = spawn(tool, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.waiters = [];
    createInterface({ input: this.proc.stdout }).on('line', (line) => {
      this.lines.push(JSON.parse(line));
      for (const w of this.waiters.splice(0)) w();
    });
  }

  // The first line matching pred, removed from the backlog.
  async line(pred, what) {
    const deadline = Date.now() + PATIENCE;
    for (;;) {
      const i = this.lines.findIndex(pred);
      if (i >= 0) return this.lines.splice(i, 1)[0];
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`rtc_peer: no ${what}`);
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, left).unref();  // must not keep the script alive
      });
    }
  }

  event(name, fields = {}) {
    return this.line((l) => l.event === name && Object.entries(fields).every(([k, v]) => l[k] === v),
      `${name} event ${JSON.stringify(fields)}`);
  }

  async call(op, args = {}) {
    this.proc.stdin.write(JSON.stringify({ op, ...args }) + '\n');
    const reply = await this.line((l) => l.reply === op, `reply to ${op}`);
    if (reply.error) throw new Error(`rtc_peer ${op}: ${reply.error}`);
    return reply;
  }

  async stop() {
    this.proc.stdin.end();
    await new Promise((resolve) => this.proc.once('exit', resolve));
  }
}

// Page side: an offer with one channel, then the answer applied and the
// channel open.
async function connect(page, peer) {
  const offer = await page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    const dc = pc.createDataChannel('interop');
    dc.binaryType = 'arraybuffer';
    window.pc = pc;
    window.dc = dc;
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
      setTimeout(resolve, 2000);
    });
    return pc.localDescription.sdp;
  });
  await peer.event('ready');
  const answer = await peer.call('answer', { sdp: offer });
  await page.evaluate(async ({ sdp, patience }) => {
    await window.pc.setRemoteDescription({ type: 'answer', sdp });
    if (window.dc.readyState !== 'open') {
      await new Promise((resolve, reject) => {
        window.dc.onopen = resolve;
        setTimeout(() => reject(new Error('channel did not open')), patience);
      });
    }
  }, { sdp: answer.sdp, patience: PATIENCE });
  await peer.event('channel', { label: 'interop' });
  await peer.event('state', { state: 'connected' });
  return { offerHasCandidates: /a=candidate/.test(offer), pair: await peer.call('pair') };
}

const result = {};
const browser = await launchChromium();
const { page, close: closePage } = await openLoopbackPage(browser);
try {
  // Transfer both ways, then the page closes.
  let peer = new OurPeer();
  Object.assign(result, await connect(page, peer));

  result.pageSent = await page.evaluate(async ({ size, chunk, patience }) => {
    const hex = (buf) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, '0')).join('');
    const data = new Uint8Array(size);
    for (let off = 0; off < size; off += 65536) crypto.getRandomValues(data.subarray(off, Math.min(size, off + 65536)));
    const dc = window.dc;
    // The node's rule: stall above 4 MiB queued, resume at the 1 MiB low mark.
    dc.bufferedAmountLowThreshold = 1 << 20;
    const drained = () => new Promise((resolve, reject) => {
      dc.onbufferedamountlow = () => { dc.onbufferedamountlow = null; resolve(); };
      setTimeout(() => reject(new Error('send stalled')), patience);
    });
    for (let off = 0; off < size; off += chunk) {
      if (dc.bufferedAmount > 4 << 20) await drained();
      dc.send(data.subarray(off, off + chunk));
    }
    return hex(await crypto.subtle.digest('SHA-256', data));
  }, { size: SIZE, chunk: CHUNK, patience: PATIENCE });
  const deadline = Date.now() + PATIENCE;
  let got;
  while ((got = await peer.call('digest', { label: 'interop' })).bytes < SIZE && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  result.toolReceived = { bytes: got.bytes, messages: got.messages, sha256: got.sha256 };

  // The handler is in place before the first byte is sent.
  await page.evaluate(({ size }) => {
    const buf = new Uint8Array(size);
    let at = 0;
    window.received = new Promise((resolve, reject) => {
      window.dc.onmessage = async (e) => {
        const m = new Uint8Array(e.data);
        if (at + m.length > size) return reject(new Error('more bytes than sent'));
        buf.set(m, at);
        at += m.length;
        if (at < size) return;
        const d = await crypto.subtle.digest('SHA-256', buf);
        resolve({ bytes: at, sha256: Array.from(new Uint8Array(d), (b) => b.toString(16).padStart(2, '0')).join('') });
      };
    });
    window.receivedSoFar = () => at;
  }, { size: SIZE });
  const streamed = await peer.call('stream', { label: 'interop', size: SIZE, chunk: CHUNK, seed: 5 });
  result.toolSent = streamed.sha256;
  result.pageReceived = await page.evaluate(({ patience }) => Promise.race([
    window.received,
    new Promise((resolve, reject) => setTimeout(() => reject(new Error(`received only ${window.receivedSoFar()} bytes`)), patience)),
  ]), { patience: PATIENCE });

  await page.evaluate(() => window.dc.close());
  await peer.event('close', { label: 'interop' });
  await page.evaluate(() => window.pc.close());
  await peer.event('state', { state: 'closed' });
  await peer.stop();

  // The tool closes.
  peer = new OurPeer();
  await connect(page, peer);
  await peer.call('close');
  result.toolCloseReachedPage = await page.evaluate(({ patience }) => new Promise((resolve) => {
    const done = () => resolve({ readyState: window.dc.readyState });
    if (window.dc.readyState === 'closed') return done();
    window.dc.addEventListener('close', done);
    setTimeout(done, patience);
  }), { patience: PATIENCE });
  await page.evaluate(() => window.pc.close());
  await peer.stop();
} finally {
  await closePage();
  await browser.close();
}
console.log(JSON.stringify(result));
