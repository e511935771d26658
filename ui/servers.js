// Hosted servers: the cards, the new-server dialog and a page per server with its console, plugins or mods,
// settings and folders. Names, console lines and Modrinth texts are what users and services wrote: they go in
// as text nodes and never through the translation table.

(() => {
  'use strict';

  const SRV = {
    list: [], software: [], versions: {}, open: null, tab: 'console', progress: {}, creating: null,
    ip: undefined, ui: {}, history: [], historyAt: -1, updates: {},
  };
  const SADD = { server: null, installed: new Set(), installing: new Set(), buttons: {}, timer: 0, feed: null };
  const SRV_STATE = {
    stopped: 'Stopped', installing: 'Installing…', preparing: 'Preparing…', starting: 'Starting…',
    running: 'Running', stopping: 'Stopping…',
  };
  const SRV_PROPS = [
    ['motd', 'text', 'Message in the server list'],
    ['server-port', 'number', 'Port'],
    ['max-players', 'number', 'Max players'],
    ['gamemode', ['survival', 'creative', 'adventure', 'spectator'], 'Game mode'],
    ['difficulty', ['peaceful', 'easy', 'normal', 'hard'], 'Difficulty'],
    ['view-distance', 'number', 'View distance (chunks)'],
    ['pvp', 'switch', 'Players can fight each other (PvP)'],
    ['white-list', 'switch', 'Whitelist (only listed players can join)'],
    ['online-mode', 'switch', 'Check player accounts (online mode)'],
    ['allow-flight', 'switch', 'Allow flying (needed by some mods)'],
  ];
  const SRV_PROP_DEFAULTS = {
    motd: 'A Minecraft Server', 'server-port': '25565', 'max-players': '20', gamemode: 'survival',
    difficulty: 'easy', 'view-distance': '10', pvp: 'true', 'white-list': 'false', 'online-mode': 'true',
    'allow-flight': 'false',
  };
  const MAX_LINES = 2000;
  const FOLLOW_PX = 40;

  // A text that must stay as it was written.
  const txt = (value) => document.createTextNode(String(value ?? ''));
  const shown = () => currentTab === 'servers';

  const srvById = (id) => SRV.list.find((s) => s.id === id);
  function srvSoftwareLabel(kind) {
    const row = SRV.software.find((k) => k.id === kind);
    return row ? row.label : kind;
  }
  function srvKind(kind) {
    const row = SRV.software.find((k) => k.id === kind);
    if (row && typeof row.kind === 'string') return row.kind;
    if (['paper', 'purpur', 'folia'].includes(kind)) return 'plugins';
    return kind === 'fabric' ? 'mods' : '';
  }
  function srvMb(mb) {
    return mb % 1024 === 0 ? `${mb / 1024} GB` : `${mb} MB`;
  }
  function stateLabel(state) {
    return Object.hasOwn(SRV_STATE, state) ? tr(SRV_STATE[state]) : String(state);
  }
  function badge(state) {
    const tone = state === 'running' ? 'on'
      : ['starting', 'preparing', 'installing', 'stopping'].includes(state) ? 'busy' : 'off';
    const node = el('span', { className: `srv-badge ${tone}` });
    node.textContent = stateLabel(state);
    return node;
  }
  function sliderMax(total) {
    return Math.max(1024, Math.min(32768, Math.floor((total - 2048) / 256) * 256));
  }
  async function machineMb() {
    try {
      const mb = Number(await invoke('system_memory_mb'));
      return mb > 0 ? mb : 8192;
    } catch {
      return 8192;
    }
  }

  // Why a start was refused or failed, and why a running server would not take a command, in the native side's
  // words: translated as templates, the values they carry (ports, versions, paths, system texts) kept as they came.
  const START_FAILURES = [
    'The Java you chose does not work. Clear the Java field to let Zarvo pick one.',
    'The Java you chose is version {0}, but Minecraft {1} needs Java {2} or newer',
    'The downloaded Java could not be found',
    'Could not start Java: {0} (os error {1})',
    // Downloading a Java for the server.
    'The downloaded file is damaged (checksum does not match). Try again.',
    '{0} answered with HTTP {1}',
    'Unexpected answer from {0}: {1}',
    '{0}\nNo internet connection?',
  ];
  const SERVER_REFUSALS = [
    'Accept the Minecraft EULA first',
    'server.jar is missing. Use "Change version" to download it again.',
    'Port {0} is already used by another program or server. Change the port in the settings.',
    'This server is busy ({0})',
    'Unknown server',
    'server.json is damaged: its id `{0}` is not the folder name',
    'server.json is damaged: {0}',
    'The server is not running',
    'Enter one command',
    'Invalid value for {0}: longer than 500 bytes',
    ...START_FAILURES,
  ];
  const srvText = (text) => tNative(text, SERVER_REFUSALS);

  async function srvAction(run) {
    try {
      return await run();
    } catch (e) {
      setStatus(srvText(errMessage(e)), true);
      return undefined;
    }
  }

  async function loadServers() {
    if (!SRV.software.length) {
      try {
        SRV.software = await invoke('server_software');
      } catch (e) {
        showError(e);
      }
    }
    try {
      SRV.list = await invoke('server_list');
    } catch (e) {
      showError(e);
    }
    renderServers();
  }

  function renderServers() {
    SRV.ui = {};
    const root = $('#srvRoot');
    if (!root) return;
    if (SRV.open && srvById(SRV.open)) drawServerPage(root);
    else {
      SRV.open = null;
      drawList(root);
    }
    root.classList.toggle('srv-open', !!SRV.open);
  }

  // ---- progress ----

  function srvProgressBar(id) {
    const p = SRV.progress[id];
    const label = el('div', { className: 'srv-progress-label' });
    const fill = el('div', { className: 'srv-progress-fill' });
    fill.style.width = '0%';
    if (p) {
      if (p.total > 0) {
        const pct = Math.min(100, Math.round((p.done / p.total) * 100));
        label.textContent = `${isolateBidi(p.label ?? '')} · ${pct}%`;
        fill.style.width = `${pct}%`;
      } else {
        label.textContent = String(p.label ?? '');
      }
    }
    return el('div', { className: 'srv-progress' }, label, el('div', { className: 'srv-progress-track' }, fill));
  }

  // ---- the list ----

  function newButton() {
    return el('button', { className: 'primary', textContent: '+ New server', onclick: openNewDialog });
  }

  function creationProgressId() {
    return Object.keys(SRV.progress).find((id) => id !== '' && !srvById(id));
  }

  function drawList(root) {
    const grid = el('div', { className: 'srv-grid' });
    if (SRV.creating) {
      const card = el('div', { className: 'card srv-card srv-creating' },
        el('div', { className: 'srv-name' }, txt(SRV.creating.name)),
        el('div', { className: 'note', textContent: 'Downloading the server…' }));
      const id = creationProgressId();
      if (id) {
        const bar = srvProgressBar(id);
        SRV.ui.creationBar = { id, bar };
        card.appendChild(bar);
      }
      grid.appendChild(card);
    }
    SRV.ui.cards = {};
    for (const s of SRV.list) grid.appendChild(serverCard(s));
    const body = [
      el('div', { className: 'srv-head' }, el('h2', { textContent: 'Servers' }), newButton()),
      el('p', { className: 'note', textContent: 'Servers run on this PC. Zarvo stops them (and saves the world) when you close the launcher.' }),
    ];
    if (!SRV.list.length && !SRV.creating) {
      body.push(el('div', { className: 'srv-empty' },
        el('h3', { textContent: 'No servers yet' }),
        el('p', { className: 'note', textContent: 'Create a Paper, Purpur, Fabric or Vanilla server and play with your friends. Zarvo downloads everything, including Java.' }),
        newButton()));
    } else {
      body.push(grid);
    }
    root.replaceChildren(...body);
  }

  function serverCard(s) {
    const line = el('div', { className: 'note' });
    line.textContent = `${srvSoftwareLabel(s.software)} ${s.mcVersion} · ${tr('Port')} ${s.port}`;
    const players = s.state === 'running' ? el('div', { className: 'note srv-players' }) : null;
    if (players) {
      const n = (s.players || []).length;
      players.textContent = n ? t('{0} players online', [n]) : tr('No players online');
    }
    const bar = ['installing', 'preparing'].includes(s.state) ? srvProgressBar(s.id) : null;
    const toggle = el('button', {
      className: s.state === 'stopped' ? 'primary' : 'm-btn',
      textContent: s.state === 'stopped' ? 'Start' : s.state === 'running' ? 'Stop' : '…',
      disabled: !['stopped', 'running'].includes(s.state),
    });
    toggle.onclick = (e) => { e.stopPropagation(); srvToggle(s.id); };
    const manage = el('button', { className: 'm-btn', textContent: 'Manage' });
    manage.onclick = (e) => { e.stopPropagation(); openServer(s.id); };
    const card = el('div', { className: 'card srv-card', dataset: { id: s.id } },
      el('div', { className: 'srv-card-top' }, named(el('div', { className: 'srv-name' }, txt(s.name))), badge(s.state)),
      line, players, bar,
      el('div', { className: 'srv-actions' }, toggle, manage));
    card.onclick = () => openServer(s.id);
    keyActivated(card, { role: 'group', label: s.name, kind: 'server' });
    SRV.ui.cards[s.id] = { card, bar };
    return card;
  }

  async function srvToggle(id) {
    const s = srvById(id);
    if (!s) return;
    if (s.state === 'stopped' && !s.eula) {
      await openServer(id);
      setStatus(t('Accept the Minecraft EULA first'), true);
      return;
    }
    if (s.state === 'stopped') await srvAction(() => invoke('server_start', { id }));
    else if (s.state === 'running' || s.state === 'starting') await srvAction(() => invoke('server_stop', { id }));
  }

  // ---- the new-server dialog ----

  async function openNewDialog() {
    const dialog = $('#srvNewDialog');
    if (!SRV.software.length) {
      try { SRV.software = await invoke('server_software'); } catch { SRV.software = []; }
    }
    const error = el('p', { className: 'note error srv-error' });
    const name = el('input', { id: 'srvNewName', type: 'text', maxLength: 40, required: true });
    const kind = el('select', { id: 'srvNewKind' }, SRV.software.map((k) => {
      const option = el('option', { value: k.id });
      option.textContent = k.label;
      return option;
    }));
    const describe = el('p', { className: 'note srv-kind-note' });
    const version = el('select', { id: 'srvNewVersion' });
    const max = sliderMax(await machineMb());
    const memory = el('input', { id: 'srvNewMemory', type: 'range', min: 1024, step: 256, max });
    memory.value = String(Math.min(2048, max));
    const size = el('span', { className: 'srv-mb' });
    size.textContent = srvMb(Number(memory.value));
    memory.oninput = () => { size.textContent = srvMb(Number(memory.value)); };
    const create = el('button', { className: 'primary', type: 'submit', textContent: 'Create server' });
    const cancel = el('button', { className: 'm-btn', type: 'button', textContent: 'Cancel', onclick: () => dialog.close() });

    async function srvLoadVersions() {
      const chosen = kind.value;
      const row = SRV.software.find((k) => k.id === chosen);
      describe.textContent = row ? tr(row.description) : '';
      create.disabled = true;
      error.textContent = '';
      version.replaceChildren(el('option', { value: '', textContent: 'Loading…' }));
      let list = SRV.versions[chosen];
      if (!list) {
        try {
          list = await invoke('server_versions', { software: chosen });
          SRV.versions[chosen] = list;
        } catch (e) {
          if (kind.value !== chosen) return;
          version.replaceChildren();
          error.textContent = errText(e);
          return;
        }
      }
      if (kind.value !== chosen) return;
      version.replaceChildren(...list.map((v) => {
        const option = el('option', { value: v });
        option.textContent = v;
        return option;
      }));
      create.disabled = !list.length;
      if (!list.length) error.textContent = tr('No versions found');
    }
    kind.onchange = srvLoadVersions;

    const form = el('form', { method: 'dialog' },
      el('h3', { textContent: 'New server' }),
      el('label', { className: 'srv-field' }, el('span', { textContent: 'Name' }), name),
      el('label', { className: 'srv-field' }, el('span', { textContent: 'Server software' }), kind),
      describe,
      el('label', { className: 'srv-field' }, el('span', { textContent: 'Minecraft version' }), version),
      el('label', { className: 'srv-field' }, el('span', { textContent: 'Memory' }), memory, size),
      error,
      el('div', { className: 'srv-actions' }, cancel, create));
    form.onsubmit = (e) => {
      e.preventDefault();
      const trimmed = name.value.trim();
      if (!trimmed) {
        error.textContent = tr('Enter a name for the server');
        return;
      }
      dialog.close();
      createServer(trimmed, kind.value, version.value, Number(memory.value));
    };
    dialog.replaceChildren(form);
    dialog.showModal();
    await srvLoadVersions();
  }

  async function createServer(name, software, mcVersion, memoryMb) {
    SRV.creating = { name };
    SRV.open = null;
    showTab('servers');
    renderServers();
    try {
      const view = await invoke('server_create', { name, software, mcVersion, memoryMb });
      SRV.creating = null;
      SRV.progress = {};
      try { SRV.list = await invoke('server_list'); } catch (e) { showError(e); }
      setStatus(t('Created "{0}"', [view.name]));
      await openServer(view.id);
      // The new server's page stands where the dialog's opener was: the focus goes to its heading.
      if (SRV.open === view.id && focusWithin($('#srvRoot'))) focusOn(SRV.ui.title);
    } catch (e) {
      SRV.creating = null;
      SRV.progress = {};
      showError(e);
      renderServers();
    }
  }

  // ---- the server page ----

  // Whether the focus is inside `root`, or lost to the page's body (a redraw took the focused control away).
  function focusWithin(root) {
    const active = document.activeElement;
    return !active || active === document.body || !active.isConnected || (!!root && root.contains(active));
  }

  function focusOn(node) {
    if (!node || !node.isConnected) return;
    if (node.tagName.startsWith('H') && !node.hasAttribute('tabindex')) node.tabIndex = -1;
    node.focus({ preventScroll: node.tagName.startsWith('H') });
  }

  async function openServer(id) {
    SRV.open = id;
    SRV.tab = 'console';
    SRV.history = [];
    SRV.historyAt = -1;
    SRV.updates = {};
    if (SRV.ip === undefined) {
      try { SRV.ip = await invoke('server_local_ip'); } catch { SRV.ip = null; }
    }
    try {
      const view = await invoke('server_get', { id });
      const s = srvById(id);
      if (s) Object.assign(s, view);
    } catch (e) {
      showError(e);
    }
    if (SRV.open === id && shown()) renderServers();
  }

  function tabsOf(s) {
    const kind = srvKind(s.software);
    const tabs = [['console', 'Console']];
    if (kind === 'plugins') tabs.push(['content', 'Plugins']);
    if (kind === 'mods') tabs.push(['content', 'Mods']);
    tabs.push(['settings', 'Settings'], ['files', 'Files']);
    return tabs;
  }

  function drawServerPage(root) {
    const s = srvById(SRV.open);
    const ui = SRV.ui;
    ui.badge = el('span', { className: 'srv-badge-slot' });
    ui.title = el('h2', { className: 'srv-title' }, txt(s.name));
    ui.title.title = String(s.name ?? '');
    const info = el('div', { className: 'note' });
    let line = `${srvSoftwareLabel(s.software)} ${s.mcVersion}`;
    if (s.build) line += ` · ${tr(s.software === 'fabric' ? 'Loader ' : 'Build ')}${s.build}`;
    info.textContent = line;
    ui.players = el('div', { className: 'note srv-players' });
    ui.buttons = el('div', { className: 'srv-actions' });
    ui.progress = el('div', { className: 'srv-progress-slot' });
    ui.eula = el('div', { className: 'srv-eula-slot' });
    ui.tabs = el('div', { className: 'chips srv-tabs' });
    ui.body = el('div', { className: 'srv-body' });
    const back = el('button', { className: 'm-btn', textContent: '← Servers' });
    back.onclick = () => { SRV.open = null; renderServers(); };
    // The connect card stands beside the head rather than below it, so the tab's body keeps the height of the view.
    root.replaceChildren(
      el('div', { className: 'srv-top' },
        el('div', { className: 'srv-top-main' },
          el('div', { className: 'srv-page-head' }, back, ui.title, ui.badge),
          info, ui.players, ui.buttons, ui.progress, ui.eula),
        connectCard(s)),
      ui.tabs, ui.body);
    drawTabs(s);
    refreshServerPage();
    drawTab();
  }

  function drawTabs(s) {
    SRV.ui.tabs.replaceChildren(...tabsOf(s).map(([id, label]) => {
      const chip = el('button', { className: id === SRV.tab ? 'chip active' : 'chip', textContent: label, dataset: { tab: id } });
      chip.onclick = async () => {
        SRV.tab = id;
        drawTabs(s);
        const tabs = SRV.ui.tabs;
        const drawn = drawTab();
        revealTab();
        // Most tabs fill in once their answer came; only then the view may be long enough to scroll that far.
        await drawn;
        if (SRV.ui.tabs === tabs && SRV.tab === id) revealTab();
      };
      return chip;
    }));
  }

  // Scrolls the view so that the tab chips stand at its top, as far as it scrolls: what a chip shows comes
  // into sight even when the head fills most of a low window.
  function revealTab() {
    const view = $('#tab-servers');
    const tabs = SRV.ui.tabs;
    if (!view || !tabs) return;
    const pad = parseFloat(getComputedStyle(view).paddingTop) || 0;
    view.scrollTop += tabs.getBoundingClientRect().top - view.getBoundingClientRect().top - pad;
  }

  function connectCard(s) {
    const row = (label, address, hint) => {
      const value = el('code', { className: 'srv-address' }, txt(address));
      const copy = el('button', { className: 'm-btn', textContent: 'Copy' });
      copy.onclick = () => srvAction(async () => {
        await navigator.clipboard.writeText(address);
        setStatus(t('Address copied'));
      });
      return el('div', { className: 'srv-connect-row' },
        el('div', {}, el('div', { textContent: label }), value, hint ? el('div', { className: 'note', textContent: hint }) : null),
        copy);
    };
    const note = el('p', { className: 'note' });
    note.textContent = t('Friends on the internet need port {0} (TCP) forwarded to this PC in your router, then they connect to your public IP address. Windows may ask once to allow Java through the firewall: allow it.', [s.port]);
    return el('div', { className: 'srv-connect' },
      el('h3', { textContent: 'Connect' }),
      row('On this PC', `localhost:${s.port}`),
      SRV.ip ? row('In your home network', `${SRV.ip}:${s.port}`, 'For friends on the same Wi-Fi or network.') : null,
      note);
  }

  function refreshServerPage() {
    const s = srvById(SRV.open);
    const ui = SRV.ui;
    if (!s || !ui.badge) return;
    ui.badge.replaceChildren(badge(s.state));
    if (s.state === 'running') {
      const names = s.players || [];
      ui.players.replaceChildren(txt(names.length
        ? `${t('{0} players online', [names.length])}: ${names.map(isolateBidi).join(', ')}` : tr('No players online')));
    } else {
      ui.players.replaceChildren();
    }
    const button = (label, cls, run) => el('button', { className: cls, textContent: label, onclick: run });
    const kill = () => button('Force stop', 'm-btn danger', () => srvAction(() => invoke('server_kill', { id: s.id })));
    const used = ui.buttons.contains(document.activeElement);
    if (s.state === 'stopped') ui.buttons.replaceChildren(button('Start', 'primary', () => srvToggle(s.id)));
    else if (s.state === 'starting' || s.state === 'running') {
      ui.buttons.replaceChildren(button('Stop', 'm-btn', () => srvAction(() => invoke('server_stop', { id: s.id }))), kill());
    } else if (s.state === 'stopping') ui.buttons.replaceChildren(kill());
    else ui.buttons.replaceChildren(el('button', { className: 'm-btn', textContent: 'Please wait…', disabled: true }));
    // The button pressed (Start, Stop) gave way to the ones of the new state: the first of them takes its focus,
    // the heading while there is none to press.
    if (used && !ui.buttons.contains(document.activeElement)) focusOn(ui.buttons.querySelector('button:not(:disabled)') || ui.title);
    ui.bar = ['installing', 'preparing'].includes(s.state) ? srvProgressBar(s.id) : null;
    ui.progress.replaceChildren(...(ui.bar ? [ui.bar] : []));
    if (!s.eula) {
      const read = button('Read the EULA', 'm-btn', () => srvAction(() => invoke('open_url', { url: `${VENDOR_WEB}/en-us/eula` })));
      const accept = button('I accept the EULA', 'primary', () => srvAction(async () => {
        await invoke('server_eula', { id: s.id, accept: true });
        s.eula = true;
        const used = SRV.open === s.id && focusWithin(SRV.ui.eula);
        refreshServerPage();
        // The accept button is gone; Start, the next thing to do, takes its focus.
        if (used) focusOn(SRV.ui.buttons && SRV.ui.buttons.querySelector('button'));
        setStatus(t('EULA accepted'));
      }));
      ui.eula.replaceChildren(el('div', { className: 'srv-eula' },
        el('p', { textContent: 'To run a Minecraft server you have to accept the Minecraft EULA of Mojang.' }), read, accept));
    } else {
      ui.eula.replaceChildren();
    }
    const live = s.state === 'running' || s.state === 'starting';
    if (ui.input) ui.input.disabled = !live;
    if (ui.send) ui.send.disabled = !live;
  }

  // The game vendor's web site; open_url only opens addresses under it.
  const VENDOR_WEB = 'https://www.minecraft.net';

  function drawTab() {
    const s = srvById(SRV.open);
    const ui = SRV.ui;
    ui.log = null;
    ui.empty = null;
    ui.input = null;
    ui.send = null;
    ui.body.replaceChildren();
    // The console fills the view down to the status bar, so its command field stays in sight below the log.
    ui.body.classList.toggle('srv-console', SRV.tab === 'console');
    const token = {};
    ui.token = token;
    if (SRV.tab === 'console') return drawConsole(s, token);
    if (SRV.tab === 'content') return drawContent(s, token);
    if (SRV.tab === 'settings') return drawSettings(s, token);
    return drawFiles(s);
  }
  const current = (token) => SRV.ui.token === token;

  // ---- the console ----

  // The lines Zarvo itself writes into a console, after its mark; everything else in a console is the server's
  // own output and stays as written.
  const OWN_MARK = '[Zarvo] ';
  const OWN_LINES = [
    'Starting {0} {1} with {2}',
    'The server stopped (exit code {0}).',
    'The server did not stop in time, it is being killed.',
    'Downloading Java {0} (Eclipse Temurin)...',
    'Unpacking Java...',
    // Why a start failed.
    ...START_FAILURES,
  ];
  function shownLine(line) {
    if (I18N.lang === 'en' || !line.startsWith(OWN_MARK)) return line;
    return OWN_MARK + tFilled(line.slice(OWN_MARK.length), OWN_LINES);
  }

  function srvLine(line) {
    if (line.startsWith('[Zarvo]')) return 'zarvo';
    if (line.startsWith('> ')) return 'cmd';
    if (/\bERROR\b/.test(line) || line.includes('Exception') || line.includes('FATAL')) return 'err';
    if (/\bWARN\b/.test(line)) return 'warn';
    return '';
  }
  // Plain DOM calls: a flood makes thousands of these a second.
  function lineNode(line) {
    const node = document.createElement('div');
    setLine(node, line);
    return node;
  }

  // Lines wait for the next frame and go in together: a flooding server then costs one layout a frame, not one
  // per line. The nodes of lines that drop out of the box carry the new ones, and a flush that took long waits
  // three times as long before the next, so the window keeps answering. The waiting lines are capped too, for a
  // window that draws no frames while it is hidden.
  const LOG = { log: null, lines: [], frame: 0, resume: 0 };

  function appendLine(line) {
    const log = SRV.ui.log;
    if (!log) return;
    if (LOG.log !== log) {
      LOG.log = log;
      LOG.lines = [];
    }
    LOG.lines.push(String(line));
    if (LOG.lines.length > 2 * MAX_LINES) LOG.lines = LOG.lines.slice(-MAX_LINES);
    if (!LOG.frame) LOG.frame = requestAnimationFrame(flushLines);
  }

  function setLine(node, line) {
    const kind = `srv-line ${srvLine(line)}`.trim();
    if (node.className !== kind) node.className = kind;
    const display = shownLine(line);
    const text = node.firstChild;
    if (text && text.nodeType === Node.TEXT_NODE && !text.nextSibling) text.data = display;
    else node.replaceChildren(txt(display));
  }

  function flushLines() {
    LOG.frame = 0;
    const log = LOG.log;
    if (!log || log !== SRV.ui.log) {
      LOG.lines = [];
      return;
    }
    const started = performance.now();
    if (started < LOG.resume) {
      LOG.frame = requestAnimationFrame(flushLines);
      return;
    }
    const lines = LOG.lines.length > MAX_LINES ? LOG.lines.slice(-MAX_LINES) : LOG.lines;
    LOG.lines = [];
    if (!lines.length) return;
    // The note of an empty console gives way to the first line.
    if (SRV.ui.empty) {
      SRV.ui.empty.remove();
      SRV.ui.empty = null;
    }
    const follow = log.scrollHeight - log.scrollTop - log.clientHeight <= FOLLOW_PX;
    const added = document.createDocumentFragment();
    const reused = Math.min(lines.length, Math.max(0, log.childElementCount + lines.length - MAX_LINES));
    if (reused && reused === log.childElementCount && reused === lines.length) {
      // Every line is new: the nodes keep their places and take the new texts, so nothing in the box moves.
      let node = log.firstElementChild;
      for (const line of lines) {
        setLine(node, line);
        node = node.nextElementSibling;
      }
      if (follow) log.scrollTop = log.scrollHeight;
      const ended = performance.now();
      LOG.resume = ended + 3 * (ended - started);
      return;
    }
    for (let i = 0; i < lines.length; i++) {
      if (i < reused) {
        const node = log.firstElementChild;
        setLine(node, lines[i]);
        added.appendChild(node);
      } else {
        added.appendChild(lineNode(lines[i]));
      }
    }
    log.appendChild(added);
    if (follow) log.scrollTop = log.scrollHeight;
    const ended = performance.now();
    LOG.resume = ended + 3 * (ended - started);
  }

  async function drawConsole(s, token) {
    const ui = SRV.ui;
    // A region of its own in Tab order, so the arrows and PageUp/PageDown scroll it without a mouse.
    ui.log = el('div', { className: 'srv-log', tabIndex: 0, role: 'log', 'aria-label': tr('Console') });
    ui.input = el('input', { type: 'text', className: 'srv-command', placeholder: 'Command, for example: op YourName' });
    ui.send = el('button', { className: 'primary', textContent: 'Send' });
    const input = ui.input;
    const send = () => {
      const line = input.value.trim();
      if (!line) return;
      SRV.history.push(line);
      SRV.historyAt = SRV.history.length;
      input.value = '';
      srvAction(() => invoke('server_command', { id: s.id, line }));
    };
    ui.send.onclick = send;
    input.onkeydown = (e) => {
      if (e.key === 'Enter' && !e.isComposing) {
        e.preventDefault();
        send();
      } else if (e.key === 'ArrowUp' && SRV.history.length) {
        e.preventDefault();
        if (SRV.historyAt < 0) SRV.historyAt = SRV.history.length;
        SRV.historyAt = Math.max(0, SRV.historyAt - 1);
        input.value = SRV.history[SRV.historyAt];
      } else if (e.key === 'ArrowDown' && SRV.history.length) {
        e.preventDefault();
        SRV.historyAt = Math.min(SRV.history.length, SRV.historyAt + 1);
        input.value = SRV.history[SRV.historyAt] ?? '';
      }
    };
    ui.body.replaceChildren(ui.log, el('div', { className: 'srv-command-row' }, input, ui.send));
    refreshServerPage();
    let lines;
    try {
      lines = await invoke('server_console', { id: s.id });
    } catch (e) {
      if (current(token)) showError(e);
      return;
    }
    if (!current(token)) return;
    // The answer replaces the lines that came while it was fetched, as it replaces those already drawn.
    LOG.lines = [];
    const last = (Array.isArray(lines) ? lines : []).slice(-MAX_LINES);
    if (!last.length) {
      ui.empty = el('div', { className: 'srv-line zarvo', textContent: 'The console is empty. Start the server to see its output.' });
      ui.log.replaceChildren(ui.empty);
    } else {
      ui.log.replaceChildren(...last.map((l) => lineNode(String(l))));
    }
    ui.log.scrollTop = ui.log.scrollHeight;
  }

  // ---- plugins and mods ----

  async function drawContent(s, token) {
    const kind = srvKind(s.software);
    const plugins = kind === 'plugins';
    const add = el('button', { className: 'primary', textContent: plugins ? '+ Add plugins' : '+ Add mods', onclick: () => openAddDialog(s) });
    const check = el('button', { className: 'm-btn', textContent: 'Check for updates' });
    const list = el('div', { className: 'srv-content-list' });
    check.onclick = async () => {
      check.disabled = true;
      setStatus(t('Checking for updates…'));
      try {
        const found = await invoke('server_content_updates', { id: s.id });
        SRV.updates = {};
        for (const u of found) SRV.updates[u.project_id] = u.version_number;
        setStatus(found.length ? t('{0} updates available', [found.length]) : t('Everything is up to date'));
        if (current(token)) await fillContent(s, list, token);
      } catch (e) {
        showError(e);
      } finally {
        check.disabled = false;
      }
    };
    SRV.ui.body.replaceChildren(
      el('div', { className: 'srv-actions' }, add, check),
      el('p', { className: 'note', textContent: plugins
        ? 'Plugins come from Modrinth. Restart the server after installing or updating to load them.'
        : 'Mods come from Modrinth. Restart the server after installing or updating to load them. Players need the same client mods.' }),
      list);
    await fillContent(s, list, token);
  }

  async function fillContent(s, list, token) {
    let entries;
    try {
      entries = await invoke('server_content_list', { id: s.id });
    } catch (e) {
      if (current(token)) showError(e);
      return;
    }
    if (!current(token)) return;
    if (!entries.length) {
      list.replaceChildren(el('p', { className: 'note', textContent: srvKind(s.software) === 'plugins'
        ? 'No plugins yet. Add some from Modrinth.' : 'No mods yet. Add some from Modrinth.' }));
      return;
    }
    list.replaceChildren(...entries.map((entry) => contentRow(s, entry)));
  }

  function contentRow(s, entry) {
    const second = el('div', { className: 'note' });
    if (entry.manual) second.textContent = tr('Added by hand');
    else {
      second.appendChild(txt([entry.version_number, entry.file].filter(Boolean).join(' · ')));
      if (entry.dependency) second.appendChild(txt(` · ${tr('needed by another project')}`));
    }
    const actions = el('div', { className: 'srv-actions' });
    const update = entry.project_id && SRV.updates[entry.project_id];
    if (update !== undefined && update !== null && entry.project_id && Object.hasOwn(SRV.updates, entry.project_id)) {
      const button = el('button', { className: 'primary' });
      button.textContent = t('Update to {0}', [SRV.updates[entry.project_id]]);
      button.onclick = () => srvAction(async () => {
        setStatus(t('Updating {0}…', [entry.title]));
        await invoke('server_content_install', { id: s.id, projectId: entry.project_id, anyVersion: true });
        delete SRV.updates[entry.project_id];
        setStatus(t('{0} updated', [entry.title]));
        drawTab();
      });
      actions.appendChild(button);
    }
    const remove = el('button', { className: 'm-btn danger', textContent: 'Remove' });
    remove.onclick = () => srvAction(async () => {
      if (s.state !== 'stopped') {
        setStatus(t('Stop the server first: its files are in use'), true);
        return;
      }
      if (!(await confirmDialog('Remove', t('Remove "{0}" from this server?', [entry.title]), 'Remove'))) return;
      await invoke('server_content_remove', { id: s.id, file: entry.file });
      setStatus(t('Removed "{0}"', [entry.title]));
      drawTab();
    });
    actions.appendChild(remove);
    return el('div', { className: 'srv-content-row' }, icon(entry.icon_url),
      el('div', { className: 'srv-content-text' }, el('div', { className: 'srv-content-title' }, txt(entry.title)), second),
      actions);
  }

  // ---- the add dialog ----

  function addButtonState(id) {
    const button = SADD.buttons[id];
    if (!button) return;
    const label = SADD.installed.has(id) ? 'Installed' : SADD.installing.has(id) ? 'Installing…' : 'Install';
    button.textContent = tr(label);
    button.disabled = label !== 'Install';
  }

  async function openAddDialog(s) {
    const dialog = $('#srvAddDialog');
    const plugins = srvKind(s.software) === 'plugins';
    SADD.server = s;
    SADD.installed = new Set();
    SADD.buttons = {};
    const title = el('h3');
    title.textContent = t(plugins ? 'Add plugins to {0}' : 'Add mods to {0}', [s.name]);
    const search = el('input', { type: 'search', className: 'srv-search', placeholder: 'Search Modrinth…' });
    const any = el('input', { type: 'checkbox' });
    const results = el('div', { className: 'srv-results' });
    const pager = el('div', { className: 'pager' });
    const close = el('button', { className: 'm-btn', textContent: 'Close', onclick: () => dialog.close() });
    dialog.replaceChildren(title,
      el('div', { className: 'srv-search-row' }, search,
        el('label', {}, any, el('span', { textContent: 'Also show projects that are not listed for this Minecraft version' }))),
      results, pager, el('div', { className: 'srv-actions' }, close));
    dialog.showModal();
    try {
      for (const entry of await invoke('server_content_list', { id: s.id })) {
        if (entry.project_id) SADD.installed.add(entry.project_id);
      }
    } catch { /* nothing marked installed */ }

    const feed = createFeed(
      (page) => invoke('server_content_search', { id: s.id, query: search.value.trim(), offset: (page - 1) * 20, anyVersion: any.checked }),
      (f, from) => {
        if (!f.frame(results, pager, from)) return;
        for (const hit of f.hits.slice(from)) results.appendChild(resultRow(s, hit, any));
        f.finish(results, pager);
      });
    SADD.feed = feed;
    search.oninput = () => {
      clearTimeout(SADD.timer);
      SADD.timer = setTimeout(() => feed.reset(), 300);
    };
    any.onchange = () => { clearTimeout(SADD.timer); feed.reset(); };
    feed.reset();
  }

  function resultRow(s, hit, any) {
    const by = el('div', { className: 'note' });
    by.textContent = t('by {0} · {1} downloads', [hit.author, fmtCount(hit.downloads)]);
    const description = el('div', { className: 'note' }, txt(hit.description));
    const button = el('button', { className: 'primary' });
    SADD.buttons[hit.project_id] = button;
    addButtonState(hit.project_id);
    button.onclick = () => installProject(s, hit, any.checked);
    return el('div', { className: 'srv-content-row' }, icon(hit.icon_url),
      el('div', { className: 'srv-content-text' }, el('div', { className: 'srv-content-title' }, txt(hit.title)), by, description),
      button);
  }

  async function installProject(s, hit, anyVersion) {
    const id = hit.project_id;
    if (SADD.installing.has(id)) return;
    SADD.installing.add(id);
    addButtonState(id);
    setStatus(t('Installing {0}…', [hit.title]));
    try {
      const installed = await invoke('server_content_install', { id: s.id, projectId: id, anyVersion });
      for (const entry of installed) {
        SADD.installed.add(entry.project_id);
        addButtonState(entry.project_id);
      }
      const titles = installed.map((e) => e.title).join(', ');
      const loose = installed.filter((e) => !e.exact).map((e) => e.title);
      const now = srvById(s.id) || s;
      if (loose.length) setStatus(t('Installed {0}. {1} not listed for Minecraft {2}, it may not work.', [titles, loose.join(', '), now.mcVersion]), true);
      else if (now.state === 'stopped') setStatus(t('Installed {0}', [titles]));
      else setStatus(t('Installed {0}. Restart the server to load it.', [titles]));
      if (shown() && SRV.open === s.id && SRV.tab === 'content') drawTab();
    } catch (e) {
      setStatus(t('{0}: {1}', [hit.title, errText(e)]), true);
    } finally {
      SADD.installing.delete(id);
      addButtonState(id);
    }
  }

  // ---- settings ----

  async function drawSettings(s, token) {
    let values = {};
    try {
      values = (await invoke('server_properties', { id: s.id })) || {};
    } catch { values = {}; }
    const total = await machineMb();
    if (!current(token)) return;
    // What each field showed when drawn: Save sends only the settings the user changed from it, so a default
    // shown after a failed read or a choice's first option never overwrites the file's own value.
    const drawn = {};
    const fields = {};
    const rows = [];
    const name = el('input', { type: 'text', maxLength: 40 });
    name.value = s.name;
    rows.push(el('label', { className: 'srv-field' }, el('span', { textContent: 'Name' }), name));
    for (const [key, input, label] of SRV_PROPS) {
      const value = Object.hasOwn(values, key) ? String(values[key]) : SRV_PROP_DEFAULTS[key];
      let field;
      if (Array.isArray(input)) {
        field = el('select', {}, input.map((o) => el('option', { value: o, textContent: o })));
        field.value = input.includes(value) ? value : input[0];
        drawn[key] = field.value;
      } else if (input === 'switch') {
        field = el('input', { type: 'checkbox' });
        field.checked = value === 'true';
        drawn[key] = field.checked ? 'true' : 'false';
      } else {
        field = el('input', { type: input === 'number' ? 'number' : 'text' });
        field.value = value;
        drawn[key] = field.value;
      }
      field.dataset.key = key;
      fields[key] = field;
      rows.push(el('label', { className: 'srv-field' }, el('span', { textContent: label }), field));
      if (key === 'online-mode') {
        rows.push(el('p', { className: 'note', textContent: 'Turn this off only for a private network or behind a proxy: anyone could then join with any name.' }));
      }
    }
    const fieldValue = (key) => {
      const f = fields[key];
      return f.type === 'checkbox' ? (f.checked ? 'true' : 'false') : String(f.value);
    };
    const memory = el('input', { type: 'range', min: 512, step: 256, max: Math.max(s.memoryMb, sliderMax(total)) });
    memory.value = String(s.memoryMb);
    const size = el('span', { className: 'srv-mb' });
    size.textContent = `${tr('Memory: ')}${srvMb(Number(memory.value))}`;
    memory.oninput = () => { size.textContent = `${tr('Memory: ')}${srvMb(Number(memory.value))}`; };
    const java = el('input', { type: 'text', placeholder: 'Automatic (Zarvo picks or downloads the right Java)' });
    java.value = s.javaPath || '';
    const extra = el('input', { type: 'text', placeholder: 'Extra Java options, optional' });
    extra.value = s.extraArgs || '';
    const save = el('button', { className: 'primary', textContent: 'Save' });
    save.onclick = () => srvAction(async () => {
      const changed = {};
      for (const [key] of SRV_PROPS) if (fieldValue(key) !== drawn[key]) changed[key] = fieldValue(key);
      if (Object.keys(changed).length) {
        await invoke('server_set_properties', { id: s.id, values: changed });
        Object.assign(drawn, changed);
      }
      const view = await invoke('server_update', {
        id: s.id, name: name.value, memoryMb: Number(memory.value), javaPath: java.value, extraArgs: extra.value,
      });
      Object.assign(s, view);
      if (SRV.ui.title) SRV.ui.title.replaceChildren(txt(s.name));
      setStatus(t(s.state === 'stopped' ? 'Saved' : 'Saved. The changes apply the next time the server starts.'));
    });

    const versionChoice = el('select', {});
    const change = el('button', { className: 'm-btn', textContent: 'Change version', disabled: true });
    const versionHead = el('h3', { textContent: 'Minecraft version' });
    labelBy(versionChoice, versionHead);
    SRV.ui.body.replaceChildren(
      el('div', { className: 'srv-panel' }, el('h3', { textContent: 'Server' }), ...rows),
      el('div', { className: 'srv-panel' }, el('h3', { textContent: 'Performance and Java' }),
        el('label', { className: 'srv-field' }, size, memory),
        el('label', { className: 'srv-field' }, el('span', { textContent: 'Java executable' }), java),
        el('label', { className: 'srv-field' }, el('span', { textContent: 'Java options' }), extra),
        el('p', { className: 'note', textContent: 'Only for experts. Options start with -, for example -XX:+UseZGC.' }),
        el('div', { className: 'srv-actions' }, save)),
      el('div', { className: 'srv-panel' }, versionHead,
        el('p', { className: 'note', textContent: 'Worlds and settings stay. Back up your world first: going back to an older version can damage it.' }),
        el('div', { className: 'srv-actions' }, versionChoice, change)),
      el('div', { className: 'srv-panel' }, el('h3', { textContent: 'Delete' }),
        el('p', { className: 'note', textContent: 'Deletes the server with its world and all files for good.' }),
        el('div', { className: 'srv-actions' }, el('button', { className: 'm-btn danger', textContent: 'Delete server', onclick: () => deleteServer(s) }))));

    change.onclick = () => changeVersion(s, versionChoice.value);
    let list = SRV.versions[s.software];
    if (!list) {
      try {
        list = await invoke('server_versions', { software: s.software });
        SRV.versions[s.software] = list;
      } catch (e) {
        const option = el('option', { value: '' });
        option.textContent = errText(e);
        versionChoice.replaceChildren(option);
        return;
      }
    }
    versionChoice.replaceChildren(...list.map((v) => {
      const option = el('option', { value: v });
      option.textContent = v;
      return option;
    }));
    versionChoice.value = list.includes(s.mcVersion) ? s.mcVersion : (list[0] ?? '');
    change.disabled = !list.length;
  }

  async function changeVersion(s, mcVersion) {
    if (s.state !== 'stopped') return setStatus(t('Stop the server first'), true);
    if (mcVersion === s.mcVersion) return setStatus(t('This version is already installed'), true);
    await srvAction(async () => {
      if (!(await confirmDialog('Change version', t('Change "{0}" to Minecraft {1}? Make a backup of the world first.', [s.name, mcVersion]), 'Change'))) return;
      const view = await invoke('server_change_version', { id: s.id, mcVersion });
      Object.assign(s, view);
      SRV.progress = {};
      setStatus(t('{0} now uses Minecraft {1}', [s.name, s.mcVersion]));
      renderServers();
    });
  }

  async function deleteServer(s) {
    if (s.state !== 'stopped') return setStatus(t('Stop the server first'), true);
    await srvAction(async () => {
      if (!(await confirmDialog('Delete server', t('Delete "{0}" with its world and all files? This cannot be undone.', [s.name]), 'Delete'))) return;
      const done = await invoke('server_delete', { id: s.id });
      SRV.list = SRV.list.filter((x) => x.id !== s.id);
      SRV.open = null;
      // Gone all the same: a flush that failed afterwards is told beside the success.
      if (done && done.warning) setStatus(`${t('Deleted "{0}"', [s.name])} (${tNative(done.warning)})`, true);
      else setStatus(t('Deleted "{0}"', [s.name]));
      renderServers();
    });
  }

  // ---- files ----

  function drawFiles(s) {
    const kind = srvKind(s.software);
    const rows = [
      ['Server folder', 'Everything: server.jar, server.properties, world, logs.', ''],
      kind === 'plugins' ? ['Plugins folder', 'Drop plugin .jar files here and restart the server.', 'plugins'] : null,
      kind === 'mods' ? ['Mods folder', 'Drop Fabric mod .jar files here and restart the server. Players need the same mods.', 'mods'] : null,
      ['World folder', 'The world save. Copy it to make a backup.', 'world'],
      ['Logs folder', 'latest.log and older logs.', 'logs'],
    ].filter(Boolean);
    SRV.ui.body.replaceChildren(...rows.map(([label, note, sub]) => el('div', { className: 'srv-file-row' },
      el('div', {}, el('div', { textContent: label }), el('p', { className: 'note', textContent: note })),
      el('button', { className: 'm-btn', textContent: 'Open', onclick: () => srvAction(() => invoke('server_open_folder', { id: s.id, sub })) }))));
  }

  // ---- events ----

  listen('server-status', (event) => {
    const p = event.payload || {};
    const s = srvById(p.id);
    if (!s) return;
    const before = s.state;
    s.state = p.state;
    s.players = Array.isArray(p.players) ? p.players : [];
    if (p.state === 'stopped' || p.state === 'running') delete SRV.progress[p.id];
    if (p.state === 'running' && before !== 'running') setStatus(t('{0} is running', [s.name]));
    if (p.state === 'stopped' && before !== 'stopped') {
      if (p.error && p.message) setStatus(t('{0}: {1}', [s.name, srvText(p.message)]), true);
      else if (p.crashed) setStatus(t('{0} crashed (exit code {1}). See the console.', [s.name, p.code ?? '?']), true);
      else setStatus(t('{0} stopped', [s.name]));
    }
    if (!shown()) return;
    if (SRV.open === p.id) refreshServerPage();
    else if (!SRV.open) renderServers();
  });

  listen('server-log', (event) => {
    const p = event.payload || {};
    if (shown() && SRV.open === p.id && SRV.tab === 'console') appendLine(p.line);
  });

  listen('server-progress', (event) => {
    const p = event.payload || {};
    SRV.progress[p.id] = { done: p.done, total: p.total, label: p.label };
    if (!shown()) return;
    if (SRV.open) {
      if (SRV.open === p.id) {
        if (SRV.ui.bar) SRV.ui.bar.replaceWith(SRV.ui.bar = srvProgressBar(p.id));
        else refreshServerPage();
      }
      return;
    }
    const creation = SRV.ui.creationBar;
    if (creation && creation.id === p.id) {
      const bar = srvProgressBar(p.id);
      creation.bar.replaceWith(bar);
      creation.bar = bar;
    } else if (SRV.creating && p.id !== '' && !srvById(p.id)) {
      renderServers();
    } else if (SRV.ui.cards && SRV.ui.cards[p.id] && SRV.ui.cards[p.id].bar) {
      const slot = SRV.ui.cards[p.id];
      const bar = srvProgressBar(p.id);
      slot.bar.replaceWith(bar);
      slot.bar = bar;
    }
  });

  registerView('servers', {
    enter: loadServers,
    redraw: (isShown) => { if (isShown) renderServers(); },
  });
})();
