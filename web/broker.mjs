// The data-ownership broker: publishes which dataset the local services may
// write for the user signed in to the agent CLI.
//
// Files under the state root (the daemon only reads them):
//   ownership-control.json            this broker's identity and control token
//   owners/<ownerKey>/current.json    the owner's current dataset (pointer)
//   owners/<ownerKey>/datasets/<id>/  the dataset: state/, app/, member-homes/
//   ownership-active.json             the receipt: the selection now in force
//
// The receipt's generation is what clients present as x-zorla-context. It
// changes whenever the credential, the identity or the dataset changes, so
// every request and run that started under the old selection is refused or
// stops; a renewal of the expiry keeps it.

import { randomBytes, randomUUID } from 'node:crypto';
import fs from 'node:fs';

import { adminConfigPath, ensureRealFolders, fileSignature, joinPath, readJsonFile, recordText,
  replaceFile, userConfigPath } from './files.mjs';
import { effectiveApiBaseUrl, identityFor, issuerFor, readSignIn } from './identity.mjs';
import { isLowercaseUuid, rfc3339Utc, sha256Hex } from './text.mjs';

const RECEIPT_FILE = 'ownership-active.json';
const CONTROL_FILE = 'ownership-control.json';
const POINTER_FILE = 'current.json';
const RECORD_LIMIT = 32768;

const RECEIPT_LIFETIME_MS = 24 * 3600 * 1000;
const RENEW_BEFORE_MS = 3600 * 1000;
const POLL_MS = 1000;

/** The receipt without the two members a renewal may change. */
function selectionOf(receipt) {
  const { generation, expiresAt, ...selection } = receipt;
  return JSON.stringify(selection);
}

export class Broker {
  /**
   * `stateRoot` absolute; `log(line)` for lines that carry no credential.
   */
  constructor({ stateRoot, env = process.env, log = () => {} }) {
    this.stateRoot = stateRoot;
    this.env = env;
    this.log = log;
    this.brokerId = randomUUID();
    this.startedAt = `unix-ms:${Date.now()}`;
    this.controlToken = randomBytes(32).toString('hex');
    this.receipt = undefined;
    this.expiresAtMs = 0;
    this.signature = undefined;
    this.lastProblem = undefined;
    this.timer = undefined;
  }

  get receiptPath() { return joinPath(this.stateRoot, RECEIPT_FILE); }
  get controlPath() { return joinPath(this.stateRoot, CONTROL_FILE); }

  /**
   * Writes the control file and the first receipt, then starts watching.
   * Throws when the control file cannot be written. The caller holds the
   * broker role of the state directory and has bound its port.
   */
  start() {
    fs.mkdirSync(this.stateRoot, { recursive: true, mode: 0o700 });
    replaceFile(this.controlPath,
      recordText({ version: 1, brokerId: this.brokerId, token: this.controlToken }), 0o600);
    this.receipt = this.readReceiptOnDisk();
    this.refresh();
    this.timer = setInterval(() => this.refresh(), POLL_MS);
  }

  stop() {
    if (this.timer !== undefined) clearInterval(this.timer);
    this.timer = undefined;
  }

  /**
   * Publishes again when the sign-in or the configuration changed (their
   * files are compared by identity and times: a watcher misses files that
   * are replaced by rename), or when the receipt is due for renewal.
   * Cheap when nothing changed; safe to call before every decision.
   */
  refresh() {
    const signature = [userConfigPath(this.env), joinPath(this.stateRoot, 'config.json'), adminConfigPath(this.env)]
      .map(fileSignature).join('|');
    const renewDue = this.receipt?.state === 'ready' && Date.now() >= this.expiresAtMs - RENEW_BEFORE_MS;
    if (signature === this.signature && !renewDue) return;
    try {
      this.publish();
      this.signature = signature;
      this.lastProblem = undefined;
    } catch (error) {
      // Tried again on the next poll; said once until the problem changes.
      const problem = `ownership broker: ${error.message}`;
      if (problem !== this.lastProblem) this.log(problem);
      this.lastProblem = problem;
    }
  }

  /** The receipt in force (as written), or undefined before the first one. */
  current() {
    return this.receipt;
  }

