"use strict";
// The report page's script: decodes the embedded data and draws the card map, the table of
// layers or phases and the view of one tile. Every text from the package is set as text content,
// never parsed as markup. One file, longer than most, because the page carries one script; its
// sections are marked below (decoding, formatting, state, colour scale, overview, card map, table,
// selection, tile memory, tile timeline, controls).
(() => {
  const errors = [];
  window.quarnReport = { errors, ready: false, renderMs: null };
  window.addEventListener("error", (event) => errors.push(String(event.message)));

  const $ = (id) => document.getElementById(id);
  const SVG = "http://www.w3.org/2000/svg";
  const data = JSON.parse($("report-data").textContent);
  const tiles = data.tiles;
  const tileCount = tiles.physical.length;
  const layers = data.layers;
  const phases = data.phases;
  const CARD_COLUMNS = 64;

  // ---- decoding -------------------------------------------------------------------------------
  // The bytes [from, to) of a base64 blob, decoding only the characters that hold them, so that
  // one tile's part of a large blob costs no more than its own size. The reader starts at `from`.
  const blobTexts = new Map();
  function blobReader(id, from = 0, to = Infinity) {
    if (!blobTexts.has(id)) blobTexts.set(id, $(id).textContent.trim());
    const text = blobTexts.get(id);
    const first = Math.floor(from / 3) * 4;
    const last = Math.min(text.length, Math.ceil(to / 3) * 4);
    const binary = atob(text.slice(first, last));
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
    return new Reader(bytes, from - (first / 4) * 3);
  }
  class Reader {
    constructor(bytes, at) {
      this.bytes = bytes;
      this.at = at;
    }
    byte() {
      return this.bytes[this.at++];
    }
    varint() {
      let value = 0;
      let scale = 1;
      let byte;
      do {
        byte = this.bytes[this.at++];
        if (byte === undefined) throw new Error("the report data is truncated");
        value += (byte & 0x7f) * scale;
        scale *= 128;
      } while (byte & 0x80);
      return value;
    }
  }

  // Per tile, for one layer: compute, idle, synchronisation, exchange (0 where the tile takes no
  // part). Decoded a layer at a time from the tiles' lists, as the reader selects layers.
  const layerCache = new Map();
  function layerCycles(layer) {
    if (layerCache.has(layer)) return layerCache.get(layer);
    const out = new Float64Array(tileCount * 4);
    const reader = blobReader("tile-layers");
    for (let tile = 0; tile < tileCount; ++tile) {
      let next = 0;
      for (let n = reader.varint(); n > 0; --n) {
        const at = next + reader.varint();
        next = at + 1;
        for (let kind = 0; kind < 4; ++kind) {
          const value = reader.varint();
          if (at === layer) out[tile * 4 + kind] = value;
        }
      }
    }
    layerCache.set(layer, out);
    return out;
  }

  const phaseCache = new Map();
  // A tile's phases: {phase, start, end, cycles: [compute, idle, sync, exchange]}.
  function tilePhases(index) {
    if (phaseCache.has(index)) return phaseCache.get(index);
    const offsets = data.phase_offsets;
    const reader = blobReader("tile-phases", offsets[index], offsets[index + 1]);
    const stop = reader.at + (offsets[index + 1] - offsets[index]);
    const records = [];
    let phase = -1;
    let end = 0;
    while (reader.at < stop) {
      const flags = reader.byte();
      phase += 1 + (flags & 16 ? reader.varint() : 0);
      let start = end;
      if (flags & 32) {
        const gap = reader.varint();
        start += gap % 2 === 0 ? gap / 2 : -(gap + 1) / 2;
      }
      const span = flags & 64 ? reader.varint() : null;
      const cycles = [0, 1, 2, 3].map((kind) => (flags & (1 << kind) ? reader.varint() : 0));
      end = start + (span === null ? cycles[0] + cycles[1] + cycles[2] + cycles[3] : span);
      records.push({ phase, start, end, cycles });
    }
    phaseCache.set(index, records);
    return records;
  }

  let memoryTables = null;
  // A tile's memory regions: {address, size, category, from, until (null: to the end), name}.
  function tileRegions(index) {
    const offset = data.memory.offsets[index];
    if (offset < 0) return null;
    if (memoryTables === null) {
      const reader = blobReader("memory-shapes");
      const shapes = [];
      for (let n = reader.varint(); n > 0; --n) {
        const address = reader.varint();
        const size = reader.varint();
        const category = data.memory.categories[reader.varint()];
        const from = reader.varint();
        const until = reader.varint();
        shapes.push({ address, size, category, from, until: until === 0 ? null : until - 1 });
      }
      const sequences = [];
      for (let n = reader.varint(); n > 0; --n) {
        const sequence = [];
        for (let length = reader.varint(); length > 0; --length) sequence.push(reader.varint());
        sequences.push(sequence);
      }
      // Where each tile's part ends: at the next part's start.
      const starts = data.memory.offsets.filter((o) => o >= 0).sort((a, b) => a - b);
      memoryTables = { shapes, sequences, starts };
    }
    const starts = memoryTables.starts;
    let low = 0, high = starts.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (starts[middle] <= offset) low = middle + 1;
      else high = middle;
    }
    const reader = blobReader("memory-tiles", offset, low < starts.length ? starts[low] : Infinity);
    const sequence = memoryTables.sequences[reader.varint()];
    return sequence.map((shape) => ({
      ...memoryTables.shapes[shape],
      name: data.memory.names[reader.varint()],
    }));
  }

  // ---- formatting -----------------------------------------------------------------------------
  const number = (value) => Math.round(value).toLocaleString("en-US");
  const hex = (value) => "0x" + value.toString(16);
  const percent = (value) => (value * 100).toFixed(1) + " %";
  const counted = (n, noun) => `${number(n)} ${noun}${n === 1 ? "" : "s"}`;
  // The ends of a scale as percentages, with as many decimals (up to three) as tell them apart.
  function rangeTexts(low, high) {
    let decimals = 1;
    while (decimals < 3 && (low * 100).toFixed(decimals) === (high * 100).toFixed(decimals)) {
      ++decimals;
    }
    return [low, high].map((v) => (v * 100).toFixed(decimals) + " %");
  }
  const ratio = (value) => (value === null ? "–" : value.toFixed(3));
  function micros(cycles) {
    if (!data.clock_hz) return "";
    const us = (cycles * 1e6) / data.clock_hz;
    return us >= 1000 ? (us / 1000).toFixed(2) + " ms" : us.toFixed(us >= 10 ? 1 : 2) + " µs";
  }
  function element(tag, properties, ...children) {
    const node = document.createElement(tag);
    Object.assign(node, properties || {});
    for (const child of children) node.append(child);
    return node;
  }
  function svg(tag, attributes, title) {
    const node = document.createElementNS(SVG, tag);
    for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, value);
    if (title !== undefined) {
      const tip = document.createElementNS(SVG, "title");
      tip.textContent = title;
      node.append(tip);
    }
    return node;
  }

  // ---- state ----------------------------------------------------------------------------------
  const state = { metric: "memory", layer: -1, phase: null, tile: null, mode: "layers" };
  const scopeName = () => (state.layer < 0 ? "the whole run" : layers[state.layer].name);
  const regionOf = () => (state.layer < 0 ? data.run : layers[state.layer]);

  // A tile's cycles by kind in the selected scope.
  function cyclesOf(index) {
    if (state.layer < 0) {
      return [tiles.compute[index], tiles.idle[index], tiles.sync[index], tiles.exchange[index]];
    }
    return Array.from(layerCycles(state.layer).subarray(index * 4, index * 4 + 4));
  }

  const METRICS = {
    memory: {
      label: "peak memory",
      describe: "peak bytes live at once, as a share of tile memory (whole run)",
      // A fixed scale, finer near the limit, so that a colour means the same headroom on every
      // page and tiles at 85 % and 95 % look different.
      stops: [0, 0.5, 0.75, 0.9, 1],
      value(index) {
        if (tiles.logical[index] < 0) return null;
        return tiles.peak[index] / data.memory.size;
      },
      text(index, value) {
        return `${percent(value)} (${number(tiles.peak[index])} bytes at phase ${tiles.peak_phase[index]})`;
      },
    },
    compute: {
      label: "compute share",
      describe: "share of the tile's cycles spent in compute steps",
      value(index) {
        const cycles = cyclesOf(index);
        const total = cycles[0] + cycles[1] + cycles[2] + cycles[3];
        return total === 0 ? null : cycles[0] / total;
      },
      text: (index, value) => `${percent(value)} compute`,
    },
    sync: {
      label: "synchronisation wait",
      describe: "share of the tile's cycles spent waiting in synchronisation steps",
      value(index) {
        const cycles = cyclesOf(index);
        const total = cycles[0] + cycles[1] + cycles[2] + cycles[3];
        return total === 0 ? null : cycles[2] / total;
      },
      text: (index, value) => `${percent(value)} synchronisation wait`,
    },
  };

  // ---- colour scale ---------------------------------------------------------------------------
  const STOPS = [
    [255, 247, 220],
    [254, 217, 118],
    [253, 141, 60],
    [227, 26, 28],
    [128, 0, 38],
  ];
  function colour(t) {
    const x = Math.min(1, Math.max(0, t)) * (STOPS.length - 1);
    const i = Math.min(STOPS.length - 2, Math.floor(x));
    const f = x - i;
    const c = STOPS[i].map((v, k) => Math.round(v + (STOPS[i + 1][k] - v) * f));
    return `rgb(${c[0]}, ${c[1]}, ${c[2]})`;
  }
  const gradient = () =>
    `linear-gradient(to right, ${STOPS.map((_, i) => colour(i / (STOPS.length - 1))).join(", ")})`;
  // Where `value` falls on a scale whose values `stops` (ascending) sit evenly along the colours.
  function scalePosition(value, stops) {
    if (value <= stops[0]) return 0;
    for (let i = 1; i < stops.length; ++i) {
      if (value <= stops[i]) {
        return (i - 1 + (value - stops[i - 1]) / (stops[i] - stops[i - 1])) / (stops.length - 1);
      }
    }
    return 1;
  }

  // ---- header and overview --------------------------------------------------------------------
  function renderOverview() {
    const run = data.run;
    const box = $("overview");
    box.replaceChildren();
    const item = (label, value, extra) => {
      const node = element("div", { className: "figure" + (extra ? " " + extra : "") });
      node.append(element("span", { className: "label", textContent: label }));
      node.append(element("span", { className: "value", textContent: value }));
      box.append(node);
    };
    if (run.tiles === 0) {
      item("profile", "no samples in the package");
      return;
    }
    const grade = (value) => (value === null ? "" : value >= 0.8 ? "good" : "poor");
    item("run", `${number(run.duration)} cycles on ${run.tiles} tiles`);
    if (data.clock_hz) item("time", micros(run.duration));
    item("load balance", ratio(run.lb), grade(run.lb));
    item("communication", ratio(run.ce), grade(run.ce));
    item("parallel", ratio(run.pe), grade(run.pe));
    item("critical tile", run.critical === null ? "–" : String(run.critical));
    item("lost to imbalance", `${number(run.lost)} tile-cycles`);
  }

  function updateTraceCommand() {
    const tile = state.tile === null ? "N" : String(tiles.physical[state.tile]);
    $("trace-command").textContent =
      `quarn trace ${data.shell_path} --tiles ${tile} -o tile-${tile}.json`;
  }

  // ---- card map -------------------------------------------------------------------------------
  const cells = [];
  function buildMap() {
    const map = $("map");
    if (tileCount === 0) {
      $("map-axis").textContent = "The package has no tiles.";
      document.querySelector(".legend").hidden = true;
      return;
    }
    // The rows of the card that hold a tile, each once, in order: a row without tiles takes no
    // room, so that a few far-apart tile numbers cannot make the map endless.
    const rowOf = new Map();
    let minColumn = Infinity, maxColumn = -Infinity;
    for (const p of tiles.physical) {
      rowOf.set(Math.floor(p / CARD_COLUMNS), 0);
      minColumn = Math.min(minColumn, p % CARD_COLUMNS);
      maxColumn = Math.max(maxColumn, p % CARD_COLUMNS);
    }
    const rows = Array.from(rowOf.keys()).sort((a, b) => a - b);
    rows.forEach((row, i) => rowOf.set(row, i + 1));
    const columns = maxColumn - minColumn + 1;
    sizeMap(columns);
    window.addEventListener("resize", () => sizeMap(columns));
    map.style.gridTemplateColumns = `auto repeat(${columns}, var(--cell))`;
    const fragment = document.createDocumentFragment();
    for (const row of rows) {
      const label = element("div", {
        className: "row-label",
        textContent: String(row * CARD_COLUMNS + minColumn),
      });
      label.style.gridRow = String(rowOf.get(row));
      label.style.gridColumn = "1";
      fragment.append(label);
    }
    for (let index = 0; index < tileCount; ++index) {
      const p = tiles.physical[index];
      const cell = element("div", { className: "cell" });
      cell.dataset.index = String(index);
      cell.dataset.tile = String(p);
      if (tiles.profiled[index]) cell.dataset.profiled = "";
      cell.style.gridRow = String(rowOf.get(Math.floor(p / CARD_COLUMNS)));
      cell.style.gridColumn = String((p % CARD_COLUMNS) - minColumn + 2);
      cells.push(cell);
      fragment.append(cell);
    }
    map.append(fragment);
    $("map-axis").textContent =
      `physical tiles ${tiles.physical[0]} to ${tiles.physical[tileCount - 1]}: ` +
      `${CARD_COLUMNS} numbers to a row of the card, the first of each row on the left` +
      (rows.length < rows[rows.length - 1] - rows[0] + 1 ? "; rows without tiles left out" : "");

    const tooltip = $("tooltip");
    map.addEventListener("mousemove", (event) => {
      const cell = event.target.closest(".cell");
      if (!cell) {
        tooltip.hidden = true;
        return;
      }
      const index = Number(cell.dataset.index);
      tooltip.textContent = tileSummary(index);
      tooltip.hidden = false;
      const x = Math.min(event.clientX + 14, window.innerWidth - tooltip.offsetWidth - 8);
      tooltip.style.left = `${x}px`;
      tooltip.style.top = `${event.clientY + 14}px`;
    });
    map.addEventListener("mouseleave", () => (tooltip.hidden = true));
    map.addEventListener("click", (event) => {
      const cell = event.target.closest(".cell");
      if (!cell) return;
      selectTile(Number(cell.dataset.index));
      // Below the map on a narrow window: bring the tile view's top into sight.
      const view = $("tile");
      if (view.getBoundingClientRect().top > window.innerHeight - 120) {
        view.scrollIntoView({ block: "start", behavior: "smooth" });
      }
    });
  }

  // Cells as large as the window leaves room for beside the tile view (below it on a narrow
  // window), from 7 to 23 pixels: the map never needs a scroll bar, whatever the width.
  const TWO_COLUMNS = 1100; // as the style's media query
  function sizeMap(columns) {
    const room = window.innerWidth > TWO_COLUMNS ? window.innerWidth - 640 : window.innerWidth - 130;
    const cell = Math.max(7, Math.min(23, Math.floor(Math.min(780, room) / columns) - 1));
    $("map").style.setProperty("--cell", `${cell}px`);
  }

  function tileSummary(index) {
    const metric = METRICS[state.metric];
    const value = metric.value(index);
    const logical = tiles.logical[index] < 0 ? "" : ` (logical ${tiles.logical[index]})`;
    const shown = value === null ? "no data" : metric.text(index, value);
    return `tile ${tiles.physical[index]}${logical}: ${shown}`;
  }

  function paintMap() {
    const metric = METRICS[state.metric];
    const values = cells.map((_, index) => metric.value(index));
    let stops = metric.stops;
    if (!stops) {
      let low = Infinity, high = -Infinity;
      for (const v of values) {
        if (v === null) continue;
        low = Math.min(low, v);
        high = Math.max(high, v);
      }
      if (low > high) [low, high] = [0, 1];
      stops = [low, Math.max(high, low + 1e-9)];
    }
    const critical = state.phase !== null ? phases.critical[state.phase] : regionOf().critical;
    values.forEach((value, index) => {
      const cell = cells[index];
      cell.style.background = value === null ? "" : colour(scalePosition(value, stops));
      cell.classList.toggle("empty", value === null);
      cell.classList.toggle("critical", tiles.physical[index] === critical);
    });
    paintLegend(metric, stops, critical);
  }

  // The legend: the colour bar with the scale's stops under it, or one value when every tile
  // has it.
  function paintLegend(metric, stops, critical) {
    const bar = $("legend-bar");
    bar.style.background = gradient();
    const texts = metric.stops
      ? stops.map((v) => `${Math.round(v * 100)} %`)
      : rangeTexts(stops[0], stops[stops.length - 1]);
    const uniform = !metric.stops && texts[0] === texts[1];
    $("legend-low").textContent = uniform ? `every tile ${texts[0]}` : texts[0];
    $("legend-high").textContent = uniform ? "" : texts[texts.length - 1];
    bar.hidden = uniform;
    bar.replaceChildren();
    for (let i = 1; i < stops.length - 1; ++i) {
      const tick = element("span", { className: "tick", textContent: texts[i] });
      tick.style.left = `${(100 * i) / (stops.length - 1)}%`;
      bar.append(tick);
    }
    $("legend-text").textContent =
      `${metric.describe}` + (state.metric === "memory" ? "" : `, over ${scopeName()}`) +
      (metric.stops ? "" : "; the scale spans the tiles shown") +
      (critical === null || critical === undefined ? "" : `. Outlined in blue: critical tile ${critical}`);
  }

  // ---- table ----------------------------------------------------------------------------------
  const COLUMNS = {
    layers: [
      { key: "name", label: "Layer", text: true },
      { key: "first", label: "Phases" },
      { key: "duration", label: "Duration (cycles)" },
      { key: "critical", label: "Critical tile" },
      { key: "lb", label: "Load balance" },
      { key: "ce", label: "Communication" },
      { key: "pe", label: "Parallel" },
      { key: "lost", label: "Lost to imbalance (tile-cycles)" },
    ],
    phases: [
      { key: "phase", label: "Phase" },
      { key: "layer", label: "Layer", text: true },
      { key: "start", label: "Start (cycles)" },
      { key: "duration", label: "Duration (cycles)" },
      { key: "critical", label: "Critical tile" },
      { key: "lb", label: "Load balance" },
      { key: "ce", label: "Communication" },
      { key: "pe", label: "Parallel" },
      { key: "lost", label: "Lost to imbalance (tile-cycles)" },
    ],
  };
  const sort = { layers: { key: "pe", up: true }, phases: { key: "pe", up: true } };
  const rows = { layers: null, phases: null };

  function rowObjects(mode) {
    if (mode === "layers") {
      return layers.map((layer, i) => ({ ...layer, index: i, layerIndex: i }));
    }
    return phases.phase.map((phase, i) => ({
      index: i,
      phase,
      layerIndex: phases.layer[i],
      layer: phases.layer[i] === null ? "" : layers[phases.layer[i]].name,
      start: phases.start[i],
      duration: phases.duration[i],
      critical: phases.critical[i],
      lb: phases.lb[i],
      ce: phases.ce[i],
      pe: phases.pe[i],
      lost: phases.lost[i],
    }));
  }

  function cellText(row, key) {
    switch (key) {
      case "first":
        return row.first === row.last ? String(row.first) : `${row.first}–${row.last}`;
      case "duration":
        return `${number(row.duration)}` + (data.clock_hz ? ` (${micros(row.duration)})` : "");
      case "start":
      case "lost":
        return number(row[key]);
      case "critical":
        return row.critical === null ? "–" : String(row.critical);
      case "lb":
      case "ce":
      case "pe":
        return ratio(row[key]);
      default:
        return String(row[key]);
    }
  }

  function buildRows(mode) {
    const objects = rowObjects(mode);
    for (const row of objects) {
      const tr = element("tr");
      tr.dataset.index = String(row.index);
      for (const column of COLUMNS[mode]) {
        const td = element("td", { textContent: cellText(row, column.key) });
        if (!column.text) td.className = "number";
        if (["lb", "ce", "pe"].includes(column.key) && row[column.key] !== null) {
          td.classList.add(row[column.key] >= 0.8 ? "good" : "poor");
        }
        if (column.key === "critical" && row.critical !== null) {
          td.classList.add("link");
          td.dataset.tile = String(row.critical);
        }
        tr.append(td);
      }
      row.element = tr;
    }
    return objects;
  }

  function compare(key, up, text) {
    return (a, b) => {
      const x = a[key], y = b[key];
      const missingX = x === null || x === undefined || x === "";
      const missingY = y === null || y === undefined || y === "";
      if (missingX || missingY) {
        return missingX === missingY ? a.index - b.index : missingX ? 1 : -1;
      }
      const order = text ? String(x).localeCompare(String(y)) : x - y;
      return order !== 0 ? (up ? order : -order) : a.index - b.index;
    };
  }

  function renderTable() {
    const mode = state.mode;
    if (rows[mode] === null) rows[mode] = buildRows(mode);
    const { key, up } = sort[mode];
    const column = COLUMNS[mode].find((c) => c.key === key);
    const ordered = rows[mode].slice().sort(compare(key, up, column.text));
    const head = $("table-head");
    head.replaceChildren();
    const tr = element("tr");
    for (const c of COLUMNS[mode]) {
      const arrow = c.key === key ? (up ? " ▲" : " ▼") : "";
      const button = element("button", { type: "button", textContent: c.label + arrow });
      button.dataset.key = c.key;
      const th = element("th", { className: c.text ? "" : "number" }, button);
      th.dataset.key = c.key;
      if (c.key === key) th.setAttribute("aria-sort", up ? "ascending" : "descending");
      tr.append(th);
    }
    head.append(tr);
    const body = $("table-body");
    body.replaceChildren(...ordered.map((row) => row.element));
    if (ordered.length === 0) {
      const why =
        mode === "layers" && phases.phase.length > 0
          ? "No step of the profile names a layer (semantic region)."
          : "The package has no profile samples.";
      body.append(element("tr", {}, element("td", { className: "hint", colSpan: COLUMNS[mode].length, textContent: why })));
    }
    markSelectedRow();
    $("table-note").textContent =
      mode === "layers"
        ? `${counted(layers.length, "layer")}. Click a layer to colour the map and draw the tile's steps over it.`
        : `${counted(phases.phase.length, "phase")}; phases without compute have no efficiencies (–). ` +
          "Click a phase to mark it and its critical tile.";
  }

  function markSelectedRow() {
    for (const row of rows[state.mode] || []) {
      const selected =
        state.mode === "layers" ? row.index === state.layer : row.index === state.phase;
      row.element.classList.toggle("selected", selected);
    }
  }

  function setupTable() {
    $("table-head").addEventListener("click", (event) => {
      const button = event.target.closest("button");
      if (!button) return;
      const current = sort[state.mode];
      const key = button.dataset.key;
      current.up = current.key === key ? !current.up : true;
      current.key = key;
      renderTable();
    });
    $("table-body").addEventListener("click", (event) => {
      const link = event.target.closest("td.link");
      const tr = event.target.closest("tr");
      if (!tr || tr.dataset.index === undefined) return;  // the note of an empty table
      const index = Number(tr.dataset.index);
      if (state.mode === "layers") {
        selectLayer(index, null);
      } else {
        const layer = phases.layer[index];
        selectLayer(layer === null ? -1 : layer, index);
      }
      if (link) {
        const tile = tiles.physical.indexOf(Number(link.dataset.tile));
        if (tile >= 0) selectTile(tile);
      }
    });
    for (const input of document.querySelectorAll("input[name=mode]")) {
      input.addEventListener("change", () => {
        state.mode = input.value;
        renderTable();
      });
    }
  }

  // ---- selection ------------------------------------------------------------------------------
  function selectLayer(layer, phase) {
    state.layer = layer;
    state.phase = phase;
    $("scope").value = String(layer);
    markSelectedRow();
    paintMap();
    if (state.tile !== null) {
      drawMemory(state.tile);
      drawTimeline(state.tile);
    }
  }

  function selectTile(index) {
    if (state.tile !== null) cells[state.tile].classList.remove("selected");
    state.tile = index;
    cells[index].classList.add("selected");
    updateTraceCommand();
    const logical = tiles.logical[index];
    $("tile-title").textContent =
      `Tile ${tiles.physical[index]}` + (logical < 0 ? "" : ` (logical ${logical})`);
    $("tile-hint").hidden = true;
    $("tile-body").hidden = false;
    const facts = $("tile-facts");
    facts.replaceChildren();
    const fact = (label, value) =>
      facts.append(element("dt", { textContent: label }), element("dd", { textContent: value }));
    if (logical >= 0) {
      fact("peak memory", METRICS.memory.text(index, tiles.peak[index] / data.memory.size));
    } else {
      fact("peak memory", "no memory map");
    }
    const total = tiles.compute[index] + tiles.idle[index] + tiles.sync[index] + tiles.exchange[index];
    if (!tiles.profiled[index]) {
      fact("profile", "not profiled");
    } else {
      const share = (part) => (total === 0 ? "–" : percent(part / total));
      fact("samples", `${number(tiles.samples[index])} over ${number(total)} cycles`);
      fact("compute", share(tiles.compute[index]));
      fact("synchronisation", share(tiles.sync[index]));
      fact("exchange", share(tiles.exchange[index]));
      fact("idle", share(tiles.idle[index]));
    }
    drawMemory(index);
    drawTimeline(index);
  }

  // Charts are drawn at the width of their box, so that their text keeps its size.
  const chartWidth = (box) => Math.max(420, Math.floor(box.clientWidth || 640));

  // ---- tile memory ----------------------------------------------------------------------------
  const CATEGORY_COLOURS = {
    home: "#4e79a7",
    home_alias: "#f28e2b",
    exchange_staging: "#59a14f",
  };
  function drawMemory(index) {
    const box = $("tile-memory");
    box.replaceChildren();
    const regions = tileRegions(index);
    if (regions === null) {
      box.append(element("p", { className: "hint", textContent: "No memory map for this tile." }));
      return;
    }
    const W = chartWidth(box), H = 300, left = 64, top = 8;
    const width = W - left - 12, height = H - top - 34;
    const base = data.memory.base, end = data.memory.base + data.memory.size;
    let count = 1;
    for (const r of regions) {
      count = Math.max(count, r.from + 1);
      if (r.until !== null) count = Math.max(count, r.until);
    }
    const xOf = (phase) => left + (width * Math.min(phase, count)) / count;
    const yOf = (address) =>
      top + (height * (Math.min(Math.max(address, base), end) - base)) / (end - base);
    const picture = svg("svg", { viewBox: `0 0 ${W} ${H}`, width: W, height: H, class: "chart" });
    for (const area of data.memory.areas) {
      picture.append(svg("rect", {
        x: left, y: yOf(area.start), width, height: yOf(area.end) - yOf(area.start), fill: area.fill,
      }, `${area.label} [${hex(area.start)}, ${hex(area.end)})`));
    }
    for (const r of regions) {
      const x = xOf(r.from);
      const w = Math.max(1, xOf(r.until === null ? count : r.until) - x);
      const y = yOf(r.address);
      const h = Math.max(0.5, yOf(r.address + r.size) - y);
      const live = r.until === null ? `${r.from} to the end` : `[${r.from}, ${r.until})`;
      picture.append(svg("rect", {
        x, y, width: w, height: h,
        fill: Object.hasOwn(CATEGORY_COLOURS, r.category) ? CATEGORY_COLOURS[r.category] : "#b07aa1",
        // Outlines on slivers would paint them black.
        class: h < 3 || w < 3 ? "region thin" : "region",
      }, `${r.name} (${r.category}): [${hex(r.address)}, ${hex(r.address + r.size)}), ` +
         `${number(r.size)} bytes, phases ${live}`));
    }
    // The selected layer's phases, over the regions; the regions under it keep their titles.
    if (state.layer >= 0) {
      const layer = layers[state.layer];
      picture.append(svg("rect", {
        x: xOf(layer.first), y: top, width: Math.max(2, xOf(layer.last + 1) - xOf(layer.first)),
        height, class: "layer-band",
      }));
    }
    if (tiles.logical[index] >= 0 && tiles.peak[index] > 0) {
      const x = xOf(tiles.peak_phase[index]);
      picture.append(svg("line", { x1: x, x2: x, y1: top, y2: top + height, class: "peak" },
                         `peak: ${number(tiles.peak[index])} bytes at phase ${tiles.peak_phase[index]}`));
    }
    picture.append(svg("rect", { x: left, y: top, width, height, fill: "none", stroke: "#333" }));
    for (let address = base; address <= end; address += 0x20000 - (address % 0x20000)) {
      const label = svg("text", { x: left - 6, y: yOf(address) + 4, "text-anchor": "end" });
      label.textContent = hex(address);
      picture.append(label);
    }
    const step = Math.max(1, Math.ceil(count / 8));
    for (let phase = 0; phase <= count; phase += step) {
      const label = svg("text", { x: xOf(phase), y: top + height + 14, "text-anchor": "middle" });
      label.textContent = String(phase);
      picture.append(label);
    }
    const axis = svg("text", { x: left + width / 2, y: H - 4, "text-anchor": "middle" });
    axis.textContent = "phase";
    picture.append(axis);
    box.append(picture);
    const legend = element("div", { className: "legend-row" });
    for (const [category, fill] of Object.entries(CATEGORY_COLOURS)) {
      const swatch = element("span", { className: "swatch" });
      swatch.style.background = fill;
      legend.append(element("span", {}, swatch, category));
    }
    legend.append(element("span", { className: "muted", textContent: "hover a region for its name" }));
    box.append(legend);
  }

  // ---- tile timeline --------------------------------------------------------------------------
  const KINDS = [
    ["compute", "#4e79a7"],
    ["idle", "#c9c9c9"],
    ["synchronisation", "#e15759"],
    ["exchange", "#59a14f"],
  ];
  function drawTimeline(index) {
    const box = $("tile-timeline");
    box.replaceChildren();
    $("timeline-title").textContent = `Steps over ${scopeName()}`;
    const region = regionOf();
    const inScope = (i) => state.layer < 0 || phases.layer[i] === state.layer;
    const phaseIndex = new Map();
    phases.phase.forEach((phase, i) => {
      if (inScope(i)) phaseIndex.set(phase, i);
    });
    const records = tilePhases(index).filter((r) => phaseIndex.has(r.phase));
    if (region.duration === 0 || records.length === 0) {
      const why = !tiles.profiled[index]
        ? "The tile is not profiled."
        : `The tile has no samples in ${scopeName()}.`;
      box.append(element("p", { className: "hint", textContent: why }));
      return;
    }
    const W = chartWidth(box), H = 104, left = 64, width = W - left - 12;
    const x0 = region.start, span = region.duration;
    const xOf = (t) => left + (width * (t - x0)) / span;
    const picture = svg("svg", { viewBox: `0 0 ${W} ${H}`, width: W, height: H, class: "chart" });
    const label = (text, y) => {
      const node = svg("text", { x: left - 6, y, "text-anchor": "end" });
      node.textContent = text;
      picture.append(node);
    };
    label("all tiles", 24);
    label("this tile", 54);
    let shade = 0;
    for (const [phase, i] of phaseIndex) {
      const x = xOf(phases.start[i]);
      const w = Math.max(0.5, xOf(phases.start[i] + phases.duration[i]) - x);
      const selected = i === state.phase;
      picture.append(svg("rect", {
        x, y: 12, width: w, height: 18,
        class: selected ? "phase selected" : shade++ % 2 ? "phase odd" : "phase",
      }, `phase ${phase}: ${number(phases.duration[i])} cycles over all tiles` +
         (phases.critical[i] === null ? "" : `, critical tile ${phases.critical[i]}`)));
    }
    for (const record of records) {
      let t = record.start;
      record.cycles.forEach((cycles, kind) => {
        if (cycles === 0) return;
        const x = xOf(t);
        const w = Math.max(0.5, xOf(t + cycles) - x);
        picture.append(svg("rect", { x, y: 40, width: w, height: 24, fill: KINDS[kind][1] },
                           `phase ${record.phase}: ${KINDS[kind][0]} ${number(cycles)} cycles` +
                           (data.clock_hz ? ` (${micros(cycles)})` : "")));
        t += cycles;
      });
    }
    for (const [fraction, anchor] of [[0, "start"], [0.5, "middle"], [1, "end"]]) {
      const text = svg("text", { x: left + width * fraction, y: 82, "text-anchor": anchor });
      const cycles = span * fraction;
      text.textContent = `${number(x0 + cycles)}` + (fraction === 0 ? " cycles" : "");
      picture.append(text);
    }
    box.append(picture);
    const legend = element("div", { className: "legend-row" });
    for (const [kind, fill] of KINDS) {
      const swatch = element("span", { className: "swatch" });
      swatch.style.background = fill;
      legend.append(element("span", {}, swatch, kind));
    }
    legend.append(element("span", {
      className: "muted",
      textContent: `${counted(records.length, "phase")}, ${number(span)} cycles` +
        (data.clock_hz ? ` (${micros(span)})` : "") + "; times from the start of the run",
    }));
    box.append(legend);
  }

  // ---- controls -------------------------------------------------------------------------------
  function setupControls() {
    for (const input of document.querySelectorAll("input[name=metric]")) {
      input.addEventListener("change", () => {
        state.metric = input.value;
        paintMap();
      });
    }
    const scope = $("scope");
    scope.append(element("option", { value: "-1", textContent: "the whole run" }));
    layers.forEach((layer, i) =>
      scope.append(element("option", { value: String(i), textContent: layer.name })));
    scope.addEventListener("change", () => selectLayer(Number(scope.value), null));
  }

  renderOverview();
  updateTraceCommand();
  buildMap();
  setupControls();
  setupTable();
  paintMap();
  renderTable();
  requestAnimationFrame(() => {
    window.quarnReport.renderMs = performance.now();
    window.quarnReport.ready = true;
  });
})();
