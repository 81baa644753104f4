"""`gwtest serve` in headless Chromium against gwsim gateways: two slots
started on the page, the LED questions answered by touch (one No), the
finished cards, the history and the records; two gateways started together
and asked about as a gang, on one card, by touch and by a barcode scanner's
keys; labels scanned into the cards (gwtest serve --scan); a proven unit's
label previewed on its card and printed through a printer that was away,
then printed again with a reason; a gateway dropped mid-plan; a POST
without the token.

The plan is cut short with --only (a GWM0202's whole plan takes over a
minute): the identity tests, the button, and the LEDs the operator judges."""

import json
import os
import re
import signal
import socket
import subprocess
import sqlite3
import threading
import time
import urllib.request

import pagekit
from pagekit import By, check, log, wait
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

BUILD = os.environ["GWTEST_BUILD_DIR"]
SOURCE = os.environ["GWTEST_SOURCE_DIR"]
GWTEST = os.environ["GWTEST_BIN"]
os.environ["GWSIM_BUILD"] = BUILD  # gwsim runs this tree's service and board


def serve(work, slots, only=None, token=None, extra=()):
    """gwtest serve on a free port of 127.0.0.1; .url is its page."""
    slots_file = os.path.join(work, "slots")
    with open(slots_file, "w") as f:
        f.write("# the browser test's gateways\n")
        for address, label in slots:
            f.write("%s %s\n" % (address, label))
    argv = [GWTEST, "serve", "--listen", "127.0.0.1:0", "--records", os.path.join(work, "records"),
            "--slots", slots_file, "--station", "browser"] + list(extra)
    if only:
        argv += ["--only", only]
    if token:
        # As the station service is given it: in a file only its user reads.
        token_file = os.path.join(work, "token")
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(token + "\n")
        argv += ["--token-file", token_file]
    station = pagekit.Process("serve", argv, work, r"the station page is at (http://\S+)", timeout=30)
    station.url = station.match.group(1)
    return station


def open_questions(driver):
    """The yes/no questions on the page now: (slot, prompt id, question)."""
    found = []
    for card in driver.find_elements(By.CSS_SELECTOR, ".card"):
        prompt = card.find_element(By.CSS_SELECTOR, ".prompt")
        if prompt.is_displayed() and prompt.get_attribute("data-kind") != "press-button":
            yes = prompt.find_element(By.CSS_SELECTOR, ".yes")
            if yes.is_enabled():
                found.append((int(card.get_attribute("data-slot")), prompt.get_attribute("data-prompt"),
                              prompt.find_element(By.CSS_SELECTOR, ".question").text, prompt))
    return found


def answer_until(driver, decide, done, timeout=120):
    """Answers every question as decide(slot, question) says, until done()."""
    answered = []
    deadline = time.time() + timeout
    while not done():
        check(time.time() < deadline, "not done in %d s; answered %r; the cards: %r" % (
            timeout, answered, [c.text for c in driver.find_elements(By.CSS_SELECTOR, ".card")]))
        for slot, prompt_id, question, prompt in open_questions(driver):
            if (slot, prompt_id) in [(a[0], a[1]) for a in answered]:
                continue
            yes = decide(slot, question)
            log("slot %d asks: %s -> %s" % (slot, question, "yes" if yes else "no"))
            prompt.find_element(By.CSS_SELECTOR, ".yes" if yes else ".no").click()
            answered.append((slot, prompt_id, question, yes))
        time.sleep(0.1)
    return answered


