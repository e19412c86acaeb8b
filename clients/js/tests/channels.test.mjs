// The uploader's handling of channels the node closes, against a scripted
// stand-in for the browser's channels and the node behind them. A node
// closes a channel after a failed write a little after its reply, and a
// browser shows the channel 'closing' for a while before 'close'; these
// tests hold the channel in each of those moments, which a real connection
// passes through too quickly to hit reliably.
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { test } from 'node:test';

// Node before 19 keeps the browser's crypto object out of the global scope.
globalThis.crypto ??= webcrypto;
const { ChunkUploader } = await import('../zbupload.js');

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

// One upload channel as the page sees it, joined to the node's end of it.
class FakeChannel extends EventTarget {
  constructor(node) {
    super();
    this.node = node;
    this.readyState = 'connecting';
    this.bufferedAmount = 0;
    this.current = null;
    // Set once the node has closed its end; what the page sends is lost.
    this.nodeClosed = false;
    // Whether 'closing' fires as an event; some browsers only show the state.
    this.firesClosing = true;
    setTimeout(() => this.become('open'), 0);
  }

  become(state) {
    this.readyState = state;
    if (state !== 'closing' || this.firesClosing) this.dispatchEvent(new Event(state));
  }

  send(data) {
    if (this.readyState !== 'open') throw new DOMException('channel is not open', 'InvalidStateError');
    if (this.nodeClosed) {
      // The node's close was on its way; it arrives now.
      this.node.closeSoon(this);
    } else if (typeof data === 'string') {
      const [, id, size] = data.split(' ');
      this.current = { id, left: Number(size) };
    } else {
      this.current.left -= data.byteLength;
      if (this.current.left === 0) this.node.finished(this, this.current.id);
    }
  }

  reply(text) {
    const event = new Event('message');
    event.data = text;
    this.dispatchEvent(event);
  }

  close() {
    if (this.readyState !== 'closed') this.become('closed');
  }
}

class FakePeerConnection extends EventTarget {
  constructor(node) {
    super();
    this.node = node;
    this.connectionState = 'connected';
    this.signalingState = 'stable';
    this.channels = [];
  }

  createDataChannel() {
    const dc = new FakeChannel(this.node);
    this.channels.push(dc);
    return dc;
  }
}

// Answers each chunk, in the order their last bytes arrive, as
// answer(index) says: the reply's code, when it is sent (after: a promise),
// and what becomes of the channel:
//   'open'            it stays open (as after OK, or IO creating the file)
//   'close'           reply, then 'closing', then 'close' a little later
//   'closing first'   'closing' shows before the reply is delivered
//   'close unseen'    the node has closed its end, but the page learns of
//                     it only when it next sends
class FakeNode {
  constructor(answer) {
    this.answer = answer;
    this.chunks = 0;
    this.stored = [];
  }

  async finished(dc, id) {
    const { code, channel, after = tick() } = this.answer(this.chunks++);
    await after;
    if (code === 'OK') this.stored.push(id);
    if (channel === 'closing first') dc.become('closing');
    dc.reply(code === 'OK' ? `OK ${id}` : `ERR ${id} ${code}`);
    if (channel === 'close unseen') dc.nodeClosed = true;
    if (channel === 'close') this.closeSoon(dc);
    if (channel === 'closing first') this.closeSoon(dc, false);
  }

  // The close completes only after what was queued on the channel drained.
  async closeSoon(dc, announce = true) {
    if (announce) dc.become('closing');
    await tick();
    await tick();
    dc.close();
  }
}

const blob = (size) => new Blob([new Uint8Array(size)]);

async function outcome(promise) {
  try {
    return { manifest: await promise };
  } catch (err) {
    return { code: err.code };
  }
}

