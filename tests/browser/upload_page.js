// The upload page, run by the browser: one peer connection, one uploader of
// clients/js/zbupload.js per planned upload (their channels must be in the
// offer), the offer carried to the agent, then the uploads one after the
// other, each of a file of random bytes. Everything it sees goes back to the
// agent in one report.
import { ChunkUploader, completeOffer } from '/zbupload.js';

async function post(path, body) {
  const res = await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const reply = await res.json();
  if (!res.ok) throw new Error(`${path}: ${res.status} ${JSON.stringify(reply)}`);
  return reply;
}

function hex(buffer) {
  return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
}

function randomBytes(size) {
  const bytes = new Uint8Array(size);
  // getRandomValues fills at most 64 KiB per call.
  for (let off = 0; off < size; off += 65536) crypto.getRandomValues(bytes.subarray(off, off + 65536));
  return bytes;
}

// Until the SCTP association is up. The clock of an upload starts there, so
// that its rate is that of the transfer: the handshakes before it take a
// few round trips whatever the size.
async function associated(pc) {
  while (pc.sctp?.state !== 'connected') {
    if (['failed', 'closed'].includes(pc.connectionState)) return;
    await new Promise((resolve) => { setTimeout(resolve, 5); });
  }
}

async function uploadOne(uploader, index, { name, size, chunkSize }) {
  const bytes = randomBytes(size);
  const sha256 = hex(await crypto.subtle.digest('SHA-256', bytes));
  const outcome = { name, size, sha256 };
  const started = performance.now();
  try {
    outcome.manifest = await uploader.upload(new Blob([bytes]), {
      chunkSize,
      permit: async (chunk) => (await post('/permit', { upload: index, chunk })).permit,
    });
    outcome.ms = performance.now() - started;
  } catch (err) {
    outcome.error = { code: err.code, chunkId: err.chunkId, message: err.message };
  }
  return outcome;
}

async function run() {
  const { uploads } = await (await fetch('/plan')).json();
  const pc = new RTCPeerConnection();
  const uploaders = uploads.map(() => new ChunkUploader(pc));
  const offer = await completeOffer(pc);
  const { answer } = await post('/session', { offer });
  await pc.setRemoteDescription(answer);
  await associated(pc);
  const outcomes = [];
  for (const [i, upload] of uploads.entries()) outcomes.push(await uploadOne(uploaders[i], i, upload));
  pc.close();
  return { outcomes };
}

run().then(
  (report) => post('/report', report),
  (err) => post('/report', { failure: String(err && err.stack ? err.stack : err) }),
);