def test_two_gateways_answered_on_the_page():
    work = pagekit.workdir(BUILD, "station")
    sims = pagekit.gwsims(SOURCE, work, [("gw-a", "GWM0202", ""), ("gw-b", "GWM0202", "")])
    station = serve(work, [(sims[0].address, "A1"), (sims[1].address, "B1")], "mac,model,button,led-power,led-error")
    driver = pagekit.chrome()
    try:
        driver.get(station.url)
        wait(driver, "two idle cards", lambda: len(driver.find_elements(By.CSS_SELECTOR, ".card")) == 2 and
             pagekit.state(driver, 0) == "idle" and pagekit.state(driver, 1) == "idle")
        for slot in (0, 1):
            pagekit.card(driver, slot).find_element(By.CSS_SELECTOR, ".start").click()
        wait(driver, "both running", lambda: pagekit.state(driver, 0) == "running" and
             pagekit.state(driver, 1) == "running", 30)

        def decide(slot, question):
            return not (slot == 0 and "power" in question)

        answers = answer_until(driver, decide, lambda: pagekit.state(driver, 0) in ("pass", "fail") and
                               pagekit.state(driver, 1) in ("pass", "fail"))
        check(len(answers) == 4, "two LED questions per gateway: %r" % answers)
        check(pagekit.state(driver, 0) == "fail", "slot 0 fails")
        check(pagekit.state(driver, 1) == "pass", "slot 1 passes")
        failures = pagekit.card(driver, 0).find_element(By.CSS_SELECTOR, ".failures").text
        check("led-power" in failures, "the failed card names the LED test: " + failures)
        for slot in (0, 1):
            text = pagekit.card(driver, slot).text
            check("GWM0202" in text and "02:47:57:02:02:" in text, "the card shows model and MAC: " + text)
            check("5 of 5 tests" in text, "every test done: " + text)
        pagekit.screenshot(driver, BUILD, "two-slots-finished.png")

        # The history view counts both units, links their records.
        driver.find_element(By.ID, "tab-history").click()
        wait(driver, "the history", lambda: driver.find_element(By.ID, "h-units").text == "2", 30)
        check(driver.find_element(By.ID, "h-yield").text == "50 %", "one unit of two passed the first time: " +
              driver.find_element(By.ID, "h-yield").text)
        check(driver.find_element(By.ID, "h-final").text == "50 %", "one unit of two passed in the end: " +
              driver.find_element(By.ID, "h-final").text)
        rows = driver.find_elements(By.CSS_SELECTOR, "#runs tbody tr")
        check(len(rows) == 2, "two runs listed")
        bars = driver.find_elements(By.CSS_SELECTOR, "#chart svg rect.bar-pass")
        check(len(bars) == 5, "a bar per test: %d" % len(bars))
        failing = driver.find_element(By.ID, "failing").text
        check("led-power" in failing, "the most failing tests: " + failing)
        # Read in one go: the view is drawn anew when the records change.
        links = driver.execute_script(
            "return [...document.querySelectorAll(\"#runs a[href^='/records/']\")].map((a) => a.href);")
        check(links, "the runs link their records")
        for href in links:
            with urllib.request.urlopen(href, timeout=10) as reply:
                check(reply.status == 200, "record link " + href)
        # One unit's history, by the MAC of the failed one.
        mac = pagekit.get_json(station.url + "api/slots")["slots"][0]["mac"]
        driver.find_element(By.ID, "unit-mac").send_keys(mac.upper())
        driver.find_element(By.CSS_SELECTOR, "#unit-form button").click()
        wait(driver, "the unit's history", lambda: "operator: no" in driver.find_element(By.ID, "unit").text, 30)
        pagekit.screenshot(driver, BUILD, "history.png")
    finally:
        driver.quit()
        station.stop()
        for sim in sims:
            sim.stop()

    # The records hold the answers.
    db = sqlite3.connect(os.path.join(work, "records", "records.db"))
    rows = db.execute("SELECT r.label, s.name, s.outcome, s.operator_answer, s.operator_ms FROM results s "
                      "JOIN runs r ON r.id = s.run_id WHERE s.name LIKE 'led-%' AND s.outcome != 'skipped' "
                      "ORDER BY r.label, s.name").fetchall()
    log("records: %r" % rows)
    got = [(label, name, outcome, answer) for label, name, outcome, answer, _ in rows]
    check(got == [("A1", "led-error", "pass", "yes"), ("A1", "led-power", "fail", "no"),
                  ("B1", "led-error", "pass", "yes"), ("B1", "led-power", "pass", "yes")], "records: %r" % got)
    check(all(ms is not None and ms >= 0 for *_, ms in rows), "each answer's time is recorded")
    with open(os.path.join(work, "records", "records.jsonl")) as f:
        lines = [json.loads(line) for line in f if line.strip()]
    answers = sorted((line.get("name"), line.get("operator_answer")) for line in lines
                     if str(line.get("name", "")).startswith("led-"))
    check(answers.count(("led-power", "no")) == 1 and answers.count(("led-power", "yes")) == 1,
          "records.jsonl holds the answers: %r" % answers)


def gang_cards(driver):
    """The gang cards shown now: {prompt id: card}. A card that went away
    while it was read (its question ended) is not among them."""
    cards = {}
    for card in driver.find_elements(By.CSS_SELECTOR, "#gangs .gang"):
        try:
            if card.is_displayed():
                cards[card.get_attribute("data-prompt")] = card
        except StaleElementReferenceException:
            continue
    return cards


# The gang cards as the page shows them, read in one round trip: on a
# loaded machine a read per element can take longer than the button's
# few seconds, and the question would be over before it was seen.
GANG_SNAPSHOT = """
return [...document.querySelectorAll('#gangs .gang')].filter((c) => c.offsetParent !== null).map((c) => ({
  id: c.dataset.prompt, kind: c.dataset.kind, question: c.querySelector('.gang-question').textContent,
  members: [...c.querySelectorAll('.member')].map((m) => [Number(m.dataset.slot), m.dataset.state])}));
"""


def member_tile(card, slot):
    return card.find_element(By.CSS_SELECTOR, ".member[data-slot='%d']" % slot)


