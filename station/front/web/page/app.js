// The station page: cards kept up to date by the station's event stream
// (Server-Sent Events), the operator's answers, the history view. Every
// text from the station goes into the page as text, never as markup.
'use strict';

const slots = new Map(); // id -> {data, at: local ms when received, el}
// "model test" of each test whose control chart is flagged (the line's or a
// station's): its card shows a "drifting" mark while the test runs.
let drifting = new Set();
const gangs = new Map(); // prompt id -> {data, at, el, dark: Set of slot ids toggled}
let pendingAction = null; // an action refused for want of the token, retried once one is given

const $ = (id) => document.getElementById(id);

function token() {
  return sessionStorage.getItem('gwtestToken') || '';
}

// A token in the address's fragment (#token=...) never reaches a server log.
(function tokenFromFragment() {
  const match = /(?:^#|&)token=([^&]*)/.exec(location.hash);
  if (match) {
    sessionStorage.setItem('gwtestToken', decodeURIComponent(match[1]));
    history.replaceState(null, '', location.pathname + location.search);
  }
})();

function showBanner(text) {
  const banner = $('banner');
  banner.textContent = text;
  banner.hidden = !text;
}

// `refused`, when given, hears what a refusal (400, 404, 409) says instead
// of the banner: a scanned label that was not taken, a reprint the station
// will not make, each is said on its card.
async function post(path, body, refused) {
  const headers = {'Content-Type': 'application/json'};
  const sentWith = token();
  if (sentWith) {
    headers['X-Gwtest-Token'] = sentWith;
  }
  let response;
  try {
    response = await fetch(path, {method: 'POST', headers, body: JSON.stringify(body || {})});
  } catch (e) {
    showBanner('The station does not answer: ' + e.message);
    return null;
  }
  let reply = {};
  try {
    reply = await response.json();
  } catch (e) {
    reply = {};
  }
  if (response.status === 401 || response.status === 403) {
    if (token() && token() !== sentWith) {
      // The token was given while this action was on its way (the form
      // shows as soon as the page learns that one is needed): send it again
      // with the token rather than ask for it a second time.
      return post(path, body, refused);
    }
    pendingAction = () => post(path, body, refused);
    $('token-form').hidden = false;
    $('token').focus();
    showBanner(reply.error || 'refused');
    return null;
  }
  if ((response.status === 400 || response.status === 404 || response.status === 409) && refused) {
    refused(reply.error || 'not taken');
    return null;
  }
  if (!response.ok) {
    showBanner(reply.error || ('the station refused: ' + response.status));
    return null;
  }
  showBanner('');
  return reply;
}

// --- the cards ---------------------------------------------------------------

function cardFor(id) {
  let entry = slots.get(id);
  if (entry && entry.el) {
    return entry.el;
  }
  const el = $('card-template').content.firstElementChild.cloneNode(true);
  el.id = 'slot-' + id;
  el.dataset.slot = id;
  el.querySelector('.start').addEventListener('click', () => post('/api/slots/' + id + '/start'));
  el.querySelector('.yes').addEventListener('click', (e) => answer(e.target, true));
  el.querySelector('.no').addEventListener('click', (e) => answer(e.target, false));
  el.querySelector('.label-scan').addEventListener('submit', (e) => {
    e.preventDefault();
    labelScanned(e.target);
  });
  el.querySelector('.print-preview').addEventListener('error', (e) => previewFailed(e.target));
  el.querySelector('.reprint').addEventListener('click', () => openReprint(el));
  el.querySelector('.reprint-cancel').addEventListener('click', () => closeReprint(el));
  el.querySelector('.reprint-form').addEventListener('submit', (e) => {
    e.preventDefault();
    sendReprint(el);
  });
  $('cards').appendChild(el);
  return el;
}

function answer(button, yes) {
  const prompt = button.closest('.prompt');
  const id = prompt.dataset.prompt;
  prompt.querySelectorAll('button').forEach((b) => { b.disabled = true; });
  post('/api/answer', {prompt: id, yes}).then((reply) => {
    if (!reply) {
      prompt.querySelectorAll('button').forEach((b) => { b.disabled = false; });
    }
  });
}

// A label scanned into a card's field (gwtest serve --scan). A barcode
// scanner types the serial number and presses Enter; one the station does
// not take is said on the card, and the field is ready for the next scan.
function labelScanned(form) {
  const field = form.querySelector('.serial-field');
  const serial = field.value.trim();
  if (!serial || form.dataset.sending) {
    return;
  }
  form.dataset.sending = '1';
  const error = form.querySelector('.scan-error');
  post('/api/serial', {prompt: form.dataset.prompt, serial}, (why) => {
    error.textContent = why;
    field.select();
  }).then((reply) => {
    delete form.dataset.sending;
    if (reply) {
      error.textContent = '';
    }
  });
}

// --- the label of a proven unit -------------------------------------------------
//
// A unit proven good (passed, unique by MAC and serial number) has its label
// printed: its card shows the label as the station renders it, and what
// became of it at the printer. The preview is an <img>, in which an SVG
// runs no script whatever the unit's records hold. A torn or lost label is
// printed again with the reason typed on the card (a small form in the
// page: a touch panel has no dialog to spare).

const printWords = {
  waiting: 'label waiting', printed: 'label printed', refused: 'label refused', uncertain: 'label uncertain',
  skipped: 'labelled before',
};

function renderPrint(el, s) {
  const box = el.querySelector('.print');
  const print = s.print;
  if (!print || s.state === 'running') {
    box.hidden = true;
    closeReprint(el);
    box.dataset.run = '';
    return;
  }
  if (box.dataset.run !== s.run_id) {
    // Another run's label: the form and the last reprint's word were not for it.
    box.dataset.run = s.run_id;
    closeReprint(el);
    box.querySelector('.reprint-result').textContent = '';
  }
  box.hidden = false;
  box.dataset.state = print.state;
  const img = box.querySelector('.print-preview');
  if (img.dataset.preview !== print.preview) {
    img.dataset.preview = print.preview;
    img.dataset.tries = '0';
    img.src = print.preview;
  }
  img.alt = 'label of ' + (s.label || s.serial || ('slot ' + s.id));
  box.querySelector('.print-state').textContent = printWords[print.state] || ('label ' + print.state);
  box.querySelector('.print-message').textContent = print.message;
  // A label still waiting for the printer prints when the printer answers:
  // a reprint then would make two.
  box.querySelector('.reprint').hidden = s.state !== 'pass' || print.state === 'waiting';
}

// The page hears of a run's end a moment before the records have committed
// its label: a preview asked for in between is not there yet, and is asked
// for again, a little later each time.
function previewFailed(img) {
  const preview = img.dataset.preview;
  const tries = Number(img.dataset.tries || 0);
  if (!preview || tries >= 8) {
    return;
  }
  img.dataset.tries = String(tries + 1);
  setTimeout(() => {
    if (img.dataset.preview === preview) {
      img.src = preview + '&try=' + (tries + 1); // not the failed answer the browser keeps
    }
  }, 400 * (tries + 1));
}

function openReprint(el) {
  const form = el.querySelector('.reprint-form');
  form.hidden = false;
  el.querySelector('.reprint').hidden = true;
  el.querySelector('.reprint-result').textContent = '';
  const reason = form.querySelector('.reprint-reason');
  reason.focus();
  form.scrollIntoView({block: 'nearest'});
}

function closeReprint(el) {
  const form = el.querySelector('.reprint-form');
  if (form.hidden) {
    return;
  }
  form.hidden = true;
  form.querySelector('.reprint-reason').value = '';
  const entry = slots.get(Number(el.dataset.slot));
  if (entry && entry.data.print) {
    el.querySelector('.reprint').hidden = entry.data.state !== 'pass' || entry.data.print.state === 'waiting';
  }
}

function sendReprint(el) {
  const form = el.querySelector('.reprint-form');
  const result = el.querySelector('.reprint-result');
  const reason = form.querySelector('.reprint-reason').value.trim();
  if (form.dataset.sending) {
    return;
  }
  if (!reason) {
    result.textContent = 'Say why it is printed again.';
    form.querySelector('.reprint-reason').focus();
    return;
  }
  const run = el.querySelector('.print').dataset.run;
  form.dataset.sending = '1';
  form.querySelectorAll('button').forEach((b) => { b.disabled = true; });
  post('/api/reprint', {run, reason}, (why) => { result.textContent = why; }).then((reply) => {
    delete form.dataset.sending;
    form.querySelectorAll('button').forEach((b) => { b.disabled = false; });
    if (reply) {
      closeReprint(el);
      result.textContent = 'Reprint queued for the printer.';
    }
  });
}

// What the station must tell until it changes (the MES out of reach, a
// golden unit due): one line each, no dismissing.
function showStationNotices(lines) {
  const box = $('station-notices');
  box.replaceChildren(...lines.map((line) => {
    const p = document.createElement('p');
    p.textContent = line;
    return p;
  }));
  box.hidden = lines.length === 0;
}

function showLabelNotice(text) {
  const notice = $('label-notice');
  notice.querySelector('.notice-text').textContent = text ? 'Labels: ' + text : '';
  notice.hidden = !text;
}

// --- the gang card -------------------------------------------------------------
//
// The gateways of one start that reach the same operator test are asked
// about together: one card above the slots, a large toggle per gateway, "All
// lit" and Confirm. A barcode scanner is a keyboard that types a label and
// presses Enter: the card's field has the focus, a label (or the gateway's
// number in the question) toggles that gateway, Enter alone confirms. A gang
// of one is asked on its slot's card, as a gateway alone.

const gangWords = {
  'led-lit': {hint: 'Tap the ones that stayed dark', all: 'All lit', no: 'dark', yes: 'lit'},
  'all-blinking': {hint: 'Tap the ones not blinking', all: 'All blinking', no: 'not blinking', yes: 'blinking'},
  'all-restored': {hint: 'Tap the ones not back to normal', all: 'All back to normal', no: 'not back to normal',
                   yes: 'back to normal'},
};

// The question without the terminal's key hint ("[y = all lit, ...]").
function shortQuestion(question) {
  const text = question.replace(/\s*\[[^\]]*\]\s*$/, '');
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// How the person names a member: its label, or its number in the question
// with its address when any member has no label (as the question does).
function memberNames(g) {
  const labelled = g.members.every((m) => m.label);
  return g.members.map((m, i) => (labelled ? m.label : String(i + 1)));
}

function gangAnswer(entry, no) {
  if (entry.answering) {
    return; // once: a second Enter from the scanner is not a second answer
  }
  entry.answering = true;
  const el = entry.el;
  el.querySelectorAll('button').forEach((b) => { b.disabled = true; });
  const body = no === null ? {prompt: entry.data.id, yes: true} : {prompt: entry.data.id, no};
  post('/api/answer', body).then((reply) => {
    if (!reply && el.isConnected) {
      entry.answering = false;
      el.querySelectorAll('button').forEach((b) => { b.disabled = false; });
      renderGang(entry);
    }
  });
}

// What the scanner (or a person) typed: labels or numbers, blank-separated,
// each toggles its gateway; Enter alone confirms.
function scanned(entry) {
  const input = entry.el.querySelector('.scan');
  const error = entry.el.querySelector('.scan-error');
  const text = input.value.trim();
  input.value = '';
  error.textContent = '';
  if (entry.data.kind === 'press-button') {
    return;
  }
  if (!text) {
    gangAnswer(entry, [...entry.dark]);
    return;
  }
  const names = memberNames(entry.data);
  const slotsNamed = [];
  for (const word of text.split(/\s+/)) {
    let at = names.findIndex((n) => n.toLowerCase() === word.toLowerCase());
    if (at < 0 && /^[0-9]+$/.test(word) && Number(word) >= 1 && Number(word) <= names.length) {
      at = Number(word) - 1; // its number in the question
    }
    if (at < 0) {
      error.textContent = '"' + word + '" is not in this question';
      return;
    }
    slotsNamed.push(entry.data.members[at].slot);
  }
  for (const slot of slotsNamed) {
    toggle(entry, slot);
  }
}

function toggle(entry, slot) {
  if (entry.dark.has(slot)) {
    entry.dark.delete(slot);
  } else {
    entry.dark.add(slot);
  }
  renderGang(entry);
  entry.el.querySelector('.scan').focus(); // the scanner can go on
}

function gangCard(entry) {
  const el = $('gang-template').content.firstElementChild.cloneNode(true);
  el.dataset.prompt = entry.data.id;
  el.querySelector('.all').addEventListener('click', () => gangAnswer(entry, null));
  el.querySelector('.confirm').addEventListener('click', () => gangAnswer(entry, [...entry.dark]));
  el.querySelector('.scan').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      scanned(entry);
    }
  });
  return el;
}

