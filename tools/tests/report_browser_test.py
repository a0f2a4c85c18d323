#!/usr/bin/env python3
"""The `quarn report` page in a real browser: headless Chromium driven over its DevTools pipe.

Prepares a small package, writes its report, opens it and checks that the card map has one cell
per tile laid out by physical tile number, that hovering a cell names it, that clicking a cell
shows that tile's view, that the table sorts, that the colour switch recolours the map and that
the page logged no script error. Then it opens the report of a copy of the package whose texts
(file name, region name, layer name) are markup and script, and checks they show as text and run
nothing. Last, the same checks on a package of the whole card's shape (every tile, one layer),
whose map must also fit a laptop's window. Screenshots go to the work directory.

Standard library only. The DevTools pipe (file descriptors 3 and 4, messages ended by a NUL
byte) needs no port and no driver program, so nothing else on the machine can get in the way.

    report_browser_test.py --quarn build/tools/quarn --chromium /usr/bin/chromium --work DIR
"""

import argparse
import base64
import fcntl
import json
import os
import queue
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

WIDTH, HEIGHT = 1600, 1000
TIMEOUT = 60.0


class Failure(Exception):
    pass


class Browser:
    """Headless Chromium with one page, spoken to over the DevTools pipe."""

    def __init__(self, binary, profile):
        to_browser_read, self._to_browser = os.pipe()
        self._from_browser, from_browser_write = os.pipe()
        # Copies above the low numbers, so that moving them to 3 and 4 clobbers nothing.
        child_in = fcntl.fcntl(to_browser_read, fcntl.F_DUPFD, 10)
        child_out = fcntl.fcntl(from_browser_write, fcntl.F_DUPFD, 10)
        for fd in (to_browser_read, from_browser_write):
            os.close(fd)

        def descriptors():
            os.dup2(child_in, 3)
            os.dup2(child_out, 4)

        arguments = [
            binary, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-extensions",
            "--disable-dev-shm-usage", "--mute-audio", f"--user-data-dir={profile}",
            f"--window-size={WIDTH},{HEIGHT}", "--remote-debugging-pipe", "about:blank",
        ]
        self.process = subprocess.Popen(arguments, pass_fds=(3, 4), preexec_fn=descriptors,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE)
        os.close(child_in)
        os.close(child_out)
        self._messages = queue.Queue()
        self._stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()
        self._next_id = 0
        self.events = []
        self.session = None

    def _read(self):
        buffer = b""
        while True:
            chunk = os.read(self._from_browser, 1 << 16)
            if not chunk:
                self._messages.put(None)
                return
            buffer += chunk
            while b"\0" in buffer:
                message, buffer = buffer.split(b"\0", 1)
                self._messages.put(json.loads(message))

    def _read_stderr(self):
        for line in self.process.stderr:
            self._stderr.append(line.decode(errors="replace"))

    def send(self, method, params=None, session=True):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + TIMEOUT
        while True:
            reply = self._take(deadline, method)
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise Failure(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)

    def _take(self, deadline, waiting_for):
        try:
            reply = self._messages.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            raise Failure(f"the browser did not answer {waiting_for} in {TIMEOUT} s") from None
        if reply is None:
            raise Failure("the browser closed its pipe:\n" + "".join(self._stderr[-20:]))
        return reply

    def wait_event(self, method):
        for event in self.events:
            if event.get("method") == method:
                self.events.remove(event)
                return event
        deadline = time.monotonic() + TIMEOUT
        while True:
            event = self._take(deadline, method)
            if event.get("method") == method:
                return event
            self.events.append(event)

    def open_page(self):
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.send("Target.attachToTarget",
                             {"targetId": target["targetId"], "flatten": True}, session=False)
        self.session = attached["sessionId"]
        for domain in ("Page", "Runtime", "Log"):
            self.send(f"{domain}.enable")
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": WIDTH, "height": HEIGHT, "deviceScaleFactor": 1, "mobile": False})

    def navigate(self, path):
        self.events.clear()
        self.send("Page.navigate", {"url": "file://" + urllib.parse.quote(os.path.abspath(path))})
        self.wait_event("Page.loadEventFired")

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise Failure(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, what):
        deadline = time.monotonic() + TIMEOUT
        while not self.evaluate(expression):
            if time.monotonic() > deadline:
                raise Failure(f"timed out waiting for {what}")
            time.sleep(0.05)

    def mouse(self, kind, x, y):
        params = {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1}
        if kind == "mouseMoved":
            params["button"] = "none"
        self.send("Input.dispatchMouseEvent", params)

    def click(self, selector):
        box = self.evaluate(
            f"(() => {{ const e = document.querySelector({json.dumps(selector)});"
            " if (!e) return null; e.scrollIntoView({block: 'center'});"
            " const r = e.getBoundingClientRect();"
            " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
        if box is None:
            raise Failure(f"no element {selector}")
        self.mouse("mouseMoved", *box)
        self.mouse("mousePressed", *box)
        self.mouse("mouseReleased", *box)
        return box

    def script_errors(self):
        errors = list(self.evaluate("window.quarnReport ? window.quarnReport.errors : ['no report']"))
        for event in self.events:
            method, params = event.get("method"), event.get("params", {})
            if method == "Runtime.exceptionThrown":
                errors.append(json.dumps(params.get("exceptionDetails"))[:500])
            elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
                errors.append(params["entry"].get("text", ""))
            elif method == "Runtime.consoleAPICalled" and params.get("type") == "error":
                errors.append(json.dumps(params.get("args"))[:500])
        return errors

    def resize(self, width, height):
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        # Let the page see its resize event and lay itself out again.
        self.evaluate("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")

    def screenshot(self, path):
        height = self.evaluate("document.documentElement.scrollHeight")
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": WIDTH, "height": min(int(height), 4000), "deviceScaleFactor": 1,
                   "mobile": False})
        self.evaluate("window.scrollTo(0, 0)")
        shot = self.send("Page.captureScreenshot", {"format": "png"})
        with open(path, "wb") as file:
            file.write(base64.b64decode(shot["data"]))
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": WIDTH, "height": HEIGHT, "deviceScaleFactor": 1, "mobile": False})

    def close(self):
        try:
            self.send("Browser.close", session=False)
        except Failure:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise Failure(f"{' '.join(command)} failed:\n{result.stdout}{result.stderr}")
    return result.stdout


