// Start of the page: settings first, so the first frame already has the right theme and language.

// The rest is this script's own; what other scripts use is handed to window at its end.
(() => {
  'use strict';

if (typeof updateButtons === 'function') {
  const refreshButtons = updateButtons;
  updateButtons = function (...args) {
    const result = refreshButtons.apply(this, args);
    markNav();
    return result;
  };
}

async function boot() {
  indexStatic();
  await loadSettings();
  sanitizeFavorites();
  if (S.firstRun && String(navigator.language || '').toLowerCase().startsWith('de')) setCfg('language', 'de');
  setLanguage(S.data.language);
  await loadThemes();
  applyAppearance();
  buildNav();
  invoke('system_memory_mb')
    .then((mb) => { SYS_MB = Number(mb) || 0; })
    .catch(() => { SYS_MB = 0; });
  if (S.notice) setStatus(S.notice, true);
  try {
    await refresh();
  } catch (e) {
    showError(e);
  }
  showAccount();
  loadClientId();
  const start = S.data.home && S.data.home.startTab;
  showTab(['home', 'instances', 'discover'].includes(start) ? start : 'home');
  scheduleUpdateChecks();
  initialUpdateCheck();
  window.addEventListener('beforeunload', () => { flushPendingSave(); });
}

const booting = boot();

  Object.assign(window, { booting });
})();
