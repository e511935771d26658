// The page's bridge object, window.__BRIDGE__, over one transport. The transport (defined just before this file
// in the same function scope) provides send(kind, name, args), a promise of {ok, value} or {ok: false, error},
// and watch(name), which starts the delivery of one event name to transport.deliver.

const listeners = new Map();
let nextListenerId = 1;

transport.deliver = (name, payload) => {
  const handlers = listeners.get(name);
  if (!handlers) return;
  for (const [id, handler] of [...handlers]) {
    try {
      handler({ event: name, id, payload });
    } catch (error) {
      console.error(error);
    }
  }
};

async function call(kind, name, args) {
  const answer = await transport.send(kind, name, args === undefined || args === null ? {} : args);
  if (answer.ok) return answer.value;
  throw answer.error;
}

const shell = (op, args) => call('shell', op, args);

function listen(name, handler) {
  let handlers = listeners.get(name);
  if (!handlers) {
    handlers = new Map();
    listeners.set(name, handlers);
    transport.watch(name);
  }
  const id = nextListenerId++;
  handlers.set(id, handler);
  return Promise.resolve(() => handlers.delete(id));
}

const currentWindow = Object.freeze({
  label: 'main',
  minimize: () => shell('window.minimize'),
  toggleMaximize: () => shell('window.toggleMaximize'),
  close: () => shell('window.close'),
  startDragging: () => shell('window.startDragging'),
});

const currentWebview = Object.freeze({
  label: 'main',
  setZoom: (factor) => shell('webview.setZoom', { factor: Number(factor) }),
});

const bridge = {
  core: Object.freeze({ invoke: (command, args) => call('invoke', String(command), args) }),
  event: Object.freeze({ listen }),
  window: Object.freeze({ getCurrentWindow: () => currentWindow }),
  webview: Object.freeze({ getCurrentWebview: () => currentWebview }),
  app: Object.freeze({ getVersion: () => shell('app.getVersion'), getName: () => shell('app.getName') }),
  startLook: START_LOOK,
};

if (SERVICES.includes('dialog')) {
  bridge.dialog = Object.freeze({
    open: (options) => shell('dialog.open', options ?? {}),
    save: (options) => shell('dialog.save', options ?? {}),
    message: (message, options) =>
      shell('dialog.message', {
        ...(typeof options === 'string' ? { title: options } : options ?? {}),
        message: String(message),
      }),
  });
}

// The self-update service: a found release carries its own downloadAndInstall, whose listener hears the
// service's download events while the installation runs.
if (SERVICES.includes('updater')) {
  const release = (found) => Object.freeze({
    version: String(found.version),
    body: typeof found.body === 'string' ? found.body : null,
    downloadAndInstall: async (listener) => {
      const unlisten = await listen('updater-progress', ({ payload }) => {
        if (typeof listener === 'function' && payload && typeof payload.event === 'string') {
          listener({ event: payload.event, data: payload.data || {} });
        }
      });
      try {
        return await shell('updater.install', { version: String(found.version) });
      } finally {
        unlisten();
      }
    },
  });
  bridge.updater = Object.freeze({
    check: async () => {
      const found = await shell('updater.check');
      return found && typeof found === 'object' ? release(found) : null;
    },
  });
}

if (SERVICES.includes('notification')) {
  bridge.notification = Object.freeze({
    isPermissionGranted: () => shell('notification.isPermissionGranted'),
    requestPermission: () => shell('notification.requestPermission'),
    sendNotification: (options) =>
      shell('notification.notify', typeof options === 'string' ? { title: options } : options ?? {}),
  });
}

Object.defineProperty(window, '__BRIDGE__', { value: Object.freeze(bridge), enumerable: true });

// Elements carrying data-drag-region move the window when the user drags them (not their children, so the
// window buttons inside the title bar stay buttons).
window.addEventListener('mousedown', (event) => {
  if (event.button !== 0 || !(event.target instanceof Element)) return;
  if (!event.target.hasAttribute('data-drag-region')) return;
  event.preventDefault();
  currentWindow.startDragging().catch(() => {});
});
