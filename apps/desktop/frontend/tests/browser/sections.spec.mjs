// The main window's editing sections: History, Commands, Autoreplacement,
// Audio and video, Settings (on the offline fixture and on the stand-in shell).
import assert from 'node:assert/strict';
import { calls, dialogNamed, dispatch, fixtureEvents, openMain, seen, waitForCall } from './helpers.mjs';

const host = (page, id) => page.locator(`[data-section-host=${id}]`);
const clipboardText = (page) => page.evaluate(() => navigator.clipboard.readText());

export default (test) => {
  test('history: copy, delete, switch off and clear on the fixture', async (h) => {
    const { page, baseline } = h;
    await openMain(h, 'section=history');
    const section = host(page, 'history');
    const cards = section.getByTestId('history-item');
    await cards.first().waitFor();
    assert.deepEqual(await cards.locator('time').allInnerTexts(), ['12.07.2026, 08:45', '11.07.2026, 14:20']);
    await baseline('main-history');

    await cards.first().getByRole('button', { name: 'Скопировать запись' }).click();
    await cards.first().getByRole('button', { name: 'Скопировано' }).waitFor();
    assert.equal(await clipboardText(page), 'Подготовить заметки и отправить итог встречи команде.');
    assert.equal(await section.locator('[aria-live=polite]').innerText(), 'Запись скопирована в буфер обмена');

    await cards.nth(1).getByRole('button', { name: 'Удалить запись' }).click();
    const remove = dialogNamed(page, 'Удалить запись?');
    await remove.getByText('Запись будет удалена без возможности восстановления.').waitFor();
    await remove.getByRole('button', { name: 'Удалить' }).click();
    await remove.waitFor({ state: 'detached' });
    assert.equal(await cards.count(), 1);
    await page.waitForFunction(() => document.activeElement?.hasAttribute('data-history-delete'));

    const toggle = section.getByRole('switch', { name: 'Активность модуля' });
    await toggle.click();
    await page.waitForFunction(() => document.querySelector('[data-testid=history-list]')?.className.includes('opacity-60'));
    assert.equal(await toggle.getAttribute('aria-checked'), 'false');

    await page.getByRole('button', { name: 'Удалить все записи' }).click();
    const clear = dialogNamed(page, 'Удалить все записи?');
    await clear.getByText('Вся история диктовок будет удалена без возможности восстановления.').waitFor();
    await clear.getByRole('button', { name: 'Удалить' }).click();
    await clear.waitFor({ state: 'detached' });
    await section.getByText('История диктовок пуста').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Удалить все записи' }).getAttribute('aria-disabled'), 'true');
  });

  test('history in the shell: the event brings a new entry, a failed delete keeps the dialog', async (h) => {
    const { page } = h;
    await openMain(h, 'section=history', {
      shell: `
        const item = (id, text) => ({ id, text, createdAt: '1752309900000' });
        window.__history = { history: { enabled: true, items: [item('a', 'Первая')] }, importGeneration: 0, historyRevision: 1 };
        __mockShell.on('desktop_get_history', () => window.__history);
        __mockShell.on('desktop_delete_history_item', () => {
          throw { code: 'history_delete_failed', kind: 'unexpected', message: 'Не удалось удалить запись из истории.', recovery: 'Попробуйте ещё раз.', eventId: 'evt-1' };
        });
      `
    });
    const cards = host(page, 'history').getByTestId('history-item');
    await cards.first().waitFor();
    await page.evaluate(() =>
      __mockShell.emit('desktop-history-changed', {
        history: {
          enabled: true,
          items: [{ id: 'b', text: 'Вторая', createdAt: '1752309960000' }, ...window.__history.history.items]
        },
        importGeneration: 0,
        historyRevision: 2
      })
    );
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=history-item]').length === 2);
    assert.equal(await cards.first().locator('p').innerText(), 'Вторая');

    await cards.first().getByRole('button', { name: 'Удалить запись' }).click();
    await dialogNamed(page, 'Удалить запись?').getByRole('button', { name: 'Удалить' }).click();
    await waitForCall(page, 'desktop_delete_history_item');
    const failed = dialogNamed(page, 'Не удалось удалить запись из истории');
    await failed.waitFor();
    assert.deepEqual(await calls(page, 'desktop_delete_history_item'), [{ id: 'b' }]);
    await failed.getByRole('button', { name: 'Закрыть' }).click();
    assert.equal(await dialogNamed(page, 'Удалить запись?').count(), 1);
  });

  test('commands in the shell: add, type, change kind, move, drag and delete, each saved', async (h) => {
    const { page } = h;
    await openMain(h, 'section=commands', { shell: COMMANDS_SHELL });
    const cards = host(page, 'commands').getByTestId('command-card');
    await cards.first().waitFor();
    const saves = () => calls(page, 'desktop_save_commands');
    const lastSaved = async () => (await saves()).at(-1);
    const ids = (call) => call.snapshot.items.map((c) => c.id);

    // The page's clock stands still from the new card to the last key: on a
    // busy machine the gap between two keys may pass the 500 ms pause by itself.
    const now = await page.evaluate(() => Date.now());
    await page.clock.install({ time: now });
    await page.clock.pauseAt(now + 100);
    await page.getByRole('button', { name: 'Добавить команду' }).click();
    assert.equal(await cards.count(), 3);
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-command-trigger-editor') === 'true');
    await page.keyboard.type('открой почту', { delay: 30 });
    await page.clock.runFor(499);
    assert.equal((await saves()).length, 0, 'nothing is saved before the pause after the last key');
    await page.clock.runFor(1);
    await page.clock.resume();
    await waitForCall(page, 'desktop_save_commands');
    await page.waitForTimeout(700);
    assert.equal((await saves()).length, 1, 'typing is saved once');
    const added = await lastSaved();
    assert.equal(added.expectedImportGeneration, 0);
    assert.deepEqual(
      { ...added.snapshot.items[0], id: 'new' },
      { id: 'new', enabled: true, kind: 'program', trigger: 'открой почту', target: '', arguments: '', workingDirectory: null }
    );
    // The trigger editor's focus went to the native side, and back when it left.
    assert.deepEqual(await calls(page, 'desktop_set_command_trigger_editor_focused'), [{ focused: true }]);

    const first = cards.first();
    await first.getByRole('combobox', { name: 'Тип команды «открой почту»' }).click();
    await page.getByRole('option', { name: 'Нажать клавиши' }).click();
    await waitForCall(page, 'desktop_save_commands', 2);
    assert.equal((await lastSaved()).snapshot.items[0].target, 'Enter');
    assert.deepEqual(await calls(page, 'desktop_set_command_trigger_editor_focused'), [{ focused: true }, { focused: false }]);

    // The move buttons appear while the card holds the focus.
    await first.getByRole('textbox', { name: 'Ключевая фраза' }).focus();
    await first.getByRole('button', { name: 'Переместить команду 1 ниже' }).click();
    await waitForCall(page, 'desktop_save_commands', 3);
    const moved = ids(await lastSaved());
    assert.deepEqual([moved[0], moved[2]], ['first', 'second']);

    // A drag of the last card to the top.
    const list = page.getByTestId('commands-list');
    const last = cards.nth(2);
    const from = await last.boundingBox();
    const to = await cards.first().boundingBox();
    await page.mouse.move(from.x + 8, from.y + 6);
    await page.mouse.down();
    await page.mouse.move(from.x + 8, from.y + 2, { steps: 2 });
    await page.mouse.move(to.x + 8, to.y + 4, { steps: 12 });
    await page.mouse.up();
    await waitForCall(page, 'desktop_save_commands', 4);
    assert.deepEqual(ids(await lastSaved()), ['second', 'first', moved[1]]);
    assert.equal(await list.getAttribute('data-reorder-result'), 'changed');
    assert.equal(await list.locator('[draggable]').count(), 0);

    await cards.first().getByRole('button', { name: 'Удалить команду' }).click();
    const remove = dialogNamed(page, 'Удалить команду?');
    await remove.getByText('Команда будет удалена, а изменение сохранится автоматически.').waitFor();
    await remove.getByRole('button', { name: 'Удалить' }).click();
    await waitForCall(page, 'desktop_save_commands', 5);
    assert.equal(ids(await lastSaved()).includes('second'), false);
    assert.equal(await cards.count(), 2);
  });

  test('commands: a failed save keeps what was typed and "Повторить" saves it', async (h) => {
    const { page } = h;
    await openMain(h, 'section=commands', { shell: `${COMMANDS_SHELL}\nwindow.__failSaves = 1;` });
    const trigger = host(page, 'commands').getByTestId('command-card').first().getByRole('textbox', { name: 'Ключевая фраза' });
    await trigger.fill('напиши письмо');
    const failed = dialogNamed(page, 'Не удалось сохранить команды');
    await failed.waitFor();
    assert.match(await failed.innerText(), /Закройте программы, которые могут блокировать файл, и повторите сохранение\./);
    assert.equal(await trigger.inputValue(), 'напиши письмо');
    await failed.getByRole('button', { name: 'Повторить' }).click();
    await waitForCall(page, 'desktop_save_commands', 2);
    assert.equal((await calls(page, 'desktop_save_commands'))[1].snapshot.items[0].trigger, 'напиши письмо');
    await page.waitForFunction(() => !document.querySelector('[role=dialog]'));
  });

  test('commands: AI settings ask before dropping changes, and their test result', async (h) => {
    const { page, baseline } = h;
    await openMain(h, 'section=commands&visual_fixture=1&variant=commands-filled');
    await host(page, 'commands').getByTestId('command-card').nth(2).waitFor();
    await baseline('main-commands');

    await openMain(h, 'section=commands');
    await host(page, 'commands').getByTestId('command-card').first().waitFor();
    await page.getByRole('button', { name: 'Настройки ИИ' }).click();
    const settings = dialogNamed(page, 'Настройки ИИ');
    await settings.waitFor();
    await settings.getByRole('button', { name: 'Проверить' }).click();
    await settings.getByText('Укажите базовый URL провайдера.').waitFor();
    await settings.getByRole('textbox', { name: 'Модель' }).fill('m-1');
    await settings.getByRole('button', { name: 'Отмена' }).click();
    const discard = dialogNamed(page, 'Изменения не сохранятся');
    await discard.getByText('Закрыть диалог и удалить изменения настроек ИИ?').waitFor();
    await discard.getByRole('button', { name: 'Вернуться' }).click();
    await settings.waitFor();
    assert.equal(await settings.getByRole('textbox', { name: 'Модель' }).inputValue(), 'm-1');

    // Saving enabled settings needs an address; a test with one succeeds.
    await settings.getByRole('textbox', { name: 'Базовый URL' }).fill('https://ai.example.test/v1');
    await settings.getByRole('button', { name: 'Проверить' }).click();
    const result = dialogNamed(page, 'Соединение установлено');
    await result.getByText('Соединение установлено.').waitFor();
    await result.getByRole('button', { name: 'Понятно' }).click();
    await settings.getByRole('button', { name: 'Сохранить' }).click();
    await settings.waitFor({ state: 'detached' });

    await openMain(h, 'section=commands&visual_fixture=1&variant=commands-ai-settings-error');
    await dialogNamed(page, 'Не удалось проверить подключение').getByText('ИИ-провайдер не принял API-ключ.').waitFor();
    await baseline('main-commands-ai-test-error');
  });

  test('autoreplace: add, edit, move and delete rules on the fixture; each save carries the whole list', async (h) => {
    const { page, baseline } = h;
    await openMain(h, 'section=autoreplace');
    await fixtureEvents(page, 'voxmerin-replacements-save-fixture');
    const cards = host(page, 'autoreplace').getByTestId('rule-card');
    await cards.first().waitFor();
    assert.equal(await cards.count(), 13);
    const saved = async (n) => {
      await page.waitForFunction((c) => (window.__seen['voxmerin-replacements-save-fixture'] ?? []).length >= c, n);
      // ...and the save has ended (moves are refused while one runs).
      await page.waitForFunction(() => !document.querySelector('[data-testid=rule-card][aria-busy=true]'));
      return (await seen(page, 'voxmerin-replacements-save-fixture'))[n - 1];
    };

    await page.getByRole('button', { name: 'Добавить правило' }).click();
    assert.equal(await cards.count(), 14);
    await page.waitForFunction(() => document.activeElement?.id?.startsWith('replacement-trigger-'));
    await page.keyboard.type('Превед, медвед');
    await page.getByRole('textbox', { name: 'Правило 1: замена' }).fill('Привет');
    const first = await saved(1);
    assert.equal(first.items.length, 14);
    assert.deepEqual(
      [first.items[0].trigger, first.items[0].replacement, first.items[0].kind],
      ['Превед медвед', 'Привет', 'phrase']
    );

    // The second rule to the top with the keyboard's move buttons.
    await page.getByRole('textbox', { name: 'Правило 2: триггер' }).focus();
    await page.getByRole('button', { name: 'Правило 2: переместить выше' }).click();
    const moved = await saved(2);
    assert.equal(moved.items[0].id, 'default-question-mark');

    await page.getByRole('button', { name: 'Правило 3: удалить' }).click();
    const remove = dialogNamed(page, 'Удалить правило?');
    await remove.getByText('Правило «знак восклицания|восклицательный знак» будет удалено.').waitFor();
    await remove.getByRole('button', { name: 'Удалить' }).click();
    const removed = await saved(3);
    assert.equal(
      removed.items.some((r) => r.id === 'default-exclamation-mark'),
      false
    );
    assert.equal(await cards.count(), 13);

    // A quick-add request from the native side.
    await page.getByRole('navigation', { name: 'Разделы' }).getByRole('button', { name: 'Обзор', exact: true }).click();
    await dispatch(page, 'voxmerin-quick-add-replacement-fixture', { id: 'q1', text: 'опечатка' });
    await page.waitForFunction(() => document.activeElement?.id?.startsWith('replacement-replacement-'));
    assert.equal(await page.getByTestId('main-content').getAttribute('data-active-section'), 'autoreplace');
    assert.equal(await page.getByRole('textbox', { name: 'Правило 1: триггер' }).inputValue(), 'опечатка');
    assert.deepEqual(await page.evaluate(() => [document.activeElement.selectionStart, document.activeElement.selectionEnd]), [
      0,
      'опечатка'.length
    ]);
    assert.equal((await saved(4)).items[0].trigger, 'опечатка');

    await openMain(h, 'section=autoreplace&visual_fixture=1&variant=autoreplace-regex-invalid');
    await page.getByText('Допустимые флаги: g, i, m, s, u').waitFor();
    assert.equal(
      await page.getByRole('textbox', { name: 'Правило 4: флаги регулярного выражения' }).getAttribute('aria-invalid'),
      'true'
    );
    await baseline('main-autoreplace-regex-invalid');
  });

  test('text field preview: a field that does not fit shows its whole value while the pointer rests on it', async (h) => {
    const { page } = h;
    await openMain(h, 'section=autoreplace&visual_fixture=1&variant=autoreplace-filled');
    const field = page.getByRole('textbox', { name: 'Правило 3: замена' });
    const preview = page.getByTestId('text-field-preview');
    await field.hover();
    await page.waitForTimeout(150);
    assert.equal(await preview.isVisible(), false, 'a value that fits shows no preview');
    const long = 'Добрый день! Спасибо, что написали нам. '.repeat(4).trim();
    await field.fill(long);
    await field.hover({ position: { x: 20, y: 10 } });
    await preview.waitFor();
    assert.equal(await preview.innerText(), long);
    const [box, pop] = [await field.boundingBox(), await preview.boundingBox()];
    assert.ok(pop.y + pop.height <= box.y, 'the preview stands above the field');
    await page.mouse.move(5, 5);
    await preview.waitFor({ state: 'hidden' });
  });

  test('autoreplace in the shell: Ctrl+Enter in a replacement copies it and closes the window', async (h) => {
    const { page } = h;
    await openMain(h, 'section=autoreplace', {
      shell: `
        const rules = { enabled: true, items: [{ id: 'r1', enabled: true, kind: 'phrase', trigger: 'превед', replacement: 'Привет, мир', flags: 'giu' }] };
        __mockShell.on('desktop_get_replacements', () => ({ replacements: rules, importGeneration: 0 }));
        __mockShell.on('desktop_validate_replacements', () => []);
      `
    });
    const replacement = page.getByRole('textbox', { name: 'Правило 1: замена' });
    await replacement.focus();
    await page.keyboard.press('Control+Enter');
    await waitForCall(page, 'shell:window.close');
    assert.equal(await clipboardText(page), 'Привет, мир');
    assert.equal(await replacement.inputValue(), 'Привет, мир');
  });

  test('autoreplace: a failed save keeps the edit and "Повторить" saves it again', async (h) => {
    const { page } = h;
    await openMain(h, 'section=autoreplace&reorder_fixture=1&reorder_save_error=replacements&reorder_unexpected_failures=1');
    await fixtureEvents(page, 'voxmerin-replacements-save-fixture');
    const replacementOf = page.getByRole('combobox', { name: 'Правило 1: знак препинания' });
    await replacementOf.waitFor();
    const trigger = page.getByRole('textbox', { name: 'Правило 1: триггер' });
    await trigger.fill('знак вопроса|вопрос');
    const failed = dialogNamed(page, 'Не удалось сохранить автозамены');
    await failed.waitFor();
    assert.match(await failed.innerText(), /Закройте программы, которые могут блокировать файл, и повторите сохранение\./);
    assert.equal(await trigger.inputValue(), 'знак вопроса|вопрос');
    await failed.getByRole('button', { name: 'Повторить' }).click();
    await page.waitForFunction(() => (window.__seen['voxmerin-replacements-save-fixture'] ?? []).length >= 2);
    await page.waitForFunction(() => !document.querySelector('[role=dialog]'));
    assert.equal(await trigger.inputValue(), 'знак вопроса|вопрос');
  });

  test('files on the fixture: chosen files join the queue, an unsupported one is named, the text is copied', async (h) => {
    const { page } = h;
    await openMain(h, 'section=files');
    const section = host(page, 'files');
    await section.getByText('Перетащите аудио или видео сюда').waitFor();
    await section.getByTestId('files-input').setInputFiles([
      { name: 'встреча.mp3', mimeType: 'audio/mpeg', buffer: Buffer.from('a') },
      { name: 'ролик.MKV', mimeType: 'video/x-matroska', buffer: Buffer.from('b') },
      { name: 'заметки.txt', mimeType: 'text/plain', buffer: Buffer.from('c') }
    ]);
    const warning = dialogNamed(page, 'Файл имеет неподдерживаемый формат');
    await warning.waitFor();
    assert.match(await warning.innerText(), /Выберите файл поддерживаемого формата: WAV, MP3, M4A, OGG, FLAC/);
    await warning.getByRole('button', { name: 'Закрыть' }).click();
    const cards = section.getByTestId('file-card');
    assert.deepEqual(await cards.evaluateAll((els) => els.map((e) => e.getAttribute('aria-label'))), [
      'встреча.mp3 Готово 100%',
      'ролик.MKV Готово 100%'
    ]);
    assert.equal(await section.getByTestId('files-summary').innerText(), 'Готово 2 из 2');

    // A correction: the other cards wait until it is saved; copying takes the draft.
    await cards.nth(1).click();
    const text = section.getByRole('textbox', { name: 'Распознанный текст' });
    await text.fill('Исправленный текст.');
    assert.equal(await cards.first().getAttribute('aria-disabled'), 'true');
    await section.getByRole('button', { name: 'Скопировать' }).click();
    await section.getByRole('button', { name: 'Скопировано' }).waitFor();
    assert.equal(await clipboardText(page), 'Исправленный текст.');
    await section.getByRole('button', { name: 'Сохранить' }).click();
    await page.waitForFunction(() => !document.querySelector('[data-testid=file-card][aria-disabled=true]'));
  });

  test('files in the shell: progress from events, export of TXT and of approximate SRT', async (h) => {
    const { page, baseline } = h;
    await openMain(h, 'section=files', {
      shell: `
        const item = (id, name, patch) => ({ id, path: '/home/u/' + name, name, status: 'queued', progress: 0, startedAtMs: null,
          finishedAtMs: null, text: '', subtitleSegments: [], error: null, attempt: 1, ...patch });
        window.__item = item;
        __mockShell.on('desktop_get_files', () => ({ revision: 1, items: [
          item('f1', 'лекция.wav', { status: 'completed', progress: 100, startedAtMs: 0, finishedAtMs: 65000,
            text: 'Первая строка.\\nВторая строка.', subtitleSegments: [{ startSample: 0, endSample: 16000 }, { startSample: 16000, endSample: 32000 }, { startSample: 32000, endSample: 48000 }] }),
          item('f2', 'видео.mp4', { status: 'processing', progress: 10, startedAtMs: Date.now() - 5000 })
        ] }));
        __mockShell.on('desktop_export_file', () => null);
      `
    });
    const section = host(page, 'files');
    const cards = section.getByTestId('file-card');
    await cards.nth(1).waitFor();
    await page.evaluate(() =>
      __mockShell.emit('desktop-files-changed', {
        revision: 2,
        items: [
          window.__item('f1', 'лекция.wav', { status: 'completed', progress: 100, text: 'Первая строка.\nВторая строка.' }),
          window.__item('f2', 'видео.mp4', { status: 'processing', progress: 70, startedAtMs: Date.now() - 5000 })
        ]
      })
    );
    await page.waitForFunction(() => document.querySelector('[data-testid=files-overall]')?.textContent === '85%');
    assert.match(await cards.nth(1).getAttribute('aria-label'), /^видео\.mp4 Распознавание 70%$/);
    assert.equal(await section.getByTestId('files-summary-text').innerText(), 'Сейчас обрабатывается: видео.mp4');

    await section.getByRole('button', { name: 'Экспорт TXT' }).click();
    await waitForCall(page, 'desktop_export_file');
    await section.getByRole('button', { name: 'Экспорт SRT' }).click();
    const approximate = dialogNamed(page, 'Экспортировать приблизительный SRT?');
    await approximate.waitFor();
    await approximate.getByRole('button', { name: 'Продолжить экспорт' }).click();
    await approximate.waitFor({ state: 'detached' });
    assert.deepEqual(await calls(page, 'desktop_export_file'), [
      { id: 'f1', format: 'txt' },
      { id: 'f1', format: 'srt' }
    ]);

    await page.clock.setFixedTime(new Date('2026-07-14T10:00:00Z'));
    await openMain(h, 'section=files&visual_fixture=1&variant=files-processing');
    await host(page, 'files').getByTestId('files-details').waitFor();
    await baseline('main-files-processing');
  });

  test('settings in the shell: a change is saved and shown again after a reload; a failed one snaps back', async (h) => {
    const { page } = h;
    const open = () => openMain(h, 'section=settings', { shell: SETTINGS_SHELL });
    await open();
    const sounds = page.getByRole('switch', { name: 'Звуковые сигналы' });
    await sounds.waitFor();
    assert.equal(await sounds.getAttribute('aria-checked'), 'true');
    await sounds.click();
    await waitForCall(page, 'desktop_save_settings');
    const [saved] = await calls(page, 'desktop_save_settings');
    assert.equal(saved.expectedImportGeneration, 2);
    assert.equal(saved.settings.playSounds, false);
    assert.equal(Object.keys(saved.settings).length, 27);
    await page.waitForFunction(() => !document.querySelector('[role=switch][data-pending]'));

    await open();
    await sounds.waitFor();
    assert.equal(await sounds.getAttribute('aria-checked'), 'false');

    // A save that fails: the switch shows the confirmed value again, "Повторить" sends the same change.
    await page.evaluate(() => (window.__failSettings = 1));
    const widget = page.getByRole('switch', { name: 'Отображение виджета' });
    await widget.click();
    const failed = dialogNamed(page, 'Не удалось сохранить настройки');
    await failed.waitFor();
    assert.equal(await widget.getAttribute('aria-checked'), 'true');
    await failed.getByRole('button', { name: 'Повторить' }).click();
    await page.waitForFunction(
      () => document.querySelector('[role=switch][aria-label="Отображение виджета"]')?.getAttribute('aria-checked') === 'false'
    );
    const retried = (await calls(page, 'desktop_save_settings')).at(-1);
    assert.deepEqual([retried.settings.showWidget, retried.settings.playSounds], [false, false]);
  });

  test('settings on the fixture: a captured hotkey held by another action, the microphone test', async (h) => {
    const { page, baseline } = h;
    await openMain(h, 'section=settings&settings_hotkey_conflict=other');
    const main = page.getByRole('button', { name: 'Горячая клавиша', exact: true });
    await main.waitFor();
    assert.equal(
      await page.getByRole('button', { name: 'Горячая клавиша добавления автозамены' }).innerText(),
      'Ctrl + Shift + Space'
    );
    await main.click();
    const conflict = dialogNamed(page, 'Горячая клавиша уже занята');
    await conflict
      .getByText(
        'Сочетание Ctrl + Shift + Space уже назначено действию «Быстрое добавление автозамены». Заменить назначение? У прежнего действия горячая клавиша будет сброшена.'
      )
      .waitFor();
    await conflict.getByRole('button', { name: 'Заменить' }).click();
    await conflict.waitFor({ state: 'detached' });
    assert.equal(await main.innerText(), 'Ctrl + Shift + Space');
    assert.equal(await page.getByRole('button', { name: 'Горячая клавиша добавления автозамены' }).innerText(), 'Не назначена');

    await page.getByRole('button', { name: 'Начать запись' }).click();
    const level = page.getByTestId('microphone-level');
    await level.getByText('Уровень сигнала: -2.9 dBFS. Рекомендуемый диапазон — от −18 до −6 dBFS.').waitFor();
    assert.equal(await level.locator('[data-tone]').getAttribute('data-tone'), 'medium');
    await page.getByRole('group', { name: 'Прослушивание тестовой записи' }).waitFor();

    await openMain(h, 'section=settings&visual_fixture=1&variant=unstable-hotkey');
    await page.getByText('Сочетание может работать нестабильно').waitFor();
    await baseline('main-settings');
  });

  test('settings: a profile import reaches the other sections, a focus request scrolls to its row', async (h) => {
    const { page } = h;
    await openMain(h, 'section=settings');
    await page.getByRole('button', { name: 'Импортировать' }).click();
    await page.getByTestId('profile-feedback').getByText('Профиль импортирован. Резервная копия сохранена.').waitFor();
    // The commands were loaded with generation 0; after the import they reload with 1 and save again.
    await page.getByRole('navigation', { name: 'Разделы' }).getByRole('button', { name: 'Команды', exact: true }).click();
    const trigger = host(page, 'commands').getByRole('textbox', { name: 'Ключевая фраза' }).first();
    await trigger.fill('после импорта');
    await page.waitForTimeout(900);
    assert.equal(await dialogNamed(page, 'Команды изменились').count(), 0);

    await dispatch(page, 'voxmerin-desktop-section-requested', { section: 'settings', settingsTarget: 'notify-on-empty-result' });
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-settings-target') === 'notify-on-empty-result');
  });
};

