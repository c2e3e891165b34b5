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
    const loaded = await page.evaluate(async () =>
      (await document.fonts.load('16px "Inter Variable"', 'Привет')).map((f) => f.status)
    );
    assert.deepEqual(loaded, ['loaded']);
    assert.equal(
      await page.evaluate(() => getComputedStyle(document.documentElement).fontFamily),
      '"Inter Variable", sans-serif'
    );
    assert.equal(await page.locator('script[src^="http"], script[data-voxmerin-metrika]').count(), 0);
    assert.deepEqual(remote, []);
  });

  test('the small windows draw their text in the bundled Inter', async ({ page, url }) => {
    const client = await page.context().newCDPSession(page);
    for (const [path, selectors] of [
      [
        '/notification?severity=warning&action=main',
        ['[data-testid=notification-message]', '.notice-product', '[data-testid=notification-action]']
      ],
      ['/notification?structured_error=1', ['[data-testid=notification-message] [role=alert]', '[data-slot=error-details-link]']],
      ['/widget?widget_status=listening&widget_audio_mock=false', ['[data-testid=widget-label]', '.product']]
    ]) {
      await page.goto(`${url}${path}`);
      await page.locator(selectors[0]).waitFor();
      await page.evaluate(() => document.fonts.ready);
      await client.send('DOM.enable');
      await client.send('CSS.enable');
      const { root } = await client.send('DOM.getDocument');
      for (const selector of selectors) {
        const { nodeId } = await client.send('DOM.querySelector', { nodeId: root.nodeId, selector });
        assert.ok(nodeId, `${path}: no ${selector}`);
        // The fonts the text of the element (and its children) was actually drawn with.
        const nodes = [nodeId];
        const families = new Set();
        while (nodes.length) {
          const id = nodes.pop();
          const { fonts } = await client.send('CSS.getPlatformFontsForNode', { nodeId: id });
          for (const f of fonts) families.add(f.familyName);
          const { node } = await client.send('DOM.describeNode', { nodeId: id, depth: 1 });
          if (node.children) {
            for (const child of node.children) if (child.nodeId && child.nodeType === 1) nodes.push(child.nodeId);
          }
        }
        assert.deepEqual([...families], ['Inter'], `${path} ${selector}`);
      }
    }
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
    const raise = () =>
      page.evaluate(() =>
        setTimeout(() => {
          throw new RangeError('boom');
        })
      );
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