function renderGang(entry) {
  const g = entry.data;
  const el = entry.el;
  const button = g.kind === 'press-button';
  const words = gangWords[g.kind] || gangWords['led-lit'];
  el.dataset.kind = g.kind;
  el.dataset.gang = g.gang;
  el.querySelector('.gang-question').textContent = shortQuestion(g.question);
  el.querySelector('.gang-hint').textContent = button ? 'Each press shows as its gateway tells it' : words.hint;
  el.querySelector('.gang-scan').hidden = button;
  el.querySelector('.gang-answers').hidden = button;
  el.querySelector('.all').textContent = words.all;
  const names = memberNames(g);
  const labelled = g.members.every((m) => m.label);
  // The tiles are made once per question and then only updated: a tile
  // being tapped, or read, is never swapped for a new one by the next event.
  const members = el.querySelector('.members');
  const slotsShown = g.members.map((m) => String(m.slot)).join(',');
  if (members.dataset.slots !== slotsShown) {
    members.replaceChildren();
    for (const m of g.members) {
      const tile = document.createElement('button');
      tile.type = 'button';
      tile.className = 'member';
      tile.dataset.slot = m.slot;
      const name = document.createElement('span');
      name.className = 'member-name';
      const address = document.createElement('span');
      address.className = 'member-address';
      const mark = document.createElement('span');
      mark.className = 'member-mark';
      tile.append(name, address, mark);
      if (!button) {
        tile.addEventListener('click', () => toggle(entry, m.slot));
      }
      members.appendChild(tile);
    }
    members.dataset.slots = slotsShown;
  }
  g.members.forEach((m, i) => {
    const tile = members.children[i];
    tile.querySelector('.member-name').textContent = names[i];
    tile.querySelector('.member-address').textContent = labelled ? '' : m.address;
    const mark = tile.querySelector('.member-mark');
    if (button) {
      tile.disabled = true;
      tile.dataset.state = m.replied ? (m.pressed ? 'pressed' : 'missed') : 'waiting';
      mark.textContent = m.replied ? (m.pressed ? 'pressed' : 'not pressed') : 'waiting…';
    } else {
      const dark = entry.dark.has(m.slot);
      tile.disabled = Boolean(entry.answering);
      tile.dataset.state = dark ? 'no' : 'yes';
      tile.setAttribute('aria-pressed', dark ? 'true' : 'false');
      mark.textContent = dark ? words.no : words.yes;
    }
  });
  el.querySelectorAll('.gang-answers button').forEach((b) => { b.disabled = Boolean(entry.answering); });
  const confirm = el.querySelector('.confirm');
  confirm.textContent = entry.dark.size ? 'Confirm: ' + entry.dark.size + ' ' + words.no : 'Confirm';
}

