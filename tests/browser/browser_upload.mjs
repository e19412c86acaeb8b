// A browser uploads through clients/js/zbupload.js into a running node, on
// the page of upload_agent.mjs: a file of two chunks with permits, a file of
// two chunks the agent allows through /expect, and a one-chunk file whose
// permit was made under another key. Prints one JSON line: the page's offer
// and each upload's outcome ({manifest} or {error: {code, chunkId,
// message}}, with the file's size and SHA-256).
//
// Usage: node browser_upload.mjs <chromium|firefox> <control address> <secret>
import { uploadFromBrowser } from './upload_agent.mjs';

const [browser, addr, secret] = process.argv.slice(2);
const MAX_CHUNK = 9437184;
const uploads = [
  { name: 'permits', size: MAX_CHUNK + 65537, permit: 'valid' },
  { name: 'allowed', size: 65536 + 4321, chunkSize: 65536, permit: 'expect' },
  { name: 'refused', size: 5000, permit: 'wrong' },
];

const report = await uploadFromBrowser(browser, { addr, secret, uploads }, 180000);
if (report.failure) throw new Error(`${browser}: the page failed: ${report.failure}`);
console.log(JSON.stringify(report));
