// Self-update of the launcher: the banner that offers a new version, its progress, and the settings panel.

(() => {
  'use strict';

  const UPD = { busy: false, banner: null, shownFor: null };
  const service = () => __BRIDGE__.updater || null;

  function bannerBox() {
    if (!UPD.banner) {
      UPD.banner = el('div', { id: 'updBanner' });
      document.body.appendChild(UPD.banner);
    }
    return UPD.banner;
  }

  function removeBanner() {
    if (UPD.banner) UPD.banner.remove();
    UPD.banner = null;
  }

  function drawBanner(text, notes, buttons) {
    const box = bannerBox();
    const line = el('div', { className: 'upd-title' });
    line.textContent = text;
    const note = notes ? el('div', { className: 'note' }) : null;
    if (note) note.textContent = notes.slice(0, 300);
    // replaceChildren would write a null as the text "null".
    box.replaceChildren(...[line, note, buttons.length ? el('div', { className: 'upd-actions' }, ...buttons) : null].filter(Boolean));
  }

  function offer(update) {
    drawBanner(t('Zarvo {0} is available', [update.version]), update.body, [
      el('button', { className: 'm-btn', textContent: 'Later', onclick: removeBanner }),
      el('button', { className: 'primary', textContent: 'Update now', onclick: () => install(update) }),
    ]);
  }

  // Hosted servers would be killed by the restart instead of being stopped in order.
  async function serversRunning() {
    try {
      const list = await invoke('server_list');
      return Array.isArray(list) && list.some((s) => s && ['starting', 'running', 'stopping'].includes(s.state));
    } catch {
      return false;
    }
  }

  async function install(update) {
    if (UPD.busy) return;
    if (Object.keys(games).length) {
      toast('Close the running games first, the update restarts Zarvo.', true);
      return;
    }
    UPD.busy = true;
    if (await serversRunning()) {
      UPD.busy = false;
      toast('Stop the running servers first, the update restarts Zarvo.', true);
      return;
    }
    let total = 0;
    let received = 0;
    const progress = () => {
      const value = total > 0 ? Math.min(100, Math.round((received * 100) / total)) + '%' : '';
      drawBanner(t('Downloading update… {0}', [value]), null, []);
    };
    const installing = () => drawBanner(tr('Installing the update, Zarvo restarts…'), null, []);
    drawBanner(t('Downloading update… {0}', ['0%']), null, []);
    try {
      await update.downloadAndInstall((e) => {
        if (e.event === 'Started') {
          total = Number(e.data && e.data.contentLength) || 0;
        } else if (e.event === 'Progress') {
          received += Number(e.data && e.data.chunkLength) || 0;
          progress();
        } else if (e.event === 'Finished') {
          installing();
        }
      });
      // Stays busy: the program restarts into the new version.
      installing();
    } catch (e) {
      UPD.busy = false;
      toast(t('The update failed: {0}', [errText(e)]), true);
      offer(update);
    }
  }

  async function check(silent) {
    const updater = service();
    if (!updater) {
      if (!silent) toast('Updates are not available in this build', true);
      return null;
    }
    if (UPD.busy) return null;
    let update;
    try {
      update = await updater.check();
    } catch (e) {
      if (!silent) toast(t('Could not check for updates: {0}', [errText(e)]), true);
      return null;
    }
    if (UPD.busy) return null;
    if (update) offer(update);
    else if (!silent) toast('Zarvo is up to date');
    return update;
  }

  function updatesPanel() {
    const version = el('span', { className: 'note upd-version', textContent: '…' });
    Promise.resolve()
      .then(() => __BRIDGE__.app.getVersion())
      .then((v) => { version.textContent = String(v); })
      .catch(() => { version.textContent = '?'; });
    const button = el('button', { className: 'm-btn', textContent: 'Check for updates' });
    button.onclick = async () => {
      button.disabled = true;
      button.textContent = tr('Checking…');
      try {
        await check(false);
      } finally {
        button.disabled = false;
        button.textContent = tr('Check for updates');
      }
    };
    return panel('Launcher updates',
      ctl('Installed version', version, 'Zarvo checks for a new version when it starts.'),
      ctl('', button));
  }

  if (typeof buildBehavior === 'function') {
    const buildPage = buildBehavior;
    buildBehavior = function (box, ...rest) {
      const result = buildPage.call(this, box, ...rest);
      if (box && typeof panel === 'function' && typeof ctl === 'function') box.appendChild(updatesPanel());
      return result;
    };
  }

  setTimeout(() => check(true), 6000);
  setInterval(() => { if (!UPD.banner) check(true); }, 21600000);
})();
