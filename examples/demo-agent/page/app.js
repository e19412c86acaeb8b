// The demo page: one upload session per page, opened through the agent on
// the first upload and kept while its connection lives; the agent hands out
// a permit for every chunk the page announces. Each chunk's way is shown
// from two sources: the uploader's progress (into node a) and the messages
// the agent relays (node a's and b's events, and its own reports on the
// replication to b).
import { ChunkUploader, MAX_CHUNK, completeOffer } from '/zbupload.js';

const $ = (id) => document.getElementById(id);
const EVENTS_SHOWN = 200;
const mib = (n) => (n / 1048576).toFixed(1);
let link = null;
// The upload on screen: its file, rows by chunk id, manifest once stored.
let current = null;

async function post(path, body) {
  const res = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (!res.ok) {
    const reply = await res.json().catch(() => ({}));
    throw new Error(reply.error || `${path}: HTTP ${res.status}`);
  }
  return res;
}

async function sha256(blob) {
  const digest = await crypto.subtle.digest('SHA-256', await blob.arrayBuffer());
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

function setStatus(state, text) {
  $('status').dataset.state = state;
  $('status').textContent = text;
}

function showEvent(source, message) {
  if (message.event === 'pulling') return; // progress shows in the row
  const item = document.createElement('li');
  item.dataset.source = source;
  item.textContent = JSON.stringify(message);
  $('events').append(item);
  while ($('events').children.length > EVENTS_SHOWN) $('events').firstElementChild.remove();
  $('events').scrollTop = $('events').scrollHeight;
}

// What a message of the agent's relay says about a chunk on its way to b.
function onMessage(source, message) {
  showEvent(source, message);
  if (source === 'a' && message.event === 'session_closed' && link && link.sessionId === message.session_id) {
    link.closed = true;
  }
  const row = current && current.rows.get(message.chunk_id);
  if (!row) return;
  if (source === 'b' && message.event === 'pulled') {
    setB(row, 'replicated', `on b (${message.link_id})`);
    updateReplication();
  } else if (source === 'agent' && message.event === 'replicating') {
    setB(row, 'replicating', `pulling over ${message.link_id}`);
  } else if (source === 'agent' && message.event === 'pulling' && row.dataset.b === 'replicating') {
    row.cells[5].textContent = `pulling ${mib(message.bytes)} of ${mib(message.size)} MiB`;
  } else if (source === 'agent' && message.event === 'replication_failed') {
    setB(row, 'failed', `failed: ${message.code}`);
    setStatus('failed', `Replicating chunk ${message.chunk_id} failed: ${message.error}`);
  }
}

function setB(row, state, text) {
  row.dataset.b = state;
  row.cells[5].textContent = text;
}

async function connect() {
  if (link && !link.closed && !['failed', 'closed'].includes(link.pc.connectionState)) return link;
  if (link) {
    link.events.close();
    link.pc.close();
    link = null;
  }
  const pc = new RTCPeerConnection();
  const uploader = new ChunkUploader(pc);
  let opened;
  try {
    opened = await (await post('/api/sessions', { offer: await completeOffer(pc) })).json();
    await pc.setRemoteDescription(opened.answer);
  } catch (err) {
    pc.close();
    throw err;
  }
  // The agent keeps the session's messages, so subscribing now misses none.
  const events = new EventSource(`/api/sessions/${opened.session_id}/events`);
  for (const source of ['a', 'b', 'agent']) {
    events.addEventListener(source, (e) => onMessage(source, JSON.parse(e.data)));
  }
  link = { pc, uploader, sessionId: opened.session_id, events, closed: false };
  return link;
}

function chunkRows(size) {
  $('chunks').replaceChildren();
  const rows = [];
  for (let i = 0; i * MAX_CHUNK < size; i++) {
    const row = $('chunks').insertRow();
    row.dataset.a = row.dataset.b = 'waiting';
    for (const text of [i, '', Math.min(MAX_CHUNK, size - i * MAX_CHUNK), '', 'waiting', 'waiting']) {
      row.insertCell().textContent = text;
    }
    row.cells[1].className = row.cells[3].className = 'mono';
    row.cells[2].className = 'num';
    row.cells[4].className = 'a';
    row.cells[5].className = 'b';
    rows.push(row);
  }
  return rows;
}

function showProgress(p) {
  const row = current.byIndex[p.chunk.index];
  row.dataset.a = p.state;
  row.cells[1].textContent = p.chunk.chunk_id;
  row.cells[3].textContent = p.chunk.sha256;
  row.cells[4].textContent = p.error ? `${p.state}: ${p.error.code || p.error.message}`
    : p.state === 'stored' ? 'stored on a' : p.state;
  if (p.chunk.chunk_id) current.rows.set(p.chunk.chunk_id, row);
  $('progress').value = p.totalBytes ? p.sentBytes / p.totalBytes : 0;
  $('bytes').textContent = `sent ${mib(p.sentBytes)} MiB, stored ${mib(p.storedBytes)} MiB of ${mib(p.totalBytes)} MiB`;
}

// Once every chunk is stored on a and on b, the file can come back from b.
function updateReplication() {
  const rows = current.byIndex;
  const onB = rows.filter((row) => row.dataset.b === 'replicated');
  const bytes = onB.reduce((sum, row) => sum + Number(row.cells[2].textContent), 0);
  $('replication').value = current.file.size ? bytes / current.file.size : 0;
  $('replicated').textContent = `${onB.length} of ${rows.length} chunks, ${mib(bytes)} MiB`;
  if (current.manifest && onB.length === rows.length && $('status').dataset.state !== 'failed') {
    setStatus('replicated', `All ${rows.length} chunks of ${current.file.name} are on node b.`);
    $('download').disabled = false;
  }
}

$('form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const file = $('file').files[0];
  $('upload').disabled = $('download').disabled = true;
  $('manifest').textContent = '';
  $('progress').value = $('replication').value = 0;
  $('sha-original').textContent = $('sha-download').textContent = '–';
  $('verdict').dataset.state = 'idle';
  $('verdict').textContent = '';
  const byIndex = chunkRows(file.size);
  current = { file, byIndex, rows: new Map(), manifest: null };
  setStatus('uploading', `Uploading ${file.name} to node a…`);
  try {
    const { uploader, sessionId } = await connect();
    current.sessionId = sessionId;
    const started = performance.now();
    const manifest = await uploader.upload(file, {
      permit: async (chunk) => (await (await post(`/api/sessions/${sessionId}/permits`, chunk)).json()).permit,
      onProgress: showProgress,
    });
    const seconds = (performance.now() - started) / 1000;
    $('manifest').textContent = JSON.stringify(manifest, null, 2);
    $('status').dataset.seconds = seconds;
    setStatus('uploaded', `Stored ${file.name} on node a: ${manifest.chunks.length} chunks, ${file.size} bytes in `
      + `${seconds.toFixed(2)} s (${(file.size / 1e6 / seconds).toFixed(1)} MB/s). Replicating to node b…`);
    $('sha-original').textContent = await sha256(file);
    current.manifest = manifest;
    updateReplication();
  } catch (err) {
    setStatus('failed', `Upload failed: ${err.code ? `${err.code} (${err.message})` : err.message}`);
  } finally {
    $('upload').disabled = false;
  }
});

$('download').addEventListener('click', async () => {
  const { file, manifest, sessionId } = current;
  $('verdict').dataset.state = 'downloading';
  $('verdict').textContent = 'Downloading from node b…';
  try {
    const res = await post(`/api/sessions/${sessionId}/download`, { chunks: manifest.chunks.map((c) => c.chunk_id) });
    const blob = await res.blob();
    const got = await sha256(blob);
    $('sha-download').textContent = got;
    const same = got === $('sha-original').textContent;
    $('verdict').dataset.state = same ? 'match' : 'mismatch';
    $('verdict').textContent = same
      ? `The download from b (${blob.size} bytes) has the original's SHA-256.`
      : `The download from b (${blob.size} bytes) differs from the original.`;
    const save = document.createElement('a');
    save.href = URL.createObjectURL(blob);
    save.download = file.name;
    save.click();
    setTimeout(() => URL.revokeObjectURL(save.href), 60000);
  } catch (err) {
    $('verdict').dataset.state = 'failed';
    $('verdict').textContent = `Download failed: ${err.message}`;
  }
});
