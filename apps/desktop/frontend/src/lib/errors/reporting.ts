// Error reports from the pages. Only the sanitised error chain and a fixed set
// of tags leave the page; every outgoing event is rebuilt by `sanitizeEvent`.
// The SDK is loaded only when a valid DSN is configured.
import {
  allowedMessage,
  frontendKindOf,
  reduceFrameFile,
  safeOperation,
  sanitizeErrorChain,
  setDefaultReporter,
  type ErrorContext
} from './app-error';
import type { BuildSettings } from '$lib/config';

const MAX_EXCEPTIONS = 8;
const MAX_FRAMES = 40;
const MAX_IMAGES = 40;
const SURFACES = ['desktop', 'widget', 'notification'];
const IPC_REASONS = ['state_not_managed', 'unknown_string_rejection'];

const trimmed = (v: unknown): string | undefined => (typeof v === 'string' && v.trim() !== '' ? v.trim() : undefined);

export function isDisabledFlag(v: unknown): boolean {
  if (v === true) return true;
  return typeof v === 'string' && ['1', 'true', 'yes', 'on'].includes(v.trim().toLowerCase());
}

/** A DSN is usable when it is an http(s) URL with a public key and a project path. */
export function isValidDsn(dsn: unknown): boolean {
  const text = trimmed(dsn);
  if (!text) return false;
  try {
    const url = new URL(text);
    return (
      (url.protocol === 'https:' || url.protocol === 'http:') &&
      url.username !== '' &&
      url.pathname !== '/' &&
      url.pathname !== ''
    );
  } catch {
    return false;
  }
}

/** Lower-case UUID version 4 only. */
export function isInstallationId(v: unknown): v is string {
  return typeof v === 'string' && /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(v);
}

export interface ResolvedSettings {
  dsn: string;
  environment: string;
  release?: string;
  displayVersion?: string;
  buildNumber?: string;
}

/** The settings that turn reporting on, or null when it stays off. */
export function resolveSettings(settings: BuildSettings): ResolvedSettings | null {
  if (isDisabledFlag(typeof settings.disabled === 'string' ? settings.disabled.trim() : settings.disabled)) return null;
  if (!isValidDsn(settings.dsn)) return null;
  return {
    dsn: trimmed(settings.dsn) as string,
    environment: trimmed(settings.environment) ?? 'development',
    release: trimmed(settings.releaseId),
    displayVersion: trimmed(settings.displayVersion),
    buildNumber: trimmed(settings.buildNumber)
  };
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

function pickTags(entries: [string, unknown][]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [key, value] of entries) if (typeof value === 'string' && value !== '') out[key] = value;
  return out;
}

const tagOf = (tags: Obj, key: string) => (typeof tags[key] === 'string' ? (tags[key] as string) : undefined);

function sanitizeFrames(stacktrace: unknown): Obj | undefined {
  if (!isObj(stacktrace) || !Array.isArray(stacktrace.frames)) return undefined;
  const frames = stacktrace.frames.slice(-MAX_FRAMES).map((f: unknown) => {
    const frame = isObj(f) ? f : {};
    const out: Obj = {};
    const file = reduceFrameFile(frame.filename);
    if (file) out.filename = file;
    if (typeof frame.lineno === 'number') out.lineno = frame.lineno;
    if (typeof frame.colno === 'number') out.colno = frame.colno;
    if (typeof frame.in_app === 'boolean') out.in_app = frame.in_app;
    return out;
  });
  return { frames };
}

