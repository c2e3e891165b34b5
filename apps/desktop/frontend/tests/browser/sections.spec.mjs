// The main window's editing sections: History, Commands, Autoreplacement,
// Audio and video, Settings (on the offline fixture and on the stand-in shell).
import assert from 'node:assert/strict';
import { calls, dialogNamed, openMain, waitForCall } from './helpers.mjs';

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
        history: { enabled: true, items: [{ id: 'b', text: 'Вторая', createdAt: '1752309960000' }, ...window.__history.history.items] },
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
};
