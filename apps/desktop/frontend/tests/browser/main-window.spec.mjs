import assert from 'node:assert/strict';
import {
  NBSP,
  activeSection,
  calls,
  dialogNamed,
  dispatch,
  fixtureEvents,
  nav,
  openMain,
  seen,
  waitForCall
} from './helpers.mjs';

const statistics = (page) => page.getByTestId('overview-statistics');
const cardTexts = (page) =>
  page.$$eval('[data-testid=overview-card]', (cards) => cards.map((c) => c.innerText.replace(/[ \t\n]+/g, ' ').trim()));
const waitLoaded = (page) =>
  page.waitForFunction(() => document.querySelector('[data-testid=overview-statistics]')?.getAttribute('aria-busy') === 'false');

export default (test) => {
  test('main window: overview with the fixture data, the guide and the window title', async (h) => {
    const { page, baseline } = h;
    await openMain(h);
    await waitLoaded(page);
    assert.equal(await page.title(), 'Voxmerin');
    assert.equal(await page.getByTestId('titlebar-title').textContent(), 'Voxmerin');
    assert.equal(await page.getByTestId('main-content').getAttribute('data-file-drop-enabled'), 'false');
    assert.deepEqual(await cardTexts(page), [
      'Слов сегодня 286 слов',
      `Всего надиктовано 12${NBSP}480 слов`,
      'Скорость диктовки 120 слова в минуту'
    ]);
    assert.match(
      await page.getByTestId('overview-speed-card').innerText(),
      /Вы работаете быстрее!\s+Ваша скорость диктовки в 3 раза выше, чем средняя скорость печати на клавиатуре\. Это экономит вам часы драгоценного времени каждый месяц!/
    );
    const guide = await page.getByTestId('overview-guide').innerText();
    assert.match(guide, /Нажмите и говорите\s+Зажмите\s+Ctrl\+Space\s+и начните говорить\./);
    assert.match(guide, /Отпустите для вставки/);
    assert.match(guide, /Для более подробной информации перейдите в раздел Как пользоваться\?/);
    await baseline('main-overview');

    // The visual reference data: toggle mode, no title bar.
    await openMain(h, 'visual_fixture=1');
    await waitLoaded(page);
    assert.equal(await page.getByTestId('desktop-titlebar').count(), 0);
    assert.deepEqual(await cardTexts(page), [
      'Слов сегодня 874 слова',
      `Всего надиктовано 57${NBSP}372 слова`,
      'Скорость диктовки 124 слова в минуту'
    ]);
    assert.match(await page.getByTestId('overview-speed-card').innerText(), /в 3\.1 раза выше/);
    assert.match(
      await page.getByTestId('overview-guide').innerText(),
      /Начните диктовку\s+Нажмите\s+Ctrl\+Space[\s\S]*Нажмите ещё раз для вставки/
    );
    await baseline('main-overview-visual');
  });

  test('overview: loading, empty statistics and failed reads', async (h) => {
    const { page, baseline } = h;
    await openMain(h, 'overview_load_delay=600000');
    await statistics(page).waitFor();
    assert.equal(await statistics(page).getAttribute('aria-busy'), 'true');
    assert.deepEqual(await cardTexts(page), ['Слов сегодня —', 'Всего надиктовано —', 'Скорость диктовки —']);
    assert.equal(await page.getByRole('button', { name: 'Сбросить статистику' }).getAttribute('aria-disabled'), 'true');
    await baseline('main-overview-loading');

    await openMain(h, 'overview_state=empty');
    await waitLoaded(page);
    assert.deepEqual(await cardTexts(page), [
      'Слов сегодня 0 слов',
      'Всего надиктовано 0 слов',
      'Скорость диктовки 0 слова в минуту'
    ]);
    assert.equal(await page.getByTestId('overview-speed-card').count(), 0);
    await baseline('main-overview-empty');

    // A failed statistics read: the fallback texts, no numbers, retry reads again.
    await openMain(h, 'overview_state=error');
    const failed = dialogNamed(page, 'Не удалось загрузить статистику');
    await failed.waitFor();
    assert.match(
      await failed.innerText(),
      /Файл статистики мог быть временно недоступен или повреждён\. Перезапустите Voxmerin и повторите загрузку\./
    );
    assert.deepEqual(await cardTexts(page), ['Слов сегодня —', 'Всего надиктовано —', 'Скорость диктовки —']);
    await baseline('main-overview-error');
    await failed.getByRole('button', { name: 'Повторить' }).click();
    await failed.waitFor();

    // A failed home read with working statistics: the numbers, the home error, the default guide.
    await openMain(h, 'home_error=1&visual_fixture=1');
    const homeFailed = dialogNamed(page, 'Не удалось загрузить состояние диктовки');
    await homeFailed.waitFor();
    assert.deepEqual((await cardTexts(page))[0], 'Слов сегодня 874 слова');
    assert.match(await page.getByTestId('overview-guide').innerText(), /Нажмите и говорите\s+Зажмите\s+Ctrl\+Space/);
  });

  test('overview: reset of the statistics, and a failed reset keeps the dialog', async (h) => {
    const { page, baseline } = h;
    await openMain(h);
    await waitLoaded(page);
    await page.getByRole('button', { name: 'Сбросить статистику' }).click();
    const dialog = dialogNamed(page, 'Сбросить статистику?');
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /Это обнулит общие показатели и дневные значения\. Действие нельзя отменить\./);
    await baseline('main-overview-reset-dialog');
    await dialog.getByRole('button', { name: 'Сбросить' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.waitForFunction(() => !document.querySelector('[data-testid=overview-speed-card]'));
    assert.deepEqual(await cardTexts(page), [
      'Слов сегодня 0 слов',
      'Всего надиктовано 0 слов',
      'Скорость диктовки 0 слова в минуту'
    ]);

    await openMain(h, 'overview_reset_error=1');
    await waitLoaded(page);
    await page.getByRole('button', { name: 'Сбросить статистику' }).click();
    await dialog.getByRole('button', { name: 'Сбросить' }).click();
    await dialog.getByText('Не удалось сбросить статистику.').waitFor();
    assert.match(await dialog.innerText(), /Попробуйте ещё раз\./);
    assert.equal(await dialog.locator('[data-icon=error]').count(), 1);
    await baseline('main-overview-reset-failed', page.getByTestId('modal-dialog'));
    // Pressing again tries again; cancel closes.
    await dialog.getByRole('button', { name: 'Сбросить' }).click();
    await dialog.getByText('Не удалось сбросить статистику.').waitFor();
    await dialog.getByRole('button', { name: 'Отмена' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal((await cardTexts(page))[0], 'Слов сегодня 286 слов');
  });

  test('overview in the shell: events reload, a failed subscription, a later failed read keeps the numbers', async (h) => {
    const { page } = h;
    await openMain(h, '', { shell: `__mockShell.failListen.add('desktop-home-changed');` });
    // The command layer's own error, with the overview's recovery filled in.
    const subscription = dialogNamed(page, 'Не удалось получать обновления');
    await subscription.waitFor();
    assert.match(
      await subscription.innerText(),
      /Связь с фоновой частью Voxmerin прервалась\. Закройте и снова откройте окно приложения\./
    );
    assert.match(await page.getByTestId('overview-guide').innerText(), /Начните диктовку\s+Нажмите\s+Ctrl\+Alt\+D/);
    assert.equal((await cardTexts(page))[1], 'Всего надиктовано 21 слово');
    // The recognition event still reloads.
    await page.evaluate(() => {
      window.__overview = { ...window.__overview, totalWords: 22 };
      __mockShell.emit('desktop-recognition-completed', { text: '' });
    });
    await page.waitForFunction(
      () => document.querySelectorAll('[data-testid=overview-card] [data-slot=value]')[1]?.textContent.trim() === '22'
    );
    // "Обновить вручную" reloads without subscribing again; a failed read keeps the numbers.
    await page.evaluate(() => (window.__overviewFails = true));
    await subscription.getByRole('button', { name: 'Обновить вручную' }).click();
    const failed = dialogNamed(page, 'Файл статистики недоступен');
    await failed.waitFor();
    assert.equal((await cardTexts(page))[1], 'Всего надиктовано 22 слова');
    assert.equal(await page.evaluate(() => __mockShell.listening('desktop-home-changed')), 0);
  });

  test('navigation by mouse and keyboard, lazy sections and section requests', async (h) => {
    const { page, baseline } = h;
    await openMain(h);
    await waitLoaded(page);
    const labels = await page.getByRole('navigation', { name: 'Разделы' }).getByRole('button').allInnerTexts();
    assert.deepEqual(
      labels.map((l) => l.trim()),
      ['Обзор', 'История', 'Команды', 'Автозамена', 'Аудио и видео', 'Настройки', 'Как пользоваться?']
    );
    assert.equal(await page.locator('[data-section-host=commands]').count(), 0);
    for (const [name, id, heading] of [
      ['Команды', 'commands', 'Команды'],
      ['Аудио и видео', 'files', 'Распознавание аудио и видео'],
      ['Настройки', 'settings', 'Настройки приложения'],
      ['Как пользоваться?', 'help', 'Как пользоваться?']
    ]) {
      await nav(page, name).click();
      assert.equal(await activeSection(page), id);
      assert.equal(await nav(page, name).getAttribute('aria-current'), 'page');
      assert.equal(await page.locator(`[data-section-host=${id}] h1`).innerText(), heading);
      assert.equal(await page.locator('[data-section-host]:not([hidden])').count(), 1);
    }
    // Lazy sections stay mounted once visited; the overview kept its numbers while hidden.
    assert.equal(await page.locator('[data-section-host=commands]').count(), 1);
    assert.equal(await page.locator('[data-section-host=autoreplace]').count(), 0);
    await baseline('main-help');

    // Keyboard: Tab moves along the entries, Enter and Space select.
    await nav(page, 'Обзор').focus();
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    assert.equal(await activeSection(page), 'history');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.press(' ');
    assert.equal(await activeSection(page), 'autoreplace');
    assert.equal(await page.locator('[data-section-host=autoreplace]').count(), 1);
    await nav(page, 'Обзор').click();
    assert.equal((await cardTexts(page))[0], 'Слов сегодня 286 слов');

    // The overview's links, and the profile shortcut.
    await page.getByRole('button', { name: 'История', exact: true }).last().click();
    assert.equal(await activeSection(page), 'history');
    await page.getByRole('button', { name: 'Импорт и экспорт настроек' }).click();
    const settings = page.locator('[data-section-host=settings]');
    assert.equal(await activeSection(page), 'settings');
    assert.equal(await settings.getAttribute('data-settings-focus-target'), 'profile');

    // desktop-section-requested as a window event.
    const request = (detail) => dispatch(page, 'voxmerin-desktop-section-requested', detail);
    const token = () => settings.getAttribute('data-settings-focus-token');
    await request({ section: 'history', settingsTarget: null });
    assert.equal(await activeSection(page), 'history');
    await request({ section: 'settings', settingsTarget: 'hotkey' });
    assert.equal(await activeSection(page), 'settings');
    assert.deepEqual([await settings.getAttribute('data-settings-focus-target'), await token()], ['hotkey', '2']);
    await request({ section: 'settings', settingsTarget: 'hotkey' });
    assert.equal(await token(), '3');
    await request({ section: 'settings', settingsTarget: null });
    await request({ section: 'nowhere', settingsTarget: null });
    assert.deepEqual([await activeSection(page), await token()], ['settings', '3']);

    // The page parameter picks the first section.
    await openMain(h, 'section=files');
    assert.equal(await activeSection(page), 'files');
    await openMain(h, 'section=nowhere');
    assert.equal(await activeSection(page), 'overview');
    await openMain(h, 'section=settings');
    assert.equal(await page.locator('[data-section-host=settings]').count(), 1);
  });

  test('help: settings links focus their target, system links open targets', async (h) => {
    const { page } = h;
    await openMain(h, 'section=help');
    await fixtureEvents(page, 'voxmerin-desktop-system-target-opened-fixture');
    const help = page.getByTestId('help-content');
    const settings = page.locator('[data-section-host=settings]');
    const links = await help
      .locator('[data-link-target]')
      .evaluateAll((els) => els.map((e) => [e.textContent.trim(), e.dataset.linkTarget, e.dataset.linkStyle]));
    assert.deepEqual(links, [
      ['настройках', 'microphone-test', 'link'],
      ['настройках', 'hotkey', 'link'],
      ['перезапустите Voxmerin от имени администратора', 'restartAsAdmin', 'action'],
      ['настройках', 'hotkey', 'link'],
      ['параметрах записи', 'microphone', 'link'],
      ['истории', 'history', 'link'],
      ['настройки', 'microphone-test', 'link'],
      ['параметры записи', 'microphone', 'link'],
      ['настройках', 'microphone-optimization', 'link'],
      ['перезапустите Voxmerin', 'restart', 'action'],
      ['официального сайта', 'website', 'external'],
      ['откройте логи', 'logs', 'link'],
      ['параметры конфиденциальности', 'microphonePrivacy', 'link'],
      ['настройках', 'microphone', 'link'],
      ['перезапустить приложение', 'restart', 'action'],
      ['параметры конфиденциальности', 'microphonePrivacy', 'link'],
      ['директорию с логами', 'logs', 'link']
    ]);
    assert.match(
      await help.innerText(),
      /Горячая клавиша не срабатывает\. Смените комбинацию клавиш в настройках и попробуйте сменить режим активации: «Зажми и говори» или «Свободные руки»\. Если нужное поле ввода открыто от имени администратора, перезапустите Voxmerin от имени администратора\./
    );
    // Every settings link selects Settings and focuses its target, again and again.
    let expectedToken = 0;
    for (const index of [0, 1, 8]) {
      await nav(page, 'Как пользоваться?').click();
      await help.locator('[data-link-target]').nth(index).click();
      expectedToken += 1;
      assert.equal(await activeSection(page), 'settings');
      assert.equal(await settings.getAttribute('data-settings-focus-token'), String(expectedToken));
      assert.equal(await settings.getAttribute('data-settings-focus-target'), links[index][1]);
    }
    await nav(page, 'Как пользоваться?').click();
    await help.locator('[data-link-target=history]').click();
    assert.equal(await activeSection(page), 'history');
    await nav(page, 'Как пользоваться?').click();
    await page.getByRole('button', { name: 'Открыть подробную инструкцию' }).click();
    await help.locator('[data-link-target=restart]').first().click();
    await page.getByRole('button', { name: 'Telegram' }).click();
    await page.getByRole('button', { name: 'ВКонтакте' }).click();
    assert.deepEqual(
      (await seen(page, 'voxmerin-desktop-system-target-opened-fixture')).map((d) => d.target),
      ['help', 'restart', 'socialTelegram', 'socialVk']
    );
  });

  test('help in the shell: a system target that fails shows the banner, whose retry opens it again', async (h) => {
    const { page, baseline } = h;
    await openMain(h, 'section=help', {
      shell: `__mockShell.on('desktop_open_system_target', () => { throw { code: 'system_target_open_failed', kind: 'unexpected',
        message: 'Не удалось открыть системный раздел.', recovery: 'Попробуйте ещё раз.', eventId: 'evt-3' }; });`
    });
    await page.getByTestId('help-content').locator('[data-link-target=logs]').first().click();
    const banner = page.getByTestId('action-error-banner');
    await banner.waitFor();
    assert.match(await banner.innerText(), /Не удалось открыть системный раздел\.\s+Попробуйте ещё раз\./);
    await baseline('main-action-error-banner', banner);
    await banner.getByRole('button', { name: 'Повторить' }).click();
    await waitForCall(page, 'desktop_open_system_target', 2);
    assert.deepEqual(await calls(page, 'desktop_open_system_target'), [{ target: 'logs' }, { target: 'logs' }]);
    await banner.getByRole('button', { name: 'Закрыть сообщение об ошибке' }).click();
    await banner.waitFor({ state: 'detached' });
  });

  test('update panel: a check that finds nothing, the unavailable service, a failed state', async (h) => {
    const { page, baseline } = h;
    await openMain(h);
    const button = page.getByTestId('update-button');
    assert.equal(await button.getAttribute('title'), 'Проверить обновления');
    await button.click();
    const feedback = page.getByTestId('update-feedback');
    await feedback.waitFor();
    assert.equal((await feedback.innerText()).trim(), 'Обновлений не найдено');
    assert.equal(await feedback.getAttribute('data-tone'), 'neutral');
    // It goes away after 3.2 s.
    await feedback.waitFor({ state: 'detached', timeout: 5000 });

    await openMain(h, 'update=unavailable');
    await waitLoaded(page);
    assert.equal(await button.count(), 0);
    assert.equal(await page.getByTestId('version-link').innerText(), 'v2026.911.285');

    // A failed check: the dialog shows the snapshot's error; the action error dialog stays closed.
    await openMain(h, 'update=error');
    assert.equal(await button.getAttribute('title'), 'Повторить проверку');
    await button.click();
    const dialog = dialogNamed(page, 'Не удалось обновить Voxmerin');
    await dialog.waitFor();
    assert.match(
      await dialog.innerText(),
      /Не удалось определить адрес сервера обновлений\.\s+Проверьте DNS, VPN и настройки сети, затем повторите попытку\./
    );
    assert.equal((await dialog.getByTestId('update-primary').innerText()).trim(), 'Повторить');
    assert.equal(await page.getByRole('dialog').count(), 1);
    await baseline('main-update-error');
  });

  test('update dialog: download, install, the required gate and progress', async (h) => {
    const { page, baseline } = h;
    await openMain(h, 'update=available');
    await fixtureEvents(page, 'voxmerin-desktop-update-dialog-open-fixture');
    const button = page.getByTestId('update-button');
    assert.equal(await button.getAttribute('title'), 'Открыть обновление');
    await button.click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Найдено обновление').waitFor();
    assert.match(await dialog.innerText(), /Доступна версия 2026\.912\.286\. Установка начнётся только по вашему действию\./);
    // The service has not told the size yet: the size line stays empty.
    assert.equal((await page.getByTestId('update-size').innerText()).trim(), '');
    assert.equal(await page.getByTestId('update-required-note').count(), 0);
    await page.waitForFunction(() => document.activeElement?.dataset.testid === 'update-primary');
    await baseline('main-update-available');
    await dialog.getByRole('button', { name: 'Скачать обновление' }).click();
    await dialog.getByText('Обновление загружено').waitFor();
    assert.match(await dialog.innerText(), /Voxmerin 2026\.912\.286 готов к установке\./);
    assert.match(await page.getByTestId('update-progress').innerText(), /Готово\s+100%\s+100\.0 МБ из 100\.0 МБ/);
    assert.equal(await page.getByRole('progressbar', { name: 'Загрузка обновления' }).getAttribute('aria-valuenow'), '100');
    await baseline('main-update-downloaded');
    await dialog.getByRole('button', { name: 'Установить и перезапустить' }).click();
    await dialog.getByText('Устанавливаем обновление').waitFor();
    assert.equal(await page.getByTestId('update-primary').getAttribute('aria-busy'), 'true');
    assert.equal((await page.getByTestId('update-primary').innerText()).trim(), 'Установка…');
    await dialog.getByRole('button', { name: 'Скрыть' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.waitForFunction(() => window.__seen['voxmerin-desktop-update-dialog-open-fixture'].length === 2);
    assert.deepEqual(await seen(page, 'voxmerin-desktop-update-dialog-open-fixture'), [{ open: true }, { open: false }]);

    await openMain(h, 'update=required');
    await page.getByTestId('update-button').click();
    await page.getByTestId('update-required-note').waitFor();
    assert.match(
      await page.getByRole('dialog').innerText(),
      /Для продолжения живой диктовки установите Voxmerin 2026\.912\.286\./
    );
    assert.equal(await page.getByTestId('update-primary').getAttribute('data-tone'), 'warning');
    await baseline('main-update-required');

    await openMain(h, 'update=downloading&update_progress=64');
    await page.getByTestId('update-button').click();
    await page.getByTestId('update-progress').waitFor();
    assert.match(await page.getByTestId('update-progress').innerText(), /Загрузка\s+64%\s+64\.0 МБ из 100\.0 МБ/);
    assert.equal((await page.getByTestId('update-primary').innerText()).trim(), 'Скачивание…');
    await baseline('main-update-downloading');

    // A download that ends in "error" shows the dialog's error state and no second dialog.
    await openMain(h, 'update=download-error');
    await page.getByTestId('update-button').click();
    await page.getByRole('button', { name: 'Скачать обновление' }).click();
    await page.getByRole('dialog').getByText('Не удалось обновить Voxmerin').waitFor();
    assert.match(
      await page.getByRole('dialog').innerText(),
      /Не удалось скачать обновление\.\s+Проверьте интернет и повторите попытку\./
    );
    assert.equal(await page.getByRole('dialog').count(), 1);
  });

  test('update dialog on a native request, at most once in 30 s for a blocked dictation', async (h) => {
    const { page } = h;
    await openMain(h, 'update=available');
    await waitLoaded(page);
    const blocked = (nowMs, version = '2026.912.286') =>
      dispatch(page, 'voxmerin-desktop-update-blocked-fixture', { version, nowMs });
    const dialog = page.getByRole('dialog');
    await blocked(100000);
    await dialog.getByText('Найдено обновление').waitFor();
    await dialog.getByRole('button', { name: 'Скрыть' }).click();
    await dialog.waitFor({ state: 'detached' });
    await blocked(110000);
    await blocked(120000, '2026.999.1');
    await page.waitForTimeout(300);
    assert.equal(await dialog.count(), 0);
    await blocked(130000);
    await dialog.getByText('Найдено обновление').waitFor();
  });

  test('start-up error: the dialog, help, and no update panel while it is open', async (h) => {
    const { page, baseline } = h;
    await openMain(h, 'desktop_init_error=1&update=available');
    const dialog = dialogNamed(page, 'Не удалось запустить главное окно');
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /Не удалось подготовить приложение\.\s+Перезапустите Voxmerin\./);
    assert.deepEqual(
      (await dialog.locator('[data-slot=modal-actions] button').allInnerTexts()).map((t) => t.trim()),
      ['Скопировать', 'Открыть помощь', 'Повторить']
    );
    await baseline('main-startup-error');
    // A native request for the update waits behind the start-up error.
    await dispatch(page, 'voxmerin-desktop-update-blocked-fixture', { version: '2026.912.286', nowMs: 50000 });
    await page.waitForTimeout(300);
    assert.equal(await page.getByText('Найдено обновление').count(), 0);
    // "Повторить" fails again and keeps the dialog.
    await dialog.getByRole('button', { name: 'Повторить' }).click();
    await page.waitForTimeout(200);
    assert.equal(await dialog.isVisible(), true);
    await dialog.getByRole('button', { name: 'Открыть помощь' }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid=main-content]').dataset.activeSection === 'help');
    // Without the start-up error the requested update dialog appears.
    await page.getByRole('dialog').getByText('Найдено обновление').waitFor();
  });

  test('shell: window controls, close requests and dropped files', async (h) => {
    const { page, baseline } = h;
    await openMain(h, '', {
      shell: `__mockShell.on('shell:window.toggle_maximize', () => { throw 'window is gone'; });
        __mockShell.on('shell:window.start_dragging', () => null);`
    });
    await waitLoaded(page);
    assert.equal(await page.getByTestId('main-content').getAttribute('data-file-drop-enabled'), 'true');
    // The window buttons work while a dialog is open, and do not close it.
    await page.getByRole('button', { name: 'Сбросить статистику' }).click();
    const dialog = dialogNamed(page, 'Сбросить статистику?');
    await dialog.waitFor();
    await page.getByRole('button', { name: 'Свернуть окно' }).click();
    await waitForCall(page, 'shell:window.minimize');
    await page.getByTestId('desktop-titlebar').click();
    await waitForCall(page, 'shell:window.start_dragging');
    await page.waitForTimeout(250);
    assert.equal(await dialog.isVisible(), true);
    await dialog.getByRole('button', { name: 'Отмена' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Развернуть или восстановить окно' }).click();
    const banner = page.getByTestId('action-error-banner');
    await banner.waitFor();
    assert.match(await banner.innerText(), /Не удалось выполнить действие\./);
    await banner.getByRole('button', { name: 'Закрыть сообщение об ошибке' }).click();
    await page.getByRole('button', { name: 'Закрыть окно' }).click();
    await waitForCall(page, 'shell:window.close');
    // The page listens to its window's close request and to dropped files.
    await page.waitForFunction(() => __mockShell.listening('voxmerin://close-requested') === 1);
    await page.waitForFunction(() => __mockShell.listening('voxmerin://drag-drop') === 1);
    const drag = (payload) => page.evaluate((p) => __mockShell.emit('voxmerin://drag-drop', p), payload);
    const overlay = page.getByTestId('drop-overlay');
    await drag({ type: 'enter', paths: ['/home/u/talk.mp3'], position: { x: 5, y: 5 } });
    await drag({ type: 'over', position: { x: 6, y: 6 } });
    await overlay.waitFor();
    assert.match(
      await overlay.innerText(),
      /Перетащите один или несколько аудио- или видеофайлов\s+Файлы откроются в разделе «Аудио и видео» и будут добавлены в очередь распознавания\./
    );
    await baseline('main-drop-overlay');
    await drag({ type: 'leave' });
    await overlay.waitFor({ state: 'detached' });
    // A drop selects the files section, which adds the files.
    await drag({ type: 'drop', paths: ['/home/u/talk.mp3'], position: { x: 6, y: 6 } });
    await waitForCall(page, 'desktop_add_files');
    assert.equal(await activeSection(page), 'files');
    assert.deepEqual(await calls(page, 'desktop_add_files'), [{ paths: ['/home/u/talk.mp3'] }]);
  });

  test('event fixture: error details queue, legacy folder prompt and the dictation hint', async (h) => {
    const { page, baseline } = h;
    await openMain(h, 'event_fixture=1&legacy_installation=1&legacy_installation_path=/opt/voxmerin-old');
    // The legacy prompt comes once the page is ready.
    const prompt = dialogNamed(page, 'Найдена старая версия Voxmerin');
    await prompt.waitFor();
    assert.match(
      await prompt.innerText(),
      /На компьютере осталась старая версия Voxmerin\. Её ярлык может запускать старое приложение и снова предлагать обновление\.\s+\/opt\/voxmerin-old\s+Для удаления запустите Uninstall Voxmerin\.exe в этой папке\./
    );
    await baseline('main-legacy-prompt');
    await fixtureEvents(page, 'voxmerin-legacy-folder-opened-fixture');
    await prompt.getByRole('button', { name: 'Позже' }).click();
    await prompt.waitFor({ state: 'detached' });

    // Error details: an item without details is skipped, the others are shown one at a time.
    const item = (id, over) => ({
      id,
      error: {
        code: `failure_${id}`,
        kind: 'unexpected',
        message: `Сбой номер ${id}.`,
        recovery: null,
        eventId: `evt-${id}`,
        ...over
      },
      details: {}
    });
    for (const detail of [item(1, { kind: 'expected', code: 'cancelled', eventId: null }), item(2), item(3)]) {
      await dispatch(page, 'voxmerin-error-details-requested', detail);
    }
    const details = dialogNamed(page, 'Подробности');
    await details.waitFor();
    assert.match(await details.innerText(), /evt-2/);
    await details.getByRole('button', { name: 'Закрыть' }).click();
    await page.waitForFunction(() => document.querySelector('[role=dialog]')?.innerText.includes('evt-3'));
    await details.getByRole('button', { name: 'Закрыть' }).click();
    await details.waitFor({ state: 'detached' });

    // Dictation hint: on the overview with the page focused, the latest text in guillemets.
    await page.bringToFront();
    const recognised = (text) => dispatch(page, 'voxmerin-desktop-recognition-completed', { text });
    await nav(page, 'История').click();
    await recognised('На истории подсказки нет');
    await page.waitForTimeout(200);
    assert.equal(await page.getByTestId('dictation-hint').count(), 0);
    await nav(page, 'Обзор').click();
    await recognised('   ');
    await recognised('Первая фраза');
    await recognised('Добрый вечер');
    const hint = dialogNamed(page, 'Подсказка по диктовке');
    await hint.waitFor();
    assert.match(
      await hint.innerText(),
      /Распознано: «Добрый вечер»\s+Диктовать можно в любом окне: распознанный текст автоматически вставится в активное поле ввода\.\s+Все фразы доступны в разделе История\.\s*Подробная инструкция в разделе Как пользоваться\?/
    );
    await hint.getByRole('button', { name: 'История' }).click();
    await hint.waitFor({ state: 'detached' });
    assert.equal(await activeSection(page), 'history');
    assert.deepEqual(await seen(page, 'voxmerin-legacy-folder-opened-fixture'), []);
  });

  test('legacy folder: confirming opens it; a failure goes to the banner', async (h) => {
    const { page } = h;
    await openMain(h, 'legacy_installation=1');
    await fixtureEvents(page, 'voxmerin-legacy-folder-opened-fixture');
    const prompt = dialogNamed(page, 'Найдена старая версия Voxmerin');
    await prompt.getByText('C:\\Program Files\\Voxmerin').waitFor();
    await prompt.getByRole('button', { name: 'Открыть папку' }).click();
    await prompt.waitFor({ state: 'detached' });
    assert.deepEqual(await seen(page, 'voxmerin-legacy-folder-opened-fixture'), [{ path: 'C:\\Program Files\\Voxmerin' }]);

    await openMain(h, 'legacy_installation=1&legacy_folder_error=1');
    await dialogNamed(page, 'Найдена старая версия Voxmerin').getByRole('button', { name: 'Открыть папку' }).click();
    const banner = page.getByTestId('action-error-banner');
    await banner.waitFor();
    assert.match(
      await banner.innerText(),
      /Не удалось открыть папку старой версии\.\s+Попробуйте ещё раз при следующем запуске приложения\./
    );
  });

  test('shell: quick-add requests select Autoreplacement, and events during a fetch fetch once more', async (h) => {
    const { page } = h;
    await openMain(h, '', {
      shell: `
        window.__quickAdd = [];
        __mockShell.on('get_quick_add_replacement_request', () => new Promise((resolve) => window.__quickAdd.push(resolve)));
      `
    });
    await page.waitForFunction(
      () => window.__quickAdd.length === 1 && __mockShell.listening('quick-add-replacement-requested') === 1
    );
    await page.evaluate(() => {
      __mockShell.emit('quick-add-replacement-requested', null);
      __mockShell.emit('quick-add-replacement-requested', null);
      window.__quickAdd.shift()(null);
    });
    await page.waitForFunction(() => window.__quickAdd.length === 1);
    await page.evaluate(() => window.__quickAdd.shift()({ id: 'qa-1', text: 'выделенный текст' }));
    await page.waitForFunction(
      () => document.querySelector('[data-testid=main-content]').dataset.activeSection === 'autoreplace'
    );
    await page.waitForTimeout(200);
    assert.equal((await calls(page, 'get_quick_add_replacement_request')).length, 2);
  });

  test('sidebar: version copy, the tenth click switches the channel, support menu and daily hint', async (h) => {
    const { page, baseline, url } = h;
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: url });
    await openMain(h, '', { hint: true });
    // The hint of the day shows on the first mount, not again that day.
    const hint = page.getByTestId('support-hint');
    await hint.waitFor();
    assert.match(await hint.innerText(), /Что-то работает не так\?\s+Сообщите нам — это помогает улучшать Voxmerin\./);
    await hint.getByRole('button', { name: 'Понятно' }).click();
    await hint.waitFor({ state: 'detached' });
    await page.reload();
    await page.getByTestId('main-window').waitFor();
    await page.waitForTimeout(500);
    assert.equal(await hint.count(), 0);

    const version = page.getByTestId('version-link');
    assert.equal(await version.getAttribute('aria-label'), 'Скопировать v2026.911.285');
    await version.click();
    const message = page.getByTestId('version-message');
    await message.getByText('Версия скопирована').waitFor();
    assert.equal(await message.getAttribute('role'), 'status');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'v2026.911.285');
    for (let i = 0; i < 9; i += 1) await version.click({ delay: 0 });
    await message.getByText('Теперь вы получаете preview-версии приложения').waitFor();
    assert.equal(await page.title(), 'Voxmerin Preview');
    assert.equal(await page.getByTestId('titlebar-title').textContent(), 'Voxmerin Preview');

    // Support menu: opens above its button, Escape closes it and gives the focus back.
    const support = page.getByRole('button', { name: 'Техподдержка' });
    await support.click();
    const menu = page.getByRole('menu', { name: 'Каналы техподдержки' });
    await menu.waitFor();
    assert.equal(await support.getAttribute('aria-expanded'), 'true');
    assert.deepEqual(
      (await menu.getByRole('menuitem').allInnerTexts()).map((t) => t.split('\n')[0].trim()),
      ['Telegram', 'ВКонтакте']
    );
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Техподдержка');
    await fixtureEvents(page, 'voxmerin-desktop-system-target-opened-fixture');
    await support.click();
    await menu.getByRole('menuitem', { name: /ВКонтакте/ }).click();
    await menu.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Открыть сайт Voxmerin' }).click();
    await page.waitForFunction(() => window.__seen['voxmerin-desktop-system-target-opened-fixture'].length === 2);
    assert.deepEqual(
      (await seen(page, 'voxmerin-desktop-system-target-opened-fixture')).map((d) => d.target),
      ['supportVk', 'website']
    );
    // A press outside closes the menu.
    await support.click();
    await menu.waitFor();
    await page.mouse.click(700, 400);
    await menu.waitFor({ state: 'detached' });

    await openMain(h, 'visual_fixture=1&variant=support-menu');
    await page.getByRole('menu').waitFor();
    await baseline('main-support-menu', page.getByTestId('main-sidebar'));
    await openMain(h, 'visual_fixture=1&variant=support-hint');
    await hint.waitFor();
    await baseline('main-support-hint', page.getByTestId('main-sidebar'));
  });

  test('visual variants of the fixture', async (h) => {
    const { page, baseline } = h;
    for (const [variant, ready] of [
      ['dictation-hint', () => dialogNamed(page, 'Подсказка по диктовке').getByText('«Добрый день, коллеги»').waitFor()],
      [
        'init-error',
        () =>
          dialogNamed(page, 'Не удалось запустить главное окно')
            .getByText('Перезапустите приложение; если ошибка повторится, откройте логи из раздела помощи.')
            .waitFor()
      ],
      ['update-available', () => dialogNamed(page, 'Доступно обновление').getByRole('button', { name: 'Скачать' }).waitFor()],
      ['update-downloading', () => dialogNamed(page, 'Доступно обновление').getByText('64%').waitFor()],
      ['drag-overlay', () => page.getByTestId('drop-overlay').waitFor()]
    ]) {
      await openMain(h, `visual_fixture=1&variant=${variant}`);
      await ready();
      await waitLoaded(page);
      await baseline(`main-variant-${variant}`);
    }
  });
};
