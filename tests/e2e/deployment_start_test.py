"""The program's start with the deployment it reads at run time: the headless check from another
working folder, and a deployment whose hosts the built-in security policy does not allow, which
both the check and the windowed start refuse before any window opens; and the page's addresses
taken from the file read at start, not from the one the page was built with."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import BINARY_DIR, DEPLOYMENT, Corvane  # noqa: E402

PROGRAM = os.path.join(BINARY_DIR, "corvane")
# A deadline for a start that wrongly goes on to open its window; a refusal ends at once.
START_TIMEOUT_S = 120


class DeploymentStartTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="corvane-deploy-")
        self.addCleanup(self.tmp.cleanup)

    def run_program(self, deployment, *args):
        env = dict(os.environ, CORVANE_DEPLOYMENT=deployment, XDG_DATA_HOME=os.path.join(self.tmp.name, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.tmp.name, "config"), NO_AT_BRIDGE="1")
        return subprocess.run([PROGRAM, *args], cwd=self.tmp.name, env=env, capture_output=True, text=True,
                              timeout=START_TIMEOUT_S)

    def test_the_check_reads_the_named_deployment(self):
        done = self.run_program(os.path.realpath(DEPLOYMENT), "--check")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"the deployment settings of {os.path.realpath(DEPLOYMENT)} are usable", done.stdout)

    def test_hosts_the_policy_does_not_allow_are_refused_at_start(self):
        with open(DEPLOYMENT) as f:
            values = json.load(f)
        values["backend_base_url"] = "https://elsewhere.example.org"
        other = os.path.join(self.tmp.name, "other.json")
        with open(other, "w") as f:
            json.dump(values, f)
        for args in (["--check"], []):
            with self.subTest(args=args):
                done = self.run_program(other, *args)
                self.assertEqual(done.returncode, 1)
                self.assertIn(f"corvane: the deployment settings of {other} name backend_base_url "
                              "https://elsewhere.example.org, which this build's security policy does not allow",
                              done.stderr)
                self.assertNotIn(values["download_api_key"], done.stdout + done.stderr)
                self.assertNotIn(values["download_auth_token"], done.stdout + done.stderr)

    def test_the_page_takes_its_addresses_from_the_file_read_at_start(self):
        with open(DEPLOYMENT) as f:
            values = json.load(f)
        # The website is no host of the page's policy, so any address passes the check.
        values["website_url"] = "https://site.example.org/"
        other = os.path.join(self.tmp.name, "other.json")
        with open(other, "w") as f:
            json.dump(values, f)
        with Corvane(env={"CORVANE_DEPLOYMENT": other}) as app:
            app.wait_for("return !!document.querySelector('a[href$=\"/terms\"]')")
            self.assertEqual(app.js("return document.querySelector('a[href$=\"/terms\"]').getAttribute('href')"),
                             "https://site.example.org/terms")


if __name__ == "__main__":
    unittest.main()
