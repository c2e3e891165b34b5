// The real reporting SDK behind our client: what reaches the event sanitiser.
import { describe, expect, it, vi } from 'vitest';
import { startClient } from '../../src/lib/errors/sentry-client';
import { sanitizeErrorChain } from '../../src/lib/errors/app-error';
import { sanitizeEvent } from '../../src/lib/errors/reporting';

describe('reporting client', () => {
  it('sends only the sanitised chain with our tags, through the sanitiser', async () => {
    const seen: Record<string, unknown>[] = [];
    // No server listens there: the transport fails quietly after the sanitiser ran.
    vi.stubGlobal(
      'fetch',
      vi.fn(() => Promise.reject(new Error('offline')))
    );
    const client = startClient(
      {
        dsn: 'http://public@127.0.0.1:9/7',
        environment: 'test',
        release: 'voxmerin-desktop@2026.1002.416',
        displayVersion: '2026.1002.416',
        buildNumber: '416'
      },
      (event) => {
        const clean = sanitizeEvent(event, null);
        seen.push(clean);
        return clean;
      }
    );
    const original = new TypeError('Cannot read properties of undefined (reading "token")', { cause: new Error('inner secret') });
    const id = client.capture(sanitizeErrorChain(original), { surface: 'widget', operation: 'widget_load' });
    expect(id).toMatch(/^[0-9a-f]{32}$/);
    await vi.waitFor(() => expect(seen).toHaveLength(1));
    const event = seen[0];
    expect(event).toMatchObject({ event_id: id, release: 'voxmerin-desktop@2026.1002.416', environment: 'test' });
    expect(event.tags).toMatchObject({
      runtime: 'svelte',
      surface: 'widget',
      operation: 'widget_load',
      display_version: '2026.1002.416',
      build_number: '416'
    });
    const values = (event.exception as { values: { type: string; value: string }[] }).values;
    expect(values.map((v) => [v.type, v.value])).toEqual([
      ['Error', 'Description hidden; unknown technical cause'],
      ['TypeError', 'Cannot access a property of null or undefined']
    ]);
    expect(JSON.stringify(event)).not.toMatch(/secret|token/);
    vi.unstubAllGlobals();
  });
});
