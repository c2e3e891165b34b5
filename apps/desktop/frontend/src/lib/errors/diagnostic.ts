// The structured Diagnostic that travels with an AppError, and its sanitiser:
// everything not in the schema below is dropped piece by piece.
import { FRONTEND_KINDS } from './frontend-kinds';

export type DiagnosticCause = Record<string, unknown> & { category: string };

export interface Diagnostic {
  operation: string;
  causes: DiagnosticCause[];
  capture_file: string;
  capture_line: number;
  stack_origin: 'capture' | 'panic';
  startup?: Record<string, unknown>;
  notification?: Record<string, unknown>;
}

type Obj = Record<string, unknown>;
type Check = (value: unknown) => boolean;

const MAX = 8;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const isInt = (v: unknown, lo: number, hi: number) => typeof v === 'number' && Number.isInteger(v) && v >= lo && v <= hi;
const oneOf =
  (...values: string[]): Check =>
  (v) =>
    typeof v === 'string' && values.includes(v);
const i32: Check = (v) => isInt(v, -2147483648, 2147483647);
const u32: Check = (v) => isInt(v, 0, 4294967295);
const u53: Check = (v) => isInt(v, 0, Number.MAX_SAFE_INTEGER);
const bool: Check = (v) => typeof v === 'boolean';
const orNull =
  (check: Check): Check =>
  (v) =>
    v === null || v === undefined || check(v);

const IO_KIND = oneOf(
  'permission_denied',
  'not_found',
  'already_exists',
  'invalid_data',
  'invalid_input',
  'timed_out',
  'interrupted',
  'unexpected_eof',
  'broken_pipe',
  'would_block',
  'other'
);

const FRONTEND_KIND = oneOf(...FRONTEND_KINDS);

const UPDATE_KINDS = [
  'Network',
  'Timeout',
  'Dns',
  'Tls',
  'AccessDenied',
  'Proxy',
  'ServerUnreachable',
  'ConnectivityUnconfirmed',
  'InvalidManifest',
  'InvalidPolicy',
  'InvalidBlockmap',
  'InvalidRange',
  'InvalidSignature',
  'Io',
  'Internal'
];
const updateKind: Check = (v) =>
  (typeof v === 'string' && UPDATE_KINDS.includes(v)) ||
  (isObj(v) && Object.keys(v).length === 1 && 'Http' in v && isInt(v.Http, 100, 599));

// Field checks per category; a field marked optional may be missing (or null where the check allows).
interface FieldSpec {
  check: Check;
  optional?: boolean;
}
const req = (check: Check): FieldSpec => ({ check });
const opt = (check: Check): FieldSpec => ({ check: orNull(check), optional: true });

