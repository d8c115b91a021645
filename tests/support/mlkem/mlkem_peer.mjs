// The second ML-KEM-768 implementation of the crypto unit tests, driven over standard input and output.
// One request per line, one answer line per request, in order:
//   keygen [SEED]      -> ok EK DK       (SEED: d || z, 64 bytes; without it, fresh randomness)
//   encaps EK [M]      -> ok CT SS       (M: the 32-byte message; without it, fresh randomness)
//   decaps DK CT       -> ok SS
// Every value is lower-case hex; a refused request answers "error <text>" and the next line goes on.
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { readFileSync } from 'node:fs';

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => {
  if (!/^([0-9a-f]{2})*$/.test(h)) throw new Error(`bad hex: ${h.slice(0, 16)}`);
  return new Uint8Array(Buffer.from(h, 'hex'));
};

function answer(words) {
  const [op, a, b] = words;
  switch (op) {
    case 'keygen': {
      const { publicKey, secretKey } = a ? ml_kem768.keygen(bytes(a)) : ml_kem768.keygen();
      return `ok ${hex(publicKey)} ${hex(secretKey)}`;
    }
    case 'encaps': {
      const { cipherText, sharedSecret } = b
        ? ml_kem768.encapsulate(bytes(a), bytes(b))
        : ml_kem768.encapsulate(bytes(a));
      return `ok ${hex(cipherText)} ${hex(sharedSecret)}`;
    }
    case 'decaps':
      return `ok ${hex(ml_kem768.decapsulate(bytes(b), bytes(a)))}`;
    default:
      throw new Error(`unknown request ${op}`);
  }
}

const out = [];
for (const line of readFileSync(0, 'utf8').split('\n')) {
  if (line === '') continue;
  try {
    out.push(answer(line.split(' ')));
  } catch (e) {
    out.push(`error ${String(e.message).replace(/\n/g, ' ')}`);
  }
}
process.stdout.write(out.join('\n') + (out.length ? '\n' : ''));
