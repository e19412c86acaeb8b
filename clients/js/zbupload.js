// Uploads Files and Blobs from a browser to a zbnode upload session.
//
// The caller owns the RTCPeerConnection and carries its offer and the node's
// answer through the agent, which opens the session:
//
//   const pc = new RTCPeerConnection();
//   const uploader = new ChunkUploader(pc);      // its channels go into the offer
//   const { answer } = await agent.openSession(await completeOffer(pc));
//   await pc.setRemoteDescription(answer);
//   const manifest = await uploader.upload(file, {
//     permit: (chunk) => agent.permitFor(chunk), // hex permit, or null when the agent allows the chunk
//     onProgress: (p) => { bar.value = p.sentBytes / p.totalBytes; },
//   });
//
// A refusal rejects the upload with an UploadError whose code is the node's
// (PROTOCOL, SIZE, HASH, NOT_ALLOWED, SPACE, BUSY, IO), or CLOSED when the
// channel or the connection ended before the node answered. A channel the
// node closed (after IO on a full disk, say) is replaced by a new one on the
// same connection, so a later upload() still uses every channel. No
// dependencies.

export const MAX_CHUNK = 9437184;
export const MAX_IN_FLIGHT = 8;
export const UPLOAD_LABEL = 'zb-upload-v1';

// The node handles one channel's messages in order; a few channels let it
// receive one chunk while it writes another, and keep the connection busy
// while one channel waits for its send buffer.
const CHANNELS = 3;
const PIECE = 16384;
// Bytes queued per channel before sending pauses: enough to keep the
// connection busy, few enough that progress counts bytes that really left.
const HIGH_WATER = 1 << 20;
const LOW_WATER = 256 << 10;
const PROGRESS_STEP = 1 << 20;
// The node holds a slot for up to 15 s while a chunk waits for the agent's
// allowance; these pauses (about 36 s in all, never under 18 s with the
// jitter) outlast that before BUSY is taken as the answer.
const BUSY_BACKOFF_MS = [250, 500, 1000, 2000, 4000, 4000, 4000, 4000, 4000, 4000, 4000, 4000];
const PERMIT = /^[0-9a-fA-F]{64}$/;
// Refusals of a chunk after which the node may close its channel.
const CLOSING_CODES = ['IO', 'PROTOCOL', 'SIZE'];
// The node waits as long for its own candidates.
const GATHER_WAIT_MS = 3000;

// A channel lost before a chunk's command went out on it: the node has seen
// nothing of the chunk, which may go on another channel at once.
class LaneLost extends Error {
  constructor(cause) {
    super(cause.message);
    this.cause = cause;
  }
}

export class UploadError extends Error {
  constructor(code, message, chunkId = null) {
    super(message);
    this.name = 'UploadError';
    this.code = code;
    this.chunkId = chunkId;
  }
}

// Creates the offer and waits for candidate gathering: the node takes no
// trickled candidates, so the offer it gets must already hold them all.
export async function completeOffer(pc) {
  await pc.setLocalDescription(await pc.createOffer());
  if (pc.iceGatheringState !== 'complete') {
    await new Promise((resolve) => {
      const check = () => { if (pc.iceGatheringState === 'complete') done(); };
      const done = () => {
        clearTimeout(timer);
        pc.removeEventListener('icegatheringstatechange', check);
        resolve();
      };
      const timer = setTimeout(done, GATHER_WAIT_MS);
      pc.addEventListener('icegatheringstatechange', check);
    });
  }
  return { type: pc.localDescription.type, sdp: pc.localDescription.sdp };
}