def test_a_gang_of_two_answered_on_one_card():
    """Two GWM0101 started together: every operator test is one question on
    one card. B's button is pressed 6 s into the test, A's after 1 s: A shows
    pressed while B still waits. At the power LED, B is named dark with the
    scanner's keys (its label, Enter; then Enter alone confirms); the other
    questions by touch. B fails led-power, A passes."""
    work = pagekit.workdir(BUILD, "gang")
    sims = pagekit.gwsims(SOURCE, work, [("gw-a", "GWM0101", ""),
                                         ("gw-b", "GWM0101", "button.press_after = 6\n")])
    # A long gang wait: on a loaded machine the two still meet at every step.
    station = serve(work, [(sims[0].address, "A1"), (sims[1].address, "B1")], extra=["--gang-wait", "120"])
    driver = pagekit.chrome()
    try:
        driver.get(station.url)
        wait(driver, "two idle cards", lambda: len(driver.find_elements(By.CSS_SELECTOR, ".card")) == 2)
        driver.execute_script(pagekit.GANG_WATCH)
        driver.find_element(By.ID, "start-all").click()
        wait(driver, "both running", lambda: pagekit.state(driver, 0) == "running" and
             pagekit.state(driver, 1) == "running", 30)

        seen = {}  # prompt id -> (kind, question)
        shot_the_button = False
        deadline = time.time() + 180  # the dump below comes before ctest's 300 s
        while not (pagekit.state(driver, 0) in ("pass", "fail") and pagekit.state(driver, 1) in ("pass", "fail")):
            check(time.time() < deadline, "the runs did not end; questions seen: %r" % seen)
            # The button's question only counts down: watched (by the page's
            # notes, above), not answered; a screenshot if it is caught here.
            for gang in driver.execute_script(GANG_SNAPSHOT):
                states = [dict(gang["members"]).get(s) for s in (0, 1)]
                if gang["kind"] == "press-button" and states == ["pressed", "waiting"] and not shot_the_button:
                    shot_the_button = True
                    pagekit.screenshot(driver, BUILD, "gang-button.png")
            for prompt_id, card in gang_cards(driver).items():
                try:
                    kind = card.get_attribute("data-kind")
                    if kind == "press-button":
                        continue
                    question = card.find_element(By.CSS_SELECTOR, ".gang-question").text
                    members = [int(m.get_attribute("data-slot")) for m in card.find_elements(By.CSS_SELECTOR, ".member")]
                    if prompt_id in seen:
                        continue
                    seen[prompt_id] = (kind, question)
                    log("gang asks (%s): %s" % (kind, question))
                    check(members == [0, 1], "the question names both gateways: %r" % members)
                    check("[" not in question, "the card shows no terminal key hint: " + question)
                    # Each member's card says it is in the question above.
                    for slot in (0, 1):
                        prompt = pagekit.card(driver, slot).find_element(By.CSS_SELECTOR, ".prompt")
                        check("in-gang" in prompt.get_attribute("class") and
                              not prompt.find_element(By.CSS_SELECTOR, ".answers").is_displayed(),
                              "slot %d's card points to the gang card" % slot)
                    if "power" in question:
                        check(card.find_element(By.CSS_SELECTOR, ".gang-hint").text ==
                              "Tap the ones that stayed dark", "the LED hint")
                        check(card.find_element(By.CSS_SELECTOR, ".all").text == "All lit", "the all button")
                        # The scanner types into the focused field: a label
                        # not in the question is refused, B1 toggles B.
                        scan = driver.switch_to.active_element
                        check("scan" in (scan.get_attribute("class") or ""), "the card's field has the focus")
                        scan.send_keys("Z9" + Keys.ENTER)
                        wait(driver, "the typo to be refused", lambda: "not in this question" in card.find_element(
                            By.CSS_SELECTOR, ".scan-error").text, 10)
                        scan.send_keys("b1" + Keys.ENTER)
                        wait(driver, "B marked dark", lambda: member_tile(card, 1).get_attribute("data-state") == "no",
                             10)
                        check(member_tile(card, 0).get_attribute("data-state") == "yes", "A stays lit")
                        check(member_tile(card, 1).get_attribute("aria-pressed") == "true", "B's toggle is on")
                        pagekit.screenshot(driver, BUILD, "gang-led-power.png")
                        driver.switch_to.active_element.send_keys(Keys.ENTER)  # Enter alone confirms
                    elif "blink" in question:
                        check(card.find_element(By.CSS_SELECTOR, ".all").text == "All blinking", "the blink button")
                        # Tapped twice: back to blinking; Confirm answers yes for both.
                        member_tile(card, 0).click()
                        wait(driver, "A toggled", lambda: member_tile(card, 0).get_attribute("data-state") == "no", 10)
                        member_tile(card, 0).click()
                        wait(driver, "A toggled back", lambda: member_tile(card, 0).get_attribute("data-state") ==
                             "yes", 10)
                        card.find_element(By.CSS_SELECTOR, ".confirm").click()
                    else:
                        if "normal" in question:
                            check(card.find_element(By.CSS_SELECTOR, ".all").text == "All back to normal",
                                  "the restore button")
                        card.find_element(By.CSS_SELECTOR, ".all").click()
                except StaleElementReferenceException:
                    # The question ended while it was read. Said in the log:
                    # one still open here would never be answered.
                    log("stale while reading %s; the page: %s" % (prompt_id, pagekit.page_state(driver)))
                    continue
            time.sleep(0.1)

        noted = driver.execute_script("return window.gangSeen")
        saw_a_pressed_b_waiting = False
        for prompt_id, gang in noted.items():
            if gang["kind"] != "press-button":
                continue
            log("gang asked: %s (members' states: %s)" % (gang["question"], " / ".join(gang["states"])))
            seen[prompt_id] = (gang["kind"], gang["question"])
            check(gang["members"] == [0, 1], "the button gang names both: %r" % gang["members"])
            saw_a_pressed_b_waiting = saw_a_pressed_b_waiting or "pressed,waiting" in gang["states"]
        kinds = [kind for kind, _ in seen.values()]
        log("gang questions: %r" % list(seen.values()))
        check(kinds.count("press-button") == 1, "one button question for both: %r" % kinds)
        check(kinds.count("led-lit") == 3 and kinds.count("all-blinking") == 1 and kinds.count("all-restored") == 1,
              "one question per operator test, each for both: %r" % kinds)
        check(saw_a_pressed_b_waiting, "A showed pressed while B's press was still to come")
        check(pagekit.state(driver, 0) == "pass", "A passes: " + pagekit.card(driver, 0).text)
        check(pagekit.state(driver, 1) == "fail", "B fails: " + pagekit.card(driver, 1).text)
        failures = pagekit.card(driver, 1).find_element(By.CSS_SELECTOR, ".failures").text
        check(failures == "failed: led-power", "B fails the power LED only: " + failures)
        check(not gang_cards(driver), "no gang card is left")
        pagekit.screenshot(driver, BUILD, "gang-finished.png")
    except Exception:
        log("the page when it failed: " + pagekit.page_state(driver))
        pagekit.screenshot(driver, BUILD, "gang-failed.png")
        raise
    finally:
        driver.quit()
        station.stop()
        for sim in sims:
            sim.stop()

    db = sqlite3.connect(os.path.join(work, "records", "records.db"))
    rows = db.execute("SELECT r.label, s.outcome, s.operator_answer, s.operator_ms FROM results s "
                      "JOIN runs r ON r.id = s.run_id WHERE s.name = 'led-power' ORDER BY r.label").fetchall()
    log("records: %r" % rows)
    check([row[:3] for row in rows] == [("A1", "pass", "yes"), ("B1", "fail", "no")], "records: %r" % rows)
    check(rows[0][3] == rows[1][3], "one response time for the gang: %r" % rows)
    outcomes = dict(db.execute("SELECT label, outcome FROM runs").fetchall())
    check(outcomes == {"A1": "pass", "B1": "fail"}, "the runs: %r" % outcomes)