function updateGangs(list) {
  const now = Date.now();
  const shown = new Set();
  for (const g of list) {
    if (g.members.length < 2) {
      continue; // a gang of one is asked on its slot's card
    }
    shown.add(g.id);
    let entry = gangs.get(g.id);
    const fresh = !entry;
    if (fresh) {
      entry = {dark: new Set()};
      entry.data = g;
      entry.el = gangCard(entry);
      gangs.set(g.id, entry);
      $('gangs').appendChild(entry.el);
    }
    entry.data = g;
    entry.at = now;
    renderGang(entry);
  }
  for (const [id, entry] of gangs) {
    if (!shown.has(id)) {
      entry.el.remove();
      gangs.delete(id);
    }
  }
  keepTicking();
  questionsChanged();
}

// --- bringing a question to the person -----------------------------------------
//
// On a small panel a question may open below the edge, or while the person
// looks at another card. When the open questions change, the oldest is
// brought into view whole, its answers included, and given the focus (the
// scanner's field on a gang's card, Yes on a gateway's own), unless the
// person is typing somewhere else or is already at an open question. Only a
// change moves the page: a person who scrolls away to read a card is left
// there until the next question.

function openQuestions() {
  const now = Date.now();
  const open = [];
  for (const entry of gangs.values()) {
    const g = entry.data;
    open.push({id: 'g' + g.id, el: entry.el, answers: entry.el.querySelector('.gang-answers'),
               asked: entry.at - g.elapsed_ms,
               focus: g.kind === 'press-button' ? null : entry.el.querySelector('.scan')});
  }
  for (const entry of slots.values()) {
    const s = entry.data;
    if (!entry.el || !s.prompt || s.prompt.members > 1) {
      continue; // none, or asked on its gang's card
    }
    const prompt = entry.el.querySelector('.prompt');
    open.push({id: 's' + s.prompt.id, el: prompt, answers: prompt.querySelector('.answers'),
               asked: entry.at - s.prompt.elapsed_ms,
               focus: s.prompt.kind === 'press-button' ? null : prompt.querySelector('.yes')});
  }
  for (const entry of slots.values()) {
    const s = entry.data;
    if (entry.el && s.scan) {
      const scan = entry.el.querySelector('.label-scan');
      open.push({id: 'l' + s.scan.id, el: scan, answers: null, asked: now,
                 focus: scan.querySelector('.serial-field')});
    }
  }
  open.sort((a, b) => a.asked - b.asked);
  return open;
}

