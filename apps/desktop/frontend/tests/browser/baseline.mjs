// Screenshot baselines: reviewed PNGs in baselines/, compared pixel by pixel
// in the browser itself (no image library needed). A pixel differs when one
// of its channels moves by more than CHANNEL_TOLERANCE; a screenshot fails
// when more than PIXEL_SHARE of its pixels differ or its size changed. The
// failing screenshot and a diff image (differing pixels in red) go to the
// screenshot folder for review.
import { access, mkdir, readFile, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const BASELINES = join(dirname(fileURLToPath(import.meta.url)), 'baselines');
const CHANNEL_TOLERANCE = 40;
const PIXEL_SHARE = 0.002;

const exists = (path) => access(path).then(() => true, () => false);

export async function compareImages(browser, name, png, shotsDir) {
  const baselinePath = join(BASELINES, `${name}.png`);
  await writeFile(join(shotsDir, `${name}.png`), png);
  if (process.env.VOXMERIN_UPDATE_BASELINES === '1') {
    await mkdir(BASELINES, { recursive: true });
    await writeFile(baselinePath, png);
    return;
  }
  if (!(await exists(baselinePath))) {
    throw new Error(`no baseline ${name}.png: run with VOXMERIN_UPDATE_BASELINES=1 and review it`);
  }
  const baseline = await readFile(baselinePath);
  const page = await browser.newPage();
  try {
    const result = await page.evaluate(
      async ({ actual, expected, tolerance }) => {
        const load = (b64) =>
          new Promise((resolve, reject) => {
            const image = new Image();
            image.onload = () => resolve(image);
            image.onerror = reject;
            image.src = `data:image/png;base64,${b64}`;
          });
        const [a, e] = await Promise.all([load(actual), load(expected)]);
        if (a.width !== e.width || a.height !== e.height) {
          return { sizeMismatch: `${a.width}x${a.height} against ${e.width}x${e.height}` };
        }
        const pixels = (image) => {
          const canvas = document.createElement('canvas');
          canvas.width = image.width;
          canvas.height = image.height;
          const context = canvas.getContext('2d');
          context.drawImage(image, 0, 0);
          return context.getImageData(0, 0, image.width, image.height);
        };
        const pa = pixels(a);
        const pe = pixels(e).data;
        const diff = new ImageData(a.width, a.height);
        let differing = 0;
        for (let i = 0; i < pa.data.length; i += 4) {
          const delta = Math.max(
            Math.abs(pa.data[i] - pe[i]),
            Math.abs(pa.data[i + 1] - pe[i + 1]),
            Math.abs(pa.data[i + 2] - pe[i + 2]),
            Math.abs(pa.data[i + 3] - pe[i + 3])
          );
          const bad = delta > tolerance;
          if (bad) differing += 1;
          diff.data[i] = bad ? 255 : pa.data[i] / 3;
          diff.data[i + 1] = bad ? 0 : pa.data[i + 1] / 3;
          diff.data[i + 2] = bad ? 0 : pa.data[i + 2] / 3;
          diff.data[i + 3] = 255;
        }
        const canvas = document.createElement('canvas');
        canvas.width = a.width;
        canvas.height = a.height;
        canvas.getContext('2d').putImageData(diff, 0, 0);
        return { differing, total: a.width * a.height, diff: canvas.toDataURL('image/png').split(',')[1] };
      },
      { actual: png.toString('base64'), expected: baseline.toString('base64'), tolerance: CHANNEL_TOLERANCE }
    );
    if (result.sizeMismatch) throw new Error(`screenshot ${name} changed size: ${result.sizeMismatch}`);
    if (result.differing > result.total * PIXEL_SHARE) {
      await writeFile(join(shotsDir, `${name}.diff.png`), Buffer.from(result.diff, 'base64'));
      throw new Error(
        `screenshot ${name} differs from its baseline in ${result.differing} of ${result.total} pixels ` +
          `(see ${name}.diff.png in the screenshot folder)`
      );
    }
  } finally {
    await page.close();
  }
}