def drift_round(work, records, first, count, scenario="", also=()):
    """`count` GWM0101 boards with MACs 02:47:57:00:10:<first>..., their
    ping-host run once by gwtest run into `records`. The boards of `also`
    (name, scenario) come up with them and are returned, still running."""
    boards = [("u%d" % (first + i), "GWM0101", "eth0.mac = 02:47:57:00:10:%02x\n%s" % (first + i, scenario))
              for i in range(count)]
    sims = pagekit.gwsims(SOURCE, work, boards + [(name, "GWM0101", text) for name, text in also])
    kept = sims[count:]
    try:
        done = subprocess.run([GWTEST, "run", "--records", records, "--station", "drift", "--only", "ping-host",
                               "--operator", "unattended"] + [s.address for s in sims[:count]],
                              capture_output=True, text=True, timeout=120)
        check(done.returncode == 0, "gwtest run: %d\n%s%s" % (done.returncode, done.stdout, done.stderr))
    except BaseException:
        for sim in kept:
            sim.stop()
        raise
    finally:
        for sim in sims[:count]:
            sim.stop()
    log("units %d to %d tested" % (first, first + count - 1))
    return kept


LOCAL_TIME = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")


def history_figures(driver):
    """The History view's figures, read in one go."""
    return driver.execute_script("""
        const text = (id) => document.getElementById(id).textContent;
        return {units: text('h-units'), first: text('h-yield'), final: text('h-final'), retest: text('h-retest'),
                runs: text('h-runs'), nothing: document.getElementById('h-nothing').hidden ? '' : text('h-nothing'),
                times: [...document.querySelectorAll('#runs tbody time')].map((t) => t.textContent),
                overflow: document.getElementById('history').scrollWidth -
                          document.getElementById('history').clientWidth};""")


def test_a_retest_shows_its_final_yield_in_history():
    """One GWM0202 fails its power LED, is retested while the History view
    is open on the station's 800x480 screen, and passes: within 5 s of the
    retest's end the view's final yield is the one gwtest report gives, with
    no reload. Its times are local, to the second; yesterday had nothing."""
    work = pagekit.workdir(BUILD, "retest")
    records = os.path.join(work, "records")
    sim = pagekit.gwsim(SOURCE, work, "gw-r", "GWM0202")
    station = serve(work, [(sim.address, "R1")], "mac,model,led-power")
    driver = pagekit.chrome()
    try:
        pagekit.screen(driver, 800, 480)
        driver.get(station.url)
        wait(driver, "an idle card", lambda: pagekit.state(driver, 0) == "idle")
        pagekit.card(driver, 0).find_element(By.CSS_SELECTOR, ".start").click()
        pagekit.answer_prompt(driver, 0, yes=False)
        wait(driver, "the first run's end", lambda: pagekit.state(driver, 0) == "fail", 60)

        driver.find_element(By.ID, "tab-history").click()
        wait(driver, "the failed unit in the history", lambda: history_figures(driver)["final"] == "0 %", 10)
        figures = history_figures(driver)
        log("before the retest: %r" % figures)
        check(figures["units"] == "1" and figures["first"] == "0 %" and figures["runs"] == "1", "one unit failed")
        check(figures["times"] and all(LOCAL_TIME.match(t) for t in figures["times"]),
              "local times to the second: %r" % figures["times"])
        check(figures["overflow"] <= 0, "the view fits 800 pixels: %r" % figures["overflow"])

        # The retest, started and answered while the view stays open.
        status, reply = pagekit.post(station.url + "api/start-all")
        check(status in (200, 202), "start-all: %r %r" % (status, reply))

        def open_prompt():
            s = pagekit.get_json(station.url + "api/slots")["slots"][0]
            return s["prompt"]["id"] if s["prompt"] else None
        prompt = wait(driver, "the retest's LED question", open_prompt, 60)
        status, reply = pagekit.post(station.url + "api/answer", {"prompt": prompt, "yes": True})
        check(status == 200, "the answer: %r %r" % (status, reply))

        def slot_state():
            return pagekit.get_json(station.url + "api/slots")["slots"][0]["state"]
        wait(driver, "the retest's end", lambda: slot_state() in ("pass", "fail"), 60)
        ended = time.monotonic()
        check(slot_state() == "pass", "the retest passes")
        # The view within 5 s of the end; then the report, which reads the
        # records as they are (their writer commits a little after the run's
        # end, later still under the sanitizers), says the same.
        wait(driver, "the final yield of the retest", lambda: history_figures(driver)["final"] == "100 %",
             max(0.5, 5 - (time.monotonic() - ended)))
        log("the view's final yield 100 %%, %.1f s after the retest ended" % (time.monotonic() - ended))

        def report_final():
            report = subprocess.run([GWTEST, "report", "--records", records, "--json"], capture_output=True,
                                    text=True, timeout=60)
            check(report.returncode == 0, "gwtest report: %s" % report.stderr)
            return "%d %%" % round(json.loads(report.stdout)["final_yield"] * 100)
        wait(driver, "the report's final yield", lambda: report_final() == "100 %", 15)
        figures = history_figures(driver)
        check(figures["units"] == "1" and figures["first"] == "0 %" and figures["retest"] == "100 %" and
              figures["runs"] == "2", "one unit retested: %r" % figures)
        pagekit.screenshot(driver, BUILD, "history-retest.png")

        # A period with nothing in it says so and shows no empty figures.
        Select(driver.find_element(By.ID, "h-period")).select_by_value("yesterday")
        wait(driver, "yesterday's history", lambda: history_figures(driver)["nothing"] == "Nothing tested yesterday.",
             10)
        check(not driver.find_element(By.ID, "h-figures").is_displayed() and
              not driver.find_element(By.ID, "runs-section").is_displayed(), "no empty figures nor runs")
    except Exception:
        log("the page when it failed: " + pagekit.page_state(driver))
        raise
    finally:
        driver.quit()
        station.stop()
        sim.stop()


