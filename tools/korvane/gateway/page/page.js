// SPDX-License-Identifier: MIT
// The gateway's page: the whole state as the first event of the stream
// (/api/events, again at each reconnection), then what changes as it is
// pushed. The token for writes lives in this tab's sessionStorage only.
"use strict";
(function () {
  const TrendMs = 10 * 60 * 1000;  // the trend drawn: the last ten minutes
  const TrendKeep = 6000;          // points kept per channel at most
  const TokenKey = "korvane-token";

  let state = null;      // the last whole state
  let skew = 0;          // the gateway's clock minus ours, ms
  const channels = {};   // id -> {info, cells, points}
  const modules = {};    // "line/address" -> {info, cells}
  const pending = {};    // output id -> the time its POST was sent

  const $ = (id) => document.getElementById(id);
  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === "class") e.className = v; else if (k === "text") e.textContent = v; else e.setAttribute(k, v);
    }
    for (const c of children) if (c != null) e.append(c);
    return e;
  }
  function token() { try { return sessionStorage.getItem(TokenKey) || ""; } catch (e) { return ""; } }
  function setToken(t) {
    try { if (t) sessionStorage.setItem(TokenKey, t); else sessionStorage.removeItem(TokenKey); } catch (e) { /* none */ }
  }
  function now() { return Date.now() + skew; }
  function age(ms) {
    if (ms == null) return "never";
    const s = Math.max(0, (now() - ms) / 1000);
    if (s < 1) return "now";
    if (s < 60) return Math.floor(s) + " s ago";
    if (s < 3600) return Math.floor(s / 60) + " min ago";
    return Math.floor(s / 3600) + " h ago";
  }
  function duration(s) {
    const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
    return (d ? d + " d " : "") + (d || h ? h + " h " : "") + m + " min";
  }
  function num(v, digits) {
    if (v == null) return "-";
    return Number.isInteger(v) ? String(v) : v.toFixed(digits == null ? 3 : digits).replace(/\.?0+$/, "");
  }
  function words(status) { return status == null ? "no reading yet" : status.replace(/_/g, " "); }
  function setState(e, cls, text) { e.className = "state " + cls; e.textContent = text; }

  // ---- building the page from the whole state
  function build(s) {
    state = s;
    skew = s.now - Date.now();
    for (const k of Object.keys(channels)) delete channels[k];
    for (const k of Object.keys(modules)) delete modules[k];
    $("version").textContent = s.version;
    const root = $("lines");
    root.replaceChildren();
    for (const line of s.lines) root.append(buildLine(line));
    gateway(s);
    lineFigures(s.lines);
    ages();
    controls();
  }

  function buildLine(line) {
    const open = el("p", { class: "state unknown", "data-line-open": line.name }, "unknown");
    const sec = el("section", { "aria-label": "line " + line.name, "data-line": line.name },
      el("h2", { text: "Line " + line.name }),
      el("dl", { class: "facts" },
        el("dt", { text: "Device" }), el("dd", { text: line.device }),
        el("dt", { text: "Line" }), el("dd", {}, open),
        el("dt", { text: "Exchanges" }), el("dd", { "data-line-rate": line.name, text: "-" }),
        el("dt", { text: "Busy" }), el("dd", { "data-line-busy": line.name, text: "-" })));
    const grid = el("div", { class: "modules" });
    for (const m of line.modules) grid.append(buildModule(line, m));
    sec.append(grid);
    return sec;
  }

  function buildModule(line, m) {
    const key = line.name + "/" + m.address;
    const avail = el("p", { class: "state unknown" }, "unknown");
    const cells = {
      avail, last: el("dd", { text: "-" }), reply: el("dd", { text: "-" }), counts: el("dd", { class: "counts", text: "-" }),
    };
    modules[key] = { info: m, cells };
    const rows = el("tbody");
    for (const c of m.channels) rows.append(...buildChannel(c));
    const card = el("article", { class: "module", "data-module": key, "aria-label": "module " + m.address + " on " + line.name },
      el("header", {}, el("h3", { text: "Module " + m.address }), avail),
      el("dl", { class: "facts" },
        el("dt", { text: "Last answer" }), cells.last,
        el("dt", { text: "Reply time" }), cells.reply,
        el("dt", { text: "Last hour" }), cells.counts),
      el("table", {},
        el("thead", {}, el("tr", {}, el("th", { text: "Channel" }), el("th", { text: "Value" }), el("th", { text: "Status" }),
          el("th", { text: "Age" }))),
        rows));
    moduleState(key, m);
    moduleFigures(key, m);
    return card;
  }

  function label(c) {
    const base = c.op + (c.channel >= 0 ? " " + c.channel : "");
    return c.name ? c.name + " (" + base + ")" : base;
  }

  function buildChannel(c) {
    const cells = { value: el("td", { class: "num" }), status: el("td"), age: el("td") };
    const entry = { info: c, cells, points: [], canvas: null, control: null };
    const name = el("td", { text: label(c) });
    if (c.output) entry.control = c.kind === "digital" ? doutSwitch(c) : aoutField(c);
    entry.row = el("tr", { "data-id": c.id }, name, cells.value, cells.status, cells.age);
    const rows = [entry.row];
    if (c.kind === "analog" && !c.output) {
      // The trend under the channel's row, the table's whole width.
      entry.canvas = el("canvas", { class: "trend", width: "480", height: "48", role: "img",
        "aria-label": "trend of the last 10 minutes of " + label(c) });
      rows.push(el("tr", { class: "trend-row" }, el("td", { colspan: "4" }, entry.canvas)));
      for (const p of c.trend || []) if (p[1] != null) entry.points.push(p);
    }
    channels[c.id] = entry;
    reading(entry, c);
    return rows;
  }

  // ---- outputs
  function doutSwitch(c) {
    const b = el("button", { type: "button", role: "switch", "aria-checked": "false", "data-set": c.id,
      "aria-label": "switch " + label(c) }, "off");
    b.addEventListener("click", () => {
      const on = b.getAttribute("aria-checked") !== "true";
      post(c, on);
    });
    return b;
  }
  function aoutField(c) {
    const f = el("form", { class: "row", "data-set": c.id });
    const input = el("input", { type: "number", step: "any", min: String(c.min), max: String(c.max),
      "aria-label": "value for " + label(c) + (c.unit ? " in " + c.unit : "") });
    const go = el("button", { type: "submit" }, "Set");
    f.append(input, go, el("span", { class: "note", text: num(c.min) + " to " + num(c.max) + (c.unit ? " " + c.unit : "") }));
    f.addEventListener("submit", (ev) => {
      ev.preventDefault();
      const v = Number(input.value);
      if (input.value === "" || !Number.isFinite(v) || v < c.min || v > c.max) {
        note(c.id, "give a number from " + num(c.min) + " to " + num(c.max));
        return;
      }
      post(c, v);
    });
    return f;
  }
  function note(id, text) {
    const e = channels[id];
    if (e) e.cells.status.textContent = text;
  }
  async function post(c, value) {
    const parts = c.id.split("/");
    const body = { line: parts.slice(0, -3).join("/"), address: Number(parts[parts.length - 3]), op: c.op,
      channel: c.channel, value };
    pending[c.id] = now();
    note(c.id, "sending");
    let answer;
    try {
      answer = await fetch("/api/set", { method: "POST", credentials: "omit",
        headers: { "Content-Type": "application/json", "Authorization": "Bearer " + token() },
        body: JSON.stringify(body) });
    } catch (e) {
      delete pending[c.id];
      note(c.id, "not sent: the gateway cannot be reached");
      return;
    }
    let text = "";
    try { text = (await answer.json()).error || ""; } catch (e) { /* no JSON */ }
    if (answer.status === 202) {
      // The acknowledgement may have come first, over the stream.
      if (pending[c.id] != null) note(c.id, "sent, waiting for the module");
      return;
    }
    delete pending[c.id];
    if (answer.status === 401) {
      setToken("");
      controls();
      note(c.id, "refused: the token is wrong");
    } else {
      note(c.id, "refused: " + (text || "error " + answer.status));
    }
  }
  function controls() {
    const writes = state && state.writes;
    const have = token() !== "";
    const t = $("token-state");
    if (!writes) t.textContent = "Outputs cannot be changed: this gateway has no token.";
    else if (!have) t.textContent = "Outputs are read-only until you give the token.";
    else t.textContent = "Token in use for this tab (kept until the tab is closed).";
    for (const e of Object.values(channels)) {
      if (!e.control) continue;
      const off = !writes || !have || e.info.status === "port_not_open";
      for (const x of e.control.matches("form") ? e.control.querySelectorAll("input,button") : [e.control]) x.disabled = off;
    }
  }

  // ---- readings
  function reading(entry, r) {
    const c = entry.info;
    if (r !== c) {
      if (c.at != null && r.at != null && r.at < c.at) return;  // older than what the page shows
      Object.assign(c, { status: r.status, value: r.value, raw: r.raw, at: r.at, cause: r.cause });
    }
    const cells = entry.cells;
    cells.value.replaceChildren();
    if (c.status === "ok" && c.output && c.kind === "digital") {
      // The switch says the acknowledged state itself.
    } else if (c.status === "ok") {
      if (c.kind === "digital") cells.value.append(el("span", { class: "state " + (c.value ? "good" : "unknown") }, c.value ? "on" : "off"));
      else if (c.kind === "word") cells.value.append(bits(c.value, c.bits));
      else cells.value.append(num(c.value) + (c.unit ? " " + c.unit : ""));
    } else if (!(c.output && c.kind === "digital")) {
      cells.value.append("-");
    }
    if (entry.control) {
      if (cells.value.childNodes.length) cells.value.append(" ");
      cells.value.append(entry.control);
      if (c.kind === "digital") {
        const on = c.status === "ok" && !!c.value;
        entry.control.setAttribute("aria-checked", on ? "true" : "false");
        entry.control.textContent = on ? "on" : "off";
      }
    }
    const acknowledged = pending[c.id] != null && c.at != null && c.at >= pending[c.id] - 1000;
    if (acknowledged) delete pending[c.id];
    cells.status.textContent = c.output && acknowledged ? (c.status === "ok" ? "acknowledged" : words(c.status))
      : c.output && c.status == null ? "not set since the start"
      : words(c.status) + (c.cause ? " (" + c.cause.replace(/_/g, " ") + ")" : "");
    cells.status.className = c.status == null ? "" : c.status === "ok" ? "" : "bad";
    cells.age.textContent = age(c.at);
    if (c.at != null) entry.row.dataset.at = String(c.at);  // the reading's time, for whoever reads the page
    if (entry.canvas && c.status === "ok" && c.value != null && r !== c) {
      entry.points.push([c.at, c.value]);
      if (entry.points.length > TrendKeep) entry.points.splice(0, entry.points.length - TrendKeep);
      dirty.add(entry);
      schedule();
    } else if (entry.canvas && r === c) {
      dirty.add(entry);
      schedule();
    }
  }
  function bits(word, count) {
    const box = el("span", { class: "bits" });
    for (let i = 0; i < count; ++i) {
      const on = ((word >>> i) & 1) === 1;
      box.append(el("span", { class: on ? "on" : "", text: i + " " + (on ? "on" : "off") }));
    }
    return box;
  }

  // ---- trends, drawn at most once a frame
  const dirty = new Set();
  let drawing = false;
  function schedule() {
    if (drawing) return;
    drawing = true;
    requestAnimationFrame(() => { drawing = false; for (const e of dirty) draw(e); dirty.clear(); });
  }
  function draw(entry) {
    const cv = entry.canvas, ctx = cv.getContext("2d");
    const shown = Math.round(cv.clientWidth * (window.devicePixelRatio || 1));
    if (shown > 0 && cv.width !== shown) cv.width = shown;  // drawn at the size it is shown
    const w = cv.width, h = cv.height, end = now(), start = end - TrendMs;
    while (entry.points.length && entry.points[0][0] < start) entry.points.shift();
    ctx.clearRect(0, 0, w, h);
    const pts = entry.points;
    if (!pts.length) return;
    let lo = Infinity, hi = -Infinity;
    for (const p of pts) { lo = Math.min(lo, p[1]); hi = Math.max(hi, p[1]); }
    if (hi === lo) { hi += 1; lo -= 1; }
    ctx.strokeStyle = getComputedStyle(document.documentElement).getPropertyValue("--accent") || "#1f5fbf";
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    pts.forEach((p, i) => {
      const x = (p[0] - start) / TrendMs * w, y = h - 2 - (p[1] - lo) / (hi - lo) * (h - 4);
      if (i === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y);
    });
    ctx.stroke();
    cv.setAttribute("aria-label", "trend of the last 10 minutes of " + label(entry.info) + ": from " + num(lo) +
      " to " + num(hi) + (entry.info.unit ? " " + entry.info.unit : ""));
  }

  // ---- modules, lines, the gateway
  function moduleState(key, m) {
    const e = modules[key];
    if (!e) return;
    Object.assign(e.info, { availability: m.availability, status: m.status, last_answer: m.last_answer });
    const cls = m.availability === "online" ? "good" : m.availability === "offline" ? "bad" : "unknown";
    setState(e.cells.avail, cls, m.availability + (m.availability === "offline" && m.status ? " (" + words(m.status) + ")" : ""));
    e.cells.last.textContent = age(m.last_answer);
  }
  function moduleFigures(key, m) {
    const e = modules[key];
    if (!e) return;
    e.cells.reply.textContent = m.reply_median_ms == null ? "-" :
      "median " + num(m.reply_median_ms, 1) + " ms, 95% within " + num(m.reply_p95_ms, 1) + " ms (last minute)";
    const counts = Object.entries(m.counts || {}).filter((kv) => kv[1] > 0);
    e.cells.counts.textContent = counts.length ? counts.map(([k, n]) => n + " " + words(k)).join(", ") : "-";
  }
  function lineFigures(lines) {
    for (const l of lines) {
      const open = document.querySelector('[data-line-open="' + CSS.escape(l.name) + '"]');
      if (!open) continue;
      if (l.open == null) setState(open, "unknown", "unknown");
      else setState(open, l.open ? "good" : "bad", l.open ? "open" : "lost");
      document.querySelector('[data-line-rate="' + CSS.escape(l.name) + '"]').textContent =
        l.exchanges_per_s == null ? "-" : num(l.exchanges_per_s, 1) + " per second";
      document.querySelector('[data-line-busy="' + CSS.escape(l.name) + '"]').textContent =
        l.busy == null ? "-" : Math.round(l.busy * 100) + "% of the time";
      for (const m of l.modules || []) moduleFigures(l.name + "/" + m.address, m);
    }
  }
  function gateway(s) {
    const b = $("broker");
    b.replaceChildren();
    const conn = s.broker && s.broker.connected;
    const tag = el("span", { class: "state " + (conn == null ? "unknown" : conn ? "good" : "bad") },
      conn == null ? "unknown" : conn ? "connected" : "not connected");
    b.append(tag, " " + (s.broker ? s.broker.host + ":" + s.broker.port : ""));
    $("modbus").textContent = s.modbus_clients == null ? "no Modbus server" : String(s.modbus_clients);
  }
  function ages() {
    if (!state) return;
    $("uptime").textContent = duration((now() - state.started) / 1000);
    for (const e of Object.values(channels)) e.cells.age.textContent = age(e.info.at);
    for (const e of Object.values(modules)) e.cells.last.textContent = age(e.info.last_answer);
  }

  // ---- the stream: its first event is the whole state, then what changes
  let source = null, ready = false;
  function live(ok, text) { setState($("live"), ok ? "good" : "bad", text); }
  function apply(ev) {
    if (ev.type === "readings") {
      skew = ev.data.now - Date.now();
      for (const r of ev.data.readings || []) { const e = channels[r.id]; if (e) reading(e, r); }
      for (const m of ev.data.modules || []) moduleState(m.line + "/" + m.address, m);
      controls();
    } else if (ev.type === "figures") {
      state.broker.connected = ev.data.broker_connected;
      state.modbus_clients = ev.data.modbus_clients;
      gateway(state);
      lineFigures(ev.data.lines || []);
    } else if (ev.type === "refused") {
      delete pending[ev.data.id];
      note(ev.data.id, "refused: " + ev.data.error);
    }
  }
  function on(type) {
    return (msg) => {
      let data;
      try { data = JSON.parse(msg.data); } catch (e) { return; }
      if (ready) apply({ type, data });
    };
  }
  function connect() {
    source = new EventSource("/api/events");
    source.addEventListener("open", () => live(false, "reading the state"));
    source.addEventListener("error", () => { ready = false; live(false, "connection lost, reconnecting"); });
    for (const t of ["readings", "figures", "refused"]) source.addEventListener(t, on(t));
    source.addEventListener("state", (msg) => {
      try { build(JSON.parse(msg.data)); ready = true; live(true, "live"); } catch (e) { /* keep what is shown */ }
    });
  }

  $("token-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const t = $("token").value.trim();
    $("token").value = "";
    setToken(t);
    controls();
  });
  $("token-forget").addEventListener("click", () => { setToken(""); controls(); });
  setInterval(ages, 1000);
  connect();
})();