const CAUSE_SCHEMA: Record<string, Record<string, FieldSpec>> = {
  ipc: { kind: req(oneOf('state_not_managed', 'unknown_string_rejection')) },
  io: { kind: req(IO_KIND), os_code: opt(i32) },
  json: { kind: req(oneOf('io', 'syntax', 'data', 'eof')), line: req(u53), column: req(u53) },
  encoding: { kind: req(oneOf('invalid_byte', 'invalid_length', 'invalid_last_symbol', 'invalid_padding')) },
  window: { stage: req(oneOf('monitor', 'webview_build', 'native_handle', 'native_styles', 'native_position', 'unknown')) },
  handle_unavailable: {},
  webview_runtime_missing: {},
  channel_closed: {},
  window_creation_failed: {},
  task_cancelled: {},
  panic_payload_hidden: {},
  invalid_json_recovery: {},
  incompatible_schema_recovery: {},
  hresult: { code: req(i32) },
  process_exit: { code: opt(i32) },
  http: { status: req((v) => isInt(v, 100, 599)) },
  audio: {
    kind: req(
      oneOf(
        'no_microphone',
        'microphone_not_found',
        'permission_denied',
        'device_busy',
        'unsupported_format',
        'invalid_audio_data',
        'recording_start_failed',
        'recording_runtime_failed',
        'recording_limit_exceeded',
        'device_enumeration_failed'
      )
    )
  },
  audio_backend: {
    kind: req(
      oneOf(
        'device_not_available',
        'invalid_argument',
        'stream_id_overflow',
        'stream_config_not_supported',
        'stream_type_not_supported',
        'unsupported_platform',
        'backend_specific',
        'stream_invalidated',
        'buffer_underrun'
      )
    )
  },
  runner: {
    kind: req(
      oneOf(
        'spawn_failed',
        'request_write_failed',
        'request_write_timeout',
        'response_timeout',
        'response_read_failed',
        'response_reader_stopped',
        'worker_unavailable',
        'not_started',
        'unexpected_response',
        'decode_failed',
        'vad_failed',
        'runtime_missing',
        'recognizer_unavailable',
        'result_unavailable'
      )
    )
  },
  hotkey: {
    kind: req(
      oneOf(
        'invalid_hotkey',
        'unsupported_platform',
        'already_active_listener',
        'backend_start_failed',
        'backend_stop_failed',
        'ready_timeout',
        'heartbeat_lost',
        'capture_failed'
      )
    )
  },
  key_output: {
    kind: req(
      oneOf(
        'clipboard_window_create_failed',
        'clipboard_open_failed',
        'clipboard_snapshot_failed',
        'clipboard_empty_failed',
        'clipboard_alloc_failed',
        'clipboard_lock_failed',
        'clipboard_set_failed',
        'clipboard_verify_failed',
        'clipboard_restore_failed',
        'input_state_conflict',
        'send_input_failed',
        'partial_send_input',
        'invalid_shortcut',
        'empty_shortcut',
        'unicode_typing_failed',
        'unsupported_platform'
      )
    ),
    stage: opt(oneOf('prepare_text', 'prepare_selection', 'read_selection', 'restore', 'cleanup_marker')),
    worker_failure: opt(oneOf('response_timeout', 'channel_disconnected', 'deadline_expired')),
    read_failure: opt(oneOf('unavailable_unicode', 'invalid_unicode'))
  },
  frontend: { kind: req(FRONTEND_KIND), code: opt((v) => isInt(v, 0, 25)) },
  update: { kind: req(updateKind) },
  admin: {
    reason: req(
      oneOf(
        'cancelled',
        'launch',
        'handoff_io',
        'invalid_token',
        'invalid_decision',
        'child_exited',
        'timeout',
        'missing_handle',
        'wait',
        'abort_timeout'
      )
    ),
    os_code: opt(u32)
  },
  handoff_io: {
    step: req(
      oneOf(
        'directory_create',
        'stale_decision_remove',
        'decision_absence_check',
        'decision_read',
        'decision_create',
        'decision_write',
        'current_executable',
        'unknown'
      )
    ),
    kind: req(IO_KIND),
    os_code: opt(i32)
  },
  unknown: { lost_at: req(oneOf('string_reporting_boundary', 'opaque_error')) }
};

const SNAPSHOT_FAILURES = [
  'enumeration',
  'read_unavailable',
  'unsupported_storage',
  'empty_data',
  'size_limit',
  'allocation',
  'lock'
];

function sanitizeSnapshotAttempt(v: unknown): Obj | null {
  if (!isObj(v)) return null;
  const fields: [string, Check][] = [
    ['failure', orNull(oneOf(...SNAPSHOT_FAILURES))],
    ['format', orNull(u32)],
    ['duration_ms', u32],
    ['os_code', orNull(i32)],
    ['hresult', orNull(i32)]
  ];
  const out: Obj = {};
  for (const [key, check] of fields) {
    if (!check(v[key])) return null;
    out[key] = v[key] ?? null;
  }
  return out;
}

function sanitizeClipboard(v: unknown): Obj | null {
  if (!isObj(v)) return null;
  if (!oneOf('text_paste', 'selection_copy')(v.operation)) return null;
  if (!oneOf('fallback_without_restore', 'snapshot_recovered', 'preparation_failed')(v.outcome)) return null;
  if (!Array.isArray(v.attempts) || v.attempts.length < 1 || v.attempts.length > 4) return null;
  const attempts = v.attempts.map(sanitizeSnapshotAttempt);
  if (attempts.some((a) => a === null)) return null;
  return { operation: v.operation, outcome: v.outcome, attempts };
}

export function sanitizeCause(v: unknown): DiagnosticCause | null {
  if (!isObj(v) || typeof v.category !== 'string' || !Object.hasOwn(CAUSE_SCHEMA, v.category)) return null;
  const schema = CAUSE_SCHEMA[v.category];
  const out: DiagnosticCause = { category: v.category };
  for (const [key, spec] of Object.entries(schema)) {
    const present = key in v && v[key] !== undefined;
    if (!present) {
      if (spec.optional) continue;
      return null;
    }
    if (!spec.check(v[key])) return null;
    out[key] = v[key];
  }
  if (v.category === 'key_output') {
    const clipboard = sanitizeClipboard(v.clipboard);
    if (clipboard) out.clipboard = clipboard;
    const attempt = sanitizeSnapshotAttempt(v.snapshot_attempt);
    if (attempt) out.snapshot_attempt = attempt;
  }
  return out;
}

