"""The session detail's file table and the way back to the history list, in the real window at
900x700: every column shows whole (headers, status badges, the reason with its copy button),
and "Back to History" returns to the list as it was left, filter and scroll position."""
import os
import shutil
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from harness import Corvane  # noqa: E402
import helpers  # noqa: E402
import page_history_test as history  # noqa: E402

SESSIONS = 12
ROWS = 40

# Each header's text and each row cell's content against its column: [name, text width,
# column width] for every one that does not fit.
CUT = """
const out = [];
for (const h of document.querySelectorAll('[role=columnheader] span'))
  if (h.scrollWidth > h.clientWidth) out.push([h.textContent, h.scrollWidth, h.clientWidth]);
for (const row of [...document.querySelectorAll('[data-testid=file-row]')].slice(0, 8))
  for (const c of row.querySelectorAll('[role=cell]')) {
    const inner = c.firstElementChild;
    if (inner && !c.classList.contains('truncate') && inner.getBoundingClientRect().right > c.getBoundingClientRect().right + 0.5)
      out.push([c.textContent, inner.getBoundingClientRect().width, c.getBoundingClientRect().width]);
  }
return out;
"""


OPEN_FURTHER_DOWN = """
const cards = document.querySelectorAll('[data-testid=session-card]');
if (cards.length !== arguments[0] || document.querySelector('[data-testid=history-loading]')) return null;
cards[8].scrollIntoView();
const top = document.querySelector('main').scrollTop;
if (top < 1) return null;
cards[8].click();
return top;
"""


class SessionDetailTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-e2e-detail-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_every_column_shows_and_back_returns_to_the_list(self):
        history.SCALE_ROWS = ROWS
        with Corvane(data_home=os.path.join(self.tmp, "data")) as app:
            app.set_window_size(900, 700)
            screen = history.Screen(app)
            history.ok(app.invoke("fix_stuck_sessions"))  # the history database with its tables
            ids = [str(uuid.uuid4()) for _ in range(SESSIONS)]
            for sid in ids:
                history.insert_scale_session(history.db_path(app), sid,
                                             ["/shoot/Hochzeit Müller – 婚礼 Ærø/IMG_0001_a_long_camera_name.jpg"])

            # The list under "Upload", scrolled down to a card further below.
            screen.open("/history")
            screen.click_button("Upload")
            cards = "document.querySelectorAll('[data-testid=session-card]')"
            # The event choice shows once the screen's repair has answered and its last list
            # load has started; the list is final when that load's spinner has gone.
            listed = (f"return !!document.getElementById('history-event') && {cards}.length === {SESSIONS}"
                      " && !document.querySelector('[data-testid=history-loading]')")
            app.wait_for(listed)
            # Scrolled to a card further down and opened in one task of the page's, so no
            # reload of the list comes between the position read and the click.
            left_at = helpers.wait_until(lambda: app.js(OPEN_FURTHER_DOWN, SESSIONS), 60, "the list was never settled")
            self.assertGreater(left_at, 300)
            app.wait_for("return document.querySelectorAll('[data-testid=file-row]').length > 5")
            app.js("document.querySelector('[data-testid=file-table]').scrollIntoView()")
            app.settled()
            self.assertEqual(app.js(CUT), [])
            frame = app.js("const f = document.querySelector('[data-testid=file-table-frame]');"
                           "const r = f.getBoundingClientRect();"
                           "return [r.right, window.innerWidth, f.scrollWidth, f.clientWidth]")
            self.assertLessEqual(frame[0], frame[1])  # the table ends inside the window
            self.assertEqual(frame[2], frame[3])  # and needs no sideways scroll at this size
            app.screenshot("session-detail-table-900x700.png")

            screen.click_button("Back to History")
            app.wait_for("return location.pathname === '/history'")
            app.wait_for(listed)
            app.wait_for(f"return Math.abs(document.querySelector('main').scrollTop - {left_at}) <= 1")
            self.assertEqual(app.js("return document.querySelector('[aria-pressed=true]').textContent"), "Upload")
            app.settled()
            app.screenshot("session-detail-back-to-history.png")


if __name__ == "__main__":
    unittest.main()
