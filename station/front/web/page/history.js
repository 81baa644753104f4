// The station page's History view: the figures of a period (the station's
// local days, as the browser keeps them), the latest runs, the control
// charts and the stations that stand out, one unit's history, all read from
// the station's records through /api/history, /api/spc and /api/units.
// Loaded before app.js, whose helpers ($, showBanner, render, slots and the
// drifting set) it calls once the page runs. Every text from the station
// goes into the page as text, never as markup.
'use strict';

// The records are written a moment after the page hears that a run ended
// (the records' writer commits within 50 ms, more on a busy disk): the view
// reads them at once and once more after this long, so that the run is in
// what it shows without anyone reloading.
const kRecordsSettleMs = 1200;

function percent(fraction) {
  return fraction === null || fraction === undefined ? '–' : Math.round(fraction * 100) + ' %';
}

// A signed share: "+25 %", "-7 %", and "0 %" rather than "+0 %".
function signedPercent(fraction) {
  const n = Math.round(fraction * 100);
  return (n > 0 ? '+' : n < 0 ? '−' : '') + Math.abs(n) + ' %';
}

// A duration with the digits that tell short tests apart: "212 ms",
// "1.25 s", "12.5 s".
function duration(ms) {
  if (ms === null || ms === undefined) {
    return '–';
  }
  if (Math.abs(ms) < 1000) {
    return Math.round(ms) + ' ms';
  }
  return (ms / 1000).toFixed(Math.abs(ms) < 10000 ? 2 : 1) + ' s';
}

function pad(n) {
  return String(n).padStart(2, '0');
}

