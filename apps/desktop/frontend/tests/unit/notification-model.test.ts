import { describe, expect, it } from 'vitest';
import {
  actionLabel,
  cardError,
  INITIAL_NOTIFICATION,
  linkTone,
  mergeNotification,
  notificationPreview,
  previewCommand,
  progressRatio
} from '../../src/lib/notification/model';
import type { AppError } from '../../src/lib/errors/app-error';

describe('mergeNotification', () => {
  it.each([
    [2, true],
    [1, false],
    [0, false]
  ])('revision %i over 1 replaces: %s', (revision, replaces) => {
    const current = { ...INITIAL_NOTIFICATION, revision: 1 };
    const next = { ...INITIAL_NOTIFICATION, revision };
    expect(mergeNotification(current, next)).toBe(replaces ? next : current);
  });
});

describe('countdown ratio', () => {
  it.each([
    [3500, 7000, 0.5],
    [9000, 7000, 1],
    [-5, 7000, 0],
    [100, 0, 0]
  ])('%i of %i', (remainingMs, totalDurationMs, ratio) => {
    expect(progressRatio({ remainingMs, totalDurationMs })).toBe(ratio);
  });
});

describe('texts', () => {
  it.each([
    [{ type: 'openAppUpdate', version: '2026.912.286' }, 'Перейти к обновлению 2026.912.286'],
    [{ type: 'openMain' }, 'Открыть Voxmerin'],
    [{ type: 'openSettings' }, 'Нажмите, чтобы открыть'],
    [{ type: 'restartApp' }, 'Нажмите, чтобы перезапустить']
  ] as const)('%j', (action, label) => {
    expect(actionLabel(action)).toBe(label);
  });
  it('link tones follow severity', () => {
    expect([linkTone('error'), linkTone('warning'), linkTone('info')]).toEqual(['danger', 'warning', 'accent']);
  });
  it('the card error takes global, command, runtime, then the item error', () => {
    const e = (code: string) => ({ code }) as AppError;
    const item = { error: e('item') } as never;
    expect(cardError(e('g'), e('c'), e('r'), item)?.code).toBe('g');
    expect(cardError(null, e('c'), e('r'), item)?.code).toBe('c');
    expect(cardError(null, null, e('r'), item)?.code).toBe('r');
    expect(cardError(null, null, null, item)?.code).toBe('item');
    expect(cardError(null, null, null, null)).toBeNull();
  });
});

describe('preview', () => {
  it.each([
    [
      '',
      { severity: 'info', persistent: false, error: null, message: 'Не удалось начать запись. Проверьте доступ к микрофону.' },
      true
    ],
    ['severity=warning&persistent=true', { severity: 'warning', persistent: true }, false],
    ['severity=bogus', { severity: 'info' }, true],
    [
      'structured_error=1&severity=info',
      { severity: 'error', persistent: true, message: 'Не удалось показать уведомление.' },
      false
    ],
    ['structured_error=speech_not_detected', { severity: 'error', message: 'Речь не обнаружена.' }, false],
    ['action=update', { action: { type: 'openAppUpdate', version: '2026.912.286' }, persistent: true }, false],
    ['message=Привет', { message: 'Привет' }, true]
  ])('%s', (query, item, progress) => {
    const { snapshot } = notificationPreview(new URLSearchParams(query));
    expect(snapshot).toMatchObject({ revision: 1, generation: 1, status: 'visible', totalDurationMs: 7000, remainingMs: 7000 });
    expect(snapshot.item).toMatchObject({ id: 'fixture-1', title: 'Voxmerin', ...item });
    expect([snapshot.progressVisible, snapshot.progressRunning]).toEqual([progress, progress]);
  });

  it('long=true uses the long message and action_error=1 the command error', () => {
    const preview = notificationPreview(new URLSearchParams('long=true&action_error=1'));
    expect(preview.snapshot.item?.message).toMatch(/^Не удалось обработать длинную запись\./);
    expect(preview.commandError?.code).toBe('notification_action_failed');
  });

  it('drives the life cycle locally', () => {
    let s = notificationPreview(new URLSearchParams('')).snapshot;
    s = previewCommand(s, { kind: 'setHovering', hovering: true });
    expect([s.revision, s.progressRunning]).toEqual([2, false]);
    s = previewCommand(s, { kind: 'ready' });
    expect(s.revision).toBe(2);
    s = previewCommand(s, { kind: 'hidden' }); // not closing yet
    expect(s.revision).toBe(2);
    s = previewCommand(s, { kind: 'close' });
    expect([s.revision, s.status, s.progressVisible]).toEqual([3, 'closing', false]);
    s = previewCommand(s, { kind: 'hidden' });
    expect([s.revision, s.status, s.item, s.remainingMs]).toEqual([4, 'hidden', null, 0]);
  });

  it('hovering a persistent notice changes nothing', () => {
    const s = notificationPreview(new URLSearchParams('persistent=true')).snapshot;
    expect(previewCommand(s, { kind: 'setHovering', hovering: true })).toBe(s);
  });
});
