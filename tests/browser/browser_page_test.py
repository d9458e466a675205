#!/usr/bin/python3
"""kalvenord's web page in a real browser (headless chromium through
chromedriver), against kalvenord serving heater-sim on a pseudo-terminal.

It starts heater-sim (a cabin that cools and warms, time running faster) and
kalvenord with --web on a free loopback port and a password, in folders of
its own, and checks with the page as a user has it:

  - the login form: a wrong password shows the service's error, the right
    one opens the page;
  - the readings come live (the temperature moves without a reload);
  - RESTORE FACTORY asks first: cancelled it sends nothing, confirmed it
    reaches the heater and the page shows the settings it answered;
  - START shows KINDLING; a refused request (WRITE CONFIG while the heater
    runs) shows the service's reason, and its problem event is listed;
  - a setting changed on the page reaches the heater: its frame is in the
    simulator's log, and the page shows the value the heater answered, with
    the fuel pump's frequency;
  - the chart draws (Chart.js holds points, the history's and then the
    readings the page has seen since; the canvas has pixels);
  - the thermostat turned to heat, its target stepped up, turned off;
  - the timers' card: a timer and a ready-by timer added through its form
    are listed with their next starts, an overlapping one is refused with
    its reason, the ready-by's planned start with its reason, the last
    automatic start's line; one switched off and removed
    (the service's socket says so too); frost protection on with a limit,
    and off;
  - a heater that falls silent (SIGUSR2) is shown not connected, and
    connected again; so is a service that goes away, and a restarted one
    (which knows no session) has the page ask for the password again;
  - every request went to the service itself and the browser reported no
    Content-Security-Policy violation;
  - kalvenord ends with status 0 at SIGTERM and its log has no sanitizer
    report (the test runs in the sanitizer builds too);
  - at 390×844 the page is one column with large buttons and no sideways
    scrolling, at 1280×900 a grid; a screenshot of each goes to the output
    folder.

    tests/browser/browser_page_test.py [--out DIR] [--docs] [--keep]

KALVENOR_BIN_DIR is where heater-sim and kalvenord are (default build/bin).
--out: where the screenshots go (default: the current folder); --docs: also
write them to docs/web-phone.png and docs/web-desktop.png; --keep: leave
the scratch folder. Exits 0 when every check passed, 1 when one failed, 77
(skipped) when chromium or chromedriver is missing.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77
PASSWORD = 'kalvenor-test-Ψ-1'
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))



def find_program(*names):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


# Without a browser there is nothing to test with: skipped. With one, the
# Python package that drives it must be there too (python3-selenium).
CHROMIUM = find_program('chromium', 'chromium-browser', 'google-chrome')
CHROMEDRIVER = find_program('chromedriver', 'chromium-driver')
if __name__ == '__main__' and (not CHROMIUM or not CHROMEDRIVER):
    print('SKIP: chromium or chromedriver is missing (apt install chromium chromium-driver)')
    sys.exit(SKIP)

from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import TimeoutException, WebDriverException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


# ---- the checks' bookkeeping ------------------------------------------------

class Checks:
    def __init__(self):
        self.failed = []
        self.passed = 0

    def check(self, ok, what, detail=''):
        if ok:
            self.passed += 1
            print('ok   %s' % what, flush=True)
        else:
            self.failed.append(what)
            print('FAIL %s%s' % (what, (': ' + detail) if detail else ''), flush=True)
        return ok


# ---- the simulator and the service -----------------------------------------

class SimLog:
    """heater-sim's output: the device on the first line, then one line per
    frame (`  TIME rx|tx HEX NAME`)."""

    def __init__(self, path):
        self.path = path

    def lines(self):
        try:
            with open(self.path, encoding='utf-8', errors='replace') as f:
                return f.read().splitlines()
        except OSError:
            return []

    def mark(self):
        return len(self.lines())

    def received_since(self, mark, pattern):
        """The received frames after line `mark` that match the regular
        expression."""
        rx = re.compile(pattern)
        return [l for l in self.lines()[mark:] if ' rx ' in l and rx.search(l)]


def frame_hex(code, value):
    """A command frame as the simulator's log shows it (without its
    checksum): start byte, code, the value's two nibbles."""
    return 'fa %02x %02x %02x' % (code, ((value << 4) | 0x0F) & 0xFF, (value & 0xF0) | 0x0F)