function localDay(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// The records keep UTC to the millisecond; a person reads the station's
// local time to the second: "2026-12-14 00:22:59".
function localTime(iso) {
  const d = new Date(iso);
  if (!iso || Number.isNaN(d.getTime())) {
    return iso || '';
  }
  return `${localDay(d)} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// A time as an element that never breaks across lines, the UTC instant in
// its datetime.
function when(iso) {
  const t = document.createElement('time');
  t.className = 'when';
  t.dateTime = iso || '';
  t.textContent = localTime(iso);
  return t;
}

function svg(tag, attrs, text) {
  const el = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [k, v] of Object.entries(attrs)) {
    el.setAttribute(k, v);
  }
  if (text !== undefined) {
    el.textContent = text;
  }
  return el;
}

// The width a drawing has in its box, in CSS pixels: drawn at that width,
// its text keeps its size on a 480-pixel screen as on a desk's.
function widthOf(box, inset) {
  const width = box.clientWidth || document.documentElement.clientWidth - 40;
  return Math.max(260, width - inset);
}

function chart(tests, width) {
  const rowHeight = 30;
  const left = Math.min(190, Math.round(width * 0.34));
  const right = 118;
  const bar = Math.max(60, width - left - right);
  const root = svg('svg', {viewBox: `0 0 ${left + bar + right} ${Math.max(1, tests.length) * rowHeight + 10}`,
                           width: left + bar + right, role: 'img',
                           'aria-label': 'pass rate and median duration per test'});
  tests.forEach((t, i) => {
    const y = 5 + i * rowHeight;
    const passWidth = Math.round(bar * (t.pass_rate || 0));
    root.appendChild(svg('text', {x: left - 8, y: y + 19, 'text-anchor': 'end'}, t.name));
    root.appendChild(svg('rect', {x: left, y: y + 4, width: bar, height: rowHeight - 10, class: 'bar-rest'}));
    const pass = svg('rect', {x: left, y: y + 4, width: passWidth, height: rowHeight - 10, class: 'bar-pass'});
    pass.appendChild(svg('title', {}, `${t.title || t.name}: ${percent(t.pass_rate)} of ${t.attempts} pass`));
    root.appendChild(pass);
    root.appendChild(svg('text', {x: left + bar + 8, y: y + 19},
                         `${percent(t.pass_rate)} · ${duration(t.median_ms || 0)}`));
  });
  return root;
}

function cell(row, content, className) {
  const td = document.createElement('td');
  if (content instanceof Node) {
    td.appendChild(content);
  } else {
    td.textContent = content === undefined || content === null ? '' : content;
  }
  if (className) {
    td.className = className;
  }
  row.appendChild(td);
  return td;
}

function link(href, text) {
  const a = document.createElement('a');
  a.href = href;
  a.textContent = text;
  return a;
}

function recordLinks(run) {
  const span = document.createElement('span');
  if (run.junit) {
    span.appendChild(link('/records/junit/' + encodeURIComponent(run.junit), 'JUnit'));
    span.appendChild(document.createTextNode(' '));
  }
  if (run.json) {
    span.appendChild(link('/records/runs/' + encodeURIComponent(run.json), 'JSON'));
  }
  return span;
}

function macLink(mac) {
  if (!mac) {
    return '';
  }
  const a = link('#', mac);
  a.addEventListener('click', (e) => {
    e.preventDefault();
    $('unit-mac').value = mac;
    loadUnit(mac);
  });
  return a;
}

// Text and elements (times, links) in a row, into `parent`.
function appendAll(parent, ...parts) {
  for (const part of parts) {
    parent.appendChild(part instanceof Node ? part : document.createTextNode(part));
  }
  return parent;
}

async function getJson(path) {
  const response = await fetch(path, {cache: 'no-store'});
  const data = await response.json();
  if (!response.ok) {
    throw new Error(data.error || response.status);
  }
  return data;
}

// ---- The period ----------------------------------------------------------

function midnight(daysAgo) {
  const now = new Date();
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() - daysAgo);
}

// An instant as /api/history takes it: UTC to the second.
function instant(d) {
  return d.toISOString().slice(0, 19) + 'Z';
}

// The period chosen, in the station's local days: its bounds (since
// inclusive, until exclusive: today ends at midnight, so that runs stamped
// later by a station whose clock was once wrong stay out of it; null for
// none) and how a sentence names it.
function period() {
  const choice = $('h-period').value;
  $('h-day').hidden = choice !== 'day';
  switch (choice) {
    case 'yesterday':
      return {since: midnight(1), until: midnight(0), name: 'yesterday'};
    case '7':
      return {since: midnight(6), until: midnight(-1), name: 'in the last 7 days'};
    case '30':
      return {since: midnight(29), until: midnight(-1), name: 'in the last 30 days'};
    case 'all':
      return {since: new Date(0), until: null, name: 'yet', all: true};
    case 'day': {
      const parts = ($('h-day').value || localDay(new Date())).split('-').map(Number);
      const day = new Date(parts[0], parts[1] - 1, parts[2]);
      return {since: day, until: new Date(parts[0], parts[1] - 1, parts[2] + 1), name: 'on ' + localDay(day)};
    }
    default:
      return {since: midnight(0), until: midnight(-1), name: 'today'};
  }
}

// ---- The control charts --------------------------------------------------

// The charts are computed over every unit recorded: fetched when the page
// opens, with the history view, and a moment after each run ends (the
// station computes them once for each state of its records, however many
// pages ask).
let spcTimer = null;
function loadSpcSoon() {
  if (spcTimer === null) {
    spcTimer = setTimeout(() => {
      spcTimer = null;
      loadSpc();
    }, kRecordsSettleMs);
  }
}

// A chart's measure, in the unit of its axis.
function axisUnit(c, hi) {
  if (c.measure !== 'duration') {
    return {name: c.measure, scale: 1, suffix: ''};
  }
  return hi >= 2000 ? {name: 'duration, s', scale: 1000, suffix: ' s'} : {name: 'duration, ms', scale: 1, suffix: ' ms'};
}

function measureText(c, v) {
  return c.measure === 'duration' ? duration(v) : String(Math.round(v * 100) / 100);
}

// About `count` round steps over [lo, hi].
function ticks(lo, hi, count) {
  const raw = (hi - lo) / Math.max(1, count);
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = [1, 2, 2.5, 5, 10].map((f) => f * power).find((s) => s >= raw) || 10 * power;
  const out = [];
  for (let v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) {
    out.push(Number(v.toPrecision(12)));
  }
  return {values: out, step};
}

// One flagged chart: the latest points against the baseline's centre and
// 3-sigma limits. Every point beyond a limit is marked; the points the rule
// flagged are marked larger. The scale covers the limits and all but the
// farthest few points: a point off it is drawn at its edge as an arrow, its
// value in its title. Units are numbered from 1, as a person counts them.
function controlChart(c, width) {
  const h = width < 520 ? 200 : 240;
  const m = {left: 58, right: 14, top: 14, bottom: 36};
  const center = c.baseline.center;
  const sigma = c.baseline.sigma || 0;
  const upper = center + 3 * sigma;
  const lower = center - 3 * sigma;
  const values = c.points;
  const sorted = [...values].sort((a, b) => a - b);
  const q = (f) => sorted.length ? sorted[Math.round(f * (sorted.length - 1))] : center;
  let lo = Math.min(lower, center, q(0.02));
  let hi = Math.max(upper, center, q(0.98));
  const margin = (hi - lo || Math.abs(center) || 1) * 0.12;
  lo -= margin;
  hi += margin;
  if (lo < 0 && sorted.length && sorted[0] >= 0) {
    lo = 0; // no test takes less than no time
  }
  const unit = axisUnit(c, hi);
  const plotW = width - m.left - m.right;
  const plotH = h - m.top - m.bottom;
  const x = (i) => m.left + (values.length > 1 ? (i * plotW) / (values.length - 1) : plotW / 2);
  const y = (v) => m.top + ((hi - Math.min(hi, Math.max(lo, v))) * plotH) / (hi - lo);
  const root = svg('svg', {viewBox: `0 0 ${width} ${h}`, width, height: h, role: 'img', class: 'spc-svg',
                           'aria-label': `control chart of ${c.model} ${c.test} ${c.measure}`});

  // The y axis: round values in the axis' unit, its name beside it.
  const tick = ticks(lo / unit.scale, hi / unit.scale, h < 220 ? 4 : 6);
  const decimals = Math.max(0, -Math.floor(Math.log10(tick.step) + 1e-9));
  for (const v of tick.values) {
    const at = y(v * unit.scale);
    root.appendChild(svg('line', {x1: m.left, x2: width - m.right, y1: at, y2: at, class: 'spc-grid'}));
    root.appendChild(svg('text', {x: m.left - 6, y: at + 4, 'text-anchor': 'end'}, v.toFixed(decimals)));
  }
  root.appendChild(svg('text', {x: 12, y: m.top + plotH / 2, 'text-anchor': 'middle', class: 'spc-axis',
                                transform: `rotate(-90 12 ${m.top + plotH / 2})`}, unit.name));

  // The baseline's centre and limits (their values in the key below).
  const level = (v, cls) => {
    if (v >= lo && v <= hi) {
      root.appendChild(svg('line', {x1: m.left, x2: width - m.right, y1: y(v), y2: y(v), class: cls}));
    }
  };
  level(center, 'spc-center');
  if (sigma > 0) {
    level(upper, 'spc-limit');
    level(lower, 'spc-limit');
  }
  root.appendChild(svg('polyline', {class: 'spc-line',
                                    points: values.map((v, i) => `${x(i)},${y(v)}`).join(' ')}));
  const flagged = new Set(c.flagged);
  const counts = {beyond: 0, off: 0};
  values.forEach((v, i) => {
    const index = c.first_index + i;
    const beyond = sigma > 0 && (v > upper || v < lower);
    const off = v > hi || v < lo;
    counts.beyond += beyond ? 1 : 0;
    counts.off += off ? 1 : 0;
    const title = `unit ${index + 1}: ${measureText(c, v)}` +
        (flagged.has(index) ? ', flagged' : beyond ? ', beyond a limit' : '') + (off ? ', off the scale' : '');
    let mark;
    if (off) {
      // An arrow at the edge, pointing the way the point lies.
      const tip = y(v);
      const d = v > hi ? -1 : 1;
      mark = svg('polygon', {class: 'spc-off', 'data-index': index,
                             points: `${x(i)},${tip} ${x(i) - 5},${tip - 9 * d} ${x(i) + 5},${tip - 9 * d}`});
      mark.appendChild(svg('title', {}, title));
      root.appendChild(mark);
    }
    if (!off || flagged.has(index)) {
      const cls = flagged.has(index) ? 'spc-flag' : beyond ? 'spc-beyond' : 'spc-point';
      mark = svg('circle', {cx: x(i), cy: y(v), r: flagged.has(index) ? 6.5 : beyond ? 3.5 : 2.5, class: cls,
                            'data-index': index});
      mark.appendChild(svg('title', {}, title));
      root.appendChild(mark);
    }
  });

  // The x axis: the units shown, numbered from 1.
  const last = c.first_index + values.length;
  root.appendChild(svg('text', {x: m.left, y: h - 20}, `unit ${c.first_index + 1}`));
  root.appendChild(svg('text', {x: width - m.right, y: h - 20, 'text-anchor': 'end'}, `unit ${last}`));
  root.appendChild(svg('text', {x: m.left + plotW / 2, y: h - 4, 'text-anchor': 'middle', class: 'spc-axis'},
                       'units in the order tested'));
  return {svg: root, counts, lo, hi};
}

// The key of a chart: what its lines and marks are, with their values.
function chartKey(c, drawn) {
  const key = document.createElement('p');
  key.className = 'spc-key';
  const item = (cls, text) => {
    const span = document.createElement('span');
    const mark = document.createElement('i');
    mark.className = 'key ' + cls;
    span.appendChild(mark);
    span.appendChild(document.createTextNode(text));
    key.appendChild(span);
  };
  const sigma = c.baseline.sigma || 0;
  item('key-center', `centre ${measureText(c, c.baseline.center)} (baseline of ${c.baseline.units} units)`);
  if (sigma > 0) {
    item('key-limit', `limits ±3σ: ${measureText(c, c.baseline.center - 3 * sigma)} to ` +
                          measureText(c, c.baseline.center + 3 * sigma));
  }
  item('key-beyond', `beyond a limit: ${drawn.counts.beyond}`);
  item('key-flag', `flagged: ${c.flagged.length}`);
  if (drawn.counts.off > 0) {
    item('key-off', `off the scale: ${drawn.counts.off}`);
  }
  return key;
}

// The one station behind a chart's drift, when there is one: the stations
// compared on that test have exactly one that stands out, the way the
// chart drifts, and no other station's own chart drifts that way.
function stationBehind(c, d) {
  if (c.measure !== 'duration' || c.flags.length === 0) {
    return null;
  }
  const up = c.flags[c.flags.length - 1].direction === 'up';
  const cmp = d.station_comparison.find((x) => x.model === c.model && x.test === c.test);
  if (!cmp) {
    return null;
  }
  const out = cmp.stations.filter((s) => s.stands_out && (up ? s.vs_others > 0 : s.vs_others < 0));
  if (out.length !== 1 || (c.station && c.station !== out[0].station)) {
    return null;
  }
  const othersDrift = d.charts.some((o) => o.model === c.model && o.test === c.test && o.measure === c.measure &&
                                         o.station && o.station !== out[0].station &&
                                         o.flags.some((f) => (f.direction === 'up') === up));
  return othersDrift ? null : out[0];
}

// Why the chart has as many flags as it has: each flag with its rule, and
// the points beyond a limit that are not flags, which belong to a drift
// already flagged.
function flagNotes(c, drawn) {
  const box = document.createElement('div');
  box.className = 'spc-notes';
  const list = document.createElement('ul');
  list.className = 'spc-flags';
  for (const f of c.flags.slice(-5)) {
    const li = document.createElement('li');
    const rule = document.createElement('span');
    rule.className = 'nowrap';
    rule.textContent = `(${f.rule})`;
    appendAll(li, `Flagged ${f.direction} from unit ${f.index + 1}: ${measureText(c, f.value)} `, rule,
              `, station ${f.station}, `, when(f.started));
    list.appendChild(li);
  }
  if (c.flags.length > 5) {
    const li = document.createElement('li');
    li.textContent = `and ${c.flags.length - 5} earlier`;
    list.appendChild(li);
  }
  box.appendChild(list);
  const unflagged = drawn.counts.beyond - c.flagged.filter((i) => {
    const v = c.points[i - c.first_index];
    const sigma = c.baseline.sigma || 0;
    return v > c.baseline.center + 3 * sigma || v < c.baseline.center - 3 * sigma;
  }).length;
  if (unflagged > 0) {
    const p = document.createElement('p');
    p.className = 'quiet';
    p.textContent = `The other ${unflagged} point${unflagged === 1 ? '' : 's'} beyond a limit belong to a drift ` +
        'already flagged: a drift is flagged once, at the unit where it is first seen, and again only after ' +
        `the chart's moving average (EWMA) has come back within ${measureText(c, c.min_shift)} of the centre.`;
    box.appendChild(p);
  }
  return box;
}