function wholeInView(el) {
  const r = el.getBoundingClientRect();
  return r.top >= 0 && r.bottom <= window.innerHeight;
}

// Where the person is typing an answer of their own: a field that is not a
// question's (sign-in, token, a gateway's address).
function typingElsewhere() {
  const active = document.activeElement;
  return active && (active.tagName === 'INPUT' || active.tagName === 'TEXTAREA') &&
      !active.classList.contains('scan') && !active.classList.contains('serial-field');
}

let questionsShown = '';
let questionPending = false;
function questionsChanged() {
  if (!questionPending) {
    questionPending = true;
    requestAnimationFrame(() => {
      questionPending = false;
      bringQuestion();
    });
  }
}

function bringQuestion() {
  if ($('live').hidden) {
    return;
  }
  const open = openQuestions();
  const ids = open.map((q) => q.id).join(' ');
  if (ids === questionsShown) {
    return;
  }
  questionsShown = ids;
  if (!open.length) {
    return;
  }
  if (open.some((q) => q.el.contains(document.activeElement))) {
    return; // the person is at one
  }
  const q = open[0];
  q.el.scrollIntoView({block: 'nearest'});
  if (q.answers && !wholeInView(q.answers)) {
    q.answers.scrollIntoView({block: 'end'});
  }
  if (q.focus && !typingElsewhere()) {
    q.focus.focus({preventScroll: true});
  }
}