/** A stand-in native side for the Commands section that keeps what it is given. */
const COMMANDS_SHELL = `
  const ai = { enabled: false, baseUrl: '', apiKey: '', model: '', trigger: 'Нейросеть', instruction: 'И', systemInstruction: 'С' };
  const keys = (id, trigger) => ({ id, enabled: true, kind: 'keys', trigger, target: 'Enter', arguments: '', workingDirectory: null });
  window.__commands = { enabled: true, items: [keys('first', 'первая'), keys('second', 'вторая')], ai };
  __mockShell.on('desktop_get_commands', () => ({ commands: window.__commands, importGeneration: 0 }));
  __mockShell.on('desktop_save_commands', ({ snapshot }) => {
    if (window.__failSaves > 0) {
      window.__failSaves -= 1;
      throw { code: 'commands_save_failed', kind: 'unexpected', message: 'Не удалось сохранить команды.', recovery: 'Попробуйте ещё раз.', eventId: 'evt-2' };
    }
    window.__commands = snapshot;
    return { commands: snapshot, importGeneration: 0 };
  });
`;

/** A stand-in native side for the Settings section that keeps its settings over a reload. */
const SETTINGS_SHELL = `
  const defaults = { microphoneId: null, microphoneLabel: 'Микрофон по умолчанию', keepMicHot: false, hotkey: 'Ctrl+Space',
    quickAddReplacementHotkey: null, repeatLastDictationHotkey: null, hotkeyMode: 'hold', textInsertionMode: 'clipboard',
    saveToClipboard: false, clipboardRestoreDelayMs: 500, postRecognitionKey: 'none', smartInsertion: true, addPunctuation: true,
    capitalizeFirstWord: true, uppercaseText: false, addTrailingPeriod: true, convertNumbers: false, replaceTypography: false,
    showWidget: true, playSounds: true, playNotificationSounds: true, autoDownloadUpdate: true, autoLaunch: true,
    alwaysRunAsAdmin: false, hardwareAcceleration: true, notifyOnEmptyResult: true, recognitionArchiveEnabled: false };
  const stored = () => JSON.parse(sessionStorage.getItem('settings') ?? 'null') ?? defaults;
  __mockShell.on('desktop_get_settings', () => ({ settings: stored(), importGeneration: 2 }));
  __mockShell.on('desktop_get_microphones', () => [{ id: 'mic-1', label: 'Встроенный микрофон', isDefault: true }]);
  __mockShell.on('desktop_save_settings', ({ settings, expectedImportGeneration }) => {
    if (window.__failSettings > 0) {
      window.__failSettings -= 1;
      throw { code: 'settings_save_failed', kind: 'unexpected', message: 'Не удалось сохранить настройки.', recovery: 'Попробуйте ещё раз.', eventId: 'evt-3' };
    }
    sessionStorage.setItem('settings', JSON.stringify(settings));
    return { settings, importGeneration: expectedImportGeneration };
  });
`;
