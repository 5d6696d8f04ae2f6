// The console page: draws what the console and its windows hold, and posts a
// person's clicks and keys back as input. Every text is set as text, never as markup.
"use strict";

let state = null;
let version = 0;
const pendingEdits = new Map();  // window -> text typed and not yet confirmed

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = text;
  return e;
}
// "&Имя" shows as "Имя": the ampersand marks the access key.
function label(t) { return (t || "").replace(/&(.)/g, "$1"); }

// Inputs reach the console one after another, in the order a person gave them (a
// field's text before the click on OK that follows it).
let queue = Promise.resolve();
function send(input) {
  queue = queue.then(() => fetch("/api/input", {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify(input), credentials: "same-origin",
  })).catch(() => { /* the next state shows what happened */ });
  return queue;
}

function resUrl(u) {
  if (!u || !u.startsWith("res://")) return "";
  const rest = u.slice(6);
  const slash = rest.lastIndexOf("/");
  const q = new URLSearchParams({ m: rest.slice(0, slash), n: rest.slice(slash + 1) });
  return "/res?" + q.toString();
}

function image16(e, image, offset) {
  if (!image) return;
  e.style.backgroundImage = "url(/image/" + image + ")";
  e.style.backgroundPosition = (-16 * (offset || 0)) + "px 0";
}

// --- The tree -----------------------------------------------------------------------
function drawNode(n) {
  const li = el("li");
  const row = el("div", n.selected ? "selected" : "");
  row.dataset.node = n.id;
  const twist = el("span", "twist", n.more ? (n.expanded ? "▾" : "▸") : "");
  twist.addEventListener("click", (ev) => {
    ev.stopPropagation();
    send({ op: n.expanded ? "collapse" : "expand", node: n.id });
  });
  const icon = el("span", "icon16");
  image16(icon, n.image, n.offset);
  row.append(twist, icon, el("span", "name", n.name));
  row.addEventListener("click", () => send({ op: "select", node: n.id }));
  row.addEventListener("dblclick", () => send({ op: n.expanded ? "collapse" : "expand", node: n.id }));
  row.addEventListener("contextmenu", (ev) => { ev.preventDefault(); send({ op: "menu", node: n.id }); });
  li.append(row);
  if (n.expanded && n.children.length) {
    const ul = el("ul");
    for (const c of n.children) ul.append(drawNode(c));
    li.append(ul);
  }
  return li;
}

// --- Lists (the result pane and list views of dialogs) ---------------------------------
function drawList(c, opts) {
  const wrap = el("div", "listwrap");
  const table = el("table", "list");
  const head = el("thead");
  const hr = el("tr");
  // The columns' widths: a fixed table takes them from here, header or not. Beside a
  // check box column the last column takes the rest, so the boxes keep their width.
  const cols = el("colgroup");
  const column = (width) => {
    const e = el("col");
    if (width) e.style.width = width;
    cols.append(e);
  };
  if (c.checkboxes) {
    hr.append(el("th", "", ""));
    column("26px");
  }
  c.columns.forEach((col, i) => {
    const width = Math.max(40, col.width) + "px";
    const th = el("th", "", col.text);
    th.style.width = width;
    hr.append(th);
    column(c.checkboxes && i === c.columns.length - 1 ? "" : width);
  });
  head.append(hr);
  const body = el("tbody");
  for (const r of c.rows) {
    const tr = el("tr", r.selected ? "sel" : "");
    tr.dataset.row = r.index;
    if (c.checkboxes) {
      const td = el("td");
      const box = el("input");
      box.type = "checkbox";
      box.checked = r.checked;
      box.addEventListener("click", (ev) => {
        ev.stopPropagation();
        send({ op: "listclick", window: c.window, row: r.index, check: true });
      });
      td.append(box);
      tr.append(td);
    }
    const n = Math.max(1, c.columns.length);
    for (let i = 0; i < n; i++) tr.append(el("td", "", r.cells[i] || ""));
    tr.addEventListener("click", (ev) => send({ op: "listclick", window: c.window, row: r.index,
                                                 add: ev.ctrlKey || ev.metaKey, range: ev.shiftKey }));
    if (opts && opts.menu)
      tr.addEventListener("contextmenu", (ev) => { ev.preventDefault(); send({ op: "menu", row: r.index }); });
    if (opts && opts.open)
      tr.addEventListener("dblclick", () => send({ op: "verb", verb: "properties", row: r.index }));
    body.append(tr);
  }
  // A list without a column header (LVS_NOCOLUMNHEADER) shows its rows only.
  table.append(cols);
  if (c.header !== false) table.append(head);
  table.append(body);
  wrap.append(table);
  const box = el("div");
  box.append(wrap);
  const shown = c.rows.length;
  if (c.count > shown) {
    const pager = el("div", "pager");
    const first = c.first || 0;
    const prev = el("button", "", "◂");
    prev.type = "button";
    prev.disabled = first <= 0;
    prev.addEventListener("click", () => send({ op: "listscroll", window: c.window, first: Math.max(0, first - 20), count: 20 }));
    const next = el("button", "", "▸");
    next.type = "button";
    next.disabled = first + shown >= c.count;
    next.addEventListener("click", () => send({ op: "listscroll", window: c.window, first: first + 20, count: 20 }));
    pager.append(prev, el("span", "", (first + 1) + "–" + (first + shown) + " из " + c.count), next);
    box.append(pager);
  }
  return box;
}

