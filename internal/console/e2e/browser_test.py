#!/usr/bin/env python3
"""The console in headless Chromium: an operator's day and the refusals a browser meets.

Started by ctest with the path of console_e2e_server, the browser's driver and a folder for
screenshots. The server seeds its stores in a temporary folder, prints one JSON line naming its
listeners, and serves until its standard input closes. Every page the browser reaches is saved
as a PNG in the screenshot folder, and every test ends by checking the browser logged no
script error.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

ARGS = None
SERVER = None  # the server's JSON line, parsed
PROC = None
DATA_DIR = None

CSRF_REFUSED = ("This request carried no CSRF token for the console session, so it was refused "
                "and nothing was recorded.")
CROSS_SITE_REFUSED = "This request did not originate from the console."
SIGN_IN_REQUIRED = "Operator authentication is required. Sign in at /login"
HOSTILE_TITLE = ("<script>document.title='owned'</script>"
                 "<img src=x onerror=\"document.title='owned'\">"
                 "<a href=\"javascript:document.title='owned'\">"
                 "javascript:document.title='owned'</a>")


# The words of table cells drawn on more than one line: a cell may wrap between words (and after a
# hyphen), never inside one. Each word is a run of characters that are neither blank nor a hyphen.
BROKEN_WORDS = """
const out = [];
for (const cell of document.querySelectorAll('td, th')) {
  const walk = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
  for (let node = walk.nextNode(); node; node = walk.nextNode()) {
    const words = /[^\\s\\-\u2010]+/g;
    let m;
    while ((m = words.exec(node.data)) !== null) {
      const range = document.createRange();
      range.setStart(node, m.index);
      range.setEnd(node, m.index + m[0].length);
      const lines = new Set(Array.from(range.getClientRects())
                            .filter(r => r.width > 0).map(r => Math.round(r.top)));
      if (lines.size > 1) out.push(m[0]);
    }
  }
}
return out;
"""

# The text of the page whose contrast with what is drawn under it falls short of WCAG 2 AA: 4.5:1,
# or 3:1 for large text (24 px, or 18.66 px bold). Colours are composited over the backgrounds of
# the element's ancestors (the canvas white).
LOW_CONTRAST = """
function rgba(text) {
  const m = text.match(/rgba?\\(([^)]*)\\)/);
  if (!m) return null;
  const p = m[1].split(/[\\s,\\/]+/).filter(Boolean).map(Number);
  return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
}
function over(top, under) {
  const a = top[3];
  return [0, 1, 2].map(i => top[i] * a + under[i] * (1 - a)).concat([1]);
}
function luminance(c) {
  const f = v => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
}
function background(el) {
  const chain = [];
  for (let e = el; e; e = e.parentElement) chain.unshift(e);
  let c = [255, 255, 255, 1];
  for (const e of chain) {
    const b = rgba(getComputedStyle(e).backgroundColor);
    if (b && b[3] > 0) c = over(b, c);
  }
  return c;
}
const out = [];
for (const el of document.body.querySelectorAll('*')) {
  const own = Array.from(el.childNodes).some(n => n.nodeType === 3 && n.data.trim() !== '');
  if (!own || el.disabled || el.getClientRects().length === 0) continue;
  const style = getComputedStyle(el);
  if (style.visibility !== 'visible' || Number(style.opacity) === 0) continue;
  const bg = background(el);
  const fg = over(rgba(style.color), bg);
  const [hi, lo] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
  const ratio = (hi + 0.05) / (lo + 0.05);
  const size = parseFloat(style.fontSize);
  const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
  if (ratio < (large ? 3 : 4.5)) {
    out.push(el.textContent.trim().slice(0, 60) + ': ' + style.color + ' on rgb(' +
             bg.slice(0, 3).map(Math.round).join(', ') + '), ' + ratio.toFixed(2) + ':1');
  }
}
return out;
"""

# The boxes that scroll (content wider or taller than the box, with overflow auto or scroll) that a
# keyboard cannot reach or a screen reader cannot name: each must take the focus itself and carry
# a name, from aria-label or from the elements aria-labelledby points at. The page's own scrolling
# is the browser's and is left out.
UNREACHABLE_SCROLLERS = """
function named(el) {
  const label = (el.getAttribute('aria-label') || '').trim();
  if (label) return label;
  return (el.getAttribute('aria-labelledby') || '').split(/\\s+/).filter(Boolean)
      .map(id => document.getElementById(id)).filter(Boolean)
      .map(e => e.textContent.trim()).join(' ').trim();
}
const out = [];
for (const el of document.body.querySelectorAll('*')) {
  const style = getComputedStyle(el);
  const x = /auto|scroll/.test(style.overflowX) && el.scrollWidth > el.clientWidth;
  const y = /auto|scroll/.test(style.overflowY) && el.scrollHeight > el.clientHeight;
  if (!x && !y) continue;
  const problems = [];
  if (el.tabIndex < 0) problems.push('not focusable');
  if (!named(el)) problems.push('no name');
  if (!el.getAttribute('role')) problems.push('no role');
  if (problems.length) {
    const head = el.outerHTML.slice(0, 80);
    out.push(head + ': ' + problems.join(', '));
  }
}
return out;
"""

# The width at which every page is checked a second time for its scrolling boxes: a phone's, where
# most tables are wider than their box.
NARROW_WIDTH = 420


def hotp(key, counter, digits=6, digest=hashlib.sha1):
    """RFC 4226 HOTP of `key` (bytes) at `counter`."""
    mac = hmac.new(key, struct.pack(">Q", counter), digest).digest()
    offset = mac[-1] & 0x0F
    value = struct.unpack(">I", mac[offset:offset + 4])[0] & 0x7FFFFFFF
    return str(value % 10**digits).zfill(digits)


def totp(secret, at=None, step=30, offset=0):
    """RFC 6238 TOTP of a base32 secret, `offset` steps from `at` (now when None)."""
    text = secret.replace(" ", "").upper()
    key = base64.b32decode(text + "=" * (-len(text) % 8))
    now = time.time() if at is None else at
    return hotp(key, int(now // step) + offset)


def journal_records():
    """The tenant's journal lines, parsed, as the server wrote them to its file."""
    with open(SERVER["journal"], encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def governance(capability, target=None):
    """The governance records of `capability` (on `target` when given), in journal order."""
    out = []
    for rec in journal_records():
        intent = rec["intent"]
        if intent["kind"] != "governance" or intent["capability"] != capability:
            continue
        if target is None or ("target=%s;" % target) in rec["decision"]["reason"]:
            out.append(rec)
    return out


def access_requests():
    """The access register's requests by id, each as its latest line holds it."""
    out = {}
    with open(os.path.join(DATA_DIR, "access", "access.jsonl"), encoding="utf-8") as f:
        for line in f:
            if line.strip():
                req = json.loads(line)["Request"]
                out[req["request_id"]] = req
    return out


def setUpModule():
    global PROC, SERVER, DATA_DIR
    DATA_DIR = tempfile.mkdtemp(prefix="tevu-console-e2e-")
    os.makedirs(ARGS.screens, exist_ok=True)
    for name in os.listdir(ARGS.screens):
        if name.endswith(".png"):
            os.remove(os.path.join(ARGS.screens, name))
    PROC = subprocess.Popen([ARGS.server, DATA_DIR], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    line = PROC.stdout.readline()
    if not line:
        raise RuntimeError("the console server ended before naming its listeners")
    SERVER = json.loads(line)


def tearDownModule():
    if PROC is not None:
        PROC.stdin.close()
        try:
            PROC.wait(timeout=60)
        except subprocess.TimeoutExpired:
            PROC.kill()
            PROC.wait()
            raise
        if PROC.returncode != 0:
            raise RuntimeError("the console server exited with %d" % PROC.returncode)
    shutil.rmtree(DATA_DIR, ignore_errors=True)


class BrowserCase(unittest.TestCase):
    """One fresh headless Chromium (empty profile) per test."""

    def setUp(self):
        options = Options()
        options.binary_location = ARGS.chromium
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                     "--ignore-certificate-errors", "--window-size=1280,1000"):
            options.add_argument(flag)
        self.profile = tempfile.mkdtemp(prefix="tevu-chromium-")
        options.add_argument("--user-data-dir=" + self.profile)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(executable_path=ARGS.chromedriver),
                                       options=options)
        self.driver.set_page_load_timeout(30)
        self.shots = 0
        self.logs = []

    def tearDown(self):
        self.collect_logs()
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)
        errors = [e for e in self.logs if e.get("level") == "SEVERE"
                  and not self.expected_failure(e)]
        self.assertEqual(errors, [], "the browser logged errors")

    @staticmethod
    def expected_failure(entry):
        # A refused request, and the favicon the console does not serve, show as failed loads
        # of their status (401, 403, 404, 409, 429): answers under test, not script errors.
        # A blocked script, a policy violation or an exception has another source.
        return (entry.get("source") == "network"
                and "Failed to load resource: the server responded with a status of"
                in entry.get("message", ""))

    def collect_logs(self):
        self.logs.extend(self.driver.get_log("browser"))

    def shot(self, name):
        """Saves the page as NN-name.png and checks its log so far, that the page fits the window
        (a table scrolls inside its own box, never the page), that no table cell breaks a word
        across lines, and that all its text has enough contrast."""
        self.shots += 1
        path = os.path.join(ARGS.screens, "%s-%02d-%s.png" % (self.id().split(".")[-1],
                                                              self.shots, name))
        self.driver.save_screenshot(path)
        self.collect_logs()
        wide, window = self.driver.execute_script(
            "return [document.documentElement.scrollWidth, window.innerWidth]")
        self.assertLessEqual(wide, window, "%s is %d px wide in a %d px window"
                             % (name, wide, window))
        self.assertEqual(self.driver.execute_script(BROKEN_WORDS), [],
                         "%s breaks these words inside table cells at %d px" % (name, window))
        self.assertEqual(self.driver.execute_script(LOW_CONTRAST), [],
                         "%s has text below the contrast WCAG AA asks" % name)
        self.assert_scrollers_reachable(name, window)

    def assert_scrollers_reachable(self, name, window):
        """Every box of the page that scrolls, at this width and at a phone's, takes the keyboard's
        focus and has a name, so that a keyboard user can scroll a table wider than its box."""
        self.assertEqual(self.driver.execute_script(UNREACHABLE_SCROLLERS), [],
                         "%s has scrolling boxes a keyboard cannot reach at %d px" % (name, window))
        size = self.driver.get_window_size()
        self.driver.set_window_size(NARROW_WIDTH, size["height"])
        try:
            narrow = self.driver.execute_script("return window.innerWidth")
            self.assertEqual(self.driver.execute_script(UNREACHABLE_SCROLLERS), [],
                             "%s has scrolling boxes a keyboard cannot reach at %d px"
                             % (name, narrow))
        finally:
            self.driver.set_window_size(size["width"], size["height"])

    def open(self, base, path, name):
        self.driver.get(base + path)
        self.shot(name)

    def text(self):
        return self.driver.find_element(By.TAG_NAME, "body").text

    def cookie(self, name):
        for c in self.driver.get_cookies():
            if c["name"] == name:
                return c
        return None

    def sign_in(self, base, person, secret=None, name="sign-in"):
        """Signs `person` in through the provider fake, with the current code when the person
        has a factor. Answers the page after the last step."""
        self.open(base, "/login", name + "-login")
        self.driver.find_element(By.CSS_SELECTOR, "a.button").click()
        self.shot(name + "-provider")
        self.driver.find_element(By.ID, "as-" + person).click()
        self.shot(name + "-after-provider")
        if secret is not None:
            self.submit_code(totp(secret), name + "-code")

    def submit_code(self, code, name):
        field = self.driver.find_element(By.CSS_SELECTOR, "form[action='/mfa/challenge'] "
                                                          "input[name='code']")
        field.clear()
        field.send_keys(code)
        self.driver.find_element(By.CSS_SELECTOR,
                                 "form[action='/mfa/challenge'] button[type='submit']").click()
        self.shot(name)


