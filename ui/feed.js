// Search result lists: endless scrolling and page numbers.

const PAGE = 20;

// The rest is this script's own; what other scripts use is handed to window at its end.
(() => {
  'use strict';

const FEED_MAX_HITS = 9900;

function feedMode() {
  return S.data.search && S.data.search.mode === 'pages' ? 'pages' : 'infinite';
}

function noteEl(text) {
  return el('p', { className: 'note', textContent: text });
}

function scrollParent(node) {
  for (let p = node ? node.parentElement : null; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return p;
  }
  return null;
}

function createFeed(fetchPage, render) {
  let observer = null;
  const disconnect = () => {
    if (observer) observer.disconnect();
    observer = null;
  };

  const feed = {
    hits: [],
    page: 1,
    total: 0,
    lastCount: 1,
    loading: false,
    loaded: false,
    error: null,
    token: 0,

    load(page, append) {
      const token = ++feed.token;
      feed.loading = true;
      feed.error = null;
      let answer;
      try {
        answer = Promise.resolve(fetchPage(page));
      } catch (e) {
        answer = Promise.reject(e);
      }
      return answer
        .then((answer) => {
          if (token !== feed.token) return;
          const hits = answer && Array.isArray(answer.hits) ? answer.hits : [];
          feed.loading = false;
          feed.loaded = true;
          feed.page = page;
          feed.total = Number(answer && answer.total_hits) || 0;
          feed.lastCount = hits.length;
          const from = append ? feed.hits.length : 0;
          feed.hits = append ? feed.hits.concat(hits) : hits;
          render(feed, from);
        }, (e) => {
          if (token !== feed.token) return;
          feed.loading = false;
          feed.error = errText(e);
          render(feed, append ? feed.hits.length : 0);
        });
    },

    reset() {
      disconnect();
      feed.hits = [];
      feed.loaded = false;
      feed.error = null;
      feed.total = 0;
      feed.lastCount = 1;
      feed.page = 1;
      return feed.load(1, false);
    },

    goto(n) {
      return feed.load(n, false);
    },

    more() {
      if (feed.loading || !feed.hasMore()) return Promise.resolve();
      return feed.load(feed.page + 1, true);
    },

    retry() {
      return feed.load(feed.page + 1, true);
    },

    hasMore() {
      return feedMode() === 'infinite' && feed.loaded &&
        feed.hits.length < Math.min(feed.total, FEED_MAX_HITS) && feed.lastCount > 0;
    },

    begin(box, from) {
      if (from > 0) for (const s of box.querySelectorAll(':scope > .sentinel')) s.remove();
      else box.replaceChildren();
    },

    // The frame every result list draws its rows in. A failure with no hits to keep shows its text in place of
    // the list and empties the pager; it answers false then, and nothing more is drawn. Otherwise the list is
    // begun from `from` and a page without hits shows `empty`; the caller adds the rows and calls `finish`.
    frame(box, pagerBox, from, empty = 'Nothing found.') {
      if (feed.error && !feed.hits.length) {
        box.replaceChildren(plainEl('p', { className: 'note' }, tr(feed.error)));
        if (pagerBox) pagerBox.replaceChildren();
        return false;
      }
      feed.begin(box, from);
      if (!feed.hits.length) box.appendChild(noteEl(empty));
      return true;
    },

    finish(box, pagerBox) {
      disconnect();
      if (feedMode() === 'pages') {
        // A page that cannot be loaded keeps the old page and its number, with the error under its rows.
        if (feed.error && feed.hits.length) {
          const note = noteEl(feed.error);
          note.classList.add('error');
          box.appendChild(note);
        }
        renderPagerInto(pagerBox, feed.page, feed.total, (n) => {
          feed.goto(n).then(() => {
            if (feed.error) return;
            box.scrollTop = 0;
            const parent = scrollParent(box);
            if (parent) parent.scrollTop = 0;
          });
        });
        return;
      }
      if (pagerBox) pagerBox.replaceChildren();
      if (feed.error && feed.hits.length) {
        box.appendChild(el('div', { className: 'sentinel' },
          el('span', { textContent: 'Could not load more results.' }),
          el('button', { className: 'm-btn', textContent: 'Try again', onclick: () => feed.retry() })));
        return;
      }
      if (!feed.hasMore()) return;
      const trigger = el('div', { className: 'sentinel' });
      box.appendChild(trigger);
      if (typeof IntersectionObserver !== 'function') {
        trigger.appendChild(el('button', { className: 'm-btn', textContent: 'Load more', onclick: () => feed.more() }));
        return;
      }
      observer = new IntersectionObserver((entries) => {
        if (!entries.some((e) => e.isIntersecting) || feed.loading) return;
        disconnect();
        trigger.textContent = tr('Loading…');
        feed.more();
      }, { root: scrollParent(box), rootMargin: '0px 0px 900px 0px' });
      observer.observe(trigger);
    },
  };
  return feed;
}

function renderPagerInto(box, page, total, go) {
  box.replaceChildren();
  const last = Math.max(1, Math.ceil(Math.min(Number(total) || 0, FEED_MAX_HITS) / PAGE));
  if (last === 1) return;
  const button = (label, title, target, disabled) =>
    el('button', { className: 'm-btn', textContent: label, title, disabled, onclick: () => go(target) });
  box.append(button('«', 'First page', 1, page <= 1), button('‹', 'Previous page', page - 1, page <= 1));
  const shown = [...new Set([1, last, page - 2, page - 1, page, page + 1, page + 2])]
    .filter((n) => n >= 1 && n <= last)
    .sort((a, b) => a - b);
  let before = 0;
  for (const n of shown) {
    if (n > before + 1) box.appendChild(el('span', { className: 'gap', textContent: '…' }));
    const b = el('button', { className: n === page ? 'm-btn cur' : 'm-btn', onclick: () => go(n) });
    b.textContent = String(n);
    box.appendChild(b);
    before = n;
  }
  box.append(button('›', 'Next page', page + 1, page >= last), button('»', 'Last page', last, page >= last));
}

  Object.assign(window, { noteEl, createFeed, renderPagerInto });
})();
