// The one error record every page shows, and the normaliser that turns any
// failure value into it. Texts that leave the page (reports, diagnostics) pass
// through the sanitisers below; the original messages never do.
import { sanitizeDiagnostic, type Diagnostic, type DiagnosticCause } from './diagnostic';
import { FRONTEND_KINDS, type FrontendKind } from './frontend-kinds';

export type ErrorKind = 'expected' | 'unexpected';
export type Surface = 'desktop' | 'widget' | 'notification';
export type IpcFailure = 'state_not_managed' | 'unknown_string_rejection';

export interface AppError {
  code: string;
  kind: ErrorKind;
  message: string;
  recovery: string | null;
  eventId: string | null;
  diagnostic?: Diagnostic;
}

export interface Fallback {
  code: string;
  message: string;
  recovery?: string | null;
}

export interface ErrorContext {
  surface: Surface;
  operation: string;
  ipcReason?: IpcFailure;
}

export type Reporter = (value: unknown, context: ErrorContext) => string | null;

export const DEFAULT_FALLBACK: Fallback = {
  code: 'frontend_unexpected',
  message: 'Произошла непредвиденная ошибка.',
  recovery: null
};

export { FRONTEND_KINDS, type FrontendKind };

export const MAX_CAUSES = 8;
const MAX_FRAMES = 40;

export const HIDDEN_MESSAGE = 'Description hidden; unknown technical cause';
const NON_ERROR_TYPES = ['string', 'number', 'boolean', 'undefined', 'object', 'bigint', 'symbol', 'function'];

const isText = (value: unknown): value is string => typeof value === 'string';
const isBlank = (value: unknown) => !isText(value) || value.trim() === '';

export function isAppError(value: unknown): value is AppError {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  return (
    !isBlank(v.code) &&
    !isBlank(v.message) &&
    (v.kind === 'expected' || v.kind === 'unexpected') &&
    'recovery' in v &&
    (v.recovery === null || isText(v.recovery)) &&
    'eventId' in v &&
    (v.eventId === null || isText(v.eventId))
  );
}

export function expectedError(fallback: Fallback): AppError {
  return {
    code: fallback.code,
    kind: 'expected',
    message: fallback.message,
    recovery: fallback.recovery ?? null,
    eventId: null
  };
}

/** Allowed operation names: letters, digits, ".", "_", "-", 1 to 64 characters. */
export function safeOperation(operation: unknown): string {
  return isText(operation) && /^[A-Za-z0-9._-]{1,64}$/.test(operation) ? operation : 'unknown';
}

export function frontendKindOf(name: unknown): FrontendKind {
  return (FRONTEND_KINDS as readonly string[]).includes(name as string) ? (name as FrontendKind) : 'UnknownError';
}

/** Only these message texts ever leave the page. */
export function allowedMessage(text: unknown): string {
  if (!isText(text)) return HIDDEN_MESSAGE;
  const fixed = [
    HIDDEN_MESSAGE,
    'Cannot access a property of null or undefined',
    'Value is not callable',
    'Referenced variable is not defined',
    'Invalid JSON syntax'
  ];
  if (fixed.includes(text)) return text;
  const nonError = /^Non-Error rejection: (.+)$/.exec(text);
  if (nonError && NON_ERROR_TYPES.includes(nonError[1])) return text;
  const dom = /^DOMException code: (\d{1,2})$/.exec(text);
  if (dom && Number(dom[1]) <= 25 && String(Number(dom[1])) === dom[1]) return text;
  return HIDDEN_MESSAGE;
}

const isErrorObject = (value: unknown): value is Error => value instanceof Error;

function domExceptionCode(value: unknown): number | null {
  if (typeof DOMException === 'undefined' || !(value instanceof DOMException)) return null;
  const code = value.code;
  return Number.isInteger(code) && code >= 0 && code <= 25 ? code : null;
}

function errorClassName(error: Error): string {
  if (typeof DOMException !== 'undefined' && error instanceof DOMException) {
    // A DOMException's name tells its class (AbortError, NotAllowedError, ...).
    return (FRONTEND_KINDS as readonly string[]).includes(error.name) ? error.name : 'DOMException';
  }
  return error.name || error.constructor?.name || 'Error';
}

function sanitizedMessage(error: Error): string {
  const code = domExceptionCode(error);
  if (code !== null) return `DOMException code: ${code}`;
  const text = typeof error.message === 'string' ? error.message : '';
  if (error instanceof TypeError) {
    if (/^Cannot (read|set) (property|properties) .*of (undefined|null)/.test(text)) {
      return 'Cannot access a property of null or undefined';
    }
    if (text.endsWith(' is not a function')) return 'Value is not callable';
  }
  if (error instanceof ReferenceError && text.endsWith(' is not defined')) return 'Referenced variable is not defined';
  if (error instanceof SyntaxError && text.includes('JSON')) return 'Invalid JSON syntax';
  return HIDDEN_MESSAGE;
}

const LOCAL_HOSTS = ['localhost', '127.0.0.1', 'voxmerin.localhost'];
const SHELL_SCHEME = 'voxmerin';