function seconds(ms) {
  return (ms / 1000).toFixed(ms < 10000 ? 1 : 0) + ' s';
}

function render(id) {
  const entry = slots.get(id);
  const s = entry.data;
  const el = cardFor(id);
  entry.el = el;
  // A run stopped by the person is not a unit tested: its card says so,
  // with how far it got, rather than look idle.
  const stopped = s.state === 'idle' && s.outcome === 'stopped';
  const shownState = stopped ? 'stopped' : s.state;
  el.dataset.state = shownState;
  el.querySelector('.label').textContent = s.label || ('slot ' + s.id);
  // A unit stopped at the gate names why: held, scrapped, attempts-exhausted
  // or golden-due (the MES's or the rule's message below it).
  el.querySelector('.state').textContent = s.state === 'held' && s.outcome ? s.outcome : shownState;
  el.querySelector('.golden').hidden = !s.golden;
  el.querySelector('.address').textContent = s.address;
  el.querySelector('.model').textContent = s.model;
  el.querySelector('.mac').textContent = s.mac;
  el.querySelector('.serial').textContent = s.serial || '';
  el.querySelector('.done').textContent = !s.total ? '' :
      (stopped ? 'stopped after ' : '') + s.done + ' of ' + s.total + ' tests';
  const failures = el.querySelector('.failures');
  failures.textContent = s.failures.length ? ('failed: ' + s.failures.join(', ')) : '';
  const marginal = el.querySelector('.marginal');
  marginal.textContent = s.marginal && s.marginal.length ? ('marginal: ' + s.marginal.join(', ')) : '';
  // Between tests a running gateway says what it waits for ("waiting for
  // the gang: led-power, 3 of 4 here") where its test's name goes.
  const waiting = s.state === 'running' && !s.test && !s.prompt && Boolean(s.message);
  let message = waiting ? '' : s.message || '';
  if (!message && s.outcome && s.state !== 'pass' && s.state !== 'fail') {
    message = s.outcome;
  }
  if (stopped && message === 'stopped') {
    message = '';
  }
  el.querySelector('.message').textContent = message;
  renderPrint(el, s);
  // A test goes by its one short name on the card, as in the failures,
  // the terminal and the records; its title is the name's tooltip.
  const testName = el.querySelector('.test-name');
  testName.textContent = s.test ? s.test.name + (s.test.attempt > 1 ? ' (attempt ' + s.test.attempt + ')' : '') :
      waiting ? s.message : '';
  testName.title = s.test ? (s.test.title || '') : '';
  testName.classList.toggle('waiting', waiting);
  el.querySelector('.drifting').hidden = !(s.test && drifting.has(s.model + ' ' + s.test.name));
  // Hidden while it runs: the height is the question's on a small screen.
  el.querySelector('.start').hidden = s.state === 'running';

  const scan = el.querySelector('.label-scan');
  if (s.scan) {
    const field = scan.querySelector('.serial-field');
    if (scan.dataset.prompt !== s.scan.id) {
      scan.dataset.prompt = s.scan.id;
      field.value = '';
      scan.querySelector('.scan-error').textContent = '';
    }
    scan.querySelector('.scan-question').textContent = shortQuestion(s.scan.question);
    scan.hidden = false;
  } else {
    scan.hidden = true;
    delete scan.dataset.prompt;
  }

  const prompt = el.querySelector('.prompt');
  if (s.prompt) {
    prompt.hidden = false;
    if (prompt.dataset.prompt !== s.prompt.id) {
      prompt.dataset.prompt = s.prompt.id;
      prompt.querySelectorAll('button').forEach((b) => { b.disabled = false; });
    }
    prompt.dataset.kind = s.prompt.kind;
    const inGang = s.prompt.members > 1;
    prompt.classList.toggle('in-gang', inGang);
    if (inGang) {
      // Asked together with other gateways: answered on the gang's card.
      prompt.dataset.gang = s.prompt.gang;
      prompt.querySelector('.question').textContent = 'In the question above: ' + shortQuestion(s.prompt.question);
      prompt.querySelectorAll('.answers button').forEach((b) => { b.disabled = true; });
    } else {
      delete prompt.dataset.gang;
      // The card names the gateway: the question need not (the terminal's
      // names it, with its address and MAC, and the keys to press).
      prompt.querySelector('.question').textContent = s.prompt.text || shortQuestion(s.prompt.question);
    }
    prompt.querySelector('.answers').hidden = s.prompt.kind === 'press-button' || inGang;
  } else {
    prompt.hidden = true;
    delete prompt.dataset.prompt;
  }
  tick();
  $('no-slots').hidden = slots.size > 0;
  questionsChanged();
}