  /** Whether `generation` names the ready, writable, unexpired receipt in force. */
  admits(generation) {
    this.refresh();
    const receipt = this.receipt;
    return receipt !== undefined && receipt.state === 'ready' && receipt.canWrite === true &&
      typeof generation === 'string' && generation === receipt.generation && Date.now() < this.expiresAtMs;
  }

  publish() {
    const signIn = readSignIn(userConfigPath(this.env));
    if (signIn.token === undefined) {
      if (this.receipt === undefined || this.receipt.state !== 'signed-out') {
        this.writeReceipt(this.emptyReceipt('signed-out'));
        this.log('ownership broker: signed out');
      }
      return;
    }
    try {
      this.publishSignedIn(signIn);
    } catch (error) {
      // A selection that cannot be laid out must not stay in force.
      if (this.receipt === undefined || this.receipt.state === 'ready') {
        this.writeReceipt(this.emptyReceipt('unavailable'));
      }
      throw error;
    }
  }

  publishSignedIn(signIn) {
    const issuer = issuerFor(effectiveApiBaseUrl(this.stateRoot, this.env));
    const { ownerKey, actor, owner } = identityFor(signIn, issuer);

    const ownerDir = ensureRealFolders(this.stateRoot, ['owners', ownerKey]);
    const pointerPath = joinPath(ownerDir, POINTER_FILE);
    const pointer = readJsonFile(pointerPath, { limit: RECORD_LIMIT, followLinks: false });
    const pointerValid = pointer !== null && typeof pointer === 'object' && pointer.version === 1 &&
      pointer.ownerKey === ownerKey && isLowercaseUuid(pointer.datasetId);
    const datasetId = pointerValid ? pointer.datasetId : randomUUID();

    const datasetDir = ensureRealFolders(ownerDir, ['datasets', datasetId]);
    const [dataRoot, appRoot, workspaceRoot] = ['state', 'app', 'member-homes']
      .map((name) => ensureRealFolders(datasetDir, [name]));
    if (!pointerValid) {
      replaceFile(pointerPath, recordText({ version: 1, ownerKey, datasetId }), 0o600);
      this.log(`ownership broker: owner ${ownerKey} now uses dataset ${datasetId}`);
    }

    const next = {
      version: 1,
      state: 'ready',
      generation: '',
      scopeKey: ownerKey,
      datasetId,
      actor,
      owner,
      canWrite: true,
      credentialFingerprint: sha256Hex(signIn.token),
      expiresAt: '',
      dataRoot,
      appRoot,
      workspaceRoot,
    };
    const previous = this.receipt;
    const unchanged = previous !== undefined && previous.state === 'ready' && isLowercaseUuid(previous.generation) &&
      selectionOf(previous) === selectionOf(next);
    next.generation = unchanged ? previous.generation : randomUUID();
    const expiresAtMs = Date.now() + RECEIPT_LIFETIME_MS;
    next.expiresAt = rfc3339Utc(expiresAtMs);
    this.writeReceipt(next);
    this.expiresAtMs = Math.floor(expiresAtMs / 1000) * 1000;
    if (!unchanged) this.log(`ownership broker: signed in; context ${next.generation} for dataset ${datasetId}`);
  }

  emptyReceipt(state) {
    return {
      version: 1,
      state,
      generation: randomUUID(),
      scopeKey: '',
      datasetId: '',
      actor: null,
      owner: null,
      canWrite: false,
      credentialFingerprint: '',
      expiresAt: '',
      dataRoot: '',
      appRoot: '',
      workspaceRoot: '',
    };
  }

  writeReceipt(receipt) {
    replaceFile(this.receiptPath, recordText(receipt), 0o600);
    this.receipt = receipt;
  }

  /**
   * The receipt an earlier broker left, so that a restarted bridge keeps the
   * generation of an unchanged selection and does not stop running work.
   */
  readReceiptOnDisk() {
    const receipt = readJsonFile(this.receiptPath, { limit: RECORD_LIMIT, followLinks: false });
    if (receipt === null || typeof receipt !== 'object' || receipt.version !== 1) return undefined;
    return receipt;
  }
}
