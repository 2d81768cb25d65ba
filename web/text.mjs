// Text and hashing rules shared with the native services, so that what this
// bridge writes reads back byte for byte the way the daemon computes it.

import { createHash } from 'node:crypto';

// The White_Space property of Unicode, the set the native services trim.
// (String.prototype.trim differs: it trims U+FEFF and keeps U+0085.)
const WHITE = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const TRIM = new RegExp(`^[${WHITE}]+|[${WHITE}]+$`, 'g');

/** The text without Unicode white space at either end. */
export function trimWhiteSpace(text) {
  return text.replace(TRIM, '');
}

/** The trimmed text of a string that is not blank, else undefined. */
export function nonBlank(value) {
  if (typeof value !== 'string') return undefined;
  const trimmed = trimWhiteSpace(value);
  return trimmed === '' ? undefined : trimmed;
}

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

/** False for a text holding a lone surrogate, which has no UTF-8 form. */
export function isWellFormed(text) {
  return !LONE_SURROGATE.test(text);
}

/** SHA-256 over the UTF-8 bytes, as 64 lower-case hexadecimal digits. */
export function sha256Hex(text) {
  return createHash('sha256').update(text, 'utf8').digest('hex');
}

const HEX = '0123456789abcdef';
const SHORT_ESCAPES = { '"': '"', '\\': '\\', '\b': 'b', '\t': 't', '\n': 'n', '\f': 'f', '\r': 'r' };

/**
 * A JSON string exactly as the daemon's writer spells it: quotation mark
 * and backslash escaped, the control characters below U+0020 as \b \t \n
 * \f \r or \u00xx (lower-case digits), everything else unchanged.
 */
export function jsonString(text) {
  let out = '"';
  for (const c of text) {
    const short = SHORT_ESCAPES[c];
    if (short !== undefined) {
      out += '\\' + short;
    } else if (c.charCodeAt(0) < 0x20) {
      const code = c.charCodeAt(0);
      out += '\\u00' + HEX[code >> 4] + HEX[code & 15];
    } else {
      out += c;
    }
  }
  return out + '"';
}

/** The owner identity text: the compact array [issuer, kind, id]. */
export function ownerIdentityJson(issuer, kind, id) {
  return `[${jsonString(issuer)},${jsonString(kind)},${jsonString(id)}]`;
}

/** The owner key: SHA-256 of the owner identity text. */
export function ownerKey(issuer, kind, id) {
  return sha256Hex(ownerIdentityJson(issuer, kind, id));
}

const LOWERCASE_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

/** 36 characters of 0-9 and a-f with hyphens at 8, 13, 18 and 23. */
export function isLowercaseUuid(text) {
  return typeof text === 'string' && LOWERCASE_UUID.test(text);
}

/** An instant as "YYYY-MM-DDTHH:MM:SSZ" (UTC, whole seconds). */
export function rfc3339Utc(milliseconds) {
  return new Date(Math.floor(milliseconds / 1000) * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z');
}