function sanitizeCauses(v: unknown): DiagnosticCause[] | null {
  if (!Array.isArray(v)) return null;
  return v
    .slice(0, MAX)
    .map(sanitizeCause)
    .filter((c): c is DiagnosticCause => c !== null);
}

function sanitizeWidgetAttempt(v: unknown): Obj | null {
  if (!isObj(v)) return null;
  const cleanup = oneOf(
    'not_needed',
    'no_handle',
    'requested',
    'destroyed',
    'request_failed',
    'timeout',
    'continuation_failed',
    'cancelled'
  );
  const fields: [string, Check][] = [
    ['mode', oneOf('transparent', 'opaque')],
    ['result', oneOf('success', 'failed')],
    ['stage', oneOf('webview_build', 'native_handle', 'native_styles', 'native_position', 'ready')],
    ['capture', oneOf('captured', 'no_message', 'logger_unavailable')],
    ['cleanup', cleanup],
    ['truncated', bool]
  ];
  const out: Obj = {};
  for (const [key, check] of fields) {
    if (!check(v[key])) return null;
    out[key] = v[key];
  }
  if (v.cleanup_issue !== undefined && v.cleanup_issue !== null) {
    if (!cleanup(v.cleanup_issue)) return null;
    out.cleanup_issue = v.cleanup_issue;
  }
  const causes = sanitizeCauses(v.causes);
  const cleanupCauses = sanitizeCauses(v.cleanup_causes);
  if (!causes || !cleanupCauses) return null;
  out.causes = causes;
  out.cleanup_causes = cleanupCauses;
  return out;
}

function sanitizeVersion(v: unknown): Obj | null {
  if (!isObj(v)) return null;
  if (!oneOf('available', 'query_failed', 'invalid_format', 'unavailable')(v.reason)) return null;
  if (!orNull(i32)(v.hresult)) return null;
  const c = v.components;
  if (!(c === null || c === undefined || (Array.isArray(c) && c.length >= 1 && c.length <= 4 && c.every(u32)))) return null;
  return { reason: v.reason, hresult: v.hresult ?? null, components: c ?? null };
}

const LOG_SINK = oneOf('primary', 'temp', 'memory');

function sanitizeLog(v: unknown): Obj | null | undefined {
  if (v === null || v === undefined) return null;
  if (!isObj(v) || !LOG_SINK(v.sink) || !bool(v.written) || !Array.isArray(v.failures) || v.failures.length > 2) return undefined;
  const failures: Obj[] = [];
  for (const f of v.failures) {
    if (
      !isObj(f) ||
      !LOG_SINK(f.sink) ||
      !oneOf('initialize', 'reset', 'append')(f.stage) ||
      !IO_KIND(f.kind) ||
      !orNull(i32)(f.os_code)
    ) {
      return undefined;
    }
    failures.push({ sink: f.sink, stage: f.stage, kind: f.kind, os_code: f.os_code ?? null });
  }
  return { sink: v.sink, written: v.written, failures };
}

export function sanitizeStartup(v: unknown): Obj | null {
  if (!isObj(v)) return null;
  if (!Array.isArray(v.attempts) || v.attempts.length > 3) return null;
  const attempts = v.attempts.map(sanitizeWidgetAttempt);
  if (attempts.some((a) => a === null)) return null;
  if (!oneOf('success', 'recovered', 'fatal')(v.outcome)) return null;
  if (!Array.isArray(v.build) || v.build.length > 4 || !v.build.every(u32)) return null;
  if (!orNull(bool)(v.elevated)) return null;
  const windows = sanitizeVersion(v.windows_version);
  const webview = sanitizeVersion(v.detected_webview_version);
  if (!windows || !webview) return null;
  const startupLog = sanitizeLog(v.startup_log);
  const jsonlLog = sanitizeLog(v.jsonl_log);
  if (startupLog === undefined || jsonlLog === undefined) return null;
  const out: Obj = {
    attempts,
    outcome: v.outcome,
    build: v.build,
    elevated: v.elevated ?? null,
    windows_version: windows,
    detected_webview_version: webview,
    startup_log: startupLog,
    jsonl_log: jsonlLog
  };
  if (v.log_root !== undefined) {
    const r = v.log_root;
    if (
      !isObj(r) ||
      !oneOf('known_folder', 'environment', 'temp')(r.source) ||
      !orNull(i32)(r.known_folder_hresult) ||
      !bool(r.environment_differs)
    ) {
      return null;
    }
    out.log_root = {
      source: r.source,
      known_folder_hresult: r.known_folder_hresult ?? null,
      environment_differs: r.environment_differs
    };
  }
  if (v.elevation_hresult !== undefined) {
    if (!i32(v.elevation_hresult)) return null;
    out.elevation_hresult = v.elevation_hresult;
  }
  return out;
}