function drawResult(con, frame) {
  const pane = document.getElementById("result");
  pane.replaceChildren();
  if (con.description) pane.append(el("div", "desc", con.description));
  if (con.view === "taskpad" && con.taskpad) {
    const tp = el("div", "taskpad");
    tp.append(el("h1", "", con.taskpad.title || ""), el("p", "", con.taskpad.text || ""));
    const tasks = el("div", "tasks");
    for (const t of con.taskpad.tasks || []) {
      const b = el("button", "task");
      b.type = "button";
      b.title = t.help || "";
      const src = resUrl(t.image);
      if (src) { const img = el("img"); img.src = src; img.alt = ""; b.append(img); }
      const txt = el("span", "", t.text);
      txt.append(el("small", "", t.help || ""));
      b.append(txt);
      b.addEventListener("click", () => send({ op: "task", command: t.command }));
      tasks.append(b);
    }
    tp.append(tasks);
    pane.append(tp);
    return;
  }
  const list = frame && frame.controls.find((c) => c.window === con.list);
  if (list && (list.columns.length || list.count)) pane.append(drawList(list, { menu: true, open: true }));
}

function drawBars(con) {
  const bars = document.getElementById("toolbars");
  bars.replaceChildren();
  for (const bar of con.toolbars) {
    for (const b of bar.buttons) {
      if (b.separator) { bars.append(el("span", "toolsep")); continue; }
      const btn = el("button", "tool");
      btn.type = "button";
      btn.title = b.tip || b.text || "";
      btn.disabled = !b.enabled;
      const g = el("span", "glyph");
      image16(g, bar.image, b.image);
      btn.append(g);
      btn.addEventListener("click", () => send({ op: "toolbar", command: b.command }));
      bars.append(btn);
    }
  }
  const verbs = document.getElementById("verbs");
  verbs.replaceChildren();
  const names = { refresh: "Обновить", delete: "Удалить", properties: "Свойства" };
  const sel = findSelected(con.tree);
  for (const v of ["refresh", "delete", "properties"]) {
    if (!con.verbs[v] || !sel) continue;
    const b = el("button", "", names[v]);
    b.type = "button";
    b.addEventListener("click", () => send({ op: "verb", verb: v, node: sel.id }));
    verbs.append(b);
  }
  document.getElementById("about").disabled = !con.about;
}
function findSelected(n) {
  if (n.selected) return n;
  for (const c of n.children) { const s = findSelected(c); if (s) return s; }
  return null;
}