# The drifting mark shows only while ping-host runs (6 s here), which a test
# polling over WebDriver on a loaded machine can miss: the page notes it
# itself as the DOM changes.
DRIFT_WATCH = """
window.driftSeen = false;
const note = () => {
  const m = document.querySelector('#slot-0 .drifting');
  if (m !== null && !m.hidden) window.driftSeen = true;
};
new MutationObserver(note).observe(document.body, {subtree: true, childList: true, attributes: true});
note();
"""


def test_a_drift_flagged_on_the_report_and_the_page():
    """Twelve GWM0101 units whose ping-host takes its usual time, then two
    whose board answers 1.5 s late (gwsim's ping-host.delay_ms): gwtest
    report --spc, its baseline frozen before the late ones, flags ping-host
    drifting up; the page's History draws the chart with the late units
    marked, and a card running ping-host on a late board says "drifting"."""
    work = pagekit.workdir(BUILD, "drift")
    records = os.path.join(work, "records")
    drift_round(work, records, 0, 6)
    drift_round(work, records, 6, 6)
    cut = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(time.time() + 1))
    time.sleep(2)
    late = "ping-host.delay_ms = 1500\n"
    # The board for the page comes up with the last two units.
    sim = drift_round(work, records, 12, 2, late, also=[("late", "eth0.mac = 02:47:57:00:10:20\n" + late)])[0]
    station = None
    driver = None
    try:
        report = subprocess.run([GWTEST, "report", "--records", records, "--spc", "--baseline-to", cut],
                                capture_output=True, text=True, timeout=60)
        log(report.stdout)
        check(report.returncode == 0, "gwtest report: %d %s" % (report.returncode, report.stderr))
        check("GWM0101 ping-host duration, the line: 14 units" in report.stdout, "the chart of ping-host")
        # Which rule sees it first depends on the baseline's spread: on a
        # quiet machine a late unit is far beyond 3 sigma, on a loaded one
        # the baseline is wider and the EWMA sees the late units first. The
        # late units are the 13th and 14th (numbered from 0 on the report).
        check(re.search(r"drifting up from unit 1[23]: \d+\.\d+ s \((beyond-3-sigma|2-of-3-beyond-2-sigma|ewma)\)",
                        report.stdout),
              "ping-host flagged at a late unit")
        check("is kept in" in report.stderr, "the baseline kept: " + report.stderr)

        # The page: the chart, and the mark on a late board's card.
        station = serve(work, [(sim.address, "L1")], only="ping-host")
        driver = pagekit.chrome()
        driver.get(station.url)
        wait(driver, "one card", lambda: len(driver.find_elements(By.CSS_SELECTOR, ".card")) == 1)
        driver.execute_script(DRIFT_WATCH)
        driver.find_element(By.ID, "start-all").click()
        wait(driver, "the run's end", lambda: pagekit.state(driver, 0) in ("pass", "fail"), 120)
        check(pagekit.state(driver, 0) == "pass", "the late board passes: " + pagekit.page_state(driver))
        check(driver.execute_script("return window.driftSeen;"), "the drifting mark while ping-host ran")
        driver.find_element(By.ID, "tab-history").click()
        wait(driver, "ping-host's control chart", lambda: driver.find_elements(
            By.CSS_SELECTOR, ".spc-chart[data-test='ping-host'][data-measure='duration'] circle.spc-flag"), 30)
        # Read in one go: the history is drawn anew as runs end.
        chart = driver.execute_script("""
            const c = document.querySelector(".spc-chart[data-test='ping-host'][data-measure='duration']");
            return {text: c.innerText, limits: c.querySelectorAll('line.spc-limit').length,
                    flagged: [...c.querySelectorAll('circle.spc-flag')].map((p) => Number(p.dataset.index))};""")
        log("the chart: %r" % chart)
        check("drifting" in chart["text"] and "up from unit 1" in chart["text"], "the chart's flags")
        check(chart["limits"] == 2, "its 3-sigma limits")
        check(chart["flagged"] and min(chart["flagged"]) >= 12, "only late units marked")
        pagekit.screenshot(driver, BUILD, "drift-history.png")
    except Exception:
        if driver is not None:
            log("the page when it failed: " + pagekit.page_state(driver))
        raise
    finally:
        if driver is not None:
            driver.quit()
        if station is not None:
            station.stop()
        sim.stop()


