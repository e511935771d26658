// Accounts as the frame shows them: the avatar of the navigation rail and the home greeting.

const ACC = { list: [], heads: {}, client: null };

const DEFAULT_HEAD_ROWS = ['HHHHHHHH', 'HHHHHHHH', 'HSSSSSSH', 'SSSSSSSS', 'SWBSSBWS', 'SSSSSSSS', 'SSSNNSSS', 'SSMMMMSS'];
const DEFAULT_HEAD_COLORS = { H: '#3b2a1a', S: '#c58c6b', W: '#ffffff', B: '#4b3f9e', N: '#8a5a44', M: '#5a3d2c' };
let defaultHeadUrl = null;

function defaultHead() {
  if (defaultHeadUrl) return defaultHeadUrl;
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 64;
  const g = canvas.getContext('2d');
  DEFAULT_HEAD_ROWS.forEach((row, y) => {
    for (let x = 0; x < 8; x++) {
      g.fillStyle = DEFAULT_HEAD_COLORS[row[x]];
      g.fillRect(x * 8, y * 8, 8, 8);
    }
  });
  defaultHeadUrl = canvas.toDataURL('image/png');
  return defaultHeadUrl;
}

// Cuts the face and the hat layer out of a skin image.
function headFromSkin(dataUrl) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => {
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 64;
      const g = canvas.getContext('2d');
      g.imageSmoothingEnabled = false;
      g.drawImage(img, 8, 8, 8, 8, 0, 0, 64, 64);
      g.drawImage(img, 40, 8, 8, 8, 0, 0, 64, 64);
      try { resolve(canvas.toDataURL('image/png')); } catch { resolve(defaultHead()); }
    };
    img.onerror = () => resolve(defaultHead());
    img.src = dataUrl;
  });
}

async function loadHead(acc) {
  if (acc.kind !== 'microsoft') return defaultHead();
  try {
    const skin = await invoke('get_skin', { uuid: acc.uuid });
    return typeof skin === 'string' && skin ? await headFromSkin(skin) : defaultHead();
  } catch {
    return defaultHead();
  }
}

async function showAccount() {
  try {
    const list = await invoke('list_accounts');
    ACC.list = Array.isArray(list) ? list : [];
  } catch {
    ACC.list = [];
  }
  renderAccounts();
  const missing = ACC.list.filter((a) => typeof a.uuid === 'string' && !Object.hasOwn(ACC.heads, a.uuid));
  if (!missing.length) return;
  const heads = await Promise.all(missing.map(loadHead));
  let fresh = false;
  missing.forEach((acc, i) => {
    if (!Object.hasOwn(ACC.heads, acc.uuid)) { ACC.heads[acc.uuid] = heads[i]; fresh = true; }
  });
  if (fresh) renderAccounts();
}

async function loadClientId() {
  try {
    ACC.client = await invoke('get_client_info');
  } catch {
    // Without the answer the login hints simply stay as they are.
  }
}

function activeAccount() {
  return ACC.list.find((a) => a.active) || null;
}

// A letter on an accent circle stands in until the head has loaded.
function headElement(acc) {
  const head = Object.hasOwn(ACC.heads, acc.uuid) ? ACC.heads[acc.uuid] : null;
  if (head) return el('img', { src: head, alt: '', className: 'head' });
  const first = Array.from(String(acc.name || ''))[0];
  const letter = el('span', { className: 'head-letter' });
  letter.textContent = first ? first.toUpperCase() : '?';
  return letter;
}

function renderAccounts() {
  const active = activeAccount();
  const avatar = $('#avatar');
  if (active) {
    avatar.replaceChildren(headElement(active));
    avatar.title = t('{0}: switch account', [active.name]);
    $('#homeTitle').textContent = t('Welcome back, {0}', [active.name]);
  } else {
    avatar.replaceChildren('?');
    avatar.title = tr('No account yet');
    $('#homeTitle').textContent = tr('Welcome back');
  }
}