class Services:
    # The cabin starts at 30 °C in 5 °C air and time runs 40 times as fast:
    # the temperature moves within seconds, and kindling still lasts long
    # enough to be seen.
    SIM_OPTIONS = ['--ambient', '5', '--cabin', '30', '--time-scale', '40']

    def __init__(self, bin_dir, scratch, sim_options=None):
        self.sim_options = sim_options or self.SIM_OPTIONS
        self.bin_dir = bin_dir
        self.scratch = scratch
        self.procs = []
        self.env = dict(os.environ)
        for var, sub in (('XDG_CONFIG_HOME', 'config'), ('XDG_RUNTIME_DIR', 'runtime'),
                         ('XDG_STATE_HOME', 'state'), ('XDG_CACHE_HOME', 'cache'),
                         ('XDG_DATA_HOME', 'data'), ('HOME', 'home')):
            path = os.path.join(scratch, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            self.env[var] = path
        self.env.pop('KALVENOR_SOCKET', None)
        self.sim_log = SimLog(os.path.join(scratch, 'heater-sim.log'))
        self.service_log = os.path.join(scratch, 'kalvenord.log')
        self.port = free_port()
        self.url = 'http://127.0.0.1:%d' % self.port

    def program(self, name):
        return os.path.join(self.bin_dir, name)

    def start(self):
        sim_out = open(self.sim_log.path, 'w')
        self.sim = subprocess.Popen([self.program('heater-sim'), '--no-link'] + self.sim_options,
                                    stdout=sim_out, stderr=subprocess.STDOUT, env=self.env)
        self.procs.append(self.sim)
        device = None
        deadline = time.time() + 10
        while time.time() < deadline and device is None:
            lines = self.sim_log.lines()
            if lines:
                device = lines[0].strip()
            else:
                time.sleep(0.05)
        if not device or not device.startswith('/dev/'):
            raise RuntimeError('heater-sim printed no device: %r' % device)

        hashed = subprocess.run([self.program('kalvenord'), '--hash-password'], input=PASSWORD + '\n',
                                capture_output=True, text=True, env=self.env, timeout=60)
        if hashed.returncode != 0 or not hashed.stdout.strip().startswith('$argon2id$'):
            raise RuntimeError('kalvenord --hash-password failed (%d): %s%s'
                               % (hashed.returncode, hashed.stdout, hashed.stderr))
        config = os.path.join(self.scratch, 'kalvenord.conf')
        with open(config, 'w') as f:
            f.write('[web]\npassword_hash=%s\n' % hashed.stdout.strip())

        self.config = config
        self.device = device
        self.start_service()

    def start_service(self):
        """kalvenord, until its web server answers."""
        log = open(self.service_log, 'a')
        service = subprocess.Popen([self.program('kalvenord'), '--config', self.config, '--port', self.device,
                                    '--socket', os.path.join(self.scratch, 'kalvenord.sock'),
                                    '--state-dir', os.path.join(self.scratch, 'state', 'kalvenor'),
                                    '--web', '127.0.0.1:%d' % self.port],
                                   stdout=log, stderr=subprocess.STDOUT, env=self.env)
        self.service = service
        self.procs.append(service)
        deadline = time.time() + 20
        while time.time() < deadline:
            if service.poll() is not None:
                raise RuntimeError('kalvenord ended with %d:\n%s' % (service.returncode, self.log_text()))
            try:
                with urllib.request.urlopen(self.url + '/api/session', timeout=2) as r:
                    if r.status == 200:
                        return
            except (urllib.error.URLError, OSError):
                time.sleep(0.1)
        raise RuntimeError('kalvenord did not answer on %s:\n%s' % (self.url, self.log_text()))

    def stop_service(self):
        """SIGTERM to kalvenord; its exit status."""
        self.service.send_signal(signal.SIGTERM)
        try:
            return self.service.wait(30)
        except subprocess.TimeoutExpired:
            self.service.kill()
            self.service.wait()
            return None

    def sanitizer_reports(self):
        return [line for line in self.log_text().splitlines()
                if 'Sanitizer' in line and ('ERROR' in line or 'WARNING' in line)]

    def log_text(self):
        try:
            with open(self.service_log, encoding='utf-8', errors='replace') as f:
                return f.read()
        except OSError:
            return ''

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


# ---- the browser ------------------------------------------------------------

def start_browser(profile, chromium, driver):
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                '--no-first-run', '--no-default-browser-check', '--disable-extensions',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                '--hide-scrollbars', '--force-color-profile=srgb', '--lang=en-GB',
                '--user-data-dir=' + profile, '--window-size=1280,900'):
        options.add_argument(arg)
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    return webdriver.Chrome(service=Service(executable_path=driver), options=options)


