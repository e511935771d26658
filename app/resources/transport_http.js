// The loopback bridge's transport: commands and shell calls as HTTP requests, events as server-sent events.
const source = new EventSource('/events?token=' + encodeURIComponent(TOKEN));
const transport = {
  async send(kind, name, args) {
    const path = (kind === 'invoke' ? '/invoke/' : '/__shell/') + encodeURIComponent(name);
    let response;
    try {
      response = await fetch(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Zarvo-Token': TOKEN },
        body: JSON.stringify(args),
      });
    } catch (error) {
      return { ok: false, error: String(error && error.message ? error.message : error) };
    }
    const body = await response.json().catch(() => null);
    if (response.ok) return { ok: true, value: body };
    const error = body && typeof body.error === 'string' ? body.error : `HTTP ${response.status}`;
    return { ok: false, error };
  },
  watch(name) {
    source.addEventListener(name, (event) => transport.deliver(name, JSON.parse(event.data)));
  },
};
// Console lines that queued up behind each other come as one event, in order; names nobody listens to find no
// handler.
source.addEventListener('zarvo-batch', (event) => {
  for (const [name, payload] of JSON.parse(event.data)) transport.deliver(name, payload);
});