// --- Dialogs laid out as forms ---------------------------------------------------------------
// A text that tells its dialog of clicks (a help link, say): a click is the control's.
function followable(e, c) {
  e.classList.add("link");
  e.dataset.window = c.window;
  e.addEventListener("click", (ev) => { ev.preventDefault(); send({ op: "click", window: c.window }); });
}
// The program's font of a control: its weight and slant (the face is the page's own).
function fontOf(e, c) {
  if (c.bold) e.style.fontWeight = "bold";
  if (c.italic) e.style.fontStyle = "italic";
  return e;
}
// Escape, Enter and Tab go to the console, which routes them as a dialog does: to the
// control when it keeps them, else to its window (Cancel, the default button, the next
// tab stop, whose focus the page then follows). A field's typed text goes first.
const routedKeys = { Escape: "escape", Enter: "enter", Tab: "tab" };
function routeKeys(e, c, before) {
  e.addEventListener("keydown", (ev) => {
    const key = routedKeys[ev.key];
    if (!key || ev.altKey || ev.ctrlKey || ev.metaKey || ev.isComposing) return;
    // A multi-line edit that keeps Enter gets its new line as the browser types it.
    if (!(key === "enter" && c.kind === "edit" && c.multiline && c.wantreturn)) ev.preventDefault();
    ev.stopPropagation();
    if (before) before();
    send({ op: "key", window: c.window, key, shift: ev.shiftKey });
  });
  return e;
}
function control(c) {
  const e = drawControl(c);
  return e && e.style ? fontOf(e, c) : e;
}
function drawControl(c) {
  const dis = !c.enabled;
  switch (c.kind) {
    case "text": {
      const s = el("div", "static" + (dis ? " disabled" : ""), label(c.text));
      s.dataset.window = c.window;
      if (c.color) s.style.color = c.color;
      if (c.notify && !dis) followable(s, c);
      return s;
    }
    case "etched": return el("div", "etched");
    case "image": {
      if (!c.image) return el("span");
      const img = el("img", "picture");
      img.src = c.image;
      img.alt = "";
      return img;
    }
    case "check": case "radio": {
      const wrap = el("label", "choice" + (dis ? " disabled" : ""));
      const box = el("input");
      box.type = c.kind === "check" ? "checkbox" : "radio";
      box.checked = c.check === 1;
      box.indeterminate = c.check === 2;
      box.disabled = dis;
      box.dataset.window = c.window;
      box.addEventListener("click", (ev) => { ev.preventDefault(); send({ op: "click", window: c.window }); });
      routeKeys(box, c);
      wrap.append(box, el("span", "", label(c.text)));
      return wrap;
    }
    case "button": case "default": {
      const b = el("button", c.kind === "default" ? "default" : "", label(c.text));
      b.type = "button";
      b.disabled = dis;
      b.dataset.window = c.window;
      b.addEventListener("click", () => send({ op: "click", window: c.window }));
      return routeKeys(b, c);
    }
    case "edit": {
      let e;
      if (c.multiline) { e = el("textarea"); } else {
        e = el("input");
        e.type = c.password ? "password" : "text";
        if (c.number) e.inputMode = "numeric";
      }
      e.value = pendingEdits.has(c.window) ? pendingEdits.get(c.window) : c.text;
      e.readOnly = c.readonly;
      e.disabled = dis;
      e.dataset.window = c.window;
      if (c.limit && c.limit < 100000) e.maxLength = c.limit;
      e.addEventListener("input", () => pendingEdits.set(c.window, e.value));
      const commit = () => {
        if (!pendingEdits.has(c.window)) return;
        const v = pendingEdits.get(c.window);
        pendingEdits.delete(c.window);
        send({ op: "type", window: c.window, text: v });
      };
      e.addEventListener("change", commit);
      e.addEventListener("blur", commit);
      e.addEventListener("focus", () => send({ op: "focus", window: c.window }));
      e.addEventListener("keydown", (ev) => { if (ev.key === "F1") { ev.preventDefault(); send({ op: "help", window: c.window }); } });
      return routeKeys(e, c, commit);
    }
    case "list": case "combo": case "listbox": {
      const s = el("select");
      if (c.kind === "listbox") s.size = Math.min(8, Math.max(3, c.items.length));
      s.disabled = dis;
      s.dataset.window = c.window;
      c.items.forEach((t, i) => { const o = el("option", "", t); o.value = i; s.append(o); });
      s.selectedIndex = c.current;
      s.addEventListener("change", () => send({ op: "choose", window: c.window, index: s.selectedIndex }));
      return routeKeys(s, c);
    }
    case "listview": return drawList(c, {});
    case "updown": {
      const r = el("span", "row");
      for (const [t, d] of [["▴", 1], ["▾", -1]]) {
        const b = el("button", "", t);
        b.type = "button";
        b.disabled = dis;
        b.addEventListener("click", () => send({ op: "updown", window: c.window, delta: d }));
        r.append(b);
      }
      return r;
    }
    case "datetime": {
      const i = el("input");
      i.type = c.timeOnly ? "time" : "date";
      const [y, mo, d, h, mi] = c.time;
      const p = (n) => String(n).padStart(2, "0");
      i.value = c.none ? "" : (c.timeOnly ? p(h) + ":" + p(mi) : y + "-" + p(mo) + "-" + p(d));
      i.disabled = dis;
      i.dataset.window = c.window;
      routeKeys(i, c);
      i.addEventListener("change", () => {
        if (!i.value) { send({ op: "date", window: c.window, none: true }); return; }
        let [yy, mm, dd, hh, nn] = [y, mo, d, h, mi];
        if (c.timeOnly) [hh, nn] = i.value.split(":").map(Number);
        else [yy, mm, dd] = i.value.split("-").map(Number);
        send({ op: "date", window: c.window, year: yy, month: mm, day: dd, hour: hh, minute: nn, second: 0 });
      });
      return i;
    }
    case "progress": {
      const p = el("progress");
      p.max = Math.max(1, c.high - c.low);
      p.value = c.pos - c.low;
      return p;
    }
    case "html": {
      if (c.browser) return browserFrame(c);
      // The view's HTML is shown as text with its links: nothing of it runs.
      const d = el("div", "static");
      const doc = new DOMParser().parseFromString(c.html || "", "text/html");
      const walk = (node, into) => {
        for (const ch of node.childNodes) {
          if (ch.nodeType === 3) into.append(document.createTextNode(ch.textContent));
          else if (ch.nodeType === 1 && ch.tagName === "A") {
            const a = el("a", "", ch.textContent);
            a.href = "#";
            const href = ch.getAttribute("href") || "";
            a.addEventListener("click", (ev) => { ev.preventDefault(); send({ op: "link", window: c.window, href }); });
            into.append(a);
          } else if (ch.nodeType === 1) walk(ch, into);
        }
      };
      walk(doc.body, d);
      return d;
    }
    default: return el("span");
  }
}