def check_report(browser, page, package, tiles):
    browser.navigate(page)
    browser.wait_for("window.quarnReport && window.quarnReport.ready", "the first render")
    render_ms = browser.evaluate("window.quarnReport.renderMs")

    cells = browser.evaluate("Array.from(document.querySelectorAll('#map .cell'),"
                             " c => Number(c.dataset.tile))")
    check(len(cells) == tiles, f"the card map has {len(cells)} cells, not one per tile ({tiles})")
    check(len(set(cells)) == len(cells), "two cells of the card map show the same tile")
    check_layout(browser)

    # Hover names the tile; a click shows its view.
    hovered = cells[1]
    browser.click(f'#map .cell[data-tile="{hovered}"]')
    browser.mouse("mouseMoved", 5, 5)
    profiled = browser.evaluate("Array.from(document.querySelectorAll('#map .cell[data-profiled]'),"
                                " c => Number(c.dataset.tile))")
    check(profiled, "no tile of the card map is profiled")
    tile = profiled[len(profiled) // 2]
    x, y = browser.click(f'#map .cell[data-tile="{tile}"]')
    browser.mouse("mouseMoved", x + 0.5, y + 0.5)
    tooltip = browser.evaluate("document.getElementById('tooltip').hidden ? null :"
                               " document.getElementById('tooltip').textContent")
    check(tooltip is not None and tooltip.startswith(f"tile {tile} "),
          f"hovering tile {tile} shows {tooltip!r}")
    title = browser.evaluate("document.getElementById('tile-title').textContent")
    check(title.startswith(f"Tile {tile} ") or title == f"Tile {tile}",
          f"clicking tile {tile} shows {title!r}")
    check(not browser.evaluate("document.getElementById('tile-body').hidden"), "no tile view")
    regions = browser.evaluate("document.querySelectorAll('#tile-memory rect.region').length")
    check(regions > 0, "the tile's memory shows no region")
    command = browser.evaluate("document.getElementById('trace-command').textContent")
    check(f"--tiles {tile} " in command, f"the trace command is {command!r}")

    check_tile_data(browser, package, tile)

    # A layer row selects the layer: the tile's steps are drawn over it.
    browser.click("#table-body tr")
    steps = browser.evaluate("document.querySelectorAll('#tile-timeline rect[fill]').length")
    check(steps > 0, "the tile's timeline over the selected layer is empty")
    check(browser.evaluate("document.querySelectorAll('#tile-memory rect.layer-band').length") == 1,
          "the tile's memory does not mark the selected layer")
    check_layer_share(browser, tile)

    # The phase table sorts by a header and reverses on a second click.
    browser.click('input[name=mode][value=phases]')
    order = "Array.from(document.querySelectorAll('#table-body tr'), r => Number(r.dataset.index))"
    durations = ("Array.from(document.querySelectorAll('#table-body tr'),"
                 " r => Number(r.children[3].textContent.split(' ')[0].replace(/,/g, '')))")
    before = browser.evaluate(order)
    browser.click('#table-head button[data-key="duration"]')
    up = browser.evaluate(durations)
    check(browser.evaluate(order) != before, "sorting by duration left the phase order as it was")
    check(up == sorted(up), "the phases are not sorted by duration")
    browser.click('#table-head button[data-key="duration"]')
    down = browser.evaluate(durations)
    check(down == sorted(up, reverse=True), "a second click does not reverse the order")

    # The colour switch recolours the map.
    colours = "Array.from(document.querySelectorAll('#map .cell'), c => c.style.background)"
    memory = browser.evaluate(colours)
    browser.click('input[name=metric][value=compute]')
    check(browser.evaluate(colours) != memory, "the compute share colours the map as memory did")

    errors = browser.script_errors()
    check(not errors, "the page logged script errors:\n" + "\n".join(errors))
    return render_ms


CARD_COLUMNS = 64


def check_layout(browser):
    """The map's cells sit on a grid by physical tile number (64 numbers to a row of the card),
    each cell its own place, and the map fits the window."""
    boxes = browser.evaluate(
        "Array.from(document.querySelectorAll('#map .cell'), c => { const r ="
        " c.getBoundingClientRect(); return [Number(c.dataset.tile), r.left, r.top, r.width,"
        " r.height]; })")
    tops, lefts = {}, {}
    for tile, left, top, width, height in boxes:
        check(width >= 5 and height >= 5, f"the cell of tile {tile} is {width} by {height} pixels")
        tops.setdefault(tile // CARD_COLUMNS, set()).add(top)
        lefts.setdefault(tile % CARD_COLUMNS, set()).add(left)
    for name, places in (("row", tops), ("column", lefts)):
        check(all(len(p) == 1 for p in places.values()),
              f"the cells of one {name} of the card are not aligned")
        ordered = [places[key].pop() for key in sorted(places)]
        check(ordered == sorted(set(ordered)), f"the card's {name}s are not in tile order")
    right = browser.evaluate("document.getElementById('map').getBoundingClientRect().right"
                           " + window.scrollX")
    width = browser.evaluate("document.documentElement.clientWidth")
    check(right <= width, f"the card map ends at {right} pixels, past the window's {width}")


def check_layer_share(browser, tile):
    """Over the selected layer, the map's compute share of `tile` (from the tiles' layer lists)
    agrees with the tile's steps drawn over the layer (from its phases)."""
    titles = browser.evaluate("Array.from(document.querySelectorAll('#tile-timeline rect[fill]"
                              " title'), t => t.textContent)")
    cycles = {}
    for title in titles:
        kind, count = title.split(": ", 1)[1].split(" ")[:2]
        cycles[kind] = cycles.get(kind, 0) + int(count.replace(",", ""))
    expected = f"{100 * cycles.get('compute', 0) / sum(cycles.values()):.1f} % compute"
    browser.click('input[name=metric][value=compute]')
    x, y = browser.click(f'#map .cell[data-tile="{tile}"]')
    browser.mouse("mouseMoved", x + 0.5, y + 0.5)
    tooltip = browser.evaluate("document.getElementById('tooltip').textContent")
    check(tooltip.endswith(": " + expected),
          f"over the selected layer, tile {tile} shows {tooltip!r}; its steps make {expected}")
    browser.click('input[name=metric][value=memory]')


KINDS = {"Compute": "compute", "Idle": "idle", "Synchronization": "synchronisation",
         "Exchange": "exchange"}


def check_tile_data(browser, package, tile):
    """The tile view shows what the package holds for the tile: every memory region, and over the
    whole run the cycles of each kind in each phase, as the page decodes them from its blobs."""
    with sqlite3.connect(package) as db:
        regions = db.execute(
            "SELECT name, category, address, size, live_from, live_until FROM memory_regions r"
            " JOIN memory_tiles t ON t.position = r.tile_position WHERE t.physical_tile = ?"
            " ORDER BY r.id", (tile,)).fetchall()
        cycles = db.execute("SELECT phase, kind, SUM(cycles) FROM sample_cycles"
                            " WHERE physical_tile = ? GROUP BY phase, kind", (tile,)).fetchall()
    expected = []
    for name, category, address, size, first, until in regions:
        live = f"{first} to the end" if until == -1 else f"[{first}, {until})"
        expected.append(f"{name} ({category}): [{hex(address)}, {hex(address + size)}),"
                        f" {size:,} bytes, phases {live}")
    shown = browser.evaluate("Array.from(document.querySelectorAll('#tile-memory rect.region"
                             " title'), t => t.textContent)")
    check(shown == expected, f"tile {tile} shows the regions {shown[:3]}..., not {expected[:3]}...")

    browser.evaluate("(() => { const s = document.getElementById('scope'); s.value = '-1';"
                     " s.dispatchEvent(new Event('change')); })()")
    titles = browser.evaluate("Array.from(document.querySelectorAll('#tile-timeline rect[fill]"
                              " title'), t => t.textContent)")
    shown = {}
    for title in titles:
        phase, rest = title.split(": ", 1)
        kind, count = rest.split(" ")[:2]
        shown[(int(phase.split(" ")[1]), kind)] = int(count.replace(",", ""))
    expected = {(phase, KINDS[kind]): total for phase, kind, total in cycles if total}
    check(expected, f"tile {tile} has no sampled cycles to compare")
    check(shown == expected, f"tile {tile}'s steps over the run differ from its samples")


def make_hostile(package, directory):
    """A copy of `package` whose file name, first region name and layer names are markup, and
    whose last profiled tile has the largest physical number a profile can hold."""
    hostile = os.path.join(directory, "hostile <b>&'x\".quarn")
    shutil.copyfile(package, hostile)
    with sqlite3.connect(hostile) as db:
        name = "</script><script>window.injected = 1</script>"
        if db.execute("PRAGMA user_version").fetchone()[0] == 1:
            db.execute("UPDATE memory_regions SET name = ? WHERE id = (SELECT MIN(id) FROM"
                       " memory_regions)", (name,))
        else:  # names are kept once each, in a table of their own
            db.execute("UPDATE memory_region_names SET name = ? WHERE id = (SELECT name FROM"
                       " memory_region_rows ORDER BY id LIMIT 1)", (name,))
        db.execute("UPDATE profile_metadata_entries SET value = '<img src=x onerror=\"window."
                   "injected = 2\">' || value WHERE name = 'semantic_region'")
        for table in ("profile_sample_tiles", "profile_step_tiles"):
            db.execute(f"UPDATE {table} SET physical_tile = {FAR_TILE} WHERE position ="
                       f" (SELECT MAX(position) FROM {table})")
    return hostile


FAR_TILE = 2**32 - 1


def check_hostile(browser, page, quarn):
    browser.navigate(page)
    browser.wait_for("window.quarnReport && window.quarnReport.ready", "the first render")
    check(browser.evaluate("window.injected === undefined"), "a package text ran as script")
    check(browser.evaluate("document.querySelectorAll('img, b').length") == 0,
          "a package text became markup")
    # Tile numbers far apart: the map shows the far tile in a row of its own, without the rows
    # between (which would be tens of millions).
    check(browser.evaluate(f"!!document.querySelector('#map .cell[data-tile=\"{FAR_TILE}\"]')"),
          f"the card map has no cell for tile {FAR_TILE}")
    labels = browser.evaluate("document.querySelectorAll('#map .row-label').length")
    check(labels <= 24, f"the card map has {labels} rows")
    heading = browser.evaluate("document.querySelector('header .package').textContent")
    check(heading == "hostile <b>&'x\".quarn", f"the package name shows as {heading!r}")
    layer = browser.evaluate("document.querySelector('#table-body td').textContent")
    check(layer.startswith('<img src=x onerror="window.injected = 2">'),
          f"the layer name shows as {layer!r}")
    # The renamed region is the first of the first memory tile, logical tile 0 on physical 0.
    browser.click('#map .cell[data-tile="0"]')
    names = browser.evaluate("Array.from(document.querySelectorAll('#tile-memory rect.region"
                             " title'), t => t.textContent)")
    check(any(name.startswith("</script><script>window.injected = 1</script> (") for name in names),
          "the renamed region does not show its name as text")
    command = browser.evaluate("document.getElementById('trace-command').textContent")
    check("'" in command and "'\\''" in command, f"the trace command quotes {command!r} badly")
    errors = browser.script_errors()
    check(not errors, "the hostile page logged script errors:\n" + "\n".join(errors))


def check_card_shape(browser, arguments):
    """A package of the whole card's shape, cheaply: every tile profiled, one layer."""
    package = os.path.join(arguments.work, "card-shape.quarn")
    run([arguments.quarn, "prepare", "--layers", "1", "--weights", "streamed", "-o", package])
    page = os.path.join(arguments.work, "card-shape.html")
    run([arguments.quarn, "report", package, "-o", page])
    with sqlite3.connect(package) as db:
        tiles = db.execute("SELECT COUNT(*) FROM memory_tiles").fetchone()[0]
    check(tiles == 1472, f"the whole card's package maps {tiles} tiles")
    render_ms = check_report(browser, page, package, tiles)
    browser.screenshot(os.path.join(arguments.work, "card-shape.png"))
    for width, height in ((1366, 768), (1000, 700)):  # a laptop; a window beside another
        browser.resize(width, height)
        check_layout(browser)
    browser.resize(WIDTH, HEIGHT)
    print(f"whole card's shape: first render {render_ms:.0f} ms, {os.path.getsize(page)} bytes")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quarn", required=True)
    parser.add_argument("--chromium", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--package", help="report this package instead of preparing a small one")
    parser.add_argument("--tiles", type=int, default=64)
    arguments = parser.parse_args()
    if not shutil.which(arguments.chromium):
        # A failure, not a skip: CI installs the browser, and a test that passes without it
        # would hide that it stopped running. Without a browser, run `ctest -LE browser`.
        print(f"report_browser_test: no browser at '{arguments.chromium}' (scripts/install-deps"
              " installs Debian's chromium; `ctest -LE browser` leaves this test out)",
              file=sys.stderr)
        return 1
    os.makedirs(arguments.work, exist_ok=True)
    package = arguments.package
    if package is None:
        package = os.path.join(arguments.work, "small.quarn")
        # A few tiles cannot hold the encoder's weights resident; they stream them.
        run([arguments.quarn, "prepare", "--layers", "2", "--tiles", str(arguments.tiles),
             "--profile-tiles", str(arguments.tiles), "--weights", "streamed", "-o", package])
    page = os.path.join(arguments.work, "report.html")
    print(run([arguments.quarn, "report", package, "-o", page]), end="")

    profile = tempfile.mkdtemp(prefix="quarn-report-browser-")
    browser = Browser(arguments.chromium, profile)
    try:
        browser.open_page()
        render_ms = check_report(browser, page, package, arguments.tiles)
        shot = os.path.join(arguments.work, "report.png")
        browser.screenshot(shot)
        print(f"first render {render_ms:.0f} ms after navigation; {os.path.getsize(page)} bytes;"
              f" screenshot {shot}")
        if arguments.package is None:
            hostile = make_hostile(package, arguments.work)
            hostile_page = os.path.join(arguments.work, "hostile.html")
            run([arguments.quarn, "report", hostile, "-o", hostile_page])
            check_hostile(browser, hostile_page, arguments.quarn)
            browser.screenshot(os.path.join(arguments.work, "hostile.png"))
            check_card_shape(browser, arguments)
    except Failure as failure:
        print(f"report_browser_test: {failure}", file=sys.stderr)
        return 1
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)
    print("report_browser_test: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
