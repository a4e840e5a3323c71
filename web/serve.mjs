// Serves the built site on localhost (a secure context, as Web Serial requires), with the
// headers docs/web.md asks of any host: the content security policy (it also binds the
// workers, which a <meta> tag cannot), no sniffing, no referrer, and wasm's own type.
//   node web/serve.mjs [--root build/web/site] [--port 8080]
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { readFile, stat } from 'node:fs/promises';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

/** The site's content security policy, from its one source (one directive a line). */
export const CONTENT_SECURITY_POLICY = readFileSync(join(dirname(fileURLToPath(import.meta.url)),
  'content-security-policy.txt'), 'utf8').split('\n').map((line) => line.trim()).filter(Boolean).join('; ');

export const HEADERS = {
  'Content-Security-Policy': CONTENT_SECURITY_POLICY,
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'Cross-Origin-Opener-Policy': 'same-origin',
  'Cross-Origin-Embedder-Policy': 'require-corp',
  'Cache-Control': 'no-cache',
};
const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm', '.webmanifest': 'application/manifest+json', '.png': 'image/png',
  '.bin': 'application/octet-stream', '.svg': 'image/svg+xml', '.sig': 'application/octet-stream',
  '.pub': 'text/plain; charset=utf-8', '.txt': 'text/plain; charset=utf-8', '.json': 'application/json',
};

// Serves `root` on 127.0.0.1:`port` (0: any free port); resolves to the server once it listens.
export function serveSite(root, port) {
  root = resolve(root);
  const server = createServer(async (request, response) => {
    let path;
    try {
      path = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
    } catch {
      response.writeHead(400, HEADERS).end();
      return;
    }
    const file = normalize(join(root, path.endsWith('/') ? `${path}index.html` : path));
    const type = TYPES[extname(file)];
    if ((file !== root && !file.startsWith(root + sep)) || !type || !['GET', 'HEAD'].includes(request.method)) {
      response.writeHead(404, HEADERS).end();
      return;
    }
    try {
      if (!(await stat(file)).isFile()) throw new Error('not a file');
      const body = await readFile(file);
      response.writeHead(200, { ...HEADERS, 'Content-Type': type, 'Content-Length': body.length });
      response.end(request.method === 'HEAD' ? undefined : body);
    } catch {
      response.writeHead(404, HEADERS).end();
    }
  });
  return new Promise((done) => server.listen(port, '127.0.0.1', () => done(server)));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const option = (name, fallback) => {
    const at = args.indexOf(name);
    return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback;
  };
  const server = await serveSite(option('--root', 'build/web/site'), Number(option('--port', '8080')));
  console.log(`Tolvane's page: http://localhost:${server.address().port}/`);
}
