// The window's transport: WebKit script messages answered by the native side, events pushed by it.
const transport = {
  async send(kind, name, args) {
    let text;
    try {
      text = await window.webkit.messageHandlers.zarvo.postMessage(JSON.stringify({ kind, name, args }));
    } catch (error) {
      return { ok: false, error: String(error && error.message ? error.message : error) };
    }
    return JSON.parse(text);
  },
  watch() {},
};
Object.defineProperty(window, '__zarvoEvent', { value: (name, payload) => transport.deliver(name, payload) });
