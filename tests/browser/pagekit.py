"""The browser tests' kit: headless Chromium through Selenium, the station
page's server and gwsim gateways as child processes, and waits on the page.

Runs with Debian's /usr/bin/python3 and python3-selenium, Chromium and
chromedriver from Debian (as root Chromium needs --no-sandbox)."""

import faulthandler
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


STARTED = time.monotonic()


def log(text):
    """A line of the test's output, after the seconds since the test began:
    a failure seen once on a loaded machine shows where the time went."""
    print("[%6.1f] %s" % (time.monotonic() - STARTED, text), flush=True)


def fail(text):
    log("FAILED: " + text)
    raise AssertionError(text)


def check(condition, text):
    if not condition:
        fail(text)


class Process:
    """A child process whose output goes to a file, read for its ready line.
    With wait=False the caller waits for it later (is_ready), so that several
    start at once."""

    def __init__(self, name, argv, workdir, ready, timeout=90, env=None, wait=True):
        self.name = name
        self.ready = ready
        self.timeout = timeout
        self.out_path = os.path.join(workdir, name + ".out")
        self.out = open(self.out_path, "w+")
        log("starting %s: %s" % (name, " ".join(argv)))
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT, env=env,
                                     start_new_session=True)
        self.match = self.is_ready() if wait else None

    def is_ready(self):
        self.match = self.wait_for(self.ready, self.timeout)
        return self.match

    def text(self):
        with open(self.out_path) as f:
            return f.read()

    def wait_for(self, pattern, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = re.search(pattern, self.text(), re.M)
            if found:
                return found
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        fail("%s did not print /%s/ (status %s); its output:\n%s" % (self.name, pattern, self.proc.poll(), self.text()))

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def gwsim(source_dir, workdir, name, model="GWM0202", scenario=""):
    """A gwsim gateway; its address is .address ("10.213.N.2:6666")."""
    return gwsims(source_dir, workdir, [(name, model, scenario)])[0]


def gwsims(source_dir, workdir, boards):
    """gwsim gateways, one per (name, model, scenario), started all at once
    and then waited for: a board spends most of its start in its own shell
    and tools, so ten come up in little more than the time of one. Each has
    its address in .address. Should one not come up, those started are
    stopped."""
    sims = []
    try:
        for name, model, scenario in boards:
            argv = [os.path.join(source_dir, "sim", "gwsim"), "--model", model,
                    "--keep", os.path.join(workdir, name)]
            if scenario:
                path = os.path.join(workdir, name + ".scenario")
                with open(path, "w") as f:
                    f.write(scenario)
                argv += ["--scenario", path]
            sims.append(Process(name, argv, workdir, r"^gwsim: ready (\S+) ", timeout=90, wait=False))
        for sim in sims:
            sim.address = sim.is_ready().group(1)
    except BaseException:
        for sim in sims:
            sim.stop()
        raise
    log("ready: " + ", ".join("%s at %s" % (sim.name, sim.address) for sim in sims))
    return sims


# No call to the driver waits for ever: a Chromium that stops answering on a
# loaded machine fails the call, and the test says where, instead of
# holding its test until ctest kills it with nothing said.
RemoteConnection.set_timeout(120)


def chrome():
    options = Options()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1400,1000", "--no-first-run", "--disable-extensions"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(60)
    driver.set_script_timeout(30)
    return driver


def wait(driver, what, condition, timeout=60):
    """Polls `condition` until it holds. An element that went stale while it
    was read (the page drew it anew, as it does on every event) is read
    again at the next poll, not taken for a failure."""
    try:
        return WebDriverWait(driver, timeout, poll_frequency=0.1,
                             ignored_exceptions=(StaleElementReferenceException,)).until(lambda d: condition())
    except Exception:
        fail("waited %d s for %s" % (timeout, what))


# A gang card that only counts down (the button's) lasts until the last
# press, a few seconds, which a test polling over WebDriver on a loaded
# machine can miss entirely: the page itself notes every gang card it shows
# as the DOM changes, and the test reads the notes (window.gangSeen, by
# prompt id) when it likes. Per card: its kind, question and members, each
# state of its members in turn ("pressed,waiting"), and whether it ever
# showed a countdown and answer buttons.
GANG_WATCH = """
window.gangSeen = {};
const note = () => {
  for (const c of document.querySelectorAll('#gangs .gang')) {
    if (c.offsetParent === null) continue;
    const members = [...c.querySelectorAll('.member')].map((m) => [Number(m.dataset.slot), m.dataset.state]);
    const seen = window.gangSeen[c.dataset.prompt] ||= {kind: c.dataset.kind, question: '', members: [], states: [],
                                                         countdown: false, answers: false};
    seen.question = c.querySelector('.gang-question').textContent;
    seen.members = members.map(([slot]) => slot);
    const states = members.map(([, state]) => state).join(',');
    if (!seen.states.includes(states)) seen.states.push(states);
    seen.countdown ||= / s$/.test(c.querySelector('.gang-countdown').textContent);
    seen.answers ||= c.querySelector('.gang-answers').offsetParent !== null;
  }
};
new MutationObserver(note).observe(document.body, {subtree: true, childList: true, attributes: true,
                                                   characterData: true});
note();
"""


def gangs_seen(driver, kind):
    """The notes of GANG_WATCH on the gang cards of this kind."""
    return [g for g in driver.execute_script("return window.gangSeen").values() if g["kind"] == kind]


def card(driver, slot):
    return driver.find_element(By.ID, "slot-%d" % slot)


def state(driver, slot):
    """The card's state; a card drawn anew while it was read is read again."""
    for _ in range(50):
        try:
            return card(driver, slot).get_attribute("data-state")
        except StaleElementReferenceException:
            time.sleep(0.02)
    return card(driver, slot).get_attribute("data-state")


def post(url, body=None, token=None, content_type="application/json"):
    """A POST to the station; (status, reply as JSON or text)."""
    data = json.dumps(body or {}).encode()
    request = urllib.request.Request(url, data=data, method="POST", headers={"Content-Type": content_type})
    if token is not None:
        request.add_header("X-Gwtest-Token", token)
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, json.loads(reply.read() or b"{}")
    except urllib.error.HTTPError as error:
        text = error.read()
        try:
            return error.code, json.loads(text)
        except ValueError:
            return error.code, text


def get_json(url):
    with urllib.request.urlopen(url, timeout=10) as reply:
        return json.loads(reply.read())


def answer_prompt(driver, slot, yes, timeout=60):
    """Waits for the yes/no question on the slot's card and answers it;
    returns the question."""
    def open_question():
        prompt = card(driver, slot).find_element(By.CSS_SELECTOR, ".prompt")
        if prompt.is_displayed() and prompt.get_attribute("data-kind") != "press-button":
            button = prompt.find_element(By.CSS_SELECTOR, ".yes" if yes else ".no")
            if button.is_enabled():
                return prompt, button
        return None
    prompt, button = wait(driver, "a question on slot %d" % slot, open_question, timeout)
    question = prompt.find_element(By.CSS_SELECTOR, ".question").text
    prompt_id = prompt.get_attribute("data-prompt")
    log("slot %d asks: %s -> %s" % (slot, question, "yes" if yes else "no"))
    button.click()
    # Answered: that question leaves the card.
    wait(driver, "the answer to take", lambda: card(driver, slot).find_element(
        By.CSS_SELECTOR, ".prompt").get_attribute("data-prompt") != prompt_id, 30)
    return question


class Overran(Exception):
    """A test ran past its budget (GWTEST_TEST_BUDGET seconds)."""


def overran(signum, frame):
    # Where every thread was, then an exception where the test is: its
    # finally blocks stop its boards, browser and station, and the test
    # fails with a trace before ctest's time-out kills it with none.
    log("the test ran past its %s s; where it was:" % os.environ.get("GWTEST_TEST_BUDGET"))
    faulthandler.dump_traceback(all_threads=True)
    raise Overran("ran past its %s s" % os.environ.get("GWTEST_TEST_BUDGET"))


def main(tests):
    """Runs the named test functions (argv picks some), each given a fresh
    work directory; status 1 when one fails. With GWTEST_TEST_BUDGET set
    (ctest sets it a little under the test's time-out), a test that runs
    past it is failed with the place it was at."""
    chosen = sys.argv[1:] or list(tests)
    budget = int(os.environ.get("GWTEST_TEST_BUDGET", "0"))
    signal.signal(signal.SIGALRM, overran)
    failed = []
    for name in chosen:
        log("== " + name)
        signal.alarm(budget)
        try:
            tests[name]()
            log("ok " + name)
        except Exception as error:  # every failure is reported, the others still run
            log("FAILED %s: %r" % (name, error))
            log(traceback.format_exc().rstrip())  # the line that failed, for a failure seen once
            failed.append(name)
        finally:
            signal.alarm(0)
    if failed:
        log("failed: " + ", ".join(failed))
        sys.exit(1)


PAGE_STATE = """
const active = document.activeElement;
return JSON.stringify({
  link: document.getElementById('link') ? document.getElementById('link').textContent : null,
  active: active ? active.tagName + '.' + active.className : null,
  cards: [...document.querySelectorAll('.card')].map((c) => [c.id, c.dataset.state, c.innerText]),
  gangs: [...document.querySelectorAll('#gangs .gang')].map((g) => [g.dataset.prompt, g.dataset.kind, g.innerText]),
});
"""


def page_state(driver):
    """What the page shows now, in one line: for the log of a failure seen
    once on a loaded machine."""
    try:
        return driver.execute_script(PAGE_STATE)
    except Exception as error:  # the page itself may be what broke
        return "(the page could not be read: %r)" % error


def screen(driver, width, height):
    """The page as a panel of width x height CSS pixels shows it (a station's
    800 x 480 touch screen): the viewport itself, not the window around it."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
    size = driver.execute_script("return [window.innerWidth, window.innerHeight];")
    check(size == [width, height], "the viewport is %dx%d: %r" % (width, height, size))


IN_VIEW = """
const r = arguments[0].getBoundingClientRect();
return {top: r.top, bottom: r.bottom, left: r.left, right: r.right, height: innerHeight, width: innerWidth,
        inside: r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth};
"""


def in_view(driver, element):
    """Where the element is on the screen, and whether it is whole inside it
    ({"inside": True, "top": ..., "bottom": ..., "height": the screen's})."""
    return driver.execute_script(IN_VIEW, element)


def screenshot(driver, build_dir, name):
    """Saves the page as a test artifact in the build tree; prints where."""
    folder = os.path.join(build_dir, "tests", "browser", "artifacts")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    driver.save_screenshot(path)
    log("screenshot: " + path)
    return path


def workdir(build_dir, name):
    base = os.path.join(build_dir, "tests", "browser", "work")
    os.makedirs(base, exist_ok=True)
    return tempfile.mkdtemp(prefix=name + "-", dir=base)