def viewport(browser, width, height, mobile):
    browser.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', {
        'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': mobile})
    browser.execute_script('window.dispatchEvent(new Event("resize"))')
    time.sleep(0.5)


def wait_for(browser, what, timeout=15):
    try:
        return WebDriverWait(browser, timeout, poll_frequency=0.05).until(lambda d: what(d))
    except TimeoutException:
        return None


def text(browser, element_id):
    return browser.find_element(By.ID, element_id).text


def visible(browser, element_id):
    return browser.find_element(By.ID, element_id).is_displayed()


# Every text the #mode element has shown, collected in the page.
WATCH_MODE = """
window.__modes = [document.getElementById('mode').textContent];
new MutationObserver(() => {
  const t = document.getElementById('mode').textContent;
  if (window.__modes[window.__modes.length - 1] !== t) window.__modes.push(t);
}).observe(document.getElementById('mode'), {childList: true, characterData: true, subtree: true});
"""

# Whether the chart's canvas holds pixels other than its background.
CANVAS_DRAWN = """
const c = document.getElementById('chart');
if (!c || !c.width || !c.height) return 0;
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let n = 0;
for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) n++;
return n;
"""


def element(browser, element_id=None, css=None):
    """The element, scrolled to the middle of the window (as a user would
    have it in front of them before touching it)."""
    e = browser.find_element(By.ID, element_id) if element_id else browser.find_element(By.CSS_SELECTOR, css)
    browser.execute_script('arguments[0].scrollIntoView({block: "center"})', e)
    return e


def click(browser, element_id=None, css=None):
    element(browser, element_id, css).click()


def hertz(value):
    return '%.2f Hz' % (1000 / (value * 10))


def login(browser):
    field = browser.find_element(By.ID, 'password')
    field.clear()
    field.send_keys(PASSWORD + Keys.ENTER)


def state_value(browser, *keys):
    """A value of the last state the page had from the service."""
    return browser.execute_script(
        'let v = window.kalvenor.state; for (const k of arguments) v = v == null ? null : v[k]; return v;', *keys)


def set_setting(browser, name, value):
    field = element(browser, 'set-' + name)
    field.click()
    field.send_keys(Keys.CONTROL, 'a')
    field.send_keys(str(value))
    field.send_keys(Keys.TAB)


def socket_request(services, request):
    """One request on kalvenord's local socket; its answer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(os.path.join(services.scratch, 'kalvenord.sock'))
        s.sendall((json.dumps(request) + '\n').encode())
        data = b''
        while not data.endswith(b'\n'):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data.decode())


def hours_ahead(hours):
    """The local wall-clock time (HH:MM) that many hours from now, on a
    quarter hour."""
    t = time.localtime(time.time() + hours * 3600)
    return '%02d:%02d' % (t.tm_hour, t.tm_min // 15 * 15)


def add_timer(browser, days, kind, at, minutes=None, target=None):
    """A timer through the card's form, as a user fills it in."""
    Select(element(browser, 'timer-days')).select_by_value(days)
    click(browser, 'timer-kind-' + kind)
    browser.execute_script('arguments[0].value = arguments[1]', element(browser, 'timer-time'), at)
    if minutes is not None:
        field = element(browser, 'timer-for' if kind == 'at' else 'timer-keep')
        field.send_keys(Keys.CONTROL, 'a')
        field.send_keys(str(minutes))
    field = element(browser, 'timer-target')
    field.send_keys(Keys.CONTROL, 'a')
    field.send_keys(Keys.DELETE)
    if target is not None:
        field.send_keys(str(target))
    click(browser, 'timer-add-button')


def timer_rows(browser):
    return browser.execute_script(
        "return [...document.querySelectorAll('#timer-list li.timer')].map(li => [li.dataset.id, li.textContent]);")