class TotpTest(unittest.TestCase):
    """The code the browser types is computed here; its algorithm against RFC 6238."""

    def test_rfc6238_sha1_vectors(self):
        key = b"12345678901234567890"
        for at, want in ((59, "94287082"), (1111111109, "07081804"), (1234567890, "89005924"),
                         (2000000000, "69279037")):
            with self.subTest(at=at):
                self.assertEqual(hotp(key, at // 30, digits=8), want)
        secret = base64.b32encode(key).decode()
        self.assertEqual(totp(secret, at=59), "287082")


class OperatorDayTest(BrowserCase):
    """ada's day: sign-in with a second factor, the overview, work and approval pages, an
    access request raised, decided and revoked, a freeze engaged and lifted, the refusals a
    browser meets on the way, and sign-out."""

    def test_operator_day(self):
        base = SERVER["console"]
        d = self.driver

        # Before sign-in no page opens.
        self.open(base, "/", "before-sign-in")
        self.assertIn(SIGN_IN_REQUIRED, self.text())

        # 1. Sign-in: the provider, then a wrong code is refused and the right one accepted.
        self.open(base, "/login", "login")
        d.find_element(By.CSS_SELECTOR, "a.button").click()
        self.shot("provider")
        d.find_element(By.ID, "as-ada").click()
        self.shot("second-factor")
        self.assertIsNone(self.cookie("tevu_session"))
        self.submit_code(self.wrong_code(SERVER["secrets"]["ada"]), "wrong-code")
        self.assertIn("The second step was refused and no session was issued", self.text())
        self.assertIsNone(self.cookie("tevu_session"))
        self.submit_code(totp(SERVER["secrets"]["ada"]), "signed-in")
        session = self.cookie("tevu_session")
        self.assertIsNotNone(session, "the right code issues a session")

        # The session cookie: out of scripts' reach, SameSite Lax, not Secure over plain HTTP.
        self.assertTrue(session["httpOnly"])
        self.assertEqual(session.get("sameSite"), "Lax")
        self.assertFalse(session["secure"])
        self.assertNotIn("tevu_session", d.execute_script("return document.cookie"))
        # The token cookie of the double check is the one a page may read; it is Lax too.
        csrf = self.cookie("tevu_csrf")
        self.assertFalse(csrf["httpOnly"])
        self.assertEqual(csrf.get("sameSite"), "Lax")

        # 2. The overview and work pages; the hostile title shows as text and runs nothing.
        self.open(base, "/", "overview")
        self.assertNotIn(SIGN_IN_REQUIRED, self.text())
        self.open(base, "/work", "work-list")
        self.assert_hostile_title_inert()
        self.open(base, "/work/w2", "work-hostile")
        self.assert_hostile_title_inert()
        self.open(base, "/work/w1", "work-detail")
        self.assertIn("Quarterly vendor review", self.text())
        self.assertIn(SERVER["receipt"], self.text(), "the seeded receipt is on its work page")
        # Every other page an operator reaches from the header, each within the window.
        for path, name in self.PAGES:
            self.open(base, path, name)

        # Links that put an id into a path escape it: a record id holding slashes opens its page.
        self.open(base, "/adoption/records?metric=governance-events&days=30", "adoption-records")
        links = [(a.text, a.get_attribute("href"))
                 for a in d.find_elements(By.CSS_SELECTOR, "a[href^='/outcome/']")]
        self.assertIn("t1/%s/created" % SERVER["access_request"], [text for text, _ in links])
        for text, href in links:
            with self.subTest(record=text):
                self.driver.get(href)
                self.shot("outcome")
                self.assertNotIn("There is no page at that address.", self.text())
                self.assertIn(text, self.text())

        # Refusals against the guarded approval: a form from another origin, one sent across
        # sites, and a console form stripped of its token. None changes it.
        guarded = SERVER["guarded_approval"]
        port = SERVER["cross_site_port"]
        for origin, name in (("http://127.0.0.1:%d/" % port, "cross-origin"),
                             ("http://localhost:%d/" % port, "cross-site")):
            with self.subTest(origin=origin):
                d.get(origin)
                self.shot(name + "-form")
                d.find_element(By.ID, "submit").click()
                self.shot(name + "-refused")
                self.assertIn(CROSS_SITE_REFUSED, self.text())
        # The console's own form, its token taken out or replaced: the double check refuses both.
        for script, name in (("f.querySelector(\"input[name='csrf']\").remove();", "no-csrf"),
                             ("f.querySelector(\"input[name='csrf']\").value = 'guessed';",
                              "wrong-csrf")):
            with self.subTest(case=name):
                self.open(base, "/approvals", name + "-form")
                self.assertIn(guarded, d.page_source)
                d.execute_script("const f = document.querySelector(\"form[action='/approvals/%s/"
                                 "decide']\"); %s" % (guarded, script))
                self.click("form[action='/approvals/%s/decide'] button[value='grant']" % guarded)
                self.shot(name + "-refused")
                self.assertIn(CSRF_REFUSED, self.text())
        self.open(base, "/approvals", "approvals-still-pending")
        self.assertIn(guarded, d.page_source, "the refused decisions left the approval pending")
        self.assertEqual(self.decisions_on(guarded), [], "nothing was sealed for it")

        # Approve the pending approval; the journal holds the sealed decision.
        pending = SERVER["approval"]
        d.find_element(By.CSS_SELECTOR, "form[action='/approvals/%s/decide'] input[name='reason']"
                       % pending).send_keys("vendor list checked")
        self.click("form[action='/approvals/%s/decide'] button[value='grant']" % pending)
        self.shot("approved")
        self.assertIn("outcome=grant", d.current_url)
        self.assertNotIn(pending, d.page_source)
        sealed = self.decisions_on(pending)
        self.assertEqual(len(sealed), 1, "one governance record of the decision")
        self.assertEqual(sealed[0]["intent"]["actor_id"], "ada")
        self.assertEqual(sealed[0]["intent"]["action"], "decide")
        self.assertTrue(sealed[0]["decision"]["allowed"])
        self.assertIn("decision=grant on approval %s, operator reason: vendor list checked"
                      % pending, sealed[0]["decision"]["reason"])

        # 3. Access: raise a request on the agent's behalf, grant it, revoke it; the waiting
        # seeded request is rejected with a reason.
        self.open(base, "/access/request", "access-raise-form")
        for field, value in (("actor_id", "a1"), ("capability", "crm.read"), ("actions", "read"),
                             ("ttl_seconds", "3600"), ("work_id", "w1"),
                             ("justification", "pull the vendor contacts")):
            d.find_element(By.CSS_SELECTOR, "input[name='%s']" % field).send_keys(value)
        self.click("form[action='/access/request'] button[type='submit']")
        self.shot("access-raised")
        self.assertIn("outcome=raised", d.current_url)
        raised = [r for r in access_requests().values() if r["capability"] == "crm.read"]
        self.assertEqual(len(raised), 1)
        raised = raised[0]["request_id"]
        self.assertEqual(access_requests()[raised]["state"], "pending")
        self.assertEqual(len(governance("console/access-request")), 1)

        self.click("form[action='/access/inbox/%s/decide'] button[value='grant']" % raised)
        self.shot("access-granted")
        self.assertIn("outcome=", d.current_url)
        self.assertEqual(access_requests()[raised]["state"], "granted")
        seeded = SERVER["access_request"]
        d.find_element(By.CSS_SELECTOR, "form[action='/access/inbox/%s/decide'] "
                       "input[name='reason']" % seeded).send_keys("not for this quarter")
        self.click("form[action='/access/inbox/%s/decide'] button[value='reject']" % seeded)
        self.shot("access-rejected")
        self.assertEqual(access_requests()[seeded]["state"], "denied")
        self.assertEqual(len(governance("console/access-inbox")), 2)

        self.open(base, "/access", "access-register")
        self.assertEqual(
            len(d.find_elements(By.CSS_SELECTOR, "form[action='/access/%s/revoke']" % seeded)), 0,
            "a rejected request offers no revocation")
        self.click("form[action='/access/%s/revoke'] button[type='submit']" % raised)
        self.shot("access-revoked")
        self.assertNotIn("/access/%s/revoke" % raised, d.page_source)
        self.assertEqual(access_requests()[raised]["state"], "revoked")
        self.assertEqual(access_requests()[raised]["revoked_by"], "ada")
        self.assertEqual(len(governance("console/entitlement", raised)), 1)

        # 4. The freeze: engage and lift at the observed revision, each with a reason; a change
        # at a stale revision is refused.
        state = self.freeze_state("freeze-before")
        self.assertTrue(state["can_change"])
        self.assertFalse(state["present"])
        before = state["revision"]
        engaged = self.freeze_change("engage", before, "incident 42: halt all actions",
                                     "freeze-engaged")
        self.assertEqual(engaged["record"]["State"], "engaged")
        self.assertEqual(engaged["record"]["EngagedBy"], "ada")
        stale = self.freeze_change("lift", before, "stale view", "freeze-stale")
        self.assertEqual(stale.get("error"), "conflict")
        self.assertIn("Freeze state changed.", stale.get("message", ""))
        lifted = self.freeze_change("lift", engaged["revision"], "incident 42 resolved",
                                    "freeze-lifted")
        self.assertEqual(lifted["record"]["State"], "lifted")
        self.assertEqual(self.freeze_state("freeze-after")["record"]["LiftedBy"], "ada")
        acts = [r["intent"]["action"] for r in governance("tevu.freeze")]
        self.assertEqual(acts[-2:], ["engage", "lift"], "each freeze act sealed in the journal")

        # The same pages on a phone's width: a table scrolls inside its own box, and neither it
        # nor the page breaks a word.
        d.set_window_size(390, 1000)
        for path, name in (("/", "overview"), ("/work", "work-list"), ("/work/w1", "work-detail"),
                           ("/approvals", "approvals")) + self.PAGES:
            self.open(base, path, name + "-narrow")
        d.set_window_size(1280, 1000)

        # 5. Sign out: the session no longer opens a page, even when its cookie is put back.
        self.open(base, "/", "before-sign-out")
        self.click("form[action='/logout'] button[type='submit']")
        self.shot("signed-out")
        self.assertIsNone(self.cookie("tevu_session"))
        d.add_cookie({"name": "tevu_session", "value": session["value"], "path": "/"})
        self.open(base, "/", "after-sign-out")
        self.assertIn(SIGN_IN_REQUIRED, self.text())

    PAGES = (("/evidence/w1", "evidence"), ("/adoption", "adoption"), ("/spend", "spend"),
             ("/reach", "reach-index"), ("/reach/a1", "reach-agent"), ("/cockpit", "cockpit"),
             ("/cockpit/a1", "cockpit-agent"),
             ("/federation", "federation"), ("/estate", "estate"), ("/access", "access"),
             ("/access/inbox", "access-inbox"), ("/access/reviews", "reviews"))

    def click(self, selector):
        self.driver.find_element(By.CSS_SELECTOR, selector).click()

    @staticmethod
    def wrong_code(secret):
        near = {totp(secret, offset=o) for o in range(-2, 3)}
        return next(c for c in ("000000", "111111", "222222") if c not in near)

    def assert_hostile_title_inert(self):
        d = self.driver
        self.assertIn(HOSTILE_TITLE, self.text(), "the title shows as text")
        self.assertNotEqual(d.title, "owned")
        found = d.execute_script(
            "return [document.querySelectorAll('img[onerror]').length,"
            " document.querySelectorAll('a[href^=\"javascript:\"]').length,"
            " Array.from(document.scripts).filter(s => s.textContent.includes('owned')).length]")
        self.assertEqual(found, [0, 0, 0], "no element of the title was parsed as markup")

    @staticmethod
    def decisions_on(approval_id):
        return governance("console/approval", approval_id)

    def page_json(self):
        return json.loads(self.driver.find_element(By.TAG_NAME, "body").text)

    def freeze_state(self, name):
        self.open(SERVER["console"], "/api/deployment/freeze", name)
        return self.page_json()

    def freeze_change(self, operation, revision, reason, name):
        """Posts the freeze change as a form of the console's own origin carrying the session's
        token, the way the administration page submits it."""
        self.open(SERVER["console"], "/", name + "-page")
        self.driver.execute_script(
            """
            const token = document.querySelector("form[action='/logout'] input[name='csrf']").value;
            const f = document.createElement('form');
            f.method = 'post';
            f.action = '/api/deployment/freeze';
            for (const [k, v] of Object.entries(
                {csrf: token, operation: arguments[0], revision: arguments[1], reason: arguments[2]})) {
              const i = document.createElement('input');
              i.type = 'hidden'; i.name = k; i.value = v;
              f.appendChild(i);
            }
            document.body.appendChild(f);
            f.submit();
            """, operation, revision, reason)
        # The script only starts the submission; wait for its answer to be the page.
        WebDriverWait(self.driver, 30).until(
            lambda d: d.current_url.endswith("/api/deployment/freeze")
            and d.find_element(By.TAG_NAME, "body").text.startswith("{"))
        self.shot(name)
        return self.page_json()


class LockoutTest(BrowserCase):
    """cy's factor locks after five wrong codes; then the right code is refused too."""

    def test_five_wrong_codes_lock_the_factor(self):
        base = SERVER["console"]
        secret = SERVER["secrets"]["cy"]
        wrong = OperatorDayTest.wrong_code(secret)
        self.sign_in(base, "cy", name="cy")
        for attempt in range(1, 6):
            if attempt > 1 and not self.driver.find_elements(
                    By.CSS_SELECTOR, "form[action='/mfa/challenge']"):
                self.sign_in(base, "cy", name="cy-again-%d" % attempt)
            self.submit_code(wrong, "wrong-%d" % attempt)
            self.assertIn("The second step was refused and no session was issued", self.text())
        self.assertIn("identity: MFA is locked", self.text())
        self.assertIn("after 5 consecutive failures", self.text())
        self.assertIsNone(self.cookie("tevu_session"))

        self.sign_in(base, "cy", SERVER["secrets"]["cy"], name="locked")
        self.assertIn("identity: MFA is locked", self.text())
        self.assertIsNone(self.cookie("tevu_session"))
        self.open(base, "/", "locked-no-page")
        self.assertIn(SIGN_IN_REQUIRED, self.text())


class TlsCookieTest(BrowserCase):
    """Over TLS the session cookie is also Secure, as the driver reads it; the certificate
    outlasts a long look at the console, and every answer keeps the browser to TLS."""

    def test_certificate_lasts_a_day_and_answers_carry_hsts(self):
        host, port = re.match(r"https://([\d.]+):(\d+)$", SERVER["console_tls"]).groups()
        context = ssl.create_default_context(cafile=os.path.join(DATA_DIR, "cert.pem"))
        with socket.create_connection((host, int(port)), timeout=30) as raw:
            with context.wrap_socket(raw, server_hostname=host) as conn:
                cert = conn.getpeercert()
                conn.sendall(b"GET /login HTTP/1.1\r\nHost: %s:%s\r\nConnection: close\r\n\r\n"
                             % (host.encode(), port.encode()))
                answer = b""
                while chunk := conn.recv(65536):
                    answer += chunk
        now = time.time()
        self.assertLessEqual(ssl.cert_time_to_seconds(cert["notBefore"]), now)
        self.assertGreaterEqual(ssl.cert_time_to_seconds(cert["notAfter"]), now + 23 * 3600)
        head = answer.split(b"\r\n\r\n", 1)[0].decode()
        self.assertIn("\r\nStrict-Transport-Security: max-age=31536000\r\n", head)

    def test_session_cookie_is_secure_over_tls(self):
        base = SERVER["console_tls"]
        self.sign_in(base, "dee", name="tls")
        self.open(base, "/", "tls-overview")
        self.assertNotIn(SIGN_IN_REQUIRED, self.text())
        session = self.cookie("tevu_session")
        self.assertIsNotNone(session)
        self.assertTrue(session["secure"])
        self.assertTrue(session["httpOnly"])
        self.assertEqual(session.get("sameSite"), "Lax")
        csrf = self.cookie("tevu_csrf")
        self.assertTrue(csrf["secure"])
        self.assertNotIn("tevu_session", self.driver.execute_script("return document.cookie"))


class ConsoleCommandTest(BrowserCase):
    """The console as a newcomer opens it: the script `make console` runs, started as the README
    says, serves a console that signs in with the codes it prints and renders a page, and stops
    without leaving its folder behind."""

    def start(self):
        """Starts the script; answers the process and what it printed up to "Press Ctrl-C"."""
        proc = subprocess.Popen([ARGS.console, ARGS.server], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = []
        for line in proc.stdout:
            lines.append(line)
            if "Press Ctrl-C to stop." in line:
                break
        printed = "".join(lines)
        self.assertIn("Press Ctrl-C to stop.", printed, "the script ended early")
        return proc, printed

    def assert_codes_line(self, line):
        """The codes of ada and cy, and when the next ones come: the seconds to the next step."""
        m = re.search(r"code now: (\d{6}) \(ada\), (\d{6}) \(cy\)   "
                      r"\(the next codes come in (\d+) s\)", line)
        self.assertIsNotNone(m, line)
        left = 30 - int(time.time()) % 30
        self.assertIn(int(m.group(3)), (left, left % 30 + 1), line)
        return m.group(1), m.group(2)

    def test_signs_in_with_the_printed_code_and_renders_a_page(self):
        proc, printed = self.start()
        try:
            url = re.search(r"serving at (http://127\.0\.0\.1:\d+)/ ", printed).group(1)
            self.assertIn("open %s/login" % url, printed)
            self.assertIn('"Sign in as ada"', printed)
            self.assertIn("certificate of its own valid for a day", printed)
            self.assert_codes_line(printed)

            self.open(url, "/login", "command-login")
            self.driver.find_element(By.CSS_SELECTOR, "a.button").click()
            self.shot("command-provider")
            self.driver.find_element(By.ID, "as-ada").click()
            self.shot("command-second-factor")
            # A fresh code, as a person at the terminal asks for one by pressing Enter.
            proc.stdin.write("\n")
            proc.stdin.flush()
            code, cy_code = self.assert_codes_line(proc.stdout.readline())
            self.submit_code(code, "command-signed-in")
            self.assertIsNotNone(self.cookie("tevu_session"), "the printed code signs in")
            self.open(url, "/work/w1", "command-work")
            self.assertNotIn(SIGN_IN_REQUIRED, self.text())
            self.assertIn("Quarterly vendor review", self.text())

            # cy, the other person the provider's page offers with a second factor, signs in
            # with the code printed beside ada's.
            self.driver.delete_all_cookies()
            self.open(url, "/login", "command-cy-login")
            self.driver.find_element(By.CSS_SELECTOR, "a.button").click()
            self.driver.find_element(By.ID, "as-cy").click()
            self.shot("command-cy-second-factor")
            self.submit_code(cy_code, "command-cy-signed-in")
            self.assertIsNotNone(self.cookie("tevu_session"), "cy's printed code signs in")
        finally:
            proc.stdin.close()
            rest = proc.stdout.read()
            proc.stdout.close()
            errors = proc.stderr.read()
            proc.stderr.close()
            self.assertEqual(proc.wait(timeout=60), 0, errors)
        self.assertIn("The console stopped.", rest)

    def test_a_second_interrupt_stops_at_once_and_removes_the_folder(self):
        proc, printed = self.start()
        folder = re.search(r"The stores are in (\S+) \(removed when the console stops\)",
                           printed).group(1)
        self.assertTrue(os.path.isfile(os.path.join(folder, "key.pem")))
        # The first Ctrl-C, then, once the script says it is stopping (its blank line), the
        # second, while the server is still closing its stores.
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.stdout.readline(), "\n")
        proc.send_signal(signal.SIGINT)
        rest = proc.stdout.read()
        errors = proc.stderr.read()
        for f in (proc.stdin, proc.stdout, proc.stderr):
            f.close()
        self.assertIn(proc.wait(timeout=60), (0, 1))
        self.assertNotIn("Traceback", errors + rest)
        self.assertFalse(os.path.exists(folder), "the folder with the TLS key is left behind")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--chromedriver", required=True)
    parser.add_argument("--chromium", required=True)
    parser.add_argument("--screens", required=True)
    parser.add_argument("--console", required=True, help="the script `make console` runs")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
