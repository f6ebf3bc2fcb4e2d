// The operator console: signs in with the WS token or a branch API key and shows one branch through
// the public API. Every text that comes from the server is set as text (textContent), never as HTML.
'use strict';

(() => {
  const kStoreKey = 'orvanta.console';  // sessionStorage: the credential lives as long as the tab
  const kRefreshMs = 4000;
  const kDLQLimit = 200;
  // Conditions a connected printer still prints in; any other means it cannot print.
  const kPrintable = new Set(['ok', 'paper_near_end', 'unknown', '']);
  const kJobID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

  const $ = (id) => document.getElementById(id);
  let session = null;  // {kind: 'token' | 'key', secret, restaurant, branch}
  let timer = 0;
  let refreshing = false;
  let shownJob = '';
  let dlqSeen = '';
  const replayResults = new Map();  // job ID -> the text of its last replay's outcome

  // --- talking to the API -------------------------------------------------------------------------

  async function api(method, path, cred = session) {
    const headers = {};
    if (cred) headers[cred.kind === 'key' ? 'X-BRANCH-API-KEY' : 'X-WS-TOKEN'] = cred.secret;
    let res;
    try {
      res = await fetch(path, {method, headers, cache: 'no-store', credentials: 'omit'});
    } catch (e) {
      return {status: 0, ok: false, body: null, error: 'the server is not reachable'};
    }
    const text = await res.text();
    let body = null;
    if ((res.headers.get('Content-Type') || '').startsWith('application/json')) {
      try { body = JSON.parse(text); } catch (e) { body = null; }
    }
    return {status: res.status, ok: res.ok && body !== null, body, error: text.trim() || res.statusText};
  }

  function describe(res) {
    if (res.status === 0) return res.error;
    if (res.status === 401) return 'unauthorized: this credential may not do that';
    return res.status + ' ' + res.error;
  }

  function scopeQuery(cred) {
    return '?restaurant_id=' + encodeURIComponent(cred.restaurant) +
        '&branch_id=' + encodeURIComponent(cred.branch);
  }

  // --- small DOM helpers --------------------------------------------------------------------------

  function say(id, text) { $(id).textContent = text; }

  // Shows a failed refresh's reason; false tells refresh() not to claim the view is up to date.
  function fail(id, text) {
    say(id, text);
    return false;
  }

  function el(tag, text, className) {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (className) node.className = className;
    return node;
  }

  // A table cell that carries its column's name, shown beside the value at phone width.
  function cell(table, index, text, className) {
    const td = el('td', text, className);
    td.dataset.label = $(table).tHead.rows[0].cells[index].textContent;
    return td;
  }

  function row(table, values) {
    const tr = document.createElement('tr');
    values.forEach((v, i) => {
      if (v instanceof Node) {
        const td = cell(table, i, null);
        td.append(v);
        tr.append(td);
      } else if (Array.isArray(v)) {
        tr.append(cell(table, i, v[0], v[1]));
      } else {
        tr.append(cell(table, i, v));
      }
    });
    return tr;
  }

  function fmtTime(text) {
    if (!text || text.startsWith('0001-01-01')) return '—';
    const d = new Date(text);
    return isNaN(d) ? text : d.toLocaleString();
  }

  function fmtAge(seconds) {
    if (typeof seconds !== 'number' || !isFinite(seconds) || seconds < 0) return '—';
    const s = Math.floor(seconds);
    if (s < 60) return s + ' s';
    if (s < 3600) return Math.floor(s / 60) + ' min ' + (s % 60) + ' s';
    return Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min';
  }

  function fmtAgo(text) {
    if (!text || text.startsWith('0001-01-01')) return '—';
    const t = Date.parse(text);
    if (isNaN(t)) return text;
    return fmtAge(Math.max(0, (Date.now() - t) / 1000)) + ' ago';
  }

  // --- sign-in ------------------------------------------------------------------------------------

  async function signIn(event) {
    event.preventDefault();
    const form = $('sign-in-form');
    const cred = {
      kind: form.elements.kind.value === 'key' ? 'key' : 'token',
      secret: $('secret').value.trim(),
      restaurant: $('restaurant').value.trim(),
      branch: $('branch').value.trim(),
    };
    if (!cred.secret) return say('sign-in-message', 'Enter the WS token or a branch API key.');
    if (cred.kind === 'token' && (!cred.restaurant || !cred.branch)) {
      return say('sign-in-message', 'With the WS token, enter the restaurant ID and the branch ID.');
    }
    say('sign-in-message', 'Signing in…');
    // The printer listing is the cheapest call that checks the credential against the branch.
    const res = await api('GET', '/v1/printers' + scopeQuery(cred), cred);
    if (res.status === 401) {
      return say('sign-in-message', 'Wrong credential: the server refused it for this branch (unauthorized).');
    }
    if (!res.ok) return say('sign-in-message', 'Sign-in failed: ' + describe(res));
    if (!cred.restaurant || !cred.branch) {
      const first = (res.body.printers || [])[0];
      if (!first) {
        return say('sign-in-message', 'The key was accepted, but its branch has no printer to learn the IDs ' +
            'from: enter the restaurant ID and the branch ID.');
      }
      cred.restaurant = first.restaurant_id;
      cred.branch = first.branch_id;
    }
    sessionStorage.setItem(kStoreKey, JSON.stringify(cred));
    $('secret').value = '';
    say('sign-in-message', '');
    start(cred);
    $('printers-title').focus();
  }

  function start(cred) {
    session = cred;
    say('session-label', 'Restaurant ' + cred.restaurant + ', branch ' + cred.branch + ' (' +
        (cred.kind === 'key' ? 'branch API key' : 'WS token') + ')');
    $('sign-in').hidden = true;
    $('console').hidden = false;
    $('session').hidden = false;
    clearInterval(timer);
    timer = setInterval(refresh, kRefreshMs);
    refresh();
  }

  function signOut(message) {
    sessionStorage.removeItem(kStoreKey);
    session = null;
    clearInterval(timer);
    shownJob = '';
    dlqSeen = '';
    replayResults.clear();
    for (const id of ['printers', 'tasks', 'dlq', 'job-results']) $(id).tBodies[0].replaceChildren();
    $('job').hidden = true;
    $('job-results').hidden = true;
    for (const id of ['job-message', 'dlq-message', 'printers-message', 'printers-note', 'refresh-status']) say(id, '');
    $('console').hidden = true;
    $('session').hidden = true;
    $('sign-in').hidden = false;
    say('sign-in-message', typeof message === 'string' ? message : '');
    $('secret').focus();
  }

  // A credential refused on a read the sign-in allowed: the token changed or the key was revoked.
  function refused() {
    signOut('The server no longer accepts the credential: sign in again.');
  }

  // --- the branch view ----------------------------------------------------------------------------

  async function refresh() {
    if (!session || refreshing || document.hidden) return;
    refreshing = true;
    try {
      const done = await Promise.all([refreshPrinters(), refreshDLQ(), shownJob ? refreshJob() : true]);
      if (session && done.every(Boolean)) say('refresh-status', 'Updated ' + new Date().toLocaleTimeString());
    } finally {
      refreshing = false;
    }
  }

  async function refreshPrinters() {
    const q = scopeQuery(session);
    // With an order database the plain listing gives the database's printers; the registered ones
    // (with the names given at registration) come from the registry.
    const [list, registered, status] = await Promise.all([api('GET', '/v1/printers' + q),
      api('GET', '/v1/printers' + q + '&source=registry'), api('GET', '/v1/printers/status' + q)]);
    if (list.status === 401 || registered.status === 401 || status.status === 401) return refused();
    if (!list.ok) return fail('printers-message', 'Printers: ' + describe(list));
    const states = new Map();
    let alertAfter = Infinity;
    if (status.ok) {
      for (const p of status.body.printers || []) states.set(p.printer_id, p);
      if (typeof status.body.alert_after_seconds === 'number') alertAfter = status.body.alert_after_seconds;
      say('printers-note', '');
    } else if (status.status === 404) {
      // A server without the printer status route: registered printers only, and the agent count of
      // the whole server, which is all its public API says about connections.
      const metrics = await api('GET', '/metrics', null);
      const agents = metrics.ok && typeof metrics.body.connected_agents === 'number' ? metrics.body.connected_agents : '?';
      say('printers-note', 'This server does not report the state of each printer. Agents connected to the ' +
          'whole server: ' + agents + '.');
    } else {
      return fail('printers-message', 'Printer state: ' + describe(status));
    }
    say('printers-message', '');
    const names = new Map();
    for (const p of [...(registered.ok ? registered.body.printers || [] : []), ...(list.body.printers || [])]) {
      if (!names.get(p.printer_id)) names.set(p.printer_id, p.name || '');
    }
    const ids = [...new Set([...names.keys(), ...states.keys()])].sort();
    const rows = ids.map((id) => {
      const s = states.get(id);
      const condition = s && s.condition ? s.condition + (s.condition_detail ? ': ' + s.condition_detail : '') : '—';
      // Connected is not enough: a printer that is connected but reports a condition it cannot print
      // in is shown as such, in red, with the condition's detail.
      let state = 'unknown';
      if (s) state = !s.online ? 'offline' : kPrintable.has(s.condition || '') ? 'online' : 'cannot print';
      const stateCell = el('span', state, 'state ' + state.replace(' ', '-'));
      const waiting = s && typeof s.pending_tasks === 'number' && s.pending_tasks > 0;
      const late = waiting && typeof s.oldest_pending_age_seconds === 'number' && s.oldest_pending_age_seconds > alertAfter;
      const inAlert = late && state !== 'online';
      const stateNodes = el('span', null, 'state-cell');
      stateNodes.append(stateCell);
      if (state === 'cannot print') stateNodes.append(el('span', condition, 'detail'));
      if (inAlert) stateNodes.append(el('span', 'in alert', 'badge'));
      const tr = row('printers', [
        id, names.get(id) || '—', stateNodes, condition,
        s ? fmtAgo(s.last_seen_utc) : '—',
        s && typeof s.pending_tasks === 'number' ? s.pending_tasks : '—',
        [s ? fmtAge(s.oldest_pending_age_seconds) : '—', late ? 'late' : ''],
      ]);
      tr.dataset.printer = id;
      if (inAlert) tr.classList.add('alert');
      return tr;
    });
    $('printers').tBodies[0].replaceChildren(...rows);
    $('printers-empty').hidden = rows.length > 0;
    return true;
  }

  async function refreshDLQ() {
    const res = await api('GET', '/v1/dlq' + scopeQuery(session) + '&limit=' + kDLQLimit);
    if (res.status === 401) return refused();
    if (!res.ok) return fail('dlq-message', 'Dead letters: ' + describe(res));
    say('dlq-message', '');
    const entries = res.body.entries || [];
    const seen = JSON.stringify(entries);
    // Unchanged entries keep their rows, so keyboard focus stays on the Replay button it was on.
    if (seen === dlqSeen) return true;
    dlqSeen = seen;
    const jobs = new Map();  // newest entry first, so the first of each job is its latest failure
    for (const e of entries) {
      const job = jobs.get(e.job_id);
      if (job) job.printers.add(e.printer_id);
      else jobs.set(e.job_id, {latest: e, printers: new Set([e.printer_id])});
    }
    const rows = [...jobs.entries()].map(([jobID, {latest, printers}]) => {
      const open = el('button', jobID, 'link');
      open.type = 'button';
      open.setAttribute('aria-label', 'Show job ' + jobID);
      open.addEventListener('click', () => showJob(jobID));
      // A job whose latest dead letter was replayed already is shown so; it may still be replayed
      // again (a task that failed anew comes back as a new entry).
      const replayedAt = latest.replayed_at_utc && !latest.replayed_at_utc.startsWith('0001-01-01') ?
          latest.replayed_at_utc : '';
      const replayButton = el('button', replayedAt ? 'Replay again' : 'Replay');
      replayButton.type = 'button';
      replayButton.setAttribute('aria-label', 'Replay job ' + jobID);
      const result = replayResults.get(jobID) || (replayedAt ? 'replayed ' + fmtTime(replayedAt) : '');
      const tr = row('dlq', [open, [...printers].join(', '), latest.attempts, latest.error_message || '—',
        fmtTime(latest.created_at_utc), latest.order_ref || '—', replayButton, [result, 'result']]);
      replayButton.addEventListener('click', () => replay(jobID, replayButton));
      tr.dataset.job = jobID;
      if (replayedAt) tr.classList.add('replayed');
      return tr;
    });
    $('dlq').tBodies[0].replaceChildren(...rows);
    $('dlq-empty').hidden = rows.length > 0;
    return true;
  }

  // The result cell of a job's dead-letter row as shown now: a refresh may have rebuilt the rows.
  function resultCell(jobID) {
    const tr = [...$('dlq').tBodies[0].rows].find((r) => r.dataset.job === jobID);
    return tr ? tr.lastChild : el('td');
  }

  async function replay(jobID, button) {
    button.disabled = true;
    resultCell(jobID).textContent = 'Replaying…';
    const res = await api('POST', '/v1/jobs/' + encodeURIComponent(jobID) + '/replay');
    let text;
    if (res.ok) {
      const n = res.body.replayed_count;
      text = n > 0 ? 'Replayed ' + n + (n === 1 ? ' task' : ' tasks') + ': queued again.' :
          'Nothing replayed: no task of this job is failed now.';
    } else {
      text = 'Replay failed: ' + describe(res);
    }
    replayResults.set(jobID, text);
    resultCell(jobID).textContent = text;
    button.disabled = false;
    if (shownJob === jobID) refreshJob();
  }

  // --- the job view -------------------------------------------------------------------------------

  function showJob(jobID) {
    $('job-id').value = jobID;
    shownJob = jobID;
    say('job-message', '');
    refreshJob().then(() => $('job-id').focus());
  }

  async function findJob(event) {
    event.preventDefault();
    const wanted = $('job-id').value.trim();
    if (!wanted) return say('job-message', 'Enter a job ID or an order reference.');
    $('job-results').hidden = true;
    if (kJobID.test(wanted)) {
      shownJob = wanted;
      say('job-message', 'Looking up…');
      await refreshJob();
      return;
    }
    say('job-message', 'Searching…');
    await findByOrderRef(wanted);
  }

  // The branch's jobs with this order reference, newest first: one is shown at once, several listed.
  async function findByOrderRef(orderRef) {
    const res = await api('GET', '/v1/jobs' + scopeQuery(session) + '&order_ref=' + encodeURIComponent(orderRef));
    if (res.status === 401) return refused();
    if (!res.ok) {
      // Not found by order reference: perhaps it is a job ID of another form.
      if (res.status === 405 || res.status === 404) {
        shownJob = orderRef;
        return refreshJob();
      }
      return say('job-message', 'Search: ' + describe(res));
    }
    const jobs = res.body.jobs || [];
    if (jobs.length === 0) {
      shownJob = orderRef;  // a job ID that is not a UUID is still a job ID
      const found = await api('GET', '/v1/jobs/' + encodeURIComponent(orderRef));
      if (found.ok) return refreshJob();
      shownJob = '';
      $('job').hidden = true;
      return say('job-message', 'No job with ID ' + orderRef + ', nor with that order reference.');
    }
    if (jobs.length === 1) return showJob(jobs[0].job_id);
    shownJob = '';
    $('job').hidden = true;
    say('job-message', jobs.length + ' jobs with order reference ' + orderRef + ', newest first:');
    const rows = jobs.map((j) => {
      const open = el('button', j.job_id, 'link');
      open.type = 'button';
      open.setAttribute('aria-label', 'Show job ' + j.job_id);
      open.addEventListener('click', () => {
        $('job-results').hidden = true;
        showJob(j.job_id);
      });
      const tr = row('job-results', [open, j.order_ref || '—', [j.status, 'status ' + j.status], fmtTime(j.created_at_utc)]);
      tr.dataset.job = j.job_id;
      return tr;
    });
    $('job-results').tBodies[0].replaceChildren(...rows);
    $('job-results').hidden = false;
  }

  async function refreshJob() {
    const jobID = shownJob;
    const res = await api('GET', '/v1/jobs/' + encodeURIComponent(jobID));
    if (jobID !== shownJob) return true;  // another job was asked for meanwhile
    if (!res.ok) {
      $('job').hidden = true;
      say('job-message', res.status === 404 ? 'No job with ID ' + jobID + '.' : 'Job: ' + describe(res));
      return res.status === 404;
    }
    say('job-message', '');
    const job = res.body.job || {};
    const summary = [
      ['Job', job.job_id], ['Order', job.order_ref || '—'], ['Status', job.status],
      ['Tasks', job.total_tasks + ' in all, ' + job.completed_tasks + ' completed, ' + job.failed_tasks + ' failed'],
      ['Created', fmtTime(job.created_at_utc)], ['Updated', fmtTime(job.updated_at_utc)],
    ];
    $('job-summary').replaceChildren(...summary.flatMap(([k, v]) => {
      const dd = el('dd', v);
      if (k === 'Status') dd.className = 'status ' + String(v);
      return [el('dt', k), dd];
    }));
    const rows = (res.body.tasks || []).map((t) => {
      const tr = row('tasks', [t.task_id, t.printer_id, [t.status, 'status ' + t.status],
        t.attempts + ' of ' + t.max_attempts, t.last_error || '—', fmtTime(t.created_at_utc),
        fmtTime(t.updated_at_utc), fmtTime(t.leased_until_utc)]);
      tr.dataset.task = t.task_id;
      return tr;
    });
    $('tasks').tBodies[0].replaceChildren(...rows);
    showPreviews(jobID, res.body.tasks || []);
    $('job').hidden = false;
    return true;
  }

  // The picture of each task's ticket as the agent prints it. The images are made again only when
  // what the ticket shows may have changed (another task, a reprint, a replay, a backup), not on every
  // refresh.
  let shownPreviews = '';
  function showPreviews(jobID, tasks) {
    const key = jobID + '|' + tasks.map((t) => [t.task_id, t.attempts > 1, t.replays || 0, t.backup_for || ''].join(',')).join(';');
    if (key === shownPreviews) return;
    shownPreviews = key;
    $('previews').replaceChildren(...tasks.map((t) => {
      const figure = el('figure', '');
      const img = document.createElement('img');
      img.src = '/v1/jobs/' + encodeURIComponent(jobID) + '/tasks/' + encodeURIComponent(t.task_id) + '/preview.png?paper=80';
      img.alt = 'Ticket of task ' + t.task_id + ' for printer ' + t.printer_id;
      img.width = 288;
      img.loading = 'lazy';
      figure.append(img, el('figcaption', 'Printer ' + t.printer_id));
      return figure;
    }));
  }

  // --- start --------------------------------------------------------------------------------------

  document.addEventListener('DOMContentLoaded', () => {
    $('sign-in-form').addEventListener('submit', signIn);
    $('sign-out').addEventListener('click', () => signOut(''));
    $('job-form').addEventListener('submit', findJob);
    document.addEventListener('visibilitychange', refresh);
    for (const id of ['printers-title', 'job-title', 'dlq-title']) $(id).tabIndex = -1;
    let saved = null;
    try { saved = JSON.parse(sessionStorage.getItem(kStoreKey)); } catch (e) { saved = null; }
    if (saved && saved.secret && saved.restaurant && saved.branch) start(saved);
    else $('secret').focus();
  });
})();
