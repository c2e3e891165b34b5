import assert from 'node:assert/strict';
import { calls, waitForCall } from './helpers.mjs';

const WINDOW = { width: 392, height: 176 };

const notice = (over = {}, item = {}) => ({
  revision: 1,
  generation: 1,
  status: 'visible',
  item: {
    id: 'notification-1',
    title: 'Заголовок не показывается',
    message: 'Запись сохранена.',
    error: null,
    severity: 'info',
    persistent: false,
    action: null,
    ...item
  },
  totalDurationMs: 7000,
  remainingMs: 7000,
  progressVisible: true,
  progressRunning: true,
  ...over
});

const commandLog = (page) =>
  page.evaluate(() => __mockShell.calls.filter((c) => c.cmd !== 'get_notification_snapshot').map((c) => c.cmd));

export default (test) => {
  test('notification preview renders severity, message and countdown', async ({ page, url, shot }) => {
    await page.setViewportSize(WINDOW);
    for (const [severity, colour] of [
      ['info', 'rgb(85, 201, 167)'],
      ['warning', 'rgb(244, 191, 85)'],
      ['error', 'rgb(255, 138, 128)']
    ]) {
      await page.goto(`${url}/notification?severity=${severity}`);
      const card = page.getByTestId('notification-card');
      await card.waitFor();
      assert.equal(await card.getAttribute('data-severity'), severity);
      assert.equal(await page.getByTestId('notification-severity-icon').evaluate((el) => getComputedStyle(el).color), colour);
      assert.equal(
        await page.getByTestId('notification-message').innerText(),
        'Не удалось начать запись. Проверьте доступ к микрофону.'
      );
      assert.match(await card.innerText(), /Voxmerin/);
      // The countdown starts full and shrinks.
      const countdown = page.getByTestId('notification-countdown');
      assert.equal(await countdown.getAttribute('data-ratio'), '1');
      await page.waitForFunction(() => {
        const el = document.querySelector('[data-testid=notification-countdown]');
        return new DOMMatrix(getComputedStyle(el).transform).a < 0.99;
      });
      // An error notice without an error card is itself an alert; others have a polite status region.
      if (severity === 'error') assert.equal(await card.getAttribute('role'), 'alert');
      else assert.equal(await page.getByRole('status').innerText(), 'Не удалось начать запись. Проверьте доступ к микрофону.');
      await shot(`notification-${severity}`);
    }
    assert.equal(await page.title(), 'Voxmerin — уведомление');
  });

  test('notification preview: error cards, persistent notice and action error', async ({ page, url, shot }) => {
    await page.setViewportSize(WINDOW);
    await page.goto(`${url}/notification?structured_error=1`);
    await page.getByTestId('notification-card').waitFor();
    assert.match(
      await page.getByTestId('notification-message').innerText(),
      /Не удалось показать уведомление\.\s+Откройте главное окно Voxmerin\./
    );
    assert.equal(await page.getByTestId('notification-countdown').count(), 0);
    const requested = page.evaluate(
      () =>
        new Promise((resolve) => addEventListener('voxmerin-error-details-requested', (e) => resolve(e.detail), { once: true }))
    );
    await page.getByRole('button', { name: 'Подробнее' }).click();
    assert.equal((await requested).error.eventId, 'notification-fixture-event-id');
    await shot('notification-structured-error');

    await page.goto(`${url}/notification?structured_error=speech_not_detected`);
    await page.getByTestId('notification-card').waitFor();
    assert.match(await page.getByTestId('notification-message').innerText(), /Речь не обнаружена\./);
    assert.equal(await page.getByRole('button', { name: 'Подробнее' }).count(), 0);

    await page.goto(`${url}/notification?action=main&action_error=1`);
    await page.getByTestId('notification-card').waitFor();
    assert.match(await page.getByTestId('notification-message').innerText(), /Не удалось выполнить действие из уведомления\./);
    await shot('notification-action-error');

    await page.goto(`${url}/notification?long=true`);
    await page.getByTestId('notification-card').waitFor();
    await shot('notification-long');
  });

  test('notification preview drives its life cycle: size, action, closing, hidden', async ({ page, url, shot }) => {
    await page.setViewportSize(WINDOW);
    await page.addInitScript(() => {
      window.__events = [];
      for (const name of ['voxmerin-notification-resize', 'voxmerin-notification-activate']) {
        addEventListener(name, (e) => window.__events.push([name, e.detail]));
      }
    });
    await page.goto(`${url}/notification?action=update`);
    const card = page.getByTestId('notification-card');
    await card.waitFor();
    await page.waitForFunction(() => window.__events.length > 0);
    // Once the font has loaded the card may be measured again: the last size counts.
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(100);
    const [name, size] = await page.evaluate(() => window.__events.filter(([n]) => n === 'voxmerin-notification-resize').at(-1));
    assert.equal(name, 'voxmerin-notification-resize');
    assert.equal(size.id, 'fixture-1');
    const box = await card.boundingBox();
    assert.equal(size.height, Math.ceil(box.height));
    assert.ok(size.height >= 96);
    const link = page.getByTestId('notification-action');
    assert.equal((await link.innerText()).trim(), 'Перейти к обновлению 2026.912.286');
    await shot('notification-action');

    // The card background is a button as well.
    assert.equal(
      await page
        .getByRole('button', { name: 'Открыть уведомление: Не удалось начать запись. Проверьте доступ к микрофону.' })
        .count(),
      1
    );
    await link.click();
    await page.waitForFunction(() => window.__events.some(([n]) => n === 'voxmerin-notification-activate'));
    const activate = await page.evaluate(() => window.__events.find(([n]) => n === 'voxmerin-notification-activate')[1]);
    assert.deepEqual(activate, { type: 'openAppUpdate', version: '2026.912.286' });
    // closing fades the card out, then the page reports it hidden and the card goes away.
    await card.waitFor({ state: 'detached' });
  });

  test('notification in the shell: size and readiness per card', async ({ page, url, shell }) => {
    // As the native side sends it before the ready step: the countdown not yet running.
    await shell(`__mockShell.on('get_notification_snapshot', () => (${JSON.stringify(notice({ progressRunning: false }))}));`);
    await page.setViewportSize(WINDOW);
    await page.goto(`${url}/notification`);
    await page.getByTestId('notification-card').waitFor();
    await waitForCall(page, 'notification_ready');
    const [resize] = await calls(page, 'notification_resize');
    assert.equal(resize.id, 'notification-1');
    assert.equal(resize.generation, 1);
    assert.ok(Number.isInteger(resize.height) && resize.height >= 96);
    assert.deepEqual(await commandLog(page), ['notification_resize', 'notification_ready']);
    assert.deepEqual((await calls(page, 'notification_ready'))[0], { id: 'notification-1', generation: 1 });
    assert.doesNotMatch(await page.getByTestId('notification-card').innerText(), /Заголовок/);

    // The ready step's snapshot, with the window shown: the countdown runs, and
    // the first painted frame is reported, once.
    await page.evaluate((s) => __mockShell.emit('notification-state', s), notice({ revision: 2 }));
    await waitForCall(page, 'notification_painted');
    assert.deepEqual((await calls(page, 'notification_painted'))[0], { id: 'notification-1', generation: 1 });
    // A later snapshot of the same notice: ready again, no resize.
    await page.evaluate((s) => __mockShell.emit('notification-state', s), notice({ revision: 3, progressRunning: false }));
    await waitForCall(page, 'notification_ready', 3);
    assert.equal((await calls(page, 'notification_resize')).length, 1);
    assert.equal((await calls(page, 'notification_painted')).length, 1);
    // A lower revision is ignored.
    await page.evaluate((s) => __mockShell.emit('notification-state', s), notice({ revision: 1 }, { message: 'старое' }));
    // A taller message: one more resize without ready.
    await page.evaluate(() => {
      document
        .querySelector('[data-testid=notification-message]')
        .append(document.createElement('br'), 'вторая строка', document.createElement('br'), 'третья');
    });
    await waitForCall(page, 'notification_resize', 2);
    await page.waitForTimeout(100);
    assert.equal((await calls(page, 'notification_ready')).length, 3);
    // A new generation of the same id gets a new card: resize and ready again.
    await page.evaluate((s) => __mockShell.emit('notification-state', s), notice({ revision: 4, generation: 2 }));
    await waitForCall(page, 'notification_ready', 4);
    const resizes = await calls(page, 'notification_resize');
    assert.equal(resizes.at(-1).generation, 2);
    assert.deepEqual((await calls(page, 'notification_ready')).at(-1), { id: 'notification-1', generation: 2 });
  });

  test('notification in the shell: a long notice reports its whole height and shows its action once the window grows', async ({
    page,
    url,
    shell,
    baseline
  }) => {
    const message =
      'Не удалось обработать длинную запись. Проверьте подключение микрофона, освободите его в других приложениях и ' +
      'повторите попытку. Если ошибка повторится, сообщите код события службе поддержки.';
    await shell(
      `__mockShell.on('get_notification_snapshot', () => (${JSON.stringify(
        notice(
          { progressVisible: false },
          { message, severity: 'warning', persistent: true, action: { type: 'openAppUpdate', version: '2026.912.286' } }
        )
      )}));`
    );
    // A new window is 392 × 176: smaller than this notice.
    await page.setViewportSize(WINDOW);
    await page.goto(`${url}/notification`);
    const card = page.getByTestId('notification-card');
    await card.waitFor();
    await waitForCall(page, 'notification_ready');
    // The text may be measured once more when the font has loaded: the last size counts.
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(100);
    const { height } = (await calls(page, 'notification_resize')).at(-1);
    // The card's own height: its content and its 20 px padding, not the room left in the window.
    const natural = await card.evaluate((el) => Math.ceil(el.querySelector('.content').getBoundingClientRect().height + 40));
    assert.ok(Math.abs(height - natural) <= 1, `reported ${height}, the card needs ${natural}`);
    assert.ok(height > WINDOW.height - 32, `reported ${height}, the window has room for ${WINDOW.height - 32}`);
    // The native side sizes the window to the content plus the page's 16 px above and below.
    await page.setViewportSize({ width: WINDOW.width, height: Math.min(Math.max(height, 96), 360) + 32 });
    const box = await card.boundingBox();
    assert.equal(Math.ceil(box.height), height);
    assert.ok(box.y >= 16 && box.y < 17, `the card begins at ${box.y}`);
    const link = await page.getByTestId('notification-action').boundingBox();
    assert.ok(link.y + link.height <= box.y + box.height - 19, 'the action link is inside the card');
    await baseline('notification-long-action', undefined, { transparent: true });
  });

  test('notification in the shell: hover, close, fade-out and hidden', async ({ page, url, shell }) => {
    await shell(`__mockShell.on('get_notification_snapshot', () => (${JSON.stringify(notice({ generation: 4 }))}));`);
    await page.setViewportSize(WINDOW);
    await page.goto(`${url}/notification`);
    const card = page.getByTestId('notification-card');
    await card.waitFor();
    await waitForCall(page, 'notification_ready');
    await card.hover();
    await waitForCall(page, 'notification_hover_state');
    await page.mouse.move(1, 1);
    await waitForCall(page, 'notification_hover_state', 2);
    assert.deepEqual(await calls(page, 'notification_hover_state'), [
      { id: 'notification-1', generation: 4, hovering: true },
      { id: 'notification-1', generation: 4, hovering: false }
    ]);
    await page.getByRole('button', { name: 'Закрыть уведомление' }).click();
    await waitForCall(page, 'notification_close');
    assert.deepEqual((await calls(page, 'notification_close'))[0], { id: 'notification-1', generation: 4 });
    // The native side turns the notice to closing; the card fades and reports hidden.
    await page.evaluate(
      (s) => __mockShell.emit('notification-state', s),
      notice({ revision: 2, generation: 4, status: 'closing', progressVisible: false })
    );
    await waitForCall(page, 'notification_hidden');
    assert.deepEqual((await calls(page, 'notification_hidden'))[0], { id: 'notification-1', generation: 4 });
    assert.equal(await card.evaluate((el) => getComputedStyle(el).opacity), '0');
  });

  test('notification in the shell: close during the fade-out sends hidden', async ({ page, url, shell }) => {
    // A slow fade, so the button can be pressed before it ends.
    await shell(`
      __mockShell.on('get_notification_snapshot', () => (${JSON.stringify(notice({ progressVisible: false }))}));
      addEventListener('DOMContentLoaded', () => {
        const style = document.createElement('style');
        style.textContent = '[data-testid=notification-card].fading { transition-duration: 60s !important; }';
        document.head.append(style);
      });
    `);
    await page.setViewportSize(WINDOW);
    await page.goto(`${url}/notification`);
    const card = page.getByTestId('notification-card');
    await card.waitFor();
    await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-testid=notification-card]')).opacity === '1');
    await page.evaluate(
      (s) => __mockShell.emit('notification-state', s),
      notice({ revision: 2, status: 'closing', progressVisible: false })
    );
    await page.waitForFunction(() => document.querySelector('[data-testid=notification-card]').classList.contains('fading'));
    await page.waitForTimeout(100);
    assert.equal((await calls(page, 'notification_hidden')).length, 0);
    await page.getByRole('button', { name: 'Закрыть уведомление' }).dispatchEvent('click');
    await waitForCall(page, 'notification_hidden');
    assert.equal((await calls(page, 'notification_close')).length, 0);
  });

  test('notification in the shell: a failed close keeps the card with the error', async ({ page, url, shell, shot }) => {
    await shell(`
      __mockShell.on('get_notification_snapshot', () => (${JSON.stringify(notice({ progressVisible: false }))}));
      __mockShell.on('notification_close', () => {
        throw { code: 'notification_close_failed', kind: 'unexpected', message: 'Не удалось закрыть уведомление.', recovery: null, eventId: 'e-1' };
      });
      __mockShell.on('notification_activate', () => {
        throw { code: 'notification_stale', kind: 'expected', message: 'Уведомление уже закрыто.', recovery: null, eventId: null };
      });
    `);
    await page.setViewportSize(WINDOW);
    await page.goto(`${url}/notification`);
    await page.getByTestId('notification-card').waitFor();
    // progressRunning alone shows no countdown.
    assert.equal(await page.getByTestId('notification-countdown').count(), 0);
    await page.getByRole('button', { name: 'Закрыть уведомление' }).click();
    await page.getByTestId('notification-message').getByText('Не удалось закрыть уведомление.').waitFor();
    assert.match(await page.getByTestId('notification-message').innerText(), /Повторите действие\./);
    // A closing snapshot does not fade the card while the error is shown.
    await page.evaluate(
      (s) => __mockShell.emit('notification-state', s),
      notice({ revision: 2, status: 'closing', progressVisible: false })
    );
    await page.waitForTimeout(300);
    assert.equal(await page.getByTestId('notification-card').evaluate((el) => getComputedStyle(el).opacity), '1');
    assert.equal((await calls(page, 'notification_hidden')).length, 0);
    await shot('notification-close-failed');
  });

  test('notification in the shell: a stale action and a failed subscription', async ({ page, url, shell }) => {
    await shell(`
      __mockShell.on('get_notification_snapshot', () => (${JSON.stringify(notice({}, { action: { type: 'openSettings' }, persistent: true }))}));
      __mockShell.on('notification_activate', () => {
        throw { code: 'notification_stale', kind: 'expected', message: 'Уведомление уже закрыто.', recovery: null, eventId: null };
      });
      __mockShell.failListen.add('notification-state');
    `);
    await page.setViewportSize(WINDOW);
    await page.goto(`${url}/notification`);
    // The runtime error is shown on the notice card (load still worked).
    await page.getByTestId('notification-card').waitFor();
    await page.getByTestId('notification-message').getByText('Не удалось получать обновления.').waitFor();
    assert.match(await page.getByTestId('notification-message').innerText(), /Перезапустите Voxmerin\./);
    assert.equal(await page.getByRole('alert').getAttribute('data-error-code'), 'ipc_subscription_failed');
    await page.getByRole('button', { name: /^Открыть уведомление/ }).click();
    await page.getByTestId('notification-message').getByText('Уведомление уже закрыто.').waitFor();
    assert.match(await page.getByTestId('notification-message').innerText(), /Повторите действие\./);
    assert.deepEqual((await calls(page, 'notification_activate'))[0], { id: 'notification-1', generation: 1 });
  });

  test('notification in the shell: standalone error card without a notice', async ({ page, url, shell, shot }) => {
    await shell(`
      __mockShell.on('get_notification_snapshot', () => (${JSON.stringify({ ...notice(), status: 'hidden', item: null })}));
      __mockShell.failListen.add('notification-state');
    `);
    await page.setViewportSize(WINDOW);
    await page.goto(`${url}/notification`);
    const card = page.getByTestId('notification-error-card');
    await card.waitFor();
    assert.match(await card.innerText(), /Не удалось получать обновления\.\s+Перезапустите Voxmerin\./);
    // Only the global error's card has a close button.
    assert.equal(await page.getByRole('button', { name: 'Закрыть сообщение об ошибке' }).count(), 0);
    await shot('notification-runtime-error');
  });
};
