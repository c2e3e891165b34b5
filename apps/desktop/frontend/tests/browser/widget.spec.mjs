import assert from 'node:assert/strict';
import { waitForCall } from './helpers.mjs';
import { decodePng } from './baseline.mjs';

const WIDGET = { width: 332, height: 108 };
const ERROR_FORM = { width: 332, height: 180 };

const barLevels = (page) => page.$$eval('[data-testid=widget-bars] .bar', (bars) => bars.map((b) => Number(b.dataset.level)));

// The bars show new levels at most ten times a second: waits until the last
// ones read `expected`, then checks them (so a mismatch shows what they read).
async function expectLastBars(page, expected) {
  await page
    .waitForFunction(
      (expected) => {
        const levels = [...document.querySelectorAll('[data-testid=widget-bars] .bar')].map((b) => Number(b.dataset.level));
        return JSON.stringify(levels.slice(-expected.length)) === JSON.stringify(expected);
      },
      expected,
      { timeout: 5000 }
    )
    .catch(() => {});
  assert.deepEqual((await barLevels(page)).slice(-expected.length), expected);
}

const listening = (revision, streamId = 5, latestAudioLevel = null) => ({
  revision,
  status: 'listening',
  audioLevelStreamId: streamId,
  latestAudioLevel
});

export default (test) => {
  test('widget preview shows each state', async ({ page, url, shot }) => {
    await page.setViewportSize(WIDGET);
    for (const [status, label] of [
      ['preparing', 'Подготовка...'],
      ['listening', 'Слушаю...'],
      ['recognizing', 'Распознаю...'],
      ['ai-processing', 'Думаю...']
    ]) {
      await page.goto(`${url}/widget?widget_status=${status}&widget_audio_mock=false`);
      const widget = page.getByTestId('widget');
      await widget.waitFor();
      await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-testid=widget]')).opacity === '1');
      assert.equal(await page.getByTestId('widget-label').textContent(), label);
      assert.equal(await widget.getAttribute('data-status'), status);
      assert.equal(await page.locator('[data-testid=widget-bars] .bar').count(), 35);
      await shot(`widget-${status}`);
    }
    await page.goto(`${url}/widget`);
    assert.equal(await page.getByTestId('widget-label').textContent(), '');
    await page.waitForTimeout(250);
    assert.equal(await page.getByTestId('widget').evaluate((el) => getComputedStyle(el).opacity), '0');
    assert.equal(await page.title(), 'Voxmerin');
  });

  test('widget preview level and wave move the bars', async ({ page, url, shot }) => {
    await page.setViewportSize(WIDGET);
    await page.goto(`${url}/widget?widget_status=listening&widget_audio_mock=false&widget_level=0.7`);
    await page.getByTestId('widget-label').filter({ hasText: 'Слушаю...' }).waitFor();
    const levels = await barLevels(page);
    assert.equal(levels[34], 0.7);
    assert.ok(levels.slice(0, 34).every((l) => l === 0));

    await page.goto(`${url}/widget?widget_status=listening`);
    await page.waitForFunction(
      () => [...document.querySelectorAll('.bar')].filter((b) => Number(b.dataset.level) > 0).length > 5
    );
    await shot('widget-listening-mock');

    await page.goto(`${url}/widget?widget_status=recognizing`);
    await page.waitForFunction(() => [...document.querySelectorAll('.bar')].some((b) => b.dataset.level === '0.78'));
    const first = (await barLevels(page)).indexOf(0.78);
    await page.waitForFunction(
      (i) => [...document.querySelectorAll('.bar')].findIndex((b) => b.dataset.level === '0.78') > i + 2,
      first
    );
    const lit = (await barLevels(page)).filter((l) => l > 0);
    assert.ok(lit.length <= 5, `at most five bars in the crest, got ${lit}`);
    await shot('widget-recognizing-wave');
  });

  test('widget preview error form: details go to the main window, close dismisses', async ({ page, url, shot }) => {
    await page.setViewportSize(ERROR_FORM);
    await page.goto(`${url}/widget?widget_status=listening&widget_audio_mock=false&widget_error=1`);
    const error = page.getByTestId('widget-error');
    await error.waitFor();
    assert.equal(await page.getByTestId('widget-label').textContent(), 'Недоступно');
    const text = await error.textContent();
    assert.match(text, /В интерфейсе произошла непредвиденная ошибка\./);
    assert.match(text, /Перезапустите Voxmerin\./);
    assert.equal(await page.getByRole('alert').getAttribute('data-error-code'), 'widget_fixture_failed');
    await shot('widget-error');

    const requested = page.evaluate(
      () =>
        new Promise((resolve) => addEventListener('voxmerin-error-details-requested', (e) => resolve(e.detail), { once: true }))
    );
    await page.getByRole('button', { name: 'Подробнее' }).click();
    const detail = await requested;
    assert.equal(detail.id, 1);
    assert.equal(detail.error.code, 'widget_fixture_failed');
    assert.equal(detail.error.eventId, 'widget-fixture-event-id');
    assert.deepEqual(detail.details, {});

    await page.getByRole('button', { name: 'Закрыть сообщение об ошибке' }).click();
    await error.waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('widget-label').textContent(), 'Слушаю...');
  });

  test('widget error form keeps clean 24 px corners on a light desktop', async ({ page, url, baseline }) => {
    await page.setViewportSize(ERROR_FORM);
    await page.goto(`${url}/widget?widget_status=listening&widget_audio_mock=false&widget_error=1`);
    await page.getByTestId('widget-error').waitFor();
    await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-testid=widget]')).opacity === '1');
    // The window is transparent: its pixels are laid over a white desktop.
    const shot = decodePng(await page.screenshot({ omitBackground: true }));
    const luminance = (x, y) => {
      const i = (y * shot.width + x) * 4;
      const alpha = shot.rgba[i + 3] / 255;
      const over = (c) => alpha * c + (1 - alpha) * 255;
      return 0.2126 * over(shot.rgba[i]) + 0.7152 * over(shot.rgba[i + 1]) + 0.0722 * over(shot.rgba[i + 2]);
    };
    // The form covers 16..316 × 16..164. Ten pixels in from each corner lies
    // inside the 24 px rounding; two pixels in lies outside it.
    for (const [x, y] of [
      [26, 26],
      [305, 26],
      [26, 153],
      [305, 153],
      [166, 20],
      [166, 160],
      [20, 90],
      [312, 90]
    ]) {
      // Painted at 0.9 opacity: the dark body and its glow stay well below the white around.
      assert.ok(luminance(x, y) < 130, `(${x}, ${y}) shows the desktop through the form: ${luminance(x, y)}`);
    }
    for (const [x, y] of [
      [18, 18],
      [313, 18],
      [18, 161],
      [313, 161]
    ]) {
      assert.ok(luminance(x, y) > 200, `(${x}, ${y}) outside the rounding is painted: ${luminance(x, y)}`);
    }
    await baseline('widget-error-form', undefined, { transparent: true });
  });

  test("widget in the shell: shown while idle (the program's unseen first showing), it draws its pill once and goes back", async ({
    page,
    url,
    shell
  }) => {
    await shell(`
      __mockShell.on('get_widget_snapshot', () => ({ revision: 1, status: 'hidden', audioLevelStreamId: null, latestAudioLevel: null }));
    `);
    await page.setViewportSize(WIDGET);
    // What the page draws frame by frame, until it says it has drawn its visible look.
    await page.addInitScript(() => {
      window.__looks = [];
      const look = () => {
        const widget = document.querySelector('[data-testid=widget]');
        if (widget)
          window.__looks.push([getComputedStyle(widget).opacity, widget.querySelector('[data-testid=widget-label]').textContent]);
        if (!window.__VOXMERIN_WIDGET_WARMED_UP__) requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
    await page.goto(`${url}/widget`);
    await page.waitForFunction(() => window.__VOXMERIN_WIDGET_WARMED_UP__ === true);
    const looks = await page.evaluate(() => window.__looks);
    assert.ok(
      looks.some(([opacity, label]) => opacity === '1' && label === 'Подготовка...'),
      JSON.stringify(looks)
    );
    // Then idle again: transparent, no label.
    await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-testid=widget]')).opacity === '0');
    assert.equal(await page.getByTestId('widget-label').textContent(), '');
    assert.equal(
      await page
        .getByTestId('widget')
        .getAttribute('class')
        .then((c) => c.includes('visible')),
      false
    );
  });

  test('widget in the shell: channel levels move the bars in order', async ({ page, url, shell, shot }) => {
    await shell(`
      __mockShell.on('get_widget_snapshot', () => (${JSON.stringify(listening(3))}));
      __mockShell.on('register_widget_audio_level_channel', () => ({ registrationId: 11 }));
    `);
    await page.setViewportSize(WIDGET);
    await page.goto(`${url}/widget`);
    await page.getByTestId('widget-label').filter({ hasText: 'Слушаю...' }).waitFor();
    await waitForCall(page, 'register_widget_audio_level_channel');
    const channel = await page.evaluate(() => __mockShell.callsOf('register_widget_audio_level_channel').at(-1).channel);
    const id = Number(channel.split(':')[1]);
    assert.match(channel, /^__CHANNEL__:\d+$/);
    // Index 1 arrives before index 0; the page still applies them in order.
    await page.evaluate((id) => {
      __mockShell.channelSend(id, 1, { sequence: 2, streamId: 5, barLevel: 0.8, voiceActive: true });
      __mockShell.channelSend(id, 0, { sequence: 1, streamId: 5, barLevel: 0.3, voiceActive: true });
      __mockShell.channelSend(id, 2, { sequence: 3, streamId: 9, barLevel: 0.9, voiceActive: true });
      __mockShell.channelSend(id, 3, { sequence: 2, streamId: 5, barLevel: 0.9, voiceActive: true });
    }, id);
    await expectLastBars(page, [0, 0.3, 0.8]);
    const debug = await page.evaluate(() => window.__VOXMERIN_WIDGET_AUDIO_DEBUG__);
    assert.equal(debug.channelLevels, 4);
    assert.equal(debug.appliedChannelLevels, 2);
    assert.equal(debug.droppedLevels, 1);
    assert.equal(debug.staleLevels, 1);
    await shot('widget-shell-levels');

    // Recognising: the connection is torn down and the wave starts.
    await page.evaluate(() =>
      __mockShell.emit('widget-state', { revision: 4, status: 'recognizing', audioLevelStreamId: null, latestAudioLevel: null })
    );
    await page.getByTestId('widget-label').filter({ hasText: 'Распознаю...' }).waitFor();
    await waitForCall(page, 'unregister_widget_audio_level_channel');
    assert.deepEqual(await page.evaluate(() => __mockShell.callsOf('unregister_widget_audio_level_channel').at(-1)), {
      registrationId: 11
    });
    // A late channel message no longer reaches the bars.
    await page.evaluate((id) => __mockShell.channelSend(id, 4, { sequence: 9, streamId: 5, barLevel: 1, voiceActive: true }), id);
    assert.ok(!(await barLevels(page)).includes(1));
    assert.equal(await page.evaluate(() => __mockShell.callsOf('widget_set_error_mode').length), 0);
  });

  test('widget in the shell: event fallback, page-global bridge and snapshot global', async ({ page, url, shell }) => {
    await shell(`
      window.__VOXMERIN_WIDGET_PENDING_AUDIO_LEVEL__ = { sequence: 1, streamId: 5, barLevel: 0.4, voiceActive: true };
      window.__VOXMERIN_WIDGET_SNAPSHOT__ = ${JSON.stringify(listening(2))};
      __mockShell.on('get_widget_snapshot', () => (${JSON.stringify(listening(2))}));
      __mockShell.on('register_widget_audio_level_channel', () => { throw 'channel refused'; });
      // What the native side installs: delivers through the window event once the page is ready.
      window.__VOXMERIN_WIDGET_AUDIO_LEVEL__ = (sequence, streamId, barLevel, voiceActive, emittedAtMs) => {
        const sample = { sequence, streamId, barLevel, voiceActive, emittedAtMs };
        if (window.__VOXMERIN_WIDGET_AUDIO_LEVEL_READY__) dispatchEvent(new CustomEvent('voxmerin-widget-audio-level', { detail: sample }));
        else window.__VOXMERIN_WIDGET_PENDING_AUDIO_LEVEL__ = sample;
      };
    `);
    await page.setViewportSize(WIDGET);
    await page.goto(`${url}/widget`);
    await page.getByTestId('widget-label').filter({ hasText: 'Слушаю...' }).waitFor();
    // The pending sample written before the page was ready is applied and removed.
    await page.waitForFunction(() => document.querySelectorAll('.bar')[34].dataset.level === '0.4');
    assert.equal(await page.evaluate(() => '__VOXMERIN_WIDGET_PENDING_AUDIO_LEVEL__' in window), false);
    await page.waitForFunction(() => __mockShell.listening('widget-audio-level') === 1);
    await page.evaluate(() => {
      __mockShell.emit('widget-audio-level', { sequence: 2, streamId: 5, barLevel: 0.6, voiceActive: true });
      window.__VOXMERIN_WIDGET_AUDIO_LEVEL__(3, 5, 0.2, false, Date.now());
    });
    await expectLastBars(page, [0.4, 0.6, 0.2]);
    await page.waitForTimeout(900);
    assert.equal(await page.getByTestId('widget-error').count(), 0);
    const debug = await page.evaluate(() => window.__VOXMERIN_WIDGET_AUDIO_DEBUG__);
    assert.equal(debug.appliedEventLevels, 1);
    assert.equal(debug.appliedBridgeLevels, 2);
    assert.equal(debug.listenErrors, 1);
    assert.equal(debug.lastAppliedSource, 'bridge');

    // A snapshot announced through the page global and its window event.
    await page.evaluate(() => {
      window.__VOXMERIN_WIDGET_SNAPSHOT__ = {
        revision: 9,
        status: 'preparing',
        audioLevelStreamId: null,
        latestAudioLevel: null
      };
      dispatchEvent(new CustomEvent('voxmerin-widget-snapshot', { detail: null }));
    });
    await page.getByTestId('widget-label').filter({ hasText: 'Подготовка...' }).waitFor();
  });

  test('widget in the shell: delayed audio error and error mode', async ({ page, url, shell, shot }) => {
    await shell(`
      __mockShell.on('get_widget_snapshot', () => (${JSON.stringify(listening(2))}));
      __mockShell.on('register_widget_audio_level_channel', () => { throw 'channel refused'; });
      __mockShell.failListen.add('widget-audio-level');
    `);
    await page.setViewportSize(ERROR_FORM);
    await page.goto(`${url}/widget`);
    await page.getByTestId('widget-label').filter({ hasText: 'Слушаю...' }).waitFor();
    const started = Date.now();
    await page.getByTestId('widget-error').waitFor();
    assert.ok(Date.now() - started >= 600, 'the audio error waits about 800 ms');
    // Inside the shell the failed listen already is an AppError, which the fallback does not replace.
    assert.match(await page.getByTestId('widget-error').textContent(), /Не удалось получать обновления\./);
    assert.equal(await page.getByRole('alert').getAttribute('data-error-code'), 'ipc_subscription_failed');
    await waitForCall(page, 'widget_set_error_mode');
    assert.deepEqual(await page.evaluate(() => __mockShell.callsOf('widget_set_error_mode')), [{ enabled: true }]);
    await shot('widget-shell-audio-error');

    // The native side shows the details in the main window.
    await page.getByRole('button', { name: 'Подробнее' }).click();
    await waitForCall(page, 'request_error_details');
    const request = await page.evaluate(() => __mockShell.callsOf('request_error_details')[0]);
    assert.equal(request.error.code, 'ipc_subscription_failed');
    assert.equal(request.details, null);

    await page.getByRole('button', { name: 'Закрыть сообщение об ошибке' }).click();
    await waitForCall(page, 'widget_set_error_mode', 2);
    assert.deepEqual(await page.evaluate(() => __mockShell.callsOf('widget_set_error_mode')[1]), { enabled: false });
  });

  test('widget in the shell: unavailable when load and subscription fail; native dialog fallback', async ({
    page,
    url,
    shell,
    shot
  }) => {
    await shell(`
      __mockShell.on('get_widget_snapshot', () => { throw 'no snapshot'; });
      __mockShell.on('widget_set_error_mode', () => { throw 'window busy'; });
      __mockShell.failListen.add('widget-state');
    `);
    await page.setViewportSize(ERROR_FORM);
    await page.goto(`${url}/widget`);
    await page.getByTestId('widget-error').waitFor();
    // The load error is shown (the failed command already is an AppError) only because the subscription failed too.
    assert.match(await page.getByTestId('widget-error').textContent(), /Не удалось выполнить действие\./);
    await waitForCall(page, 'widget_present_error');
    const presented = await page.evaluate(() => __mockShell.callsOf('widget_present_error')[0].error);
    assert.equal(presented.code, 'ipc_transport_failed');
    assert.equal(presented.diagnostic.operation, 'ipc.widget.getSnapshot');
    // The main window could not be asked for the details: the link says so and can retry.
    await page.evaluate(() =>
      __mockShell.on('request_error_details', () => {
        throw 'main window gone';
      })
    );
    await page.getByRole('button', { name: 'Подробнее' }).click();
    await page.getByRole('button', { name: 'Не удалось открыть. Повторить' }).waitFor();
    // Failed polls repeat quickly (every 200 ms) while the event stream is missing.
    const before = await page.evaluate(() => __mockShell.callsOf('get_widget_snapshot').length);
    await page.waitForTimeout(700);
    const after = await page.evaluate(() => __mockShell.callsOf('get_widget_snapshot').length);
    assert.ok(after - before >= 2, `polled ${after - before} times`);
    await shot('widget-shell-unavailable');
  });

  test('widget in the shell: a failing poll with a working subscription shows nothing', async ({ page, url, shell }) => {
    await shell(`
      __mockShell.on('get_widget_snapshot', () => { throw 'no snapshot'; });
    `);
    await page.setViewportSize(WIDGET);
    await page.goto(`${url}/widget`);
    await waitForCall(page, 'get_widget_snapshot');
    await page.evaluate(() =>
      __mockShell.emit('widget-state', { revision: 1, status: 'preparing', audioLevelStreamId: null, latestAudioLevel: null })
    );
    await page.getByTestId('widget-label').filter({ hasText: 'Подготовка...' }).waitFor();
    await page.waitForTimeout(300);
    assert.equal(await page.getByTestId('widget-error').count(), 0);
  });
};
