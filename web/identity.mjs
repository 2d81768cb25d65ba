// Who the signed-in user is, as the ownership broker publishes it: the
// sign-in of the agent CLI's user configuration and the issuer, the origin
// of the product API the daemon is configured to talk to.

import { adminConfigPath, joinPath, readJsonFile } from './files.mjs';
import { isWellFormed, nonBlank, ownerKey, sha256Hex } from './text.mjs';

export const DEFAULT_API_BASE_URL = 'https://api.varnholt.com';

/** Longest identity id the daemon accepts, in UTF-8 bytes. */
const ID_LIMIT = 256;

/**
 * The sign-in as the daemon reads it: `auth.token`; `auth.user.email`, else
 * `auth.email`; `auth.user.name`; and `auth.user.id`. Each trimmed, present
 * only when it is a non-blank string. A missing or damaged file is no
 * sign-in. `token` is a credential: never log it.
 */
export function readSignIn(file) {
  const document = readJsonFile(file, { limit: 16 << 20 });
  const signIn = { token: undefined, email: undefined, name: undefined, userId: undefined };
  if (!isObject(document) || !isObject(document.auth)) return signIn;
  const { auth } = document;
  signIn.token = nonBlank(auth.token);
  if (isObject(auth.user)) {
    signIn.email = nonBlank(auth.user.email);
    signIn.name = nonBlank(auth.user.name);
    signIn.userId = nonBlank(auth.user.id);
  }
  signIn.email ??= nonBlank(auth.email);
  return signIn;
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/**
 * The API base URL as the daemon's configuration layers give it (built-in
 * default, the state root's config.json, the administrator's file, then the
 * environment); a layer sets it with `apiBaseUrl`, else with
 * `apiGatewayUrl`, trimmed and without trailing slashes.
 */
export function effectiveApiBaseUrl(stateRoot, env = process.env) {
  let base = DEFAULT_API_BASE_URL;
  const apply = (layer) => {
    const given = nonBlank(layer.apiBaseUrl) ?? nonBlank(layer.apiGatewayUrl);
    if (given !== undefined) base = given.replace(/\/+$/, '');
  };
  for (const file of [joinPath(stateRoot, 'config.json'), adminConfigPath(env)]) {
    const layer = readJsonFile(file);
    if (isObject(layer)) apply(layer);
  }
  const first = (...names) => names.map((name) => env[name]).find((value) => typeof value === 'string');
  apply({
    apiBaseUrl: first('VARNHOLT_ZORLA_API_BASE_URL', 'VARNHOLT_API_URL'),
    apiGatewayUrl: env.VARNHOLT_ZORLA_API_GATEWAY_URL,
  });
  return base;
}

const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]']);

/**
 * The issuer of the identities: the origin of `baseUrl`, serialised as the
 * daemon requires (lower-case scheme and host, no default port, no path);
 * https, or http only on a loopback host. Anything else gives the origin of
 * the built-in API.
 */
export function issuerFor(baseUrl) {
  try {
    const url = new URL(baseUrl);
    const allowed = url.protocol === 'https:' || (url.protocol === 'http:' && LOOPBACK_HOSTS.has(url.hostname));
    if (allowed && url.origin !== 'null' && /^[\x21-\x7e]+$/.test(url.origin)) return url.origin;
  } catch {
    // Not a URL: the built-in API below.
  }
  return new URL(DEFAULT_API_BASE_URL).origin;
}

function usableId(text) {
  return text !== undefined && isWellFormed(text) && Buffer.byteLength(text, 'utf8') <= ID_LIMIT;
}

/**
 * The owner and actor of a signed-in user. The id is `auth.user.id`, else
 * the e-mail, else "local-" and 32 hexadecimal digits of the token's
 * SHA-256, so that one sign-in always maps to one owner.
 */
export function identityFor(signIn, issuer) {
  let id = [signIn.userId, signIn.email].find(usableId);
  id ??= 'local-' + sha256Hex(signIn.token).slice(0, 32);
  const email = signIn.email !== undefined && isWellFormed(signIn.email) ? signIn.email : '';
  return {
    ownerKey: ownerKey(issuer, 'user', id),
    actor: { issuer, id, email },
    owner: { kind: 'user', issuer, id },
  };
}
