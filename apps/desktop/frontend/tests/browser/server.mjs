// A static server for the built pages that resolves request paths the way the
// desktop shell does: the path as is, then with ".html", then "/index.html",
// and finally the main page.
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml'
};

export function candidates(requestPath) {
  let path = requestPath.split('?')[0].split('#')[0];
  if (path.endsWith('/')) path = path.slice(0, -1);
  try {
    path = decodeURIComponent(path);
  } catch {
    // keep the raw path
  }
  if (path === '') return ['/index.html'];
  if (!path.startsWith('/')) path = `/${path}`;
  return [path, `${path}.html`, `${path}/index.html`, '/index.html'];
}

async function isFile(file) {
  try {
    return (await stat(file)).isFile();
  } catch {
    return false;
  }
}

export function startServer(root) {
  const server = createServer(async (req, res) => {
    for (const candidate of candidates(req.url ?? '/')) {
      const file = normalize(join(root, candidate));
      if (!file.startsWith(root)) break;
      if (await isFile(file)) {
        res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
        res.end(await readFile(file));
        return;
      }
    }
    res.writeHead(404).end();
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}`, close: () => new Promise((done) => server.close(done)) });
    });
  });
}