/** Rebuilds an outgoing event from the allowed fields only. */
export function sanitizeEvent(event: unknown, installationId: string | null = null): Obj {
  const e = isObj(event) ? event : {};
  const tags = isObj(e.tags) ? e.tags : {};
  const values = isObj(e.exception) && Array.isArray(e.exception.values) ? e.exception.values.slice(-MAX_EXCEPTIONS) : [];
  const exceptions = values.map((v: unknown) => {
    const value = isObj(v) ? v : {};
    const out: Obj = { type: frontendKindOf(value.type), value: allowedMessage(value.value) };
    const stacktrace = sanitizeFrames(value.stacktrace);
    if (stacktrace) out.stacktrace = stacktrace;
    return out;
  });
  const hasFrames = exceptions.some(
    (x) => Array.isArray((x.stacktrace as Obj | undefined)?.frames) && ((x.stacktrace as Obj).frames as unknown[]).length > 0
  );
  const surface = tagOf(tags, 'surface');
  const ipcReason = tagOf(tags, 'ipc_reason');
  const displayVersion = tagOf(tags, 'display_version');
  const buildNumber = tagOf(tags, 'build_number');
  const outTags = pickTags([
    ['runtime', 'svelte'],
    ['stack_origin', hasFrames ? 'original' : 'unavailable'],
    ['surface', surface && SURFACES.includes(surface) ? surface : undefined],
    ['operation', safeOperation(tagOf(tags, 'operation'))],
    ['ipc_reason', ipcReason && IPC_REASONS.includes(ipcReason) ? ipcReason : undefined],
    ['display_version', displayVersion && /^\d+(\.\d+)*$/.test(displayVersion) ? displayVersion : undefined],
    ['build_number', buildNumber && /^\d+$/.test(buildNumber) ? buildNumber : undefined]
  ]);
  const out: Obj = {};
  for (const key of ['event_id', 'timestamp', 'platform', 'level', 'release', 'environment']) {
    if (e[key] !== undefined) out[key] = e[key];
  }
  out.tags = outTags;
  const images = isObj(e.debug_meta) && Array.isArray(e.debug_meta.images) ? e.debug_meta.images : [];
  const keptImages = images
    .filter((img: unknown) => isObj(img) && img.type === 'sourcemap')
    .slice(0, MAX_IMAGES)
    .map((img: Obj) => {
      const file = reduceFrameFile(img.code_file);
      return file ? { type: 'sourcemap', code_file: file, debug_id: img.debug_id } : null;
    })
    .filter((img): img is { type: string; code_file: string; debug_id: unknown } => img !== null);
  if (keptImages.length > 0) out.debug_meta = { images: keptImages };
  out.exception = { values: exceptions };
  if (installationId) {
    out.user = { id: installationId };
    outTags.identity_kind = 'installation';
  }
  return out;
}

// ---- the live client --------------------------------------------------------

interface Client {
  capture(error: Error, tags: Record<string, string>): string | undefined;
}

let client: Client | null = null;
const reported = new WeakMap<object, string>();

/** Reports one failure; the event id, or null when reporting is off or fails. */
export function reportFrontendError(error: unknown, context: ErrorContext): string | null {
  try {
    if (!client) return null;
    if (typeof error === 'object' && error !== null && reported.has(error)) return reported.get(error) ?? null;
    const tags = pickTags([
      ['runtime', 'svelte'],
      ['surface', context.surface],
      ['operation', safeOperation(context.operation)],
      ['ipc_reason', context.ipcReason && IPC_REASONS.includes(context.ipcReason) ? context.ipcReason : undefined]
    ]);
    const id = client.capture(sanitizeErrorChain(error), tags) ?? null;
    if (id && typeof error === 'object' && error !== null) reported.set(error, id);
    return id;
  } catch {
    return null;
  }
}

/** Sets up reporting; true when a valid configuration turned it on. */
export function initErrorReporting(
  settings: BuildSettings,
  getMonitoringId: () => Promise<unknown> = () => Promise.resolve(null)
): boolean {
  setDefaultReporter(reportFrontendError);
  const resolved = resolveSettings(settings);
  if (!resolved) return false;
  let installationId: string | null = null;
  getMonitoringId()
    .then((id) => {
      if (isInstallationId(id)) installationId = id;
    })
    .catch(() => {});
  import('./sentry-client')
    .then(({ startClient }) => {
      client = startClient(resolved, (event) => sanitizeEvent(event, installationId));
    })
    .catch(() => {
      client = null;
    });
  return true;
}
