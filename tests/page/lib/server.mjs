// A small static server for the page tests: serves ui/ on 127.0.0.1 (random port) by
// exact, case-sensitive path, with the content types the application answers. Each file is
// read once and kept (ui/ does not change while a file's tests run), and the browser may
// keep it too (`max-age`): a page loaded again in a kept browser context (harness.mjs)
// takes its modules from the browser's cache. A fresh context's cache starts empty.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const UI_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../ui');

export const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
};

export function contentTypeFor(p) {
  return CONTENT_TYPES[path.extname(p).toLowerCase()] || 'application/octet-stream';
}

// Starts the server; answers {origin, port, url(p), requests, close()}.
// `requests` lists every path asked for, in order, so a test can see what the page loaded
// (what a kept context's cache holds is not asked for again: a test that reads `requests`
// opens its page with `fresh: true`).
export async function startServer({ root = UI_ROOT } = {}) {
  const requests = [];
  const files = new Map(); // path -> Promise of the body, or of null when there is no file
  const read = (file) => {
    if (!files.has(file)) {
      files.set(file, fs.stat(file).then((st) => (st.isFile() ? fs.readFile(file) : null)).catch(() => null));
    }
    return files.get(file);
  };
  const server = http.createServer(async (req, res) => {
    const target = new URL(req.url, 'http://127.0.0.1');
    const p = decodeURIComponent(target.pathname);
    // Chromium asks for a favicon the application's web view never asks for: answered
    // empty, and not a request of the page's.
    if (p === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    requests.push(p);
    const file = path.join(root, p);
    // Exact paths inside ui/ only: no traversal, no directory listings, no index fallback.
    if (req.method !== 'GET' || p.includes('\0') || !file.startsWith(root + path.sep)) {
      res.writeHead(404).end();
      return;
    }
    const body = await read(file);
    if (!body) {
      res.writeHead(404, { 'content-type': 'text/plain', 'cache-control': 'no-store' }).end('not found');
      return;
    }
    res.writeHead(200, {
      'content-type': contentTypeFor(file),
      'content-length': body.length,
      'cache-control': 'max-age=600',
    });
    res.end(body);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    port,
    requests,
    url: (p = '/index.html') => origin + p,
    close: () => new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(() => resolve());
    }),
  };
}
