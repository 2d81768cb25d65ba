// The web bridge of Varnholt Zorla: `node server.mjs --host <host> --port
// <port> [--dev]`. Serves the local web routes on a loopback address and
// runs the data-ownership broker for the state directory in
// VARNHOLT_ZORLA_HOME. Logs go to standard output and standard error (the
// daemon appends both to web-server.log). Exit status: 0 after a shutdown
// or a termination signal, 1 when it cannot listen or cannot start its
// broker, 2 for a bad command line.

import http from 'node:http';

import { Broker } from './broker.mjs';
import { resolveStateRoot } from './files.mjs';
import { createHandler, SERVICE } from './http-app.mjs';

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

function main() {
  let options;
  try {
    options = parseArguments(process.argv.slice(2));
  } catch (error) {
    fail(`${SERVICE}: ${error.message}\n${USAGE}`, 2);
    return;
  }

  const stateRoot = resolveStateRoot();
  const broker = new Broker({ stateRoot, log });
  try {
    broker.start();
  } catch (error) {
    fail(`${SERVICE}: cannot start the ownership broker in ${stateRoot}: ${error.message}`, 1);
    return;
  }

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
  server.listen(options.port, options.listenHost, () => {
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
