// Helpers for the pages that run against the stand-in shell (mock-shell.js).

/** The argument objects of every call of a command. */
export const calls = (page, cmd) => page.evaluate((c) => window.__mockShell.callsOf(c), cmd);

/** Waits until the page has called a command of the stand-in shell `count` times. */
export const waitForCall = (page, cmd, count = 1) =>
  page.waitForFunction(([c, n]) => window.__mockShell.callsOf(c).length >= n, [cmd, count]);