// The first upload's chunk is refused with IO and its channel closes in
// one of the ways the node and a browser can show it. The refusal keeps its
// code, and the next upload is stored, using a new channel in place of the
// closed one.
test('a chunk after an IO refusal goes on a new channel', async (t) => {
  const cases = [
    { name: 'reply, then closing, then close', channel: 'close', firesClosing: true },
    { name: 'closing before the reply is delivered', channel: 'closing first', firesClosing: true },
    { name: 'closing shown by the state alone', channel: 'close', firesClosing: false },
    { name: 'reply while the channel still looks open', channel: 'close unseen', firesClosing: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const node = new FakeNode((i) => ({ code: i === 0 ? 'IO' : 'OK', channel: i === 0 ? c.channel : 'open' }));
      const pc = new FakePeerConnection(node);
      const uploader = new ChunkUploader(pc);
      for (const dc of pc.channels) dc.firesClosing = c.firesClosing;

      assert.deepEqual(await outcome(uploader.upload(blob(40000))), { code: 'IO' });
      const [refused] = pc.channels.filter((dc) => dc.current);
      const second = await outcome(uploader.upload(blob(3 * 16384), { chunkSize: 16384 }));
      assert.ok(second.manifest, JSON.stringify(second));
      assert.deepEqual([...node.stored].sort(), second.manifest.chunks.map((ch) => ch.chunk_id).sort());
      await tick();
      await tick();
      assert.equal(refused.readyState, 'closed');
      assert.deepEqual(pc.channels.map((dc) => dc === refused || dc.readyState === 'open'), [true, true, true, true]);
    });
  }
});

// A refusal that may close the channel retires it, but a chunk that still
// awaits its reply there (the node waits for the agent's allowance, say)
// must get that reply: the channel is closed only after it.
test('a retired channel closes once the replies owed on it have come', async () => {
  let allow;
  const allowed = new Promise((resolve) => { allow = resolve; });
  const node = new FakeNode((i) => [
    { code: 'OK', channel: 'open', after: allowed },
    { code: 'IO', channel: 'open' },
    { code: 'OK', channel: 'open' },
  ][i]);
  const pc = new FakePeerConnection(node);
  const uploader = new ChunkUploader(pc);

  const waiting = outcome(uploader.upload(blob(1000)));
  // Its bytes are sent; the lane is free for the next chunk, whose
  // refusal retires it.
  while (node.chunks < 1) await tick();
  const [shared] = pc.channels.filter((dc) => dc.current);
  assert.deepEqual(await outcome(uploader.upload(blob(1000))), { code: 'IO' });
  assert.ok(shared.current.left === 0 && node.chunks === 2, 'both chunks went on one channel');
  assert.ok((await outcome(uploader.upload(blob(1000)))).manifest);
  assert.equal(shared.readyState, 'open');

  allow();
  assert.ok((await waiting).manifest);
  assert.equal(shared.readyState, 'closed');
  assert.equal(pc.channels.length, 4);
});

// Once a chunk has failed no other is started, also one whose permit was
// still on its way from the agent when the refusal came: sent, it could be
// stored and then listed in no manifest.
test('no chunk is sent after a refusal, also one whose permit was pending', async () => {
  let grant;
  const granted = new Promise((resolve) => { grant = resolve; });
  const node = new FakeNode(() => ({ code: 'NOT_ALLOWED', channel: 'open' }));
  const uploader = new ChunkUploader(new FakePeerConnection(node));
  let asked = 0;
  const permit = async () => (++asked === 1 ? 'ab'.repeat(32) : granted);

  const result = outcome(uploader.upload(blob(3 * 16384), { chunkSize: 16384, permit }));
  while (asked < 2 || node.chunks < 1) await tick();
  for (let i = 0; i < 5; i++) await tick();  // the refusal is in
  grant('cd'.repeat(32));
  assert.deepEqual(await result, { code: 'NOT_ALLOWED' });
  assert.equal(node.chunks, 1, 'a chunk was sent after the refusal');
  assert.equal(asked, 2);
});