// The moving parts (progress bar, elapsed time, button countdown) are drawn
// from the times the station sent and this page's own clock.
function tick() {
  const now = Date.now();
  let moving = false;
  for (const entry of slots.values()) {
    const s = entry.data;
    const el = entry.el;
    if (!el) {
      continue;
    }
    const fill = el.querySelector('.fill');
    const time = el.querySelector('.test-time');
    const asking = s.prompt && s.prompt.kind !== 'press-button';
    if (s.test && asking) {
      // The gateway has answered; the person is looking.
      fill.style.width = '100%';
      fill.classList.remove('late');
      time.textContent = 'your answer?';
    } else if (s.test) {
      // The bar runs against what the test usually takes on this station;
      // its longest time (what the station waits before calling it silent)
      // marks it late.
      const elapsed = s.test.elapsed_ms + (now - entry.at);
      const longest = Math.max(s.test.expected_ms, 1);
      const scale = s.test.typical_ms > 0 ? Math.min(s.test.typical_ms, longest) : longest;
      fill.style.width = Math.min(100, (100 * elapsed) / scale) + '%';
      fill.classList.toggle('late', elapsed > longest);
      time.textContent = seconds(elapsed) + ' of ' + (s.test.typical_ms > 0 ? '~' : '') + seconds(scale);
      time.title = s.test.typical_ms > 0 ? 'usually ' + seconds(scale) + ' here; at most ' + seconds(longest) :
          'at most ' + seconds(longest);
      moving = true;
    } else {
      const share = s.total ? (100 * s.done) / s.total : 0;
      fill.style.width = (s.state === 'idle' && s.outcome !== 'stopped' ? 0 : share) + '%';
      fill.classList.remove('late');
      time.textContent = '';
    }
    const countdown = el.querySelector('.countdown');
    if (s.prompt && s.prompt.kind === 'press-button' && s.prompt.countdown_ms > 0 && !(s.prompt.members > 1)) {
      const left = s.prompt.countdown_ms - s.prompt.elapsed_ms - (now - entry.at);
      countdown.textContent = Math.max(0, Math.ceil(left / 1000)) + ' s';
      moving = true;
    } else {
      countdown.textContent = '';
    }
  }
  for (const entry of gangs.values()) {
    const g = entry.data;
    const countdown = entry.el.querySelector('.gang-countdown');
    if (g.kind === 'press-button' && g.countdown_ms > 0) {
      const left = g.countdown_ms - g.elapsed_ms - (now - entry.at);
      countdown.textContent = Math.max(0, Math.ceil(left / 1000)) + ' s';
      moving = true;
    } else {
      countdown.textContent = '';
    }
  }
  return moving;
}