let lastSpc = null;
let spcSeq = 0;

async function loadSpc() {
  const seq = ++spcSeq;
  let d;
  try {
    d = await getJson('/api/spc');
  } catch (e) {
    return; // the live view goes on without its marks; the history says why
  }
  if (seq !== spcSeq) {
    return; // a later answer is on its way
  }
  const text = JSON.stringify(d);
  if (text === spcDrawn) {
    return;
  }
  spcDrawn = text;
  drifting = new Set(d.drifting.map((x) => x.model + ' ' + x.test));
  for (const id of slots.keys()) {
    render(id);
  }
  lastSpc = d;
  drawSpc(d);
}

function drawSpc(d) {
  $('spc-none').hidden = d.charts.length > 0;
  const box = $('spc-charts');
  box.replaceChildren();
  const width = Math.min(900, widthOf(box, 0)) - 32;
  for (const c of d.charts) {
    const card = document.createElement('article');
    card.className = 'spc-chart';
    card.dataset.test = c.test;
    card.dataset.measure = c.measure;
    card.dataset.station = c.station || '';
    const title = document.createElement('h3');
    const latest = c.flags[c.flags.length - 1];
    title.textContent = `${c.model} ${c.test}, ${c.measure}: ${c.station ? 'station ' + c.station : 'the line'} · ` +
        `${c.units} units · drifting ${latest ? latest.direction : ''}`;
    card.appendChild(title);
    const behind = stationBehind(c, d);
    if (behind) {
      const cause = document.createElement('p');
      cause.className = 'spc-cause';
      cause.textContent = `${behind.station} is ${Math.round(Math.abs(behind.vs_others) * 100)} % ` +
          `${behind.vs_others > 0 ? 'slower' : 'faster'} than the others (median ${duration(behind.median_ms)} ` +
          `against ${duration(behind.others_median_ms)}): its fixture, not the product.`;
      card.appendChild(cause);
    }
    const drawn = controlChart(c, width);
    card.appendChild(drawn.svg);
    card.appendChild(chartKey(c, drawn));
    card.appendChild(flagNotes(c, drawn));
    box.appendChild(card);
  }
  // Only the stations that stand out, each with the others' median beside
  // its own: the rest tell nothing a person acts on.
  const body = $('stations').querySelector('tbody');
  body.replaceChildren();
  for (const cmp of d.station_comparison) {
    for (const st of cmp.stations.filter((s) => s.stands_out)) {
      const row = document.createElement('tr');
      cell(row, cmp.model);
      cell(row, cmp.test);
      cell(row, st.station);
      cell(row, st.units);
      cell(row, duration(st.median_ms), 'number');
      cell(row, duration(st.others_median_ms), 'number');
      cell(row, signedPercent(st.vs_others), 'number');
      body.appendChild(row);
    }
  }
  $('stations-section').hidden = body.childElementCount === 0;
}