def test_dropped_gateway_shows_unreachable_and_the_other_goes_on():
    work = pagekit.workdir(BUILD, "dropped")
    # Gateway A's Wi-Fi takes 25 s to come up, so its smart-config test is in
    # flight long enough to kill the gateway under it, however late the page
    # shows it.
    sims = pagekit.gwsims(SOURCE, work, [("gw-a", "GWM0202", "smartconfig.after = 25\n"),
                                         ("gw-b", "GWM0202", "")])
    station = serve(work, [(sims[0].address, "A1"), (sims[1].address, "B1")], "mac,model,smartconfig,led-power")
    driver = pagekit.chrome()
    try:
        driver.get(station.url)
        wait(driver, "two cards", lambda: len(driver.find_elements(By.CSS_SELECTOR, ".card")) == 2)
        driver.find_element(By.ID, "start-all").click()
        # B may reach its LED question first: answered yes meanwhile.
        answer_until(driver, lambda slot, question: True, lambda: "smart" in pagekit.card(driver, 0).find_element(
            By.CSS_SELECTOR, ".test-name").text.lower(), 60)
        log("dropping gateway A mid-plan (gwsim killed outright)")
        sims[0].stop(signal.SIGKILL)
        answer_until(driver, lambda slot, question: True,
                     lambda: pagekit.state(driver, 0) == "unreachable" and pagekit.state(driver, 1) == "pass")
        message = pagekit.card(driver, 0).find_element(By.CSS_SELECTOR, ".message").text
        log("gateway A's card says: " + message)
        pagekit.screenshot(driver, BUILD, "dropped-gateway.png")
    finally:
        driver.quit()
        station.stop()
        for sim in sims:
            sim.stop()
    db = sqlite3.connect(os.path.join(work, "records", "records.db"))
    outcomes = dict(db.execute("SELECT label, outcome FROM runs").fetchall())
    check(outcomes.get("B1") == "pass", "gateway B's run passed: %r" % outcomes)
    check(outcomes.get("A1") in ("connection-lost", "unreachable"), "gateway A's run: %r" % outcomes)


def test_a_post_without_the_token_is_refused():
    work = pagekit.workdir(BUILD, "token")
    # Nothing listens on port 9 of 127.0.0.1: the run that the token lets
    # through ends unreachable at once.
    station = serve(work, [("127.0.0.1:9", "Z9")], "mac", token="line-4-secret")
    try:
        status, reply = pagekit.post(station.url + "api/slots/0/start")
        check(status == 401, "refused without the token: %s %r" % (status, reply))
        status, reply = pagekit.post(station.url + "api/slots/0/start", token="line-4-secreT")
        check(status == 403, "refused with a wrong token: %s %r" % (status, reply))
        status, reply = pagekit.post(station.url + "api/slots", {"address": "10.0.0.9"})
        check(status == 401, "adding a slot needs it too: %s" % status)
        check(pagekit.get_json(station.url + "api/slots")["slots"][0]["state"] == "idle", "nothing started")
        status, reply = pagekit.post(station.url + "api/slots/0/start", token="line-4-secret")
        check(status == 202, "accepted with the token: %s %r" % (status, reply))
        deadline = time.time() + 60
        while pagekit.get_json(station.url + "api/slots")["slots"][0]["state"] != "unreachable":
            check(time.time() < deadline, "the run on a closed port ends unreachable")
            time.sleep(0.2)
    finally:
        station.stop()


def scanning_card(driver):
    """The slot whose label field has the focus, or None."""
    active = driver.switch_to.active_element
    if "serial-field" not in (active.get_attribute("class") or ""):
        return None
    return int(active.find_element(By.XPATH, "ancestor::article").get_attribute("data-slot"))


def test_labels_scanned_into_the_cards():
    work = pagekit.workdir(BUILD, "scan")
    profile = os.path.join(work, "line.toml")
    with open(profile, "w") as f:
        f.write('[line]\nserial = "^GW[0-9]{8}$"\n')
    sims = pagekit.gwsims(SOURCE, work, [("gw-a", "GWM0202", ""), ("gw-b", "GWM0202", "")])
    station = serve(work, [(sims[0].address, "A1"), (sims[1].address, "B1")], "mac,model",
                    extra=["--scan", "--profile", profile])
    driver = pagekit.chrome()
    serials = {}
    try:
        driver.get(station.url)
        wait(driver, "two cards", lambda: len(driver.find_elements(By.CSS_SELECTOR, ".card")) == 2)
        driver.find_element(By.ID, "start-all").click()
        # A scanner is a keyboard: it types into whatever has the focus, and
        # the page gives it to the label field of the card being asked about.
        for n, good in enumerate(["GW00000001", "GW00000002"]):
            wait(driver, "a label field with the focus", lambda: scanning_card(driver) is not None, 60)
            slot = scanning_card(driver)
            card = pagekit.card(driver, slot)
            check("scan the label of" in card.find_element(By.CSS_SELECTOR, ".scan-question").text.lower(),
                  "the card asks for its label")
            if n == 0:
                pagekit.screenshot(driver, BUILD, "label-scan.png")
            # The first: not a serial number of the line. The second: the
            # first one's, scanned twice.
            wrong = "XX-17" if n == 0 else "GW00000001"
            driver.switch_to.active_element.send_keys(wrong + Keys.ENTER)
            error = card.find_element(By.CSS_SELECTOR, ".scan-error")
            wait(driver, "the refusal on the card", lambda: error.text != "", 10)
            log("refused %s: %s" % (wrong, error.text))
            check(("not a serial number of this line" if n == 0 else "is the serial number of") in error.text,
                  "the card says why: %r" % error.text)
            check(scanning_card(driver) == slot, "the field keeps the focus for the next scan")
            if n == 0:
                # One label at a time: the other card waits for its turn and
                # says so where its test's name goes.
                other = pagekit.card(driver, 1 - slot)
                wait(driver, "the other card waiting for its label",
                     lambda: other.find_element(By.CSS_SELECTOR, ".test-name").text == "waits for its label", 10)
            driver.switch_to.active_element.send_keys(good + Keys.ENTER)
            wait(driver, "the label taken", lambda: card.find_element(By.CSS_SELECTOR, ".serial").text == good, 10)
            serials[slot] = good
        wait(driver, "both pass", lambda: pagekit.state(driver, 0) == "pass" and pagekit.state(driver, 1) == "pass",
             120)
    finally:
        driver.quit()
        station.stop()
        for sim in sims:
            sim.stop()
    db = sqlite3.connect(os.path.join(work, "records", "records.db"))
    recorded = dict(db.execute("SELECT label, serial FROM runs").fetchall())
    check(recorded == {"A1": serials[0], "B1": serials[1]}, "the records tie each run to its label: %r" % recorded)


