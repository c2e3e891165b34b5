// The pages' command and event layer: named commands of the contract, their
// failures as AppError values, events, channels and the error-details transport.
import {
  normalizeError,
  sanitizeAppError,
  silentReporter,
  type AppError,
  type IpcFailure,
  type Surface
} from '$lib/errors/app-error';
import { Channel, invoke, isInShell, listen } from './bridge';
import {
  CommandContract,
  EventContract,
  type CommandArgs,
  type CommandKey,
  type CommandResult,
  type ErrorDetails,
  type EventKey,
  type EventPayload,
  type ErrorDetailsEntry,
  type SurfaceName
} from './contract';

export { isInShell, Channel };

export function surfaceForPath(path: string): Surface {
  if (path === '/widget' || path.startsWith('/widget/')) return 'widget';
  if (path === '/notification' || path.startsWith('/notification/')) return 'notification';
  return 'desktop';
}

const errorSurface = (surface: SurfaceName): Surface => (surface === 'main' ? 'desktop' : surface);

/** Classifies a text rejection of the shell for a given command. */
export function classifyIpcFailure(value: unknown, command: string): IpcFailure | undefined {
  if (typeof value !== 'string') return undefined;
  const m = /^state not managed for field .+ on command `([^`]*)`.* You must call.* before using this command\.?$/s.exec(value);
  return m && m[1] === command ? 'state_not_managed' : 'unknown_string_rejection';
}

export interface InvokeOptions {
  reportUnexpected?: boolean;
}

export async function invokeCommand<S extends SurfaceName, K extends CommandKey<S>>(
  surface: S,
  key: K,
  args?: CommandArgs<S, K>,
  options: InvokeOptions = {}
): Promise<CommandResult<S, K>> {
  const name = (CommandContract[surface].commands as Record<string, string>)[key];
  try {
    return await invoke<CommandResult<S, K>>(name, args as Record<string, unknown> | undefined);
  } catch (failure) {
    throw normalizeError(
      failure,
      { surface: errorSurface(surface), operation: `ipc.${surface}.${key}`, ipcReason: classifyIpcFailure(failure, name) },
      { code: 'ipc_transport_failed', message: 'Не удалось выполнить действие.' },
      options.reportUnexpected === false ? silentReporter : undefined
    );
  }
}

export async function subscribeEvent<S extends SurfaceName, K extends EventKey<S>>(
  surface: S,
  key: K,
  handler: (payload: EventPayload<S, K>) => void
): Promise<() => void> {
  const name = (EventContract[surface] as Record<string, string>)[key];
  try {
    const stop = await listen<EventPayload<S, K>>(name, (event) => handler(event.payload));
    return () => {
      stop().catch(() => {});
    };
  } catch (failure) {
    throw normalizeError(
      failure,
      { surface: errorSurface(surface), operation: `ipc.${surface}.${key}` },
      { code: 'ipc_subscription_failed', message: 'Не удалось получать обновления.' }
    );
  }
}

export function createChannel<T>(onmessage: (message: T) => void): Channel<T> {
  return new Channel<T>(onmessage);
}

// ---- error details in the main window --------------------------------------

export const ERROR_DETAILS_EVENT = 'voxmerin-error-details-requested';
let nextDetailsId = 1;

export async function requestErrorDetails(error: AppError, details?: ErrorDetails | null): Promise<void> {
  const clean = sanitizeAppError(error);
  if (isInShell()) {
    await invokeCommand(
      'main',
      'requestErrorDetails',
      {
        error: clean,
        details: details ? { httpStatus: details.httpStatus ?? null, responseText: details.responseText ?? null } : null
      },
      { reportUnexpected: false }
    );
    return;
  }
  window.dispatchEvent(
    new CustomEvent(ERROR_DETAILS_EVENT, { detail: { id: nextDetailsId++, error: clean, details: { ...(details ?? {}) } } })
  );
}

export const ERROR_DETAILS_POLL_MS = 3000;

export async function subscribeErrorDetails(handler: (items: ErrorDetailsEntry[]) => Promise<void>): Promise<() => void> {
  if (!isInShell()) {
    const onEvent = (event: Event) => {
      const detail = (event as CustomEvent<ErrorDetailsEntry>).detail;
      Promise.resolve()
        .then(() => handler([detail]))
        .catch(() => {});
    };
    window.addEventListener(ERROR_DETAILS_EVENT, onEvent);
    return () => window.removeEventListener(ERROR_DETAILS_EVENT, onEvent);
  }

  let stopped = false;
  let requested = false;
  let running: Promise<void> | null = null;
  const quiet = { reportUnexpected: false };

  const run = async () => {
    try {
      while (requested && !stopped) {
        requested = false;
        const items = await invokeCommand('main', 'getPendingErrorDetails', undefined, quiet);
        if (stopped) return;
        await handler(items);
        if (stopped) return;
        await invokeCommand('main', 'retainErrorDetails', undefined, quiet);
      }
    } catch {
      // the next trigger or the timer tries again
    }
  };
  const trigger = () => {
    requested = true;
    if (!running) {
      running = run().finally(() => {
        running = null;
      });
    }
    return running;
  };

  const unlisten = await subscribeEvent('main', 'errorDetailsRequested', () => {
    void trigger();
  });
  let timer: ReturnType<typeof setInterval> | null = null;
  void trigger().then(() => {
    if (!stopped) timer = setInterval(() => void trigger(), ERROR_DETAILS_POLL_MS);
  });
  return () => {
    stopped = true;
    if (timer) clearInterval(timer);
    unlisten();
  };
}

export async function acknowledgeErrorDetails(id: number): Promise<void> {
  if (!isInShell()) return;
  await invokeCommand('main', 'acknowledgeErrorDetails', { ids: [id] }, { reportUnexpected: false });
}
