// Screenshot baselines: reviewed PNG files in baselines/, compared pixel by
// pixel with a small allowance for anti-aliasing. A missing baseline fails the
// test; VOXMERIN_UPDATE_BASELINES=1 writes the current screenshots instead
// (look at each one before committing it).
import { existsSync } from 'node:fs';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';

/** RGBA pixels of an 8-bit, non-interlaced PNG (what Chromium writes). */
export function decodePng(bytes) {
  if (bytes.readUInt32BE(0) !== 0x89504e47) throw new Error('not a PNG file');
  let pos = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (pos < bytes.length) {
    const length = bytes.readUInt32BE(pos);
    const type = bytes.toString('latin1', pos + 4, pos + 8);
    const body = bytes.subarray(pos + 8, pos + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      channels = { 0: 1, 2: 3, 4: 2, 6: 4 }[colour];
      if (depth !== 8 || interlace !== 0 || !channels) throw new Error('unsupported PNG layout');
    } else if (type === 'IDAT') {
      data.push(body);
    }
    pos += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const rows = Buffer.alloc(stride * height);
  for (let y = 0, at = 0; y < height; y += 1) {
    const filter = raw[at];
    at += 1;
    const row = rows.subarray(y * stride, (y + 1) * stride);
    const prev = y > 0 ? rows.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let i = 0; i < stride; i += 1) {
      const a = i >= channels ? row[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      let v = raw[at + i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      row[i] = v & 0xff;
    }
    at += stride;
  }
  const rgba = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; i += 1) {
    const px = rows.subarray(i * channels, (i + 1) * channels);
    const grey = channels <= 2;
    rgba[i * 4] = px[0];
    rgba[i * 4 + 1] = grey ? px[0] : px[1];
    rgba[i * 4 + 2] = grey ? px[0] : px[2];
    rgba[i * 4 + 3] = channels === 4 ? px[3] : channels === 2 ? px[1] : 255;
  }
  return { width, height, rgba };
}

/** The pixels whose channels differ by more than `tolerance` anywhere. */
export function countDifferences(a, b, tolerance = 48) {
  if (a.width !== b.width || a.height !== b.height) return Infinity;
  let count = 0;
  for (let i = 0; i < a.rgba.length; i += 4) {
    for (let c = 0; c < 4; c += 1) {
      if (Math.abs(a.rgba[i + c] - b.rgba[i + c]) > tolerance) {
        count += 1;
        break;
      }
    }
  }
  return count;
}

/**
 * Compares a screenshot with baselines/<name>.png. At most 0.5 % of the pixels
 * may differ (text edges move slightly between Chromium builds).
 */
export async function matchBaseline(dir, name, png, actualDir) {
  const file = join(dir, `${name}.png`);
  if (process.env.VOXMERIN_UPDATE_BASELINES === '1') {
    await writeFile(file, png);
    return;
  }
  if (!existsSync(file)) {
    await writeFile(join(actualDir, `${name}.actual.png`), png);
    throw new Error(`no baseline ${file}: run with VOXMERIN_UPDATE_BASELINES=1, review it and commit it`);
  }
  const expected = decodePng(await readFile(file));
  const actual = decodePng(png);
  const differing = countDifferences(expected, actual);
  const allowed = Math.max(20, Math.floor(expected.width * expected.height * 0.005));
  if (differing > allowed) {
    const kept = join(actualDir, `${name}.actual.png`);
    await writeFile(kept, png);
    const size = `${actual.width}x${actual.height} against ${expected.width}x${expected.height}`;
    throw new Error(`screenshot ${name} differs from its baseline in ${differing} pixels (${size}); see ${kept}`);
  }
}