// ---- The period's figures and runs ----------------------------------------

let lastHistory = null;
let historySeq = 0;
let historyFollowUp = null;
// What was last drawn, as text: an answer that says the same leaves the view
// as it is (a link being tapped, or read, is not swapped for its copy).
let historyDrawn = '';
let spcDrawn = '';

// Reads the history now, and once more when the records hold the run whose
// end brought the page here. `fresh`: the view has just been opened, and is
// drawn anew at its present width whatever the answers say.
function loadHistory(fresh) {
  if (fresh) {
    historyDrawn = spcDrawn = '';
  }
  refreshHistory();
  clearTimeout(historyFollowUp);
  historyFollowUp = setTimeout(refreshHistory, kRecordsSettleMs);
}

async function refreshHistory() {
  const seq = ++historySeq;
  loadSpc();
  const p = period();
  const query = new URLSearchParams({since: p.all ? '1970-01-01' : instant(p.since)});
  if (p.until) {
    query.set('until', instant(p.until));
  }
  let h;
  try {
    h = await getJson('/api/history?' + query);
  } catch (e) {
    showBanner('The history is not available: ' + e.message);
    return;
  }
  if (seq !== historySeq) {
    return; // the period changed, or the runs did: a later answer shows
  }
  const text = query + ' ' + JSON.stringify(h);
  if (text === historyDrawn) {
    return;
  }
  historyDrawn = text;
  lastHistory = {h, p};
  drawHistory(h, p);
}

