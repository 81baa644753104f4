// The station page's History view: the figures of a period, the control
// charts and the stations compared, the latest runs and one unit's history,
// all read from the station's records through /api/history, /api/spc and
// /api/units. Loaded before app.js, whose helpers ($, seconds, post, render)
// it calls once the page runs. Every text from the station goes into the
// page as text, never as markup.
'use strict';

function percent(fraction) {
  return fraction === null || fraction === undefined ? '–' : Math.round(fraction * 100) + ' %';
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

function chart(tests) {
  const rowHeight = 30;
  const left = 190;
  const width = 520;
  const right = 190;
  const root = svg('svg', {viewBox: `0 0 ${left + width + right} ${Math.max(1, tests.length) * rowHeight + 10}`,
                           role: 'img', 'aria-label': 'pass rate and median duration per test'});
  tests.forEach((t, i) => {
    const y = 5 + i * rowHeight;
    const passWidth = Math.round(width * (t.pass_rate || 0));
    root.appendChild(svg('text', {x: left - 8, y: y + 19, 'text-anchor': 'end'}, t.name));
    root.appendChild(svg('rect', {x: left, y: y + 4, width, height: rowHeight - 10, class: 'bar-rest'}));
    const bar = svg('rect', {x: left, y: y + 4, width: passWidth, height: rowHeight - 10, class: 'bar-pass'});
    bar.appendChild(svg('title', {}, `${t.title || t.name}: ${percent(t.pass_rate)} of ${t.attempts} pass`));
    root.appendChild(bar);
    root.appendChild(svg('text', {x: left + width + 8, y: y + 19},
                         `${percent(t.pass_rate)} · ${seconds(t.median_ms || 0)}`));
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

async function getJson(path) {
  const response = await fetch(path, {cache: 'no-store'});
  const data = await response.json();
  if (!response.ok) {
    throw new Error(data.error || response.status);
  }
  return data;
}

// The control charts are computed over every run recorded: fetched when the
// page opens, with the history view, and at most every 20 s as runs end.
let spcTimer = null;
function loadSpcSoon() {
  if (spcTimer === null) {
    spcTimer = setTimeout(() => {
      spcTimer = null;
      loadSpc();
    }, 20000);
  }
}

function measureText(c, v) {
  return c.measure === 'duration' ? (v / 1000).toFixed(3) + ' s' : String(Math.round(v * 100) / 100);
}

function controlChart(c) {
  const w = 800;
  const h = 220;
  const m = {left: 70, right: 20, top: 10, bottom: 24};
  const center = c.baseline.center;
  const sigma = c.baseline.sigma || 0;
  const values = c.points;
  const lo = Math.min(...values, center - 3 * sigma);
  const hi = Math.max(...values, center + 3 * sigma);
  const span = hi - lo || 1;
  const x = (i) => m.left + (values.length > 1 ? (i * (w - m.left - m.right)) / (values.length - 1) : 0);
  const y = (v) => m.top + ((hi - v) * (h - m.top - m.bottom)) / span;
  const root = svg('svg', {viewBox: `0 0 ${w} ${h}`, role: 'img', class: 'spc-svg',
                           'aria-label': `control chart of ${c.model} ${c.test} ${c.measure}`});
  const line = (v, cls, label) => {
    root.appendChild(svg('line', {x1: m.left, x2: w - m.right, y1: y(v), y2: y(v), class: cls}));
    root.appendChild(svg('text', {x: m.left - 6, y: y(v) + 4, 'text-anchor': 'end'}, label));
  };
  line(center, 'spc-center', measureText(c, center));
  if (sigma > 0) {
    line(center + 3 * sigma, 'spc-limit', measureText(c, center + 3 * sigma));
    line(center - 3 * sigma, 'spc-limit', measureText(c, center - 3 * sigma));
  }
  root.appendChild(svg('polyline', {class: 'spc-line',
                                    points: values.map((v, i) => `${x(i)},${y(v)}`).join(' ')}));
  const flagged = new Set(c.flagged);
  values.forEach((v, i) => {
    const index = c.first_index + i;
    const flag = flagged.has(index);
    const dot = svg('circle', {cx: x(i), cy: y(v), r: flag ? 6 : 2.5, class: flag ? 'spc-flag' : 'spc-point',
                               'data-index': index});
    dot.appendChild(svg('title', {}, `unit ${index}: ${measureText(c, v)}`));
    root.appendChild(dot);
  });
  root.appendChild(svg('text', {x: m.left, y: h - 6}, `unit ${c.first_index}`));
  root.appendChild(svg('text', {x: w - m.right, y: h - 6, 'text-anchor': 'end'},
                       `unit ${c.first_index + values.length - 1}`));
  return root;
}

async function loadSpc() {
  let d;
  try {
    d = await getJson('/api/spc');
  } catch (e) {
    return; // the live view goes on without its marks; the history says why
  }
  drifting = new Set(d.drifting.map((x) => x.model + ' ' + x.test));
  for (const id of slots.keys()) {
    render(id);
  }
  $('s-first').textContent = percent(d.first_pass_yield);
  $('s-final').textContent = percent(d.final_yield);
  $('s-retest').textContent = percent(d.retest_rate);
  $('spc-none').hidden = d.charts.length > 0;
  const box = $('spc-charts');
  box.replaceChildren();
  for (const c of d.charts) {
    const card = document.createElement('article');
    card.className = 'spc-chart';
    card.dataset.test = c.test;
    card.dataset.measure = c.measure;
    card.dataset.station = c.station || '';
    const title = document.createElement('h3');
    title.textContent = `${c.model} ${c.test}, ${c.measure}: ${c.station ? 'station ' + c.station : 'the line'} · ` +
        `${c.units} units, drifting`;
    card.appendChild(title);
    card.appendChild(controlChart(c));
    const list = document.createElement('ul');
    list.className = 'spc-flags';
    for (const f of c.flags.slice(0, 5)) {
      const li = document.createElement('li');
      li.textContent = `${f.direction} from unit ${f.index}: ${measureText(c, f.value)} (${f.rule}), ` +
          `station ${f.station}, ${f.started}`;
      list.appendChild(li);
    }
    if (c.flags.length > 5) {
      const li = document.createElement('li');
      li.textContent = `and ${c.flags.length - 5} more: see the stations compared below`;
      list.appendChild(li);
    }
    card.appendChild(list);
    box.appendChild(card);
  }
  const body = $('stations').querySelector('tbody');
  body.replaceChildren();
  for (const cmp of d.station_comparison) {
    for (const st of cmp.stations) {
      const row = document.createElement('tr');
      if (st.stands_out) {
        row.className = 'stands-out';
      }
      cell(row, cmp.model);
      cell(row, cmp.test);
      cell(row, st.station);
      cell(row, st.units);
      cell(row, seconds(st.median_ms));
      cell(row, seconds(st.spread_ms));
      cell(row, (st.vs_others > 0 ? '+' : '') + Math.round(st.vs_others * 100) + ' %');
      body.appendChild(row);
    }
  }
  $('stations-section').hidden = body.childElementCount === 0;
}

async function loadHistory() {
  loadSpc();
  let h;
  try {
    h = await getJson('/api/history');
  } catch (e) {
    showBanner('The history is not available: ' + e.message);
    return;
  }
  $('h-units').textContent = h.units;
  $('h-yield').textContent = percent(h.first_pass_yield);
  $('h-runs').textContent = h.runs;
  $('chart').replaceChildren(chart(h.tests || []));
  const failing = $('failing');
  failing.replaceChildren();
  for (const t of h.most_failing || []) {
    const li = document.createElement('li');
    li.textContent = `${t.name} (${t.title}): ${t.failed} failed`;
    failing.appendChild(li);
  }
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
      li.appendChild(document.createTextNode(` (station ${run.station}, ${run.started}, ${run.outcome || 'unfinished'})`));
    });
    duplicates.appendChild(li);
  }
  $('duplicates-section').hidden = duplicates.childElementCount === 0;
  const body = $('runs').querySelector('tbody');
  body.replaceChildren();
  for (const run of h.latest || []) {
    const row = document.createElement('tr');
    cell(row, run.started);
    cell(row, run.label || run.host);
    cell(row, run.model);
    cell(row, macLink(run.mac));
    cell(row, run.outcome || 'unfinished', 'outcome-' + (run.outcome || 'unfinished'));
    cell(row, recordLinks(run));
    body.appendChild(row);
  }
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
    h.textContent = `${run.started} · ${run.label || run.host} · ${run.model} · `;
    const outcome = document.createElement('span');
    outcome.className = 'outcome-' + (run.outcome || 'unfinished');
    outcome.textContent = run.outcome || 'unfinished';
    h.appendChild(outcome);
    h.appendChild(document.createTextNode(' · '));
    h.appendChild(recordLinks(run));
    box.appendChild(h);
    const table = document.createElement('table');
    table.className = 'results';
    for (const r of run.results || []) {
      const row = document.createElement('tr');
      cell(row, r.name);
      cell(row, r.attempt > 1 ? 'attempt ' + r.attempt : '');
      cell(row, r.outcome, 'outcome-' + r.outcome);
      cell(row, seconds(r.duration_ms || 0));
      cell(row, r.operator_answer ? 'operator: ' + r.operator_answer : '');
      cell(row, r.data_text);
      // What the line's profile made of it: the limit a failure broke, or
      // the marginal band a pass lies in.
      cell(row, r.limit && (r.marginal || r.outcome === 'fail') ? (r.marginal ? 'marginal: ' : '') + r.limit : '',
          r.marginal ? 'marginal' : '');
      table.appendChild(row);
    }
    box.appendChild(table);
  }
}

function wireHistory() {
  $('unit-form').addEventListener('submit', (e) => {
    e.preventDefault();
    loadUnit($('unit-mac').value.trim());
  });
}
