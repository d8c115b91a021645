// Both roles of the mesh key confirmation, written independently of the node's code (noble ML-KEM-768,
// node:crypto X25519, HKDF and HMAC), for the node's roles to be tested against. The handshake stream is
// standard input (from the node) and standard output (to the node).
//
//   node hybrid_peer.mjs MODE BINDING AEAD_LABEL CONFIRM_LABEL SERVER_LABEL CLIENT_LABEL
//
// BINDING is the 32-byte session binding in hex (what the TLS exporter would give); the labels are the
// protocol's texts, passed in so that they have one source. Server MODEs: "ok"; "wrongtag" (one bit of the
// server tag flipped); "flipct" (one bit of the ciphertext flipped on the wire); "stall" (read the client key
// share and answer nothing). Client MODE: "client". After the exchange one line follows the handshake bytes on
// standard output: "ok AEADKEY" when the other side's tag verified, "bad-client-tag" or "bad-server-tag", or
// "eof" when the other side sent no tag.
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { createHash, createHmac, createPublicKey, diffieHellman, generateKeyPairSync, hkdfSync,
  timingSafeEqual } from 'node:crypto';

const [mode, bindingHex, aeadLabel, confirmLabel, serverLabel, clientLabel] = process.argv.slice(2);
const binding = Buffer.from(bindingHex, 'hex');
const X25519_SPKI_PREFIX = Buffer.from('302a300506032b656e032100', 'hex');

const input = process.stdin[Symbol.asyncIterator]();
let pending = Buffer.alloc(0);
async function need(n) {
  while (pending.length < n) {
    const { value, done } = await input.next();
    if (done) return null;
    pending = Buffer.concat([pending, value]);
  }
  const out = pending.subarray(0, n);
  pending = pending.subarray(n);
  return out;
}
async function readBlob() {
  const hdr = await need(2);
  if (hdr === null) return null;
  const n = hdr.readUInt16BE(0);
  if (n === 0 || n > 2048) throw new Error(`bad blob length ${n}`);
  return need(n);
}
function blob(b) {
  const hdr = Buffer.alloc(2);
  hdr.writeUInt16BE(b.length, 0);
  return Buffer.concat([hdr, b]);
}
async function drain() {
  while (!(await input.next()).done) { /* until the other side's FIN */ }
}

const x25519Raw = (publicKey) => publicKey.export({ type: 'spki', format: 'der' }).subarray(X25519_SPKI_PREFIX.length);
const x25519Shared = (privateKey, raw) => diffieHellman({
  privateKey,
  publicKey: createPublicKey({ key: Buffer.concat([X25519_SPKI_PREFIX, raw]), format: 'der', type: 'spki' }),
});
const transcript = (cx, sx, ekey, c) =>
  createHash('sha256').update(cx).update(sx).update(ekey).update(c).update(binding).digest();
function keys(xSecret, pqSecret, t) {
  const ikm = Buffer.concat([xSecret, Buffer.from(pqSecret)]);
  const expand = (label) => Buffer.from(hkdfSync('sha256', ikm, Buffer.alloc(0), Buffer.concat([t, Buffer.from(label)]), 32));
  const confirmKey = expand(confirmLabel);
  return { aeadKey: expand(aeadLabel), tag: (label) => createHmac('sha256', confirmKey).update(t).update(label).digest() };
}
const verified = (got, want) => got.length === 32 && timingSafeEqual(got, want);

if (mode === 'client') {
  const { publicKey, privateKey } = generateKeyPairSync('x25519');
  const clientX = x25519Raw(publicKey);
  const kem = ml_kem768.keygen();
  const ek = Buffer.from(kem.publicKey);
  process.stdout.write(Buffer.concat([blob(clientX), blob(ek)]));
  const serverX = await readBlob();
  const ct = await readBlob();
  const serverTag = serverX && ct ? await readBlob() : null;
  let verdict = 'eof';
  if (serverTag !== null) {
    const t = transcript(clientX, serverX, ek, ct);
    const k = keys(x25519Shared(privateKey, serverX), ml_kem768.decapsulate(new Uint8Array(ct), kem.secretKey), t);
    if (verified(serverTag, k.tag(serverLabel))) {
      process.stdout.write(blob(k.tag(clientLabel)));
      verdict = `ok ${k.aeadKey.toString('hex')}`;
    } else {
      verdict = 'bad-server-tag';
    }
  }
  process.stdout.write(`${verdict}\n`);
  process.stdout.end();
  await drain();
  process.exit(0);
}

const clientX = await readBlob();
const ek = await readBlob();
if (clientX === null || ek === null || clientX.length !== 32) throw new Error('bad client key share');
if (mode === 'stall') {
  await drain();
  process.exit(0);
}

const { publicKey, privateKey } = generateKeyPairSync('x25519');
const serverX = x25519Raw(publicKey);
const xSecret = x25519Shared(privateKey, clientX);
const { cipherText, sharedSecret } = ml_kem768.encapsulate(new Uint8Array(ek));
const ct = Buffer.from(cipherText);
if (mode === 'flipct') ct[7] ^= 0x10;
const k = keys(xSecret, sharedSecret, transcript(clientX, serverX, ek, ct));
const serverTag = k.tag(serverLabel);
if (mode === 'wrongtag') serverTag[0] ^= 0x01;
process.stdout.write(Buffer.concat([blob(serverX), blob(ct), blob(serverTag)]));

const clientTag = await readBlob();
let verdict;
if (clientTag === null) verdict = 'eof';
else if (verified(clientTag, k.tag(clientLabel))) verdict = `ok ${k.aeadKey.toString('hex')}`;
else verdict = 'bad-client-tag';
await drain();
process.stdout.write(`${verdict}\n`);
process.stdout.end();