// A browser's document runs in a frame of its own: sandboxed without the page's
// origin (it reaches neither the console nor its cookie), under its own policy. Its
// external calls and followed links come back as messages, which are checked and
// bounded here before they go to the console as input. A frame is kept while its
// document stays the same, so redrawing the page does not load it again.
const frames = new Map();  // view window -> { iframe, key, times, seen }
const kFrameCallsPerSecond = 10;
function textKey(t) {
  let h = 0x811c9dc5;
  for (let i = 0; i < t.length; i++) { h ^= t.charCodeAt(i); h = Math.imul(h, 0x01000193) >>> 0; }
  return h.toString(16) + "-" + t.length;
}
function browserFrame(c) {
  const key = textKey(c.html || "");
  let f = frames.get(c.window);
  if (!f || f.key !== key) {
    const iframe = document.createElement("iframe");
    iframe.setAttribute("sandbox", "allow-scripts");
    iframe.setAttribute("referrerpolicy", "no-referrer");
    iframe.className = "browser";
    iframe.title = "Описание";
    iframe.dataset.view = c.window;
    iframe.src = "/view/" + encodeURIComponent(c.window) + "?v=" + key;
    f = { iframe, key, times: [] };
    frames.set(c.window, f);
  }
  f.seen = true;
  // Drawn into a placeholder; draw() moves the live frame there.
  const slot = el("span", "frameslot");
  slot.dataset.view = c.window;
  return slot;
}
function placeFrames(root) {
  for (const slot of root.querySelectorAll("span.frameslot")) {
    const f = frames.get(slot.dataset.view);
    if (!f) continue;
    if (f.iframe.isConnected && typeof slot.parentNode.moveBefore === "function") {
      try { slot.parentNode.moveBefore(f.iframe, slot); slot.remove(); continue; } catch (e) { /* below */ }
    }
    slot.replaceWith(f.iframe);
  }
}
// A text at its dialog place is as large as the template gives it; one that our font
// draws larger (it is wider than the dialog's own, and bold wider still) is drawn
// smaller until it fits, then in the condensed face, rather than cut. A button's
// caption may use the button's padding first.
const CONDENSED = '"DejaVu Sans Condensed", "DejaVu Sans", sans-serif';
function fitPlacedTexts(root) {
  const over = (e) => e.scrollWidth > e.clientWidth + 1 ||
    (e.clientHeight > 20 && e.scrollHeight > e.clientHeight + 2);
  const shrink = (e, from, to) => {
    for (let size = from; over(e) && size >= to; size -= 0.5) e.style.fontSize = size + "px";
  };
  const fit = (e) => {
    if (!over(e)) return;
    shrink(e, 11, 9.5);
    if (!over(e)) return;
    e.style.fontFamily = CONDENSED;
    e.style.fontSize = "";
    shrink(e, 11, 8.5);
  };
  for (const cell of root.querySelectorAll(".placed .at.text, .placed .at.check, .placed .at.radio")) fit(cell);
  for (const b of root.querySelectorAll(".placed .at.button > button, .placed .at.default > button")) {
    if (!over(b)) continue;
    b.style.paddingLeft = b.style.paddingRight = "2px";
    fit(b);
  }
}
window.addEventListener("message", (ev) => {
  if (ev.origin !== "null") return;
  for (const [view, f] of frames) {
    if (f.iframe.contentWindow !== ev.source) continue;
    const d = ev.data;
    if (!d || typeof d !== "object") return;
    const now = Date.now();
    f.times = f.times.filter((t) => now - t < 1000);
    if (f.times.length >= kFrameCallsPerSecond) return;
    f.times.push(now);
    if (typeof d.external === "string" && /^[A-Za-z_$][A-Za-z0-9_$]{0,63}$/.test(d.external))
      send({ op: "external", window: view, name: d.external });
    else if (typeof d.navigate === "string" && d.navigate.length <= 2048)
      send({ op: "link", window: view, href: d.navigate });
    return;
  }
});

