import assert from 'node:assert/strict';

export default (test) => {
  test('entry pages load only local files and the Inter font', async ({ page, url }) => {
    const remote = [];
    page.on('request', (r) => {
      if (!r.url().startsWith(url)) remote.push(r.url());
    });
    for (const [path, title] of [
      ['/', 'Voxmerin'],
      ['/widget', 'Voxmerin'],
      ['/notification', 'Voxmerin — уведомление']
    ]) {
      await page.goto(`${url}${path}`);
      await page.waitForFunction((t) => document.title === t, title);
      assert.equal(await page.getAttribute('html', 'lang'), 'ru');
      assert.equal(await page.getAttribute('body', 'data-sveltekit-preload-data'), 'hover');
    }
    await page.goto(`${url}/`);
    await page.getByTestId('main-window').waitFor();
    // The Cyrillic subset of the bundled font loads from the page's own files.
    const loaded = await page.evaluate(async () => (await document.fonts.load('16px "Inter Variable"', 'Привет')).map((f) => f.status));
    assert.deepEqual(loaded, ['loaded']);
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).fontFamily), '"Inter Variable", sans-serif');
    assert.equal(await page.locator('script[src^="http"], script[data-voxmerin-metrika]').count(), 0);
    assert.deepEqual(remote, []);
  });

  test('an unknown route shows the not-found card without details', async ({ page, url, shot }) => {
    await page.setViewportSize({ width: 800, height: 500 });
    await page.goto(`${url}/no-such-section`);
    const card = page.getByTestId('error-page');
    await card.waitFor();
    assert.equal(await page.title(), 'Voxmerin — ошибка');
    const text = await card.innerText();
    assert.match(text, /Не удалось открыть экран/);
    assert.match(text, /Этот раздел не найден\.\s+Вернитесь в главное окно\./);
    assert.equal(await page.getByRole('alert').getAttribute('data-error-code'), 'route_not_found');
    assert.equal(await page.getByRole('button', { name: 'Подробнее' }).count(), 0);
    await shot('error-page-404');
    await page.getByRole('button', { name: 'В главное окно' }).click();
    await page.getByTestId('main-window').waitFor();
  });

  test('an uncaught error becomes the global error of the page', async ({ page, url, shell, errors, shot }) => {
    await shell(`
      __mockShell.on('get_notification_snapshot', () => ({
        revision: 1, generation: 0, status: 'hidden', item: null,
        totalDurationMs: 0, remainingMs: 0, progressVisible: false, progressRunning: false
      }));
    `);
    await page.setViewportSize({ width: 392, height: 260 });
    await page.goto(`${url}/notification`);
    await page.waitForFunction(() => window.__mockShell.listening('notification-state') === 1);
    await page.evaluate(() => setTimeout(() => Promise.reject(new TypeError('secret detail of the user'))));
    const card = page.getByTestId('notification-error-card');
    await card.waitFor();
    assert.match(
      await card.innerText(),
      /В интерфейсе произошла непредвиденная ошибка\.\s+Повторите последнее действие\. Если ошибка повторится, перезапустите Voxmerin\./
    );
    assert.equal(await page.getByRole('alert').getAttribute('data-error-code'), 'frontend_global_unexpected');
    await shot('notification-global-error');
    // Details go to the main window through the native side, without the user's text.
    await page.getByRole('button', { name: 'Подробнее' }).click();
    await page.waitForFunction(() => __mockShell.callsOf('request_error_details').length === 1);
    const request = await page.evaluate(() => __mockShell.callsOf('request_error_details')[0]);
    assert.equal(request.error.diagnostic.operation, 'window.unhandledrejection');
    assert.deepEqual(request.error.diagnostic.causes, [{ category: 'frontend', kind: 'TypeError' }]);
    assert.doesNotMatch(JSON.stringify(request), /secret detail/);
    await page.getByRole('button', { name: 'Закрыть сообщение об ошибке' }).click();
    await card.waitFor({ state: 'detached' });
    errors.length = 0; // the rejection above was intended
  });

  test('the widget shows a page error, dismisses it and shows a new one', async ({ page, url, errors }) => {
    await page.setViewportSize({ width: 332, height: 180 });
    await page.goto(`${url}/widget?widget_status=preparing`);
    await page.getByTestId('widget-label').filter({ hasText: 'Подготовка...' }).waitFor();
    const raise = () => page.evaluate(() => setTimeout(() => { throw new RangeError('boom'); }));
    await raise();
    const error = page.getByTestId('widget-error');
    await error.waitFor();
    assert.equal(await page.getByRole('alert').getAttribute('data-error-code'), 'frontend_global_unexpected');
    await page.getByRole('button', { name: 'Закрыть сообщение об ошибке' }).click();
    await error.waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('widget-label').textContent(), 'Подготовка...');
    await raise();
    await error.waitFor();
    errors.length = 0; // raised on purpose
  });
};
