// Stands in for the desktop shell inside Chromium: the "voxmerin" script
// message handler with replies, events and channels. Tests script it through
// `window.__mockShell`.
(() => {
  const calls = [];
  const handlers = {};
  const listeners = new Map(); // listener id -> event name
  const failListen = new Set();
  let nextListener = 1;
  const shell = {
    calls,
    handlers,
    failListen,
    /** Answer for a command: a function (args) => value, or throw to reject. */
    on(cmd, fn) {
      handlers[cmd] = fn;
    },
    callsOf(cmd) {
      return calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    listening(event) {
      return [...listeners.values()].filter((e) => e === event).length;
    },
    emit(event, payload) {
      for (const [id, name] of listeners) {
        if (name === event) window.__VOXMERIN_IPC__.event(id, { event, id: 1, payload });
      }
    },
    channelSend(id, index, message) {
      window.__VOXMERIN_IPC__.channelMessage(id, index, message);
    }
  };
  window.__mockShell = shell;
  window.webkit = {
    messageHandlers: {
      voxmerin: {
        postMessage(message) {
          const msg = JSON.parse(JSON.stringify(message));
          if (msg.kind === 'listen') {
            if (failListen.has(msg.event)) return Promise.resolve({ ok: false, error: 'listen refused' });
            const id = nextListener++;
            listeners.set(id, msg.event);
            return Promise.resolve({ ok: true, value: id });
          }
          if (msg.kind === 'unlisten') {
            listeners.delete(msg.id);
            return Promise.resolve({ ok: true, value: null });
          }
          // The shell's own operations are recorded as "shell:<op>".
          const cmd = msg.kind === 'shell' ? `shell:${msg.op}` : msg.cmd;
          calls.push({ cmd, args: msg.args });
          const handler = handlers[cmd];
          return new Promise((resolve) => {
            try {
              const value = typeof handler === 'function' ? handler(msg.args) : null;
              Promise.resolve(value).then(
                (v) => resolve({ ok: true, value: v ?? null }),
                (e) => resolve({ ok: false, error: e })
              );
            } catch (e) {
              resolve({ ok: false, error: e });
            }
          });
        }
      }
    }
  };
})();