const FAILURE_STAGE = oneOf(
  'position',
  'create',
  'configure',
  'prepare',
  'emit',
  'show',
  'resize',
  'repaint',
  'ready_timeout',
  'cleanup',
  'cleanup_timeout',
  'target_occupied',
  'spawn',
  'dispatch',
  'timer'
);
const CLEANUP_STATE = oneOf('not_started', 'no_handle', 'destroyed', 'failed');

function sanitizeFacts(v: unknown): Obj | null {
  if (!isObj(v) || !FAILURE_STAGE(v.stage)) return null;
  const causes = sanitizeCauses(v.causes);
  if (!causes) return null;
  const out: Obj = { stage: v.stage, causes };
  if (v.runtime_capture !== undefined && v.runtime_capture !== null) {
    if (!oneOf('captured', 'no_message', 'logger_unavailable')(v.runtime_capture)) return null;
    out.runtime_capture = v.runtime_capture;
  }
  out.runtime_truncated = v.runtime_truncated === true;
  return out;
}

function optionalFacts(v: unknown): Obj | null | undefined {
  if (v === null || v === undefined) return null;
  return sanitizeFacts(v) ?? undefined;
}

export function sanitizeNotificationContext(v: unknown): Obj | null {
  if (!isObj(v)) return null;
  if (!oneOf('recovered', 'failed')(v.outcome) || !CLEANUP_STATE(v.cleanup_state)) return null;
  const primary = sanitizeFacts(v.primary);
  const cleanup = optionalFacts(v.cleanup);
  const retry = optionalFacts(v.retry);
  if (!primary || cleanup === undefined || retry === undefined) return null;
  const out: Obj = { outcome: v.outcome, cleanup_state: v.cleanup_state, primary, cleanup, retry };
  if (v.attempts !== undefined) {
    if (!Array.isArray(v.attempts) || v.attempts.length > 3) return null;
    const attempts: Obj[] = [];
    for (const a of v.attempts) {
      if (!isObj(a) || !oneOf('transparent', 'opaque')(a.mode) || !oneOf('started', 'success', 'failed')(a.result)) return null;
      if (!CLEANUP_STATE(a.cleanup_state)) return null;
      const failure = optionalFacts(a.failure);
      const aCleanup = optionalFacts(a.cleanup);
      if (failure === undefined || aCleanup === undefined) return null;
      attempts.push({ mode: a.mode, result: a.result, failure, cleanup: aCleanup, cleanup_state: a.cleanup_state });
    }
    out.attempts = attempts;
  }
  return out;
}

// Native diagnostics name C++ sources, so .cpp/.cc/.h/.hpp are kept as well.
const CAPTURE_FILE = /^[A-Za-z0-9_.-]{1,128}$/;
const CAPTURE_SUFFIX = /\.(rs|ts|js|svelte|cpp|cc|h|hpp)$/;

export function sanitizeDiagnostic(v: unknown): Diagnostic | undefined {
  if (!isObj(v)) return undefined;
  if (typeof v.operation !== 'string' || !/^[A-Za-z0-9._-]{1,64}$/.test(v.operation)) return undefined;
  const causes = sanitizeCauses(v.causes);
  if (!causes) return undefined;
  const file = v.capture_file;
  const out: Diagnostic = {
    operation: v.operation,
    causes,
    capture_file: typeof file === 'string' && CAPTURE_FILE.test(file) && CAPTURE_SUFFIX.test(file) ? file : '',
    capture_line: u32(v.capture_line) ? (v.capture_line as number) : 0,
    stack_origin: v.stack_origin === 'panic' ? 'panic' : 'capture'
  };
  if (v.startup !== undefined) {
    const startup = sanitizeStartup(v.startup);
    if (startup) out.startup = startup;
  }
  if (v.notification !== undefined) {
    const notification = sanitizeNotificationContext(v.notification);
    if (notification) out.notification = notification;
  }
  return out;
}
