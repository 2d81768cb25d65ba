// The web bridge of Varnholt Zorla: `node server.mjs --host <host> --port
// <port> [--dev]`. Serves the local web routes on a loopback address and
// runs the data-ownership broker for the state directory in
// VARNHOLT_ZORLA_HOME. Logs go to standard output and standard error (the
// daemon appends both to web-server.log). One broker per state directory:
// a second bridge on the same directory is refused. Exit status: 0 after a
// shutdown or a termination signal, 1 when it cannot listen or cannot
// start its broker (another broker holds the directory among others), 2
// for a bad command line.

import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';

import { Broker } from './broker.mjs';
import { resolveStateRoot } from './files.mjs';
import { createHandler, SERVICE } from './http-app.mjs';
import { sha256Hex } from './text.mjs';

const USAGE = 'usage: node server.mjs --host <host> --port <port> [--dev]';

function log(line) {
  process.stdout.write(`${new Date().toISOString()} ${line}\n`);
}

function fail(line, status) {
  process.stderr.write(`${new Date().toISOString()} ${line}\n`);
  process.exit(status);
}

/** A listening address on this machine only: 127.0.0.0/8, ::1 or localhost. */
function isLoopbackListenHost(host) {
  return host === 'localhost' || host === '::1' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

function parseArguments(argv) {
  const options = { host: undefined, port: undefined, dev: false };
  for (let i = 0; i < argv.length; i += 1) {
    const argument = argv[i];
    if (argument === '--dev') {
      options.dev = true;
    } else if (argument === '--host' || argument === '--port') {
      const value = argv[i + 1];
      if (value === undefined) throw new Error(`${argument} needs a value`);
      i += 1;
      if (argument === '--host') {
        options.host = value;
      } else {
        if (!/^\d{1,5}$/.test(value) || Number(value) > 65535) throw new Error(`invalid port: ${value}`);
        options.port = Number(value);
      }
    } else {
      throw new Error(`unexpected argument: ${argument}`);
    }
  }
  if (options.host === undefined) throw new Error('--host is required');
  if (options.port === undefined) throw new Error('--port is required');
  // "[::1]" as the daemon's configuration may write it.
  const bare = options.host.replace(/^\[(.*)\]$/, '$1');
  if (!isLoopbackListenHost(bare)) throw new Error(`refusing to listen on a non-loopback host: ${options.host}`);
  options.listenHost = bare;
  return options;
}

/**
 * The broker role of `stateRoot`, held by this process until it ends: an
 * abstract local socket named after the folder's identity (device and
 * inode, so every path to one folder names one lock). The kernel frees the
 * name with its last descriptor, so a killed broker leaves no stale lock.
 * Resolves with the holding server, or rejects (EADDRINUSE while another
 * broker holds it).
 */
function takeBrokerLock(stateRoot) {
  const info = fs.statSync(stateRoot, { bigint: true });
  const name = `\0VarnholtZorla-broker-${sha256Hex(`${info.dev}:${info.ino}`)}`;
  return new Promise((resolve, reject) => {
    const holder = net.createServer((socket) => socket.destroy());
    holder.once('error', reject);
    holder.listen({ path: name, exclusive: true }, () => {
      holder.unref();
      resolve(holder);
    });
  });
}

async function main() {
  let options;
  try {
    options = parseArguments(process.argv.slice(2));
  } catch (error) {
    fail(`${SERVICE}: ${error.message}\n${USAGE}`, 2);
    return;
  }

  // One broker per state directory: a second one (on this port or any
  // other) leaves the first one's files alone and ends.
  const stateRoot = resolveStateRoot();
  try {
    fs.mkdirSync(stateRoot, { recursive: true, mode: 0o700 });
    await takeBrokerLock(stateRoot);
  } catch (error) {
    const why = error.code === 'EADDRINUSE' ? 'another ownership broker runs for it' : error.message;
    fail(`${SERVICE}: cannot start the ownership broker in ${stateRoot}: ${why}`, 1);
    return;
  }

  const broker = new Broker({ stateRoot, log });
  let server;
  let stopping = false;
  const shutdown = () => {
    if (stopping) return;
    stopping = true;
    broker.stop();
    server.close(() => process.exit(0));
    if (typeof server.closeAllConnections === 'function') server.closeAllConnections();
    // Connections that do not go away must not keep the process alive.
    setTimeout(() => process.exit(0), 2000).unref();
  };

  const bridge = {
    broker,
    stateRoot,
    host: options.host,
    dev: options.dev,
    port: () => server.address()?.port ?? options.port,
    log,
    shutdown,
  };
  server = http.createServer(createHandler(bridge));
  server.on('error', (error) => {
    broker.stop();
    fail(`${SERVICE}: cannot listen on ${options.host}:${options.port}: ${error.message}`, 1);
  });
  // The control file is written only once the port is ours: the owned
  // shutdown must reach the bridge that serves it.
  server.listen(options.port, options.listenHost, () => {
    try {
      broker.start();
    } catch (error) {
      fail(`${SERVICE}: cannot start the ownership broker in ${stateRoot}: ${error.message}`, 1);
      return;
    }
    const shown = options.listenHost.includes(':') ? `[${options.listenHost}]` : options.listenHost;
    log(`${SERVICE} listening on http://${shown}:${server.address().port} (state ${stateRoot}${options.dev ? ', dev' : ''})`);
  });

  for (const signal of ['SIGTERM', 'SIGINT']) {
    process.on(signal, () => {
      log(`${signal} received, stopping`);
      shutdown();
    });
  }
}

main();
