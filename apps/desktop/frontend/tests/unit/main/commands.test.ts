import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred } from './helpers';
import type { AiProviderTestResult, CommandsResult, CommandsSnapshot, VoiceCommand } from '../../../src/lib/ipc/contract';
import type { DesktopApi } from '../../../src/lib/main/desktop-api';
import { TRIGGER_NAME_LIMIT, commandIdErrors, keyChoice, triggerName, validateAi } from '../../../src/lib/main/commands/model';
import { CommandsSaver } from '../../../src/lib/main/commands/saver.svelte';
import { CommandsStore, type CommandsState } from '../../../src/lib/main/commands/store';
import { defaultAiSettings, normalizeTrigger } from '../../../src/lib/main/records';

const command = (id: string, patch: Partial<VoiceCommand> = {}): VoiceCommand => ({
  id,
  enabled: true,
  kind: 'keys',
  trigger: `фраза ${id}`,
  target: 'Enter',
  arguments: '',
  workingDirectory: null,
  ...patch
});
const snapshot = (items: VoiceCommand[]): CommandsSnapshot => ({ enabled: true, items, ai: defaultAiSettings() });
const answer = (commands: CommandsSnapshot, importGeneration = 0): CommandsResult => ({
  commands: JSON.parse(JSON.stringify(commands)),
  importGeneration
});