function hex(buffer) {
  return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Hands out its items one holder at a time, first come first served.
class Pool {
  constructor(items) {
    this.items = items;
    this.waiters = [];
  }

  take() {
    if (this.items.length) return Promise.resolve(this.items.pop());
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  give(item) {
    const waiter = this.waiters.shift();
    if (waiter) waiter(item); else this.items.push(item);
  }
}

// One upload channel. It carries one chunk's bytes at a time (the pool of
// lanes sees to that) but any number of chunks may await their replies.
class Lane {
  constructor(dc) {
    this.dc = dc;
    this.pending = new Map();
    this.broken = null;
    // Set once the node may be closing the channel: no new chunk starts on it.
    this.retired = false;
    this.closeWhenSettled = false;
    this.waker = null;
    dc.binaryType = 'arraybuffer';
    dc.bufferedAmountLowThreshold = LOW_WATER;
    this.opened = new Promise((resolve, reject) => {
      this.onOpen = resolve;
      this.onBroken = reject;
    });
    // Nobody may be waiting yet when the channel breaks.
    this.opened.catch(() => {});
    if (dc.readyState === 'open') this.onOpen();
    dc.addEventListener('open', () => this.onOpen());
    // A channel the node closes stays 'closing' until the bytes already
    // queued on it have drained, which after a failed write can be a
    // megabyte. Replies sent before the close still come meanwhile.
    dc.addEventListener('closing', () => { this.retired = true; });
    dc.addEventListener('close', () => this.fail(new UploadError('CLOSED', 'upload channel closed')));
    dc.addEventListener('bufferedamountlow', () => this.wake());
    dc.addEventListener('message', (e) => { if (typeof e.data === 'string') this.onReply(e.data); });
  }

  onReply(text) {
    const [word, id, code] = text.trim().split(/\s+/);
    if (word === 'OK') {
      this.settle(id, null);
    } else if (word === 'ERR' && id === '-') {
      // The node closes the channel after such a refusal.
      this.fail(new UploadError(code, `node refused a message on the upload channel: ${code}`));
    } else if (word === 'ERR') {
      // The node closes the channel after these when they come from a
      // write that failed, and its close arrives after the reply: a chunk
      // started on the channel in between would be lost with it.
      if (CLOSING_CODES.includes(code)) this.retired = true;
      this.settle(id, new UploadError(code, `node refused chunk ${id}: ${code}`, id));
    }
  }

  settle(id, err) {
    const waiter = this.pending.get(id);
    if (!waiter) return;
    this.pending.delete(id);
    if (err) waiter.reject(err); else waiter.resolve();
    if (this.closeWhenSettled && this.pending.size === 0) this.dc.close();
  }

  // Whether a new chunk must go on another channel. Not every browser fires
  // 'closing', so the channel's state is read as well.
  spent() {
    return this.broken !== null || this.retired || ['closing', 'closed'].includes(this.dc.readyState);
  }

  // Closes the channel once the chunks still awaiting replies on it have
  // them.
  retire() {
    this.retired = true;
    this.closeWhenSettled = true;
    if (this.pending.size === 0) this.dc.close();
  }

  fail(err) {
    if (this.broken) return;
    this.broken = err;
    this.onBroken(err);
    this.wake();
    for (const [id, waiter] of this.pending) waiter.reject(new UploadError(err.code, err.message, id));
    this.pending.clear();
  }

  wake() {
    const waker = this.waker;
    this.waker = null;
    if (waker) waker();
  }

  async room() {
    while (!this.broken && this.dc.bufferedAmount > HIGH_WATER) {
      await new Promise((resolve) => { this.waker = resolve; });
    }
    if (this.broken) throw this.broken;
  }

  // Sends the command and the chunk's bytes. Resolves once they are handed
  // to the channel, to an object holding the promise of the node's reply:
  // the caller need not keep the bytes while it waits for that.
  async put(command, id, bytes, onSent) {
    const reply = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
    reply.catch(() => {});
    try {
      await this.opened;
      if (!this.transmit(command)) throw new UploadError('CLOSED', 'upload channel closing');
    } catch (err) {
      this.pending.delete(id);
      throw new LaneLost(err);
    }
    for (let off = 0; off < bytes.byteLength; off += PIECE) {
      await this.room();
      // A reply before the last byte (BUSY, or a failure to create the
      // file) means the node skips the rest: sending it would be wasted,
      // and the node accepts a next command in its place.
      if (!this.pending.has(id)) break;
      const piece = new Uint8Array(bytes, off, Math.min(PIECE, bytes.byteLength - off));
      // On a closing channel the chunk is settled by the node's reply, if
      // it sent one before closing, or else by the close.
      if (!this.transmit(piece)) break;
      onSent(piece.byteLength);
    }
    return { reply };
  }

  // Hands data to the channel; false when the channel is closing.
  transmit(data) {
    try {
      this.dc.send(data);
      return true;
    } catch (err) {
      this.retired = true;
      // Otherwise its send buffer overflowed, and what was queued is lost.
      if (this.dc.readyState === 'open') {
        this.fail(new UploadError('CLOSED', `upload channel: ${err.message}`));
        throw this.broken;
      }
      return false;
    }
  }
}

// Byte counts of one upload() and the progress reports built from them.
class Progress {
  constructor(totalBytes, onProgress) {
    this.totalBytes = totalBytes;
    this.sentBytes = 0;
    this.storedBytes = 0;
    this.onProgress = onProgress;
  }

  report(chunk, state, error = null) {
    const { sentBytes, storedBytes, totalBytes } = this;
    const { index, chunk_id, size, sha256 } = chunk;
    this.onProgress({ chunk: { index, chunk_id, size, sha256 }, state, error, sentBytes, storedBytes, totalBytes });
  }

  sent(chunk, n) {
    const before = this.sentBytes;
    chunk.sent += n;
    this.sentBytes += n;
    if (Math.floor(before / PROGRESS_STEP) !== Math.floor(this.sentBytes / PROGRESS_STEP)) this.report(chunk, 'sending');
  }

  // A refused attempt's bytes are sent again.
  unsent(chunk) {
    this.sentBytes -= chunk.sent;
    chunk.sent = 0;
  }

  stored(chunk) {
    this.storedBytes += chunk.size;
    this.report(chunk, 'stored');
  }
}

export class ChunkUploader {
  // Creates the upload channels at once: call it before the offer is made,
  // which must carry them (the node does not renegotiate).
  constructor(pc) {
    this.pc = pc;
    this.live = new Set();
    this.lanes = new Pool(Array.from({ length: CHANNELS }, () => this.openLane()));
    // The node's limit is per session, so every upload() of this uploader
    // shares one set of slots.
    this.slots = new Pool(Array.from({ length: MAX_IN_FLIGHT }, (_, i) => i));
    // A failed connection need not close its channels promptly.
    pc.addEventListener('connectionstatechange', () => {
      if (!this.connectionGone()) return;
      for (const lane of this.live) lane.fail(new UploadError('CLOSED', `connection ${pc.connectionState}`));
    });
  }

  openLane() {
    const lane = new Lane(this.pc.createDataChannel(UPLOAD_LABEL));
    this.live.add(lane);
    lane.dc.addEventListener('close', () => this.live.delete(lane));
    return lane;
  }

  connectionGone() {
    return this.pc.signalingState === 'closed' || ['failed', 'closed'].includes(this.pc.connectionState);
  }

  // A lane whose channel is lost or about to be (the node closes one after a
  // failed write, as on a full disk, or after a malformed message) gives way
  // to a new channel on the same connection, so that later chunks still
  // have every lane. Not once the connection itself is gone: its chunks
  // fail CLOSED.
  renew(lane) {
    if (!lane.spent() || this.connectionGone()) return lane;
    let fresh;
    try {
      fresh = this.openLane();
    } catch {
      return lane;
    }
    lane.retire();
    return fresh;
  }

  // Stores the blob as chunks of at most chunkSize bytes and resolves to the
  // manifest {size, chunks: [{chunk_id, size, sha256}]} in blob order once
  // the node has stored every chunk.
  //   permit(chunk): given {chunk_id, size, sha256}, resolves to the chunk's
  //     hex permit, or to null when the agent allows the chunk itself (it
  //     must then learn of the chunk before the callback returns).
  //   onProgress({chunk, state, error, sentBytes, storedBytes, totalBytes}):
  //     chunk is {index, chunk_id, size, sha256}; state is 'hashed',
  //     'sending', 'sent' (waiting for the node), 'retry' (BUSY), 'stored'
  //     or 'failed'.
  // After a failure no further chunk is started; the promise rejects with
  // the first error once the chunks already in flight have settled.
  async upload(blob, { permit = async () => null, onProgress = () => {}, chunkSize = MAX_CHUNK } = {}) {
    if (!Number.isInteger(chunkSize) || chunkSize < 1 || chunkSize > MAX_CHUNK) {
      throw new RangeError(`chunkSize must be an integer from 1 to ${MAX_CHUNK}`);
    }
    const progress = new Progress(blob.size, onProgress);
    const manifest = { size: blob.size, chunks: [] };
    const failures = [];
    const running = [];
    for (let offset = 0, index = 0; offset < blob.size && !failures.length; offset += chunkSize, index++) {
      // Taking the slot first bounds how many chunks' bytes are held at once.
      const slot = await this.slots.take();
      const release = () => this.slots.give(slot);
      if (failures.length) {
        release();
        break;
      }
      const read = () => blob.slice(offset, Math.min(blob.size, offset + chunkSize)).arrayBuffer();
      let prepared;
      try {
        prepared = await this.prepare(index, read, permit, progress);
      } catch (err) {
        release();
        failures.push(err);
        break;
      }
      // Another chunk may have failed while this one waited for its permit.
      if (failures.length) {
        release();
        break;
      }
      const { chunk, bytes, command } = prepared;
      manifest.chunks.push({ chunk_id: chunk.chunk_id, size: chunk.size, sha256: chunk.sha256 });
      running.push(this.deliver(chunk, command, bytes, read, progress)
        .catch((err) => { failures.push(err); })
        .finally(release));
    }
    await Promise.all(running);
    if (failures.length) throw failures[0];
    return manifest;
  }

  // Reads and hashes one chunk and gets its permit: everything its command needs.
  async prepare(index, read, permit, progress) {
    const bytes = await read();
    const chunk = { index, chunk_id: crypto.randomUUID(), size: bytes.byteLength, sent: 0 };
    chunk.sha256 = hex(await crypto.subtle.digest('SHA-256', bytes));
    progress.report(chunk, 'hashed');
    try {
      const proof = await permit({ chunk_id: chunk.chunk_id, size: chunk.size, sha256: chunk.sha256 });
      if (proof === null || proof === undefined) return { chunk, bytes, command: `PUT ${chunk.chunk_id} ${chunk.size}` };
      // The node closes the channel on a malformed command, failing the
      // other chunks that await their replies there.
      if (typeof proof !== 'string' || !PERMIT.test(proof)) {
        throw new TypeError('permit() must resolve to 64 hexadecimal digits or null');
      }
      return { chunk, bytes, command: `PUT ${chunk.chunk_id} ${chunk.size} ${chunk.sha256} ${proof}` };
    } catch (err) {
      progress.report(chunk, 'failed', err);
      throw err;
    }
  }

  async deliver(chunk, command, bytes, read, progress) {
    for (let busy = 0, lanesLost = 0; ;) {
      try {
        bytes ??= await read();
        const { reply } = await this.send(chunk, command, bytes, progress);
        // The reply may take seconds (the node may wait for the agent); the
        // bytes need not wait with it. A retry reads them again.
        bytes = null;
        progress.report(chunk, 'sent');
        await reply;
        progress.stored(chunk);
        return;
      } catch (thrown) {
        // Each lost channel is replaced before the next try, so only a
        // connection that is going away loses them one after another.
        if (thrown instanceof LaneLost && ++lanesLost <= CHANNELS && !this.connectionGone()) continue;
        const caught = thrown instanceof LaneLost ? thrown.cause : thrown;
        // A channel's own failure names no chunk; this one is affected.
        const err = caught instanceof UploadError && caught.chunkId === null
          ? new UploadError(caught.code, caught.message, chunk.chunk_id) : caught;
        if (err.code !== 'BUSY' || busy >= BUSY_BACKOFF_MS.length) {
          progress.report(chunk, 'failed', err);
          throw err;
        }
        progress.unsent(chunk);
        progress.report(chunk, 'retry', err);
        // Jitter keeps uploaders that met BUSY together from retrying together.
        await sleep(BUSY_BACKOFF_MS[busy++] * (0.5 + Math.random()));
      }
    }
  }

  async send(chunk, command, bytes, progress) {
    const lane = this.renew(await this.lanes.take());
    try {
      progress.report(chunk, 'sending');
      return await lane.put(command, chunk.chunk_id, bytes, (n) => progress.sent(chunk, n));
    } finally {
      this.lanes.give(lane);
    }
  }
}