// An ActiveX host shows its control's window: a dialog's controls at their places
// (dialog units), or a form when they have none.
const DLU_X = 1.75, DLU_Y = 1.9;
function drawHosted(host, inside) {
  const box = el("div", "axhost");
  box.dataset.window = host.window;
  if (host.rect) {
    box.style.width = Math.round(host.rect[2] * DLU_X) + "px";
    box.style.height = Math.round(host.rect[3] * DLU_Y) + "px";
  }
  const placed = inside.length > 0 && inside.every((c) => c.rect || c.kind === "html");
  if (!placed) { box.append(drawForm(inside, null)); return box; }
  box.classList.add("placed");
  for (const c of inside) {
    if (!c.visible) continue;
    const cell = el("div", "at " + c.kind);
    const r = c.rect || [0, 0, host.rect ? host.rect[2] : 200, host.rect ? host.rect[3] : 100];
    cell.style.left = Math.round(r[0] * DLU_X) + "px";
    cell.style.top = Math.round(r[1] * DLU_Y) + "px";
    cell.style.width = Math.round(r[2] * DLU_X) + "px";
    cell.style.height = Math.round(r[3] * DLU_Y) + "px";
    cell.append(control(c));
    box.append(cell);
  }
  return box;
}

// A dialog made from a template is drawn as the template lays it out: every control
// at its place in dialog units. What has no place (a sheet's own buttons) goes to
// the button row.
function drawPlaced(controls, size, buttonsInto) {
  const form = el("div", "form placed");
  form.style.width = Math.round(size[0] * DLU_X) + "px";
  form.style.height = Math.round(size[1] * DLU_Y) + "px";
  const hosted = new Map();
  controls.forEach((c) => {
    if (c.host === undefined || c.host < 0) return;
    if (!hosted.has(c.host)) hosted.set(c.host, []);
    hosted.get(c.host).push(c);
  });
  // The buttons that end the template (OK, Cancel) make the window's button row, as
  // they do in the form layout; the form then ends below its last other control.
  const own = controls.map((c, i) => ({ c, i }))
    .filter((x) => x.c.visible && (x.c.host === undefined || x.c.host < 0));
  let trailing = own.length;
  while (buttonsInto && trailing > 0 && ["button", "default"].includes(own[trailing - 1].c.kind)) trailing--;
  let bottom = 0;
  own.forEach(({ c, i }, k) => {
    if (k >= trailing || !c.rect) {
      if (buttonsInto && ["button", "default"].includes(c.kind)) buttonsInto.append(control(c));
      else form.append(control(c));
      return;
    }
    let cell;
    const [x, y, w] = c.rect;
    let h = c.rect[3];
    if (c.kind === "text") {
      // A label and the field after it are siblings, as in the form layout.
      cell = fontOf(el("label", "at text static field" + (c.enabled ? "" : " disabled"), label(c.text)), c);
      cell.dataset.window = c.window;
      if (c.color) cell.style.color = c.color;
      if (c.notify && c.enabled) followable(cell, c);
    } else if (c.kind === "group") {
      cell = el("div", "at group");
      if (c.text) cell.append(fontOf(el("span", "legend", label(c.text)), c));
    } else {
      // An up-down belongs to its edit: it is no field of its own after a label.
      cell = el(c.kind === "updown" ? "span" : "div", "at " + c.kind);
      // A drop-down list's template height is its opened list; closed it is one line.
      if (c.kind === "list" || c.kind === "combo") h = Math.min(h, 13);
      cell.append(c.kind === "axhost" ? drawHosted(c, hosted.get(i) || []) : control(c));
    }
    cell.style.left = Math.round(x * DLU_X) + "px";
    cell.style.top = Math.round(y * DLU_Y) + "px";
    cell.style.width = Math.round(w * DLU_X) + "px";
    cell.style.height = Math.round(h * DLU_Y) + "px";
    bottom = Math.max(bottom, y + h);
    form.append(cell);
  });
  if (trailing < own.length) form.style.height = Math.round(Math.min(size[1], bottom + 4) * DLU_Y) + "px";
  return form;
}

