"""The page's sign-in and shell on the real program in its web view, against the fake backend.

The page carries the backend address of config/deployment.json, so the fake backend listens on
that address's port (tests/fakes/backend.py picks it by default).
"""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Corvane  # noqa: E402
import helpers  # noqa: E402

FAKE_BACKEND = os.path.join(os.path.dirname(__file__), "..", "fakes", "backend.py")


def start_backend():
    """The fake backend on the page's fixed backend port, once no other test holds that port."""
    backend, _ = helpers.start_server([sys.executable, FAKE_BACKEND], helpers.deployment_port("backend_base_url"),
                                      lambda line: "listening on" in line)
    return backend


class Page:
    """Element helpers over the harness's WebDriver session."""

    def __init__(self, app):
        self.app = app

    def _element(self, css):
        found = self.app._request("POST", self.app._s("/element"), {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def type(self, css, text):
        self.app._request("POST", self.app._s(f"/element/{self._element(css)}/value"), {"text": text})

    def click(self, css):
        self.app._request("POST", self.app._s(f"/element/{self._element(css)}/click"), {})

    def value(self, css):
        return self.app.js("return document.querySelector(arguments[0]).value", css)

    def text(self, css):
        return self.app.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null", css)

    def button_disabled(self, name):
        return self.app.js(
            "return [...document.querySelectorAll('button')].find(b => b.textContent.trim() === arguments[0]).disabled",
            name)

    def click_button(self, name):
        """Clicks the button once it is drawn and enabled: a click on a button that is still
        disabled from the page's last state would do nothing."""
        find = f"const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === {json.dumps(name)});"
        self.app.wait_for(find + " return !!b && !b.disabled")
        self.app.js(find + " b.click()")

    def open_sign_in(self):
        """The sign-in screen of the page the program opened with (no reload: a reload
        would race the checks below against the new document)."""
        if self.app.url() != "app://localhost/":
            self.app.navigate("app://localhost/")
        self.app.wait_for("return !!document.getElementById('eventId')")

    def wait_value(self, css, text):
        self.app.wait_for(f"const e = document.querySelector({json.dumps(css)});"
                          f"return !!e && e.value === {json.dumps(text)}")

    def fill(self, event_id, username, password):
        for css, text in (("#eventId", event_id), ("#username", username), ("#password", password)):
            self.app.js("const e = document.querySelector(arguments[0]);"
                        "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, '');"
                        "e.dispatchEvent(new Event('input', {bubbles: true}));", css)
            self.type(css, text)


class SignInTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = start_backend()
        cls.home = tempfile.mkdtemp(prefix="corvane-e2e-home-")

    @classmethod
    def tearDownClass(cls):
        cls.backend.terminate()
        cls.backend.wait(10)
        shutil.rmtree(cls.home, ignore_errors=True)

    def test_filters_rules_and_backend_failures(self):
        with Corvane(data_home=os.path.join(self.home, "failures")) as app:
            page = Page(app)
            page.open_sign_in()
            self.assertEqual(app.title(), "Tessaly Corvane | Tessaly Labs")
            page.type("#eventId", "12a-3")
            page.wait_value("#eventId", "12-3")
            page.type("#username", "Ab C_d")
            page.wait_value("#username", "abcd")
            page.type("#password", "12345")
            page.wait_value("#password", "12345")
            self.assertTrue(page.button_disabled("Sign In"))
            page.type("#password", "6")
            page.wait_value("#password", "123456")
            app.wait_for("return ![...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Sign In')"
                         ".disabled")

            for event_id, password, text in (("100", "wrong-pw", "Invalid credentials"),
                                             ("500", "secret1", "Request failed (500)")):
                page.fill(event_id, "jane-doe", password)
                page.click_button("Sign In")
                app.wait_for("const e = document.querySelector('[data-testid=login-error]');"
                             f"return !!e && e.textContent === {json.dumps(text)}")
                self.assertEqual(app.js("return location.pathname"), "/")
            app.screenshot("page-sign-in-failed.png")

    def test_sign_in_remember_me_sign_out_and_restart(self):
        home = os.path.join(self.home, "remember")
        with Corvane(data_home=home) as app:
            page = Page(app)
            page.open_sign_in()
            page.fill("100", "jane-doe", "secret1")
            page.click("#remember-me")
            page.click_button("Sign In")
            # The signed-in shell's texts as one look saw them.
            shell = app.wait_for(
                "const t = id => document.querySelector(`[data-testid=${id}]`)?.textContent ?? null;"
                "return location.pathname === '/compress' && !!t('session-countdown') &&"
                " Object.fromEntries(arguments[0].map(id => [id, t(id)]))",
                ["session-countdown", "header-event", "sidebar", "header-title"])
            self.assertRegex(shell["session-countdown"], r"^Expires in (11:59:5\d|12:00:00)$")
            self.assertIn("Harbour Wedding", shell["header-event"])
            self.assertIn("User: jane-doe", shell["sidebar"])
            self.assertEqual(shell["header-title"], "Compress Photos")
            stored = json.loads(app.js("return localStorage.getItem('loginCredentials')"))
            self.assertEqual(stored, {"eventId": "100", "username": "jane-doe"})
            app.screenshot("page-signed-in.png")

            # Every screen opens at its top, whatever the screen before was scrolled to (the
            # screens share one scroll area).
            app.set_window_size(800, 600)
            left_at = {}
            # The address changes at the click, the screen only once the router's render (a
            # transition, which may take several frames) is in: that shows as the header's
            # title, which changes in the same render as the screen.
            for href in ("/heic-converter", "/upload", "/download", "/large-upload", "/history", "/settings",
                         "/help", "/compress"):
                left_at[href], title = app.js("const m = document.querySelector('[data-testid=screen-scroll]');"
                                              "m.scrollTop = m.scrollHeight;"
                                              "return [m.scrollTop, document.querySelector('[data-testid=header-title]').textContent]")
                app.js("document.querySelector(`a[href=\"${arguments[0]}\"]`).click()", href)
                app.wait_for(f"return location.pathname === {json.dumps(href)} &&"
                             " document.querySelector('[data-testid=header-title]').textContent !== arguments[0]", title)
                app.settled()
                self.assertEqual(app.js("return document.querySelector('[data-testid=screen-scroll]').scrollTop"), 0,
                                 f"{href} opened scrolled, after the screen before was left at {left_at[href]}")
            self.assertTrue(any(top > 0 for top in left_at.values()), left_at)
            # The page asked the native side for the sign-in's cleanup of old history.
            app.wait_for_output("Login data cleanup completed successfully.")

            page.click_button("Sign Out")
            app.wait_for("return location.pathname === '/' && !!document.getElementById('eventId')")
            page.wait_value("#username", "jane-doe")
            page.wait_value("#eventId", "100")
            self.assertEqual(app.js("return document.getElementById('remember-me').dataset.state"), "checked")

        # A restart of the program keeps the remembered event id and user name.
        with Corvane(data_home=home) as app:
            page = Page(app)
            page.open_sign_in()
            page.wait_value("#username", "jane-doe")
            page.wait_value("#eventId", "100")
            self.assertEqual(app.js("return document.getElementById('remember-me').dataset.state"), "checked")
            self.assertNotIn("secret1", app.js("return localStorage.getItem('loginCredentials')"))
            # The password came back from the credential store (the harness's private keyring).
            page.wait_value("#password", "secret1")
            self.assertEqual(app.invoke("load_remembered_password", {"eventId": "100", "username": "jane-doe"}),
                             {"ok": True, "value": "secret1"})
            self.assertFalse(page.button_disabled("Sign In"))


if __name__ == "__main__":
    unittest.main()