def timer_checks(checks, browser, services):
    """Two timers added through the card, both listed with their next starts;
    the next ready-by's planned start with its reason; the last automatic
    start's line."""
    checks.check(wait_for(browser, lambda d: 'No timers.' in text(d, 'timer-list')) is not None,
                 'the timers\' card lists no timers at first', text(browser, 'timer-list'))
    # Hours away from now, so that neither starts during the test.
    at, ready = hours_ahead(10), hours_ahead(6)
    add_timer(browser, 'daily', 'at', at, minutes=30)
    row = wait_for(browser, lambda d: [r for r in timer_rows(d) if at in r[1]] or None)
    checks.check(row is not None and 'next start ' in row[0][1],
                 'a timer added on the card is listed with its next start', str(timer_rows(browser)))
    add_timer(browser, 'mon-fri', 'ready', ready, minutes=15, target=21)
    rows = wait_for(browser, lambda d: len(timer_rows(d)) == 2 and timer_rows(d) or None)
    checks.check(rows is not None and 'ready by ' + ready in rows[1][1] and 'next start ' in rows[1][1],
                 'a ready-by timer added on the card is listed with its next start', str(timer_rows(browser)))
    listed = socket_request(services, {'request': 'timer'})['timers']['timers']
    checks.check(len(listed) == 2 and listed[0].get('at') == at and listed[0].get('for') == '30min'
                 and listed[1].get('ready_by') == ready and listed[1].get('target') == 21,
                 'the service holds the two timers as the card gave them', json.dumps(listed))
    add_timer(browser, 'daily', 'at', at, minutes=30)
    refused = wait_for(browser, lambda d: text(d, 'timer-error') or None)
    checks.check(refused is not None and 'overlaps' in refused and len(timer_rows(browser)) == 2,
                 'a timer that overlaps another is refused on the card with the service\'s reason', repr(refused))
    planned = text(browser, 'timer-ready')
    checks.check(planned.startswith('Next ready by %s: starts ' % ready) and ' min' in planned,
                 'the next ready-by\'s planned start is shown with its reason', planned)
    last = text(browser, 'last-start-text')
    result = state_value(browser, 'automatic_start', 'result')
    checks.check(last.startswith('Last automatic start: ') and text(browser, 'last-start-result') == result,
                 'the last automatic start\'s line is shown', '%s / %s' % (last, result))


def timer_changes(checks, browser, services):
    """The first timer switched off, then removed."""
    first = timer_rows(browser)[0][0]
    click(browser, 'timer-switch-' + first)
    off = wait_for(browser, lambda d: d.find_element(By.ID, 'timer-switch-' + first)
                   .get_attribute('aria-pressed') == 'false' or None)
    checks.check(off is not None and text(browser, 'timer-next-' + first) == 'off',
                 'a timer switched off on the card shows it', text(browser, 'timer-next-' + first))
    listed = socket_request(services, {'request': 'timer'})['timers']['timers']
    checks.check([t['on'] for t in listed if str(t['id']) == first] == [False]
                 and [t['next_start'] for t in listed if str(t['id']) == first] == [None],
                 'the service has the timer off, with no next start', json.dumps(listed))
    click(browser, 'timer-remove-' + first)
    wait_for(browser, lambda d: d.find_element(By.ID, 'confirm').is_displayed(), 5)
    click(browser, 'confirm-ok')
    gone = wait_for(browser, lambda d: len(timer_rows(d)) == 1 and first not in [r[0] for r in timer_rows(d)] or None)
    checks.check(gone is not None, 'a timer removed on the card is gone from the list', str(timer_rows(browser)))
    listed = socket_request(services, {'request': 'timer'})['timers']['timers']
    checks.check(len(listed) == 1 and str(listed[0]['id']) != first, 'the service removed it', json.dumps(listed))

    # Frost protection: on with its limit (below the cabin: nothing starts), off.
    click(browser, 'frost-on')
    field = element(browser, 'frost-below')
    field.send_keys(Keys.CONTROL, 'a')
    field.send_keys('4')
    field.send_keys(Keys.TAB)
    on = wait_for(browser, lambda d: state_value(d, 'frost', 'on') is True
                  and state_value(d, 'frost', 'below') == 4 or None, 10)
    checks.check(on is not None and browser.find_element(By.ID, 'frost-on').get_attribute('aria-pressed') == 'true',
                 'frost protection turned on with a limit on the card reaches the service',
                 str(state_value(browser, 'frost')))
    checks.check(text(browser, 'frost-reason') != '', 'frost protection\'s reason is shown')
    click(browser, 'frost-off')
    off = wait_for(browser, lambda d: state_value(d, 'frost', 'on') is False or None, 10)
    checks.check(off is not None and text(browser, 'frost-condition') == 'off',
                 'frost protection turned off on the card shows it', text(browser, 'frost-condition'))

    # The interlock, set and cleared through the socket, shows on the card.
    checks.check(not visible(browser, 'interlock-line'), 'no interlock line while it is clear')
    socket_request(services, {'request': 'interlock', 'active': True})
    shown = wait_for(browser, lambda d: visible(d, 'interlock-line') and text(d, 'interlock-text') or None, 10)
    checks.check(shown is not None and shown.startswith('active (socket'),
                 'an active interlock shows on the card with who set it', repr(shown))
    socket_request(services, {'request': 'interlock', 'active': False})
    cleared = wait_for(browser, lambda d: not visible(d, 'interlock-line') or None, 10)
    checks.check(cleared is not None, 'a cleared interlock leaves the card')


