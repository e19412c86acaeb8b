// The demo page: one upload session per page, opened through the agent on
// the first upload and kept while its connection lives; the agent hands out
// a permit for every chunk the page announces.
import { ChunkUploader, MAX_CHUNK, completeOffer } from '/zbupload.js';

const $ = (id) => document.getElementById(id);
const EVENTS_SHOWN = 200;
let link = null;

async function post(path, body) {
  const res = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const reply = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(reply.error || `${path}: HTTP ${res.status}`);
  return reply;
}

function showEvent(event) {
  const item = document.createElement('li');
  item.textContent = JSON.stringify(event);
  $('events').append(item);
  while ($('events').children.length > EVENTS_SHOWN) $('events').firstElementChild.remove();
  $('events').scrollTop = $('events').scrollHeight;
  if (event.event === 'session_closed' && link && link.sessionId === event.session_id) link.closed = true;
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
    opened = await post('/api/sessions', { offer: await completeOffer(pc) });
    await pc.setRemoteDescription(opened.answer);
  } catch (err) {
    pc.close();
    throw err;
  }
  // The agent keeps the session's events, so subscribing now misses none.
  const events = new EventSource(`/api/sessions/${opened.session_id}/events`);
  events.onmessage = (e) => showEvent(JSON.parse(e.data));
  link = { pc, uploader, sessionId: opened.session_id, events, closed: false };
  return link;
}

function setStatus(state, text) {
  $('status').dataset.state = state;
  $('status').textContent = text;
}

function chunkRows(size) {
  $('chunks').replaceChildren();
  const rows = [];
  for (let i = 0; i * MAX_CHUNK < size; i++) {
    const row = $('chunks').insertRow();
    row.dataset.state = 'waiting';
    for (const text of [i, '', Math.min(MAX_CHUNK, size - i * MAX_CHUNK), '', 'waiting']) row.insertCell().textContent = text;
    row.cells[1].className = row.cells[3].className = 'mono';
    rows.push(row);
  }
  return rows;
}

const mib = (n) => (n / 1048576).toFixed(1);

function showProgress(p, rows) {
  const row = rows[p.chunk.index];
  row.dataset.state = p.state;
  row.cells[1].textContent = p.chunk.chunk_id;
  row.cells[3].textContent = p.chunk.sha256;
  row.cells[4].textContent = p.error ? `${p.state}: ${p.error.code || p.error.message}` : p.state;
  $('progress').value = p.totalBytes ? p.sentBytes / p.totalBytes : 0;
  $('bytes').textContent = `sent ${mib(p.sentBytes)} MiB, stored ${mib(p.storedBytes)} MiB of ${mib(p.totalBytes)} MiB`;
}

$('form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const file = $('file').files[0];
  $('upload').disabled = true;
  $('manifest').textContent = '';
  $('progress').value = 0;
  const rows = chunkRows(file.size);
  setStatus('uploading', `Uploading ${file.name}…`);
  try {
    const { uploader, sessionId } = await connect();
    const started = performance.now();
    const manifest = await uploader.upload(file, {
      permit: async (chunk) => (await post(`/api/sessions/${sessionId}/permits`, chunk)).permit,
      onProgress: (p) => showProgress(p, rows),
    });
    const seconds = (performance.now() - started) / 1000;
    $('manifest').textContent = JSON.stringify(manifest, null, 2);
    $('status').dataset.seconds = seconds;
    setStatus('done', `Stored ${file.name}: ${manifest.chunks.length} chunks, ${file.size} bytes in `
      + `${seconds.toFixed(2)} s (${(file.size / 1e6 / seconds).toFixed(1)} MB/s).`);
  } catch (err) {
    setStatus('failed', `Upload failed: ${err.code ? `${err.code} (${err.message})` : err.message}`);
  } finally {
    $('upload').disabled = false;
  }
});