// Redraws while something moves; stops when nothing does.
let ticking = null;
function keepTicking() {
  if (ticking === null) {
    ticking = setInterval(() => {
      if (!tick()) {
        clearInterval(ticking);
        ticking = null;
      }
    }, 200);
  }
}

function update(data) {
  const entry = slots.get(data.id) || {};
  entry.data = data;
  entry.at = Date.now();
  slots.set(data.id, entry);
  render(data.id);
  keepTicking();
}

function connect() {
  const source = new EventSource('/api/events');
  const link = $('link');
  source.addEventListener('open', () => {
    link.textContent = 'live';
    link.className = 'link up';
  });
  source.addEventListener('error', () => {
    link.textContent = 'reconnecting…';
    link.className = 'link down';
  });
  source.addEventListener('snapshot', (e) => {
    const data = JSON.parse(e.data);
    // The token is asked for when an action needs it (data.token_required),
    // not before: a page that only watches never needs it.
    for (const s of data.slots) {
      update(s);
    }
    updateGangs(data.gangs || []);
    showOperator(data.operator || '');
    showLabelNotice(data.label_notice || '');
    showStationNotices((data.station_notices || {}).notices || []);
  });
  source.addEventListener('notices', (e) => showStationNotices(JSON.parse(e.data).notices || []));
  source.addEventListener('labels', (e) => showLabelNotice(JSON.parse(e.data).notice || ''));
  source.addEventListener('operator', (e) => showOperator(JSON.parse(e.data).operator || ''));
  source.addEventListener('slot', (e) => update(JSON.parse(e.data)));
  source.addEventListener('gangs', (e) => updateGangs(JSON.parse(e.data)));
  source.addEventListener('history', () => {
    if (!$('history').hidden) {
      loadHistory();
    } else {
      loadSpcSoon();
    }
  });
}

// --- wiring ------------------------------------------------------------------

function showTab(name) {
  $('live').hidden = name !== 'live';
  $('history').hidden = name !== 'history';
  $('tab-live').classList.toggle('active', name === 'live');
  $('tab-history').classList.toggle('active', name === 'history');
  if (name === 'history') {
    loadHistory(true);
  } else {
    questionsShown = ''; // back at the cards: the open question comes to the person
    questionsChanged();
  }
}

$('tab-live').addEventListener('click', () => showTab('live'));
$('tab-history').addEventListener('click', () => showTab('history'));
$('start-all').addEventListener('click', () => post('/api/start-all'));
$('stop').addEventListener('click', () => post('/api/stop'));
$('label-notice').querySelector('.notice-close').addEventListener('click', () => showLabelNotice(''));
$('token-form').addEventListener('submit', (e) => {
  e.preventDefault();
  sessionStorage.setItem('gwtestToken', $('token').value);
  $('token-form').hidden = true;
  const retry = pendingAction;
  pendingAction = null;
  if (retry) {
    retry();
  }
});
$('add-slot').addEventListener('submit', async (e) => {
  e.preventDefault();
  const body = {address: $('add-address').value.trim(), label: $('add-label').value.trim()};
  if (await post('/api/slots', body)) {
    $('add-address').value = '';
    $('add-label').value = '';
  }
});
// Who is signed in, as every open page is told; a field being typed in is
// left alone.
function showOperator(id) {
  const field = $('operator');
  if (document.activeElement !== field) {
    field.value = id;
  }
  $('sign-in').classList.toggle('signed-in', id !== '');
  $('sign-in').querySelector('button').textContent = id !== '' && field.value === id ? 'Signed in' : 'Sign in';
}
$('operator').addEventListener('input', () => {
  $('sign-in').querySelector('button').textContent = 'Sign in';
});
$('sign-in').addEventListener('submit', async (e) => {
  e.preventDefault();
  const reply = await post('/api/operator', {operator: $('operator').value.trim()});
  if (reply) {
    $('operator').blur();
    showOperator(reply.operator);
  }
});
wireHistory();

connect();
loadSpc();
