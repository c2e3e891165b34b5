import assert from 'node:assert/strict';

export default (test) => {
  test('widget preview shows the listening label', async ({ page, url, shot }) => {
    await page.setViewportSize({ width: 332, height: 108 });
    await page.goto(`${url}/widget?widget_status=listening&widget_audio_mock=false&widget_level=0.8`);
    await page.getByTestId('widget-label').filter({ hasText: 'Слушаю...' }).waitFor();
    await shot('widget-listening');
  });
};
