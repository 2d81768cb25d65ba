// The bridge's HTTP routes. Only loopback clients are served: a request
// must name this listener by a loopback name in its Host header (a DNS
// name rebound to 127.0.0.1 carries its own name there), and a browser's
// Origin, when present, must be a loopback page.

import { timingSafeEqual } from 'node:crypto';
import fs from 'node:fs';

import { isUtf8, joinPath, replaceFile } from './files.mjs';
import { VERSION } from './version.mjs';

export const SERVICE = 'varnholt-zorla-bridge';
export const BODY_LIMIT = 1 << 20;

const LOOPBACK_NAMES = new Set(['127.0.0.1', 'localhost', '[::1]']);

/** Whether `value` is "<loopback name>:<port>" for this listener's port. */
export function isLoopbackHost(value, port) {
  if (typeof value !== 'string') return false;
  const match = /^(\[[^\]]*\]|[^:]+):(\d{1,5})$/.exec(value.trim().toLowerCase());
  return match !== null && LOOPBACK_NAMES.has(match[1]) && Number(match[2]) === port;
}

/** Whether an Origin header names a page served from this machine. */
export function isLoopbackOrigin(value) {
  if (typeof value !== 'string') return false;
  try {
    const url = new URL(value.trim());
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return false;
    return LOOPBACK_NAMES.has(url.hostname);
  } catch {
    return false;
  }
}

function sendJson(response, status, value, { close = false } = {}) {
  const body = JSON.stringify(value);
  response.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(body),
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    ...(close ? { Connection: 'close' } : {}),
  });
  response.end(body);
}

function refuse(response, status, error) {
  sendJson(response, status, { success: false, error }, { close: true });
}

// The placeholder page installed beside the bridge, where the web UI's build
// would stand. Like the single-page server it stands in for, the bridge
// answers it for every page route; it names the address and the route
// asked for in place of {{address}} and {{route}}.
const PAGE = fs.readFileSync(new URL('./dist/index.html', import.meta.url), 'utf8');

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

function sendPage(request, response) {
  const route = request.url ?? '/';
  // The Host header has been checked: a loopback name with this port.
  const address = `http://${request.headers.host}${route}`;
  // One pass: a route that spells "{{route}}" stays as it was asked for.
  const page = PAGE.replace(/\{\{(address|route)\}\}/g, (_, slot) => escapeHtml(slot === 'address' ? address : route));
  response.writeHead(200, {
    'Content-Type': 'text/html; charset=utf-8',
    'Content-Length': Buffer.byteLength(page),
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
  });
  response.end(page);
}

/** A GET of a page: outside /api/, from a client that takes HTML (a browser, a web view). */
function asksForPage(request, path) {
  if (request.method !== 'GET' || path === '/api' || path.startsWith('/api/')) return false;
  const accept = request.headers.accept;
  return typeof accept === 'string' && accept.toLowerCase().includes('text/html');
}

/** The body, at most BODY_LIMIT bytes; null when it was longer. */
function readBody(request) {
  return new Promise((resolve, reject) => {
    const declared = Number(request.headers['content-length']);
    if (Number.isFinite(declared) && declared > BODY_LIMIT) {
      request.resume();
      resolve(null);
      return;
    }
    const chunks = [];
    let size = 0;
    let over = false;
    request.on('data', (chunk) => {
      size += chunk.length;
      if (size > BODY_LIMIT) over = true;
      if (!over) chunks.push(chunk);
    });
    request.on('end', () => resolve(over ? null : Buffer.concat(chunks)));
    request.on('error', reject);
  });
}

