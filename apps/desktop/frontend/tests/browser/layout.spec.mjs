// The main window from its smallest size (640×480) up: every section, the
// dialogs and the sidebar's callouts, looked at by layout-check.js (nothing
// past the edges, nothing cut off, no control over a control or over text).
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { WINDOW, dialogNamed, nav, openMain } from './helpers.mjs';

const LAYOUT_CHECK = await readFile(new URL('./layout-check.js', import.meta.url), 'utf8');
const layoutFaults = (page) => page.evaluate(`(${LAYOUT_CHECK})()`);

const SMALLEST = { width: 640, height: 480 };
// The visual fixture draws no title bar: its page is the window below the bar.
const SMALLEST_BELOW_TITLEBAR = { width: 640, height: 450 };

/** Fails with every fault in the log (the runner shows only a failure's first lines). */
function assertClean(faults) {
  const lines = Object.entries(faults).flatMap(([where, found]) => found.map((f) => `${where}: ${f}`));
  for (const line of lines) console.log(`     ${line}`);
  assert.equal(lines.length, 0, `${lines.length} layout faults`);
}

/** What shows once each section has its fixture data. */
const SECTION_READY = {
  overview: "[data-testid=overview-statistics][aria-busy='false']",
  history: '[data-testid=history-item]',
  commands: '[data-testid=command-card]',
  autoreplace: '[data-testid=rule-card]',
  files: '[data-testid=files-section]',
  settings: '[data-testid=hotkey-row-hotkey]',
  help: '[data-testid=help-content]'
};

