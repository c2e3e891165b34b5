// The test page's side of the shell bridge: the same message contract as the
// front end's bridge module, in plain script, exposed as window.testBridge.
(() => {
  window.testPageScriptLoaded = true;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.voxmerin;
  if (!handler) return;
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;
  const post = async (message) => {
    const reply = await handler.postMessage(message);
    if (reply && typeof reply === 'object' && 'ok' in reply) {
      if (reply.ok) return reply.value;
      throw reply.error;
    }
    throw 'no reply envelope';
  };
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || (() => {});
      this.next = 0;
      this.held = new Map();
      this.endAt = null;
      channels.set(this.id, this);
    }
    receive(index, message) {
      if (index < this.next) return;
      this.held.set(index, message);
      while (this.held.has(this.next)) {
        const m = this.held.get(this.next);
        this.held.delete(this.next);
        this.next += 1;
        this.onmessage(m);
      }
      this.release();
    }
    end(count) {
      this.endAt = count;
      this.release();
    }
    release() {
      if (this.endAt !== null && this.next >= this.endAt) {
        channels.delete(this.id);
        this.onmessage = () => {};
      }
    }
    toJSON() {
      return `__CHANNEL__:${this.id}`;
    }
  }
  Object.defineProperty(window, '__VOXMERIN_IPC__', {
    value: Object.freeze({
      event(listenerId, event) {
        const l = listeners.get(listenerId);
        if (l) l(event);
      },
      channelMessage(id, index, message) {
        const c = channels.get(id);
        if (c) c.receive(index, message);
      },
      channelEnd(id, count) {
        const c = channels.get(id);
        if (c) c.end(count);
      },
    }),
  });
  window.testBridge = {
    Channel,
    invoke(cmd, args) {
      return post({ kind: 'invoke', cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
    },
    async listen(event, handle, target = null) {
      const id = await post({ kind: 'listen', event, target });
      listeners.set(id, handle);
      return async () => {
        if (!listeners.delete(id)) return;
        await post({ kind: 'unlisten', event, id });
      };
    },
    shell(op, args) {
      return post({ kind: 'shell', op, args: args === undefined ? null : args });
    },
  };
})();