// Lays the controls out in their order: a text followed by its field is one row,
// a group frames what it holds, buttons at the end make the button row.
function drawForm(controls, buttonsInto, size) {
  const own = controls.filter((c) => c.visible && (c.host === undefined || c.host < 0));
  if (size && size[0] > 0 && size[1] > 0 && own.length > 0 &&
      own.every((c) => c.rect || (buttonsInto && ["button", "default"].includes(c.kind))))
    return drawPlaced(controls, size, buttonsInto);
  const form = el("div", "form");
  // What a host's control shows is drawn inside the host, not in the form's rows.
  const hosted = new Map();
  controls.forEach((c) => {
    if (c.host === undefined || c.host < 0) return;
    if (!hosted.has(c.host)) hosted.set(c.host, []);
    hosted.get(c.host).push(c);
  });
  const visible = controls.map((c, i) => ({ c, i }))
    .filter((x) => x.c.visible && (x.c.host === undefined || x.c.host < 0));
  let trailing = visible.length;
  while (trailing > 0 && ["button", "default"].includes(visible[trailing - 1].c.kind) && buttonsInto) trailing--;
  const groups = new Map();
  const place = (x) => (x.c.group >= 0 && groups.has(x.c.group)) ? groups.get(x.c.group) : form;
  for (let k = 0; k < trailing; k++) {
    const { c, i } = visible[k];
    const into = place(visible[k]);
    if (c.kind === "group") {
      const fs = el("fieldset");
      if (c.text) fs.append(el("legend", "", label(c.text)));
      into.append(fs);
      groups.set(i, fs);
      continue;
    }
    if (c.kind === "axhost") {
      const wrap = el("div", "wide");
      wrap.append(drawHosted(c, hosted.get(i) || []));
      into.append(wrap);
      continue;
    }
    const next = visible[k + 1];
    const fieldKinds = ["edit", "list", "combo", "listbox", "datetime", "progress"];
    // A picture and the text after it make one heading row.
    if (c.kind === "image" && next && next.c.kind === "text" && place(next) === into) {
      const head = el("div", "wide heading");
      const title = el("strong", "", label(next.c.text));
      head.append(control(c), title);
      into.append(head);
      k++;
      continue;
    }
    // "Name:" and the text after it are a label and its value.
    if (c.kind === "text" && /:\s*$/.test(c.text) && next && next.c.kind === "text" && place(next) === into) {
      into.append(el("label", "field", label(c.text)), control(next.c));
      k++;
      continue;
    }
    // A check box that switches a number on is that number's label, the number with
    // its up-down (and its unit) the field.
    if (c.kind === "check" && next && next.c.kind === "edit" && next.c.number && place(next) === into) {
      const field = el("div", "row");
      field.append(control(next.c));
      let used = 1;
      const after = visible[k + 2];
      if (after && after.c.kind === "updown" && place(after) === into) { field.append(control(after.c)); used++; }
      const unit = visible[k + 1 + used];
      if (unit && unit.c.kind === "text" && unit.c.text.length <= 8 && place(unit) === into) { field.append(control(unit.c)); used++; }
      into.append(control(c), field);
      k += used;
      continue;
    }
    // A list box wants the whole width for its rows: its label stands above it.
    if (c.kind === "text" && next && next.c.kind === "listbox" && place(next) === into) {
      const lab = el("label", "field wide" + (next.c.enabled ? "" : " disabled"), label(c.text));
      const field = el("div", "wide");
      field.append(control(next.c));
      into.append(lab, field);
      k++;
      continue;
    }
    if (c.kind === "text" && next && fieldKinds.includes(next.c.kind) && place(next) === into) {
      const lab = el("label", "field" + (next.c.enabled ? "" : " disabled"), label(c.text));
      const field = el("div", "row");
      field.append(control(next.c));
      const after = visible[k + 2];
      if (after && after.c.kind === "updown" && place(after) === into) { field.append(control(after.c)); k++; }
      into.append(lab, field);
      k++;
      continue;
    }
    const e = control(c);
    const wrap = el("div", "wide");
    wrap.append(e);
    into.append(wrap);
  }
  if (buttonsInto)
    for (let k = trailing; k < visible.length; k++) buttonsInto.append(control(visible[k].c));
  return form;
}