export default (test) => {
  test('layout check: finds what runs past, is cut off or lies under a control, and lets intended overlaps be', async ({
    page
  }) => {
    await page.setViewportSize({ width: 400, height: 300 });
    await page.setContent(`
      <style>
        body { margin: 0; font: 14px sans-serif; }
        button { font: inherit; }
        .sr { position: absolute; width: 1px; height: 1px; overflow: hidden; clip-path: inset(50%); white-space: nowrap; }
      </style>
      <nav style="position: absolute; left: 0; top: 0; width: 120px"><button>Раздел</button></nav>
      <div style="position: absolute; left: 10px; top: 40px; width: 100px; height: 18px; overflow: hidden">
        <p style="margin: 0">Обрезанный снизу длинный текст в две строки</p>
      </div>
      <p style="position: absolute; left: 10px; top: 70px; margin: 0; width: 50px; overflow: hidden; text-overflow: ellipsis; white-space: nowrap">
        Текст с многоточием на конце
      </p>
      <p style="position: absolute; left: 10px; top: 100px; margin: 0">Текст под кнопкой</p>
      <button style="position: absolute; left: 40px; top: 96px">Поверх</button>
      <button style="position: absolute; left: 330px; top: 60px; white-space: nowrap">За краем окна</button>
      <button style="position: absolute; left: 10px; top: 130px">Первая</button>
      <button style="position: absolute; left: 30px; top: 134px">Вторая</button>
      <div style="position: absolute; left: 10px; top: 170px; width: 200px">
        <input style="box-sizing: border-box; width: 200px; height: 30px; padding-right: 34px" value="ключ">
        <button style="position: absolute; right: 2px; top: 2px; width: 26px; height: 26px" aria-label="Показать"></button>
      </div>
      <div style="position: absolute; left: 10px; top: 240px; width: 150px">
        <input style="box-sizing: border-box; width: 150px; height: 30px" value="без места">
        <button style="position: absolute; right: 2px; top: 2px; width: 26px; height: 26px" aria-label="Скрыть"></button>
      </div>
      <label for="name" style="position: absolute; left: 226px; top: 150px; font-size: 10px">Имя</label>
      <input id="name" style="position: absolute; left: 220px; top: 146px; width: 150px; height: 30px; padding-top: 12px">
      <span class="sr">Только для чтения с экрана</span>
      <button style="position: absolute; left: 12px; top: 132px; opacity: 0">Прозрачная</button>
      <div style="position: absolute; inset: 0; background: linear-gradient(#0000, #0001); pointer-events: none"></div>
      <div style="position: absolute; left: 220px; top: 200px; width: 150px; height: 60px; overflow: auto">
        <div style="height: 200px"></div>
        <button style="display: block">Внизу списка</button>
        <button style="display: block; margin-top: -10px">Наложенная</button>
      </div>
      <div style="position: absolute; z-index: 5; left: 10px; top: 180px; width: 180px; background: #222; color: #fff">
        Всплывающая подсказка <button>Понятно</button>
      </div>
      <div style="position: absolute; z-index: 5; left: 60px; top: 2px; width: 100px; background: #222; color: #fff">Над навигацией</div>
    `);
    const faults = await layoutFaults(page);
    const expected = [
      /^text «Обрезанный снизу длинный текст в две строки» is cut off by div/,
      /^text «Текст под кнопкой» lies under button «Поверх»/,
      /^(button|text) «За краем окна» runs past the viewport/,
      /^button «Первая» and button «Вторая» overlap/,
      /^input «без места» and button «Скрыть» overlap/,
      /^button «Внизу списка» and button «Наложенная» overlap/,
      /^div «Над навигацией» covers (button|text) «Раздел»/
    ];
    for (const pattern of expected)
      assert.ok(
        faults.some((f) => pattern.test(f)),
        `${pattern} in\n${faults.join('\n')}`
      );
    // Nothing else: not the text cut with an ellipsis, the button inside its
    // field, the label inside its field, the hidden texts, the callout over the page.
    assert.deepEqual(
      faults.filter((f) => !expected.some((p) => p.test(f))),
      []
    );

    // An open dialog is the top layer: what lies under it is out of sight.
    await page.evaluate(() => {
      const dialog = document.createElement('div');
      dialog.setAttribute('role', 'dialog');
      dialog.style.cssText = 'position: fixed; inset: 20px; background: #111; color: #fff';
      dialog.innerHTML = '<p>Диалог</p><button>Закрыть</button>';
      document.body.append(dialog);
    });
    assert.deepEqual(await layoutFaults(page), []);
  });

  test('the smallest window and the default one: every section on the fixture lays out cleanly', async (h) => {
    const { page } = h;
    const faults = {};
    for (const [label, size] of [
      ['640×480', SMALLEST],
      ['default', WINDOW]
    ]) {
      await openMain(h, '', { size });
      for (const [section, ready] of Object.entries(SECTION_READY)) {
        await page.locator(`nav[aria-label=Разделы] [data-section=${section}]`).click();
        await page.locator(`[data-section-host=${section}] ${ready}`).first().waitFor();
        const found = await layoutFaults(page);
        if (found.length) faults[`${label} ${section}`] = found;
      }
    }
    assertClean(faults);
  });

  test('the smallest window: dialogs, lists, the microphone test and the sidebar callouts lay out cleanly', async (h) => {
    const { page } = h;
    const faults = {};
    const look = async (name) => {
      const found = await layoutFaults(page);
      if (found.length) faults[name] = found;
    };
    const visual = async (variant, section, ready) => {
      await openMain(h, `visual_fixture=1&variant=${variant}&section=${section}`, { size: SMALLEST_BELOW_TITLEBAR });
      await ready();
      await look(variant);
    };
    const dialog = (name) => () => dialogNamed(page, name).waitFor();
    const shown = (selector) => () => page.locator(selector).first().waitFor();

    await visual('support-menu', 'overview', () => page.getByRole('menu', { name: 'Каналы техподдержки' }).waitFor());
    await visual('dictation-hint', 'overview', dialog('Подсказка по диктовке'));
    await visual('overview-reset', 'overview', dialog('Сбросить статистику?'));
    await visual('history-clear', 'history', dialog('Удалить все записи?'));
    await visual('commands-help', 'commands', dialog('Как работают команды'));
    await visual('commands-settings', 'commands', dialog('Настройки команды'));
    await visual('commands-run-error', 'commands', shown('[role=dialog] [role=alert]'));
    await visual('commands-ai-settings', 'commands', shown('#ai-apiKey'));
    await visual('commands-ai-settings-error', 'commands', shown('#ai-apiKey'));
    await visual('autoreplace-help', 'autoreplace', dialog('Как работает автозамена'));
    await visual('autoreplace-select-open', 'autoreplace', () => page.getByRole('listbox').waitFor());
    await visual('autoreplace-regex-invalid', 'autoreplace', shown('[data-testid=rule-card] [role=alert]'));
    await visual('files-processing', 'files', shown('[data-testid=file-card]'));
    await visual('unstable-hotkey', 'settings', () => page.getByText('Сочетание может работать нестабильно').waitFor());

    // The real dialogs of the frame, in the window with its title bar.
    await openMain(h, 'desktop_init_error=1', { size: SMALLEST });
    await dialogNamed(page, 'Не удалось запустить главное окно').waitFor();
    await look('start-up error');
    await openMain(h, 'legacy_installation=1&legacy_installation_path=/home/user/.local/share/voxmerin-old/installation', {
      size: SMALLEST
    });
    await dialogNamed(page, 'Найдена старая версия Voxmerin').waitFor();
    await look('legacy folder prompt');
    await openMain(h, 'update=available', { size: SMALLEST });
    await page.getByRole('button', { name: 'Открыть обновление' }).click();
    await dialogNamed(page, 'Найдено обновление').waitFor();
    await look('update dialog');
    await openMain(h, 'section=settings', { size: SMALLEST });
    await page.getByRole('combobox', { name: 'Микрофон' }).click();
    await page.getByRole('listbox').waitFor();
    await look('microphone list');
    await page.keyboard.press('Escape');
    await page.getByRole('listbox').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Начать запись' }).click();
    await page.getByRole('group', { name: 'Прослушивание тестовой записи' }).waitFor();
    await look('microphone test');

    assertClean(faults);
  });

  test('the statistics cards hold the largest counts the records allow, units included, at every width', async (h) => {
    const { page } = h;
    // Unsigned 64-bit counts arrive as the nearest doubles; 9 876 543 210 123
    // ran past its card into the next one.
    const largest = 18446744073709551615;
    await openMain(h, 'section=overview', {
      shell: `window.__overview = { todayWords: ${largest}, todaySavedTimeMs: 0, totalWords: 9876543210123,
        totalDurationMs: ${largest}, averageWordsPerMinute: ${largest} };`
    });
    const faults = {};
    for (const width of [640, 759, 760, 900, 1085, 1600, 2400]) {
      await page.setViewportSize({ width, height: 700 });
      await page.locator('[data-testid=overview-card] [data-slot=unit]').first().waitFor();
      const outside = await page.$$eval('[data-testid=overview-card]', (cards) =>
        cards.flatMap((card) => {
          const box = card.getBoundingClientRect();
          const style = getComputedStyle(card);
          const px = (name) => parseFloat(style.getPropertyValue(name));
          const inner = {
            left: box.left + px('border-left-width') + px('padding-left'),
            right: box.right - px('border-right-width') - px('padding-right'),
            bottom: box.bottom - px('border-bottom-width') - px('padding-bottom')
          };
          return [...card.querySelectorAll('[data-slot]')].flatMap((part) =>
            [...part.getClientRects()]
              .filter((r) => r.left < inner.left - 0.5 || r.right > inner.right + 0.5 || r.bottom > inner.bottom + 0.5)
              .map(
                (r) =>
                  `${part.dataset.slot} «${part.textContent.trim()}» at ${Math.round(r.left)}–${Math.round(r.right)} in ${Math.round(inner.left)}–${Math.round(inner.right)}`
              )
          );
        })
      );
      const found = [...outside, ...(await layoutFaults(page))];
      if (found.length) faults[`${width} px`] = found;
    }
    assertClean(faults);
    // At the default size the values keep a large figure, and small counts their full size.
    await page.setViewportSize(WINDOW);
    const sizes = await page.$$eval('[data-testid=overview-card] [data-slot=value]', (values) =>
      values.map((v) => parseFloat(getComputedStyle(v).fontSize))
    );
    assert.ok(
      sizes.every((size) => size >= 20),
      `${sizes}`
    );
    await page.evaluate(() => {
      window.__overview = {
        todayWords: 286,
        todaySavedTimeMs: 0,
        totalWords: 12480,
        totalDurationMs: 0,
        averageWordsPerMinute: 120
      };
      __mockShell.emit('desktop-home-changed', null);
    });
    await page.waitForFunction(
      () => document.querySelector('[data-testid=overview-card] [data-slot=value]')?.textContent.trim() === '286'
    );
    assert.deepEqual(
      await page.$$eval('[data-testid=overview-card] [data-slot=value]', (values) =>
        values.map((v) => getComputedStyle(v).fontSize)
      ),
      ['32px', '32px', '32px']
    );
  });

  test('the daily support hint opens beside the sidebar when the window is too low for it, above its button otherwise', async (h) => {
    const { page } = h;
    const placement = async () => {
      const hint = await page.getByTestId('support-hint').boundingBox();
      const sidebar = await page.getByTestId('main-sidebar').boundingBox();
      const support = await page.getByRole('button', { name: 'Техподдержка' }).boundingBox();
      if (hint.x >= sidebar.x + sidebar.width) return 'beside';
      return hint.y + hint.height <= support.y ? 'above' : 'over';
    };
    await openMain(h, 'section=settings', { size: SMALLEST, hint: true });
    await page.getByTestId('support-hint').waitFor();
    assert.equal(await placement(), 'beside');
    assert.deepEqual(await layoutFaults(page), []);
    // Grown, the window has room for it above its button again.
    await page.setViewportSize(WINDOW);
    await page.waitForFunction(() => {
      const hint = document.querySelector('[data-testid=support-hint]')?.getBoundingClientRect();
      const sidebar = document.querySelector('[data-testid=main-sidebar]')?.getBoundingClientRect();
      return hint && sidebar && hint.right <= sidebar.right;
    });
    assert.equal(await placement(), 'above');
    // Above its button it stays inside the sidebar's content: at the default
    // width it once began a pixel left of the window.
    const box = await page.getByTestId('support-hint').boundingBox();
    const footer = await page.getByTestId('sidebar-footer').boundingBox();
    assert.ok(
      box.x >= footer.x && box.x + box.width <= footer.x + footer.width,
      `${JSON.stringify(box)} in ${JSON.stringify(footer)}`
    );
    await nav(page, 'Обзор').click();
    assert.deepEqual(await layoutFaults(page), []);
  });
};