def line_checks(checks, browser, services):
    """The line to the heater: the last minute's counts and the last error,
    as the service's diagnostics have them, the port as the block's
    tooltip; a heater that falls silent shows unanswered transactions at the
    page's next ask (every 10 s), without a reload."""
    counts = re.compile(r'Last minute: (\d+) answered, (\d+) unanswered, \d+ damaged, (1 retry|(0|[2-9]|\d\d+) retries)')

    def shown(d):
        return counts.fullmatch(text(d, 'line-counts'))

    answered = wait_for(browser, lambda d: (shown(d) and int(shown(d).group(1)) > 0) or None)
    checks.check(answered is not None, 'the line to the heater shows the last minute\'s answered transactions',
                 text(browser, 'line-counts'))
    error = text(browser, 'line-error')
    checks.check(error != '' and error != '\u2014', 'the line\'s last error is shown (or none)', repr(error))
    port = socket_request(services, {'request': 'diagnostics'})['diagnostics']['port']
    title = browser.find_element(By.ID, 'line').get_attribute('title')
    checks.check(port != '' and title == 'Port ' + port, 'the line names the service\'s port',
                 '%r / %r' % (title, port))
    services.sim.send_signal(signal.SIGUSR2)
    unanswered = wait_for(browser, lambda d: (shown(d) and int(shown(d).group(2)) > 0) or None, 30)
    checks.check(unanswered is not None, 'a silent heater shows as unanswered on the line without a reload',
                 text(browser, 'line-counts'))
    services.sim.send_signal(signal.SIGUSR1)
    back = wait_for(browser, lambda d: text(d, 'connected') == 'connected' or None, 30)
    checks.check(back is not None, 'the heater answers again after the line\'s check', text(browser, 'connected'))


