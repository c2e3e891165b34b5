import { describe, expect, it } from 'vitest';
import { Analytics, counterIdOf, SCRIPT_MARK } from '../../../src/lib/main/analytics';
import { OPERATION_PARAMETERS, createShellDesktopApi, lazyDesktopApi } from '../../../src/lib/main/desktop-api';
import { FixtureDesktopApi } from '../../../src/lib/main/fixture/fixture-api';

describe('ShellDesktopApi', () => {
  it('the offline fixture answers every operation the shell sends', () => {
    const fixture = new FixtureDesktopApi(new URLSearchParams(), { target: new EventTarget(), session: null, document: null });
    const missing = Object.keys(OPERATION_PARAMETERS).filter(
      (operation) => typeof (fixture as unknown as Record<string, unknown>)[operation] !== 'function'
    );
    fixture.dispose();
    expect(missing).toEqual([]);
  });

  it.each([
    ['saveCommands', [{ enabled: true }, 3], { snapshot: { enabled: true }, expectedImportGeneration: 3 }],
    ['respondLegacyFolderPrompt', [true], { confirmed: true }],
    ['updateFileText', ['f1', 'текст'], { id: 'f1', text: 'текст' }],
    ['getOverview', [], undefined]
  ])('%s sends its parameters as one object', async (operation, values, expected) => {
    const sent: [string, unknown][] = [];
    const api = createShellDesktopApi(async (key, args) => void sent.push([key, args]) as never);
    await (api as unknown as Record<string, (...v: unknown[]) => Promise<unknown>>)[operation](...values);
    expect(sent).toEqual([[operation, expected]]);
  });

  it('the microphone test callback travels as a channel', async () => {
    let args: Record<string, unknown> | undefined;
    const api = createShellDesktopApi(async (_key, a) => void (args = a as Record<string, unknown>) as never);
    await api.testMicrophone(() => {});
    expect(JSON.parse(JSON.stringify(args))).toEqual({ onLevel: expect.stringMatching(/^__CHANNEL__:\d+$/) });
  });
});

describe('lazyDesktopApi', () => {
  it('loads the implementation once, on the first call, and forwards the arguments', async () => {
    let loads = 0;
    const api = lazyDesktopApi(async () => {
      loads += 1;
      return { getOverview: async () => 'overview', deleteHistoryItem: async (id: string) => `deleted ${id}` } as never;
    });
    expect(loads).toBe(0);
    const [a, b] = await Promise.all([api.getOverview(), api.deleteHistoryItem('h1')]);
    expect([a, b, loads]).toEqual(['overview', 'deleted h1', 1]);
  });
});

describe('Analytics', () => {
  const settings = {
    enabled: true,
    counterId: '123',
    scriptUrl: 'https://counter.example.test/tag.js',
    appVersion: '2026.1002.416'
  };

  function page() {
    const appended: Element[] = [];
    const doc = {
      head: {
        querySelector: (selector: string) =>
          appended.find((e) => selector.includes(SCRIPT_MARK) && e.hasAttribute(SCRIPT_MARK)) ?? null,
        appendChild: (e: Element) => appended.push(e)
      },
      createElement: () => {
        const attrs = new Map<string, string>();
        return {
          async: false,
          src: '',
          setAttribute: (k: string, v: string) => attrs.set(k, v),
          hasAttribute: (k: string) => attrs.has(k)
        };
      }
    } as unknown as Document;
    return { win: {} as { ym?: ((...a: unknown[]) => void) & { a?: unknown[][] } }, doc, appended };
  }

  it.each([
    [{ enabled: false }, null],
    [{ counterId: '' }, null],
    [{ counterId: '12x' }, null],
    [{ counterId: '9007199254740993' }, null],
    [{ scriptUrl: '' }, null],
    [{}, 123]
  ])('starts only with the switch, a safe counter id and a script: %j', (over, id) => {
    expect(counterIdOf({ ...settings, ...over })).toBe(id);
  });

  it('queues init, the first hit, the start goal, hits with referer and goals; the script is added once', () => {
    const { win, doc, appended } = page();
    const analytics = new Analytics(win, doc, settings);
    analytics.goal('recognition_completed');
    expect(analytics.start('help')).toBe(true);
    expect(analytics.start('help')).toBe(true);
    analytics.hit('overview');
    analytics.goal('file_transcription_batch_completed', { completed_count: 2, failed_count: 1 });
    expect(appended).toHaveLength(1);
    expect(win.ym?.a).toEqual([
      [
        123,
        'init',
        { clickmap: true, trackLinks: true, accurateTrackBounce: true, ecommerce: 'dataLayer', defer: true, sendTitle: false }
      ],
      [123, 'hit', '#/help'],
      [123, 'reachGoal', 'app_started', { app_version: '2026.1002.416' }],
      [123, 'hit', '#/', { referer: '#/help' }],
      [123, 'reachGoal', 'file_transcription_batch_completed', { completed_count: 2, failed_count: 1 }]
    ]);
  });

  it('sends nothing when it may not start', () => {
    const { win, doc, appended } = page();
    const analytics = new Analytics(win, doc, { ...settings, enabled: false });
    expect(analytics.start('overview')).toBe(false);
    analytics.hit('help');
    analytics.goal('recognition_completed');
    expect([win.ym, appended.length]).toEqual([undefined, 0]);
  });
});