/** A store over a fake native side that stores what it is given. */
function harness(items: VoiceCommand[], overrides: Partial<DesktopApi> = {}) {
  let stored = snapshot(items);
  let generation = 0;
  const saveCommands = vi.fn(async (s: CommandsSnapshot, expected: number) => {
    if (expected !== generation)
      throw { code: 'configuration_changed', kind: 'expected', message: 'Команды изменились', recovery: null, eventId: null };
    stored = { ...s, items: s.items.map((i) => ({ ...i, trigger: normalizeTrigger(i.trigger) })) };
    return answer(stored, generation);
  });
  const api = {
    getCommands: vi.fn(async () => answer(stored, generation)),
    saveCommands,
    ...overrides
  } as unknown as DesktopApi;
  const store = new CommandsStore(api);
  let state!: CommandsState;
  store.subscribe((s) => (state = s));
  return {
    store,
    api,
    saveCommands,
    state: () => state,
    setGeneration: (g: number) => (generation = g)
  };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

describe('commands rules', () => {
  it.each([
    ['Нейросеть,|нейросеть|  Сделай   это!  ', 'Нейросеть|Сделай это'],
    ['знак вопроса | вопросительный знак', 'знак вопроса|вопросительный знак'],
    ['!!!|...', '']
  ])('normalises the trigger %j', (trigger, normalised) => {
    expect(normalizeTrigger(trigger)).toBe(normalised);
  });

  it('marks empty, blank and shared ids', () => {
    expect(commandIdErrors([command('a'), command(' a '), command('b'), command('  ')])).toEqual({
      a: 'У каждой команды должен быть уникальный ID.',
      ' a ': 'У каждой команды должен быть уникальный ID.',
      '  ': 'У каждой команды должен быть уникальный ID.'
    });
  });

  it('checks the AI settings: a test always needs address and model, a save of enabled settings all texts', () => {
    const draft = { ...defaultAiSettings(), trigger: ' ,| ', instruction: ' ' };
    expect(validateAi(draft, 'save')).toEqual({});
    expect(Object.keys(validateAi(draft, 'test'))).toEqual(['baseUrl', 'model']);
    expect(validateAi({ ...draft, enabled: true }, 'save')).toEqual({
      baseUrl: 'Укажите базовый URL провайдера.',
      model: 'Укажите модель.',
      trigger: 'Укажите хотя бы одну фразу запуска.',
      instruction: 'Укажите инструкцию по умолчанию.'
    });
  });

  it.each([
    ['', 'без фразы'],
    ['  \n ', 'без фразы'],
    ['открой  загрузки\n', 'открой загрузки'],
    ['слово '.repeat(6) + 'тест', 'слово слово слово слово слово слово тест'],
    ['слово '.repeat(10), 'слово слово слово слово слово слово…'],
    ['ж'.repeat(2000), 'ж'.repeat(39) + '…'],
    ['😀'.repeat(50), '😀'.repeat(39) + '…'],
    ['а'.repeat(39) + ' хвост', 'а'.repeat(39) + '…']
  ])('names the trigger %j in the controls as %j', (trigger, name) => {
    expect(triggerName({ trigger })).toBe(name);
    expect([...triggerName({ trigger })].length).toBeLessThanOrEqual(TRIGGER_NAME_LIMIT);
  });

  it('shows a stored key target as its list entry', () => {
    expect(keyChoice('ctrl+enter')).toBe('Ctrl+Enter');
    expect(keyChoice('Alt+F4')).toBe('Alt+F4');
  });
});

describe('CommandsStore and its autosave', () => {
  afterEach(() => vi.useRealTimers());

  it('typing saves once, 500 ms after the last change; a switch saves at once', async () => {
    vi.useFakeTimers();
    const h = harness([command('a')]);
    const saver = new CommandsSaver(h.store, false);
    await flush();
    for (const text of ['о', 'от', 'отк']) {
      h.store.updateCommand('a', { trigger: text });
      saver.schedule();
      await vi.advanceTimersByTimeAsync(300);
    }
    expect(h.saveCommands).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(200);
    expect(h.saveCommands).toHaveBeenCalledTimes(1);
    expect(h.state()).toMatchObject({ dirty: false, saving: false });
    h.store.setCommandEnabled('a', false);
    saver.schedule(0);
    await flush();
    expect(h.saveCommands).toHaveBeenCalledTimes(2);
    expect(h.saveCommands.mock.calls[1][0].items[0].enabled).toBe(false);
  });

  it('typing during a running save keeps the edits and saves once more at once', async () => {
    vi.useFakeTimers();
    const first = deferred<CommandsResult>();
    const h = harness([command('a')]);
    const saver = new CommandsSaver(h.store, false);
    await flush();
    const realSave = h.saveCommands.getMockImplementation()!;
    h.saveCommands.mockImplementationOnce(async (s, g) => {
      const result = await realSave(s, g);
      await first.promise;
      return result;
    });
    h.store.updateCommand('a', { trigger: 'первая' });
    const running = saver.saveNow();
    h.store.updateCommand('a', { trigger: 'первая и вторая' });
    saver.schedule();
    first.resolve(undefined as never);
    await running;
    expect(h.state()).toMatchObject({ dirty: true });
    expect(h.state().snapshot?.items[0].trigger).toBe('первая и вторая');
    await flush();
    expect(h.saveCommands).toHaveBeenCalledTimes(2);
    expect(h.saveCommands.mock.calls[1][0].items[0].trigger).toBe('первая и вторая');
    expect(h.state()).toMatchObject({ dirty: false });
  });

  it('two commands with one id are not sent and both are marked', async () => {
    vi.useFakeTimers();
    const h = harness([command('a'), command('b')]);
    await flush();
    h.store.updateCommand('b', { id: 'a' });
    expect(await h.store.save()).toBe('invalid');
    expect(h.saveCommands).not.toHaveBeenCalled();
    expect(h.state().commandErrors).toEqual({ a: 'У каждой команды должен быть уникальный ID.' });
    expect(h.state().error).toMatchObject({ code: 'commands_invalid', kind: 'expected', message: 'В командах есть ошибки.' });
  });

  it('a failed save keeps the edits, stays dirty and offers to save again', async () => {
    vi.useFakeTimers();
    const h = harness([command('a')]);
    h.saveCommands.mockRejectedValueOnce(new Error('disk full'));
    const saver = new CommandsSaver(h.store, false);
    await flush();
    h.store.updateCommand('a', { trigger: 'новая фраза' });
    await saver.saveNow();
    expect(h.state().snapshot?.items[0].trigger).toBe('новая фраза');
    expect(h.state()).toMatchObject({
      dirty: true,
      error: {
        code: 'commands_save_failed',
        recovery:
          'Файл настроек мог быть временно недоступен для записи. Закройте программы, которые могут блокировать файл, и повторите сохранение.'
      }
    });
    expect(saver.retry).toBe(true);
  });

  it('after an import a save answered with the older generation is refused and the list reloads', async () => {
    vi.useFakeTimers();
    const h = harness([command('a')]);
    await flush();
    h.store.updateCommand('a', { trigger: 'старое' });
    h.setGeneration(2);
    h.saveCommands.mockResolvedValueOnce(answer(snapshot([command('a', { trigger: 'старое' })]), 1));
    await h.store.refresh(2);
    h.store.updateCommand('a', { trigger: 'правка' });
    expect(await h.store.save()).toBe('failed');
    await flush();
    expect(h.state()).toMatchObject({ importGeneration: 2, dirty: false });
    expect(h.state().snapshot?.items[0].trigger).toBe('фраза a');
  });

  it('a kind change resets the action; a shell command loses its folder when it becomes a program', async () => {
    vi.useFakeTimers();
    const h = harness([command('a', { kind: 'shell', target: 'Get-Date', workingDirectory: 'C:\\w', arguments: 'x' })]);
    await flush();
    h.store.changeKind('a', 'program');
    expect(h.state().snapshot?.items[0]).toMatchObject({ kind: 'program', target: '', arguments: '', workingDirectory: null });
    h.store.changeKind('a', 'keys');
    expect(h.state().snapshot?.items[0]).toMatchObject({ kind: 'keys', target: 'Enter' });
    h.store.updateCommand('a', { workingDirectory: 'C:\\w' });
    expect(h.state().snapshot?.items[0].workingDirectory).toBeNull();
  });

  it('moves and reorders only within the list and only to a different permutation', async () => {
    vi.useFakeTimers();
    const h = harness([command('a'), command('b'), command('c')]);
    await flush();
    expect(h.store.moveCommand('a', -1)).toBe(false);
    expect(h.store.moveCommand('a', 1)).toBe(true);
    expect(h.state().snapshot?.items.map((i) => i.id)).toEqual(['b', 'a', 'c']);
    expect(h.store.reorderCommands(['b', 'a', 'c'])).toBe(false);
    expect(h.store.reorderCommands(['c', 'b'])).toBe(false);
    expect(h.store.reorderCommands(['c', 'b', 'x'])).toBe(false);
    expect(h.store.reorderCommands(['c', 'b', 'a'])).toBe(true);
  });

  it('AI settings: the trigger is normalised on apply, a test answer after a change is dropped', async () => {
    vi.useFakeTimers();
    const reply = deferred<AiProviderTestResult>();
    const h = harness([], { testAi: vi.fn(() => reply.promise) });
    await flush();
    h.store.beginAiEdit();
    h.store.updateAiDraft({
      enabled: true,
      baseUrl: ' https://ai.test/v1 ',
      model: ' m ',
      trigger: 'Нейросеть,|нейросеть|Сделай   это!'
    });
    const test = h.store.testAi();
    expect(h.state().aiTest).toEqual({ status: 'running' });
    h.store.updateAiDraft({ apiKey: 'k' });
    reply.resolve({
      status: 'failed',
      code: 'ai-http-401',
      title: 'Ключ не принят.',
      recovery: 'Проверьте API-ключ.',
      httpStatus: 401,
      raw: '{}'
    });
    await test;
    expect(h.state().aiTest).toBeNull();
    expect(h.store.applyAiDraft()).toBe(true);
    expect(h.state().snapshot?.ai).toMatchObject({
      baseUrl: 'https://ai.test/v1',
      model: 'm',
      trigger: 'Нейросеть|Сделай это',
      apiKey: 'k'
    });
    expect(h.state()).toMatchObject({ dirty: true, aiDraftDirty: false });
  });

  it('a reply whose keys come in another order changes nothing: no edit, no AI change to confirm', async () => {
    vi.useFakeTimers();
    const reversed = (value: unknown): unknown =>
      Array.isArray(value)
        ? value.map(reversed)
        : value !== null && typeof value === 'object'
          ? Object.fromEntries(
              Object.entries(value)
                .reverse()
                .map(([k, v]) => [k, reversed(v)])
            )
          : value;
    const h = harness([command('a')]);
    const realSave = h.saveCommands.getMockImplementation()!;
    h.saveCommands.mockImplementation(async (s, g) => reversed(await realSave(s, g)) as CommandsResult);
    const saver = new CommandsSaver(h.store, false);
    await flush();
    h.store.updateCommand('a', { trigger: 'новая' });
    h.store.beginAiEdit();
    await saver.saveNow();
    expect(h.state()).toMatchObject({ dirty: false, aiDraftDirty: false });
    h.store.updateCommand('a', { trigger: 'ещё' });
    h.store.updateAiDraft({ model: 'm' });
    h.store.updateAiDraft({ model: '' });
    await saver.saveNow();
    expect(h.state()).toMatchObject({ dirty: false, aiDraftDirty: false });
  });

  it('an AI test failure becomes an expected error with the provider texts', async () => {
    vi.useFakeTimers();
    const h = harness([], {
      testAi: async () => ({
        status: 'failed',
        code: 'ai-http-401',
        title: 'Ключ не принят.',
        recovery: 'Проверьте API-ключ.',
        httpStatus: 401,
        raw: 'denied'
      })
    });
    await flush();
    h.store.beginAiEdit();
    await h.store.testAi();
    expect(h.state().aiErrors).toEqual({ baseUrl: 'Укажите базовый URL провайдера.', model: 'Укажите модель.' });
    h.store.updateAiDraft({ baseUrl: 'u', model: 'm' });
    await h.store.testAi();
    expect(h.state().aiTest).toEqual({
      status: 'error',
      error: {
        code: 'ai-http-401',
        kind: 'expected',
        message: 'Ключ не принят.',
        recovery: 'Проверьте API-ключ.',
        eventId: null
      },
      httpStatus: 401,
      raw: 'denied'
    });
  });
});
