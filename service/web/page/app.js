// kalvenord's web page: the heater's live state from /api/events, its
// commands through /api/command, the settings and ranges /api/meta gives, and
// the history chart from /api/history. Plain script, served by kalvenord
// itself; nothing here comes from anywhere else.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);

  const page = {
    csrf: null,
    passwordRequired: false,
    meta: null,
    state: null,
    events: null,
    streamUp: false,
    reopenTimer: null,
    chart: null,
    range: 'hour',
    historyTimer: null,
    history: [],   // the points /api/history answered for the range shown
    live: [],      // the readings seen on the stream in the last hour
    drawn: 0,      // when the chart was last drawn for a reading
    timers: null,  // what the timer request last answered
    timersTimer: null,
    lastStartSeen: null,
    diagnostics: null,     // what the diagnostics request last answered
    diagnosticsTimer: null,
  };

  // ---- requests --------------------------------------------------------

  // An error from the server, with its HTTP status and the JSON it answered.
  class ApiError extends Error {
    constructor(status, body) {
      super((body && body.error) || ('HTTP ' + status));
      this.status = status;
      this.body = body;
    }
  }

  async function getJson(path) {
    const r = await fetch(path, { credentials: 'same-origin', cache: 'no-store' });
    const body = await r.json().catch(() => null);
    if (r.status === 401 && path !== '/api/session')
      loggedOut();
    if (!r.ok)
      throw new ApiError(r.status, body);
    return body;
  }

  async function postJson(path, data) {
    const headers = { 'Content-Type': 'application/json' };
    if (page.csrf)
      headers['X-CSRF-Token'] = page.csrf;
    const r = await fetch(path, {
      method: 'POST',
      credentials: 'same-origin',
      cache: 'no-store',
      headers,
      body: JSON.stringify(data),
    });
    const body = await r.json().catch(() => null);
    if (r.status === 401 && path !== '/api/login')
      loggedOut();
    if (!r.ok)
      throw new ApiError(r.status, body);
    return body;
  }

  // One heater request; its answer, or the error shown in `errorBox`.
  async function command(request, errorBox) {
    if (errorBox)
      errorBox.textContent = '';
    try {
      return await postJson('/api/command', request);
    } catch (e) {
      // A refusal also comes as a problem event, into the messages.
      if (errorBox)
        errorBox.textContent = e.message;
      return null;
    }
  }

  // ---- session ---------------------------------------------------------

  async function boot() {
    let session;
    try {
      session = await getJson('/api/session');
    } catch (e) {
      $('loading').textContent = 'The service does not answer: ' + e.message;
      setTimeout(boot, 3000);
      return;
    }
    page.passwordRequired = !!session.password_required;
    if (session.authenticated) {
      page.csrf = session.csrf;
      await loggedIn();
    } else {
      showLogin();
    }
  }

  function showLogin() {
    $('loading').hidden = true;
    $('main-view').hidden = true;
    $('logout').hidden = true;
    $('login-view').hidden = false;
    $('password').focus();
  }

  async function loggedIn() {
    $('login-view').hidden = true;
    $('logout').hidden = !page.passwordRequired;
    try {
      page.meta = await getJson('/api/meta');
    } catch (e) {
      if (e.status !== 401) {
        $('loading').textContent = 'Could not load the page: ' + e.message;
        $('loading').hidden = false;
      }
      return;
    }
    buildSettings(page.meta);
    // Without the service's automation there is no thermostat, battery
    // guard or run accounting to show.
    const automation = page.meta.automation !== false;
    for (const id of ['thermostat-card', 'accounting-card', 'battery', 'timers-card'])
      $(id).hidden = !automation;
    $('version').textContent = page.meta.service + ' ' + page.meta.version;
    $('loading').hidden = true;
    $('main-view').hidden = false;
    openEvents();
    loadHistory();
    clearInterval(page.timersTimer);
    page.timersTimer = null;
    if (automation) {
      loadTimers();
      page.timersTimer = setInterval(loadTimers, 60e3);
    }
    watchDiagnostics();
  }

  // The session is gone (logged out, or the service forgot it).
  function loggedOut() {
    page.csrf = null;
    closeEvents();
    clearInterval(page.historyTimer);
    page.historyTimer = null;
    clearInterval(page.timersTimer);
    page.timersTimer = null;
    clearInterval(page.diagnosticsTimer);
    page.diagnosticsTimer = null;
    if (page.passwordRequired)
      showLogin();
    else
      setTimeout(boot, 1000);
  }

  $('login-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const button = $('login-button');
    $('login-error').textContent = '';
    button.disabled = true;
    try {
      const answer = await postJson('/api/login', { password: $('password').value });
      page.csrf = answer.csrf;
      $('password').value = '';
      await loggedIn();
    } catch (e) {
      $('login-error').textContent = e.message;
      $('password').select();
    } finally {
      button.disabled = false;
    }
  });

  $('logout').addEventListener('click', async () => {
    try {
      await postJson('/api/logout', {});
    } catch (e) {
      // Forgotten by the service already: logged out all the same.
    }
    loggedOut();
  });

  // ---- the live state --------------------------------------------------

  function openEvents() {
    closeEvents();
    const es = new EventSource('/api/events');
    page.events = es;
    es.addEventListener('open', () => {
      page.streamUp = true;
      showLink();
    });
    es.addEventListener('state', (ev) => {
      page.streamUp = true;
      try {
        showState(JSON.parse(ev.data));
      } catch (e) {
        addMessage('unreadable state from the service: ' + e.message, new Date());
      }
    });
    es.addEventListener('problem', (ev) => {
      try {
        const p = JSON.parse(ev.data);
        addMessage(p.text, p.time ? new Date(p.time) : new Date());
      } catch (e) {
        // A malformed problem event carries nothing to show.
      }
    });
    es.addEventListener('error', () => {
      page.streamUp = false;
      showLink();
      // The browser reconnects by itself unless the service refused the
      // stream (closed): then the session is asked again, a little later.
      if (es.readyState === EventSource.CLOSED && page.events === es) {
        page.events = null;
        clearTimeout(page.reopenTimer);
        page.reopenTimer = setTimeout(recheck, 3000);
      }
    });
  }

  function closeEvents() {
    clearTimeout(page.reopenTimer);
    if (page.events) {
      page.events.close();
      page.events = null;
    }
    page.streamUp = false;
    showLink();
  }

  async function recheck() {
    try {
      const session = await getJson('/api/session');
      if (session.authenticated) {
        page.csrf = session.csrf;
        openEvents();
      } else {
        loggedOut();
      }
    } catch (e) {
      page.reopenTimer = setTimeout(recheck, 3000);
    }
  }

  function heaterConnected() {
    return page.streamUp && page.state !== null && page.state.connected === true;
  }

  function showLink() {
    const on = heaterConnected();
    let text = 'connected';
    if (!page.streamUp)
      text = 'not connected: no stream from the service';
    else if (!on)
      text = 'not connected: the heater does not answer';
    for (const el of [$('link'), $('connected')]) {
      el.textContent = on ? 'connected' : (el.id === 'link' ? 'not connected' : text);
      el.classList.toggle('on', on);
      el.classList.toggle('off', !on);
    }
    document.body.classList.toggle('stale', !on);
  }

  function fixed(value, digits) {
    return typeof value === 'number' && isFinite(value) ? value.toFixed(digits) : '—';
  }

  function number(value) {
    if (typeof value !== 'number' || !isFinite(value))
      return '—';
    return Number.isInteger(value) ? String(value) : value.toFixed(1);
  }

  function modeName(s) {
    if (typeof s.mode_text === 'string' && s.mode_text)
      return s.mode_text;
    if (page.meta && typeof s.mode === 'number' && page.meta.modes[s.mode])
      return page.meta.modes[s.mode];
    return s.mode === null || s.mode === undefined ? '—' : 'mode ' + s.mode;
  }

  function showState(s) {
    page.state = s;
    const mode = $('mode');
    mode.textContent = modeName(s);
    mode.dataset.mode = s.mode === null || s.mode === undefined ? '' : String(s.mode);
    $('voltage').textContent = fixed(s.voltage, 2);
    $('temperature').textContent = number(s.temperature);
    showLink();

    if (s.thermostat)
      showThermostat(s.thermostat);
    if (s.battery)
      $('battery-text').textContent = s.battery.text || '—';
    if (s.accounting)
      showAccounting(s.accounting);
    timersFromState(s);

    if (page.meta) {
      for (const info of page.meta.settings) {
        if (s[info.name] !== undefined)
          showSetting(info, s[info.name]);
      }
    }
    if (s.cabin_fan !== undefined)
      showCabinFan(s.cabin_fan);
    addLivePoint(s);
  }

  function addMessage(text, time) {
    const list = $('problems');
    const li = document.createElement('li');
    const when = document.createElement('time');
    when.dateTime = time.toISOString();
    when.textContent = time.toLocaleTimeString();
    li.append(when, ' ', text);
    list.prepend(li);
    while (list.children.length > 20)
      list.lastElementChild.remove();
  }

  // ---- the line to the heater -----------------------------------------

  // The service's diagnostics: the last minute's transactions and the last
  // error.
  function showDiagnostics(d) {
    page.diagnostics = d;
    const retries = d.retries === 1 ? '1 retry' : d.retries + ' retries';
    $('line-counts').textContent = 'Last minute: ' + d.answered + ' answered, ' + d.unanswered + ' unanswered, '
      + d.damaged + ' damaged, ' + retries;
    $('line').title = d.port ? 'Port ' + d.port : '';
    const error = $('line-error');
    if (typeof d.last_error === 'string') {
      const at = new Date(d.last_error_at);
      error.textContent = d.last_error + (isNaN(at) ? '' : ' (' + at.toLocaleString() + ')');
    } else {
      error.textContent = 'none';
    }
  }

  async function loadDiagnostics() {
    if (document.visibilityState !== 'visible')
      return;
    const answer = await command({ request: 'diagnostics' }, null);
    if (answer && answer.diagnostics)
      showDiagnostics(answer.diagnostics);
  }

  // Asked at once and every 10 s while the page is visible; a hidden page
  // asks nothing, and asks again as soon as it is shown.
  function watchDiagnostics() {
    clearInterval(page.diagnosticsTimer);
    page.diagnosticsTimer = null;
    if (!page.meta || document.visibilityState !== 'visible')
      return;
    loadDiagnostics();
    page.diagnosticsTimer = setInterval(loadDiagnostics, 10e3);
  }

  document.addEventListener('visibilitychange', () => {
    if (page.csrf)
      watchDiagnostics();
  });

  // ---- start, stop -----------------------------------------------------

  $('start').addEventListener('click', () => command({ request: 'start' }, $('command-error')));
  $('stop').addEventListener('click', () => command({ request: 'stop' }, $('command-error')));

  // ---- thermostat ------------------------------------------------------

  function showThermostat(t) {
    $('thermostat-off').setAttribute('aria-pressed', String(t.mode === 'off'));
    $('thermostat-heat').setAttribute('aria-pressed', String(t.mode === 'heat'));
    const target = $('thermostat-target');
    if (document.activeElement !== target && typeof t.target === 'number')
      target.value = String(t.target);
    const condition = $('thermostat-condition');
    condition.textContent = (t.condition || '—').replace(/_/g, ' ');
    condition.dataset.condition = t.condition || '';
    $('thermostat-reason').textContent = t.reason || '';
  }

  async function thermostat(request) {
    const answer = await command(Object.assign({ request: 'thermostat' }, request), $('command-error'));
    if (answer && answer.thermostat)
      showThermostat(answer.thermostat);
  }

  $('thermostat-off').addEventListener('click', () => thermostat({ mode: 'off' }));
  $('thermostat-heat').addEventListener('click', () => thermostat({ mode: 'heat' }));
  $('thermostat-target').addEventListener('change', (ev) => {
    const v = Number(ev.target.value);
    if (ev.target.value !== '' && isFinite(v))
      thermostat({ target: v });
  });

  // ---- settings --------------------------------------------------------

  function hertz(info, value) {
    if (typeof value !== 'number' || value <= 0 || !info.step_ms)
      return '';
    return (1000 / (value * info.step_ms)).toFixed(2) + ' Hz';
  }

  function decimals(step) {
    const s = String(step);
    const dot = s.indexOf('.');
    return dot < 0 ? 0 : s.length - dot - 1;
  }

  // The settings' rows, made from what /api/meta says of them.
  function buildSettings(meta) {
    const box = $('settings');
    box.replaceChildren();
    for (const info of meta.settings) {
      const row = document.createElement('div');
      row.className = 'field setting';
      row.dataset.setting = info.name;

      const label = document.createElement('label');
      label.htmlFor = 'set-' + info.name;
      label.textContent = info.label;

      const stepper = document.createElement('div');
      stepper.className = 'stepper';
      const minus = stepButton('set-' + info.name, -1, 'Lower ' + info.label);
      const input = document.createElement('input');
      input.type = 'number';
      input.id = 'set-' + info.name;
      input.min = String(info.min);
      input.max = String(info.max);
      input.step = '1';
      input.inputMode = 'numeric';
      input.dataset.setting = info.name;
      const plus = stepButton('set-' + info.name, 1, 'Raise ' + info.label);
      const unit = document.createElement('span');
      unit.className = 'unit';
      unit.textContent = info.unit || '';
      stepper.append(minus, input, plus, unit);

      const extra = document.createElement('span');
      extra.className = 'extra';
      extra.id = 'extra-' + info.name;

      const range = document.createElement('span');
      range.className = 'range-note';
      range.textContent = info.min + '–' + info.max;

      row.append(label, stepper, extra, range);
      box.append(row);

      input.addEventListener('change', () => writeSetting(info, input));
    }

    const fan = $('cabin-fan');
    fan.replaceChildren();
    const fanLabels = { constantly: 'Constantly', 'above-50': 'Above 50 °C' };
    for (const value of meta.cabin_fan) {
      const b = document.createElement('button');
      b.type = 'button';
      b.id = 'cabin-fan-' + value;
      b.dataset.value = value;
      b.textContent = fanLabels[value] || value;
      b.setAttribute('aria-pressed', 'false');
      b.addEventListener('click', async () => {
        const answer = await command({ request: 'set', setting: 'cabin-fan', value }, $('settings-error'));
        if (answer && answer.value !== undefined)
          showCabinFan(answer.value);
      });
      fan.append(b);
    }

    const target = $('thermostat-target');
    const t = meta.thermostat;
    if (t) {
      for (const input of [target, $('timer-target')]) {
        input.min = String(t.min);
        input.max = String(t.max);
        input.step = String(t.step);
      }
    }
  }

  function stepButton(forId, dir, label) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'step';
    b.dataset.for = forId;
    b.dataset.dir = String(dir);
    b.setAttribute('aria-label', label);
    b.textContent = dir < 0 ? '−' : '+';
    return b;
  }

  // A − or + beside a number field: one step within its range, then the
  // field's change (which writes it).
  document.addEventListener('click', (ev) => {
    const b = ev.target.closest('button.step');
    if (!b)
      return;
    const input = $(b.dataset.for);
    if (!input || input.disabled)
      return;
    const step = Number(input.step) || 1;
    const min = input.min === '' ? -Infinity : Number(input.min);
    const max = input.max === '' ? Infinity : Number(input.max);
    // An empty field steps from what it shows greyed (a timer's target: the
    // thermostat's), else from its lowest value.
    const shown = input.placeholder !== '' && isFinite(Number(input.placeholder)) ? Number(input.placeholder) : null;
    const empty = shown !== null ? shown : (isFinite(min) ? min : 0);
    const now = input.value === '' ? empty : Number(input.value);
    const next = Math.min(max, Math.max(min, now + Number(b.dataset.dir) * step));
    if (next === now)
      return;
    input.value = next.toFixed(decimals(step));
    input.dispatchEvent(new Event('change'));
  });

  function showSetting(info, value, force) {
    const input = $('set-' + info.name);
    if (!input)
      return;
    if (force || (document.activeElement !== input && !input.dataset.writing))
      input.value = value === null ? '' : String(value);
    $('extra-' + info.name).textContent = settingNote(info, value);
  }

  // What a value means beside its number: a fuel pump period's frequency;
  // a run time above the service's limit is a heater that runs constantly.
  function settingNote(info, value) {
    if (info.kind === 'fuel-period')
      return hertz(info, value);
    if (info.kind === 'run-time' && typeof info.constantly_above === 'number' && typeof value === 'number')
      return value > info.constantly_above ? 'constantly' : '';
    return '';
  }

  async function writeSetting(info, input) {
    const v = Number(input.value);
    const error = $('settings-error');
    if (input.value === '' || !Number.isInteger(v) || v < info.min || v > info.max) {
      error.textContent = info.label + ' takes a whole number from ' + info.min + ' to ' + info.max;
      if (page.state && page.state[info.name] !== undefined)
        showSetting(info, page.state[info.name], true);
      return;
    }
    input.dataset.writing = '1';
    input.classList.add('busy');
    $('extra-' + info.name).textContent = settingNote(info, v);
    try {
      const answer = await command({ request: 'set', setting: info.name, value: v }, error);
      if (answer && answer.value !== undefined) {
        showSetting(info, answer.value, true);
      } else if (page.state && page.state[info.name] !== undefined) {
        showSetting(info, page.state[info.name], true);
      }
    } finally {
      delete input.dataset.writing;
      input.classList.remove('busy');
    }
  }

  function showCabinFan(value) {
    for (const b of $('cabin-fan').querySelectorAll('button'))
      b.setAttribute('aria-pressed', String(b.dataset.value === value));
  }

  // What write-config and restore-factory answer: every setting.
  function showAllSettings(answer) {
    if (!answer || !page.meta)
      return;
    for (const info of page.meta.settings) {
      if (answer[info.name] !== undefined)
        showSetting(info, answer[info.name], true);
    }
    if (answer['cabin-fan'] !== undefined)
      showCabinFan(answer['cabin-fan']);
  }

  // ---- confirmations ---------------------------------------------------

  function confirmFirst(text, okLabel) {
    const dialog = $('confirm');
    $('confirm-text').textContent = text;
    $('confirm-ok').textContent = okLabel;
    return new Promise((resolve) => {
      const done = (ok) => {
        $('confirm-ok').onclick = null;
        $('confirm-cancel').onclick = null;
        dialog.onclose = null;
        if (dialog.open)
          dialog.close();
        resolve(ok);
      };
      $('confirm-ok').onclick = () => done(true);
      $('confirm-cancel').onclick = () => done(false);
      dialog.onclose = () => done(false);
      if (typeof dialog.showModal === 'function')
        dialog.showModal();
      else
        resolve(window.confirm(text));
    });
  }

  $('write-config').addEventListener('click', async () => {
    if (!await confirmFirst('Store the settings in the heater permanently?', 'WRITE CONFIG'))
      return;
    showAllSettings(await command({ request: 'write-config' }, $('settings-error')));
  });

  $('restore-factory').addEventListener('click', async () => {
    if (!await confirmFirst('Bring back the heater\u2019s factory settings?', 'RESTORE FACTORY'))
      return;
    showAllSettings(await command({ request: 'restore-factory' }, $('settings-error')));
  });

  // ---- accounting ------------------------------------------------------

  function litres(v) {
    return typeof v === 'number' && isFinite(v) ? v.toFixed(2) + ' l' : '—';
  }

  function hours(v) {
    if (typeof v !== 'number' || !isFinite(v))
      return '—';
    return v.toFixed(v < 10 ? 2 : 1) + ' h';
  }

  function showAccounting(a) {
    $('acc-run-hours').textContent = hours(a.run_hours);
    const h = a.hours || {};
    for (const key of ['kindling', 'burning1', 'burning2'])
      $('acc-hours-' + key).textContent = hours(h[key]);
    $('acc-starts').textContent = a.starts === undefined ? '—' : String(a.starts);
    $('acc-failed').textContent = a.failed_starts === undefined ? '—' : String(a.failed_starts);
    $('acc-litres').textContent = litres(a.litres);
    $('acc-since-refuel').textContent = litres(a.litres_since_refuel);
    $('acc-fuel-left').textContent = a.fuel_left === null || a.fuel_left === undefined
      ? 'no tank size configured' : litres(a.fuel_left);
  }

  $('refuelled').addEventListener('click', async () => {
    if (!await confirmFirst('The tank is full again?', 'Refuelled'))
      return;
    const answer = await command({ request: 'refuelled' }, $('command-error'));
    if (answer && answer.accounting)
      showAccounting(answer.accounting);
  });

  // ---- timers and frost protection -------------------------------------

  const weekdays = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
  const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

  // A time the service gave (ISO 8601 with its offset) as its own wall
  // clock shows it, which is the clock a timer's times are in: "Tue 5 Jan
  // 06:58".
  function wallTime(iso) {
    const m = typeof iso === 'string' && /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d)/.exec(iso);
    if (!m)
      return '—';
    const day = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]))).getUTCDay();
    return weekdays[day] + ' ' + Number(m[3]) + ' ' + months[Number(m[2]) - 1] + ' ' + m[4] + ':' + m[5];
  }

  function daysText(t) {
    if (t.date)
      return t.date;
    return { 'mon-fri': 'Mon–Fri', 'sat,sun': 'Sat, Sun', daily: 'every day' }[t.days] || t.days || '—';
  }

  // A timer in words: "Mon–Fri, ready by 07:30 (keep 15min), 21 °C".
  function timerText(t) {
    let what = t.ready_by ? 'ready by ' + t.ready_by + (t.keep ? ' (keep ' + t.keep + ')' : '')
      : (t.at || '—') + (t['for'] ? ' for ' + t['for'] : '');
    if (typeof t.target === 'number')
      what += ', ' + number(t.target) + ' °C';
    return daysText(t) + ', ' + what;
  }

  function showTimers(answer) {
    if (!answer || typeof answer !== 'object')
      return;
    page.timers = answer;
    $('timers-clock').textContent = answer.clock && answer.clock !== 'ok' ? answer.clock : '';
    const list = $('timer-list');
    list.replaceChildren();
    const timers = Array.isArray(answer.timers) ? answer.timers : [];
    let ready = null;
    for (const t of timers) {
      const li = document.createElement('li');
      li.className = 'timer';
      li.dataset.id = String(t.id);
      li.classList.toggle('off', !t.on);
      li.classList.toggle('active', answer.active === t.id);

      const about = document.createElement('div');
      about.className = 'timer-about';
      const title = document.createElement('div');
      title.className = 'timer-title';
      title.textContent = '#' + t.id + ' ' + timerText(t);
      const next = document.createElement('div');
      next.className = 'timer-next';
      next.id = 'timer-next-' + t.id;
      if (answer.active === t.id)
        next.textContent = 'running, until ' + wallTime(t.next_end);
      else
        next.textContent = t.on ? (t.next_start ? 'next start ' + wallTime(t.next_start) : 'no start ahead') : 'off';
      about.append(title, next);
      if (t.ready_by && t.lead) {
        const lead = document.createElement('div');
        lead.className = 'timer-lead';
        lead.textContent = t.lead;
        about.append(lead);
      }

      const onOff = document.createElement('button');
      onOff.type = 'button';
      onOff.id = 'timer-switch-' + t.id;
      onOff.className = 'toggle';
      onOff.textContent = t.on ? 'On' : 'Off';
      onOff.setAttribute('aria-pressed', String(!!t.on));
      onOff.setAttribute('aria-label', (t.on ? 'Switch off' : 'Switch on') + ' timer ' + t.id);
      onOff.addEventListener('click', () =>
        timerRequest({ request: 'timer', action: t.on ? 'off' : 'on', id: t.id }));

      const remove = document.createElement('button');
      remove.type = 'button';
      remove.id = 'timer-remove-' + t.id;
      remove.textContent = 'Remove';
      remove.setAttribute('aria-label', 'Remove timer ' + t.id);
      remove.addEventListener('click', async () => {
        if (!await confirmFirst('Remove timer ' + t.id + ' (' + timerText(t) + ')?', 'Remove'))
          return;
        timerRequest({ request: 'timer', action: 'remove', id: t.id });
      });

      const buttons = document.createElement('div');
      buttons.className = 'timer-buttons';
      buttons.append(onOff, remove);
      li.append(about, buttons);
      list.append(li);

      if (t.on && t.ready_by && t.next_start && (!ready || t.next_start < ready.next_start))
        ready = t;
    }
    if (!timers.length) {
      const li = document.createElement('li');
      li.className = 'timer-none';
      li.textContent = 'No timers.';
      list.append(li);
    }
    // The next ready-by: when it starts for its departure, and why then.
    $('timer-ready').textContent = ready
      ? 'Next ready by ' + ready.ready_by + ': starts ' + wallTime(ready.next_start) + ': ' + (ready.lead || '')
      : '';
    if (answer.last_start)
      showLastStart(answer.last_start);
  }

  function showLastStart(last) {
    const tag = $('last-start-result');
    const result = last && last.result ? last.result : 'none';
    tag.textContent = result;
    tag.dataset.condition = result === 'refused' ? 'locked_out' : (result === 'started' ? 'heating' : '');
    let line = 'Last automatic start: ';
    if (result === 'none') {
      line += 'none yet';
    } else {
      line += (last.origin || '') + (last.time ? ' at ' + wallTime(last.time) : '');
      if (last.reason)
        line += ': ' + last.reason;
    }
    $('last-start-text').textContent = line;
  }

  // The interlock, while it is active or blocks automatic starts (a
  // configured topic gone quiet): its reason.
  function showInterlock(lock) {
    const shown = !!(lock && (lock.active || lock.blocks_automatic_starts));
    $('interlock-line').hidden = !shown;
    $('interlock-text').textContent = shown
      ? (lock.active ? 'active (' + (lock.source || '?') + '): the heater is stopped and every start refused'
                     : lock.reason || '')
      : '';
  }

  function showFrost(f) {
    const on = !!f.on;
    $('frost-on').setAttribute('aria-pressed', String(on));
    $('frost-off').setAttribute('aria-pressed', String(!on));
    for (const key of ['below', 'rise']) {
      const input = $('frost-' + key);
      if (document.activeElement !== input && !input.dataset.writing && typeof f[key] === 'number')
        input.value = String(f[key]);
    }
    const tag = $('frost-condition');
    tag.textContent = f.condition || '—';
    tag.dataset.condition = f.condition || '';
    $('frost-reason').textContent = f.reason || '';
  }

  async function loadTimers() {
    const answer = await command({ request: 'timer' }, null);
    if (answer && answer.timers)
      showTimers(answer.timers);
  }

  async function timerRequest(request) {
    const answer = await command(request, $('timer-error'));
    if (answer && answer.timers)
      showTimers(answer.timers);
    return answer;
  }

  // The list's next starts move on when a run ends or a day passes, which
  // the state does not tell: asked again when the last automatic start
  // changes, and every minute.
  function timersFromState(s) {
    if (s.thermostat && typeof s.thermostat.target === 'number')
      $('timer-target').placeholder = number(s.thermostat.target);
    if (s.frost)
      showFrost(s.frost);
    showInterlock(s.interlock);
    if (s.automatic_start) {
      showLastStart(s.automatic_start);
      const seen = JSON.stringify(s.automatic_start);
      if (page.lastStartSeen !== null && page.lastStartSeen !== seen)
        loadTimers();
      page.lastStartSeen = seen;
    }
  }

  function timerKind(ready) {
    $('timer-kind-ready').setAttribute('aria-pressed', String(ready));
    $('timer-kind-at').setAttribute('aria-pressed', String(!ready));
    $('timer-for-field').hidden = ready;
    $('timer-keep-field').hidden = !ready;
    $('timer-time-label').textContent = ready ? 'Departure' : 'Start';
  }

  $('timer-kind-at').addEventListener('click', () => timerKind(false));
  $('timer-kind-ready').addEventListener('click', () => timerKind(true));
  $('timer-days').addEventListener('change', () => {
    $('timer-date-field').hidden = $('timer-days').value !== 'date';
  });

  $('timer-add').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const error = $('timer-error');
    const request = { request: 'timer', action: 'add' };
    const days = $('timer-days').value;
    if (days === 'date') {
      if (!$('timer-date').value) {
        error.textContent = 'Choose the date the timer runs on';
        return;
      }
      request.date = $('timer-date').value;
    } else {
      request.days = days;
    }
    const time = $('timer-time').value;
    if (!/^\d\d:\d\d/.test(time)) {
      error.textContent = 'Give the time as HH:MM';
      return;
    }
    const ready = $('timer-kind-ready').getAttribute('aria-pressed') === 'true';
    if (ready) {
      request.ready_by = time.slice(0, 5);
      if ($('timer-keep').value !== '')
        request.keep = Number($('timer-keep').value) + 'min';
    } else {
      request.at = time.slice(0, 5);
      request['for'] = Number($('timer-for').value) + 'min';
    }
    if ($('timer-target').value !== '')
      request.target = Number($('timer-target').value);
    const button = $('timer-add-button');
    button.disabled = true;
    try {
      const answer = await timerRequest(request);
      if (answer && answer.added !== undefined)
        $('timer-target').value = '';
    } finally {
      button.disabled = false;
    }
  });

  async function frostRequest(request) {
    const answer = await command(Object.assign({ request: 'frost' }, request), $('frost-error'));
    if (answer && answer.frost)
      showFrost(answer.frost);
  }

  $('frost-on').addEventListener('click', () => frostRequest({ on: true }));
  $('frost-off').addEventListener('click', () => frostRequest({ on: false }));
  for (const key of ['below', 'rise']) {
    const input = $('frost-' + key);
    input.addEventListener('change', async () => {
      const v = Number(input.value);
      if (input.value === '' || !isFinite(v)) {
        $('frost-error').textContent = 'Frost protection\u2019s ' + key + ' takes a number of degrees';
        return;
      }
      input.dataset.writing = '1';
      input.classList.add('busy');
      try {
        await frostRequest({ [key]: v });
      } finally {
        delete input.dataset.writing;
        input.classList.remove('busy');
      }
    });
  }

  // ---- the history chart -----------------------------------------------

  const spans = { hour: 3600e3, day: 86400e3, week: 7 * 86400e3 };

  function timeLabel(ms) {
    const d = new Date(ms);
    if (page.range === 'week')
      return d.toLocaleDateString([], { weekday: 'short' }) + ' ' +
        d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  }

  function colour(name) {
    return getComputedStyle(document.body).getPropertyValue(name).trim() || '#888';
  }

  function makeChart() {
    if (page.chart || typeof window.Chart !== 'function')
      return page.chart;
    const modes = (page.meta && page.meta.modes) || [];
    const grid = colour('--grid');
    const text = colour('--muted');
    page.chart = new window.Chart($('chart'), {
      type: 'line',
      data: {
        datasets: [
          { label: 'Temperature °C', yAxisID: 'yTemp', data: [], borderColor: colour('--temp'),
            backgroundColor: colour('--temp'), pointRadius: 0, borderWidth: 2, spanGaps: false },
          { label: 'Voltage V', yAxisID: 'yVolt', data: [], borderColor: colour('--volt'),
            backgroundColor: colour('--volt'), pointRadius: 0, borderWidth: 2, spanGaps: false },
          { label: 'Mode', yAxisID: 'yMode', data: [], stepped: true, borderColor: colour('--mode'),
            backgroundColor: colour('--mode-fill'), fill: 'origin', pointRadius: 0, borderWidth: 1,
            spanGaps: false },
        ],
      },
      options: {
        responsive: true,
        maintainAspectRatio: false,
        animation: false,
        parsing: false,
        normalized: true,
        interaction: { mode: 'nearest', axis: 'x', intersect: false },
        plugins: {
          legend: { labels: { color: text, boxWidth: 12 } },
          tooltip: {
            callbacks: {
              title: (items) => items.length ? new Date(items[0].parsed.x).toLocaleString() : '',
              label: (item) => {
                if (item.dataset.yAxisID === 'yMode')
                  return 'Mode: ' + (modes[item.parsed.y] || item.parsed.y);
                return item.dataset.label + ': ' + item.parsed.y;
              },
            },
          },
        },
        scales: {
          x: {
            type: 'linear',
            grid: { color: grid },
            ticks: { color: text, maxTicksLimit: 7, callback: (v) => timeLabel(v) },
          },
          yTemp: {
            type: 'linear', position: 'left',
            title: { display: true, text: '°C', color: text },
            grid: { color: grid }, ticks: { color: text },
          },
          yVolt: {
            type: 'linear', position: 'right',
            title: { display: true, text: 'volts', color: text },
            grid: { drawOnChartArea: false }, ticks: { color: text },
          },
          yMode: {
            type: 'linear', display: false, min: 0, max: Math.max(4, modes.length - 1) * 2.5,
          },
        },
      },
    });
    return page.chart;
  }

  function series(points, key) {
    const out = [];
    for (const p of points)
      out.push({ x: p.t, y: typeof p[key] === 'number' ? p[key] : null });
    return out;
  }

  // The history the service answered, then what the stream brought after
  // its last point: the chart goes on between two loads of the history.
  function drawChart() {
    const chart = makeChart();
    if (!chart)
      return;
    const now = Date.now();
    const from = now - spans[page.range];
    const last = page.history.length ? page.history[page.history.length - 1].t : -Infinity;
    const points = page.history.filter((p) => p.t >= from)
      .concat(page.live.filter((p) => p.t > last && p.t >= from));
    chart.data.datasets[0].data = series(points, 'temperature');
    chart.data.datasets[1].data = series(points, 'voltage');
    chart.data.datasets[2].data = series(points, 'mode');
    chart.options.scales.x.min = from;
    chart.options.scales.x.max = now;
    chart.update('none');
    let note = '';
    if (!points.length)
      note = 'Nothing recorded in this range yet.';
    else if (page.meta && page.meta.history === false)
      note = 'This service keeps no history: the chart shows what this page has seen since it opened.';
    $('chart-note').textContent = note;
  }

  function addLivePoint(s) {
    if (!s.connected)
      return;
    const now = Date.now();
    page.live.push({
      t: now,
      temperature: typeof s.temperature === 'number' ? s.temperature : null,
      voltage: typeof s.voltage === 'number' ? s.voltage : null,
      mode: typeof s.mode === 'number' ? s.mode : null,
    });
    while (page.live.length && page.live[0].t < now - spans.hour)
      page.live.shift();
    // Redrawn at most every few seconds, not at every reading.
    if (page.chart && now - page.drawn > 5000) {
      page.drawn = now;
      drawChart();
    }
  }

  async function loadHistory() {
    clearInterval(page.historyTimer);
    page.historyTimer = setInterval(loadHistory, page.range === 'hour' ? 60e3 : 300e3);
    const range = page.range;
    let answer = null;
    if (!page.meta || page.meta.history !== false) {
      try {
        answer = await getJson('/api/history?range=' + encodeURIComponent(range));
      } catch (e) {
        $('chart-note').textContent = 'No history: ' + e.message;
      }
    }
    if (range !== page.range)
      return;
    page.history = answer && Array.isArray(answer.points) ? answer.points : [];
    if (typeof window.Chart !== 'function') {
      $('chart-note').textContent = 'The chart could not be drawn.';
      return;
    }
    drawChart();
  }

  for (const b of document.querySelectorAll('button.range')) {
    b.addEventListener('click', () => {
      page.range = b.dataset.range;
      for (const other of document.querySelectorAll('button.range'))
        other.setAttribute('aria-pressed', String(other === b));
      loadHistory();
    });
  }

  // The page's state, for the tests and for whoever looks in the console.
  window.kalvenor = page;

  boot();
})();
