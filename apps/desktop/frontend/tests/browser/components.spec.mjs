import assert from 'node:assert/strict';

const log = (page) => page.evaluate(() => window.__log.slice());
const dialog = (page) => page.getByTestId('modal-dialog');

export default (test) => {
  test('modal dialog: buttons, busy primary, Escape and outside click, title bar', async ({ page, harness, shot }) => {
    await page.setViewportSize({ width: 900, height: 600 });
    await page.goto(harness('scenario=modal'));
    await dialog(page).waitFor();
    const box = page.getByRole('dialog');
    assert.equal((await box.getAttribute('aria-labelledby')) !== null, true);
    assert.equal(await page.getByRole('dialog', { name: 'Удалить историю?' }).count(), 1);
    assert.match(await dialog(page).innerText(), /Все записи будут удалены\.\nОтменить это нельзя\./);
    // Without fields the primary button takes the focus; secondary first, primary last.
    await page.waitForFunction(() => document.activeElement?.textContent?.trim() === 'Удалить');
    const labels = await page.locator('[data-slot=modal-actions] button').allInnerTexts();
    assert.deepEqual(
      labels.map((l) => l.trim()),
      ['Отмена', 'Удалить']
    );
    await shot('modal-dialog', dialog(page));

    // A press in the title bar neither closes the dialog nor is blocked by the backdrop.
    await page.getByText('title bar').click();
    assert.deepEqual(await log(page), ['titlebar']);
    assert.equal(await dialog(page).isVisible(), true);

    // Loading: busy primary keeps its label, Escape and outside clicks are ignored.
    await page.getByRole('button', { name: 'Удалить' }).click();
    const primary = page.locator('[data-primary]');
    assert.equal(await primary.getAttribute('aria-busy'), 'true');
    assert.equal((await primary.innerText()).trim(), 'Удалить');
    assert.equal(await primary.evaluate((el) => getComputedStyle(el).opacity), '1');
    assert.equal(await dialog(page).getAttribute('aria-busy'), 'true');
    assert.equal(await page.getByRole('button', { name: 'Отмена' }).getAttribute('aria-disabled'), 'true');
    await page.keyboard.press('Escape');
    await page.mouse.click(20, 580);
    await page.waitForTimeout(250);
    assert.equal(await dialog(page).isVisible(), true);
    assert.deepEqual(await log(page), ['titlebar', 'primary']);
  });

  test('modal dialog: Escape closes only with onclose, which runs after the animation', async ({ page, harness }) => {
    await page.setViewportSize({ width: 900, height: 600 });
    await page.goto(harness('scenario=modal&noclose=1'));
    await dialog(page).waitFor();
    await page.keyboard.press('Escape');
    await page.mouse.click(20, 580);
    await page.waitForTimeout(250);
    assert.equal(await dialog(page).isVisible(), true);
    await page.getByRole('button', { name: 'Отмена' }).click();
    await dialog(page).waitFor({ state: 'detached' });

    await page.goto(harness('scenario=modal'));
    await dialog(page).waitFor();
    await page.keyboard.press('Escape');
    await dialog(page).waitFor({ state: 'detached' });
    await page.waitForFunction(() => window.__log.includes('close'));

    await page.goto(harness('scenario=modal'));
    await dialog(page).waitFor();
    await page.mouse.click(20, 580);
    await dialog(page).waitFor({ state: 'detached' });
    assert.deepEqual(await log(page), ['close']);
  });

  test('modal dialog: focus with fields and a nested dialog', async ({ page, harness, shot }) => {
    await page.setViewportSize({ width: 900, height: 600 });
    await page.goto(harness('scenario=modal&field=1'));
    await dialog(page).waitFor();
    await page.waitForTimeout(100);
    // With a field and no initialFocus, the primary button is not focused.
    assert.notEqual(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Удалить');
    await page.goto(harness('scenario=modal&field=1&focus=first-field'));
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-testid') === 'field');
    await page.goto(harness('scenario=modal&field=1&focus=primary'));
    await page.waitForFunction(() => document.activeElement?.textContent?.trim() === 'Удалить');

    await page.getByRole('button', { name: 'nested' }).click();
    await page.getByRole('dialog', { name: 'Вложенный' }).waitFor();
    assert.equal(await page.getByTestId('modal-backdrop').count(), 1);
    await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-child-open]')).filter.includes('blur'));
    await shot('modal-nested');
  });

  test('action error dialog: details, copy, retry, dismissed error stays closed', async ({ page, harness, shot }) => {
    await page.setViewportSize({ width: 900, height: 600 });
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.goto(harness('scenario=action-error'));
    await page.getByRole('button', { name: 'error A' }).click();
    const box = page.getByRole('dialog');
    await box.waitFor();
    assert.equal(await page.getByRole('dialog', { name: 'Не удалось сохранить настройки' }).count(), 1);
    assert.match(await box.innerText(), /Причину определить не удалось\. Возможен временный сбой Voxmerin или Windows\./);
    await shot('action-error', box);

    await page.getByRole('button', { name: 'Подробнее' }).click();
    await page.getByRole('dialog', { name: 'Подробности' }).waitFor();
    const details = await box.innerText();
    assert.match(details, /Код операции: settings_save_failed/);
    assert.match(details, /ID события Sentry: evt-7/);
    assert.match(details, /HTTP 503/);
    assert.match(details, /Service Unavailable/);
    await page.getByRole('button', { name: 'Скопировать' }).click();
    await page.getByRole('button', { name: 'Скопировано' }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(
      copied,
      [
        'Не удалось сохранить настройки.',
        'Код операции: settings_save_failed',
        'ID события Sentry: evt-7',
        'HTTP: 503',
        'Service Unavailable'
      ].join('\n')
    );
    await page.getByRole('button', { name: 'Назад' }).click();
    await page.getByRole('button', { name: 'Повторить' }).click();
    await box.waitFor({ state: 'detached' });
    assert.deepEqual(await log(page), ['retry', 'close']);

    // The same error object again stays closed; a different one opens the dialog.
    await page.getByRole('button', { name: 'error A' }).click();
    await page.waitForTimeout(250);
    assert.equal(await page.getByRole('dialog').count(), 0);
    await page.getByRole('button', { name: 'error B' }).click();
    await page.getByRole('dialog').waitFor();
    await page.getByRole('button', { name: 'Закрыть' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });

    // An expected "cancelled" error offers no details.
    await page.getByRole('button', { name: 'cancelled' }).click();
    await page.getByRole('dialog').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Подробнее' }).count(), 0);
  });

  test('shared button: busy, disabled and disabled link', async ({ page, harness, shot }) => {
    await page.goto(harness('scenario=buttons'));
    const busy = page.getByRole('button', { name: 'Сохранение' });
    assert.equal(await busy.getAttribute('aria-busy'), 'true');
    assert.equal(await busy.evaluate((el) => getComputedStyle(el).opacity), '1');
    assert.equal(await busy.locator('[data-slot=spinner]').count(), 1);
    await busy.click({ force: true });
    const disabled = page.getByRole('button', { name: 'Нельзя' });
    assert.equal(await disabled.evaluate((el) => getComputedStyle(el).opacity), '0.58');
    await disabled.click({ force: true });
    await page.getByRole('button', { name: 'Можно' }).click();
    assert.deepEqual(await log(page), ['enabled clicked']);
    const link = page.getByText('Ссылка');
    assert.equal(await link.getAttribute('href'), null);
    assert.equal(await link.getAttribute('tabindex'), '-1');
    assert.equal(await link.getAttribute('role'), 'link');
    assert.equal(await page.locator('a[data-button-root] svg').count(), 1); // the external-link icon
    await shot('buttons', page.locator('main'));
  });

  test('shared button: the sizes are pixels, whatever the root font size', async ({ page, harness, baseline }) => {
    await page.setViewportSize({ width: 392, height: 900 });
    await page.goto(harness('scenario=button-sizes'));
    await page.locator('[data-probe=titlebar]').waitFor();
    // A narrow window has the smallest root font, 14 px (rem would shrink the buttons by 12.5 %).
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).fontSize), '14px');
    // size: [height, width (square sizes) or horizontal padding, text size, icon size, gap]
    const expected = {
      xs: [28, 10, 12, 12, 6],
      sm: [32, 12, 14, 16, 6],
      md: [36, 16, 14, 16, 6],
      compact: [36, 12, 14, 16, 6],
      header: [38, 16, 14, 16, 6],
      dialog: [39, 17, 14, 16, 6],
      'dialog-action': [42, 16, 14, 16, 8],
      lg: [40, 20, 14, 16, 6],
      xl: [44, 20, 14, 16, 6],
      'icon-xs': [28, 28, 14, 12, 6],
      'icon-inline': [20, 20, 14, 16, 6],
      'icon-sm': [32, 32, 14, 16, 6],
      'icon-action': [34, 34, 14, 16, 6],
      icon: [36, 36, 14, 16, 6],
      'icon-lg': [40, 40, 14, 16, 6],
      'icon-xl': [44, 44, 14, 16, 6],
      titlebar: [30, 44, 14, 16, 6]
    };
    const measured = await page.evaluate((sizes) => {
      const out = {};
      for (const size of sizes) {
        const el = document.querySelector(`[data-probe="${size}"]`);
        const style = getComputedStyle(el);
        const box = el.getBoundingClientRect();
        const square = size.startsWith('icon') || size === 'titlebar';
        out[size] = [
          box.height,
          square ? box.width : parseFloat(style.paddingLeft),
          parseFloat(style.fontSize),
          el.querySelector('svg').getBoundingClientRect().width,
          parseFloat(style.columnGap)
        ];
      }
      return out;
    }, Object.keys(expected));
    assert.deepEqual(measured, expected);
    await baseline('button-sizes', page.locator('main'));
  });

  test('error feedback opens the details dialog with its copy button', async ({ page, harness, shot }) => {
    await page.setViewportSize({ width: 900, height: 600 });
    await page.goto(harness('scenario=details'));
    assert.match(await page.getByRole('alert').innerText(), /Не удалось сохранить настройки\.\s+Повторите действие\./);
    await page.getByRole('button', { name: 'Подробнее' }).click();
    const box = page.getByRole('dialog', { name: 'Подробности' });
    await box.waitFor();
    assert.match(await box.innerText(), /HRESULT: 0x80070005 \(-2147024891\)/);
    assert.equal(await page.getByRole('button', { name: 'Скопировать' }).count(), 1);
    await shot('error-details-dialog', box);
    await page.getByRole('button', { name: 'Закрыть' }).click();
    await box.waitFor({ state: 'detached' });
  });

  test('switch, select, progress, tooltip and scroll-reactive header', async ({ page, harness, shot }) => {
    await page.setViewportSize({ width: 600, height: 600 });
    await page.goto(harness('scenario=controls'));
    await page.getByRole('switch', { name: 'Переключатель' }).click();
    assert.equal(await page.getByTestId('checked').innerText(), 'true');
    await page.getByRole('combobox', { name: 'Микрофон' }).click();
    await page.getByRole('option', { name: 'Микрофон 2' }).click();
    assert.equal(await page.getByTestId('selected').innerText(), 'Микрофон 2');
    const indicator = page.locator('[role=progressbar] > div');
    assert.match(await indicator.getAttribute('style'), /translateX\(-75%\)/);
    await page.getByText('подсказка').hover();
    await page.getByText('Текст подсказки').waitFor();
    await shot('controls');

    const header = page.getByTestId('header');
    const scroller = page.getByTestId('scroller');
    await page.waitForFunction(() => document.querySelector('[data-testid=scroller]').style.scrollbarGutter === 'stable');
    assert.equal(await header.getAttribute('data-scrolled'), null);
    await scroller.evaluate((el) => (el.scrollTop = 50));
    await page.waitForFunction(() => document.querySelector('[data-testid=header]').hasAttribute('data-scrolled'));
    // A hidden section keeps its state until it is shown again.
    await page.getByRole('button', { name: 'toggle section' }).click();
    await page.waitForTimeout(100);
    assert.equal(await header.getAttribute('data-scrolled'), '');
  });
};