# The label of the tests, as the line's layout file gives it: the serial
# number as text and Code 128, the MAC as text (as tests/e2e/labels_test.cpp).
LABEL_LAYOUT = """width_mm = 50
height_mm = 30
[[field]]
type = "text"
x_mm = 2
y_mm = 2
height_mm = 3
data = "SN {serial}"
[[field]]
type = "code128"
x_mm = 2
y_mm = 7
height_mm = 8
data = "{serial}"
[[field]]
type = "text"
x_mm = 2
y_mm = 18
height_mm = 3
data = "MAC {mac}"
"""


class Printer:
    """A label printer on raw TCP at a port of 127.0.0.1, as a ZPL printer
    behaves: it takes each connection's bytes until the sender closes and
    answers nothing. Made off (its port bound, refusing connections, as a
    printer that is off), and switched on with on()."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.url = "tcp://127.0.0.1:%d" % self.port
        self.lock = threading.Lock()
        self.jobs = []  # each connection's bytes, in the order they ended
        self.thread = None

    def on(self):
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        log("the printer is on at %s" % self.url)

    def serve(self):
        while self.sock.fileno() >= 0:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(30)
                data = b""
                try:
                    while True:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                except OSError as error:
                    log("the printer's connection broke: %r" % error)
                    continue
            with self.lock:
                self.jobs.append(data.decode("latin-1"))

    def received(self):
        with self.lock:
            return list(self.jobs)

    def close(self):
        self.sock.close()
        if self.thread:
            self.thread.join(5)


ZPL_LABEL = re.compile(r"\^XA.*?\^XZ", re.S)

# The card's label as the page shows it, read in one go.
PRINT_BOX = """
const box = document.querySelector('#slot-0 .print');
const img = box.querySelector('.print-preview');
return {shown: !box.hidden && box.offsetParent !== null, state: box.dataset.state || '',
        words: box.querySelector('.print-state').textContent, message: box.querySelector('.print-message').textContent,
        src: img.dataset.preview || '', loaded: img.complete && img.naturalWidth > 0, width: img.naturalWidth,
        reprint: box.querySelector('.reprint').offsetParent !== null,
        result: box.querySelector('.reprint-result').textContent,
        notice: document.getElementById('label-notice').hidden ? '' : document.getElementById('label-notice').textContent};