def page_checks(checks, browser, services, out_dirs):
    """The checks, on a browser already started, against the running
    services."""
    url, sim_log, sim = services.url, services.sim_log, services.sim
    browser.get(url + '/')

    # --- logging in
    checks.check(wait_for(browser, lambda d: visible(d, 'login-view')) is not None,
                 'a password is configured: the page asks for it')
    checks.check(not visible(browser, 'main-view'), 'nothing of the heater is shown before logging in')
    browser.find_element(By.ID, 'password').send_keys('not the password' + Keys.ENTER)
    error = wait_for(browser, lambda d: text(d, 'login-error') or None)
    checks.check(error == 'wrong password', 'a wrong password shows the service\'s error', repr(error))
    field = browser.find_element(By.ID, 'password')
    field.clear()
    field.send_keys(PASSWORD + Keys.ENTER)
    checks.check(wait_for(browser, lambda d: visible(d, 'main-view')) is not None,
                 'the right password opens the page', text(browser, 'login-error'))
    checks.check(wait_for(browser, lambda d: text(d, 'mode') == 'STOP') is not None,
                 'the mode is shown by its name: STOP', text(browser, 'mode'))
    checks.check(wait_for(browser, lambda d: text(d, 'connected') == 'connected') is not None,
                 'the heater is shown connected', text(browser, 'connected'))
    checks.check(visible(browser, 'logout'), 'a logout button is there')
    volts = text(browser, 'voltage')
    checks.check(re.fullmatch(r'\d+\.\d\d', volts) is not None, 'the voltage has two decimals', volts)
    battery = text(browser, 'battery-text')
    checks.check(battery.startswith('ok:'), 'the battery guard\'s text is shown', battery)
    checks.check(text(browser, 'thermostat-reason') != '', 'the thermostat\'s reason is shown')

    # --- live readings: the cabin cools toward the ambient air
    first = text(browser, 'temperature')
    moved = wait_for(browser, lambda d: (text(d, 'temperature') not in (first, '—')) or None, 40)
    checks.check(moved is not None, 'the temperature changes on the page without a reload',
                 'stayed %s' % first)

    # --- the settings come from /api/meta, with their ranges
    run_time = browser.find_element(By.ID, 'set-run-time')
    checks.check(run_time.get_attribute('min') == '0' and run_time.get_attribute('max') == '99',
                 'run-time\'s range is the one the service gives',
                 '%s..%s' % (run_time.get_attribute('min'), run_time.get_attribute('max')))
    hz = text(browser, 'extra-fuel-kindling')
    checks.check(re.fullmatch(r'\d+\.\d\d Hz', hz) is not None, 'a fuel pump period shows its frequency', hz)

    # --- a setting reaches the heater, and the answer is shown
    # 70 × 10 ms is 1.43 Hz (60 if the heater holds 70 already).
    held = browser.find_element(By.ID, 'set-fuel-burning1').get_attribute('value')
    value = 60 if held == '70' else 70
    mark = sim_log.mark()
    set_setting(browser, 'fuel-burning1', value)
    sent = wait_for(browser, lambda d: sim_log.received_since(mark, frame_hex(65, value) + ' .. 0d SetFuelBurning1')
                    or None, 15)
    checks.check(sent is not None, 'a setting changed on the page reaches the heater (its frame is in the '
                 'simulator\'s log)', '\n'.join(sim_log.lines()[mark:][-10:]))
    checks.check(wait_for(browser, lambda d: text(d, 'extra-fuel-burning1') == hertz(value)) is not None,
                 'the page shows the answered fuel pump period as %s' % hertz(value),
                 text(browser, 'extra-fuel-burning1'))
    checks.check(browser.find_element(By.ID, 'set-fuel-burning1').get_attribute('value') == str(value),
                 'the field holds the value the heater answered')

    mark = sim_log.mark()
    click(browser, 'cabin-fan-above-50')
    sent = wait_for(browser, lambda d: sim_log.received_since(mark, r'SetCabinFanMode') or None, 15)
    checks.check(sent is not None, 'the cabin fan set on the page reaches the heater')
    checks.check(wait_for(browser, lambda d: d.find_element(By.ID, 'cabin-fan-above-50')
                          .get_attribute('aria-pressed') == 'true') is not None,
                 'the cabin fan shows the heater\'s answer')

    # --- RESTORE FACTORY asks first (the heater stopped: it would be taken),
    # and Cancel sends nothing
    mark = sim_log.mark()
    click(browser, 'restore-factory')
    checks.check(wait_for(browser, lambda d: d.find_element(By.ID, 'confirm').is_displayed(), 5) is not None,
                 'RESTORE FACTORY asks first')
    click(browser, 'confirm-cancel')
    time.sleep(1.5)
    checks.check(not sim_log.received_since(mark, 'RestoreFactory|SetFactory|Factory'),
                 'RESTORE FACTORY cancelled sends nothing to the heater',
                 '\n'.join(sim_log.received_since(mark, 'Factory')))
    click(browser, 'restore-factory')
    wait_for(browser, lambda d: d.find_element(By.ID, 'confirm').is_displayed(), 5)
    click(browser, 'confirm-ok')
    checks.check(wait_for(browser, lambda d: sim_log.received_since(mark, 'RestoreFactory') or None, 15) is not None,
                 'RESTORE FACTORY confirmed reaches the heater')
    # The answer holds every setting as the heater then has it: the
    # simulator's factory fuel-burning1 is 45.
    checks.check(wait_for(browser, lambda d: d.find_element(By.ID, 'set-fuel-burning1')
                          .get_attribute('value') == '45', 15) is not None,
                 'the page shows the factory settings the heater answered',
                 browser.find_element(By.ID, 'set-fuel-burning1').get_attribute('value'))

    # --- START: KINDLING
    browser.execute_script(WATCH_MODE)
    click(browser, 'start')
    kindling = wait_for(browser, lambda d: 'KINDLING' in d.execute_script('return window.__modes'), 20)
    checks.check(kindling is not None, 'START shows KINDLING',
                 str(browser.execute_script('return window.__modes')))

    # --- a refused request shows its reason
    click(browser, 'write-config')
    dialog_open = wait_for(browser, lambda d: d.find_element(By.ID, 'confirm').is_displayed(), 5)
    checks.check(dialog_open is not None, 'WRITE CONFIG asks first')
    browser.find_element(By.ID, 'confirm-ok').click()
    refused = wait_for(browser, lambda d: text(d, 'settings-error') or None, 15)
    checks.check(refused is not None and 'refused' in refused and 'write-config' in refused,
                 'WRITE CONFIG while the heater runs shows why it was refused', repr(refused))
    problem = wait_for(browser, lambda d: 'refused' in text(d, 'problems') or None, 10)
    checks.check(problem is not None, 'the refusal also comes as a problem event into the messages')

    # --- the temperature rises while it burns; the chart
    click(browser, css='button.range[data-range="day"]')
    time.sleep(0.5)
    click(browser, css='button.range[data-range="hour"]')
    drawn = wait_for(browser, lambda d: d.execute_script(
        'const c = window.kalvenor && window.kalvenor.chart; return c ? c.data.datasets.length : 0') or None, 15)
    checks.check(drawn == 3, 'the chart has temperature, voltage and mode', str(drawn))
    # The history the service kept (none before it kept any), then the
    # readings the page has seen since.
    points = browser.execute_script('return window.kalvenor.chart.data.datasets[0].data.length')
    checks.check(points > 0, 'the chart holds temperature points', str(points))
    pixels = browser.execute_script(CANVAS_DRAWN)
    checks.check(pixels > 1000, 'the chart is drawn on its canvas', '%d pixels' % pixels)

    # --- nothing but the service itself, and no Content-Security-Policy breach
    origins = browser.execute_script(
        "return performance.getEntriesByType('resource').map(e => new URL(e.name).origin)"
        ".concat([location.origin])")
    others = sorted(set(o for o in origins if o != url))
    checks.check(not others, 'every request went to the service itself', ', '.join(others))

    # --- the timers' card (the screenshots below show its two timers)
    timer_checks(checks, browser, services)

    # --- phone and desktop
    layouts = {}
    for name, width, height, mobile in (('phone', 390, 844, True), ('desktop', 1280, 900, False)):
        viewport(browser, width, height, mobile)
        browser.execute_script('window.scrollTo(0, 0)')
        layouts[name] = browser.execute_script("""
            const cols = getComputedStyle(document.getElementById('main-view')).gridTemplateColumns.split(' ').length;
            const small = [...document.querySelectorAll('button')].filter(b => b.offsetParent !== null
                && !b.closest('dialog') && b.getBoundingClientRect().height < 44).map(b => b.textContent);
            const spill = [];
            for (const card of document.querySelectorAll('#main-view .card')) {
              const edge = card.getBoundingClientRect().right - parseFloat(getComputedStyle(card).paddingRight);
              for (const e of card.querySelectorAll('*'))
                if (e.offsetParent !== null && e.getBoundingClientRect().right > edge + 0.5)
                  spill.push(e.id || e.className || e.tagName);
            }
            return {cols, small, spill, scroll: document.documentElement.scrollWidth};""")
        for folder in out_dirs:
            browser.save_screenshot(os.path.join(folder, 'web-%s.png' % name))
    phone, desktop = layouts['phone'], layouts['desktop']
    checks.check(phone['cols'] == 1, 'at 390 px the page is one column', str(phone['cols']))
    checks.check(phone['scroll'] <= 390, 'at 390 px nothing scrolls sideways', str(phone['scroll']))
    checks.check(not phone['small'], 'at 390 px every button is a large touch target', str(phone['small']))
    for name, layout in layouts.items():
        checks.check(not layout['spill'], 'on a %s nothing sticks out of its card' % name, str(layout['spill'][:10]))
    checks.check(desktop['cols'] >= 2, 'at 1280 px the page is a grid', str(desktop['cols']))

    # --- STOP, then logging out
    click(browser, 'stop')
    stopped = wait_for(browser, lambda d: text(d, 'mode') in ('BLOWING', 'STOP') or None, 20)
    checks.check(stopped is not None, 'STOP stops the heater', text(browser, 'mode'))

    # --- the thermostat: heat, a step up of its target, off again
    click(browser, 'thermostat-heat')
    checks.check(wait_for(browser, lambda d: d.find_element(By.ID, 'thermostat-heat')
                          .get_attribute('aria-pressed') == 'true') is not None,
                 'the thermostat turned to heat shows it')
    target = element(browser, 'thermostat-target')
    before, step = float(target.get_attribute('value')), float(target.get_attribute('step') or 1)
    click(browser, css='button.step[data-for="thermostat-target"][data-dir="1"]')
    answered = wait_for(browser, lambda d: state_value(d, 'thermostat', 'target') == before + step or None, 10)
    checks.check(answered is not None, 'a step up of the target reaches the thermostat',
                 '%s + %s: %s' % (before, step, state_value(browser, 'thermostat', 'target')))
    click(browser, 'thermostat-off')
    checks.check(wait_for(browser, lambda d: d.find_element(By.ID, 'thermostat-off')
                          .get_attribute('aria-pressed') == 'true') is not None,
                 'the thermostat turned off shows it')

    # --- a timer switched off and removed; frost protection
    timer_changes(checks, browser, services)

    # --- the line to the heater
    line_checks(checks, browser, services)

    # --- the heater falls silent, and answers again
    sim.send_signal(signal.SIGUSR2)
    silent = wait_for(browser, lambda d: text(d, 'connected').startswith('not connected') or None, 30)
    checks.check(silent is not None, 'a heater that does not answer is shown not connected',
                 text(browser, 'connected'))
    sim.send_signal(signal.SIGUSR1)
    back = wait_for(browser, lambda d: text(d, 'connected') == 'connected' or None, 30)
    checks.check(back is not None, 'and connected again when it answers', text(browser, 'connected'))

    csp = [e['message'] for e in browser.get_log('browser')
           if 'Content Security Policy' in e['message'] or 'Content-Security-Policy' in e['message']]
    checks.check(not csp, 'the browser reported no Content-Security-Policy violation', '\n'.join(csp))

    click(browser, 'logout')
    checks.check(wait_for(browser, lambda d: visible(d, 'login-view')) is not None,
                 'logging out shows the login form again')
    browser.get(url + '/')
    checks.check(wait_for(browser, lambda d: visible(d, 'login-view')) is not None,
                 'after logging out a reload asks for the password')

    # --- the service goes away and comes back
    login(browser)
    checks.check(wait_for(browser, lambda d: text(d, 'link') == 'connected') is not None,
                 'logged in again', text(browser, 'link'))
    status = services.stop_service()
    checks.check(status == 0, 'kalvenord ends with status 0 at SIGTERM while a page watches', str(status))
    gone = wait_for(browser, lambda d: text(d, 'link') == 'not connected' or None, 15)
    checks.check(gone is not None and text(browser, 'connected').startswith('not connected'),
                 'the page shows not connected while the service is away', text(browser, 'connected'))
    services.start_service()
    # A new service knows no session: the page asks for the password again.
    again = wait_for(browser, lambda d: visible(d, 'login-view') or None, 30)
    checks.check(again is not None, 'a restarted service has the page ask for the password again')
    login(browser)
    checks.check(wait_for(browser, lambda d: text(d, 'link') == 'connected' or None, 20) is not None,
                 'and after logging in the page is live again', text(browser, 'link'))


