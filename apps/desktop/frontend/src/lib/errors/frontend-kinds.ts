/** The classes of script errors that reports and diagnostics may name. */
export const FRONTEND_KINDS = [
  'Error',
  'TypeError',
  'RangeError',
  'ReferenceError',
  'SyntaxError',
  'URIError',
  'EvalError',
  'AggregateError',
  'DOMException',
  'AbortError',
  'NotAllowedError',
  'NotFoundError',
  'SecurityError',
  'QuotaExceededError',
  'InvalidStateError',
  'NetworkError',
  'TimeoutError',
  'UnknownError',
  'NonErrorRejection'
] as const;
export type FrontendKind = (typeof FRONTEND_KINDS)[number];