"""


def test_a_proven_units_label_on_its_card_and_at_the_printer():
    """A GWM0202 with its serial number scanned passes while the printer is
    off: its card shows the label's preview (the SVG the station renders,
    in an <img>) and that the label waits for the printer, since when. The
    printer comes on: one ^XA...^XZ label with the serial number, and the
    card says printed. On the station's 800x480 screen the operator prints
    it again with a reason typed on the card: a second label, recorded as
    a reprint with the reason and the person signed in."""
    work = pagekit.workdir(BUILD, "label")
    layout = os.path.join(work, "label.toml")
    with open(layout, "w") as f:
        f.write(LABEL_LAYOUT)
    profile = os.path.join(work, "line.toml")
    with open(profile, "w") as f:
        f.write('[line]\nserial = "^GW[0-9]{8}$"\n')
    serial = "GW00004242"
    printer = Printer()
    sim = pagekit.gwsim(SOURCE, work, "gw-l", "GWM0202")
    station = None
    driver = None
    try:
        station = serve(work, [(sim.address, "L1")], "mac,model",
                        extra=["--scan", "--profile", profile, "--printer", printer.url, "--label-layout", layout])
        driver = pagekit.chrome()
        pagekit.screen(driver, 1280, 900)
        driver.get(station.url)
        wait(driver, "one card", lambda: len(driver.find_elements(By.CSS_SELECTOR, ".card")) == 1)
        check(not driver.execute_script(PRINT_BOX)["shown"], "no label before a run")
        driver.find_element(By.ID, "operator").send_keys("op-7" + Keys.ENTER)
        wait(driver, "signed in", lambda: "signed-in" in driver.find_element(By.ID, "sign-in").get_attribute("class"),
             10)
        driver.find_element(By.ID, "start-all").click()
        wait(driver, "the label field with the focus", lambda: scanning_card(driver) == 0, 60)
        driver.switch_to.active_element.send_keys(serial + Keys.ENTER)
        wait(driver, "the run's end", lambda: pagekit.state(driver, 0) in ("pass", "fail"), 120)
        check(pagekit.state(driver, 0) == "pass", "the unit passes: " + pagekit.page_state(driver))

        # The printer is off: the label waits, and its card says why.
        wait(driver, "the label waiting for the printer", lambda: "unreachable since" in driver.execute_script(
            PRINT_BOX)["message"], 60)
        box = driver.execute_script(PRINT_BOX)
        log("the card's label: %r" % box)
        check(box["state"] == "waiting" and box["words"] == "label waiting", "shown waiting: %r" % box)
        check(re.search(r"label of L1 waiting: printer 127\.0\.0\.1:%d unreachable since \d\d:\d\d" % printer.port,
                        box["message"]), "the outage on the card: %r" % box["message"])
        check(not box["reprint"], "no reprint while the label waits: %r" % box)
        check("unreachable" in box["notice"], "the printer's notice on the page: %r" % box["notice"])
        wait(driver, "the preview loaded", lambda: driver.execute_script(PRINT_BOX)["loaded"], 30)
        run_id = pagekit.get_json(station.url + "api/slots")["slots"][0]["run_id"]
        check(driver.execute_script(PRINT_BOX)["src"] == "/api/label.svg?run=" + run_id, "the preview is the run's")
        with urllib.request.urlopen(station.url + "api/label.svg?run=" + run_id, timeout=10) as reply:
            check(reply.headers["Content-Type"] == "image/svg+xml", "an SVG: %s" % reply.headers["Content-Type"])
            check("default-src 'none'" in reply.headers["Content-Security-Policy"], "served under a policy")
            svg = reply.read().decode()
        check("<svg" in svg and serial in svg, "the SVG holds the serial number: %s" % svg[:400])
        check(printer.received() == [], "nothing printed while the printer was off")

        # The printer comes on: the label prints, once.
        printer.on()
        wait(driver, "the label printed", lambda: driver.execute_script(PRINT_BOX)["state"] == "printed", 90)
        wait(driver, "the printer's label", lambda: len(printer.received()) == 1, 30)
        labels = ZPL_LABEL.findall(printer.received()[0])
        check(len(labels) == 1 and serial in labels[0], "one label with the serial number: %r" % labels)
        box = driver.execute_script(PRINT_BOX)
        check(box["words"] == "label printed" and box["reprint"] and box["loaded"], "printed, reprintable: %r" % box)
        pagekit.screenshot(driver, BUILD, "label-card-1280x900.png")

        # On the station's own screen: the reason is asked on the card, in
        # view with its button, and a reprint without one goes nowhere.
        pagekit.screen(driver, 800, 480)
        driver.execute_script("window.scrollTo(0, 0);")
        time.sleep(0.3)
        check(pagekit.in_view(driver, pagekit.card(driver, 0).find_element(By.CSS_SELECTOR, ".reprint"))["inside"],
              "the passed card's label and its Reprint on the screen")
        pagekit.screenshot(driver, BUILD, "label-card-800x480.png")
        pagekit.card(driver, 0).find_element(By.CSS_SELECTOR, ".reprint").click()
        form = pagekit.card(driver, 0).find_element(By.CSS_SELECTOR, ".reprint-form")
        wait(driver, "the reason's form", form.is_displayed, 10)
        check("reprint-reason" in (driver.switch_to.active_element.get_attribute("class") or ""),
              "the reason's field has the focus")
        send = form.find_element(By.CSS_SELECTOR, ".reprint-send")
        check(pagekit.in_view(driver, send)["inside"], "the reprint's button in view: %r" % pagekit.in_view(driver, send))
        send.click()
        wait(driver, "a reason asked for", lambda: "why" in driver.execute_script(PRINT_BOX)["result"].lower(), 10)
        check(len(printer.received()) == 1, "nothing reprinted without a reason")
        pagekit.screenshot(driver, BUILD, "label-reprint-800x480.png")
        driver.switch_to.active_element.send_keys("torn at the fold" + Keys.ENTER)
        wait(driver, "the reprint queued", lambda: "queued" in driver.execute_script(PRINT_BOX)["result"], 30)
        wait(driver, "the reprinted label", lambda: len(printer.received()) == 2, 60)
        labels = ZPL_LABEL.findall(printer.received()[1])
        check(len(labels) == 1 and serial in labels[0], "the reprint is the same label: %r" % labels)
        wait(driver, "the card printed again", lambda: driver.execute_script(PRINT_BOX)["state"] == "printed", 30)
    except Exception:
        if driver is not None:
            log("the page when it failed: " + pagekit.page_state(driver))
            pagekit.screenshot(driver, BUILD, "label-failed.png")
        raise
    finally:
        if driver is not None:
            driver.quit()
        if station is not None:
            station.stop()
        sim.stop()
        printer.close()

    db = sqlite3.connect(os.path.join(work, "records", "records.db"))
    prints = db.execute("SELECT serial, reprint, coalesce(reason, ''), operator_id FROM prints "
                        "ORDER BY rowid").fetchall()
    check(prints == [(serial, 0, "", "op-7"), (serial, 1, "torn at the fold", "op-7")],
          "the prints recorded: %r" % prints)


if __name__ == "__main__":
    pagekit.main({
        "two_gateways_answered_on_the_page": test_two_gateways_answered_on_the_page,
        "a_retest_shows_its_final_yield_in_history": test_a_retest_shows_its_final_yield_in_history,
        "a_gang_of_two_answered_on_one_card": test_a_gang_of_two_answered_on_one_card,
        "a_drift_flagged_on_the_report_and_the_page": test_a_drift_flagged_on_the_report_and_the_page,
        "dropped_gateway_shows_unreachable_and_the_other_goes_on":
            test_dropped_gateway_shows_unreachable_and_the_other_goes_on,
        "a_post_without_the_token_is_refused": test_a_post_without_the_token_is_refused,
        "labels_scanned_into_the_cards": test_labels_scanned_into_the_cards,
        "a_proven_units_label_on_its_card_and_at_the_printer":
            test_a_proven_units_label_on_its_card_and_at_the_printer,
    })
