// The page side of the desktop shell's script bridge. This module is the only
// place that knows how messages cross between a page and the native shell.
//
// Contract with the native shell (WebKitGTK):
//
// Page -> native: one script message handler with reply, named "voxmerin"
// (webkit_user_content_manager_register_script_message_handler_with_reply).
// The page calls `window.webkit.messageHandlers.voxmerin.postMessage(message)`;
// postMessage returns a promise of the shell's reply. Messages:
//   {"kind":"invoke",   "cmd": "<command name>", "args": {...} | null}
//   {"kind":"listen",   "event": "<event name>", "target": null | "<window label>"}
//   {"kind":"unlisten", "event": "<event name>", "id": <listener id>}
//   {"kind":"shell",    "op": "<shell operation>", "args": {...} | null}
//     (window.minimize, window.toggle_maximize, window.close,
//      window.start_dragging: on the calling window; dialog.*)
// Replies (the promise's value; a JSON object):
//   {"ok":true,  "value": <command result | listener id (number) | null>}
//   {"ok":false, "error": <AppError object for the program's own commands,
//                          or a text for the shell's own refusals>}
// A channel inside "args" is written as the text "__CHANNEL__:<id>"
// (id: a positive whole number unique within the page).
//
// Native -> page: the shell evaluates script calls on the page global
// `window.__VOXMERIN_IPC__` that this module installs:
//   __VOXMERIN_IPC__.event(listenerId, {"event": name, "id": eventId, "payload": payload})
//   __VOXMERIN_IPC__.channelMessage(channelId, index, message)   index counts from 0
//   __VOXMERIN_IPC__.channelEnd(channelId, count)                 count = messages sent
// Channel messages may arrive out of order; the page delivers them by index.
//
// Window notifications arrive as events of the calling window: its close
// request as "voxmerin://close-requested" (payload null), and files dragged
// over it as "voxmerin://drag-drop" with the payload
//   {"type":"enter","paths":[...],"position":{"x":…,"y":…}} | {"type":"over","position":{…}}
//   | {"type":"drop","paths":[...],"position":{…}} | {"type":"leave"}.
//
// The shell may also set `window.__VOXMERIN_SHELL__ = true` from its user
// script; together with the message handler it marks "running in the shell".
//
// The shell serves the files of the build folder from its own scheme, e.g.
// voxmerin://localhost/ (main window), voxmerin://localhost/widget and
// voxmerin://localhost/notification; error reports keep script locations of
// that host (see reduceFrameFile).

export const MESSAGE_HANDLER = 'voxmerin';
export const PAGE_GLOBAL = '__VOXMERIN_IPC__';
export const SHELL_MARKER = '__VOXMERIN_SHELL__';
const CHANNEL_PREFIX = '__CHANNEL__:';

export type BridgeMessage =
  | { kind: 'invoke'; cmd: string; args: Record<string, unknown> | null }
  | { kind: 'listen'; event: string; target: string | null }
  | { kind: 'unlisten'; event: string; id: number }
  | { kind: 'shell'; op: string; args: Record<string, unknown> | null };

export type BridgeReply = { ok: true; value: unknown } | { ok: false; error: unknown };

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown> | unknown;
}

type Win = Window & {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  [key: string]: unknown;
};

function currentWindow(): Win | null {
  return typeof window === 'undefined' ? null : (window as unknown as Win);
}

function handler(): MessageHandler | null {
  return currentWindow()?.webkit?.messageHandlers?.[MESSAGE_HANDLER] ?? null;
}

export function isInShell(): boolean {
  const win = currentWindow();
  if (!win) return false;
  if (handler() || SHELL_MARKER in win) return true;
  return Boolean((globalThis as Record<string, unknown>)[SHELL_MARKER]);
}

async function post(message: BridgeMessage): Promise<unknown> {
  const target = handler();
  if (!target) throw 'the desktop shell bridge is not available';
  const reply = (await target.postMessage(message)) as BridgeReply | undefined;
  if (reply && typeof reply === 'object' && 'ok' in reply) {
    if (reply.ok) return reply.value;
    throw reply.error;
  }
  throw 'the desktop shell answered without a reply envelope';
}

// ---- channels ---------------------------------------------------------------

let nextChannelId = 1;
const channels = new Map<number, Channel<unknown>>();

export class Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void;
  #next = 0;
  #held = new Map<number, T>();
  #endAt: number | null = null;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    installPageGlobal();
    channels.set(this.id, this as Channel<unknown>);
  }

  /** Delivers messages strictly by index, holding back early arrivals. */
  receive(index: number, message: T): void {
    if (!Number.isInteger(index) || index < this.#next) return;
    this.#held.set(index, message);
    while (this.#held.has(this.#next)) {
      const next = this.#held.get(this.#next) as T;
      this.#held.delete(this.#next);
      this.#next += 1;
      this.onmessage(next);
    }
    this.#maybeRelease();
  }

  end(count: number): void {
    this.#endAt = Number.isInteger(count) && count >= 0 ? count : this.#next;
    this.#maybeRelease();
  }

  #maybeRelease(): void {
    if (this.#endAt !== null && this.#next >= this.#endAt) {
      channels.delete(this.id);
      this.onmessage = () => {};
    }
  }

  toJSON(): string {
    return `${CHANNEL_PREFIX}${this.id}`;
  }
}

// ---- events -----------------------------------------------------------------

const listeners = new Map<number, (event: ShellEvent) => void>();

function installPageGlobal(): void {
  const win = currentWindow();
  if (!win || win[PAGE_GLOBAL]) return;
  Object.defineProperty(win, PAGE_GLOBAL, {
    configurable: false,
    enumerable: false,
    writable: false,
    value: Object.freeze({
      event(listenerId: number, event: ShellEvent) {
        listeners.get(listenerId)?.(event);
      },
      channelMessage(channelId: number, index: number, message: unknown) {
        channels.get(channelId)?.receive(index, message);
      },
      channelEnd(channelId: number, count: number) {
        channels.get(channelId)?.end(count);
      }
    })
  });
}

/** Calls a native command by name; rejects with the native rejection value. */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  installPageGlobal();
  // Channels serialise themselves to their reference text.
  const plain = args === undefined ? null : (JSON.parse(JSON.stringify(args)) as Record<string, unknown>);
  return post({ kind: 'invoke', cmd, args: plain }) as Promise<T>;
}

/** Listens to a native event; resolves with the function that stops listening. */
export async function listen<T>(event: string, handle: (event: ShellEvent<T>) => void, target: string | null = null) {
  installPageGlobal();
  const id = (await post({ kind: 'listen', event, target })) as number;
  listeners.set(id, handle as (event: ShellEvent) => void);
  return async () => {
    if (!listeners.delete(id)) return;
    await post({ kind: 'unlisten', event, id });
  };
}

/** Runs one of the shell's own operations on the calling window. */
export function shellOperation(op: string, args?: Record<string, unknown>): Promise<unknown> {
  return post({ kind: 'shell', op, args: args ?? null });
}