function drawHistory(h, p) {
  const nothing = h.runs === 0;
  const noUnit = !nothing && h.units === 0;
  $('h-nothing').hidden = !nothing && !noUnit;
  $('h-nothing').textContent = nothing ? `Nothing tested ${p.name}.` :
      `No unit tested to the end ${p.name}: ${h.runs} run${h.runs === 1 ? '' : 's'} stopped, unfinished or ` +
      'without a gateway that answered.';
  $('h-figures').hidden = nothing;
  $('h-units').textContent = h.units;
  $('h-yield').textContent = percent(h.first_pass_yield);
  $('h-final').textContent = percent(h.final_yield);
  $('h-retest').textContent = percent(h.retest_rate);
  $('h-runs').textContent = h.runs;
  const tests = h.tests || [];
  $('chart-section').hidden = tests.length === 0;
  $('chart').replaceChildren(chart(tests, widthOf($('chart'), 0)));
  const failing = $('failing');
  failing.replaceChildren();
  for (const t of h.most_failing || []) {
    const li = document.createElement('li');
    li.textContent = `${t.name} (${t.title}): ${t.failed} failed`;
    failing.appendChild(li);
  }
  $('failing-section').hidden = failing.childElementCount === 0;
  // Units that share a MAC or a serial number, whenever they were tested
  // (units refused as duplicates at the station are left out).
  const duplicates = $('duplicates');
  duplicates.replaceChildren();
  for (const d of h.duplicates || []) {
    const li = document.createElement('li');
    li.appendChild(document.createTextNode(d.shared === 'mac' ? `MAC ${d.mac} under serial numbers ` :
                                                                `serial ${d.serial} on MACs `));
    d.units.forEach((run, i) => {
      if (i > 0) {
        li.appendChild(document.createTextNode(', '));
      }
      li.appendChild(d.shared === 'mac' ? document.createTextNode(run.serial) : macLink(run.mac));
      appendAll(li, ` (station ${run.station}, `, when(run.started), `, ${run.outcome || 'unfinished'})`);
    });
    duplicates.appendChild(li);
  }
  $('duplicates-section').hidden = duplicates.childElementCount === 0;
  const body = $('runs').querySelector('tbody');
  body.replaceChildren();
  for (const run of h.latest || []) {
    const row = document.createElement('tr');
    cell(row, when(run.started));
    cell(row, run.label || run.host);
    cell(row, run.model);
    cell(row, macLink(run.mac));
    cell(row, run.outcome || 'unfinished', 'outcome-' + (run.outcome || 'unfinished'));
    cell(row, recordLinks(run));
    body.appendChild(row);
  }
  $('runs-section').hidden = body.childElementCount === 0;
  $('runs-title').textContent = p.all ? 'Latest runs' : `Latest runs ${p.name.replace(/^in /, 'of ')}`;
}

