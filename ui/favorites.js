// Favourite content: the list kept in the settings document, the star of search and table rows, the settings tab
// "Favorites", the offer to add favourites to a new instance and their installation.

(() => {
  'use strict';

  const FAV_KINDS = [['mod', 'Mods'], ['resourcepack', 'Resource packs'], ['shader', 'Shaders']];
  const FAV_MODES = [['ask', 'Ask me'], ['always', 'Add automatically'], ['never', 'Do nothing']];
  // The start-up cleaning keeps this many, so the star refuses more instead of adding one that the next start drops.
  const FAV_MAX = 300;
  const FAV = { kind: 'mod', timer: null, feed: null, query: '' };

  const favKindOk = (k) => k === 'mod' || k === 'resourcepack' || k === 'shader';

  function store() {
    if (!isPlainObject(S.data.favorites)) S.data.favorites = { items: [], onCreate: 'ask' };
    if (!Array.isArray(S.data.favorites.items)) S.data.favorites.items = [];
    return S.data.favorites;
  }

  const items = () => store().items;
  const isFav = (projectId) => items().some((e) => e.projectId === projectId);

  function sanitizeFavorites() {
    const f = S.data.favorites;
    if (!isPlainObject(f)) {
      S.data.favorites = { items: [], onCreate: 'ask' };
      return;
    }
    const seen = new Set();
    const kept = [];
    for (const e of Array.isArray(f.items) ? f.items : []) {
      if (kept.length >= FAV_MAX) break;
      if (!isPlainObject(e) || typeof e.projectId !== 'string' || !/^[A-Za-z0-9]{1,32}$/.test(e.projectId)) continue;
      if (seen.has(e.projectId) || !favKindOk(e.kind) || typeof e.title !== 'string') continue;
      seen.add(e.projectId);
      kept.push({
        projectId: e.projectId,
        kind: e.kind,
        title: e.title.slice(0, 80),
        icon: typeof e.icon === 'string' && e.icon.startsWith('https://') ? e.icon.slice(0, 300) : '',
        slug: typeof e.slug === 'string' ? e.slug.replace(/[^A-Za-z0-9_-]/g, '').slice(0, 64) : '',
      });
    }
    f.items = kept;
    if (!FAV_MODES.some(([mode]) => mode === f.onCreate)) f.onCreate = 'ask';
  }

  // Answers whether the project is a favourite afterwards.
  function favToggle(project, kind) {
    const f = store();
    const id = String(project.project_id);
    if (f.items.some((e) => e.projectId === id)) {
      f.items = f.items.filter((e) => e.projectId !== id);
      toast(t('Removed "{0}" from your favorites', [project.title]));
      saveSettingsSoon();
      return false;
    }
    if (f.items.length >= FAV_MAX) {
      toast(t('You can keep up to {0} favorites. Remove one first.', [FAV_MAX]), true);
      return false;
    }
    f.items.push({
      projectId: id,
      kind,
      title: String(project.title ?? '').slice(0, 80),
      icon: typeof project.icon_url === 'string' && project.icon_url.startsWith('https://') ? project.icon_url : '',
      slug: project.slug ? String(project.slug) : '',
    });
    toast(t('Added "{0}" to your favorites', [project.title]));
    saveSettingsSoon();
    return true;
  }

  function favStar(project, kind) {
    const button = el('button', { className: 'fav' });
    const paint = () => {
      const on = isFav(String(project.project_id));
      button.className = on ? 'fav on' : 'fav';
      button.replaceChildren(symbolEl(on ? '★' : '☆'));
      button.title = tr(on ? 'Remove from favorites' : 'Add to favorites');
      // A list holds a star per project: each says which one it marks.
      button.setAttribute('aria-label', t(on ? 'Remove {0} from favorites' : 'Add {0} to favorites', [project.title || project.slug || project.project_id]));
    };
    button.addEventListener('click', (e) => {
      e.stopPropagation();
      favToggle(project, kind);
      paint();
    });
    paint();
    return button;
  }

  // ---- The settings tab ----

  function openPage(entry) {
    invoke('open_url', { url: modrinthPage(entry.kind, entry.slug, entry.projectId) }).catch((e) => showError(e));
  }

  function drawFavList() {
    const box = document.getElementById('favList');
    if (!box) return;
    const list = items();
    if (!list.length) {
      box.replaceChildren(noteEl('No favorites yet. Search below or tap the star next to any mod, resource pack or shader.'));
      return;
    }
    const groups = [];
    for (const [kind, label] of FAV_KINDS) {
      const of = list.filter((e) => e.kind === kind);
      if (!of.length) continue;
      groups.push(el('h4', {}, label, ` (${of.length})`));
      for (const entry of of) {
        groups.push(el('div', { className: 'item', dataset: { fav: entry.projectId } }, remoteIcon(entry.icon),
          plainEl('div', { className: 'grow t' }, entry.title),
          el('button', { className: 'm-btn', textContent: 'View\u0004open a page', onclick: () => openPage(entry) }),
          el('button', { className: 'small danger', textContent: '✕', title: 'Remove from favorites', onclick: () => {
              store().items = items().filter((e) => e.projectId !== entry.projectId);
              saveSettingsSoon();
              drawFavList();
              if (FAV.feed && FAV.feed.loaded) renderFavResults(FAV.feed, 0);
            } })));
      }
    }
    box.replaceChildren(...groups);
  }

  function favSearch() {
    clearTimeout(FAV.timer);
    const input = document.getElementById('favSearch');
    const box = document.getElementById('favResults');
    if (!input || !box) return;
    FAV.query = input.value.trim();
    box.replaceChildren(noteEl('Searching…'));
    return FAV.feed.reset();
  }

  function renderFavResults(feed, from) {
    const box = document.getElementById('favResults');
    const pager = document.getElementById('favPager');
    if (!box) return;
    if (!feed.frame(box, pager, from)) return;
    const kind = FAV.kind;
    for (const hit of feed.hits.slice(from)) {
      const on = isFav(String(hit.project_id));
      box.appendChild(el('div', { className: 'item hit' }, remoteIcon(hit.icon_url),
        el('div', { className: 'grow' }, plainEl('div', { className: 't' }, hit.title ?? ''),
          plainEl('div', { className: 'd' }, t('by {0} · {1} downloads', [hit.author ?? '', fmtCount(hit.downloads)]))),
        el('button', { className: on ? 'm-btn accent' : 'm-btn', textContent: on ? '★ Favorite' : '☆ Add', onclick: () => {
            favToggle(hit, kind);
            drawFavList();
            renderFavResults(feed, 0);
          } })));
    }
    feed.finish(box, pager);
  }

  function buildFavorites(box) {
    // Answers of the list built before are dropped with it.
    if (FAV.feed) FAV.feed.token++;
    clearTimeout(FAV.timer);
    FAV.feed = createFeed(
      (page) => invoke('discover_search', { projectType: FAV.kind, query: FAV.query, mcVersion: null, loader: null, sort: null, offset: (page - 1) * PAGE }),
      (feed, from) => renderFavResults(feed, from));
    const kindSel = el('select', { id: 'favKind', title: 'Type' }, FAV_KINDS.map(([value, label]) => el('option', { value, textContent: label })));
    kindSel.value = FAV.kind;
    kindSel.addEventListener('change', () => {
      FAV.kind = kindSel.value;
      favSearch();
    });
    const search = el('input', { id: 'favSearch', type: 'search', placeholder: 'Search Modrinth…', autocomplete: 'off' });
    search.addEventListener('input', () => {
      clearTimeout(FAV.timer);
      FAV.timer = setTimeout(favSearch, 350);
    });
    box.replaceChildren(
      panel('When you create an instance', selCtl('Your favorites', 'favorites.onCreate', FAV_MODES, null,
        'Favorites are added right after the instance is created. Only those that exist for its Minecraft version and loader are installed.')),
      panel('Your favorites', el('div', { id: 'favList' })),
      panel('Add favorites', el('div', { className: 'filters' }, kindSel, search),
        el('div', { id: 'favResults', className: 'list' }), el('div', { id: 'favPager', className: 'pager' })));
    drawFavList();
    favSearch();
  }

  // ---- Offering favourites to an instance ----

  function offerFavorites(inst, force = false) {
    const list = items();
    if (!list.length) {
      if (force) toast('You have no favorites yet. Add some under Settings > Favorites.');
      return Promise.resolve();
    }
    const mode = store().onCreate;
    if (!force && mode === 'never') return Promise.resolve();
    const usable = (e) => !(e.kind === 'mod' && inst.loader === 'vanilla');
    if (!force && mode === 'always') {
      const chosen = list.filter(usable);
      return chosen.length ? runFavorites(inst, chosen) : Promise.resolve();
    }
    const dialog = $('#favDialog');
    const boxes = [];
    const groups = [];
    for (const [kind, label] of FAV_KINDS) {
      const of = list.filter((e) => e.kind === kind);
      if (!of.length) continue;
      groups.push(el('h4', { textContent: label }));
      for (const entry of of) {
        const ok = usable(entry);
        const box = el('input', { type: 'checkbox', checked: ok, disabled: !ok });
        box.addEventListener('change', count);
        boxes.push([box, entry]);
        groups.push(el('label', { className: ok ? 'item' : 'item off' }, box, remoteIcon(entry.icon),
          el('div', { className: 'grow' }, plainEl('div', { className: 't' }, entry.title),
            ok ? null : el('div', { className: 'd', textContent: 'needs a mod loader' }))));
      }
    }
    const remember = force ? null : el('input', { type: 'checkbox' });
    const add = el('button', { id: 'favAdd', className: 'primary' });
    function count() {
      const n = boxes.filter(([b]) => b.checked).length;
      add.textContent = tr('Add selected') + (n ? ` (${n})` : '');
      add.disabled = n === 0;
    }
    count();
    return new Promise((resolve) => {
      let choice = null;
      const finish = (what) => {
        choice = what;
        if (remember && remember.checked) setCfg('favorites.onCreate', what === 'add' ? 'always' : 'never');
        dialog.close();
      };
      add.addEventListener('click', () => finish('add'));
      dialog.replaceChildren(el('div', { id: 'favBody' },
        el('h3', { textContent: 'Add your favorites?' }),
        plainEl('p', { className: 'note' }, t('Add your favorites to {0}? Only those that exist for Minecraft {1} with {2} are installed.',
          [inst.name, inst.mc_version, loaderLabel(inst)])),
        el('div', { className: 'list' }, groups),
        remember ? el('label', { className: 'field check' }, remember, 'Remember my choice (change it in Settings > Favorites)') : null,
        el('div', { className: 'row' }, el('button', { id: 'favSkip', textContent: 'Skip', onclick: () => finish('skip') }), add)));
      dialog.addEventListener('close', () => {
        const chosen = boxes.filter(([b]) => b.checked).map(([, e]) => e);
        if (choice === 'add' && chosen.length) runFavorites(inst, chosen).then(resolve, resolve);
        else resolve();
      }, { once: true });
      dialog.showModal();
    });
  }

  async function runFavorites(inst, list) {
    const added = [];
    const failed = [];
    for (const [i, entry] of list.entries()) {
      statusRaw(t('Adding favorites to {0}: {1}/{2} ({3})', [inst.name, i + 1, list.length, entry.title]));
      try {
        await invoke('install_mod', { id: inst.id, kind: entry.kind, world: null, projectId: entry.projectId });
        added.push(entry);
      } catch (e) {
        const reason = /compatible|no version|supported|not found|404/i.test(errMessage(e))
          ? t('Not available for Minecraft {0} with {1}', [inst.mc_version, loaderLabel(inst)]) : tr(errText(e));
        failed.push([entry, reason]);
      }
    }
    const summary = failed.length ? t('Added {0} of {1} favorites to {2}', [added.length, list.length, inst.name])
      : t('Added {0} favorites to {1}', [added.length, inst.name]);
    statusRaw(summary);
    if (failed.length) {
      const dialog = $('#favDialog');
      dialog.replaceChildren(el('div', { id: 'favBody' },
        plainEl('h3', {}, t('Favorites for {0}', [inst.name])),
        plainEl('p', { className: 'note' }, t('{0} added, {1} not available.', [added.length, failed.length])),
        el('div', { className: 'list' },
          failed.map(([entry, reason]) => el('div', { className: 'item off', dataset: { fav: entry.projectId } },
            el('div', { className: 'grow' }, plainEl('div', { className: 't' }, entry.title), plainEl('div', { className: 'd' }, reason)))),
          added.map((entry) => el('div', { className: 'item ok', dataset: { fav: entry.projectId } },
            el('div', { className: 'grow' }, plainEl('div', { className: 't' }, entry.title), el('div', { className: 'd', textContent: 'Added' }))))),
        el('div', { className: 'row' }, el('button', { className: 'primary', textContent: 'OK', onclick: () => dialog.close() }))));
      if (!dialog.open) dialog.showModal();
    } else {
      toast(summary);
    }
    if (M.inst && M.inst.id === inst.id && currentTab === 'mdetail') await loadContent(false);
  }

  Object.assign(window, { favKindOk, favStar, sanitizeFavorites, buildFavorites, offerFavorites, runFavorites });
})();