/** Reduces a script location to something safe to send, or null to drop it. */
export function reduceFrameFile(location: unknown): string | null {
  if (!isText(location)) return null;
  const url = /^(https?|voxmerin):\/\/([^/?#]+)(\/[^?#]*)(?:[?#].*)?$/.exec(location);
  if (url) {
    const [, scheme, host, path] = url;
    if (
      (scheme === 'http' || scheme === 'https' || scheme === SHELL_SCHEME) &&
      LOCAL_HOSTS.includes(host) &&
      /^\/(assets|_app\/immutable|src)\/[A-Za-z0-9._/-]{1,240}\.(js|ts|svelte)$/.test(path)
    ) {
      return `${scheme}://${host}${path}`;
    }
  }
  const cut = location.split(/[?#]/, 1)[0];
  const segments = cut.split(/[/\\]/);
  const last = segments[segments.length - 1];
  return /^[A-Za-z0-9_.-]{1,120}$/.test(last) && /\.(js|ts|svelte)$/.test(last) && last.length <= 120 ? last : null;
}

export interface SanitizedError extends Error {
  name: FrontendKind;
  cause?: SanitizedError;
}

function sanitizedStack(kind: string, message: string, original: unknown): string {
  const lines = [`${kind}: ${message}`];
  const stack = isErrorObject(original) && typeof original.stack === 'string' ? original.stack : '';
  let frames = 0;
  for (const line of stack.split('\n')) {
    if (frames >= MAX_FRAMES) break;
    const m = /\(?((?:[A-Za-z][A-Za-z0-9+.-]*:\/\/)?[^\s()]*?):(\d+):(\d+)\)?\s*$/.exec(line);
    if (!m) continue;
    frames += 1;
    const file = reduceFrameFile(m[1].replace(/^.*@/, ''));
    if (file) lines.push(`    at ${file}:${m[2]}:${m[3]}`);
  }
  return lines.join('\n');
}

function sanitizeOne(value: unknown): SanitizedError {
  let kind: FrontendKind;
  let message: string;
  if (isErrorObject(value)) {
    kind = frontendKindOf(errorClassName(value));
    message = sanitizedMessage(value);
  } else {
    kind = 'NonErrorRejection';
    message = `Non-Error rejection: ${typeof value}`;
  }
  const error = new Error(message) as SanitizedError;
  error.name = kind;
  error.stack = sanitizedStack(kind, message, value);
  return error;
}

/** The chain of sanitised errors (at most 8), following `cause` links of Error objects. */
export function sanitizeErrorChain(value: unknown): SanitizedError {
  const visited = new Set<unknown>([value]);
  const top = sanitizeOne(value);
  let original: unknown = value;
  let current = top;
  while (isErrorObject(original) && isErrorObject(original.cause) && !visited.has(original.cause) && visited.size < MAX_CAUSES) {
    const next = original.cause;
    visited.add(next);
    current.cause = sanitizeOne(next);
    current = current.cause;
    original = next;
  }
  return top;
}

/** The front-end diagnostic of a failure value. */
export function frontendDiagnostic(value: unknown, context: Pick<ErrorContext, 'operation' | 'ipcReason'>): Diagnostic {
  const causes: DiagnosticCause[] = [];
  if (context.ipcReason === 'state_not_managed' || context.ipcReason === 'unknown_string_rejection') {
    causes.push({ category: 'ipc', kind: context.ipcReason });
  }
  let link: SanitizedError | undefined = sanitizeErrorChain(value);
  let original: unknown = value;
  while (link && causes.length < MAX_CAUSES) {
    const cause: DiagnosticCause = { category: 'frontend', kind: link.name };
    const code = domExceptionCode(original);
    if (code !== null) cause.code = code;
    causes.push(cause);
    link = link.cause;
    original = isErrorObject(original) ? original.cause : undefined;
  }
  return {
    operation: safeOperation(context.operation),
    causes,
    capture_file: '',
    capture_line: 0,
    stack_origin: 'capture'
  };
}

function existingError(value: unknown): AppError | null {
  if (isAppError(value)) return value;
  if (isText(value)) {
    try {
      const parsed: unknown = JSON.parse(value);
      if (isAppError(parsed)) return parsed;
    } catch {
      // not JSON: an unknown failure
    }
  }
  return null;
}

const trimmedOrNull = (value: unknown) => (isText(value) && value.trim() !== '' ? value.trim() : null);

let defaultReporter: Reporter = () => null;

/** Installed by the error-reporting set-up; the normaliser's default reporter. */
export function setDefaultReporter(reporter: Reporter): void {
  defaultReporter = reporter;
}

export const silentReporter: Reporter = () => null;

export function normalizeError(
  value: unknown,
  context: ErrorContext,
  fallback: Fallback = DEFAULT_FALLBACK,
  reporter: Reporter = defaultReporter
): AppError {
  try {
    const existing = existingError(value);
    if (existing) {
      const recovery = trimmedOrNull(existing.recovery) ?? trimmedOrNull(fallback.recovery);
      if (recovery === existing.recovery) return existing;
      return { ...existing, recovery };
    }
    let eventId: string | null = null;
    try {
      eventId = reporter(value, context);
    } catch {
      eventId = null;
    }
    return {
      code: fallback.code || DEFAULT_FALLBACK.code,
      kind: 'unexpected',
      message: fallback.message || DEFAULT_FALLBACK.message,
      recovery: fallback.recovery ?? null,
      eventId: isText(eventId) ? eventId : null,
      diagnostic: frontendDiagnostic(value, context)
    };
  } catch {
    return {
      code: fallback.code || DEFAULT_FALLBACK.code,
      kind: 'unexpected',
      message: fallback.message || DEFAULT_FALLBACK.message,
      recovery: fallback.recovery ?? null,
      eventId: null
    };
  }
}

/** A clean copy of an error for showing or sending elsewhere. */
export function sanitizeAppError(error: AppError): AppError {
  const copy: AppError = {
    code: error.code,
    kind: error.kind,
    message: error.message,
    recovery: error.recovery ?? null,
    eventId: error.eventId ?? null
  };
  const diagnostic = sanitizeDiagnostic(error.diagnostic);
  if (diagnostic) copy.diagnostic = diagnostic;
  return copy;
}