function drawWindow(w, top) {
  const box = el("div", "window" + (w.enabled ? "" : " disabled"));
  box.dataset.window = w.window;
  box.dataset.kind = w.kind;
  const cap = el("div", "caption");
  cap.append(el("span", "", w.caption || ""));
  const close = el("button", "", "×");
  close.type = "button";
  close.title = "Закрыть";
  close.addEventListener("click", () => send({ op: "close", window: w.window }));
  cap.append(close);
  box.append(cap);
  const body = el("div", "body");
  const buttons = el("div", "buttons");
  if (w.kind === "menu") {
    box.classList.add("menu");
    cap.remove();
    const draw = (items, into) => {
      for (const m of items) {
        if (m.separator) { into.append(el("hr")); continue; }
        if (m.children) {
          into.append(el("div", "static", label(m.text)));
          const sub = el("div", "sub");
          draw(m.children, sub);
          into.append(sub);
          continue;
        }
        const b = el("button", "", (m.checked ? "✓ " : "") + label(m.text));
        b.type = "button";
        b.disabled = m.grayed;
        b.dataset.command = m.id;
        b.addEventListener("click", () => send({ op: "menuitem", window: w.window, id: m.id }));
        into.append(b);
      }
    };
    draw(w.menu, box);
    box.addEventListener("keydown", (ev) => { if (ev.key === "Escape") send({ op: "menuitem", window: w.window, id: 0 }); });
    return box;
  }
  if (w.kind === "messagebox") {
    box.classList.add("msgbox");
    const icons = { error: "×", warning: "!", question: "?", information: "i" };
    if (w.icon) body.append(el("div", "msgicon " + w.icon, icons[w.icon]));
    const text = w.controls.find((c) => c.kind === "text");
    body.append(el("div", "static", text ? text.text : ""));
    for (const c of w.controls) if (c.kind === "button" || c.kind === "default") buttons.append(control(c));
  } else if (w.kind === "picker") {
    const f = el("div", "form");
    const i = el("input");
    i.type = "text";
    i.value = w.choice || "";
    f.append(el("label", "field", "Путь или имя:"), i);
    body.append(f);
    const ok = el("button", "default", "ОК");
    ok.type = "button";
    ok.addEventListener("click", () => send({ op: "pick", window: w.window, text: i.value }));
    const cancel = el("button", "", "Отмена");
    cancel.type = "button";
    cancel.addEventListener("click", () => send({ op: "pick", window: w.window, text: "" }));
    buttons.append(ok, cancel);
  } else {
    if (w.kind === "sheet") {
      const tabs = el("div", "tabs");
      w.pages.forEach((t, i) => {
        const b = el("button", i === w.page ? "current" : "", label(t));
        b.type = "button";
        b.addEventListener("click", () => send({ op: "page", window: w.window, index: i }));
        tabs.append(b);
      });
      box.append(tabs);
    } else if (w.kind === "wizard" && w.pages[w.page]) {
      cap.firstChild.textContent = (w.caption || "") + " — " + label(w.pages[w.page]);
    }
    body.append(drawForm(w.controls, buttons, [w.width, w.height]));
  }
  box.append(body);
  if (buttons.childElementCount) box.append(buttons);
  if (top) box.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape") send({ op: "close", window: w.window });
  });
  return box;
}

