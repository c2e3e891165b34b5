import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { classifyIpcFailure, surfaceForPath } from '../../src/lib/ipc/commands';
import type { WidgetAudioLevelSample } from '../../src/lib/ipc/contract';

describe('surfaceForPath', () => {
  it.each([
    ['/widget', 'widget'],
    ['/widget/x', 'widget'],
    ['/widgets', 'desktop'],
    ['/notification', 'notification'],
    ['/notification/a/b', 'notification'],
    ['/notifications', 'desktop'],
    ['/', 'desktop'],
    ['', 'desktop']
  ])('%s -> %s', (path, surface) => {
    expect(surfaceForPath(path)).toBe(surface);
  });
});

describe('classifyIpcFailure', () => {
  const refusal = (cmd: string) =>
    `state not managed for field \`state\` on command \`${cmd}\`. You must call \`.manage()\` before using this command`;
  it.each([
    [refusal('desktop_get_settings'), 'desktop_get_settings', 'state_not_managed'],
    [refusal('desktop_get_history'), 'desktop_get_settings', 'unknown_string_rejection'],
    ['state not managed for field', 'desktop_get_settings', 'unknown_string_rejection'],
    ['some other refusal', 'desktop_get_settings', 'unknown_string_rejection'],
    [{ code: 'x' }, 'desktop_get_settings', undefined]
  ])('%#', (value, cmd, reason) => {
    expect(classifyIpcFailure(value, cmd)).toBe(reason);
  });
});

describe('invokeCommand over the shell bridge', async () => {
  const { invokeCommand, subscribeEvent, createChannel, isInShell } = await import('../../src/lib/ipc/commands');
  type Reply = { ok: boolean; value?: unknown; error?: unknown };
  const posted: unknown[] = [];
  let answer: (msg: { kind: string; cmd?: string }) => Reply = () => ({ ok: true, value: null });
  const win = {
    webkit: { messageHandlers: { voxmerin: { postMessage: (m: never) => (posted.push(m), Promise.resolve(answer(m))) } } }
  };

  beforeAll(() => {
    (globalThis as Record<string, unknown>).window = win;
  });
  afterAll(() => {
    delete (globalThis as Record<string, unknown>).window;
  });

  it('knows it runs in the shell', () => {
    expect(isInShell()).toBe(true);
  });

  it('sends the command name and arguments, channels as references', async () => {
    answer = () => ({ ok: true, value: { registrationId: 3 } });
    const channel = createChannel<WidgetAudioLevelSample>(() => {});
    const result = await invokeCommand('widget', 'registerAudioLevelChannel', { channel });
    expect(result).toEqual({ registrationId: 3 });
    expect(posted.at(-1)).toEqual({
      kind: 'invoke',
      cmd: 'register_widget_audio_level_channel',
      args: { channel: `__CHANNEL__:${channel.id}` }
    });
    await invokeCommand('widget', 'getSnapshot');
    expect(posted.at(-1)).toEqual({ kind: 'invoke', cmd: 'get_widget_snapshot', args: null });
  });

  it('a native AppError passes through unchanged', async () => {
    const native = {
      code: 'notification_stale',
      kind: 'expected',
      message: 'Уведомление уже закрыто.',
      recovery: null,
      eventId: null
    };
    answer = () => ({ ok: false, error: native });
    await expect(invokeCommand('notification', 'close', { id: 'n', generation: 1 })).rejects.toEqual(native);
  });

  it('the state-not-managed refusal for this command is classified', async () => {
    answer = (m) => ({
      ok: false,
      error: `state not managed for field \`state\` on command \`${m.cmd}\`. You must call \`.manage()\` before using this command`
    });
    const error = await invokeCommand('main', 'getSettings', undefined, { reportUnexpected: false }).catch((e) => e);
    expect(error).toMatchObject({
      code: 'ipc_transport_failed',
      kind: 'unexpected',
      message: 'Не удалось выполнить действие.',
      eventId: null
    });
    expect(error.diagnostic.operation).toBe('ipc.main.getSettings');
    expect(error.diagnostic.causes[0]).toEqual({ category: 'ipc', kind: 'state_not_managed' });
  });

  it('a failed subscription rejects with ipc_subscription_failed', async () => {
    answer = () => ({ ok: false, error: 'listen refused' });
    await expect(subscribeEvent('notification', 'snapshotChanged', () => {})).rejects.toMatchObject({
      code: 'ipc_subscription_failed',
      message: 'Не удалось получать обновления.'
    });
  });
});

describe('channels', async () => {
  const { Channel } = await import('../../src/lib/ipc/bridge');
  it('delivers in order, holding back early messages, and releases after the end', () => {
    const got: string[] = [];
    const channel = new Channel<string>((m) => got.push(m));
    channel.receive(1, 'b');
    channel.receive(2, 'c');
    expect(got).toEqual([]);
    channel.receive(0, 'a');
    channel.receive(0, 'again');
    expect(got).toEqual(['a', 'b', 'c']);
    channel.end(4);
    channel.receive(3, 'd');
    expect(got).toEqual(['a', 'b', 'c', 'd']);
    channel.onmessage('late' as never);
    expect(got).toHaveLength(4);
  });
  it('a new onmessage redirects delivery', () => {
    const first: number[] = [];
    const second: number[] = [];
    const channel = new Channel<number>((m) => first.push(m));
    channel.receive(0, 1);
    channel.onmessage = (m) => second.push(m);
    channel.receive(1, 2);
    expect([first, second]).toEqual([[1], [2]]);
  });
});