async function loadUnit(mac) {
  let u;
  try {
    u = await getJson('/api/units/' + encodeURIComponent(mac));
  } catch (e) {
    $('unit').textContent = 'No history: ' + e.message;
    return;
  }
  const box = $('unit');
  box.replaceChildren();
  if (!u.runs.length) {
    box.textContent = 'No run of ' + u.mac + ' in the records.';
    return;
  }
  for (const run of u.runs) {
    const h = document.createElement('h3');
    appendAll(h, when(run.started), ` · ${run.label || run.host} · ${run.model} · `);
    const outcome = document.createElement('span');
    outcome.className = 'outcome-' + (run.outcome || 'unfinished');
    outcome.textContent = run.outcome || 'unfinished';
    h.appendChild(outcome);
    h.appendChild(document.createTextNode(' · '));
    h.appendChild(recordLinks(run));
    box.appendChild(h);
    const wrap = document.createElement('div');
    wrap.className = 'table-wrap';
    const table = document.createElement('table');
    table.className = 'results';
    for (const r of run.results || []) {
      const row = document.createElement('tr');
      cell(row, r.name);
      cell(row, r.attempt > 1 ? 'attempt ' + r.attempt : '');
      cell(row, r.outcome, 'outcome-' + r.outcome);
      cell(row, duration(r.duration_ms || 0), 'number');
      cell(row, r.operator_answer ? 'operator: ' + r.operator_answer : '');
      cell(row, r.data_text);
      // What the line's profile made of it: the limit a failure broke, or
      // the marginal band a pass lies in.
      cell(row, r.limit && (r.marginal || r.outcome === 'fail') ? (r.marginal ? 'marginal: ' : '') + r.limit : '',
          r.marginal ? 'marginal' : '');
      table.appendChild(row);
    }
    wrap.appendChild(table);
    box.appendChild(wrap);
  }
}

function wireHistory() {
  $('unit-form').addEventListener('submit', (e) => {
    e.preventDefault();
    loadUnit($('unit-mac').value.trim());
  });
  $('h-day').value = localDay(new Date());
  $('h-day').max = localDay(new Date());
  $('h-period').addEventListener('change', () => refreshHistory());
  $('h-day').addEventListener('change', () => refreshHistory());
  $('h-period-form').addEventListener('submit', (e) => e.preventDefault());
  // Drawn again at the new width (a tablet turned, a window resized).
  let resizeTimer = null;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      if ($('history').hidden) {
        return;
      }
      if (lastSpc) {
        drawSpc(lastSpc);
      }
      if (lastHistory) {
        drawHistory(lastHistory.h, lastHistory.p);
      }
    }, 150);
  });
}