function parseJson(bytes) {
  if (!isUtf8(bytes)) return undefined;
  try {
    return JSON.parse(bytes.toString('utf8'));
  } catch {
    return undefined;
  }
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** The control token check, in time that does not depend on where they differ. */
function tokenMatches(expected, presented) {
  if (typeof presented !== 'string') return false;
  const given = Buffer.from(presented.trim(), 'utf8');
  const wanted = Buffer.from(expected, 'utf8');
  return given.length === 64 && wanted.length === 64 && timingSafeEqual(given, wanted);
}

/**
 * The request handler. `bridge` holds `broker`, `stateRoot`, `host`,
 * `port()` (the listening port), `dev`, `log` and `shutdown()`, which
 * closes the listener and ends the process once the answer is out.
 */
export function createHandler(bridge) {
  const { broker } = bridge;

  const routes = {
    'GET /api/health': async (request, response) => {
      sendJson(response, 200, {
        success: true,
        service: SERVICE,
        ownership: 1,
        stateDir: bridge.stateRoot,
        brokerId: broker.brokerId,
        pid: process.pid,
        startedAt: broker.startedAt,
      });
    },

    'GET /api/runtime': async (request, response) => {
      const receipt = broker.current();
      sendJson(response, 200, {
        success: true,
        data: {
          service: SERVICE,
          version: VERSION,
          stateDir: bridge.stateRoot,
          pid: process.pid,
          host: bridge.host,
          port: bridge.port(),
          dev: bridge.dev,
          brokerId: broker.brokerId,
          startedAt: broker.startedAt,
          ownership: { state: receipt?.state ?? 'starting' },
          webUi: false,
          // Which Node.js runs the bridge: the build's own or the system's.
          node: { version: process.version, path: process.execPath },
          observability: { logsDir: joinPath(bridge.stateRoot, 'logs') },
        },
      });
    },

    'POST /api/shutdown': async (request, response, body) => {
      const presented = request.headers['x-zorla-ownership-control'];
      if (presented === undefined) {
        // Without the token any local process, or a page that can reach
        // this port, could stop the bridge.
        refuse(response, 403, 'Shutting down the bridge requires its ownership control token.');
        return;
      }
      if (!tokenMatches(broker.controlToken, presented)) {
        refuse(response, 403, 'The ownership control token does not match.');
        return;
      }
      const claim = parseJson(body);
      if (!isObject(claim)) {
        refuse(response, 400, 'The shutdown request body must be a JSON object.');
        return;
      }
      if (claim.brokerId !== broker.brokerId || claim.pid !== process.pid || claim.startedAt !== broker.startedAt ||
          claim.version !== 1) {
        refuse(response, 409, 'The shutdown request names another bridge.');
        return;
      }
      bridge.log('shutdown requested by the ownership owner');
      response.on('finish', () => bridge.shutdown());
      sendJson(response, 200, {
        success: true,
        drained: true,
        brokerId: broker.brokerId,
        pid: process.pid,
        startedAt: broker.startedAt,
      }, { close: true });
    },

    'POST /api/channels/sync': async (request, response, body) => {
      if (!broker.admits(request.headers['x-zorla-context'])) {
        refuse(response, 409, 'The Zorla context changed or is not writable. Refresh and try again.');
        return;
      }
      const receipt = broker.current();
      // Kept as sent: a JSON round trip here would round 64-bit counts.
      const state = parseJson(body);
      if (!isObject(state)) {
        refuse(response, 400, 'The channels state must be a JSON object.');
        return;
      }
      const info = fs.lstatSync(receipt.dataRoot, { throwIfNoEntry: false });
      if (info === undefined || !info.isDirectory()) {
        refuse(response, 409, 'The selected dataset is not available.');
        return;
      }
      replaceFile(joinPath(receipt.dataRoot, 'channels.json'), body, 0o600);
      sendJson(response, 200, { success: true });
    },

    'GET /': async (request, response) => sendPage(request, response),
  };

  return async (request, response) => {
    try {
      if (!isLoopbackHost(request.headers.host, bridge.port())) {
        refuse(response, 403, 'This bridge answers only requests addressed to its loopback address.');
        request.resume();
        return;
      }
      if (request.headers.origin !== undefined && !isLoopbackOrigin(request.headers.origin)) {
        refuse(response, 403, 'Requests from pages outside this machine are refused.');
        request.resume();
        return;
      }
      const body = await readBody(request);
      if (body === null) {
        refuse(response, 413, 'The request body exceeds 1 MiB.');
        return;
      }
      const path = (request.url ?? '').split('?')[0];
      const route = routes[`${request.method} ${path}`];
      if (route === undefined) {
        if (asksForPage(request, path)) sendPage(request, response);
        else sendJson(response, 404, { success: false, error: 'Not found' });
        return;
      }
      await route(request, response, body);
    } catch (error) {
      bridge.log(`request ${request.method} ${(request.url ?? '').split('?')[0]} failed: ${error.message}`);
      if (!response.headersSent) refuse(response, 500, 'The bridge could not complete the request.');
      else response.destroy();
    }
  };
}
