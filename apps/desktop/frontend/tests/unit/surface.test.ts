import { describe, expect, it } from 'vitest';
import { classifyIpcFailure, surfaceForPath } from '../../src/lib/ipc/commands';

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