// The control the console gave the focus last: when it moves there (Tab, a field
// shown wrong), the page's focus follows it.
let modelFocus = null;
function focusedControl() {
  for (const w of state.windows) for (const c of w.controls || []) if (c.focused) return c.window;
  return null;
}
function draw() {
  const active = document.activeElement;
  const focusWindow = active && active.dataset ? active.dataset.window : null;
  // What a person had selected in the field stays selected over the redraw.
  const caret = active && typeof active.selectionStart === "number"
    ? [active.selectionStart, active.selectionEnd, active.selectionDirection] : null;
  const con = state.console;
  const frame = state.windows.find((w) => w.kind === "frame" && w.window === con.frame);
  const scope = document.getElementById("scope");
  const ul = el("ul");
  ul.append(drawNode(con.tree));
  scope.replaceChildren(ul);
  drawBars(con);
  drawResult(con, frame);
  document.getElementById("status").textContent = con.status || "";
  const layers = document.getElementById("layers");
  const old = [...layers.childNodes];
  for (const f of frames.values()) f.seen = false;
  const windows = state.windows.filter((w) => w.kind !== "frame");
  const drawn = [];
  windows.forEach((w, i) => {
    if (w.modal) drawn.push(el("div", "shade"));
    drawn.push(drawWindow(w, i === windows.length - 1));
  });
  if (state.help && state.help.length) drawn.push(el("div", "help", "Справка: " + state.help[state.help.length - 1]));
  // The new windows go in before the old ones leave, so that live frames move over.
  layers.append(...drawn);
  placeFrames(layers);
  for (const n of old) n.remove();
  fitPlacedTexts(layers);
  for (const [view, f] of frames) if (!f.seen) { f.iframe.remove(); frames.delete(view); }
  const focusNow = focusedControl();
  const moved = focusNow && focusNow !== modelFocus && focusNow !== focusWindow;
  modelFocus = focusNow;
  const follow = moved && document.querySelector(
    ['input', 'textarea', 'select', 'button'].map((t) => t + '[data-window="' + CSS.escape(focusNow) + '"]').join(","));
  if (follow && !follow.disabled) {
    follow.focus();
    if (typeof follow.select === "function" && follow.tagName !== "BUTTON") try { follow.select(); } catch (e) {}
  } else if (focusWindow) {
    const again = document.querySelector('[data-window="' + CSS.escape(focusWindow) + '"]');
    if (again && again.tagName !== "DIV") {
      again.focus();
      if (caret !== null && typeof again.setSelectionRange === "function") try { again.setSelectionRange(...caret); } catch (e) {}
    }
  }
  document.body.classList.toggle("busy", state.cursor === 32514);
  document.body.dataset.version = String(state.version);
}

async function refresh() {
  const r = await fetch("/api/state", { credentials: "same-origin", cache: "no-store" });
  if (!r.ok) return false;
  state = await r.json();
  version = state.version;
  draw();
  return true;
}

async function run() {
  document.getElementById("save").addEventListener("click", () => send({ op: "save" }));
  document.getElementById("about").addEventListener("click", () => send({ op: "about" }));
  for (;;) {
    try {
      await refresh();
      const r = await fetch("/api/wait?since=" + version, { credentials: "same-origin", cache: "no-store" });
      if (!r.ok) await new Promise((ok) => setTimeout(ok, 1000));
    } catch (e) {
      await new Promise((ok) => setTimeout(ok, 1000));
    }
  }
}
run();
