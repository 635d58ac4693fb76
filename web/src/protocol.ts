// The direct link's wire format as the page needs it: tile packets, file chunks, the access
// proof, and an incremental SHA-256 for files too large to hash in one piece.

export const FMT_JPEG = 1;
export const FMT_WEBP = 2;
export const FMT_PNG = 3;
export const FLAG_LAST = 1;
export const FLAG_CLEAR = 2;
export const PBKDF2_ROUNDS = 120000;
export const FILE_CHUNK = 32768;
export const FILE_MAX = 2147483648;
export const FILE_BUFFER_HIGH = 131072;
export const FILE_TEXT_MAX = 4096;
export const MAX_MESSAGE = 8000000;

export interface Tile {
  frame: number;
  mon_w: number;
  mon_h: number;
  x: number;
  y: number;
  w: number;
  h: number;
  fmt: number;
  flags: number;
  data: Uint8Array;
}

// "VURN", then big-endian header fields, then one complete image.
export function unpackTile(packet: ArrayBuffer): Tile | null {
  if (packet.byteLength < 22) return null;
  const v = new DataView(packet);
  if (v.getUint32(0) !== 0x5655524e) return null;
  return {
    frame: v.getUint32(4),
    mon_w: v.getUint16(8),
    mon_h: v.getUint16(10),
    x: v.getUint16(12),
    y: v.getUint16(14),
    w: v.getUint16(16),
    h: v.getUint16(18),
    fmt: v.getUint8(20),
    flags: v.getUint8(21),
    data: new Uint8Array(packet, 22),
  };
}

export const IMAGE_TYPES: Record<number, string> = {
  [FMT_JPEG]: 'image/jpeg',
  [FMT_WEBP]: 'image/webp',
  [FMT_PNG]: 'image/png',
};

// "VUFD", the transfer id, then the data.
export function packChunk(id: number, data: Uint8Array): ArrayBuffer {
  const out = new Uint8Array(8 + data.byteLength);
  const v = new DataView(out.buffer);
  v.setUint32(0, 0x56554644);
  v.setUint32(4, id >>> 0);
  out.set(data, 8);
  return out.buffer;
}

export function unpackChunk(packet: ArrayBuffer): { id: number; data: Uint8Array } | null {
  if (packet.byteLength < 8) return null;
  const v = new DataView(packet);
  if (v.getUint32(0) !== 0x56554644) return null;
  return { id: v.getUint32(4), data: new Uint8Array(packet, 8) };
}

export function toHex(bytes: Uint8Array): string {
  let out = '';
  for (const b of bytes) out += b.toString(16).padStart(2, '0');
  return out;
}

export function fromHex(text: string): Uint8Array | null {
  if (text.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(text)) return null;
  const out = new Uint8Array(text.length / 2);
  for (let i = 0; i < out.length; ++i) out[i] = parseInt(text.substr(i * 2, 2), 16);
  return out;
}

// The same proof as the program's: PBKDF2-HMAC-SHA256 of the password with the host's salt,
// then HMAC-SHA256 of the nonce with that key. Empty when the hello's hex is broken.
export async function proof(password: string, saltHex: string, nonceHex: string): Promise<string> {
  const salt = fromHex(saltHex);
  const nonce = fromHex(nonceHex);
  if (!salt || !nonce) return '';
  const subtle = crypto.subtle;
  const base = await subtle.importKey('raw', new TextEncoder().encode(password), 'PBKDF2', false, [
    'deriveBits',
  ]);
  const bits = await subtle.deriveBits(
    { name: 'PBKDF2', salt, iterations: PBKDF2_ROUNDS, hash: 'SHA-256' },
    base,
    256,
  );
  const key = await subtle.importKey('raw', bits, { name: 'HMAC', hash: 'SHA-256' }, false, [
    'sign',
  ]);
  return toHex(new Uint8Array(await subtle.sign('HMAC', key, nonce)));
}

const K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

// Web Crypto digests only whole buffers; a file goes through chunk by chunk.
export class Sha256 {
  private h = new Uint32Array([
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
  ]);
  private block = new Uint8Array(64);
  private used = 0;
  private total = 0;
  private w = new Uint32Array(64);

  update(data: Uint8Array): void {
    let i = 0;
    this.total += data.length;
    if (this.used > 0) {
      const take = Math.min(64 - this.used, data.length);
      this.block.set(data.subarray(0, take), this.used);
      this.used += take;
      i = take;
      if (this.used < 64) return;
      this.compress(this.block, 0);
      this.used = 0;
    }
    for (; i + 64 <= data.length; i += 64) this.compress(data, i);
    if (i < data.length) {
      this.block.set(data.subarray(i), 0);
      this.used = data.length - i;
    }
  }

  hex(): string {
    const bits = this.total * 8;
    const tail = new Uint8Array(this.used < 56 ? 64 : 128);
    tail.set(this.block.subarray(0, this.used));
    tail[this.used] = 0x80;
    const v = new DataView(tail.buffer);
    v.setUint32(tail.length - 8, Math.floor(bits / 0x100000000));
    v.setUint32(tail.length - 4, bits >>> 0);
    for (let i = 0; i < tail.length; i += 64) this.compress(tail, i);
    const out = new Uint8Array(32);
    const o = new DataView(out.buffer);
    for (let i = 0; i < 8; ++i) o.setUint32(i * 4, this.h[i]);
    return toHex(out);
  }

  private compress(d: Uint8Array, at: number): void {
    const w = this.w;
    for (let i = 0; i < 16; ++i)
      w[i] = (d[at + i * 4] << 24) | (d[at + i * 4 + 1] << 16) | (d[at + i * 4 + 2] << 8) | d[at + i * 4 + 3];
    for (let i = 16; i < 64; ++i) {
      const a = w[i - 15], b = w[i - 2];
      const s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3);
      const s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
    }
    let [a, b, c, e0, e, f, g, h] = this.h;
    for (let i = 0; i < 64; ++i) {
      const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
      const ch = (e & f) ^ (~e & g);
      const t1 = (h + S1 + ch + K[i] + w[i]) | 0;
      const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
      const maj = (a & b) ^ (a & c) ^ (b & c);
      const t2 = (S0 + maj) | 0;
      h = g;
      g = f;
      f = e;
      e = (e0 + t1) | 0;
      e0 = c;
      c = b;
      b = a;
      a = (t1 + t2) | 0;
    }
    const s = this.h;
    s[0] += a; s[1] += b; s[2] += c; s[3] += e0; s[4] += e; s[5] += f; s[6] += g; s[7] += h;
  }
}