def main():
    parser = argparse.ArgumentParser(description='kalvenord\'s web page in a headless browser')
    parser.add_argument('--out', default='.', help='where the screenshots go (default: here)')
    parser.add_argument('--docs', action='store_true',
                        help='also write the screenshots to docs/web-phone.png and docs/web-desktop.png')
    parser.add_argument('--keep', action='store_true', help='leave the scratch folder')
    args = parser.parse_args()

    bin_dir = os.environ.get('KALVENOR_BIN_DIR', os.path.join(SOURCE, 'build', 'bin'))
    out_dirs = [os.path.abspath(args.out)]
    if args.docs:
        out_dirs.append(os.path.join(SOURCE, 'docs'))
    for folder in out_dirs:
        os.makedirs(folder, exist_ok=True)

    scratch = tempfile.mkdtemp(prefix='kalvenor-browser-')
    checks = Checks()
    services = Services(bin_dir, scratch)
    browser = None
    try:
        services.start()
        browser = start_browser(os.path.join(scratch, 'chromium-profile'), CHROMIUM, CHROMEDRIVER)
        page_checks(checks, browser, services, out_dirs)
    except (RuntimeError, WebDriverException, OSError) as e:
        checks.check(False, 'the test ran to its end', str(e))
    finally:
        if browser is not None:
            browser.quit()
        services.stop()
        reports = services.sanitizer_reports()
        checks.check(not reports, 'kalvenord\'s log has no sanitizer report', '\n'.join(reports[:5]))
        if checks.failed:
            print('--- kalvenord\'s log:\n' + services.log_text()[-4000:])
        if args.keep:
            print('scratch folder kept: ' + scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)

    for folder in out_dirs:
        print('screenshots: %s' % ', '.join(os.path.join(folder, 'web-%s.png' % n) for n in ('phone', 'desktop')))
    if checks.failed:
        print('FAILED: %d of %d checks' % (len(checks.failed), len(checks.failed) + checks.passed))
        return 1
    print('all passed (%d checks)' % checks.passed)
    return 0


if __name__ == '__main__':
    sys.exit(main())
