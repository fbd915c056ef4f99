// The window's side of the page's messaging, run in the page before its own scripts.
// Everything travels as one JSON text per message: the page's command messages and the
// answers and events of the back end as they are, and the window's own operations
// (window buttons, drag region, settings store, save dialog) as {"hostId", "op", "args"},
// answered by {"hostId", "result"} or {"hostId", "error"}; {"hostEvent": "resized"}
// reports a change of the window's size or state.
(() => {
  "use strict";
  const channel = window.webkit.messageHandlers.ostedit;
  const post = (message) => channel.postMessage(JSON.stringify(message));
  const listeners = [];
  const pending = new Map();
  const resizeHandlers = new Set();
  let nextHostId = 1;

  const call = (op, args = {}) =>
    new Promise((resolve, reject) => {
      const hostId = nextHostId++;
      pending.set(hostId, { resolve, reject });
      post({ hostId, op, args });
    });

  const deliver = (text) => {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (message !== null && typeof message === "object" && "hostId" in message) {
      const waiter = pending.get(message.hostId);
      if (!waiter) return;
      pending.delete(message.hostId);
      if ("error" in message) waiter.reject(message.error);
      else waiter.resolve(message.result ?? null);
      return;
    }
    if (message !== null && typeof message === "object" && message.hostEvent === "resized") {
      for (const handler of [...resizeHandlers]) handler();
      return;
    }
    for (const listener of [...listeners]) listener(text);
  };
  Object.defineProperty(window, "__ostedit_deliver", { value: deliver });

  // The title bar is the window's drag region; its buttons are marked as not part of it.
  document.addEventListener(
    "mousedown",
    (event) => {
      if (event.button !== 0 || !(event.target instanceof Element)) return;
      const region = event.target.closest(".draggable, .nonDraggable");
      if (region === null || !region.classList.contains("draggable")) return;
      event.preventDefault();
      call(event.detail === 2 ? "window.toggleMaximize" : "window.startDrag").catch(() => {});
    },
    true,
  );

  const openStore = async (file) => {
    let values = await call("store.load", { file });
    return {
      get: async (key) => (Object.prototype.hasOwnProperty.call(values, key) ? values[key] : null),
      set: async (key, value) => {
        values = { ...values, [key]: value };
      },
      save: () => call("store.save", { file, values }),
    };
  };

  window.__OSTEDIT_BRIDGE__ = Object.freeze({
    send: (text) => channel.postMessage(String(text)),
    onMessage: (listener) => {
      listeners.push(listener);
    },
    window: Object.freeze({
      minimize: () => call("window.minimize"),
      maximize: () => call("window.maximize"),
      unmaximize: () => call("window.unmaximize"),
      close: () => call("window.close"),
      isMaximized: () => call("window.isMaximized"),
      onResized: async (handler) => {
        resizeHandlers.add(handler);
        return () => resizeHandlers.delete(handler);
      },
    }),
    openStore,
    saveDialog: (options) => call("dialog.save", options),
  });
})();
