// Minimal PNG encoder for placeholder pictures: 8-bit RGB, no filtering, zlib-compressed.
import { createHash } from 'node:crypto';
import { deflateSync } from 'node:zlib';

const kCrcTable = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

export function crc32(buffer) {
  let c = 0xffffffff;
  for (const byte of buffer) c = kCrcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// `pixel(x, y)` returns [r, g, b] for every pixel of a width × height picture.
export function encodePng(width, height, pixel) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  let at = 0;
  for (let y = 0; y < height; y += 1) {
    raw[at++] = 0; // filter type "none"
    for (let x = 0; x < width; x += 1) {
      const [r, g, b] = pixel(x, y);
      raw[at++] = r;
      raw[at++] = g;
      raw[at++] = b;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // colour type RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A placeholder whose colours follow from its name, so every champion, item and augment has
// its own recognisable tile: a two-tone diagonal with a lighter frame.
export function placeholderPng(name, size = 64) {
  const digest = createHash('sha256').update(name).digest();
  const base = [digest[0], digest[1], digest[2]].map((v) => 60 + (v % 150));
  const accent = base.map((v, i) => Math.min(255, v + 40 + (digest[3 + i] % 50)));
  const frame = accent.map((v) => Math.min(255, v + 50));
  const border = Math.max(2, Math.round(size / 16));
  return encodePng(size, size, (x, y) => {
    if (x < border || y < border || x >= size - border || y >= size - border) return frame;
    return x + y < size ? base : accent;
  });
}
