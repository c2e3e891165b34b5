import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ReplacementRule, ReplacementValidationIssue, ReplacementsSnapshot } from '../../../src/lib/ipc/contract';
import type { DesktopApi } from '../../../src/lib/main/desktop-api';
import { savePayload, withKind } from '../../../src/lib/main/autoreplace/model';
import { AutoreplaceState } from '../../../src/lib/main/autoreplace/state.svelte';

const rule = (id: string, patch: Partial<ReplacementRule> = {}): ReplacementRule => ({
  id,
  enabled: true,
  kind: 'phrase',
  trigger: `t-${id}`,
  replacement: `r-${id}`,
  flags: 'giu',
  ...patch
});

describe('what a save sends', () => {
  it('normalises phrases, forces breaks, keeps patterns and drops blank rules', () => {
    const payload = savePayload({
      enabled: true,
      items: [
        rule(' a ', { trigger: 'Добрый, день|добрый день|Привет!!  мир' }),
        rule('b', { kind: 'line', trigger: 'новая строка', replacement: 'что угодно' }),
        rule('c', { kind: 'paragraph', trigger: 'абзац', replacement: '' }),
        rule('d', { kind: 'regexp', trigger: '\\s+([,.])', replacement: '$1' }),
        rule('e', { trigger: '  ', replacement: ' ' })
      ]
    });
    expect(payload.items.map((r) => [r.id, r.trigger, r.replacement])).toEqual([
      ['a', 'Добрый день|Привет мир', 'r- a '],
      ['b', 'новая строка', '\n'],
      ['c', 'абзац', '\n\n'],
      ['d', '\\s+([,.])', '$1']
    ]);
  });

  it.each([
    ['phrase', 'regexp', '', '', 'giu'],
    ['punctuation', 'phrase', 'знак', '', ''],
    ['phrase', 'punctuation', 'знак', '.', ''],
    ['phrase', 'line', 'знак', '\n', '']
  ] as const)('a change from %s to %s', (from, to, trigger, replacement, flags) => {
    expect(withKind(rule('x', { kind: from, trigger: 'знак' }), to)).toMatchObject({ kind: to, trigger, replacement, flags });
  });
});

function harness(items: ReplacementRule[], issuesFor: (s: ReplacementsSnapshot) => ReplacementValidationIssue[] = () => []) {
  const saveReplacements = vi.fn(async (snapshot: ReplacementsSnapshot, generation: number) => ({
    replacements: JSON.parse(JSON.stringify(snapshot)) as ReplacementsSnapshot,
    importGeneration: generation
  }));
  const api = {
    getReplacements: async () => ({ replacements: { enabled: true, items: items.map((r) => ({ ...r })) }, importGeneration: 0 }),
    validateReplacements: vi.fn(async (snapshot: ReplacementsSnapshot) => issuesFor(snapshot)),
    saveReplacements
  } as unknown as DesktopApi;
  const state = new AutoreplaceState(api, false);
  return { state, api, saveReplacements };
}

const regexIssue = (s: ReplacementsSnapshot): ReplacementValidationIssue[] =>
  s.items.filter((r) => r.kind === 'regexp' && r.flags === 'gg').map((r) => ({ ruleId: r.id, kind: 'flags' }));

describe('AutoreplaceState', () => {
  afterEach(() => vi.useRealTimers());

  it('an enabled rule with bad flags is marked at load and holds back saves until switched off or fixed', async () => {
    vi.useFakeTimers();
    const h = harness([rule('a'), rule('re', { kind: 'regexp', trigger: '\\d+', flags: 'gg' })], regexIssue);
    await h.state.load();
    expect(h.state.issues).toEqual({ re: 'flags' });
    h.state.updateField('a', 'replacement', 'новая');
    await vi.advanceTimersByTimeAsync(600);
    expect(h.saveReplacements).not.toHaveBeenCalled();
    expect(h.state.dirty).toBe(true);
    // Typing in the rule drops its mark at once; the next validation decides again.
    h.state.updateField('re', 'flags', 'gi');
    expect(h.state.issues).toEqual({});
    await vi.advanceTimersByTimeAsync(600);
    expect(h.saveReplacements).toHaveBeenCalledTimes(1);
    expect(h.state.dirty).toBe(false);
  });

  it('switching the module off lets other changes save despite an issue', async () => {
    vi.useFakeTimers();
    const h = harness([rule('re', { kind: 'regexp', trigger: 'x', flags: 'gg' })], regexIssue);
    await h.state.load();
    h.state.setModuleEnabled(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.saveReplacements).toHaveBeenCalledTimes(1);
    expect(h.saveReplacements.mock.calls[0][0].enabled).toBe(false);
  });

  it('an untouched new rule goes without a save; a blank saved rule is dropped and saved before the window closes', async () => {
    vi.useFakeTimers();
    const h = harness([rule('a'), rule('blank', { trigger: '', replacement: '' })]);
    await h.state.load();
    const id = h.state.add() as string;
    expect(h.state.delete(id)).toBe('removed');
    expect(h.state.delete('a')).toBe('ask');
    await vi.advanceTimersByTimeAsync(600);
    expect(h.saveReplacements).not.toHaveBeenCalled();
    h.state.discardBlankRules();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.saveReplacements).toHaveBeenCalledTimes(1);
    expect(h.saveReplacements.mock.calls[0][0].items.map((r) => r.id)).toEqual(['a']);
  });

  it('takes a quick-add request once, only after loading and outside an import', async () => {
    vi.useFakeTimers();
    const h = harness([rule('a')]);
    const request = { id: 'q1', text: 'ошибочно' };
    expect(h.state.quickAdd(request, false)).toBeNull();
    await h.state.load();
    expect(h.state.quickAdd(request, true)).toBeNull();
    const id = h.state.quickAdd(request, false);
    expect(h.state.rules?.items[0]).toMatchObject({ id, trigger: 'ошибочно', replacement: 'ошибочно', kind: 'phrase' });
    expect(h.state.quickAdd(request, false)).toBeNull();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.saveReplacements).toHaveBeenCalledTimes(1);
  });

  it('edits during a save stay and are saved right after it', async () => {
    vi.useFakeTimers();
    const h = harness([rule('a')]);
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const plain = h.saveReplacements.getMockImplementation()!;
    h.saveReplacements.mockImplementationOnce(async (s, g) => {
      await gate;
      return plain(s, g);
    });
    await h.state.load();
    h.state.setRuleEnabled('a', false);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.state.saving).toBe(true);
    h.state.updateField('a', 'trigger', 'другой');
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.state.rules?.items[0].trigger).toBe('другой');
    expect(h.saveReplacements).toHaveBeenCalledTimes(2);
    expect(h.saveReplacements.mock.calls[1][0].items[0]).toMatchObject({ trigger: 'другой', enabled: false });
  });

  it('an unexpected save failure keeps the rules dirty and offers to save again', async () => {
    vi.useFakeTimers();
    const h = harness([rule('a')]);
    h.saveReplacements.mockRejectedValueOnce(new Error('locked'));
    await h.state.load();
    h.state.updateField('a', 'replacement', 'правка');
    await vi.advanceTimersByTimeAsync(600);
    expect(h.state).toMatchObject({ dirty: true, retry: true, error: { code: 'autoreplace_save_failed' } });
    expect(h.state.rules?.items[0].replacement).toBe('правка');
  });
});
