// Files of the state directory: where they are, and how this bridge reads
// and replaces them. Every record is replaced whole through a temporary
// sibling, so a reader (the daemon, the tool) sees the old file or the new
// one, never a mix.

import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { nonBlank } from './text.mjs';

/** Joins names onto a path without normalising it (".." stays a name). */
export function joinPath(base, ...names) {
  return (base.endsWith('/') ? base : base + '/') + names.join('/');
}

function environmentValue(env, name) {
  const value = env[name];
  return typeof value === 'string' ? value : undefined;
}

function absolute(folder) {
  return path.isAbsolute(folder) ? folder : joinPath(process.cwd(), folder);
}

/**
 * The state root: VARNHOLT_ZORLA_HOME (set by the daemon when it starts the
 * bridge), else VARNHOLT_HOME/zorla, HOME/.varnholt/zorla,
 * USERPROFILE/.varnholt/zorla, .varnholt/zorla; made absolute.
 */
export function resolveStateRoot(env = process.env) {
  const notBlank = (name) => {
    const value = environmentValue(env, name);
    return value !== undefined && nonBlank(value) !== undefined ? value : undefined;
  };
  const home = notBlank('VARNHOLT_ZORLA_HOME');
  if (home !== undefined) return absolute(home);
  const varnholtHome = environmentValue(env, 'VARNHOLT_HOME');
  if (varnholtHome !== undefined) return absolute(joinPath(varnholtHome === '' ? '.' : varnholtHome, 'zorla'));
  const userHome = notBlank('HOME') ?? notBlank('USERPROFILE');
  if (userHome !== undefined) return absolute(joinPath(userHome, '.varnholt', 'zorla'));
  return absolute('.varnholt/zorla');
}

/**
 * The agent CLI's user configuration: VARNHOLT_USER_CONFIG_PATH;
 * VARNHOLT_HOME/config.json; USERPROFILE, then HOME, /.varnholt/config.json;
 * .varnholt/config.json. Each value trimmed, blank ones skipped.
 */
export function userConfigPath(env = process.env) {
  const given = (name) => nonBlank(environmentValue(env, name));
  const direct = given('VARNHOLT_USER_CONFIG_PATH');
  if (direct !== undefined) return direct;
  const varnholtHome = given('VARNHOLT_HOME');
  if (varnholtHome !== undefined) return joinPath(varnholtHome, 'config.json');
  const userHome = given('USERPROFILE') ?? given('HOME');
  if (userHome !== undefined) return joinPath(userHome, '.varnholt', 'config.json');
  return '.varnholt/config.json';
}

/** The administrator's configuration file the daemon also reads. */
export function adminConfigPath(env = process.env) {
  const named = environmentValue(env, 'VARNHOLT_ZORLA_ADMIN_CONFIG');
  return named !== undefined && nonBlank(named) !== undefined ? named : '/etc/varnholt/zorla/config.json';
}

const utf8 = new TextDecoder('utf-8', { fatal: true });

/**
 * A JSON file's value, or undefined when it is missing, not a regular file
 * (links followed), larger than `limit`, not UTF-8 or not JSON.
 */
export function readJsonFile(file, { limit = 1 << 20, followLinks = true } = {}) {
  let descriptor;
  try {
    const info = followLinks ? fs.statSync(file) : fs.lstatSync(file);
    if (!info.isFile() || info.size > limit) return undefined;
    descriptor = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK |
      (followLinks ? 0 : fs.constants.O_NOFOLLOW));
    const buffer = Buffer.alloc(limit + 1);
    let filled = 0;
    for (;;) {
      const n = fs.readSync(descriptor, buffer, filled, buffer.length - filled, null);
      if (n === 0) break;
      filled += n;
      if (filled > limit) return undefined;
    }
    return JSON.parse(utf8.decode(buffer.subarray(0, filled)));
  } catch {
    return undefined;
  } finally {
    if (descriptor !== undefined) fs.closeSync(descriptor);
  }
}

/** Whether `bytes` are valid UTF-8. */
export function isUtf8(bytes) {
  try {
    utf8.decode(bytes);
    return true;
  } catch {
    return false;
  }
}

/**
 * Replaces `file` with `bytes`: a uniquely named temporary sibling created
 * with `mode`, written, flushed to disk, then renamed over the target. The
 * temporary is removed when any step fails; the error is thrown.
 */
export function replaceFile(file, bytes, mode = 0o600) {
  const temporary = joinPath(path.dirname(file),
    `.${path.basename(file)}.${process.pid}.${randomBytes(6).toString('hex')}.tmp`);
  let descriptor;
  try {
    descriptor = fs.openSync(temporary, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL |
      fs.constants.O_NOFOLLOW, mode);
    const data = typeof bytes === 'string' ? Buffer.from(bytes, 'utf8') : bytes;
    let written = 0;
    while (written < data.length) written += fs.writeSync(descriptor, data, written, data.length - written);
    fs.fsyncSync(descriptor);
    fs.closeSync(descriptor);
    descriptor = undefined;
    fs.renameSync(temporary, file);
  } catch (error) {
    if (descriptor !== undefined) {
      try { fs.closeSync(descriptor); } catch { /* already failing */ }
    }
    try { fs.unlinkSync(temporary); } catch { /* never created, or already renamed */ }
    throw error;
  }
  // The rename itself survives a crash only once the folder is flushed.
  try {
    const folder = fs.openSync(path.dirname(file), fs.constants.O_RDONLY);
    try { fs.fsyncSync(folder); } finally { fs.closeSync(folder); }
  } catch {
    // Best effort: the file is in place either way.
  }
}

/** A record as the native records are written: two-space JSON, final line break. */
export function recordText(value) {
  return JSON.stringify(value, null, 2) + '\n';
}

/**
 * Makes sure each of `names`, joined one by one onto `root`, is a real
 * folder (created with mode 0700 when missing) and that `root` itself is
 * one: a link or a file anywhere on the way is refused, as the daemon
 * refuses it when it checks the dataset.
 */
export function ensureRealFolders(root, names) {
  let current = root;
  const steps = [root, ...names.map((name) => (current = joinPath(current, name)))];
  for (const step of steps) {
    let info;
    try {
      info = fs.lstatSync(step);
    } catch (error) {
      if (error.code !== 'ENOENT' || step === root) throw error;
      fs.mkdirSync(step, { mode: 0o700 });
      info = fs.lstatSync(step);
    }
    if (!info.isDirectory()) throw new Error(`${step} is not a real folder`);
  }
  return steps[steps.length - 1];
}

/** A signature of a file's identity and content times; "none" when missing. */
export function fileSignature(file) {
  try {
    const info = fs.statSync(file, { bigint: true });
    return `${info.dev}:${info.ino}:${info.size}:${info.mtimeNs}:${info.ctimeNs}`;
  } catch {
    return 'none';
  }
}
