#!/usr/bin/python3
"""From a reading on the heater's line to the web page showing it.

heater-sim (a battery that sags while the glow plug is on) on a
pseudo-terminal, kalvenord with its web page, headless chromium logged in.
The glow plug is switched on and off (through kalvenord's socket) every few
seconds; every time the heater's voltage reply changes, the time the
simulator logged that reply is taken, and the time the page's voltage
changed (a MutationObserver in the page): the difference is the whole path,
kalvenord's poll reading the reply, its state, the event stream, the
browser and the page's script.

    bench/browser_latency.py [--samples N] [--seconds S]

The simulator logs its frames in milliseconds since it started, on the
monotonic clock; that start is found from when its lines arrive here (the
earliest arrival less its logged time), and the page's times (the epoch, in
the browser) are brought to the same clock. KALVENOR_BIN_DIR as for the
tests (default build/bin).
"""

import argparse
import os
import re
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

# Nothing compiled left in the source tree by the import below.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'tests', 'browser'))

import browser_page_test as page  # noqa: E402

# The page's voltage changes, with the browser's clock (epoch ms, to the
# tenth of a millisecond where the browser gives it).
WATCH = """
window.__changes = [];
const el = document.getElementById('voltage');
let shown = el.textContent;
new MutationObserver(() => {
  if (el.textContent === shown) return;
  shown = el.textContent;
  window.__changes.push([performance.timeOrigin + performance.now(), shown]);
}).observe(el, {childList: true, characterData: true, subtree: true});
"""

REPLY = re.compile(r'^\s*([0-9.]+) tx fc 3b ([0-9a-f]{2}) ([0-9a-f]{2}) [0-9a-f]{2} 0d ReadVoltage')


def ask(path, request):
    """One request on kalvenord's socket; its answer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        s.sendall(request.encode() + b'\n')
        return s.makefile().readline()


class Tail(threading.Thread):
    """Follows the simulator's log: every line with the wall-clock time it
    was seen here."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.lines = []
        self.stopped = False

    def run(self):
        with open(self.path, encoding='utf-8', errors='replace') as f:
            rest = ''
            while not self.stopped:
                chunk = f.read()
                if not chunk:
                    time.sleep(0.0005)
                    continue
                seen = time.time() * 1000
                rest += chunk
                *whole, rest = rest.split('\n')
                for line in whole:
                    self.lines.append((seen, line))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--samples', type=int, default=20, help='voltage changes to time (default 20)')
    parser.add_argument('--seconds', type=float, default=180, help='give up after this long (default 180)')
    args = parser.parse_args()
    if not page.CHROMIUM or not page.CHROMEDRIVER:
        print('chromium or chromedriver is missing')
        return 77

    bin_dir = os.environ.get('KALVENOR_BIN_DIR', os.path.join(page.SOURCE, 'build', 'bin'))
    scratch = tempfile.mkdtemp(prefix='kalvenor-latency-')
    # The voltage drops by 2 V while the glow plug is on.
    services = page.Services(bin_dir, scratch, ['--sag', '2'])
    browser = None
    tail = Tail(services.sim_log.path)
    try:
        services.start()
        tail.start()
        browser = page.start_browser(os.path.join(scratch, 'profile'), page.CHROMIUM, page.CHROMEDRIVER)
        browser.get(services.url + '/')
        page.wait_for(browser, lambda d: page.visible(d, 'login-view'))
        page.login(browser)
        if not page.wait_for(browser, lambda d: page.text(d, 'link') == 'connected', 20):
            print('the page did not connect')
            return 1
        browser.execute_script(WATCH)
        started = time.time()
        changes = 0
        last = None
        plug = False
        while time.time() - started < args.seconds and changes < args.samples:
            plug = not plug
            ask(os.path.join(scratch, 'kalvenord.sock'),
                '{"request":"%s","actuator":"plug"}' % ('on' if plug else 'off'))
            time.sleep(3.5)
            changes = 0
            for _, line in list(tail.lines):
                m = REPLY.match(line)
                if m:
                    raw = (int(m.group(2), 16) >> 4) | (int(m.group(3), 16) & 0xF0)
                    if raw != last:
                        changes += 1
                    last = raw
            last = None
        dom = browser.execute_script('return window.__changes')
    finally:
        tail.stopped = True
        if browser is not None:
            browser.quit()
        services.stop()
        shutil.rmtree(scratch, ignore_errors=True)

    # The simulator's start on the wall clock: its lines arrive here after
    # they were logged, never before.
    logged = [(seen, float(line.split()[0])) for seen, line in tail.lines if REPLY.match(line) or ' rx ' in line]
    if not logged:
        print('no frames logged')
        return 1
    origin = min(seen - ms for seen, ms in logged)

    replies = []
    last = None
    for _, line in tail.lines:
        m = REPLY.match(line)
        if not m:
            continue
        raw = (int(m.group(2), 16) >> 4) | (int(m.group(3), 16) & 0xF0)
        if last is not None and raw != last:
            replies.append(origin + float(m.group(1)))
        last = raw
    shown = [t for t, _ in dom]
    latencies = []
    for t in replies:
        after = [s for s in shown if s >= t]
        if after and after[0] - t < 3000:
            latencies.append(after[0] - t)
    if not latencies:
        print('no voltage change reached the page (%d on the line, %d on the page)' % (len(replies), len(shown)))
        return 1
    latencies.sort()
    p95 = latencies[min(len(latencies) - 1, int(round(0.95 * (len(latencies) - 1))))]
    print('reading on the line -> page: %d changes (%d on the line, %d on the page)'
          % (len(latencies), len(replies), len(shown)))
    print('  median %.1f ms, p95 %.1f ms, min %.1f ms, max %.1f ms'
          % (statistics.median(latencies), p95, latencies[0], latencies[-1]))
    return 0


if __name__ == '__main__':
    sys.exit(main())
